#include "nq_test/allocation_failure.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>

// Replaces the plain and nothrow forms of operator new and delete as one set,
// so that under AddressSanitizer every block is allocated and freed by the
// same pair (malloc and free). The aligned forms stay the runtime's own.

namespace {

std::atomic<bool> g_armed{false};
std::atomic<size_t> g_above_bytes{0};
std::atomic<int64_t> g_skipped{0};
std::atomic<bool> g_happened{false};
// 0: no cap.
std::atomic<size_t> g_cap_bytes{0};
// The one thread whose requests count; the default id: every thread's.
std::atomic<std::thread::id> g_thread{};

bool counts() {
  const std::thread::id only = g_thread.load(std::memory_order_relaxed);
  return only == std::thread::id() || only == std::this_thread::get_id();
}

void* allocate(size_t size) {
  const size_t cap = g_cap_bytes.load(std::memory_order_relaxed);
  if (cap != 0 && size > cap) throw std::bad_alloc();
  if (g_armed.load(std::memory_order_relaxed) && size > g_above_bytes.load() && counts() &&
      g_skipped.fetch_sub(1) == 0) {
    g_happened = true;
    throw std::bad_alloc();
  }
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* allocateOrNull(size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

namespace nq_test {

AllocationFailure::AllocationFailure(size_t above_bytes, size_t skipped, Threads threads) {
  g_happened = false;
  g_above_bytes = above_bytes;
  g_skipped = static_cast<int64_t>(skipped);
  g_thread = threads == Threads::This ? std::this_thread::get_id() : std::thread::id();
  g_armed = true;
}

AllocationFailure::~AllocationFailure() { g_armed = false; }

bool AllocationFailure::happened() const { return g_happened.load(); }

AllocationCap::AllocationCap(size_t above_bytes) { g_cap_bytes = above_bytes; }

AllocationCap::~AllocationCap() { g_cap_bytes = 0; }

}  // namespace nq_test

// Exported whatever the build's default visibility: a hidden replacement
// would serve this executable alone, and the standard library's own calls
// would reach the default (or a sanitizer's) operator instead.
#define NQ_REPLACEMENT __attribute__((visibility("default")))

NQ_REPLACEMENT void* operator new(size_t size) { return allocate(size); }
NQ_REPLACEMENT void* operator new[](size_t size) { return allocate(size); }
NQ_REPLACEMENT void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
NQ_REPLACEMENT void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
NQ_REPLACEMENT void operator delete(void* block) noexcept { std::free(block); }
NQ_REPLACEMENT void operator delete[](void* block) noexcept { std::free(block); }
NQ_REPLACEMENT void operator delete(void* block, size_t) noexcept { std::free(block); }
NQ_REPLACEMENT void operator delete[](void* block, size_t) noexcept { std::free(block); }
NQ_REPLACEMENT void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
NQ_REPLACEMENT void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
