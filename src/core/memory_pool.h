#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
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
//
// Giving a buffer back allocates nothing, so it never fails for want of
// memory (destructors and the exits of failed requests rely on that): the
// entries a buffer takes among the free ones are made when it is handed out
// and travel with it. A take that finds no memory, for the buffer or for
// those entries, reports BadAlloc (or the allocator's status) and keeps
// nothing.
template <typename Allocator>
class MemoryPool {
 public:
  MemoryPool() = default;
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;
  ~MemoryPool() { reset(nullptr); }

  StatusCode allocateHostMemory(void** out, uint64_t size) {
    *out = nullptr;
    // Made before the lock is taken: a take under the lock then allocates nothing.
    typename InUseMap::node_type taken;
    try {
      taken = makeNode<InUseMap>(nullptr, InUse{});
    } catch (const std::bad_alloc&) {
      return outOfMemory(size);
    }
    InUse& entry = taken.mapped();
    entry.size = size;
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
        free_bytes_ -= size;
        entry.orderEntry = free_order_.extract(it->second.order);
        entry.freeEntry = free_buffers_.extract(it);
        taken.key() = *out;
        buffers_in_use_.insert(std::move(taken));
        return StatusCode::OK;
      }
      allocator = allocator_;
      generation = generation_;
      ++in_flight_;
    }
    // Whatever way this leaves, the allocation is settled once it is over: a
    // reset that cut it off waits for exactly that.
    Settlement settlement(*this, generation);
    void* buffer = nullptr;
    StatusCode sc = StatusCode::OK;
    bool allocated = false;
    try {
      sc = allocator->allocateHostMemory(&buffer, size);
      allocated = sc == StatusCode::OK;
      if (allocated) {
        entry.freeEntry = makeNode<FreeMap>(size, FreeBuffer{buffer, 0});
        entry.orderEntry = makeNode<OrderMap>(uint64_t{0}, typename FreeMap::iterator{});
      }
    } catch (const std::bad_alloc&) {
      // Also the allocator's own bookkeeping: the buffer, if any, goes back
      // while the allocator is still kept in place for this allocation.
      if (allocated) allocator->freeHostMemory(buffer);
      return outOfMemory(size);
    }
    {
      std::lock_guard lock(mutex_);
      if (generation == generation_) {
        --in_flight_;
        settlement.dismiss();
        if (sc != StatusCode::OK) return sc;
        taken.key() = buffer;
        buffers_in_use_.insert(std::move(taken));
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
    return sc == StatusCode::OK ? StatusCode::MemoryPool_AllocatorNotSet : sc;
  }

  // Allocates nothing.
  StatusCode freeHostMemory(void* buffer) {
    std::lock_guard lock(mutex_);
    const auto it = buffers_in_use_.find(buffer);
    if (it == buffers_in_use_.end()) {
      SPDLOG_ERROR("`buf` not found");
      return StatusCode::MemoryPool_BufNotFound;
    }
    InUse& entry = it->second;
    // A multimap inserts behind the entries of an equal key: the earliest freed stays first.
    entry.freeEntry.key() = entry.size;
    entry.freeEntry.mapped().order = next_free_order_;
    const auto freed = free_buffers_.insert(std::move(entry.freeEntry));
    entry.orderEntry.key() = next_free_order_++;
    entry.orderEntry.mapped() = freed;
    free_order_.insert(std::move(entry.orderEntry));
    free_bytes_ += entry.size;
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
  // The entries of FreeMap in the order they were freed, across sizes.
  using OrderMap = std::map<uint64_t, typename FreeMap::iterator>;
  // A buffer handed out, with the entries it takes among the free buffers
  // when it comes back.
  struct InUse {
    uint64_t size = 0;
    typename FreeMap::node_type freeEntry;
    typename OrderMap::node_type orderEntry;
  };
  using InUseMap = std::map<void*, InUse>;

  // One entry of a map of type Map, outside any map.
  template <typename Map>
  static typename Map::node_type makeNode(typename Map::key_type key, typename Map::mapped_type value) {
    Map scratch;
    return scratch.extract(scratch.emplace_hint(scratch.end(), std::move(key), std::move(value)));
  }

  StatusCode outOfMemory(uint64_t size) {
    SPDLOG_ERROR("Failed to allocate a buffer of {} bytes - out of memory.", size);
    return StatusCode::BadAlloc;
  }

  // Ends an allocation that went to the allocator, unless dismissed because
  // its end was counted already: the reset that cut it off, if one did, may go on.
  class Settlement {
   public:
    Settlement(MemoryPool& pool, uint64_t generation) : pool_(&pool), generation_(generation) {}
    ~Settlement() {
      if (pool_ == nullptr) return;
      std::lock_guard lock(pool_->mutex_);
      if (generation_ == pool_->generation_) {
        --pool_->in_flight_;
      } else if (--pool_->cut_off_ == 0) {
        pool_->cut_off_done_.notify_all();
      }
    }
    Settlement(const Settlement&) = delete;
    Settlement& operator=(const Settlement&) = delete;
    void dismiss() { pool_ = nullptr; }

   private:
    MemoryPool* pool_;
    const uint64_t generation_;
  };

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
  OrderMap free_order_;
  uint64_t next_free_order_ = 0;
  uint64_t free_bytes_ = 0;
  InUseMap buffers_in_use_;
  // Changes on every reset, so an allocation that ran across a reset is recognised.
  uint64_t generation_ = 0;
  // Allocations inside the allocator: started since the last reset, and
  // started before a reset (cut off), which that reset waits for.
  uint64_t in_flight_ = 0;
  uint64_t cut_off_ = 0;
  std::condition_variable cut_off_done_;
};

}  // namespace vantorel
