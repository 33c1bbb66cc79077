#pragma once

// Buffers of the conversion tests: NPU buffers of exactly a designation's
// size that end at an inaccessible page and start out 0xCD, and user memory
// with canaries on both sides.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "guarded_buffer.h"
#include "model/io_buffers.h"

namespace nq_convert_test {

constexpr uint8_t kFill = 0xCD;
constexpr size_t kCanary = 64;

// An NPU buffer of exactly the designation's size, ending at an inaccessible
// page and filled with 0xCD.
struct NpuBuffer {
  NpuBuffer(const vantorel::Designation& d, const std::vector<int>& seqlens, int64_t shrink = 0)
      : guard(bytesOf(d, seqlens)) {
    size = bytesOf(d, seqlens) - shrink;
    data = guard.place(size, GuardedBuffer::Flush::High);
    std::memset(data, kFill, size);
  }
  static uint64_t bytesOf(const vantorel::Designation& d, const std::vector<int>& s) {
    uint64_t bytes = 0;
    if (vantorel::computeNpuBufferSize(d, d.dataType, s[0], s[1], s[2], bytes) != vantorel::StatusCode::OK)
      std::abort();
    return bytes;
  }
  vantorel::Buffer buffer() const { return vantorel::Buffer{data, size}; }
  bool untouched() const {
    for (uint64_t i = 0; i < size; ++i) {
      if (data[i] != kFill) return false;
    }
    return true;
  }
  GuardedBuffer guard;
  uint8_t* data = nullptr;
  uint64_t size = 0;
};

// User memory with canaries on both sides.
template <typename T>
struct UserBuffer {
  explicit UserBuffer(size_t count) : storage(count + 2 * kCanary), count(count) {
    std::memset(storage.data(), 0xA5, storage.size() * sizeof(T));
  }
  T* data() { return storage.data() + kCanary; }
  bool canariesIntact() const {
    const auto* bytes = reinterpret_cast<const uint8_t*>(storage.data());
    const size_t tail = (kCanary + count) * sizeof(T);
    for (size_t i = 0; i < kCanary * sizeof(T); ++i) {
      if (bytes[i] != 0xA5 || bytes[tail + i] != 0xA5) return false;
    }
    return true;
  }
  bool untouched() const {
    const auto* bytes = reinterpret_cast<const uint8_t*>(storage.data());
    for (size_t i = 0; i < storage.size() * sizeof(T); ++i) {
      if (bytes[i] != 0xA5) return false;
    }
    return true;
  }
  std::vector<T> storage;
  size_t count;
};

}  // namespace nq_convert_test
