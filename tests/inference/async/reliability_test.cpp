// The pipeline under load on an emulated card that runs the test program
// (each output byte is its input byte plus the constant of the core that
// ran it): many futures outstanding, submissions racing with dispose, and
// futures that outlive dispose, a relaunch and their model.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "../../model/model_fixture.h"
#include "api/model_access.h"
#include "hwprof/hardware_description.h"
#include "inference/async/pipeline.h"
#include "nq_test/log_capture.h"
#include "nq_test/test_program.h"
#include "nqruntime/nqruntime.h"
#include "platform/emulated/emulated_pcie.h"

namespace async_test {
namespace {

using namespace vantorel;
namespace writer = zft::writer;

// One request's input: 48 bytes in [-100, 99], different for every `seed`.
std::vector<int8_t> inputFor(int seed) {
  std::vector<int8_t> values(48);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int8_t>((seed * 31 + static_cast<int>(i) * 7) % 200 - 100);
  return values;
}

// Whether `output` is `input` plus one core's constant (1 to 8).
bool ranOnACore(const std::vector<int8_t>& input, const NDArray<int8_t>& output) {
  if (output.size() != static_cast<int64_t>(input.size())) return false;
  const int constant = output.data()[0] - input[0];
  if (constant < 1 || constant > 8) return false;
  for (size_t i = 0; i < input.size(); ++i) {
    if (output.data()[i] != input[i] + constant) return false;
  }
  return true;
}

struct Submitted {
  int seed = 0;
  std::unique_ptr<std::vector<int8_t>> input;
  Future<int8_t> future;
};

class ReliabilityTest : public model_test::ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    platform::CardSpec spec;
    spec.runLatency = runLatency_;
    card_ = platform::plug(0, spec);
    ASSERT_TRUE(card_);
    const hwprof::HardwareDescription hardware("orvix-rb");
    card_->setRunHook(nq_test::TestProgram::multicore(hardware, 1024).cardHook());
    StatusCode status = StatusCode::InternalError;
    accelerator_ = Accelerator::create("auto", status);
    ASSERT_EQ(status, StatusCode::OK);
  }
  void TearDown() override {
    accelerator_.reset();
    EXPECT_TRUE(card_->grants().empty());
    EXPECT_EQ(card_->violations(), 0u);
    card_ = platform::PluggedCard();
    ModelTest::TearDown();
  }

  std::unique_ptr<Model> multicore(ModelConfig config = ModelConfig()) {
    config.setAsyncPipelineEnabled(true);
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<Model> model = Model::create(write(writer::multicoreModel(0x70000)), config, status);
    EXPECT_EQ(status, StatusCode::OK);
    if (model != nullptr) {
      EXPECT_EQ(model->launch(*accelerator_), StatusCode::OK);
    }
    return model;
  }

  static Submitted submit(Model& model, int seed, StatusCode& status) {
    Submitted s;
    s.seed = seed;
    s.input = std::make_unique<std::vector<int8_t>>(inputFor(seed));
    s.future = model.inferAsync({NDArray<int8_t>(s.input->data(), {4, 4, 3})}, status);
    return s;
  }

  std::chrono::nanoseconds runLatency_ = std::chrono::microseconds(200);
  platform::PluggedCard card_;
  std::unique_ptr<Accelerator> accelerator_;
};

// 4 threads submit 250 requests each; all 1,000 futures are outstanding
// before any is collected, in shuffled order. Each delivers its own input
// run on a core, and the requests took the infer ids 0 to 999.
TEST_F(ReliabilityTest, AThousandFuturesOutstandingEachDeliverItsOwnResult) {
  std::unique_ptr<Model> model = multicore();
  ASSERT_NE(model, nullptr);
  const uint64_t firstId = ModelAccess::impl(*model)->mNextInferId.load();
  std::mutex mutex;
  std::vector<Submitted> all;
  std::vector<std::thread> submitters;
  std::atomic<int> refused{0};
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      for (int n = 0; n < 250; ++n) {
        StatusCode status = StatusCode::InternalError;
        Submitted s = submit(*model, t * 250 + n, status);
        if (status != StatusCode::OK) ++refused;
        std::lock_guard lock(mutex);
        all.push_back(std::move(s));
      }
    });
  }
  for (std::thread& thread : submitters) thread.join();
  ASSERT_EQ(refused.load(), 0);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(ModelAccess::impl(*model)->mNextInferId.load(), firstId + 1000);
  std::shuffle(all.begin(), all.end(), std::mt19937(11));
  std::vector<int> seen(1000, 0);
  for (Submitted& s : all) {
    StatusCode status = StatusCode::InternalError;
    const std::vector<NDArray<int8_t>> outputs = s.future.get(status);
    ASSERT_EQ(status, StatusCode::OK) << s.seed;
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_TRUE(ranOnACore(*s.input, outputs[0])) << s.seed;
    ++seen[static_cast<size_t>(s.seed)];
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
  const AsyncInferJobManager::Sizes sizes = ModelAccess::impl(*model)->mAsyncPipeline->jobManager()->sizes();
  EXPECT_EQ(sizes.promises + sizes.futures + sizes.outputs + sizes.refused + sizes.claims, 0u);
}

// Two threads submit while the model is disposed: each request is refused,
// or its future delivers its own result or a closed pipeline's or queue's code; the
// pipeline keeps nothing, the pool holds nothing, and the model launches again.
TEST_F(ReliabilityTest, SubmittingWhileDisposingLeavesNothingBehind) {
  std::unique_ptr<Model> model = multicore();
  ASSERT_NE(model, nullptr);
  nq_test::LogCapture quiet(spdlog::level::off);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      ASSERT_EQ(model->launch(*accelerator_), StatusCode::OK);
    }
    std::mutex mutex;
    std::vector<Submitted> all;
    std::vector<std::thread> submitters;
    for (int t = 0; t < 2; ++t) {
      submitters.emplace_back([&, t] {
        for (int n = 0;; ++n) {
          StatusCode status = StatusCode::InternalError;
          Submitted s = submit(*model, t * 100000 + n, status);
          if (status != StatusCode::OK) {
            EXPECT_TRUE(status == StatusCode::Model_NotLaunched || status == StatusCode::Model_AsyncPipelineNotAlive)
                << static_cast<int>(status);
            return;
          }
          std::lock_guard lock(mutex);
          all.push_back(std::move(s));
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + (round % 10) * 150));
    EXPECT_EQ(model->dispose(), StatusCode::OK);
    for (std::thread& thread : submitters) thread.join();
    for (Submitted& s : all) {
      StatusCode status = StatusCode::InternalError;
      const std::vector<NDArray<int8_t>> outputs = s.future.get(status);
      if (status == StatusCode::OK) {
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_TRUE(ranOnACore(*s.input, outputs[0]));
      } else {
        // Settled by close, or converted before it and refused by the task
        // queue, which dispose closes first.
        EXPECT_TRUE(status == StatusCode::Model_AsyncPipelineNotAlive || status == StatusCode::Model_NotLaunched)
            << static_cast<int>(status);
      }
    }
    const AsyncInferJobManager::Sizes sizes = ModelAccess::impl(*model)->mAsyncPipeline->jobManager()->sizes();
    EXPECT_EQ(sizes.promises + sizes.futures + sizes.outputs + sizes.refused + sizes.claims, 0u);
    EXPECT_EQ(ModelAccess::impl(*model)->mMemoryPool.buffersInUse(), 0u);
  }
}

// Runs long enough that dispose finds every core busy and jobs queued
// behind them, in the pipeline and in callers blocked on its full queue.
struct QueuedRow {
  const char* name;
  // The model's Single cores; empty: all eight of the preset.
  std::vector<CoreId> cores;
};

class DisposeWithQueuedJobs : public ReliabilityTest, public testing::WithParamInterface<QueuedRow> {
 protected:
  static constexpr std::chrono::milliseconds kRun{300};
  DisposeWithQueuedJobs() { runLatency_ = kRun; }
};

// The runs already on the cores finish; no queued job reaches a core, so
// dispose takes one run, and each future yields its result or the closed
// pipeline's code.
TEST_P(DisposeWithQueuedJobs, RunsOnlyWhatIsOnTheCores) {
  ModelConfig config;
  if (!GetParam().cores.empty()) {
    ASSERT_TRUE(config.setSingleCoreMode(GetParam().cores));
  }
  std::unique_ptr<Model> model = multicore(config);
  ASSERT_NE(model, nullptr);
  ModelImpl* impl = ModelAccess::impl(*model);
  const int cores = static_cast<int>(impl->mTargetCoreIds.size());
  std::atomic<int> runs{0};
  card_->setRunHook([&runs](const platform::CardRun&, platform::CardMemory&) { ++runs; });
  nq_test::LogCapture quiet(spdlog::level::off);

  // More jobs than the two queues and the task queue hold, each from a
  // caller of its own: those not queued wait in their callers' pushes.
  const uint64_t firstId = impl->mNextInferId.load();
  const int jobs = 4 * cores + 4;
  std::vector<StatusCode> statuses(static_cast<size_t>(jobs), StatusCode::InternalError);
  std::vector<Submitted> submitted(static_cast<size_t>(jobs));
  std::vector<std::thread> callers;
  for (int n = 0; n < jobs; ++n) {
    callers.emplace_back([&, n] { submitted[n] = submit(*model, n, statuses[n]); });
  }
  while (impl->mNextInferId.load() < firstId + static_cast<uint64_t>(jobs)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const int before = runs.load();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  const auto took = std::chrono::steady_clock::now() - start;
  for (std::thread& caller : callers) caller.join();
  EXPECT_LE(runs.load() - before, cores);
  EXPECT_LT(took, 2 * kRun);
  for (int n = 0; n < jobs; ++n) {
    ASSERT_EQ(statuses[n], StatusCode::OK) << n;
    StatusCode status = StatusCode::InternalError;
    const std::vector<NDArray<int8_t>> outputs = submitted[n].future.get(status);
    EXPECT_TRUE(status == StatusCode::OK || status == StatusCode::Model_AsyncPipelineNotAlive)
        << static_cast<int>(status);
  }
  const AsyncInferJobManager::Sizes sizes = impl->mAsyncPipeline->jobManager()->sizes();
  EXPECT_EQ(sizes.promises + sizes.futures + sizes.outputs + sizes.refused + sizes.claims, 0u);
  EXPECT_EQ(impl->mMemoryPool.buffersInUse(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cores, DisposeWithQueuedJobs,
                         testing::Values(QueuedRow{"One", {CoreId{Cluster::Cluster0, Core::Core0}}},
                                         QueuedRow{"Eight", {}}),
                         [](const testing::TestParamInfo<QueuedRow>& info) { return std::string(info.param.name); });

// Futures of one launch answer after dispose, after a relaunch and after
// their model is gone: their own result or the closed pipeline's code.
TEST_F(ReliabilityTest, FuturesOutliveDisposeRelaunchAndTheirModel) {
  std::unique_ptr<Model> model = multicore();
  ASSERT_NE(model, nullptr);
  nq_test::LogCapture quiet(spdlog::level::off);
  std::vector<Submitted> first;
  for (int n = 0; n < 40; ++n) {
    StatusCode status = StatusCode::InternalError;
    first.push_back(submit(*model, n, status));
    ASSERT_EQ(status, StatusCode::OK);
  }
  ASSERT_EQ(model->dispose(), StatusCode::OK);
  ASSERT_EQ(model->launch(*accelerator_), StatusCode::OK);
  std::vector<Submitted> second;
  for (int n = 0; n < 40; ++n) {
    StatusCode status = StatusCode::InternalError;
    second.push_back(submit(*model, 100 + n, status));
    ASSERT_EQ(status, StatusCode::OK);
  }
  model.reset();
  int delivered = 0;
  for (std::vector<Submitted>* list : {&first, &second}) {
    for (Submitted& s : *list) {
      StatusCode status = StatusCode::InternalError;
      const std::vector<NDArray<int8_t>> outputs = s.future.get(status);
      if (status == StatusCode::OK) {
        ++delivered;
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_TRUE(ranOnACore(*s.input, outputs[0])) << s.seed;
      } else {
        EXPECT_EQ(status, StatusCode::Model_AsyncPipelineNotAlive) << s.seed;
      }
    }
  }
  EXPECT_GT(delivered, 0);
}

}  // namespace
}  // namespace async_test
