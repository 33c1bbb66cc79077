// The program relocated for data in device memory, when a step of building
// or loading it fails: the request fails with one line, nothing is cached,
// everything drawn goes back, and the next request builds it afresh. A run
// that throws gives its core back.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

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
       StatusCode::BadAlloc, "Failed to allocate host memory for INIT_START relocation"},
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

// A run that throws (the device's run stands for a driver that runs out of
// memory in it) fails its request with BadAlloc on every road a task takes
// to a core: on the calling thread (device-resident data) and through a
// worker of the scheduler (host arrays, pinned buffers). The core is given
// back, nothing the request drew is left, and the next request runs.
TEST(ResidentRunFaults, ARunThatThrowsGivesTheCoreBack) {
  struct Row {
    const char* name;
    DeviceKind kind;
    RequestKind request;
  };
  const Row rows[] = {
      {"device-resident data", DeviceKind::OrvixRb, residentDataRequest},
      {"host arrays", DeviceKind::OrvixRb, hostArrayRequest},
      {"pinned buffers", DeviceKind::QuendalRb, pinnedRequest},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResidentModel fixture(row.kind);
    ASSERT_EQ(fixture.status, StatusCode::OK);
    std::atomic<bool> throwNext{true};
    const nq_test::SmallDevice::RunHook program =
        nq_test::ResidentProgram(*fixture.accelerator().hwDesc, fixture.elements(), false).smallDeviceHook();
    fixture.device().setRunHook([&](const nq_test::SmallDevice::Run& run, nq_test::SmallDevice& device) {
      if (throwNext.exchange(false)) throw std::bad_alloc();
      program(run, device);
    });
    const size_t poolBuffers = fixture.model().mMemoryPool.buffersInUse();
    const std::vector<uint8_t> values = fixture.pattern(3);
    const RunRequest request = row.request(fixture.target(), values);
    StatusCode status = StatusCode::OK;
    {
      nq_test::LogCapture log;
      try {
        request(direct, status);
      } catch (const std::bad_alloc&) {
        ADD_FAILURE() << "the run's exception left the request";
      }
      EXPECT_EQ(status, StatusCode::BadAlloc);
      const std::vector<std::string> lines = log.messages(spdlog::level::err);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front().rfind("NPUWatchdog::runTask: request ", 0), 0u) << lines.front();
    }
    EXPECT_FALSE(throwNext);
    ASSERT_EQ(fixture.device().lockedCores(), 0u) << "the core is still locked";
    EXPECT_EQ(fixture.model().mMemoryPool.buffersInUse(), poolBuffers);
    EXPECT_EQ(request(direct, status), plusCore0(values));
    EXPECT_EQ(status, StatusCode::OK);
    EXPECT_EQ(fixture.device().lockedCores(), 0u);
    EXPECT_EQ(fixture.device().counters().strayUnlocks, 0u);
  }
}

// Two runs on device-resident data overlap on one core of a model with two
// I/O slots: the later one still runs with slot 0's offsets, since its I/O is
// the data's own memory and no slot may move it.
TEST(ResidentSlots, OverlappingRunsOnOneCoreUseSlotZero) {
  writer::ModelSpec spec = writer::residentModel(0x70000, 3);
  zft::RmemId inputSlot, outputSlot;
  inputSlot.type = 16;
  inputSlot.id = 0;
  outputSlot.type = 17;
  outputSlot.id = 1;
  spec.bundles[0].rmem_ids = {inputSlot, outputSlot};
  LaunchedModel fixture(spec, onCore0(2));
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  NPUWatchdog* watchdog = fixture.accelerator().findModelCoreEntry(&model, kCore0, CoreMode::Single);
  ASSERT_NE(watchdog, nullptr);
  ASSERT_EQ(watchdog->ioSlotCount(), 2);
  const uint64_t slot0 = model.mActivationManager.getActivationOffset(0, 0, true);
  ASSERT_NE(model.mActivationManager.getActivationOffset(0, 1, true), slot0);

  // The first run stays on the core until released.
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false, released = false;
  const nq_test::SmallDevice::RunHook program =
      nq_test::ResidentProgram(*fixture.accelerator().hwDesc, 48, false).smallDeviceHook();
  fixture.device().setRunHook([&](const nq_test::SmallDevice::Run& run, nq_test::SmallDevice& device) {
    std::unique_lock lock(mutex);
    if (!started) {
      started = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    lock.unlock();
    program(run, device);
  });

  StatusCode status = StatusCode::InternalError;
  const auto acquire = [&](bool isInput) {
    NPUData data = model.acquireNPUData(0, {1, 4, 4, 3}, isInput, 0, true,
                                        isInput ? DataType::Uint8 : DataType::Float32, status);
    EXPECT_EQ(status, StatusCode::OK);
    return data;
  };
  std::vector<NPUData> in{acquire(true)}, out{acquire(false)};
  std::thread first([&] { EXPECT_EQ(model.inferNPUData(in, out, 0, false), StatusCode::OK); });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return started; });
  }
  // The second task arrives while the first holds the core and its run.
  InferInfo info;
  info.ioInDevice = 1;
  info.deviceAddresses = {implOf(in[0]).deviceAddress(), implOf(out[0]).deviceAddress()};
  NPUTask task;
  task.runCount = 1;
  task.coreMode = CoreMode::Single;
  task.candidateCores = {kCore0};
  task.group = std::make_shared<DmaSyncManager>();
  task.inferInfo = &info;
  std::future<bool> done = task.done.get_future();
  std::thread second([&] { EXPECT_EQ(watchdog->runTask(task, 0, 0, 0), StatusCode::OK); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  EXPECT_TRUE(done.get());
  // What the second run left in the core's RMEM: slot 0's input offset.
  const auto& slots = model.mNPUOpDescs[0].mRmemSlots.at(kCore0);
  const auto input = std::find_if(slots.begin(), slots.end(), [](const RmemSlot& s) { return s.type == 16; });
  ASSERT_NE(input, slots.end());
  EXPECT_EQ(fixture.device().readWord(input->address), static_cast<uint32_t>(slot0));
}

}  // namespace
}  // namespace resident_test
