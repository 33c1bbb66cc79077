// The watchdog of one core on a SmallDevice running the test program: runs,
// I/O slots, program and RMEM caching, failures and their clean-up.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "sched_fixture.h"

namespace sched_test {
namespace {

using Op = nq_test::RecordingDriver::Op;

constexpr CoreId kCore0{Cluster::Cluster0, Core::Core0};

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.emplace();
    fixture_->loadPrograms();
  }

  NPUWatchdog watchdogOf(CoreId id, CoreMode mode = CoreMode::Single) {
    return NPUWatchdog(fixture_->model(), fixture_->accelerator(), mode, {id}, 0, NPUWatchdog::readSettings());
  }
  std::unique_ptr<NPUWatchdog> makeWatchdog(CoreId id, CoreMode mode = CoreMode::Single) {
    return std::make_unique<NPUWatchdog>(fixture_->model(), fixture_->accelerator(), mode, std::vector<CoreId>{id}, 0,
                                         NPUWatchdog::readSettings());
  }
  nq_test::SmallDevice& device() { return fixture_->device(); }
  uint64_t slotOffset(int32_t slot) {
    return fixture_->model().mActivationManager.getActivationOffset(0, slot, true);
  }

  std::optional<SmallDeviceModel> fixture_;
  TaskBuffers buffers_;
};

TEST_F(WatchdogTest, EachCoreRunsItsTaskAndLeavesNothingHeld) {
  for (const CoreId& id : localCores()) {
    SCOPED_TRACE(coreWord(id));
    auto watchdog = makeWatchdog(id);
    EXPECT_EQ(watchdog->ioSlotCount(), 2);
    std::future<bool> done;
    NPUTask task = makeTask(buffers_, CoreMode::Single, static_cast<uint8_t>(coreWord(id)), done);
    ASSERT_EQ(lockAndRun(*watchdog, device(), task), StatusCode::OK);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(task.outputs[0][0].status->state(), BufferStatus::kReady);
    EXPECT_EQ(bytesOf(task.outputs[0][0]), expectedOutput(bytesOf(task.inputs[0][0]), id));
    // The core's RMEM holds slot 0's offset, its IMEM the core's own image.
    const auto& layout = fixture_->program().layout().at(id);
    EXPECT_EQ(device().readWord(layout.rmemWord), 0u);
  }
  EXPECT_EQ(device().lockedCores(), 0u);
  const auto counters = device().counters();
  EXPECT_EQ(counters.postOnUnlockedCore, 0u);
  EXPECT_EQ(counters.overlappingRuns, 0u);
  EXPECT_EQ(counters.strayUnlocks, 0u);
  EXPECT_EQ(counters.imemWrites, 8u);
  EXPECT_EQ(counters.rmemWrites, 8u);
}

// The tasks of one chunk run in the I/O slot their worker holds for the
// chunk until it is read back, so a task of another chunk in between takes
// the other slot, and the chunk's slot goes free when its holder lets go.
TEST_F(WatchdogTest, ChunkKeepsItsSlotUntilReadBack) {
  auto watchdog = makeWatchdog(kCore0);
  ASSERT_EQ(watchdog->ioSlotCount(), 2);
  auto chunk = std::make_shared<DmaSyncManager>();
  chunk->taskCount = 2;
  IoSlot chunkSlot = watchdog->takeIoSlot();
  ASSERT_TRUE(chunkSlot);
  EXPECT_EQ(chunkSlot.index(), 0);
  std::future<bool> firstDone, otherDone, secondDone;
  NPUTask first = makeTask(buffers_, CoreMode::Single, 10, firstDone, chunk);
  ASSERT_EQ(lockAndRun(*watchdog, device(), first, -1, &chunkSlot), StatusCode::OK);
  EXPECT_TRUE(firstDone.get());
  // Not read back yet: the chunk's second run is missing.
  EXPECT_EQ(first.outputs[0][0].status->state(), BufferStatus::kPending);

  NPUTask other = makeTask(buffers_, CoreMode::Single, 50, otherDone);
  ASSERT_EQ(lockAndRun(*watchdog, device(), other), StatusCode::OK);
  EXPECT_TRUE(otherDone.get());
  EXPECT_EQ(bytesOf(other.outputs[0][0]), expectedOutput(bytesOf(other.inputs[0][0]), kCore0));
  const auto& layout = fixture_->program().layout().at(kCore0);
  EXPECT_EQ(device().readWord(layout.rmemWord), slotOffset(1));
  // The task that took a slot of its own gave it back.
  EXPECT_TRUE(watchdog->hasFreeIoSlot());

  // The chunk's second task shares the first one's buffers and slot.
  NPUTask second;
  second.inputs = first.inputs;
  second.outputs = first.outputs;
  second.coreMode = CoreMode::Single;
  second.rmemValues = {0};
  second.group = chunk;
  secondDone = second.done.get_future();
  ASSERT_EQ(lockAndRun(*watchdog, device(), second, -1, &chunkSlot), StatusCode::OK);
  EXPECT_TRUE(secondDone.get());
  EXPECT_EQ(first.outputs[0][0].status->state(), BufferStatus::kReady);
  EXPECT_EQ(bytesOf(first.outputs[0][0]), expectedOutput(bytesOf(first.inputs[0][0]), kCore0));
  EXPECT_EQ(device().readWord(layout.rmemWord), slotOffset(0));
  // The chunk's inputs went up once.
  EXPECT_EQ(device().log()->count(Op::Write, layout.input), 1u);
  EXPECT_EQ(device().log()->count(Op::Write, layout.input + slotOffset(1)), 1u);

  // Both slots held: a task without one fails instead of waiting.
  IoSlot otherSlot = watchdog->takeIoSlot();
  ASSERT_TRUE(otherSlot);
  EXPECT_FALSE(watchdog->hasFreeIoSlot());
  EXPECT_FALSE(watchdog->takeIoSlot());
  chunkSlot.reset();
  EXPECT_TRUE(watchdog->hasFreeIoSlot());
  EXPECT_EQ(watchdog->takeIoSlot().index(), 0);
}

// The binary goes up when the core may have lost it; RMEM of fixed types only
// when the slot changes.
TEST_F(WatchdogTest, ProgramAndRmemAreWrittenOnlyWhenTheCoreMayHaveLostThem) {
  auto watchdog = makeWatchdog(kCore0);
  const auto run = [&](uint8_t first) {
    std::future<bool> done;
    NPUTask task = makeTask(buffers_, CoreMode::Single, first, done);
    EXPECT_EQ(lockAndRun(*watchdog, device(), task), StatusCode::OK);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(bytesOf(task.outputs[0][0]), expectedOutput(bytesOf(task.inputs[0][0]), kCore0));
  };
  run(1);
  run(2);
  EXPECT_EQ(device().counters().imemWrites, 1u);
  EXPECT_EQ(device().counters().rmemWrites, 1u);
  // Another process used the core in between: everything goes up again.
  device().holdOutside(kCore0);
  device().releaseOutside(kCore0);
  run(3);
  EXPECT_EQ(device().counters().imemWrites, 2u);
  EXPECT_EQ(device().counters().rmemWrites, 2u);
  run(4);
  EXPECT_EQ(device().counters().imemWrites, 2u);
  // A worker of this model locked the core and gave it back unused, told the
  // watchdog so: nothing goes up again.
  CoreId locked;
  uint64_t previous = 0, stamp = 0;
  ASSERT_EQ(device().lockCore({kCore0}, &locked, CoreMode::Single, &previous, &stamp), StatusCode::OK);
  watchdog->keepCoreState(previous, stamp);
  ASSERT_EQ(device().unlockCore(locked, CoreMode::Single), StatusCode::OK);
  run(5);
  EXPECT_EQ(device().counters().imemWrites, 2u);
  EXPECT_EQ(device().counters().rmemWrites, 2u);
}

TEST_F(WatchdogTest, MultiRunTaskLoadsItsProgramOnceAndWalksSlices) {
  struct Case {
    uint32_t kind;
    std::vector<uint8_t> slices;
  };
  for (const Case& c : {Case{1, {0, 1, 2}}, Case{5, {2, 1, 0}}}) {
    SCOPED_TRACE(c.kind);
    writer::MulticoreOptions options;
    options.bundleKind = c.kind;
    fixture_.emplace(options);
    fixture_->loadPrograms();
    // The test program adds c(core) to what it reads: the first byte of each
    // run's output names the slice that was uploaded.
    std::vector<uint8_t> seen;
    const nq_test::TestProgram program = fixture_->program();
    device().setRunHook([&, program](const nq_test::SmallDevice::Run& run, nq_test::SmallDevice& d) {
      seen.push_back(static_cast<uint8_t>(d.readWord(program.layout().at(kCore0).input) & 0xff));
      program.smallDeviceHook()(run, d);
    });
    auto watchdog = makeWatchdog(kCore0);
    std::future<bool> done;
    NPUTask task = makeTask(buffers_, CoreMode::Single, 0, done, nullptr, 3);
    // Slice s starts with the byte s.
    for (uint64_t s = 0; s < 3; ++s) task.inputs[0][0].data[s * kSampleBytes] = static_cast<uint8_t>(s);
    ASSERT_EQ(lockAndRun(*watchdog, device(), task), StatusCode::OK);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(seen, c.slices);
    EXPECT_EQ(device().counters().imemWrites, 1u);
    EXPECT_EQ(device().lockedCores(), 0u);
  }
}

// A later slice of a multi-run task finds no host memory for its copy: the
// runs before it happened, only the request fails (one line), and core and
// slot are free for the next task.
TEST_F(WatchdogTest, LaterSliceWithoutHostMemoryFailsOnlyItsRequest) {
  writer::MulticoreOptions options;
  options.bundleKind = 1;
  fixture_.emplace(options);
  fixture_->loadPrograms();
  auto watchdog = makeWatchdog(kCore0);
  // Slice 0 goes up from the buffer itself, slices 1 and 2 through a host copy each.
  device().failNth(Op::AllocateHost, 2);
  std::future<bool> done;
  NPUTask task = makeTask(buffers_, CoreMode::Single, 0, done, nullptr, 3);
  nq_test::LogCapture log;
  EXPECT_EQ(lockAndRun(*watchdog, device(), task), StatusCode::OK);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(task.outputs[0][0].status->state(), BufferStatus::kFailed);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"No host memory for slice 2 of input 0 of bundle 0."});
  EXPECT_EQ(device().log()->count(Op::PostInfer), 2u);
  EXPECT_EQ(device().lockedCores(), 0u);
  std::future<bool> nextDone;
  NPUTask next = makeTask(buffers_, CoreMode::Single, 9, nextDone, nullptr, 3);
  EXPECT_EQ(lockAndRun(*watchdog, device(), next), StatusCode::OK);
  EXPECT_TRUE(nextDone.get());
  EXPECT_EQ(device().counters().strayUnlocks, 0u);
}

struct Failure {
  const char* what;
  std::function<void(nq_test::SmallDevice&, NPUTask&)> inject;
  StatusCode status;
  const char* line;  // the one error line, or null for none
};

TEST_F(WatchdogTest, FailuresEndTheTaskAndFreeCoreAndSlot) {
  nq_test::ScopedEnv timeout("NQRUNTIME_NPU_TIMEOUT_MS", "50");
  const Failure failures[] = {
      {"input failed by the caller",
       [](nq_test::SmallDevice&, NPUTask& t) {
         t.inputs[0][0].status = std::make_shared<BufferStatus>();
         t.inputs[0][0].status->complete(false);
       },
       StatusCode::OK, nullptr},
      {"short input write", [](nq_test::SmallDevice& d, NPUTask&) { d.failNth(Op::Write, 1, 10); }, StatusCode::OK,
       nullptr},
      {"core never done", [](nq_test::SmallDevice& d, NPUTask&) { d.failNth(Op::PostInfer, 1); },
       StatusCode::Acc_NPUTimeout,
       "[10001] Timeout occurred after 50 ms. The model may be stuck, or the timeout may be too short. Try increasing "
       "timeout value via environment variable `NQRUNTIME_NPU_TIMEOUT_MS`."},
      {"failed output read", [](nq_test::SmallDevice& d, NPUTask&) { d.failNth(Op::Read, 1); },
       StatusCode::Driver_FailedToReadMemoryBuffer, nullptr},
      {"failed unlock after the last run", [](nq_test::SmallDevice& d, NPUTask&) { d.failNth(Op::UnlockCore, 1); },
       StatusCode::Driver_FailedToUnlockCore, nullptr},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.what);
    fixture_.emplace();
    fixture_->loadPrograms();
    auto watchdog = makeWatchdog(kCore0);
    std::future<bool> done;
    NPUTask task = makeTask(buffers_, CoreMode::Single, 7, done);
    f.inject(device(), task);
    nq_test::LogCapture log;
    EXPECT_EQ(lockAndRun(*watchdog, device(), task), f.status);
    EXPECT_FALSE(done.get());
    EXPECT_EQ(task.outputs[0][0].status->state(), BufferStatus::kFailed);
    EXPECT_EQ(log.messages(spdlog::level::err), f.line ? std::vector<std::string>{f.line} : std::vector<std::string>{});
    EXPECT_EQ(device().lockedCores(), 0u);
    // Core and slot are free again: the next task runs.
    std::future<bool> nextDone;
    NPUTask next = makeTask(buffers_, CoreMode::Single, 9, nextDone);
    EXPECT_EQ(lockAndRun(*watchdog, device(), next), StatusCode::OK);
    EXPECT_TRUE(nextDone.get());
    EXPECT_EQ(bytesOf(next.outputs[0][0]), expectedOutput(bytesOf(next.inputs[0][0]), kCore0));
    EXPECT_EQ(device().counters().strayUnlocks, 0u);
  }
}

}  // namespace
}  // namespace sched_test
