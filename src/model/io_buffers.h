#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "core/buffer_status.h"
#include "core/memory_pool.h"
#include "model/npu_op_desc.h"
#include "nqruntime/status_code.h"
#include "nqruntime/types.h"
#include "vcommon/log.h"

namespace vantorel {

// What acquisition draws for one input or output: `count` buffers of `size`
// bytes, or, for I/O type 5, entries without memory.
struct BufferPlan {
  uint64_t size = 0;
  bool withoutMemory = false;
};

// Checks the whole request and sizes every buffer before anything is drawn.
StatusCode planBuffers(const NPUOpDesc& desc, int count, const std::vector<std::vector<int>>& seqlens_hwc, bool isInput,
                       std::vector<BufferPlan>& plans);

// Returns every non-null buffer of the list to the pool (a pointer the pool
// does not hold is logged and skipped) and empties the list. Allocates
// nothing: releases must work when memory has run out.
template <typename Allocator, typename Entry>
void releaseBufferList(MemoryPool<Allocator>& pool, std::vector<Entry>& list) {
  static_assert(std::is_base_of_v<Buffer, Entry>);
  for (const Entry& entry : list) {
    if (entry.data != nullptr) pool.freeHostMemory(entry.data);
  }
  list.clear();
}

// The same for every list of `lists`, which it empties.
template <typename Allocator, typename Entry>
StatusCode releaseBufferLists(MemoryPool<Allocator>& pool, std::vector<std::vector<Entry>>& lists) {
  for (std::vector<Entry>& list : lists) releaseBufferList(pool, list);
  lists.clear();
  return StatusCode::OK;
}

// `buffer` as an entry of a list; a BufferWithStatus gets a new pending status.
template <typename Entry>
Entry pendingEntry(const Buffer& buffer) {
  if constexpr (std::is_same_v<Entry, Buffer>) {
    return buffer;
  } else {
    return BufferWithStatus(buffer, false);
  }
}

// One list per input (or output) of the bundle, in designation order, each with
// `count` buffers from the pool. Entry is Buffer or BufferWithStatus (each with
// its own pending status; the entries of an I/O type 5 list share one). On any
// failure, out of memory included (BadAlloc), every buffer drawn by the call
// goes back and the result is empty; so it does before any other exception
// (an allocator's own) leaves the call.
template <typename Entry, typename Allocator>
std::vector<std::vector<Entry>> acquireBufferss(MemoryPool<Allocator>& pool, const NPUOpDesc& desc, int count,
                                                const std::vector<std::vector<int>>& seqlens_hwc, bool isInput,
                                                StatusCode& sc) {
  static_assert(std::is_same_v<Entry, Buffer> || std::is_same_v<Entry, BufferWithStatus>);
  std::vector<std::vector<Entry>> lists;
  try {
    std::vector<BufferPlan> plans;
    sc = planBuffers(desc, count, seqlens_hwc, isInput, plans);
    if (sc != StatusCode::OK) return {};
    lists.resize(plans.size());
    for (size_t i = 0; i < plans.size(); ++i) {
      const Buffer empty{nullptr, plans[i].size};
      if (plans[i].withoutMemory) {
        lists[i].assign(count, pendingEntry<Entry>(empty));
        continue;
      }
      lists[i].reserve(count);
      for (int n = 0; n < count; ++n) {
        // Made before its memory is drawn, and kept in reserved room after:
        // nothing can fail between the draw and the list that owns it.
        Entry entry = pendingEntry<Entry>(empty);
        void* memory = nullptr;
        const StatusCode drawn = pool.allocateHostMemory(&memory, plans[i].size);
        if (drawn != StatusCode::OK) {
          releaseBufferLists(pool, lists);
          sc = drawn;
          return {};
        }
        entry.data = static_cast<uint8_t*>(memory);
        lists[i].push_back(std::move(entry));
      }
    }
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Failed to acquire {} buffer(s) per {} - out of memory.", count, isInput ? "input" : "output");
    releaseBufferLists(pool, lists);
    sc = StatusCode::BadAlloc;
    return {};
  } catch (...) {
    releaseBufferLists(pool, lists);
    throw;
  }
  sc = StatusCode::OK;
  return lists;
}

// Process-wide id counter: the first call returns 1.
uint64_t nextAllocationId();

}  // namespace vantorel
