/*
 * Serves host-memory allocations for tests while recording each live buffer with its requested
 * size and counting allocate and free calls. It can also fail one numbered allocation, sleep
 * before each allocation, or park one allocation until the test lets it go. All counters, flags
 * and the live map sit behind one mutex. The condition variable carries a handshake:
 * holdNextAllocation arms the hold, the next allocating thread sets holding_ and waits,
 * waitUntilHeld returns once that thread is parked, and releaseHeld wakes it.
 */
#include "nq_test/test_allocator.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace nq_test {

using vantorel::StatusCode;

TestAllocator::~TestAllocator() {
  for (const auto& [buffer, size] : live_) std::free(buffer);
}

StatusCode TestAllocator::allocateHostMemory(void** out, uint64_t size) {
  *out = nullptr;
  std::chrono::microseconds sleep{0};
  {
    std::unique_lock lock(mutex_);
    // Calls are numbered from 1 before the hold and failure checks, so held and failed calls are
    // counted too.
    const int call = ++allocate_calls_;
    if (hold_next_) {
      hold_next_ = false;
      holding_ = true;
      cv_.notify_all();
      // The wait gives up the mutex, so getters and other calls run while this one is parked;
      // released_ is cleared afterwards so a later hold needs its own release.
      cv_.wait(lock, [this] { return released_; });
      holding_ = false;
      released_ = false;
    }
    // failAtCall(3) makes exactly the third call fail, with *out left null and nothing recorded.
    if (call == fail_at_) return StatusCode::Driver_FailedToAllocateHostMemory;
    sleep = sleep_;
  }
  // Sleeping outside the lock keeps concurrent callers from queuing behind one another.
  if (sleep.count() > 0) std::this_thread::sleep_for(sleep);
  // A zero-byte request still gets a distinct one-byte buffer so it can be tracked; the recorded
  // size stays 0.
  void* buffer = std::malloc(std::max<uint64_t>(size, 1));
  if (buffer == nullptr) return StatusCode::Driver_FailedToAllocateHostMemory;
  // No memory to record it: the allocation throws, as an allocator's own bookkeeping may.
  try {
    std::lock_guard lock(mutex_);
    live_.emplace(buffer, size);
  } catch (...) {
    std::free(buffer);
    throw;
  }
  *out = buffer;
  return StatusCode::OK;
}

StatusCode TestAllocator::freeHostMemory(void* buffer) {
  std::lock_guard lock(mutex_);
  ++free_calls_;
  const auto it = live_.find(buffer);
  // Unknown or already-freed pointers are counted and never passed to std::free.
  if (it == live_.end()) {
    ++foreign_frees_;
    return StatusCode::Driver_FailedToFreeHostMemory;
  }
  freed_sizes_.push_back(it->second);
  live_.erase(it);
  std::free(buffer);
  return StatusCode::OK;
}

void TestAllocator::failAtCall(int n) {
  std::lock_guard lock(mutex_);
  fail_at_ = n;
}

void TestAllocator::setSleep(std::chrono::microseconds duration) {
  std::lock_guard lock(mutex_);
  sleep_ = duration;
}

void TestAllocator::holdNextAllocation() {
  std::lock_guard lock(mutex_);
  hold_next_ = true;
}

void TestAllocator::waitUntilHeld() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return holding_; });
}

void TestAllocator::releaseHeld() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  cv_.notify_all();
}

int TestAllocator::allocateCalls() const {
  std::lock_guard lock(mutex_);
  return allocate_calls_;
}

int TestAllocator::freeCalls() const {
  std::lock_guard lock(mutex_);
  return free_calls_;
}

int TestAllocator::foreignFrees() const {
  std::lock_guard lock(mutex_);
  return foreign_frees_;
}

size_t TestAllocator::live() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

bool TestAllocator::isLive(const void* buffer) const {
  std::lock_guard lock(mutex_);
  return live_.count(const_cast<void*>(buffer)) != 0;
}

std::vector<uint64_t> TestAllocator::freedSizes() const {
  std::lock_guard lock(mutex_);
  return freed_sizes_;
}

}  // namespace nq_test
