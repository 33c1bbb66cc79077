// A bundle's supplementary program run once through the model's task queue,
// on the emulated card: its checks, its place in the queue, its start value,
// a core that never finishes, and dispose at the same time.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../../api/kv_cache_fixture.h"
#include "nq_test/log_capture.h"
#include "nq_test/scoped_env.h"

namespace kv_test {
namespace {

// Eight argument words; only the full list matches the supplementary program's expected argument
// count, so each call meant to succeed passes all eight.
const std::vector<uint32_t> kEightWords = {1, 2, 3, 4, 5, 6, 7, 8};

using SupplementaryRunTest = KvCacheTest;

// Every refusal happens before anything is queued. An unlaunched model answers Model_NotLaunched
// without logging, and a launched one answers Model_InvalidSupplementary with exactly one error
// line, while the rearranger count stays at zero.
TEST_F(SupplementaryRunTest, ChecksComeBeforeTheQueue) {
  std::unique_ptr<Model> idle = created(spec());
  ASSERT_NE(idle, nullptr);
  {
    nq_test::LogCapture log;
    // The model was created but not launched, so the call is refused before any argument is
    // checked.
    EXPECT_EQ(impl(*idle).runSupplementaryInfer(-1, 0, kEightWords), StatusCode::Model_NotLaunched);
    EXPECT_EQ(log.total(), 0u);
  }
  std::unique_ptr<Model> m = launched(spec());
  ASSERT_NE(m, nullptr);
  installRearranger(*m);
  struct Case {
    int bundle;
    int program;
    size_t words;
    std::string line;
  };
  // Only bundle 0 and program 0 are accepted, so -1 and 1 fail on either index; the last row keeps
  // valid indices and passes 7 words where 8 are required.
  const Case cases[] = {
      {-1, 0, 8, "Failed to run supplementary infer - invalid `npu_op_idx` (-1) or `supplementary_idx` (0)"},
      {1, 0, 8, "Failed to run supplementary infer - invalid `npu_op_idx` (1) or `supplementary_idx` (0)"},
      {0, 1, 8, "Failed to run supplementary infer - invalid `npu_op_idx` (0) or `supplementary_idx` (1)"},
      {0, -1, 8, "Failed to run supplementary infer - invalid `npu_op_idx` (0) or `supplementary_idx` (-1)"},
      {0, 0, 7,
       "Failed to run supplementary infer - The size of `rmem_args` (7) does not match the desired size (8)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    nq_test::LogCapture log;
    // Takes the first c.words of kEightWords, so the 7-word row sends {1, 2, 3, 4, 5, 6, 7}.
    const std::vector<uint32_t> words(kEightWords.begin(), kEightWords.begin() + static_cast<long>(c.words));
    EXPECT_EQ(impl(*m).runSupplementaryInfer(c.bundle, c.program, words), StatusCode::Model_InvalidSupplementary);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{c.line});
  }
  // No refused call reached the card, since the single valid call below is what raises the count
  // to 1.
  EXPECT_EQ(rearrangements_, 0);
  EXPECT_EQ(impl(*m).runSupplementaryInfer(0, 0, kEightWords), StatusCode::OK);
  EXPECT_EQ(rearrangements_, 1);
  EXPECT_EQ(argumentWords(*m), kEightWords);
}

// Queued behind the inferences of four threads, it runs after all of them.
TEST_F(SupplementaryRunTest, RunsInQueueOrderBehindInferences) {
  std::unique_ptr<Model> m = launched(spec());
  ASSERT_NE(m, nullptr);
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  std::vector<std::string> order;
  (*card_)->setRunHook([&](const platform::CardRun&, platform::CardMemory& memory) {
    // Nine bytes is the length of "REARRANGE", which is what tells the supplementary program's
    // IMEM apart from an inference's.
    char imem[9] = {};
    memory.read(kImem, imem, sizeof(imem));
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return open; });
    order.push_back(std::string(imem, sizeof(imem)) == "REARRANGE" ? "supplementary" : "inference");
  });
  // There are 48 floats, matching the 1×4×4×3 input shape.
  std::vector<float> values = facade_test::ramp(48);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Starts as InternalError, so an infer call that never sets the status fails the check.
      StatusCode status = StatusCode::InternalError;
      m->infer({NDArray<float>(values.data(), {1, 4, 4, 3})}, 0u, status);
      EXPECT_EQ(status, StatusCode::OK);
    });
  }
  // Every inference is queued (or held at the card) before the supplementary task.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::thread supplementary([&] { EXPECT_EQ(impl(*m).runSupplementaryInfer(0, 0, kEightWords), StatusCode::OK); });
  // Gives the supplementary task time to enter the queue before the runs are released.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  released.notify_all();
  for (std::thread& thread : threads) thread.join();
  supplementary.join();
  // Four inferences plus one supplementary run.
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order.back(), "supplementary");
}

// A bundle whose runs start with the slot offset: the supplementary run holds
// no slot and starts with slot 0's.
TEST_F(SupplementaryRunTest, StartsWithSlotZerosOffset) {
  writer::MulticoreOptions options;
  options.startValue = true;
  writer::ModelSpec model = writer::multicoreModel(0x70000, options);
  // Copies the bundle's first section binary as a template, then changes the copy's type and
  // payload.
  writer::SectionBinarySpec rearrange = model.bundles[0].section_binaries[0];
  rearrange.record.type = 7;
  rearrange.payload = writer::fixturePayload("REARRANGE ", 256);
  // Keeps the record's size equal to the new payload's length.
  rearrange.record.size = rearrange.payload.size();
  model.bundles[0].section_binaries.push_back(rearrange);
  std::unique_ptr<Model> m = launched(model);
  ASSERT_NE(m, nullptr);
  std::mutex mutex;
  std::vector<platform::CardRun> runs;
  (*card_)->setRunHook([&](const platform::CardRun& run, platform::CardMemory&) {
    std::lock_guard lock(mutex);
    runs.push_back(run);
  });
  EXPECT_EQ(impl(*m).runSupplementaryInfer(0, 0, kEightWords), StatusCode::OK);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].start);
  // The supplementary run holds no slot, so its start value is slot 0's activation offset.
  EXPECT_EQ(runs[0].startValue, static_cast<uint32_t>(impl(*m).mActivationManager.getActivationOffset(0, 0, true)));
}

// A core that never reports done: the run fails once the wait times out.
TEST_F(SupplementaryRunTest, ACoreThatNeverFinishes) {
  // This is set before launch, so the watchdog built at launch reads 50 ms instead of the 10 s
  // default.
  nq_test::ScopedEnv timeout("NQRUNTIME_NPU_TIMEOUT_MS", "50");
  std::unique_ptr<Model> m = launched(spec());
  ASSERT_NE(m, nullptr);
  platform::CardKnobs never;
  never.neverComplete = true;
  (*card_)->setKnobs(platform::CardRequest::Wait, never);
  nq_test::LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(impl(*m).runSupplementaryInfer(0, 0, kEightWords), StatusCode::Model_NotAlive);
  // The 2 s bound would fail if the 10 s default timeout had been used.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  (*card_)->clearKnobs();
}

// Runs five rounds. In each, dispose lands while a runner thread keeps starting supplementary
// runs, and every status the runner sees must be OK, Model_NotLaunched or Model_NotAlive.
TEST_F(SupplementaryRunTest, DisposeDuringRuns) {
  for (int round = 0; round < 5; ++round) {
    std::unique_ptr<Model> m = launched(spec());
    ASSERT_NE(m, nullptr);
    installRearranger(*m);
    std::atomic<bool> stop{false};
    std::vector<StatusCode> seen;
    std::thread runner([&] {
      while (!stop) {
        const StatusCode status = impl(*m).runSupplementaryInfer(0, 0, kEightWords);
        seen.push_back(status);
        // The first failure ends the loop, so `seen` holds OKs followed by at most one failure.
        if (status != StatusCode::OK) break;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(m->dispose(), StatusCode::OK);
    // `stop` is set only after dispose returns, so the runner can still make calls during and
    // after dispose.
    stop = true;
    runner.join();
    // `seen` is read only after the join, so no lock is needed.
    for (const StatusCode status : seen) {
      EXPECT_TRUE(status == StatusCode::OK || status == StatusCode::Model_NotLaunched ||
                  status == StatusCode::Model_NotAlive)
          << static_cast<int>(status);
    }
  }
}

}  // namespace
}  // namespace kv_test
