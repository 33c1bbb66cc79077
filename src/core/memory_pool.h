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
// pool's lock, so a slow allocation never blocks frees and reuses. A pool that
// sees many sizes can cap what it keeps with releaseFreeBuffersBeyond.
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
        *out = it->second.buffer;
        forgetFree(it);
        buffers_in_use_.emplace(*out, size);
        return StatusCode::OK;
      }
      allocator = allocator_;
      generation = generation_;
      ++in_flight_;
    }
    void* buffer = nullptr;
    StatusCode sc = StatusCode::OK;
    try {
      sc = allocator->allocateHostMemory(&buffer, size);
    } catch (...) {
      // Settled like a failed allocation, so that a reset does not wait for it.
      std::lock_guard lock(mutex_);
      if (generation == generation_) {
        --in_flight_;
      } else if (--cut_off_ == 0) {
        cut_off_done_.notify_all();
      }
      throw;
    }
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
    const auto entry = free_buffers_.emplace(it->second, FreeBuffer{buffer, next_free_order_});
    free_order_.emplace(next_free_order_++, entry);
    free_bytes_ += it->second;
    buffers_in_use_.erase(it);
    return StatusCode::OK;
  }

  // Gives free buffers back to the allocator, the earliest freed first, until
  // the free buffers hold at most `keepBytes` bytes together. The allocator
  // runs under the pool's lock here, so a concurrent reset cannot take it away.
  void releaseFreeBuffersBeyond(uint64_t keepBytes) {
    std::lock_guard lock(mutex_);
    while (free_bytes_ > keepBytes && !free_order_.empty()) {
      const auto entry = free_order_.begin()->second;
      void* buffer = entry->second.buffer;
      forgetFree(entry);
      if (allocator_ != nullptr) allocator_->freeHostMemory(buffer);
    }
  }

  // Bytes held by free buffers.
  uint64_t freeBytes() {
    std::lock_guard lock(mutex_);
    return free_bytes_;
  }

  // Buffers handed out and not yet returned.
  size_t buffersInUse() {
    std::lock_guard lock(mutex_);
    return buffers_in_use_.size();
  }

  // Gives every free buffer back to the current allocator and installs the new
  // one. Buffers still in use are forgotten, not freed. Returns only once the
  // allocations that had reached the allocator before it have finished, so
  // that the previous allocator's owner may destroy it right afterwards.
  void reset(Allocator* allocator) {
    Allocator* previous = nullptr;
    FreeMap free_buffers;
    {
      std::lock_guard lock(mutex_);
      reportUnreleased();
      previous = allocator_;
      free_buffers.swap(free_buffers_);
      free_order_.clear();
      free_bytes_ = 0;
      buffers_in_use_.clear();
      allocator_ = allocator;
      ++generation_;
      cut_off_ += in_flight_;
      in_flight_ = 0;
    }
    if (previous != nullptr) {
      for (const auto& [size, entry] : free_buffers) previous->freeHostMemory(entry.buffer);
    }
    std::unique_lock lock(mutex_);
    cut_off_done_.wait(lock, [this] { return cut_off_ == 0; });
  }

  // At exit, for a pool that is never destroyed: reports the buffers still in
  // use, as a reset does, and gives the free ones back, but keeps the
  // allocator and the buffers in use for threads that are still running.
  void releaseAtExit() {
    {
      std::lock_guard lock(mutex_);
      reportUnreleased();
    }
    releaseFreeBuffersBeyond(0);
  }

 private:
  struct FreeBuffer {
    void* buffer;
    uint64_t order;  // when it was freed, counted per pool
  };
  using FreeMap = std::multimap<uint64_t, FreeBuffer>;

  // Caller holds the lock.
  void reportUnreleased() {
    if (buffers_in_use_.empty()) return;
    SPDLOG_ERROR(
        "`MemoryPool::reset` called with {} unreleased buffer(s); memory will be leaked. Call "
        "`Model::releaseBuffer` (or `Model::releaseBuffers`) for every allocated buffer before calling "
        "`Model::dispose`.",
        buffers_in_use_.size());
  }

  // Takes one entry out of the free buffers (caller holds the lock).
  void forgetFree(typename FreeMap::iterator entry) {
    free_bytes_ -= entry->first;
    free_order_.erase(entry->second.order);
    free_buffers_.erase(entry);
  }

  std::mutex mutex_;
  Allocator* allocator_ = nullptr;
  // Sizes ascending; equal sizes in the order they were freed.
  FreeMap free_buffers_;
  // The same entries in the order they were freed, across sizes.
  std::map<uint64_t, typename FreeMap::iterator> free_order_;
  uint64_t next_free_order_ = 0;
  uint64_t free_bytes_ = 0;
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
