// The program relocated for data in device memory, when a step of building
// or loading it fails: the request fails with one line, nothing is cached,
// everything drawn goes back, and the next request builds it afresh.

#include <gtest/gtest.h>

#include "inference/task/npu_watchdog.h"
#include "nq_test/log_capture.h"
#include "resident_fixture.h"

namespace resident_test {
namespace {

using Op = nq_test::RecordingDriver::Op;

struct Counts {
  size_t blocks = 0;
  size_t hostBuffers = 0;
  size_t poolBuffers = 0;
};

Counts countsOf(ResidentModel& fixture) {
  return {fixture.device().liveModelBlocks(), fixture.device().liveHostBuffers(),
          fixture.model().mMemoryPool.buffersInUse()};
}

void expectSame(const Counts& a, const Counts& b) {
  EXPECT_EQ(a.blocks, b.blocks);
  EXPECT_EQ(a.hostBuffers, b.hostBuffers);
  EXPECT_EQ(a.poolBuffers, b.poolBuffers);
}

TEST(ResidentImageFaults, EachFailureLeavesNothingCached) {
  struct Case {
    const char* name;
    std::function<void(ResidentModel&)> arrange;
    StatusCode status;
    std::string line;  // a prefix of the one error line
  };
  const Case cases[] = {
      {"program memory refused", [](ResidentModel& f) { f.device().failNth(Op::AllocateModel, 1); },
       StatusCode::Driver_FailedToAllocateModelMemory, "Failed to allocate model memory for IMEM relocation"},
      {"program write short", [](ResidentModel& f) { f.device().failNth(Op::Write, 1); },
       StatusCode::Driver_FailedToWriteMemoryBuffer, "Failed to write IMEM chunk to model memory (addr: 0x"},
      {"INITSTART buffer refused", [](ResidentModel& f) { f.device().failNth(Op::AllocateHost, 2); },
       StatusCode::Driver_FailedToAllocateHostMemory, "Failed to allocate host memory for INIT_START relocation"},
      {"INITSTART table missing",
       [](ResidentModel& f) {
         std::lock_guard lock(f.model().mMutex);
         f.model().mRelocBlockMaps.at(0).clear();
       },
       StatusCode::Model_BrokenZFT, "Bundle 0 on core 0x10001: the INITSTART image at 0x"},
      {"program table missing",
       [](ResidentModel& f) {
         std::lock_guard lock(f.model().mMutex);
         f.model().mRelocDerivedMaps.at(0).clear();
       },
       StatusCode::Model_BrokenZFT, "Bundle 0 on core 0x10001: the program image at 0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentModel fixture;
    ASSERT_EQ(fixture.status, StatusCode::OK);
    const std::vector<uint8_t> values = fixture.pattern(1);
    std::vector<NPUData> inputs{fixture.input(values, true)};
    std::vector<NPUData> outputs{fixture.output(true)};
    const Counts before = countsOf(fixture);
    c.arrange(fixture);
    {
      nq_test::LogCapture log;
      EXPECT_EQ(fixture.model().inferNPUData(inputs, outputs, 0, false), c.status);
      const std::vector<std::string> lines = log.messages(spdlog::level::err);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front().rfind(c.line, 0), 0u) << lines.front();
    }
    EXPECT_EQ(fixture.relocationSets(), 0u);
    expectSame(countsOf(fixture), before);
    EXPECT_EQ(fixture.device().lockedCores(), 0u);
  }
}

// A data address the program's words cannot encode fails the task on its
// own thread with one line, instead of being written truncated.
TEST(ResidentImageFaults, AddressesOfFortyBitsAreRefused) {
  ResidentModel fixture;
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  NPUWatchdog* watchdog = fixture.accelerator().findModelCoreEntry(&model, kCore0, CoreMode::Single);
  ASSERT_NE(watchdog, nullptr);
  InferInfo info;
  info.ioInDevice = 1;
  info.deviceAddresses = {uint64_t{1} << 40, (uint64_t{1} << 40) + 0x1000};
  NPUTask task;
  task.runCount = 1;
  task.coreMode = CoreMode::Single;
  task.candidateCores = {kCore0};
  task.group = std::make_shared<DmaSyncManager>();
  task.inferInfo = &info;
  std::future<bool> done = task.done.get_future();
  const Counts before = countsOf(fixture);
  nq_test::LogCapture log;
  EXPECT_EQ(lockAndRun(*watchdog, fixture.device(), task, 0), StatusCode::Model_BrokenZFT);
  EXPECT_FALSE(done.get());
  // The line of the cause, then the owner's line of a fatal task error.
  const std::vector<std::string> lines = log.messages(spdlog::level::err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            fmt::format("Bundle 0 on core 0x10001: the program image at 0x{:x} needs an address of 40 bits or more.",
                        model.mPinnedPrepMaps[0].at(kCore0).sectionImages.begin()->first));
  EXPECT_EQ(fixture.relocationSets(), 0u);
  expectSame(countsOf(fixture), before);
  EXPECT_EQ(fixture.device().lockedCores(), 0u);
}

// After a failed attempt, the next request builds the program and runs.
TEST(ResidentImageFaults, TheNextRequestBuildsAfresh) {
  ResidentModel fixture;
  ASSERT_EQ(fixture.status, StatusCode::OK);
  const std::vector<uint8_t> values = fixture.pattern(2);
  std::vector<NPUData> inputs{fixture.input(values, true)};
  std::vector<NPUData> outputs{fixture.output(true)};
  fixture.device().failNth(Op::Write, 1);
  {
    nq_test::LogCapture quiet;
    EXPECT_EQ(fixture.model().inferNPUData(inputs, outputs, 0, false), StatusCode::Driver_FailedToWriteMemoryBuffer);
  }
  EXPECT_EQ(fixture.model().inferNPUData(inputs, outputs, 0, false), StatusCode::OK);
  EXPECT_EQ(fixture.relocationSets(), 1u);
  EXPECT_EQ(ResidentModel::valuesOf(outputs[0]), plusCore0(values));
}

}  // namespace
}  // namespace resident_test
