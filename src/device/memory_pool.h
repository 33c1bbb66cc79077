#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "nqruntime/status_code.h"
#include "vcommon/log.h"

namespace vantorel {

// A pool of host buffers over an allocator (any type with
// `StatusCode allocateHostMemory(void**, uint64_t)` and `StatusCode freeHostMemory(void*)`).
// A returned buffer is reused only for a request of exactly its size, the
// earliest returned first; anything else goes to the allocator, outside the
// pool's lock, so a slow allocation never blocks frees and reuses.
template <typename Allocator>
class MemoryPool {
 public:
  MemoryPool() = default;
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;
  ~MemoryPool() { reset(nullptr); }

  StatusCode allocateHostMemory(void** out, uint64_t size) {
    *out = nullptr;
    Allocator* allocator = nullptr;
    uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      if (allocator_ == nullptr) {
        SPDLOG_ERROR("Failed to allocate a buffer of {} bytes - `MemoryPool` has no allocator.", size);
        return StatusCode::MemoryPool_AllocatorNotSet;
      }
      // lower_bound finds the earliest freed of equal sizes: the multimap keeps insertion order.
      const auto it = free_buffers_.lower_bound(size);
      if (it != free_buffers_.end() && it->first == size) {
        *out = it->second;
        free_buffers_.erase(it);
        buffers_in_use_.emplace(*out, size);
        return StatusCode::OK;
      }
      allocator = allocator_;
      generation = generation_;
      ++in_flight_;
    }
    void* buffer = nullptr;
    const StatusCode sc = allocator->allocateHostMemory(&buffer, size);
    {
      std::lock_guard lock(mutex_);
      if (generation == generation_) {
        --in_flight_;
        if (sc != StatusCode::OK) return sc;
        buffers_in_use_.emplace(buffer, size);
        *out = buffer;
        return StatusCode::OK;
      }
    }
    // The pool was reset while the allocator ran: the buffer belongs to no
    // pool now and goes back to its allocator, which the reset keeps in place
    // until this allocation has finished.
    if (sc == StatusCode::OK) {
      allocator->freeHostMemory(buffer);
      SPDLOG_ERROR("Failed to allocate a buffer of {} bytes - `MemoryPool` was reset during the allocation.", size);
    }
    {
      std::lock_guard lock(mutex_);
      if (--cut_off_ == 0) cut_off_done_.notify_all();
    }
    return sc == StatusCode::OK ? StatusCode::MemoryPool_AllocatorNotSet : sc;
  }

  StatusCode freeHostMemory(void* buffer) {
    std::lock_guard lock(mutex_);
    const auto it = buffers_in_use_.find(buffer);
    if (it == buffers_in_use_.end()) {
      SPDLOG_ERROR("`buf` not found");
      return StatusCode::MemoryPool_BufNotFound;
    }
    free_buffers_.emplace(it->second, buffer);
    buffers_in_use_.erase(it);
    return StatusCode::OK;
  }

  // Gives every free buffer back to the current allocator and installs the new
  // one. Buffers still in use are forgotten, not freed. Returns only once the
  // allocations that had reached the allocator before it have finished, so
  // that the previous allocator's owner may destroy it right afterwards.
  void reset(Allocator* allocator) {
    Allocator* previous = nullptr;
    std::multimap<uint64_t, void*> free_buffers;
    {
      std::lock_guard lock(mutex_);
      if (!buffers_in_use_.empty()) {
        SPDLOG_ERROR(
            "`MemoryPool::reset` called with {} unreleased buffer(s); memory will be leaked. Call "
            "`Model::releaseBuffer` (or `Model::releaseBuffers`) for every allocated buffer before calling "
            "`Model::dispose`.",
            buffers_in_use_.size());
      }
      previous = allocator_;
      free_buffers.swap(free_buffers_);
      buffers_in_use_.clear();
      allocator_ = allocator;
      ++generation_;
      cut_off_ += in_flight_;
      in_flight_ = 0;
    }
    if (previous != nullptr) {
      for (const auto& [size, buffer] : free_buffers) previous->freeHostMemory(buffer);
    }
    std::unique_lock lock(mutex_);
    cut_off_done_.wait(lock, [this] { return cut_off_ == 0; });
  }

 private:
  std::mutex mutex_;
  Allocator* allocator_ = nullptr;
  // Sizes ascending; equal sizes in the order they were freed.
  std::multimap<uint64_t, void*> free_buffers_;
  std::map<void*, uint64_t> buffers_in_use_;
  // Changes on every reset, so an allocation that ran across a reset is recognised.
  uint64_t generation_ = 0;
  // Allocations inside the allocator: started since the last reset, and
  // started before a reset (cut off), which that reset waits for.
  uint64_t in_flight_ = 0;
  uint64_t cut_off_ = 0;
  std::condition_variable cut_off_done_;
};

}  // namespace vantorel
