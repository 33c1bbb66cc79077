// The pipeline over a task queue that a test thread serves: the queue
// elements, order, failures, I/O type 5, a wrongly linked chain, and close
// while both queues block.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>

#include "async_fixture.h"
#include "../../model/launch_fixture.h"
#include "nq_test/log_capture.h"

namespace async_test {
namespace {

// A value no request carries: it saturates to 127.
constexpr float kPoison = 1000.0f;

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Values 6.5 i - 90 + offset: within int8 after rounding, all different.
std::vector<float> ramp(size_t count, float offset = 0.0f) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = std::fmod(6.5f * static_cast<float>(i), 180.0f) - 90.0f + offset;
  return values;
}

// Records the ids of the jobs it takes; each waits at the latch while it is shut.
class SinkElement : public PipelineElement {
 public:
  SinkElement() : PipelineElement("sink") {}
  void chain(PipelineJob& job) override {
    std::unique_lock lock(mutex_);
    taken_.push_back(job.job_id);
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void waitTaken(size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return taken_.size() >= n; });
  }
  std::vector<int32_t> taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<int32_t> taken_;
};

// Pushes job `id` from a thread of its own and says when the push returned.
struct Pusher {
  Pusher(QueueElement& queue, int32_t id)
      : thread([&queue, id, this] {
          PipelineJob job(id, StatusCode::OK);
          queue.chain(job);
          returned = true;
        }) {}
  ~Pusher() { join(); }
  void join() {
    if (thread.joinable()) thread.join();
  }
  std::atomic<bool> returned{false};
  std::thread thread;
};

TEST(QueueElementTest, APushIntoAFullQueueBlocksUntilItsWorkerTakesAJob) {
  AsyncInferJobManager manager;
  QueueElement queue("queue_elem_0", &manager);
  SinkElement sink;
  PipelineElement::link(&queue, &sink);
  queue.setCapacity(4);
  for (int32_t id = 0; id < 5; ++id) {
    PipelineJob job(id, StatusCode::OK);
    queue.chain(job);
    if (id == 0) sink.waitTaken(1);
  }
  // The worker holds job 0 and four wait: the sixth push blocks.
  Pusher sixth(queue, 5);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sixth.returned.load());
  sink.open();
  sixth.join();
  EXPECT_TRUE(sixth.returned.load());
  queue.close();
  EXPECT_THAT(sink.taken(), ElementsAre(0, 1, 2, 3, 4, 5));
}

TEST(QueueElementTest, CapacityZeroNeverBlocks) {
  AsyncInferJobManager manager;
  QueueElement queue("queue_elem_1", &manager);
  SinkElement sink;
  PipelineElement::link(&queue, &sink);
  for (int32_t id = 0; id < 100; ++id) {
    PipelineJob job(id, StatusCode::OK);
    queue.chain(job);
  }
  sink.open();
  queue.close();
  EXPECT_EQ(sink.taken().size(), 100u);
}

TEST(QueueElementTest, CloseWakesABlockedPusherAndDrainsWhatIsQueued) {
  AsyncInferJobManager manager;
  QueueElement queue("queue_elem_0", &manager);
  SinkElement sink;
  PipelineElement::link(&queue, &sink);
  queue.setCapacity(1);
  for (int32_t id = 0; id < 2; ++id) {
    PipelineJob job(id, StatusCode::OK);
    queue.chain(job);
    if (id == 0) sink.waitTaken(1);
  }
  nq_test::LogCapture log;
  Pusher blocked(queue, 2);
  std::this_thread::sleep_for(20ms);
  std::thread closer([&] { queue.close(); });
  while (!blocked.returned.load()) std::this_thread::sleep_for(1ms);
  EXPECT_THAT(log.messages(spdlog::level::err), ElementsAre("queue_elem_0: mQueue is closed but tried to push to it."));
  sink.open();
  closer.join();
  EXPECT_THAT(sink.taken(), ElementsAre(0, 1));
}

TEST(PipelineTest, EchoesInBothLayoutsWithAndWithoutTheBatchDimension) {
  PipelineFixture fixture(writer::echoModel(0x70000));
  for (const bool chw : {false, true}) {
    for (const bool batchDim : {false, true}) {
      SCOPED_TRACE(testing::Message() << (chw ? "CHW" : "HWC") << (batchDim ? " batched" : ""));
      std::vector<int64_t> shape = chw ? std::vector<int64_t>{3, 4, 4} : std::vector<int64_t>{4, 4, 3};
      if (batchDim) shape.insert(shape.begin(), 1);
      std::vector<float> values = ramp(48, chw ? 0.25f : 0.0f);
      StatusCode status = StatusCode::InternalError;
      Future<float> future = fixture.submit({NDArray<float>(values.data(), shape)}, 1, status,
                                            chw ? MemoryFormat::CHW : MemoryFormat::HWC);
      ASSERT_EQ(status, StatusCode::OK);
      const std::vector<NDArray<float>> outputs = future.get(status);
      ASSERT_EQ(status, StatusCode::OK);
      ASSERT_EQ(outputs.size(), 1u);
      EXPECT_EQ(outputs[0].shape(), shape);
      for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(outputs[0].data()[i], echoed(values[i])) << i;
    }
  }
  EXPECT_EQ(fixture.buffersInUse(), 0u);
}

// The task of a job carries the request's infer id and its RMEM values.
TEST(PipelineTest, TasksCarryTheRequestIdAndItsRmemValues) {
  PipelineFixture fixture(writer::echoModel(0x70000));
  std::vector<float> values = ramp(48);
  StatusCode status = StatusCode::InternalError;
  Future<float> future =
      fixture.submit({NDArray<float>(values.data(), {4, 4, 3})}, 41, status, MemoryFormat::HWC, {7, -3});
  ASSERT_EQ(status, StatusCode::OK);
  future.get(status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_THAT(fixture.served().served(), ElementsAre(41u));
  EXPECT_THAT(fixture.served().rmemValues(), ElementsAre(ElementsAre(7, -3)));
}

// Each submitter's jobs reach the task queue in the order it submitted them.
TEST(PipelineTest, JobsOfOneSubmitterKeepTheirOrder) {
  PipelineFixture fixture(writer::echoModel(0x70000), {std::chrono::microseconds(200), false}, 2);
  constexpr int kSubmitters = 4;
  constexpr int kJobs = 60;
  std::vector<float> values = ramp(48);
  std::vector<std::thread> submitters;
  std::atomic<int> failures{0};
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      std::vector<Future<float>> futures;
      for (int n = 0; n < kJobs; ++n) {
        StatusCode status = StatusCode::InternalError;
        futures.push_back(fixture.submit({NDArray<float>(values.data(), {4, 4, 3})},
                                         static_cast<uint64_t>(s * 1000 + n), status));
        if (status != StatusCode::OK) ++failures;
      }
      for (Future<float>& future : futures) {
        StatusCode status = StatusCode::InternalError;
        future.get(status);
        if (status != StatusCode::OK) ++failures;
      }
    });
  }
  for (std::thread& thread : submitters) thread.join();
  EXPECT_EQ(failures.load(), 0);
  std::map<uint64_t, uint64_t> last;
  for (const uint64_t id : fixture.served().served()) {
    const uint64_t submitter = id / 1000;
    if (last.count(submitter) != 0) {
      EXPECT_GT(id, last[submitter]);
    }
    last[submitter] = id;
  }
  EXPECT_EQ(fixture.served().served().size(), static_cast<size_t>(kSubmitters * kJobs));
}

// While the second queue is full, the first worker converts the jobs that
// wait in the first queue and queues their tasks, so each core finds its next
// task: with capacity c, 2c + 2 tasks are queued (the second queue's, both
// workers' and the first queue's). Each job still gets its own result once.
TEST(PipelineTest, JobsWaitingInTheFirstQueueHaveTheirTasksQueuedAhead) {
  constexpr size_t kCapacity = 2;
  PipelineFixture fixture(writer::echoModel(0x70000), {}, kCapacity);
  fixture.served().holdAtGate();
  // Both queues full, each worker holding a job, and one more push that blocks.
  constexpr int kJobs = 2 * kCapacity + 3;
  std::vector<std::vector<float>> values;
  for (int k = 0; k < kJobs; ++k) values.push_back(ramp(48, static_cast<float>(k)));
  std::vector<Future<float>> futures(kJobs);
  std::thread submitter([&] {
    for (int k = 0; k < kJobs; ++k) {
      StatusCode status = StatusCode::InternalError;
      futures[k] = fixture.submit({NDArray<float>(values[k].data(), {4, 4, 3})}, static_cast<uint64_t>(k), status);
      EXPECT_EQ(status, StatusCode::OK);
    }
  });
  const auto queued = [&] { return fixture.served().taken() + fixture.served().queue().size(); };
  const size_t expected = 2 * kCapacity + 2;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (queued() < expected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(queued(), expected);
  fixture.served().openGate();
  submitter.join();
  for (int k = 0; k < kJobs; ++k) {
    SCOPED_TRACE(k);
    StatusCode status = StatusCode::InternalError;
    const std::vector<NDArray<float>> outputs = futures[k].get(status);
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_EQ(outputs.size(), 1u);
    for (size_t i = 0; i < values[k].size(); ++i) ASSERT_EQ(outputs[0].data()[i], echoed(values[k][i])) << i;
  }
  std::vector<uint64_t> ids(kJobs);
  for (int k = 0; k < kJobs; ++k) ids[k] = static_cast<uint64_t>(k);
  EXPECT_EQ(fixture.served().served(), ids);
  EXPECT_EQ(fixture.buffersInUse(), 0u);
}

// Submitters racing, tasks served at random: every job's task is served
// once, in each submitter's order, and every future gets its own job's result.
TEST(PipelineTest, EveryJobIsServedOnceAndGetsItsOwnResult) {
  for (const size_t capacity : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(capacity);
    PipelineFixture fixture(writer::echoModel(0x70000), {std::chrono::microseconds(100), false}, capacity);
    constexpr int kSubmitters = 3;
    constexpr int kJobs = 80;
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&, s] {
        std::deque<std::pair<std::vector<float>, Future<float>>> pending;
        const auto collect = [&] {
          StatusCode status = StatusCode::InternalError;
          const std::vector<NDArray<float>> outputs = pending.front().second.get(status);
          EXPECT_EQ(status, StatusCode::OK);
          if (status == StatusCode::OK) {
            const std::vector<float>& sent = pending.front().first;
            for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(outputs[0].data()[i], echoed(sent[i])) << i;
          }
          pending.pop_front();
        };
        for (int n = 0; n < kJobs; ++n) {
          // Neighbouring jobs differ in every value.
          pending.emplace_back(ramp(48, static_cast<float>((s * 7 + n) % 30 - 15)), Future<float>());
          StatusCode status = StatusCode::InternalError;
          std::vector<float>& sent = pending.back().first;
          pending.back().second = fixture.submit({NDArray<float>(sent.data(), {4, 4, 3})},
                                                 static_cast<uint64_t>(s * 1000 + n), status);
          EXPECT_EQ(status, StatusCode::OK);
          if (pending.size() > 8) collect();
        }
        while (!pending.empty()) collect();
      });
    }
    for (std::thread& thread : submitters) thread.join();
    std::vector<uint64_t> served = fixture.served().served();
    std::map<uint64_t, uint64_t> last;
    for (const uint64_t id : served) {
      if (last.count(id / 1000) != 0) EXPECT_GT(id, last[id / 1000]);
      last[id / 1000] = id;
    }
    std::sort(served.begin(), served.end());
    EXPECT_EQ(std::adjacent_find(served.begin(), served.end()), served.end());
    EXPECT_EQ(served.size(), static_cast<size_t>(kSubmitters * kJobs));
    EXPECT_EQ(fixture.buffersInUse(), 0u);
  }
}

// A failed task gives the closed pipeline's code; a conversion that fails
// gives its own code and queues no task. Every buffer goes back.
TEST(PipelineTest, FailuresGiveTheirCodeAndReturnEveryBuffer) {
  PipelineFixture fixture(writer::echoModel(0x70000), {std::chrono::microseconds(100), true}, 4);
  std::vector<float> values = ramp(48);
  std::vector<Future<float>> futures;
  for (uint64_t id = 0; id < 40; ++id) {
    StatusCode status = StatusCode::InternalError;
    futures.push_back(fixture.submit({NDArray<float>(values.data(), {4, 4, 3})}, id, status));
    ASSERT_EQ(status, StatusCode::OK);
  }
  for (uint64_t id = 0; id < 40; ++id) {
    StatusCode status = StatusCode::InternalError;
    futures[id].get(status);
    EXPECT_EQ(status, id % 10 == 9 ? StatusCode::Model_AsyncPipelineNotAlive : StatusCode::OK) << id;
  }
  // A view of two items where the stage converts one.
  const size_t taken = fixture.served().taken();
  std::vector<float> two = ramp(96);
  const std::vector<NDArray<float>> inputs{NDArray<float>(two.data(), {2, 4, 4, 3})};
  StatusCode status = StatusCode::InternalError;
  nq_test::LogCapture log;
  Future<float> future = fixture.pipeline().inferAsync<float, float>(
      inputs, viewsOf(inputs), MemoryFormat::HWC, true, 0, 100, {},
      fixture.model().mModelDescs[0].getFirstNPUOpDesc(), status);
  ASSERT_EQ(status, StatusCode::OK);
  future.get(status);
  EXPECT_EQ(status, StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(fixture.served().taken(), taken);
  EXPECT_EQ(fixture.buffersInUse(), 0u);
}

// Inputs and outputs of I/O type 5 have no host buffer: an input is marked
// ready without a conversion, an output is not converted (zeros).
TEST(PipelineTest, HostlessInputsAndOutputsAreNotConverted) {
  struct Row {
    const char* name;
    bool hostlessInput;
    bool hostlessOutput;
    float expected;
  };
  const Row rows[] = {
      {"input", true, false, static_cast<float>(kHostlessFill)},
      {"output", false, true, 0.0f},
      {"both", true, true, 0.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writer::ModelSpec spec = writer::echoModel(0x70000);
    if (row.hostlessInput) spec.bundles[0].inputs[0].io_type = 5;
    if (row.hostlessOutput) spec.bundles[0].outputs[0].io_type = 5;
    PipelineFixture fixture(spec);
    std::vector<float> values = ramp(48);
    StatusCode status = StatusCode::InternalError;
    Future<float> future = fixture.submit({NDArray<float>(values.data(), {4, 4, 3})}, 1, status);
    ASSERT_EQ(status, StatusCode::OK);
    const std::vector<NDArray<float>> outputs = future.get(status);
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_EQ(outputs.size(), 1u);
    for (int64_t i = 0; i < outputs[0].size(); ++i) ASSERT_EQ(outputs[0].data()[i], row.expected) << i;
    EXPECT_EQ(fixture.buffersInUse(), 0u);
  }
}

// Throws from chain() whatever job it is given.
class ThrowingElement : public PipelineElement {
 public:
  explicit ThrowingElement(std::function<void()> toss) : PipelineElement("throwing"), toss_(std::move(toss)) {}
  void chain(PipelineJob&) override { toss_(); }

 private:
  std::function<void()> toss_;
};

// A job that a queue's thread loses to an exception of the elements after
// it: its future fails (for want of memory, BadAlloc) instead of waiting,
// and its buffers go back once its task has ended.
TEST(PipelineTest, AJobLostOnAQueuesThreadFailsAndGivesItsBuffersBack) {
  struct Row {
    const char* name;
    // The element in place of the output element (4) or of the last (5).
    size_t replaced;
    std::function<void()> toss;
    StatusCode status;
  };
  const Row rows[] = {
      {"task queued, outputs not collected", 4, [] { throw std::runtime_error("lost"); }, StatusCode::InternalError},
      {"out of memory with the task queued", 4, [] { throw std::bad_alloc(); }, StatusCode::BadAlloc},
      {"outputs collected", 5, [] { throw std::runtime_error("lost"); }, StatusCode::InternalError},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AsyncPipeline::setElementHookForTesting(
        [&](auto& e) { e[row.replaced] = std::make_unique<ThrowingElement>(row.toss); });
    PipelineFixture fixture(writer::echoModel(0x70000));
    AsyncPipeline::setElementHookForTesting({});
    std::vector<float> values = ramp(48);
    StatusCode status = StatusCode::InternalError;
    nq_test::LogCapture log;
    Future<float> future = fixture.submit({NDArray<float>(values.data(), {4, 4, 3})}, 1, status);
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_TRUE(future.waitFor(10'000)) << "the lost job's future still waits";
    EXPECT_TRUE(future.get(status).empty());
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(fixture.served().taken(), 1u);
    EXPECT_EQ(fixture.buffersInUse(), 0u);
    const std::vector<std::string> lines = log.messages(spdlog::level::err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("queue_elem_1: job ", 0), 0u) << lines.front();
  }
}

// Every order of the elements but the right one fails its check: null, 55,
// the threads of the queues joined.
TEST(PipelineTest, AWronglyLinkedChainIsRefused) {
  PipelineFixture fixture(writer::echoModel(0x70000));
  struct Row {
    const char* name;
    std::function<void(std::vector<std::unique_ptr<PipelineElement>>&)> reorder;
    const char* error;
  };
  const Row rows[] = {
      {"input element before the second queue",
       [](auto& e) { std::swap(e[2], e[3]); },
       "Next element of input reposition element must be NPUOpElement type. But it is not."},
      {"output element right after the NPU op element",
       [](auto& e) { std::swap(e[3], e[4]); },
       "Previous element of previous element of output reposition element must be NPUOpElement type. But it is "
       "not."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t threads = launch_test::threadCount();
    AsyncPipeline::setElementHookForTesting(row.reorder);
    nq_test::LogCapture log;
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<AsyncPipeline> pipeline =
        AsyncPipeline::create(&fixture.model().mNPUOpDescs, &fixture.served().queue(), &fixture.model().mMemoryPool,
                              CoreMode::Single, fixture.model().mTargetCoreIds, {}, status);
    AsyncPipeline::setElementHookForTesting({});
    EXPECT_EQ(pipeline, nullptr);
    EXPECT_EQ(status, StatusCode::Model_AsyncPipelineCheckFailed);
    EXPECT_THAT(log.messages(spdlog::level::err), ElementsAre(row.error, "Check for AsyncPipeline failed."));
    EXPECT_EQ(launch_test::threadCountSettled(threads), threads);
  }
}

// Close while callers block on a full first queue and the first worker on a
// full second one: every future settles, every buffer goes back, and inputs
// whose future has returned are never read again (they are overwritten with
// a value no request carries, then freed).
TEST(PipelineTest, CloseWhileBothQueuesBlockSettlesEverything) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    nq_test::LogCapture quiet(spdlog::level::off);
    PipelineFixture fixture(writer::echoModel(0x70000), {std::chrono::microseconds(50), false}, 2);
    fixture.served().holdAtGate();
    constexpr int kSubmitters = 3;
    constexpr int kJobs = 6;
    std::atomic<int> settled{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&, s] {
        std::vector<std::thread> collectors;
        for (int n = 0; n < kJobs; ++n) {
          auto values = std::make_unique<std::vector<float>>(ramp(48, static_cast<float>(s)));
          StatusCode status = StatusCode::InternalError;
          Future<float> future =
              fixture.submit({NDArray<float>(values->data(), {4, 4, 3})}, static_cast<uint64_t>(s * 100 + n), status);
          if (status != StatusCode::OK) {
            ++refused;
            continue;
          }
          collectors.emplace_back([&settled, future = std::move(future), values = std::move(values)]() mutable {
            StatusCode result = StatusCode::InternalError;
            const std::vector<NDArray<float>> outputs = future.get(result);
            if (result == StatusCode::OK) {
              for (int64_t i = 0; i < outputs[0].size(); ++i) EXPECT_NE(outputs[0].data()[i], 127.0f);
            } else {
              EXPECT_EQ(result, StatusCode::Model_AsyncPipelineNotAlive);
            }
            std::fill(values->begin(), values->end(), kPoison);
            values.reset();
            ++settled;
          });
        }
        for (std::thread& collector : collectors) collector.join();
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 5));
    std::thread closer([&] { fixture.pipeline().close(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
    fixture.served().openGate();
    closer.join();
    for (std::thread& submitter : submitters) submitter.join();
    EXPECT_EQ(settled.load() + refused.load(), kSubmitters * kJobs);
    EXPECT_EQ(fixture.buffersInUse(), 0u);
    const AsyncInferJobManager::Sizes sizes = fixture.pipeline().jobManager()->sizes();
    EXPECT_EQ(sizes.promises + sizes.futures + sizes.outputs + sizes.refused + sizes.claims, 0u);
  }
}

}  // namespace
}  // namespace async_test
