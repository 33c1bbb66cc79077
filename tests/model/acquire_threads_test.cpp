// Where threads meet: the pool's lock scope, the buffer hand-over, core locking
// and the allocation ids. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/memory_pool.h"
#include "device/sleep_device.h"
#include "model/io_buffers.h"
#include "nq_test/log_capture.h"
#include "nq_test/test_allocator.h"

namespace vantorel {
namespace {

// Taken during static initialisation, before any test can draw an id.
const uint64_t kFirstAllocationId = nextAllocationId();

using Pool = MemoryPool<nq_test::TestAllocator>;
// The upper bound applied by getBounded.
constexpr auto kBound = std::chrono::seconds(30);

// Waits for a future with a bound; a hang is a failure, reported without
// waiting for the stuck thread.
template <typename T>
T getBounded(std::future<T>& future) {
  if (future.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "a thread did not finish within the bound";
    // std::_Exit does not flush stdio, so the failure message is flushed first.
    std::fflush(nullptr);
    // Exits at once without running destructors, because a std::async future's destructor would
    // block on the stuck thread.
    std::_Exit(1);
  }
  return future.get();
}

// Each thread fills its buffer with its own mark and rechecks after yielding. A buffer handed to
// two threads shows up as foreign bytes, and the allocator's sleep widens the window for such a
// race.
TEST(PoolThreadsTest, BuffersAreNeverHandedOutTwice) {
  nq_test::TestAllocator allocator;
  allocator.setSleep(std::chrono::microseconds(20));
  Pool pool;
  pool.reset(&allocator);
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  const std::array<uint64_t, 4> sizes = {64, 256, 1000, 4096};
  std::atomic<int> corrupted{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeded per thread, so each thread's size sequence is the same on every run.
      std::mt19937 random(t);
      const auto mark = static_cast<uint8_t>(t + 1);
      for (int round = 0; round < kRounds; ++round) {
        const uint64_t size = sizes[random() % sizes.size()];
        void* buffer = nullptr;
        if (pool.allocateHostMemory(&buffer, size) != StatusCode::OK) {
          ++failures;
          continue;
        }
        auto* bytes = static_cast<uint8_t*>(buffer);
        std::memset(bytes, mark, size);
        std::this_thread::yield();
        if (std::any_of(bytes, bytes + size, [mark](uint8_t b) { return b != mark; })) ++corrupted;
        if (pool.freeHostMemory(buffer) != StatusCode::OK) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(corrupted.load(), 0);
  EXPECT_EQ(failures.load(), 0);

  nq_test::LogCapture log;
  // With nothing in use, unbinding logs nothing and returns every buffer to the allocator.
  pool.reset(nullptr);
  EXPECT_EQ(log.total(), 0u);
  EXPECT_EQ(allocator.live(), 0u);
  EXPECT_EQ(allocator.foreignFrees(), 0);
}

TEST(PoolThreadsTest, FreeAndReuseDoNotWaitForASlowAllocation) {
  nq_test::TestAllocator allocator;
  Pool pool;
  pool.reset(&allocator);
  void* reusable = nullptr;
  ASSERT_EQ(pool.allocateHostMemory(&reusable, 512), StatusCode::OK);

  // Keeps the 999-byte allocation blocked inside the allocator until releaseHeld. The free and the
  // reuse below must therefore finish while it is still in progress.
  allocator.holdNextAllocation();
  auto held = std::async(std::launch::async, [&] {
    void* buffer = nullptr;
    const StatusCode sc = pool.allocateHostMemory(&buffer, 999);
    return std::make_pair(sc, buffer);
  });
  allocator.waitUntilHeld();

  // With the allocation still inside the allocator, a free and an exact-size
  // reuse complete on another thread.
  auto other = std::async(std::launch::async, [&] {
    if (pool.freeHostMemory(reusable) != StatusCode::OK) return false;
    void* again = nullptr;
    return pool.allocateHostMemory(&again, 512) == StatusCode::OK && again == reusable;
  });
  // Waited for before releaseHeld: if the free blocked behind the held allocation, this would hit
  // the bound and exit.
  const bool reused = getBounded(other);
  allocator.releaseHeld();
  const auto [sc, buffer] = getBounded(held);
  EXPECT_TRUE(reused);
  EXPECT_EQ(sc, StatusCode::OK);
  EXPECT_NE(buffer, nullptr);
  EXPECT_EQ(pool.freeHostMemory(buffer), StatusCode::OK);
  EXPECT_EQ(pool.freeHostMemory(reusable), StatusCode::OK);
  pool.reset(nullptr);
  EXPECT_EQ(allocator.live(), 0u);
}

TEST(PoolThreadsTest, AnAllocationAcrossAResetGoesBackToItsAllocator) {
  nq_test::TestAllocator allocator, next;
  Pool pool;
  pool.reset(&allocator);
  allocator.holdNextAllocation();
  auto held = std::async(std::launch::async, [&] {
    // Non-null on purpose, so the expected nullptr proves the failed call wrote the out-parameter.
    void* buffer = &pool;
    const StatusCode sc = pool.allocateHostMemory(&buffer, 64);
    return std::make_pair(sc, buffer);
  });
  allocator.waitUntilHeld();
  nq_test::LogCapture log;
  auto resetting = std::async(std::launch::async, [&] {
    pool.reset(&next);
    // The allocation that started before the reset has given its buffer back.
    return allocator.live();
  });
  // The reset is still waiting 100 ms later, with the cut-off allocation held in the old
  // allocator.
  EXPECT_EQ(resetting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "reset returned while an allocation it cut off was still in the old allocator";
  allocator.releaseHeld();
  EXPECT_EQ(getBounded(resetting), 0u);
  const auto [sc, buffer] = getBounded(held);
  EXPECT_EQ(sc, StatusCode::MemoryPool_AllocatorNotSet);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(log.errors(), 1u);
  // One allocation and one free in the old allocator show the cut-off buffer went back there.
  // next's count of zero shows it was never retried with the new allocator.
  EXPECT_EQ(allocator.allocateCalls(), 1);
  EXPECT_EQ(allocator.freeCalls(), 1);
  EXPECT_EQ(next.allocateCalls(), 0);
}

// An allocator whose owner goes away as soon as the reset that unbinds it
// returns: a call from the pool after that would reach freed memory. It
// counts such calls instead.
class RetiringAllocator {
 public:
  // Forwards to the inner TestAllocator and counts any call made after retire.
  StatusCode allocateHostMemory(void** out, uint64_t size) {
    noteCall();
    return inner.allocateHostMemory(out, size);
  }
  StatusCode freeHostMemory(void* buffer) {
    noteCall();
    return inner.freeHostMemory(buffer);
  }
  void retire() { retired_ = true; }
  int lateCalls() const { return late_calls_; }

  nq_test::TestAllocator inner;

 private:
  void noteCall() {
    if (retired_) ++late_calls_;
  }
  std::atomic<bool> retired_{false};
  std::atomic<int> late_calls_{0};
};

// Each allocator is bound, unbound and retired in turn while four threads allocate and free. Any
// pool call reaching an allocator after its unbinding reset returned counts as late.
TEST(PoolThreadsTest, NoAllocatorIsCalledAfterTheResetThatUnboundIt) {
  constexpr int kRounds = 150;
  std::vector<std::unique_ptr<RetiringAllocator>> allocators;
  for (int i = 0; i < kRounds; ++i) {
    allocators.push_back(std::make_unique<RetiringAllocator>());
    allocators.back()->inner.setSleep(std::chrono::microseconds(20));
  }
  MemoryPool<RetiringAllocator> pool;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  nq_test::LogCapture quiet(spdlog::level::off);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!stop) {
        void* buffer = nullptr;
        if (pool.allocateHostMemory(&buffer, 32 + 32 * (t % 2)) != StatusCode::OK) continue;
        if (pool.freeHostMemory(buffer) != StatusCode::MemoryPool_BufNotFound) continue;
        // A reset forgot the buffer; its owner gives it back to the allocator that made it.
        for (auto& allocator : allocators) {
          // Finds which of the allocators made the forgotten buffer, so it is freed once and by
          // its maker.
          if (allocator->inner.isLive(buffer)) {
            allocator->inner.freeHostMemory(buffer);
            break;
          }
        }
      }
    });
  }
  for (auto& allocator : allocators) {
    pool.reset(allocator.get());
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    pool.reset(nullptr);
    allocator->retire();
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(allocators[i]->lateCalls(), 0);
    EXPECT_EQ(allocators[i]->inner.live(), 0u) << "every buffer freed";
    EXPECT_EQ(allocators[i]->inner.foreignFrees(), 0) << "and freed once, by the allocator that made it";
  }
}

// Threads allocate while the pool is rebound and unbound 50 times. Allocations on the unbound pool
// fail and are simply retried on the next round.
TEST(PoolThreadsTest, ResetRacingAllocationsStaysBalanced) {
  nq_test::TestAllocator allocator;
  allocator.setSleep(std::chrono::microseconds(10));
  Pool pool;
  pool.reset(&allocator);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200 && !stop; ++round) {
        void* buffer = nullptr;
        if (pool.allocateHostMemory(&buffer, 32 + 32 * (t % 2)) != StatusCode::OK) continue;
        // A reset forgets buffers in use; their owner gives them back to the allocator.
        if (pool.freeHostMemory(buffer) == StatusCode::MemoryPool_BufNotFound) allocator.freeHostMemory(buffer);
      }
    });
  }
  {
    nq_test::LogCapture quiet(spdlog::level::off);
    for (int i = 0; i < 50; ++i) {
      pool.reset(i % 2 ? &allocator : nullptr);
      std::this_thread::yield();
    }
    stop = true;
    for (auto& thread : threads) thread.join();
    // Rebinding lets the checked reset below see whether any buffer was left in the pool.
    pool.reset(&allocator);
  }
  // Every buffer the allocator made came back: through a reset, through the
  // give-back of an allocation that crossed a reset, or from its owner.
  nq_test::LogCapture log;
  pool.reset(nullptr);
  EXPECT_EQ(log.total(), 0u);
  EXPECT_EQ(allocator.foreignFrees(), 0);
  EXPECT_EQ(allocator.live(), 0u);
}

// Two threads released together complete the same status with opposite results while 16 threads
// wait on it. Every waiter must see whichever completion came first.
TEST(BufferStatusThreadsTest, FirstCompletionWinsAndWakesEveryWaiter) {
  constexpr int kWaiters = 16;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto status = std::make_shared<BufferStatus>();
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.push_back(std::async(std::launch::async, [status] { return status->wait(); }));
    }
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto ready = std::async(std::launch::async, [&] {
      start.wait();
      status->complete(true);
    });
    auto failed = std::async(std::launch::async, [&] {
      start.wait();
      status->complete(false);
    });
    go.set_value();
    getBounded(ready);
    getBounded(failed);
    const uint8_t state = status->state();
    ASSERT_TRUE(state == BufferStatus::kReady || state == BufferStatus::kFailed);
    for (auto& waiter : waiters) EXPECT_EQ(getBounded(waiter), state == BufferStatus::kReady);
    // A completion with the other result afterwards must leave the state unchanged.
    status->complete(state != BufferStatus::kReady);
    EXPECT_EQ(status->state(), state);
  }
}

// Six threads share three candidate cores. Each held flag is swapped to true on lock, so a core
// handed to two threads at once is counted as a collision.
TEST(SleepDeviceThreadsTest, LockCoreNeverHasTwoHolders) {
  SleepDevice device(1000);
  const std::vector<CoreId> candidates = {
      {Cluster::Cluster0, Core::Core0}, {Cluster::Cluster0, Core::Core1}, {Cluster::Cluster1, Core::Core0}};
  std::array<std::atomic<bool>, 3> held{};
  std::atomic<int> collisions{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 100; ++round) {
        CoreId core;
        if (device.lockCore(candidates, &core, CoreMode::Single, nullptr, nullptr) != StatusCode::OK) {
          ++failures;
          continue;
        }
        const size_t index = std::find(candidates.begin(), candidates.end(), core) - candidates.begin();
        // A core outside the candidate list also counts as a collision.
        if (index >= held.size() || held[index].exchange(true)) ++collisions;
        std::this_thread::yield();
        if (index < held.size()) held[index] = false;
        if (device.unlockCore(core, CoreMode::Single) != StatusCode::OK) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(collisions.load(), 0);
  EXPECT_EQ(failures.load(), 0);
}

// Both cores are locked first, so the waiter on {a, b} blocks. Unlocking either one must wake it
// with exactly that core.
TEST(SleepDeviceThreadsTest, AWaiterWakesOnTheUnlockOfEitherCandidate) {
  const CoreId a{Cluster::Cluster0, Core::Core0};
  const CoreId b{Cluster::Cluster0, Core::Core1};
  for (const CoreId& unlocked : {a, b}) {
    SleepDevice device(1000);
    CoreId core;
    ASSERT_EQ(device.lockCore({a}, &core, CoreMode::Single, nullptr, nullptr), StatusCode::OK);
    ASSERT_EQ(device.lockCore({b}, &core, CoreMode::Single, nullptr, nullptr), StatusCode::OK);
    auto waiter = std::async(std::launch::async, [&] {
      CoreId got;
      const StatusCode sc = device.lockCore({a, b}, &got, CoreMode::Single, nullptr, nullptr);
      return std::make_pair(sc, got);
    });
    ASSERT_EQ(device.unlockCore(unlocked, CoreMode::Single), StatusCode::OK);
    const auto [sc, got] = getBounded(waiter);
    EXPECT_EQ(sc, StatusCode::OK);
    EXPECT_EQ(got, unlocked);
  }
}

TEST(AllocationIdTest, FirstIsOneAndConcurrentIdsAreDistinct) {
  // Taken during static initialisation, the first id must be 1, and every id drawn later must be
  // larger and distinct across threads.
  EXPECT_EQ(kFirstAllocationId, 1u);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(nextAllocationId());
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<uint64_t> all;
  for (const auto& list : ids) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_GT(all.front(), kFirstAllocationId);
}

}  // namespace
}  // namespace vantorel
