// The process-wide pool of conversion scratch buffers and its allocator.

#include "convert/reposition.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/process_fork.h"
#include "vcommon/host_block.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

std::atomic<ScratchFailureHook> g_scratch_failure_hook{nullptr};
std::atomic<uint64_t> g_scratch_acquisitions{0};

constexpr uint64_t kScratchAlignment = 32;

}  // namespace

StatusCode DummyAllocator::allocateHostMemory(void** out, uint64_t size) {
  *out = nullptr;
  const ScratchFailureHook hook = g_scratch_failure_hook.load();
  uint64_t rounded = 0;
  void* memory = nullptr;
  int error = ENOMEM;
  if (!(hook != nullptr && hook(size)) && size <= std::numeric_limits<uint64_t>::max() - kScratchAlignment) {
    rounded = std::max<uint64_t>(kScratchAlignment, (size + kScratchAlignment - 1) / kScratchAlignment * kScratchAlignment);
    errno = 0;
    memory = vcommon::allocateHostBlock(static_cast<size_t>(rounded), kScratchAlignment);
    if (memory == nullptr && errno != 0) error = errno;
  }
  if (memory == nullptr) {
    SPDLOG_ERROR("Failed to allocate {} bytes of host memory (errno {}: {}).", size, error, std::strerror(error));
    return StatusCode::Driver_FailedToAllocateHostMemory;
  }
  *out = memory;
  return StatusCode::OK;
}

StatusCode DummyAllocator::freeHostMemory(void* buffer) {
  vcommon::freeHostBlock(buffer);
  return StatusCode::OK;
}

namespace {

struct Scratch {
  Scratch() { pool.reset(&allocator); }
  DummyAllocator allocator;
  MemoryPool<DummyAllocator> pool;
};
// Never destroyed: conversions on threads still running at exit go on using
// it. A forked child draws from a pool of its own: the parent's threads may
// have held the inherited one's lock and its buffers.
constinit platform::PerProcess<Scratch> gScratch;

}  // namespace

MemoryPool<DummyAllocator>& getScratchPool() {
  // At exit it reports the buffers that were never released.
  static struct ExitReport {
    ~ExitReport() { gScratch.get().pool.releaseAtExit(); }
  } exit_report;
  return gScratch.get().pool;
}

ScratchBuffer::~ScratchBuffer() {
  if (data_ == nullptr) return;
  MemoryPool<DummyAllocator>& pool = getScratchPool();
  pool.freeHostMemory(data_);
  pool.releaseFreeBuffersBeyond(kScratchPoolKeepBytes);
}

StatusCode ScratchBuffer::acquire(uint64_t bytes) {
  g_scratch_acquisitions.fetch_add(1, std::memory_order_relaxed);
  void* memory = nullptr;
  const StatusCode sc = getScratchPool().allocateHostMemory(&memory, bytes);
  if (sc != StatusCode::OK) return sc;
  data_ = static_cast<uint8_t*>(memory);
  size_ = bytes;
  return StatusCode::OK;
}

uint64_t scratchAcquisitionCount() { return g_scratch_acquisitions.load(std::memory_order_relaxed); }

void setScratchFailureHook(ScratchFailureHook hook) { g_scratch_failure_hook.store(hook); }

}  // namespace vantorel
