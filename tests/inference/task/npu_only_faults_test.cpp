// Failures on the NPU-only road over the small device: the status of the
// request, the log line, whether the model's queue closes, the next request,
// a request after relaunch, and a clean state after each.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "inference/task/npu_task.h"
#include "npu_only_fixture.h"

namespace sched_test {
namespace {

using Op = nq_test::RecordingDriver::Op;

struct Fault {
  const char* what;
  writer::MulticoreOptions options;
  std::function<void(LaunchedModel&)> inject;
  StatusCode status;
  // A line the log must hold, or null.
  const char* line;
  bool fatal;  // the model's queue closes: the next request is refused
};

TEST(NpuOnlyFaults, EachEndsInAStatusAndTheModelRecovers) {
  nq_test::ScopedEnv timeout("NQRUNTIME_NPU_TIMEOUT_MS", "50");
  writer::MulticoreOptions plain;
  const Fault faults[] = {
      {"core never done", plain, [](LaunchedModel& f) { f.device().failNth(Op::PostInfer, 1); },
       StatusCode::Model_NotAlive, "Timeout occurred after 50 ms.", true},
      {"failed output read", plain, [](LaunchedModel& f) { f.device().failNth(Op::Read, 1); },
       StatusCode::Model_NotAlive, "A fatal error occurred while executing the NPU task.", true},
      {"short input write", plain, [](LaunchedModel& f) { f.device().failNth(Op::Write, 1, 100); },
       StatusCode::Model_NotAlive, nullptr, false},
      {"failed lock", plain, [](LaunchedModel& f) { f.device().failNth(Op::LockCore, 1); }, StatusCode::Model_NotAlive,
       nullptr, true},
      {"failed unlock after the last run", plain, [](LaunchedModel& f) { f.device().failNth(Op::UnlockCore, 1); },
       StatusCode::Model_NotAlive, "A fatal error occurred while executing the NPU task.", true},
      {"RMEM type 12",
       plain,
       [](LaunchedModel& f) {
         for (auto& [core, slots] : f.model().mNPUOpDescs[0].mRmemSlots) {
           for (RmemSlot& slot : slots) slot.type = 12;
         }
       },
       StatusCode::Model_NotAlive, "Failed to write RMEM: Invalid RmemType, 0xc", true},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    const auto start = std::chrono::steady_clock::now();
    LaunchedModel fixture(f.options, singleOnLocalCores());
    ASSERT_EQ(fixture.status, StatusCode::OK);
    // RMEM types are read when the watchdogs are made: a relaunch makes them anew.
    f.inject(fixture);
    if (std::string(f.what) == "RMEM type 12") {
      ASSERT_EQ(fixture.model().dispose(), StatusCode::OK);
      ASSERT_EQ(fixture.model().launch(fixture.accelerator()), StatusCode::OK);
    }
    {
      nq_test::LogCapture log;
      const Request request = infer(fixture.model(), 1, 1);
      EXPECT_EQ(request.status, f.status);
      if (f.line != nullptr) {
        EXPECT_TRUE(log.contains(f.line)) << f.line;
      }
    }
    EXPECT_EQ(fixture.model().mTaskQueue->isOpen(), !f.fatal);
    const Request next = infer(fixture.model(), 2, 2);
    EXPECT_EQ(next.status, f.fatal ? StatusCode::Model_NotLaunched : StatusCode::OK);
    fixture.expectClean();
    if (std::string(f.what) != "RMEM type 12") {
      ASSERT_EQ(fixture.model().dispose(), StatusCode::OK);
      ASSERT_EQ(fixture.model().launch(fixture.accelerator()), StatusCode::OK);
      const Request after = infer(fixture.model(), 3, 3);
      EXPECT_EQ(after.status, StatusCode::OK);
      EXPECT_EQ(coreConstants(after, false).size(), 3u);
      fixture.expectClean();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

// A caller's input that fails to convert fails its request only; the
// request still waits for every queued task.
TEST(NpuOnlyFaults, FailedConversionFailsOnlyTheRequest) {
  LaunchedModel fixture(writer::MulticoreOptions{}, singleOnLocalCores());
  ASSERT_EQ(fixture.status, StatusCode::OK);
  {
    nq_test::LogCapture log;
    // Not contiguous: sample 0 does not convert.
    EXPECT_EQ(inferOn(fixture.model(), transposedInput(3)).status, StatusCode::Model_NotAlive);
    EXPECT_TRUE(log.contains("Failed to reposition input \"input_0\"."));
  }
  EXPECT_TRUE(fixture.model().mTaskQueue->isOpen());
  fixture.expectClean();
  const Request next = infer(fixture.model(), 2, 2);
  EXPECT_EQ(next.status, StatusCode::OK);
  fixture.expectClean();
}

// The model's queue closes while a request is cut into tasks (after its
// second chunk, or later): the tasks queued before are failed by whoever
// drains the queue, the rest are refused, and the request ends Model_NotAlive
// with every buffer back. A test consumer stands in for the dispatcher.
TEST(NpuOnlyFaults, QueueClosedWhileARequestIsCut) {
  LaunchedModel fixture(writer::MulticoreOptions{}, singleOnLocalCores());
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  NPUTaskQueue* const modelQueue = model.mTaskQueue;
  for (uint32_t round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    NPUTaskQueue queue;
    model.mTaskQueue = &queue;
    size_t taken = 0;
    std::thread consumer([&] {
      std::vector<NPUTaskChunk> chunks(1);
      while (chunks.size() <= 2 && queue.pop(chunks.back())) chunks.emplace_back();
      queue.close();
      while (queue.tryPop(chunks.back())) chunks.emplace_back();
      chunks.pop_back();
      for (NPUTaskChunk& chunk : chunks) {
        taken += chunk.size();
        failNPUTasks(chunk);
      }
    });
    const Request request = infer(model, 6, round);
    consumer.join();
    EXPECT_EQ(request.status, StatusCode::Model_NotAlive);
    EXPECT_GE(taken, 2u);
    EXPECT_LE(taken, 6u);
  }
  model.mTaskQueue = modelQueue;
  fixture.expectClean();
  EXPECT_EQ(infer(model, 2, 1).status, StatusCode::OK);
  fixture.expectClean();
}

// Dispose while requests wait in every queue and on cores another process
// holds: once the cores come free, everything ends and nothing is left.
TEST(NpuOnlyFaults, DisposeWithRequestsEverywhere) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    LaunchedModel fixture(writer::MulticoreOptions{}, singleOnLocalCores());
    ASSERT_EQ(fixture.status, StatusCode::OK);
    for (const CoreId& id : localCores()) fixture.device().holdOutside(id);
    std::vector<std::thread> callers;
    std::atomic<int> unexpected{0};
    for (uint32_t t = 0; t < 6; ++t) {
      callers.emplace_back([&, t] {
        // As every front-end does: without the gate, dispose would free the
        // pool under a request that is still drawing from it.
        const GatePass pass = fixture.model().passRequestGate();
        if (!pass) return;
        const Request request = infer(fixture.model(), static_cast<int>(t % 4) + 1, t);
        if (request.status != StatusCode::OK && request.status != StatusCode::Model_NotAlive &&
            request.status != StatusCode::Model_NotLaunched) {
          ++unexpected;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 3 * 5));
    std::thread disposer([&] { EXPECT_EQ(fixture.model().dispose(), StatusCode::OK); });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 2 * 5));
    for (const CoreId& id : localCores()) fixture.device().releaseOutside(id);
    disposer.join();
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(unexpected, 0);
    EXPECT_EQ(fixture.model().mActivationManager.slotsInUse(), 0);
    EXPECT_EQ(fixture.device().lockedCores(), 0u);
    // The model launches again and runs.
    ASSERT_EQ(fixture.model().launch(fixture.accelerator()), StatusCode::OK);
    const Request after = infer(fixture.model(), 2, 5);
    EXPECT_EQ(after.status, StatusCode::OK);
    fixture.expectClean();
  }
}

// The multicore model whose RMEM also takes a request value (the sequence
// start, type 20) beside the slot offset.
writer::ModelSpec withRequestRmem() {
  writer::ModelSpec spec = writer::multicoreModel(0x70000);
  zft::RmemId start;
  start.type = 20;
  start.id = 1;
  spec.bundles.at(0).rmem_ids.push_back(start);
  return spec;
}

// A request that brings no RMEM values for such a bundle fails alone: an
// empty BatchParam list before anything is queued, a record without values
// that reaches a core without the core's state being lost. Either way the
// model's queue stays open and the next request runs.
TEST(NpuOnlyFaults, ARequestWithoutRmemValuesFailsAlone) {
  struct Row {
    const char* what;
    std::function<Request(ModelImpl&)> request;
    StatusCode status;
    // The start of each error line.
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {"an empty BatchParam list",
       [](ModelImpl& model) {
         tessar::Tensor input = sampleInput(1, 1);
         StatusCode status = StatusCode::InternalError;
         const InferInfo info =
             model.mNPUOpDescs[0].acquireInferInfo({input.shape}, false, std::vector<BatchParam>{}, status);
         if (status != StatusCode::OK) {
           Request refused;
           refused.status = status;
           return refused;
         }
         return runWith(model, std::move(input), info);
       },
       StatusCode::Model_InvalidBatchParam,
       {"A batch request on this bundle needs at least one BatchParam."}},
      {"a record without RMEM values",
       [](ModelImpl& model) {
         tessar::Tensor input = sampleInput(1, 1);
         StatusCode status = StatusCode::InternalError;
         InferInfo info = model.mNPUOpDescs[0].acquireInferInfo({input.shape}, false, 0u, status);
         info.rmemValues.clear();
         return runWith(model, std::move(input), info);
       },
       StatusCode::Model_NotAlive,
       {"Cannot set up RMEM: bundle 0: RMEM record 1 of core 0x",
        "Output buffer of \"output_0\" failed on the NPU; nothing converted."}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LaunchedModel fixture(withRequestRmem(), singleOnLocalCores());
    ASSERT_EQ(fixture.status, StatusCode::OK);
    {
      nq_test::LogCapture log;
      EXPECT_EQ(row.request(fixture.model()).status, row.status);
      const std::vector<std::string> errors = log.messages(spdlog::level::err);
      EXPECT_EQ(errors.size(), row.lines.size()) << testing::PrintToString(errors);
      for (size_t i = 0; i < errors.size() && i < row.lines.size(); ++i) {
        EXPECT_EQ(errors[i].rfind(row.lines[i], 0), 0u) << errors[i];
      }
    }
    EXPECT_EQ(fixture.device().log()->count(Op::PostInfer), 0u);
    EXPECT_TRUE(fixture.model().mTaskQueue->isOpen());
    fixture.expectClean();
    const Request next = infer(fixture.model(), 2, 2);
    EXPECT_EQ(next.status, StatusCode::OK);
    EXPECT_EQ(coreConstants(next, false).size(), 2u);
    fixture.expectClean();
  }
}

TEST(NpuOnlyFaults, InputTypeIsCheckedBeforeAnythingIsTaken) {
  LaunchedModel fixture(writer::MulticoreOptions{}, singleOnLocalCores());
  ASSERT_EQ(fixture.status, StatusCode::OK);
  const NPUOpDesc& desc = fixture.model().mNPUOpDescs[0];
  const tessar::Tensor input(std::vector<int64_t>{1, 4, 4, 3}, tessar::DType::kI16);
  StatusCode status = StatusCode::InternalError;
  InferInfo info = desc.acquireInferInfo({input.shape}, false, 0u, status);
  const OpDesc& layer = *fixture.model().mModelDescs[0].getFirstNPUOpDesc();
  const auto outputs =
      desc.createOutputTensors(layer.outputSrcShapes, 1, info.outputSeqlens, tessar::DType::kF32, MemoryFormat::HWC);
  nq_test::LogCapture log;
  EXPECT_EQ(fixture.model().runNPUOnlyVariant({input}, outputs, 0, 0, info, 0, 9, layer),
            StatusCode::Model_DtypeMismatched);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"Invalid input[0] data type - Requested: Error, Supported: Float32/Int8"});
  fixture.expectClean();
}

}  // namespace
}  // namespace sched_test
