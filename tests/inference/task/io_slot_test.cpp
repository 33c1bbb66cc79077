// Requests of the four-core gc model, whose batch rows cut each chunk into
// several tasks, over one I/O slot per core from many threads: a chunk holds
// its core's slot from its first task to its end, and its later tasks need
// that core, a worker and the chunk's mutex while other tasks want the slot.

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

std::vector<BatchParam> batchRows(int count) {
  std::vector<BatchParam> rows;
  for (int i = 0; i < count; ++i) rows.push_back({1, 0, i});
  return rows;
}

TEST(IoSlots, ChunksOfManyTasksOverOneSlotPerCoreAllReturn) {
  nq_test::ScopedEnv hostScheduling("NQRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", std::nullopt);
  LaunchedModel fixture(writer::gcModel(0x70001), ModelConfig());
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  ASSERT_EQ(model.mTargetCoreIds.size(), 4u);
  // No activation mode: each core's watchdog has a single I/O slot.
  ASSERT_EQ(model.mActivationManager.getMode(), 0);
  // Runs of random length let the other threads in at every step.
  fixture.device().setRunHook([](const nq_test::SmallDevice::Run&, nq_test::SmallDevice&) {
    thread_local std::mt19937 random(std::hash<std::thread::id>()(std::this_thread::get_id()));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
  });

  constexpr int kThreads = 8, kRequests = 40;
  std::atomic<int> failed{0};
  std::vector<std::future<void>> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.push_back(std::async(std::launch::async, [&, t] {
      std::mt19937 random(t);
      std::vector<float> input(48, 1.0f);
      for (int r = 0; r < kRequests; ++r) {
        std::vector<NDArray<float>> outputs;
        if (model.infer({NDArray<float>(input.data(), {1, 4, 4, 3})}, outputs, MemoryFormat::HWC, 0,
                        batchRows(2 + static_cast<int>(random() % 3))) != StatusCode::OK) {
          ++failed;
        }
      }
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (std::future<void>& caller : callers) {
    if (caller.wait_until(deadline) != std::future_status::ready) {
      // The callers can be neither joined nor left behind.
      ADD_FAILURE() << "requests have not returned after 60 s";
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }
  EXPECT_EQ(failed, 0);
  fixture.expectClean();
}

}  // namespace
}  // namespace sched_test
