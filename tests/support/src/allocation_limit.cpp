#include "nq_test/allocation_limit.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// Replaces the plain and nothrow forms of operator new and delete as one set,
// so that under AddressSanitizer every block is allocated and freed by the
// same pair (malloc and free). The aligned forms stay the runtime's own.

namespace {

std::atomic<size_t> g_max_bytes{SIZE_MAX};
std::atomic<int64_t> g_granted{0};
std::atomic<size_t> g_refused{0};

void* allocate(size_t size) {
  if (size > g_max_bytes.load(std::memory_order_relaxed) && g_granted.fetch_sub(1) <= 0) {
    g_refused.fetch_add(1);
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

AllocationLimit::AllocationLimit(size_t max_bytes, size_t granted) {
  g_refused = 0;
  g_granted = static_cast<int64_t>(granted);
  g_max_bytes = max_bytes;
}

AllocationLimit::~AllocationLimit() { g_max_bytes = SIZE_MAX; }

size_t AllocationLimit::refused() const { return g_refused.load(); }

}  // namespace nq_test

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
