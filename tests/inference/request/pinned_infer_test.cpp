// Requests on pinned buffers of quendal-rb over the small device: the program
// reads and writes the buffers in place; every refusal, the size of the
// buffers, the synchronisation of the accelerator's buffers only, and what a
// released buffer takes along.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "accelerator/pinned_memory.h"
#include "inference/task/npu_task.h"
#include "nq_test/scoped_env.h"
#include "nq_test/log_capture.h"
#include "resident_fixture.h"

namespace resident_test {
namespace {

using Op = nq_test::RecordingDriver::Op;

PinnedMemory<uint8_t> pinnedInput(ResidentModel& fixture, const std::vector<uint8_t>& values,
                                  std::vector<int64_t> shape = {4, 4, 3}) {
  StatusCode status = StatusCode::InternalError;
  PinnedMemory<uint8_t> buffer = fixture.accelerator().allocatePinnedMemory<uint8_t>(shape, status);
  EXPECT_EQ(status, StatusCode::OK);
  std::copy(values.begin(), values.end(), buffer.data());
  return buffer;
}

std::vector<float> valuesOf(const PinnedMemory<float>& buffer) {
  return std::vector<float>(buffer.data(), buffer.data() + buffer.size() / sizeof(float));
}

// Nothing of a request is left but the relocations it built: no core lock, no misuse.
void expectSettled(ResidentModel& fixture) {
  EXPECT_EQ(fixture.device().lockedCores(), 0u);
  const auto counters = fixture.device().counters();
  EXPECT_EQ(counters.postOnUnlockedCore, 0u);
  EXPECT_EQ(counters.overlappingRuns, 0u);
  EXPECT_EQ(counters.strayUnlocks, 0u);
  EXPECT_EQ(counters.freedBlockTransfers, 0u);
}

bool idle(const PinnedMemory<uint8_t>& buffer) {
  return PinnedMemoryAccess::impl(buffer)->state() == PinnedMemoryImpl::kFree;
}

TEST(PinnedInfer, RunsInPlaceAndSynchronisesOnlyTheAcceleratorsBuffers) {
  ResidentModel fixture(DeviceKind::QuendalRb);
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  const std::vector<uint8_t> values = fixture.pattern(1);
  const PinnedMemory<uint8_t> input = pinnedInput(fixture, values);
  StatusCode status = StatusCode::InternalError;
  const uint64_t id = model.mNextInferId;
  std::vector<PinnedMemory<float>> outputs = model.inferPinnedMemory(std::vector{input}, 0, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(model.mNextInferId, id + 1);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].shape(), (std::vector<int64_t>{4, 4, 3}));
  EXPECT_EQ(valuesOf(outputs[0]), plusCore0(values));
  EXPECT_EQ(fixture.device().log()->count(Op::Sync), 2u);
  EXPECT_TRUE(idle(input));

  // The same buffers again: the relocated program is reused and the core
  // still holds it, so nothing is written to IMEM.
  const uint64_t imemWrites = fixture.device().counters().imemWrites;
  EXPECT_EQ(model.inferPinnedMemory(std::vector{input}, outputs, 0), StatusCode::OK);
  EXPECT_EQ(fixture.relocationSets(), 1u);
  EXPECT_EQ(fixture.device().counters().imemWrites, imemWrites);

  // Buffers over the caller's own mapped memory are never synchronised.
  uint64_t inAddress = 0, outAddress = 0;
  ASSERT_EQ(fixture.accelerator().allocateModelMemory(48, &inAddress, 0), StatusCode::OK);
  ASSERT_EQ(fixture.accelerator().allocateModelMemory(192, &outAddress, 0), StatusCode::OK);
  StatusCode mapped = StatusCode::InternalError;
  void* inHost = fixture.device().getMappedHostAddress(inAddress, 48, &mapped);
  void* outHost = fixture.device().getMappedHostAddress(outAddress, 192, &mapped);
  ASSERT_EQ(mapped, StatusCode::OK);
  std::memcpy(inHost, values.data(), values.size());
  PinnedMemory<uint8_t> ownInput({4, 4, 3}, inAddress, inHost);
  std::vector<PinnedMemory<float>> ownOutput{PinnedMemory<float>({4, 4, 3}, outAddress, outHost)};
  const size_t syncs = fixture.device().log()->count(Op::Sync);
  EXPECT_EQ(model.inferPinnedMemory(std::vector{ownInput}, ownOutput, 0), StatusCode::OK);
  EXPECT_EQ(fixture.device().log()->count(Op::Sync), syncs);
  EXPECT_EQ(valuesOf(ownOutput[0]), plusCore0(values));
  EXPECT_EQ(fixture.relocationSets(), 2u);
  expectSettled(fixture);
  fixture.accelerator().freeModelMemory(inAddress);
  fixture.accelerator().freeModelMemory(outAddress);
}

// The request's own code throws once its task is queued (the test hook): the
// exception leaves only after the task has ended, with every buffer free, for
// the task reads the request's records until it ends.
TEST(PinnedInfer, AThrowAfterTheTaskIsQueuedLeavesAfterTheTask) {
  ResidentModel fixture(DeviceKind::QuendalRb);
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  const std::vector<uint8_t> values = fixture.pattern(1);
  const PinnedMemory<uint8_t> input = pinnedInput(fixture, values);
  // Another process holds the core: the task waits for it while the request unwinds.
  fixture.device().holdOutside(kCore0);
  std::atomic<bool> released{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    released = true;
    fixture.device().releaseOutside(kCore0);
  });
  setChunkQueuedHookForTesting([] { throw std::runtime_error("injected after the task was queued"); });
  StatusCode status = StatusCode::OK;
  EXPECT_THROW((void)model.inferPinnedMemory(std::vector{input}, 0, status), std::runtime_error);
  setChunkQueuedHookForTesting(nullptr);
  EXPECT_TRUE(released) << "the request left while its task still waited for the core";
  holder.join();
  EXPECT_TRUE(idle(input));
  expectSettled(fixture);
  const std::vector<PinnedMemory<float>> outputs = model.inferPinnedMemory(std::vector{input}, 0, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(valuesOf(outputs.at(0)), plusCore0(values));
}

// A released buffer's relocation set goes before its memory does.
TEST(PinnedInfer, AReleasedBufferTakesItsRelocationAlongFirst) {
  ResidentModel fixture(DeviceKind::QuendalRb);
  ASSERT_EQ(fixture.status, StatusCode::OK);
  std::vector<PinnedMemory<float>> outputs;
  uint64_t inputAddress = 0;
  {
    const PinnedMemory<uint8_t> input = pinnedInput(fixture, fixture.pattern(2));
    inputAddress = PinnedMemoryAccess::impl(input)->deviceAddress();
    ASSERT_EQ(fixture.model().inferPinnedMemory(std::vector{input}, outputs, 0), StatusCode::OK);
    ASSERT_EQ(fixture.relocationSets(), 1u);
  }
  EXPECT_EQ(fixture.relocationSets(), 0u);
  const std::vector<nq_test::RecordingDriver::Call> frees = fixture.device().log()->of(Op::FreeModel);
  ASSERT_GE(frees.size(), 2u);
  // The set's program memory, then the buffer's own.
  EXPECT_EQ(frees.back().address, inputAddress);
  EXPECT_NE(frees[frees.size() - 2].address, inputAddress);
  EXPECT_EQ(fixture.device().counters().freedBlockTransfers, 0u);
}

TEST(PinnedInfer, EveryRefusalEndsWithTheBuffersFree) {
  ResidentModel fixture(DeviceKind::QuendalRb);
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  const std::vector<uint8_t> values = fixture.pattern(3);
  const PinnedMemory<uint8_t> input = pinnedInput(fixture, values);
  StatusCode status = StatusCode::InternalError;
  const PinnedMemory<float> floatInput = fixture.accelerator().allocatePinnedMemory<float>({4, 4, 3}, status);
  const PinnedMemory<uint8_t> batchOfTwo = pinnedInput(fixture, std::vector<uint8_t>(96, 1), {2, 4, 4, 3});
  const PinnedMemory<float> wrongOutput = fixture.accelerator().allocatePinnedMemory<float>({4, 2, 3}, status);
  const PinnedMemory<float> goodOutput = fixture.accelerator().allocatePinnedMemory<float>({4, 4, 3}, status);
  ASSERT_EQ(status, StatusCode::OK);

  struct Case {
    const char* name;
    std::vector<PinnedMemory<uint8_t>> inputs;
    std::vector<PinnedMemory<float>> outputs;
    StatusCode status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"an output too many", {input}, {goodOutput, goodOutput}, StatusCode::Model_ShapeMismatched, {}},
      {"an input of a batch of two",
       {batchOfTwo},
       {goodOutput},
       StatusCode::Model_NotSupported,
       {"inferPinnedMemory does not support batch_size > 1 (got 2)."}},
      {"an output of the wrong shape", {input}, {wrongOutput}, StatusCode::Model_ShapeMismatched,
       {"Wrong shape of pinned output[0]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PinnedMemory<float>> outputs = c.outputs;
    nq_test::LogCapture log;
    EXPECT_EQ(model.inferPinnedMemory(c.inputs, outputs, 0), c.status);
    EXPECT_EQ(log.messages(spdlog::level::err), c.lines);
    EXPECT_TRUE(idle(input));
  }
  {
    // A float buffer on a uint8 input: refused without a line.
    std::vector<PinnedMemory<float>> outputs;
    nq_test::LogCapture log;
    EXPECT_EQ(model.inferPinnedMemory(std::vector{floatInput}, outputs, 0), StatusCode::Model_NotSupported);
    EXPECT_TRUE(log.messages(spdlog::level::err).empty());
  }
  {
    // A buffer another request holds.
    std::vector<PinnedMemory<float>> outputs{goodOutput};
    ASSERT_TRUE(PinnedMemoryAccess::impl(goodOutput)->tryAcquire().second);
    nq_test::LogCapture log;
    EXPECT_EQ(model.inferPinnedMemory(std::vector{input}, outputs, 0), StatusCode::PinnedMemory_NotAvailable);
    EXPECT_TRUE(log.messages(spdlog::level::err).empty());
    PinnedMemoryAccess::impl(goodOutput)->release();
    EXPECT_TRUE(idle(input));
  }
  {
    // The synchronisation of the input fails.
    fixture.device().failNth(Op::Sync, 1);
    std::vector<PinnedMemory<float>> outputs{goodOutput};
    nq_test::LogCapture log;
    EXPECT_NE(model.inferPinnedMemory(std::vector{input}, outputs, 0), StatusCode::OK);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"failed to sync mapped memory"});
    EXPECT_TRUE(idle(input));
  }
  expectSettled(fixture);
  model.dispose();
  std::vector<PinnedMemory<float>> outputs;
  EXPECT_EQ(model.inferPinnedMemory(std::vector{input}, outputs, 0), StatusCode::Model_NotLaunched);
}

TEST(PinnedInfer, ShortBuffersAreRefusedBeforeAnyClaim) {
  writer::ModelSpec spec = writer::residentModel(0x70000, 4);
  spec.bundles[0].inputs[0].channel = 4;
  LaunchedModel fixture(spec, onCore0(), DeviceKind::QuendalRb);
  ASSERT_EQ(fixture.status, StatusCode::OK);
  StatusCode status = StatusCode::InternalError;
  const PinnedMemory<uint8_t> input = fixture.accelerator().allocatePinnedMemory<uint8_t>({4, 4, 3}, status);
  ASSERT_EQ(status, StatusCode::OK);
  std::vector<PinnedMemory<float>> outputs;
  nq_test::LogCapture log;
  EXPECT_EQ(fixture.model().inferPinnedMemory(std::vector{input}, outputs, 0), StatusCode::Model_BufferSizeMismatched);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"Pinned input[0] holds 48 bytes; the NPU buffer needs 64."});
  EXPECT_TRUE(outputs.empty());
  EXPECT_EQ(PinnedMemoryAccess::impl(input)->state(), PinnedMemoryImpl::kFree);
  EXPECT_EQ(fixture.device().log()->count(Op::PostInfer), 0u);
}

// A run table the device can read in place starts at the start of the buffer.
TEST(PinnedInfer, OneRunFromTheStartOnly) {
  ResidentModel fixture(DeviceKind::QuendalRb);
  ASSERT_EQ(fixture.status, StatusCode::OK);
  const PinnedMemory<uint8_t> input = pinnedInput(fixture, fixture.pattern(4));
  Designation& d = fixture.model().mNPUOpDescs[0].mInputDesignations[0];
  d.layoutKind = 1;
  d.runLengths = {48};
  d.dstOffsets = {0};
  for (const int32_t start : {4, 0}) {
    SCOPED_TRACE(start);
    d.srcOffsets = {start};
    std::vector<PinnedMemory<float>> outputs;
    EXPECT_EQ(fixture.model().inferPinnedMemory(std::vector{input}, outputs, 0),
              start == 0 ? StatusCode::OK : StatusCode::Model_NotSupported);
    EXPECT_TRUE(idle(input));
  }
}

// The request's later refusals: no variant, no output memory, a closed
// queue, a task that fails; each leaves the buffers free.
TEST(PinnedInfer, LaterRefusals) {
  nq_test::ScopedEnv timeout("NQRUNTIME_NPU_TIMEOUT_MS", "50");
  ResidentModel fixture(DeviceKind::QuendalRb);
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  const PinnedMemory<uint8_t> input = pinnedInput(fixture, fixture.pattern(5));
  const PinnedMemory<uint8_t> wide = pinnedInput(fixture, std::vector<uint8_t>(96, 1), {4, 8, 3});
  std::vector<PinnedMemory<float>> outputs;
  {
    nq_test::LogCapture log;
    EXPECT_EQ(model.inferPinnedMemory(std::vector{wide}, outputs, 0), StatusCode::Model_ShapeMismatched);
    EXPECT_EQ(log.messages(spdlog::level::err).size(), 1u);
  }
  {
    fixture.device().failNth(Op::AllocateModel, 1);
    nq_test::LogCapture log;
    EXPECT_EQ(model.inferPinnedMemory(std::vector{input}, outputs, 0), StatusCode::Driver_FailedToAllocateModelMemory);
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{"Failed to allocate pinned memory - not enough memory"});
    EXPECT_TRUE(outputs.empty());
  }
  {
    // The run never completes: the task fails and the model's queue closes.
    fixture.device().failNth(Op::PostInfer, 1);
    nq_test::LogCapture quiet;
    EXPECT_EQ(model.inferPinnedMemory(std::vector{input}, outputs, 0), StatusCode::Model_NotAlive);
    EXPECT_TRUE(idle(input));
    EXPECT_EQ(model.inferPinnedMemory(std::vector{input}, outputs, 0), StatusCode::Model_NotLaunched);
    EXPECT_TRUE(idle(input));
  }
}

TEST(PinnedInfer, DevicesAndModelsWithoutPinnedRuns) {
  {
    ResidentModel fixture(DeviceKind::OrvixRb);
    ASSERT_EQ(fixture.status, StatusCode::OK);
    const PinnedMemory<uint8_t> input({4, 4, 3}, 0x900000000, nullptr);
    const uint64_t id = fixture.model().mNextInferId;
    std::vector<PinnedMemory<float>> outputs;
    nq_test::LogCapture log;
    EXPECT_EQ(fixture.model().inferPinnedMemory(std::vector{input}, outputs, 0),
              StatusCode::Model_IsNotSupportedHardware);
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{"Failed to infer pinned buffer - Not supported device"});
    EXPECT_EQ(fixture.model().mNextInferId, id);
  }
  {
    writer::MulticoreOptions options;
    options.quendalRb = true;
    LaunchedModel fixture(options, ModelConfig(), DeviceKind::QuendalRb);
    ASSERT_EQ(fixture.status, StatusCode::OK);
    const PinnedMemory<uint8_t> input({4, 4, 3}, 0x900000000, nullptr);
    std::vector<PinnedMemory<float>> outputs;
    nq_test::LogCapture log;
    EXPECT_EQ(fixture.model().inferPinnedMemory(std::vector{input}, outputs, 0), StatusCode::Model_NotSupported);
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{
                  "inferPinnedMemory needs a relocatable model: the file is of format 0x70000, but bundle 0 has 0 "
                  "relocation record(s) of group 0 for core mode Single; it needs 1."});
  }
}

}  // namespace
}  // namespace resident_test
