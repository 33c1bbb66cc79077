// The job manager alone: ids, results, time-outs, close, the futures that
// share it, and who may still read a job's inputs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "inference/async/future_impl.h"
#include "inference/async/job_manager.h"
#include "nq_test/log_capture.h"

namespace {

using namespace vantorel;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// One float32 output [2] holding {v, v + 1}.
std::vector<tessar::Tensor> outputsOf(float v) {
  // Makes one float tensor of shape [2] holding v and v + 1. firstOf reads v back, so tests can
  // tell which job's outputs they got.
  tessar::Tensor tensor(std::vector<int64_t>{2}, tessar::DType::kF32);
  auto* data = reinterpret_cast<float*>(tensor.firstElement());
  data[0] = v;
  data[1] = v + 1;
  return {tensor};
}

// at(0) throws on an empty list, so calling this on outputs that were never filled does not read
// past the end.
float firstOf(const std::vector<tessar::Tensor>& outputs) {
  return reinterpret_cast<const float*>(outputs.at(0).firstElement())[0];
}

// All five internal tables empty means no job, future, output, refusal or input claim was left
// behind.
void expectEmpty(const AsyncInferJobManager& manager) {
  const AsyncInferJobManager::Sizes sizes = manager.sizes();
  EXPECT_EQ(sizes.promises, 0u);
  EXPECT_EQ(sizes.futures, 0u);
  EXPECT_EQ(sizes.outputs, 0u);
  EXPECT_EQ(sizes.refused, 0u);
  EXPECT_EQ(sizes.claims, 0u);
}

// Ids come back through the out parameter. The -1 start stays only if submit does not write it.
int submitted(AsyncInferJobManager& manager) {
  int id = -1;
  EXPECT_EQ(manager.submit(id), StatusCode::OK);
  return id;
}

TEST(DeadlineTest, ZeroAndNegativeTestOnceAndHugeWaitsWithoutLimit) {
  const auto before = std::chrono::steady_clock::now();
  // A negative or zero wait gives a deadline of about now, between before and the present, so a
  // wait with it tests once and returns.
  for (const int64_t ms : {int64_t{-5}, int64_t{0}}) {
    const auto deadline = deadlineAfter(ms);
    EXPECT_GE(deadline, before);
    EXPECT_LE(deadline, std::chrono::steady_clock::now());
  }
  // 10^13 ms is 10^19 ns, past int64's 9.2 x 10^18, on a nanosecond clock. The deadline must
  // saturate to time_point::max instead of wrapping into the past.
  EXPECT_EQ(deadlineAfter(10'000'000'000'000), std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(deadlineAfter(INT64_MAX), std::chrono::steady_clock::time_point::max());
  const auto soon = deadlineAfter(1000);
  // 1000 ms must land within 900 to 1100 ms of the bounds; the spread absorbs scheduling delay.
  EXPECT_GT(soon, before + 900ms);
  EXPECT_LT(soon, std::chrono::steady_clock::now() + 1100ms);
}

TEST(JobManagerTest, ConcurrentSubmitsTakeEachIdOnce) {
  AsyncInferJobManager manager;
  std::vector<int> ids(10, -1);
  std::vector<std::thread> threads;
  // Ten threads each submit once. Sorted, the ids must be exactly 0 to 9: ids start at 0 and none
  // is repeated or skipped.
  for (int i = 0; i < 10; ++i) threads.emplace_back([&, i] { manager.submit(ids[static_cast<size_t>(i)]); });
  for (std::thread& thread : threads) thread.join();
  std::sort(ids.begin(), ids.end());
  EXPECT_THAT(ids, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
}

TEST(JobManagerTest, ResultsTimeOutsAndRepeatedWaits) {
  AsyncInferJobManager manager;
  const int done = submitted(manager);
  const int pending = submitted(manager);
  const int failed = submitted(manager);
  ASSERT_EQ(manager.setOutputs(done, outputsOf(3.0f)), StatusCode::OK);
  ASSERT_EQ(manager.setError(failed, StatusCode::Model_DtypeMismatched), StatusCode::OK);

  // Waiting leaves the result where it is.
  EXPECT_TRUE(manager.waitFor(done, 0));
  // A negative time-out on a finished job still reports ready. waitFor never removes the result,
  // so getOutput below finds it.
  EXPECT_TRUE(manager.waitFor(done, -1));
  EXPECT_FALSE(manager.waitFor(pending, 0));
  std::vector<tessar::Tensor> outputs;
  EXPECT_EQ(manager.getOutput(done, outputs, 0), StatusCode::OK);
  EXPECT_EQ(firstOf(outputs), 3.0f);

  // A failure code leaves the caller's outputs as they were.
  std::vector<tessar::Tensor> untouched = outputsOf(9.0f);
  EXPECT_EQ(manager.getOutput(failed, untouched, 0), StatusCode::Model_DtypeMismatched);
  EXPECT_EQ(firstOf(untouched), 9.0f);

  nq_test::LogCapture log;
  // A negative time-out on an unfinished job times out at once. The error line keeps the requested
  // value, -3, as given.
  EXPECT_EQ(manager.getOutput(pending, outputs, -3), StatusCode::Model_AsyncPipelineTimeout);
  EXPECT_THAT(log.messages(spdlog::level::err),
              ElementsAre("Timeout occurred after waiting -3 milliseconds for done_future."));
  // The time-out gave up the job, so a second getOutput finds it gone and reports the pipeline as
  // not alive instead of waiting again.
  EXPECT_EQ(manager.getOutput(pending, outputs, 0), StatusCode::Model_AsyncPipelineNotAlive);
  // The job still ends once; what it delivers late is not kept.
  EXPECT_EQ(manager.setOutputs(pending, outputsOf(1.0f)), StatusCode::OK);
  expectEmpty(manager);
}

TEST(JobManagerTest, AHugeTimeOutWaitsUntilTheJobEnds) {
  AsyncInferJobManager manager;
  const int id = submitted(manager);
  std::thread finisher([&] {
    std::this_thread::sleep_for(50ms);
    manager.setOutputs(id, outputsOf(5.0f));
  });
  std::vector<tessar::Tensor> outputs;
  // With a saturated deadline the call blocks until the finisher delivers, about 50 ms, instead of
  // timing out.
  EXPECT_EQ(manager.getOutput(id, outputs, 10'000'000'000'000), StatusCode::OK);
  finisher.join();
  EXPECT_EQ(firstOf(outputs), 5.0f);
}

TEST(JobManagerTest, CloseSettlesPendingJobsAndKeepsFinishedOnes) {
  AsyncInferJobManager manager;
  const int finished = submitted(manager);
  const int pending = submitted(manager);
  const int waited = submitted(manager);
  ASSERT_EQ(manager.setOutputs(finished, outputsOf(7.0f)), StatusCode::OK);
  ASSERT_EQ(manager.setOutputs(waited, outputsOf(8.0f)), StatusCode::OK);
  // A waiter blocked at close is released at once.
  std::atomic<StatusCode> blocked{StatusCode::OK};
  std::thread waiter([&] {
    std::vector<tessar::Tensor> outputs;
    blocked = manager.getOutput(pending, outputs, 10'000);
  });
  // The sleep gives the waiter time to block inside getOutput before close runs.
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  manager.close();
  waiter.join();
  // close must wake the blocked waiter well within its 10 s time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(blocked.load(), StatusCode::Model_AsyncPipelineNotAlive);

  int refused = -1;
  // After close, submit refuses but still writes the next id: three jobs took 0 to 2, so this one
  // is 3.
  EXPECT_EQ(manager.submit(refused), StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_EQ(refused, 3);
  // Results for a job that close has settled are refused with Model_AsyncPipelineNotAlive.
  EXPECT_EQ(manager.setOutputs(pending, outputsOf(1.0f)), StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_EQ(manager.setError(pending, StatusCode::InternalError), StatusCode::Model_AsyncPipelineNotAlive);

  std::vector<tessar::Tensor> outputs;
  EXPECT_EQ(manager.getOutput(finished, outputs, 0), StatusCode::OK);
  EXPECT_EQ(firstOf(outputs), 7.0f);
  // A wait after the close leaves a finished job's result for get(), as
  // often as it is asked.
  nq_test::LogCapture log;
  EXPECT_TRUE(manager.waitFor(waited, 0));
  EXPECT_TRUE(manager.waitFor(waited, 0));
  EXPECT_TRUE(log.messages(spdlog::level::warn).empty());
  EXPECT_EQ(manager.getOutput(waited, outputs, 0), StatusCode::OK);
  EXPECT_EQ(firstOf(outputs), 8.0f);
  // Both finished results were fetched and close settled the pending job, so nothing remains.
  expectEmpty(manager);
}

// The futures hold the manager: it outlives whoever made it.
TEST(JobManagerTest, FuturesKeepTheManagerTheyShare) {
  // Shared ownership lets each future hold the manager. After close and reset, the two futures are
  // its only owners.
  auto manager = std::make_shared<AsyncInferJobManager>();
  int first = -1;
  int second = -1;
  ASSERT_EQ(manager->submit(first), StatusCode::OK);
  ASSERT_EQ(manager->submit(second), StatusCode::OK);
  Future<float> done = makeFuture<float>(first, manager);
  Future<float> pending = makeFuture<float>(second, manager);
  ASSERT_EQ(manager->setOutputs(first, outputsOf(2.0f)), StatusCode::OK);
  manager->close();
  manager.reset();
  StatusCode status = StatusCode::InternalError;
  const std::vector<NDArray<float>> outputs = done.get(status);
  EXPECT_EQ(status, StatusCode::OK);
  ASSERT_EQ(outputs.size(), 1u);
  // The second element is 2.0 + 1 = 3.0, read through the future after the creator let go.
  EXPECT_EQ(outputs[0].data()[1], 3.0f);
  // close settled the pending job, so it reports ready. Its first get gives
  // Model_AsyncPipelineNotAlive, and that get uses up the future, so the next gives
  // Future_NotValid.
  EXPECT_TRUE(pending.waitFor(0));
  pending.get(status);
  EXPECT_EQ(status, StatusCode::Model_AsyncPipelineNotAlive);
  pending.get(status);
  EXPECT_EQ(status, StatusCode::Future_NotValid);
}

TEST(FutureTest, InvalidFuturesAndWaits) {
  auto manager = std::make_shared<AsyncInferJobManager>();
  const int id = submitted(*manager);
  Future<float> future = makeFuture<float>(id, manager);
  EXPECT_FALSE(future.waitFor(0));
  ASSERT_EQ(manager->setOutputs(id, outputsOf(1.0f)), StatusCode::OK);
  EXPECT_TRUE(future.waitFor(0));
  StatusCode status = StatusCode::InternalError;
  EXPECT_EQ(future.get(status).size(), 1u);
  EXPECT_EQ(status, StatusCode::OK);
  nq_test::LogCapture log;
  // A successful get uses up the future. A second get returns no outputs and Future_NotValid.
  EXPECT_TRUE(future.get(status).empty());
  EXPECT_EQ(status, StatusCode::Future_NotValid);
  // A used-up future never reports ready, even with a 100 ms wait.
  EXPECT_FALSE(future.waitFor(100));
  // A default-built future has no job and is invalid from the start.
  Future<int8_t> empty;
  empty.get(status);
  EXPECT_EQ(status, StatusCode::Future_NotValid);
  // Each invalid get logs one error line and the invalid waitFor one warning, so there are exactly
  // two errors and one warning.
  EXPECT_THAT(log.messages(spdlog::level::err), ElementsAre("`Future::get` was called with an invalid future.",
                                                             "`Future::get` was called with an invalid future."));
  EXPECT_THAT(log.messages(spdlog::level::warn), ElementsAre("`Future::waitFor` was called with an invalid future."));
}

// A valid future that dies waits for its job (with a warning); one that is
// replaced by move-assignment lets it go at once, silently, and its outputs
// are not kept.
TEST(FutureTest, DestructionWaitsAndMoveAssignmentGivesUp) {
  auto manager = std::make_shared<AsyncInferJobManager>();
  const int waited = submitted(*manager);
  const int replaced = submitted(*manager);
  const int other = submitted(*manager);
  nq_test::LogCapture log;
  std::thread finisher([&] {
    std::this_thread::sleep_for(60ms);
    manager->setOutputs(waited, outputsOf(1.0f));
  });
  const auto start = std::chrono::steady_clock::now();
  { Future<float> dying = makeFuture<float>(waited, manager); }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  finisher.join();
  EXPECT_THAT(log.messages(spdlog::level::warn),
              ElementsAre("Future is being destroyed before its output is retrieved."));

  log.clear();
  Future<float> future = makeFuture<float>(replaced, manager);
  // Move-assignment gives up the replaced job without blocking and without any log line.
  future = makeFuture<float>(other, manager);
  EXPECT_EQ(log.total(), 0u);
  // The replaced job still takes its result with OK, but the result is dropped. Only other's 3.0
  // reaches the future.
  ASSERT_EQ(manager->setOutputs(replaced, outputsOf(2.0f)), StatusCode::OK);
  ASSERT_EQ(manager->setOutputs(other, outputsOf(3.0f)), StatusCode::OK);
  StatusCode status = StatusCode::InternalError;
  const std::vector<NDArray<float>> outputs = future.get(status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(outputs[0].data()[0], 3.0f);
  expectEmpty(*manager);
}

// Once a give-up or close has returned, no claim is granted; a claim in
// progress is waited for.
TEST(JobManagerTest, GiveUpsAndCloseWaitForAReadInProgressAndRefuseLaterOnes) {
  struct Case {
    const char* name;
    std::function<void(AsyncInferJobManager&, int)> stop;
  };
  // Three ways of stopping a job: a get that times out after 1 ms, an explicit abandon, and close
  // of the whole manager.
  const Case cases[] = {
      {"time-out", [](AsyncInferJobManager& m, int id) {
         std::vector<tessar::Tensor> outputs;
         nq_test::LogCapture quiet;
         EXPECT_EQ(m.getOutput(id, outputs, 1), StatusCode::Model_AsyncPipelineTimeout);
       }},
      {"abandon", [](AsyncInferJobManager& m, int id) { m.abandon(id); }},
      {"close", [](AsyncInferJobManager& m, int) { m.close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncInferJobManager manager;
    const int reading = submitted(manager);
    const int later = submitted(manager);
    // The claim on reading is granted before any stop, so the stop meets a read in progress.
    ASSERT_TRUE(manager.claimInputs(reading));
    std::atomic<bool> released{false};
    std::atomic<bool> stoppedBeforeRelease{false};
    // The stopper stops reading and, except for close, which covers every job, later as well. It
    // then records whether it returned before the main thread released the claim.
    std::thread stopper([&] {
      c.stop(manager, reading);
      if (c.name != std::string("close")) c.stop(manager, later);
      stoppedBeforeRelease = !released.load();
    });
    // The claim is held for 50 ms. A stop that did not wait for the read would return inside this
    // window.
    std::this_thread::sleep_for(50ms);
    released = true;
    manager.releaseInputs(reading);
    stopper.join();
    EXPECT_FALSE(stoppedBeforeRelease.load());
    // After a stop has returned, claims on another job are refused.
    EXPECT_FALSE(manager.claimInputs(later));
    // The jobs are settled and the manager closed. The abandons that follow stand in for the
    // futures giving up, which clears the last entries.
    manager.setError(reading, StatusCode::Model_AsyncPipelineNotAlive);
    manager.setError(later, StatusCode::Model_AsyncPipelineNotAlive);
    manager.close();
    // Close settled both; their futures go with the callers' give-ups.
    manager.abandon(reading);
    manager.abandon(later);
    expectEmpty(manager);
  }
}

// Outputs of a job whose future gave up are dropped: stored before the
// give-up, or arriving after it.
TEST(JobManagerTest, GivenUpJobsKeepNoOutputs) {
  AsyncInferJobManager manager;
  const int stored = submitted(manager);
  const int arriving = submitted(manager);
  const int failing = submitted(manager);
  ASSERT_EQ(manager.setOutputs(stored, outputsOf(1.0f)), StatusCode::OK);
  // Abandoning stored drops the outputs it already had, so the outputs table is empty at once.
  manager.abandon(stored);
  manager.abandon(arriving);
  manager.abandon(failing);
  EXPECT_EQ(manager.sizes().outputs, 0u);
  // Results and errors arriving after the give-up are still answered OK but kept nowhere.
  EXPECT_EQ(manager.setOutputs(arriving, outputsOf(2.0f)), StatusCode::OK);
  EXPECT_EQ(manager.setError(failing, StatusCode::InternalError), StatusCode::OK);
  // Released after the give-up, these ids leave every table empty.
  for (const int id : {stored, arriving, failing}) manager.releaseInputs(id);
  expectEmpty(manager);
}

// 8 submitters, 2 finishers, 4 collectors with time-outs of 0 to 5 ms and a
// close at a random moment: every job ends exactly once, nothing is left.
TEST(JobManagerTest, ManyThreadsAndARandomCloseEndEveryJobOnce) {
  // Five rounds, each seeded by its round number, so every run repeats the same close moments and
  // random choices.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    nq_test::LogCapture quiet(spdlog::level::off);
    AsyncInferJobManager manager;
    std::mutex mutex;
    std::deque<int> toFinish;
    std::deque<int> toCollect;
    std::map<int, int> ends;
    // Finishers and collectors stop once all eight submitters are done and their queue is empty.
    // Until then an empty queue only means they should yield and look again.
    std::atomic<int> submittersLeft{8};
    std::atomic<size_t> accepted{0};
    const auto pop = [&](std::deque<int>& queue, int& id) {
      std::lock_guard lock(mutex);
      if (queue.empty()) return false;
      id = queue.front();
      queue.pop_front();
      return true;
    };
    std::vector<std::thread> threads;
    for (int s = 0; s < 8; ++s) {
      threads.emplace_back([&] {
        for (int n = 0; n < 200; ++n) {
          int id = -1;
          // Submitters stop at the first refusal, which comes after close. Only accepted ids are
          // counted and queued.
          if (manager.submit(id) != StatusCode::OK) break;
          ++accepted;
          std::lock_guard lock(mutex);
          toFinish.push_back(id);
          toCollect.push_back(id);
        }
        --submittersLeft;
      });
    }
    for (int f = 0; f < 2; ++f) {
      threads.emplace_back([&, f] {
        std::mt19937 random(static_cast<unsigned>(round * 10 + f));
        for (;;) {
          int id = -1;
          if (!pop(toFinish, id)) {
            if (submittersLeft.load() == 0 && toFinish.empty()) return;
            std::this_thread::yield();
            continue;
          }
          // A refused claim means the job was given up or closed. The finisher then reports an
          // error without touching any inputs.
          if (!manager.claimInputs(id)) {
            manager.setError(id, StatusCode::Model_AsyncPipelineNotAlive);
            continue;
          }
          manager.releaseInputs(id);
          // About one job in four ends with an error. The rest deliver outputs whose first value
          // is their own id.
          if (random() % 4 == 0) {
            manager.setError(id, StatusCode::Model_NotAlive);
          } else {
            manager.setOutputs(id, outputsOf(static_cast<float>(id)));
          }
        }
      });
    }
    std::thread closer([&] {
      // close comes at a round-seeded moment between 0 and 19999 microseconds, so it can land
      // before, during or after the traffic.
      std::this_thread::sleep_for(std::chrono::microseconds(std::mt19937(round)() % 20000));
      manager.close();
    });
    std::vector<std::thread> collectors;
    for (int c = 0; c < 4; ++c) {
      collectors.emplace_back([&, c] {
        std::mt19937 random(static_cast<unsigned>(round * 100 + c));
        for (;;) {
          int id = -1;
          if (!pop(toCollect, id)) {
            if (submittersLeft.load() == 0 && toCollect.empty()) return;
            std::this_thread::yield();
            continue;
          }
          std::vector<tessar::Tensor> outputs;
          // Time-outs of 0 to 5 ms mean some gets run out of time and give their jobs up. Any OK
          // result must carry its own id.
          const StatusCode status = manager.getOutput(id, outputs, static_cast<int64_t>(random() % 6));
          if (status == StatusCode::OK) {
            EXPECT_EQ(firstOf(outputs), static_cast<float>(id));
          }
          std::lock_guard lock(mutex);
          ++ends[id];
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::thread& thread : collectors) thread.join();
    closer.join();
    // Each collected id counts one end. Every count must be one, and every accepted id must
    // appear, so no job is lost or ended twice.
    for (const auto& [id, count] : ends) EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(ends.size(), accepted.load());
    expectEmpty(manager);
  }
}

}  // namespace
