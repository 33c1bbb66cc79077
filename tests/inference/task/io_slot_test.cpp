// Requests over one I/O slot per core from many threads. A chunk holds its
// core's slot from its upload to its read-back, and the core is given back
// before the read-back: the next request must go to a core whose slot is
// free, and a chunk cut into several tasks must find its core again while
// other chunks want the slot.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "npu_only_fixture.h"

namespace sched_test {
namespace {

// Waits for every caller; neither joined nor left behind when they hang.
void awaitCallers(std::vector<std::future<void>>& callers, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::future<void>& caller : callers) {
    if (caller.wait_until(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "requests have not returned after " << limit.count() << " s";
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }
}

// The multicore model launched on the first `cores` local cores. Without the
// slot-offset RMEM id it has one activation area, so each core's watchdog has
// a single I/O slot.
std::unique_ptr<LaunchedModel> oneSlotPerCore(size_t cores) {
  writer::ModelSpec spec = writer::multicoreModel(0x70000);
  spec.bundles[0].rmem_ids.clear();
  std::vector<CoreId> targets = localCores();
  targets.resize(cores);
  ModelConfig config;
  config.setSingleCoreMode(targets);
  return std::make_unique<LaunchedModel>(spec, config);
}

TEST(IoSlots, ChunksOfManyTasksOverOneSlotPerCoreAllReturn) {
  nq_test::ScopedEnv hostScheduling("NQRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", std::nullopt);
  LaunchedModel fixture(writer::gcModel(0x70001), ModelConfig());
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  ASSERT_EQ(model.mTargetCoreIds.size(), 4u);
  // No activation mode: each core's watchdog has a single I/O slot.
  ASSERT_EQ(model.mActivationManager.getMode(), 0);
  fixture.device().setRunHook(randomPauses(200));

  constexpr int kThreads = 8, kRequests = 40;
  std::atomic<int> failed{0};
  std::vector<std::future<void>> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.push_back(std::async(std::launch::async, [&, t] {
      std::mt19937 random(t);
      std::vector<float> input(48, 1.0f);
      for (int r = 0; r < kRequests; ++r) {
        std::vector<NDArray<float>> outputs;
        if (model.infer({NDArray<float>(input.data(), {1, 4, 4, 3})}, outputs, MemoryFormat::HWC, 0,
                        batchRows(2 + static_cast<int>(random() % 3))) != StatusCode::OK) {
          ++failed;
        }
      }
    }));
  }
  awaitCallers(callers, std::chrono::seconds(60));
  EXPECT_EQ(failed, 0);
  fixture.expectClean();
}

// Twice as many callers as cores, runs and read-backs of equal length: every
// core keeps busy. Before, a request that locked a core whose slot was still
// held by a read-back was bound to that core, and requests piled up on the
// first core one at a time.
TEST(IoSlots, RequestsSpreadOverEveryCoreWhileOutputsAreReadBack) {
  constexpr int kCores = 4, kCallers = 2 * kCores, kRequests = 15;
  constexpr auto kStep = std::chrono::milliseconds(10);
  const auto owned = oneSlotPerCore(kCores);
  LaunchedModel& fixture = *owned;
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  ASSERT_EQ(model.mActivationManager.getMode(), 0);
  fixture.device().setRunHook([&](const nq_test::SmallDevice::Run&, nq_test::SmallDevice&) {
    std::this_thread::sleep_for(kStep);
  });
  fixture.device().setReadHook([&](uint64_t, uint64_t) { std::this_thread::sleep_for(kStep); });

  std::atomic<int> failed{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<void>> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.push_back(std::async(std::launch::async, [&, c] {
      for (int r = 0; r < kRequests; ++r) {
        if (infer(model, 1, static_cast<uint32_t>(c * kRequests + r)).status != StatusCode::OK) ++failed;
      }
    }));
  }
  awaitCallers(callers, std::chrono::seconds(60));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(failed, 0);
  // A request holds its core's slot for one run and one read-back.
  const auto spread = kCallers * kRequests / kCores * 2 * kStep;
  EXPECT_LT(elapsed, 2 * spread) << "requests did not spread over the " << kCores << " cores: "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
  fixture.expectClean();
}

// Another holder keeps core 0 for 2 s; core 1 is free, and reads take
// 20 ms. The request's two chunks both run on core 1, the second once the
// first one's read-back gives core 1's slot back. Before, the second chunk
// found that slot held, committed to core 0, the only core with a slot free
// at that moment, and waited the 2 s out.
TEST(IoSlots, AChunkRunsOnTheCoreWhoseSlotComesFreeFirst) {
  constexpr auto kRead = std::chrono::milliseconds(20);
  constexpr auto kHold = std::chrono::seconds(2);
  const std::vector<CoreId> cores{localCores()[0], localCores()[1]};
  const auto owned = oneSlotPerCore(2);
  LaunchedModel& fixture = *owned;
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  ASSERT_EQ(model.mActivationManager.getMode(), 0);
  fixture.device().setReadHook([&](uint64_t, uint64_t) { std::this_thread::sleep_for(kRead); });

  // The floor: the same request with both cores free.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(infer(model, 2, 1).status, StatusCode::OK);
  const auto floor = std::chrono::steady_clock::now() - start;

  CoreId held;
  uint64_t previous = 0, stamp = 0;
  ASSERT_EQ(fixture.device().lockCore({cores[0]}, &held, CoreMode::Single, &previous, &stamp), StatusCode::OK);
  std::thread holder([&] {
    std::this_thread::sleep_for(kHold);
    fixture.device().unlockCore(held, CoreMode::Single);
  });
  start = std::chrono::steady_clock::now();
  const Request request = infer(model, 2, 2);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  holder.join();
  ASSERT_EQ(request.status, StatusCode::OK);
  EXPECT_LT(elapsed, floor + kHold / 2) << "the request took "
                                        << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                                        << " ms, with a floor of "
                                        << std::chrono::duration_cast<std::chrono::milliseconds>(floor).count()
                                        << " ms";
  const int core1 = nq_test::TestProgram::coreConstant(cores[1]);
  EXPECT_EQ(coreConstants(request, false), (std::vector<int>{core1, core1}));
  fixture.expectClean();
}

}  // namespace
}  // namespace sched_test
