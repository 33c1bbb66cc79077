// Dispose while requests whose chunks hold several tasks are being queued and
// run: dispose returns, every request ends with a status, and the model
// launches again.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "npu_only_fixture.h"

namespace sched_test {
namespace {

using namespace std::chrono_literals;

// Ends the test run when `future` has not returned in time: a thread stuck in
// the runtime can be neither joined nor left behind.
template <typename T>
T within(std::future<T>& future, std::chrono::seconds limit, const char* what) {
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << what << " has not returned after " << limit.count() << " s";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return future.get();
}

// The hook below disposes this model on another thread once the first chunk
// of a request is queued, and returns when dispose has closed the model's
// queue and a worker, holding a core, waits for the chunk's inputs.
ModelImpl* gModel = nullptr;
nq_test::SmallDevice* gDevice = nullptr;
std::future<StatusCode> gDisposed;

void disposeAfterFirstChunk() {
  setChunkQueuedHookForTesting(nullptr);
  NPUTaskQueue* queue = gModel->mTaskQueue;
  gDisposed = std::async(std::launch::async, [] { return gModel->dispose(); });
  while (queue->isOpen()) std::this_thread::sleep_for(1ms);
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (gDevice->lockedCores() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
}

// Two chunks of two tasks each: the queue closes between them. The first
// chunk's tasks end on inputs that never come, the second is refused.
TEST(DisposeInFlight, QueueClosedBetweenTheChunksOfARequest) {
  LaunchedModel fixture(writer::MulticoreOptions{}, singleOnLocalCores());
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  const tessar::Tensor input = sampleInput(2, 3);
  StatusCode status = StatusCode::InternalError;
  InferInfo info = model.mNPUOpDescs[0].acquireInferInfo({input.shape}, false, 0u, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(info.rmemValues.size(), 1u);
  // Two RMEM value lists cut each single-sample chunk into two tasks.
  info.rmemValues.push_back(info.rmemValues.front());

  gModel = &model;
  gDevice = &fixture.device();
  setChunkQueuedHookForTesting(disposeAfterFirstChunk);
  auto request = std::async(std::launch::async, [&] {
    // As the front-ends do: dispose waits for the request to leave.
    const GatePass pass = model.passRequestGate();
    return pass ? runWith(model, input, info).status : StatusCode::Model_NotLaunched;
  });
  EXPECT_EQ(within(request, 20s, "the request"), StatusCode::Model_NotAlive);
  setChunkQueuedHookForTesting(nullptr);
  ASSERT_TRUE(gDisposed.valid());
  EXPECT_EQ(within(gDisposed, 20s, "dispose"), StatusCode::OK);

  ASSERT_EQ(model.launch(fixture.accelerator()), StatusCode::OK);
  EXPECT_EQ(infer(model, 2, 1).status, StatusCode::OK);
  fixture.expectClean();
}

// Threads send requests of several batch rows (each chunk cut into as many
// tasks) while another disposes and launches the model again and again.
TEST(DisposeInFlight, RelaunchesWhileThreadsSendManyTaskChunks) {
  nq_test::ScopedEnv hostScheduling("NQRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", std::nullopt);
  LaunchedModel fixture(writer::gcModel(0x70001), ModelConfig());
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  fixture.device().setRunHook(randomPauses(300));

  constexpr int kThreads = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0}, succeeded{0};
  std::vector<std::future<void>> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.push_back(std::async(std::launch::async, [&, t] {
      std::mt19937 random(t);
      std::vector<float> input(48, 1.0f);
      while (!stop.load()) {
        std::vector<NDArray<float>> outputs;
        const StatusCode status = model.infer({NDArray<float>(input.data(), {1, 4, 4, 3})}, outputs,
                                              MemoryFormat::HWC, 0, batchRows(2 + static_cast<int>(random() % 3)));
        if (status == StatusCode::OK) {
          ++succeeded;
        } else if (status != StatusCode::Model_NotLaunched && status != StatusCode::Model_NotAlive) {
          ++unexpected;
        }
      }
    }));
  }
  auto relauncher = std::async(std::launch::async, [&] {
    int failures = 0;
    for (int round = 0; round < 20; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 20));
      if (model.dispose() != StatusCode::OK) ++failures;
      if (model.launch(fixture.accelerator()) != StatusCode::OK) ++failures;
    }
    return failures;
  });
  EXPECT_EQ(within(relauncher, 60s, "dispose and launch"), 0);
  stop = true;
  for (std::future<void>& caller : callers) within(caller, 60s, "a caller");
  EXPECT_EQ(unexpected, 0);
  EXPECT_GT(succeeded, 0);
  fixture.expectClean();
}

}  // namespace
}  // namespace sched_test
