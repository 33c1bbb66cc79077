// The NPU-only road on an emulated PCIe card running the test program and on
// the simulated device: four callers, random batches, Single and Multi.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "inference/task/npu_task.h"
#include "npu_only_fixture.h"
#include "platform/emulated/emulated_pcie.h"

namespace sched_test {
namespace {

// A created multicore model launched on an accelerator opened through its backend.
struct OpenedModel {
  OpenedModel(const writer::MulticoreOptions& options, ModelConfig config, const DeviceConfig& row) {
    StatusCode status = StatusCode::InternalError;
    model = ModelImpl::create(dir.write(writer::multicoreModel(0x70000, options)), config, status);
    EXPECT_EQ(status, StatusCode::OK);
    accelerator = AcceleratorImpl::createWith(row, 0, status);
    EXPECT_EQ(status, StatusCode::OK);
    if (!model || !accelerator) return;
    launched = model->launch(*accelerator);
    launchBuffers = model->mMemoryPool.buffersInUse();
  }
  ~OpenedModel() {
    if (model && model->isLaunched()) model->dispose();
  }

  ScratchDirectory dir;
  std::unique_ptr<ModelImpl> model;
  std::unique_ptr<AcceleratorImpl> accelerator;
  StatusCode launched = StatusCode::InternalError;
  size_t launchBuffers = 0;
};

// Four callers with random batches of 1 to 6; false when a request failed
// or (when checked) an output is not its input plus a core's constant.
bool fourCallers(ModelImpl& model, bool multi, bool checkOutputs) {
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (uint32_t t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      std::mt19937 random(t + 100);
      for (int i = 0; i < 12; ++i) {
        const int batch = static_cast<int>(random() % 6) + 1;
        const Request request = infer(model, batch, random());
        if (request.status != StatusCode::OK) {
          ++failures;
        } else if (checkOutputs && coreConstants(request, multi).size() != static_cast<size_t>(batch)) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  return failures == 0;
}

// An orvix-rb card whose runs take 200 us and run the test program.
auto plugTestCard() {
  platform::CardSpec spec;
  spec.runLatency = std::chrono::microseconds(200);
  auto card = platform::plug(0, spec);
  if (card) {
    const hwprof::HardwareDescription hardware("orvix-rb");
    card->setRunHook(nq_test::TestProgram::multicore(hardware, kSampleBytes).cardHook());
  }
  return card;
}

TEST(NpuOnlyDevices, EmulatedCardRunsTheTestProgram) {
  auto card = plugTestCard();
  ASSERT_TRUE(card);
  StatusCode status = StatusCode::InternalError;
  const DeviceConfig row = resolveDeviceConfig("orvix-rb", status);
  for (const bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "Multi" : "Single");
    writer::MulticoreOptions options;
    options.multi = multi;
    OpenedModel opened(options, multi ? multiOnBothClusters() : singleOnLocalCores(), row);
    ASSERT_EQ(opened.launched, StatusCode::OK);
    EXPECT_TRUE(fourCallers(*opened.model, multi, true));
    EXPECT_EQ(opened.model->mMemoryPool.buffersInUse(), opened.launchBuffers);
    EXPECT_EQ(opened.model->mActivationManager.slotsInUse(), 0);
  }
  EXPECT_TRUE(card->grants().empty());
  EXPECT_EQ(card->violations(), 0u);
}

// The card's own faults: each request ends in a status within the time-out;
// the model's queue closes where the device's state is no longer known, and
// stays open where only the request's input did not go up; the model runs
// again after a relaunch, and the card is left with no grant and no violation.
TEST(NpuOnlyDevices, EmulatedCardFaultsEndInAStatus) {
  nq_test::ScopedEnv timeout("NQRUNTIME_NPU_TIMEOUT_MS", "50");
  platform::CardKnobs never, fail, shortCount;
  never.neverComplete = true;
  fail.fail = true;
  shortCount.shortCount = 1;
  struct CardFault {
    const char* what;
    platform::CardRequest request;
    platform::CardKnobs knobs;
    bool fatal;        // the model's queue closes: the next request is refused
    const char* line;  // a line the log must hold, or null
  };
  const CardFault faults[] = {
      {"run never reported done", platform::CardRequest::Wait, never, true, "Timeout occurred after 50 ms."},
      {"run not started", platform::CardRequest::Post, fail, true, "were not started"},
      {"failed input transfer", platform::CardRequest::DmaTransfer, fail, false, nullptr},
      {"short input transfer", platform::CardRequest::DmaTransfer, shortCount, false, nullptr},
      {"failed lock", platform::CardRequest::Lock, fail, true, nullptr},
  };
  auto card = plugTestCard();
  ASSERT_TRUE(card);
  StatusCode status = StatusCode::InternalError;
  const DeviceConfig row = resolveDeviceConfig("orvix-rb", status);
  for (const CardFault& f : faults) {
    SCOPED_TRACE(f.what);
    const auto start = std::chrono::steady_clock::now();
    OpenedModel opened(writer::MulticoreOptions{}, singleOnLocalCores(), row);
    ASSERT_EQ(opened.launched, StatusCode::OK);
    ModelImpl& model = *opened.model;
    card->setKnobs(f.request, f.knobs);
    {
      nq_test::LogCapture log;
      EXPECT_EQ(infer(model, 1, 1).status, StatusCode::Model_NotAlive);
      if (f.line != nullptr) {
        EXPECT_TRUE(log.contains(f.line)) << f.line;
      }
    }
    card->clearKnobs();
    EXPECT_EQ(model.mTaskQueue->isOpen(), !f.fatal);
    EXPECT_EQ(infer(model, 2, 2).status, f.fatal ? StatusCode::Model_NotLaunched : StatusCode::OK);
    ASSERT_EQ(model.dispose(), StatusCode::OK);
    ASSERT_EQ(model.launch(*opened.accelerator), StatusCode::OK);
    const Request after = infer(model, 3, 3);
    EXPECT_EQ(after.status, StatusCode::OK);
    EXPECT_EQ(coreConstants(after, false).size(), 3u);
    EXPECT_EQ(model.mMemoryPool.buffersInUse(), opened.launchBuffers);
    EXPECT_EQ(model.mActivationManager.slotsInUse(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  EXPECT_TRUE(card->grants().empty());
  EXPECT_EQ(card->violations(), 0u);
}

TEST(NpuOnlyDevices, SimulatedDeviceAnswersEveryRequest) {
  for (const bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "Multi" : "Single");
    writer::MulticoreOptions options;
    options.multi = multi;
    OpenedModel opened(options, multi ? multiOnBothClusters() : singleOnLocalCores(),
                       simulatedDeviceConfig(DeviceKind::OrvixRb));
    ASSERT_EQ(opened.launched, StatusCode::OK);
    // The simulated device computes nothing: only the statuses count.
    EXPECT_TRUE(fourCallers(*opened.model, multi, false));
    EXPECT_EQ(opened.model->mMemoryPool.buffersInUse(), opened.launchBuffers);
    EXPECT_EQ(opened.model->mActivationManager.slotsInUse(), 0);
  }
}

}  // namespace
}  // namespace sched_test
