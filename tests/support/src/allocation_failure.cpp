#include "nq_test/allocation_failure.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>

// Replaces every form of operator new and delete as one set, so that under
// AddressSanitizer every block is allocated and freed by the same pair
// (malloc or aligned_alloc, and free).

namespace {

std::atomic<bool> g_armed{false};
std::atomic<size_t> g_above_bytes{0};
std::atomic<int64_t> g_skipped{0};
std::atomic<bool> g_happened{false};
// 0: no cap.
std::atomic<size_t> g_cap_bytes{0};
// The one thread whose requests count; the default id: every thread's.
std::atomic<std::thread::id> g_thread{};
// The wall: requests counted while it stands, and how many go through.
std::atomic<bool> g_wall_up{false};
std::atomic<size_t> g_wall_requests{0};
std::atomic<size_t> g_wall_passed{0};
std::atomic<bool> g_wall_reached{false};
// Exemptions from the wall alive on this thread.
thread_local int t_wall_exemptions = 0;

bool counts() {
  const std::thread::id only = g_thread.load(std::memory_order_relaxed);
  return only == std::thread::id() || only == std::this_thread::get_id();
}

// Whether the request of `size` bytes is refused.
bool refused(size_t size) {
  const size_t cap = g_cap_bytes.load(std::memory_order_relaxed);
  if (cap != 0 && size > cap) return true;
  if (g_wall_up.load(std::memory_order_relaxed) && t_wall_exemptions == 0 &&
      g_wall_requests.fetch_add(1, std::memory_order_relaxed) >= g_wall_passed.load(std::memory_order_relaxed)) {
    g_wall_reached.store(true, std::memory_order_relaxed);
    return true;
  }
  if (g_armed.load(std::memory_order_relaxed) && size > g_above_bytes.load() && counts() &&
      g_skipped.fetch_sub(1) == 0) {
    g_happened = true;
    return true;
  }
  return false;
}

void* allocate(size_t size) {
  if (refused(size)) throw std::bad_alloc();
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* allocateAligned(size_t size, std::align_val_t alignment) {
  if (refused(size)) throw std::bad_alloc();
  const auto align = static_cast<size_t>(alignment);
  // aligned_alloc takes only multiples of the alignment.
  void* block = std::aligned_alloc(align, (size + align - 1) / align * align + (size == 0 ? align : 0));
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

template <typename Allocate, typename... Args>
void* orNull(Allocate allocate, Args... args) noexcept {
  try {
    return allocate(args...);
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

AllocationWall::AllocationWall(size_t passed) {
  g_wall_reached = false;
  g_wall_requests = 0;
  g_wall_passed = passed;
  g_wall_up = true;
}

void AllocationWall::lift() { g_wall_up = false; }

bool AllocationWall::reached() const { return g_wall_reached.load(); }

size_t AllocationWall::requests() const { return g_wall_requests.load(); }

AllocationWall::Exemption::Exemption() { ++t_wall_exemptions; }

AllocationWall::Exemption::~Exemption() { --t_wall_exemptions; }

AllocationCap::AllocationCap(size_t above_bytes) { g_cap_bytes = above_bytes; }

AllocationCap::~AllocationCap() { g_cap_bytes = 0; }

}  // namespace nq_test

// Exported whatever the build's default visibility: a hidden replacement
// would serve this executable alone, and the standard library's own calls
// would reach the default (or a sanitizer's) operator instead.
#define NQ_REPLACEMENT __attribute__((visibility("default")))

NQ_REPLACEMENT void* operator new(size_t size) { return allocate(size); }
NQ_REPLACEMENT void* operator new[](size_t size) { return allocate(size); }
NQ_REPLACEMENT void* operator new(size_t size, const std::nothrow_t&) noexcept { return orNull(allocate, size); }
NQ_REPLACEMENT void* operator new[](size_t size, const std::nothrow_t&) noexcept { return orNull(allocate, size); }
NQ_REPLACEMENT void* operator new(size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
NQ_REPLACEMENT void* operator new[](size_t size, std::align_val_t alignment) {
  return allocateAligned(size, alignment);
}
NQ_REPLACEMENT void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return orNull(allocateAligned, size, alignment);
}
NQ_REPLACEMENT void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return orNull(allocateAligned, size, alignment);
}
NQ_REPLACEMENT void operator delete(void* block) noexcept { std::free(block); }
NQ_REPLACEMENT void operator delete[](void* block) noexcept { std::free(block); }
NQ_REPLACEMENT void operator delete(void* block, size_t) noexcept { std::free(block); }
NQ_REPLACEMENT void operator delete[](void* block, size_t) noexcept { std::free(block); }
NQ_REPLACEMENT void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
NQ_REPLACEMENT void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
NQ_REPLACEMENT void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
NQ_REPLACEMENT void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
NQ_REPLACEMENT void operator delete(void* block, size_t, std::align_val_t) noexcept { std::free(block); }
NQ_REPLACEMENT void operator delete[](void* block, size_t, std::align_val_t) noexcept { std::free(block); }
NQ_REPLACEMENT void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
NQ_REPLACEMENT void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}
