// Launch, dispose and lookups from several threads on one card.

#include <atomic>
#include <thread>

#include "launch_fixture.h"

namespace launch_test {
namespace {

// Launch and dispose attempts made by each cycling thread, and rounds of the simultaneous launch
// in the second test.
constexpr int kRounds = 40;

// first and rival are both pinned to core 0, so they compete for it, while second alone uses core
// 1 and must never be refused.
TEST_F(LaunchTest, ModelsOnDisjointCoresLaunchAndDisposeSideBySide) {
  CountedCard card;
  ASSERT_NE(card.accelerator, nullptr);
  AcceleratorImpl& accelerator = *card.accelerator;
  const writer::ModelSpec spec = coresSpec({Core::Core0, Core::Core1});
  ModelConfig onCore0;
  onCore0.setSingleCoreMode(std::vector<CoreId>{kCore0});
  ModelConfig onCore1;
  onCore1.setSingleCoreMode(std::vector<CoreId>{kCore1});
  auto first = created(spec, onCore0, "first.zft");
  auto second = created(spec, onCore1, "second.zft");
  auto rival = created(spec, onCore0, "rival.zft");

  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  // Any status other than OK counts as unexpected, except Acc_CoreAlreadyInUse when the caller
  // allows the core to be taken; the counter is atomic because every cycling thread bumps it.
  const auto expectOneOf = [&](StatusCode status, bool mayBeTaken) {
    if (status != StatusCode::OK && !(mayBeTaken && status == StatusCode::Acc_CoreAlreadyInUse)) ++unexpected;
  };
  const auto cycles = [&](ModelImpl& model, bool mayBeTaken) {
    for (int i = 0; i < kRounds; ++i) {
      const StatusCode launched = model.launch(accelerator);
      expectOneOf(launched, mayBeTaken);
      // Dispose follows only a successful launch, and its status must be OK even for the competing
      // models.
      if (launched == StatusCode::OK) expectOneOf(model.dispose(), false);
    }
  };
  {
    LogLevel quiet(spdlog::level::off);
    std::thread a([&] { cycles(*first, true); });
    std::thread b([&] { cycles(*second, false); });
    // Reads the accelerator's entries for the first model without pause while the other threads
    // add and remove them.
    std::thread lookups([&] {
      while (!done.load()) {
        accelerator.findModelCoreEntry(first.get(), kCore0, CoreMode::Single);
        accelerator.registration(first.get());
      }
    });
    std::thread d([&] { cycles(*rival, true); });
    a.join();
    b.join();
    d.join();
    // Set only after all three cycling threads have joined, so the lookups overlap every launch
    // and dispose.
    done = true;
    lookups.join();
  }
  EXPECT_EQ(unexpected.load(), 0);
  for (ModelImpl* model : {first.get(), second.get(), rival.get()}) expectNothingLeft(accelerator, *model);
  EXPECT_EQ(card.tally->liveModelBlocks(), 0u);
  EXPECT_EQ(card.tally->liveHostBuffers(), 0u);
}

TEST_F(LaunchTest, AutomaticModelsLaunchedAtOnceNeverShareACore) {
  CountedCard card;
  ASSERT_NE(card.accelerator, nullptr);
  AcceleratorImpl& accelerator = *card.accelerator;
  const writer::ModelSpec spec = coresSpec({Core::Core0, Core::Core1, Core::Core2});
  std::unique_ptr<ModelImpl> pair;
  std::unique_ptr<ModelImpl> single;
  {
    LogLevel quiet(spdlog::level::off);
    pair = created(spec, ModelConfig(2), "pair.zft");
    single = created(spec, ModelConfig(1), "single.zft");
  }
  ASSERT_NE(pair, nullptr);
  ASSERT_NE(single, nullptr);
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    // InternalError is the starting value, so a thread that never stored its status fails the
    // check below.
    StatusCode pairStatus = StatusCode::InternalError;
    StatusCode singleStatus = StatusCode::InternalError;
    {
      LogLevel quiet(spdlog::level::off);
      std::thread a([&] { pairStatus = pair->launch(accelerator); });
      std::thread b([&] { singleStatus = single->launch(accelerator); });
      a.join();
      b.join();
    }
    ASSERT_EQ(pairStatus, StatusCode::OK);
    ASSERT_EQ(singleStatus, StatusCode::OK);
    ASSERT_EQ(pair->mTargetCoreIds.size(), 2u);
    ASSERT_EQ(single->mTargetCoreIds.size(), 1u);
    // The two cores chosen for pair must both differ from the single core chosen for single.
    for (const CoreId& core : pair->mTargetCoreIds) EXPECT_NE(core, single->mTargetCoreIds[0]);
    LogLevel quiet(spdlog::level::off);
    ASSERT_EQ(pair->dispose(), StatusCode::OK);
    ASSERT_EQ(single->dispose(), StatusCode::OK);
  }
  EXPECT_EQ(card.tally->liveModelBlocks(), 0u);
}

}  // namespace
}  // namespace launch_test
