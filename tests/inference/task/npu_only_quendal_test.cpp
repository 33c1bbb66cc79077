// The quendal family: activation slots from the slot thread, inputs
// pre-uploaded, and the mapped road of quendal-rb, where tensors are
// converted straight into and out of the device's mapped window. A
// relocatable model keeps offset groups: the tasks of a request share one
// activation slot, which the request gives back at its end.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "inference/task/npu_task.h"
#include "npu_only_fixture.h"

namespace sched_test {
namespace {

using Op = nq_test::RecordingDriver::Op;

writer::MulticoreOptions quendal(uint32_t kind = 0) {
  writer::MulticoreOptions options;
  options.quendalRb = true;
  options.bundleKind = kind;
  return options;
}

TEST(NpuOnlyQuendal, MappedRoadAndOrdinaryRoadAreExact) {
  for (const uint32_t kind : {0u, 1u}) {
    SCOPED_TRACE(kind);
    LaunchedModel fixture(quendal(kind), ModelConfig(), DeviceKind::QuendalRb);
    ASSERT_EQ(fixture.status, StatusCode::OK);
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (uint32_t t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        for (uint32_t i = 0; i < 10; ++i) {
          const int batch = static_cast<int>((t + i) % 3) + 1;
          const Request request = infer(fixture.model(), batch, t * 10 + i);
          const std::vector<int> constants = coreConstants(request, false);
          if (request.status != StatusCode::OK || constants != std::vector<int>(static_cast<size_t>(batch), 1)) {
            ++failures;
          }
        }
      });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(failures, 0);
    // Kind 0 takes the mapped road, kind 1 the ordinary one.
    EXPECT_EQ(fixture.device().log()->count(Op::Map) > 0, kind == 0);
    fixture.expectClean();
  }
}

// The mapped road reads and writes the caller's tensors as packed samples:
// a view with other strides is refused before any task is queued.
TEST(NpuOnlyQuendal, MappedRoadRefusesNonContiguousTensors) {
  LaunchedModel fixture(quendal(0), ModelConfig(), DeviceKind::QuendalRb);
  ASSERT_EQ(fixture.status, StatusCode::OK);
  nq_test::LogCapture log;
  EXPECT_EQ(inferOn(fixture.model(), transposedInput(2)).status, StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(
      log.messages(spdlog::level::err),
      std::vector<std::string>{"A request converted in the device's mapped window takes contiguous tensors only."});
  EXPECT_EQ(fixture.device().log()->count(Op::PostInfer), 0u);
  EXPECT_TRUE(fixture.model().mTaskQueue->isOpen());
  fixture.expectClean();
}

// A fixed-address file with its input in Core0's SRAM: no mapped window
// holds that, so its requests take the ordinary road, and every model on the
// core writes there, so the input goes up only once the request holds the
// core (a QUENDAL device uploads inputs before the lock otherwise). Requests
// from four threads each get their input back.
TEST(NpuOnlyQuendal, AnInputInSramTakesTheOrdinaryRoadAndGoesUpOnceTheCoreIsHeld) {
  LaunchedModel fixture(inputInSramOnQuendalRb(), ModelConfig(), DeviceKind::QuendalRb);
  ASSERT_EQ(fixture.status, StatusCode::OK);
  fixture.device().setRunHook(copyInputToOutput());
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (uint32_t t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (uint32_t i = 0; i < 10; ++i) {
        const Request request = infer(fixture.model(), 1, t * 10 + i);
        const auto* in = reinterpret_cast<const float*>(request.input.firstElement());
        const auto* out = reinterpret_cast<const float*>(request.outputs.at(0).firstElement());
        if (request.status != StatusCode::OK || !std::equal(in, in + request.input.numel(), out)) ++wrong;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(fixture.device().log()->count(Op::Map), 0u);
  // Every write into the SRAM comes while a core is held.
  int held = 0;
  size_t inputWrites = 0;
  for (const nq_test::RecordingDriver::Call& call : fixture.device().log()->all()) {
    if (call.op == Op::LockCore && call.result == static_cast<uint64_t>(StatusCode::OK)) ++held;
    if (call.op == Op::UnlockCore) --held;
    if (call.op == Op::Write && call.address == kSramInput) {
      ++inputWrites;
      EXPECT_GT(held, 0) << "input write " << inputWrites;
    }
  }
  EXPECT_EQ(inputWrites, 40u);
  fixture.expectClean();
}

ModelConfig withActivationSlots(int slots) {
  ModelConfig config;
  config.setActivationSlots(slots);
  return config;
}

writer::ModelSpec relocatableOnQuendalRb() { return writer::relocatableModel(0x70000, 4); }

// Waits up to a second for the slot count; the last count seen.
int32_t slotsInUseSettled(ModelImpl& model, int32_t expected) {
  for (int i = 0; i < 1000 && model.mActivationManager.slotsInUse() != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return model.mActivationManager.slotsInUse();
}

TEST(NpuOnlyQuendal, RelocatableRequestHoldsOneSlotForAllItsTasksUntilItEnds) {
  LaunchedModel fixture(relocatableOnQuendalRb(), withActivationSlots(2), DeviceKind::QuendalRb);
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  ASSERT_FALSE(model.mActivationManager.getOffsetGroups().empty());
  ASSERT_EQ(model.mActivationManager.getNumSlots(), 2);

  // The core is busy elsewhere: the tasks wait with their slots. Three tasks
  // of one request take one slot between them, the next request the other.
  const CoreId core0{Cluster::Cluster0, Core::Core0};
  fixture.device().holdOutside(core0);
  Request first, second;
  std::thread firstCaller([&] { first = infer(model, 3, 1); });
  EXPECT_EQ(slotsInUseSettled(model, 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(model.mActivationManager.slotsInUse(), 1);
  std::thread secondCaller([&] { second = infer(model, 2, 2); });
  EXPECT_EQ(slotsInUseSettled(model, 2), 2);
  fixture.device().releaseOutside(core0);
  firstCaller.join();
  secondCaller.join();
  EXPECT_EQ(first.status, StatusCode::OK);
  EXPECT_EQ(second.status, StatusCode::OK);
  EXPECT_EQ(slotsInUseSettled(model, 0), 0);

  // Many callers: every request ends and every slot comes back.
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (uint32_t t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (uint32_t i = 0; i < 8; ++i) {
        if (infer(model, static_cast<int>((t + i) % 3) + 1, t * 8 + i).status != StatusCode::OK) ++failures;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(failures, 0);
  fixture.expectClean();
}

// The later tasks of a request that holds the only slot run even when another
// request's first task, waiting for that slot, was queued between them.
TEST(NpuOnlyQuendal, LaterTasksOfTheSlotHolderDoNotWaitBehindARequestWaitingForTheSlot) {
  TaskBuffers buffers;
  LaunchedModel fixture(relocatableOnQuendalRb(), withActivationSlots(1), DeviceKind::QuendalRb);
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  ASSERT_FALSE(model.mActivationManager.getOffsetGroups().empty());
  const NPUOpDesc& desc = model.mNPUOpDescs[0];
  StatusCode status = StatusCode::InternalError;
  const InferInfo info = desc.acquireInferInfo({{1, 4, 4, 3}}, false, 0u, status);
  ASSERT_EQ(status, StatusCode::OK);
  uint64_t inputBytes = 0, outputBytes = 0;
  ASSERT_EQ(computeNpuBufferSize(desc.mInputDesignations[0], desc.mBundle->getInputs()[0].npu_data_type, 1, 1, 1,
                                 inputBytes),
            StatusCode::OK);
  ASSERT_EQ(computeNpuBufferSize(desc.mOutputDesignations[0], desc.mBundle->getOutputs()[0].npu_data_type, 1, 1, 1,
                                 outputBytes),
            StatusCode::OK);

  // While the test holds the slot, the queue takes a task of request A, one
  // of B, then A's second.
  const int32_t held = model.mActivationManager.acquire();
  ASSERT_EQ(held, 0);
  const uint64_t a = 1001, b = 1002;
  std::vector<std::future<bool>> aDone, bDone;
  const auto submit = [&](uint64_t request, std::vector<std::future<bool>>& futures) {
    return model.submitNPUTasks(buffers.inputs(1, inputBytes, static_cast<uint8_t>(request)),
                                buffers.outputs(1, outputBytes), 0, info, 0, request, futures);
  };
  ASSERT_EQ(submit(a, aDone), StatusCode::OK);
  ASSERT_EQ(submit(b, bDone), StatusCode::OK);
  ASSERT_EQ(submit(a, aDone), StatusCode::OK);
  model.mActivationManager.release(held);

  for (std::future<bool>& done : aDone) {
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a task of the request that holds the slot waits behind the request waiting for it";
    EXPECT_TRUE(done.get());
  }
  model.mAccelerator->endRequest(&model, a);
  for (std::future<bool>& done : bDone) {
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(done.get());
  }
  model.mAccelerator->endRequest(&model, b);
  fixture.expectClean();
}

// Without activation slots the model's activations have no device memory:
// a request on host buffers fails with the one line that says why, and the
// model stays usable.
TEST(NpuOnlyQuendal, NoActivationSlotsRefusesHostBufferRequests) {
  LaunchedModel fixture(relocatableOnQuendalRb(), withActivationSlots(0), DeviceKind::QuendalRb);
  ASSERT_EQ(fixture.status, StatusCode::OK);
  for (const int batch : {1, 3}) {
    SCOPED_TRACE(batch);
    nq_test::LogCapture log;
    const Request request = infer(fixture.model(), batch, 1);
    EXPECT_EQ(request.status, StatusCode::Model_NotAlive);
    const auto errors = log.messages(spdlog::level::err);
    ASSERT_EQ(errors.size(), static_cast<size_t>(batch));
    EXPECT_EQ(errors.front().rfind("This model was created with ModelConfig::setActivationSlots(0) (empty I/O)", 0), 0u)
        << errors.front();
    EXPECT_TRUE(fixture.model().mTaskQueue->isOpen());
    EXPECT_EQ(fixture.device().log()->count(Op::PostInfer), 0u);
  }
  fixture.expectClean();
}

}  // namespace
}  // namespace sched_test
