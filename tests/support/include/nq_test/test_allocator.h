#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "nqruntime/status_code.h"

namespace nq_test {

// A host allocator for MemoryPool tests: counts calls, keeps the set of live
// buffers, fails at a chosen call, can sleep, and can hold one allocation
// inside itself until the test lets it go.
class TestAllocator {
 public:
  TestAllocator() = default;
  ~TestAllocator();
  TestAllocator(const TestAllocator&) = delete;
  TestAllocator& operator=(const TestAllocator&) = delete;

  vantorel::StatusCode allocateHostMemory(void** out, uint64_t size);
  vantorel::StatusCode freeHostMemory(void* buffer);

  // Allocation call number `n` (1-based, counting every call) fails with
  // Driver_FailedToAllocateHostMemory; 0 disables.
  void failAtCall(int n);
  // Every allocation sleeps this long before it returns.
  void setSleep(std::chrono::microseconds duration);

  // The next allocation stops inside the allocator until releaseHeld().
  void holdNextAllocation();
  // Blocks until an allocation is held.
  void waitUntilHeld();
  void releaseHeld();

  int allocateCalls() const;
  int freeCalls() const;
  // Frees of pointers this allocator did not hand out (or already took back).
  int foreignFrees() const;
  // Buffers handed out and not freed yet.
  size_t live() const;
  bool isLive(const void* buffer) const;
  // Sizes of the buffers freed so far, in the order of the frees.
  std::vector<uint64_t> freedSizes() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<void*, uint64_t> live_;
  std::vector<uint64_t> freed_sizes_;
  int allocate_calls_ = 0;
  int free_calls_ = 0;
  int foreign_frees_ = 0;
  int fail_at_ = 0;
  std::chrono::microseconds sleep_{0};
  bool hold_next_ = false;
  bool holding_ = false;
  bool released_ = false;
};

}  // namespace nq_test
