#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "nqruntime/export.h"
#include "nqruntime/status_code.h"

namespace vantorel {

namespace internal {

// The memory behind a host array: a shared owner (empty for a view of memory
// someone else owns) and the address of the first element.
class NQ_API NDArrayData {
 public:
  NDArrayData();
  // Views `p` without owning it.
  explicit NDArrayData(void* p);
  // Shares `owner`; the address is the owner's pointer (an aliasing owner
  // thus gives an address inside the block it keeps alive).
  explicit NDArrayData(std::shared_ptr<void> owner);
  // `bytes` bytes aligned to 32, owned. OK, or BadAlloc with a null address
  // for a negative size or a failed allocation; 0 bytes allocate nothing.
  NDArrayData(int64_t bytes, StatusCode& status);

  NDArrayData(const NDArrayData& other);
  NDArrayData(NDArrayData&& other) noexcept;
  NDArrayData& operator=(const NDArrayData& other);
  NDArrayData& operator=(NDArrayData&& other) noexcept;
  ~NDArrayData();

  void* data() const;

 private:
  std::shared_ptr<void> owner_;
  void* data_ = nullptr;
};

// The product of the extents, false when one is negative or the product does
// not fit a signed 64-bit count.
inline bool elementCountOf(const std::vector<int64_t>& shape, int64_t& count) {
  int64_t product = 1;
  for (const int64_t extent : shape) {
    if (extent < 0 || __builtin_mul_overflow(product, extent, &product)) return false;
  }
  count = product;
  return true;
}

}  // namespace internal

// A row-major host array of T (float, int8_t or uint8_t). Copies share the
// memory. An array whose memory could not be had is the default array: count
// 0, null data, empty shape.
template <typename T>
class NDArray {
 public:
  NDArray() = default;

  // Owned, 32-byte aligned memory for `shape`. OK, or BadAlloc (a negative
  // extent, a count or byte size past 64 bits, no memory) with the default array.
  NDArray(const std::vector<int64_t>& shape, StatusCode& status) {
    int64_t count = 0;
    // An impossible size reaches the allocation as -1, which refuses it with its line.
    const bool valid =
        internal::elementCountOf(shape, count) && count <= INT64_MAX / static_cast<int64_t>(sizeof(T));
    internal::NDArrayData memory(valid ? count * static_cast<int64_t>(sizeof(T)) : -1, status);
    if (status != StatusCode::OK) return;
    count_ = count;
    memory_ = std::move(memory);
    shape_ = shape;
  }

  // A view of caller memory, which must hold the shape's elements and outlive
  // the array. A shape without a valid count gives count 0, which no request accepts.
  NDArray(T* data, const std::vector<int64_t>& shape) : memory_(static_cast<void*>(data)), shape_(shape) {
    if (!internal::elementCountOf(shape, count_)) count_ = 0;
  }

  // Shared memory holding the shape's elements.
  NDArray(internal::NDArrayData memory, const std::vector<int64_t>& shape)
      : memory_(std::move(memory)), shape_(shape) {
    if (!internal::elementCountOf(shape, count_)) count_ = 0;
  }

  NDArray(const NDArray&) = default;
  NDArray& operator=(const NDArray&) = default;
  // A moved-from array is the default array: no count left over without memory.
  NDArray(NDArray&& other) noexcept
      : count_(std::exchange(other.count_, 0)), memory_(std::move(other.memory_)), shape_(std::move(other.shape_)) {
    other.memory_ = internal::NDArrayData();
    other.shape_.clear();
  }
  NDArray& operator=(NDArray&& other) noexcept {
    if (this != &other) {
      count_ = std::exchange(other.count_, 0);
      memory_ = std::move(other.memory_);
      shape_ = std::move(other.shape_);
      other.memory_ = internal::NDArrayData();
      other.shape_.clear();
    }
    return *this;
  }
  ~NDArray() = default;

  T* data() const { return static_cast<T*>(memory_.data()); }
  int64_t size() const { return count_; }
  const std::vector<int64_t>& shape() const { return shape_; }

 private:
  int64_t count_ = 0;
  internal::NDArrayData memory_;
  std::vector<int64_t> shape_;
};

}  // namespace vantorel
