/*
 * Holds an array's storage pointer together with an optional shared owner, so that copies share
 * one block and the last copy to go releases it. Storage comes in three ways: a bare pointer that
 * nothing here owns, an existing shared owner, or a freshly allocated 32-byte-aligned block.
 */
#include "nqruntime/ndarray.h"

#include <cstdlib>

#include "core/runtime_thread.h"
#include "vcommon/log.h"

namespace vantorel::internal {

namespace {

constexpr int64_t kArrayAlignment = 32;

}  // namespace

NDArrayData::NDArrayData() = default;

NDArrayData::NDArrayData(void* p) : data_(p) {}

NDArrayData::NDArrayData(std::shared_ptr<void> owner) : owner_(std::move(owner)), data_(owner_.get()) {}

NDArrayData::NDArrayData(int64_t bytes, StatusCode& status) {
  enterRuntime();
  // aligned_alloc wants a multiple of the alignment.
  if (bytes < 0 || bytes > INT64_MAX - (kArrayAlignment - 1)) {
    SPDLOG_ERROR("Invalid array size ({} bytes).", bytes);
    status = StatusCode::BadAlloc;
    return;
  }
  // Zero bytes allocates nothing and still reports OK.
  if (bytes == 0) {
    status = StatusCode::OK;
    return;
  }
  // 100 bytes gives (100 + 31) / 32 * 32 = 128.
  const int64_t rounded = (bytes + kArrayAlignment - 1) / kArrayAlignment * kArrayAlignment;
  void* memory = std::aligned_alloc(kArrayAlignment, static_cast<size_t>(rounded));
  if (memory == nullptr) {
    SPDLOG_ERROR("Cannot allocate an array of {} bytes.", bytes);
    status = StatusCode::BadAlloc;
    return;
  }
  // The deleter pairs the block with free, which is how aligned_alloc memory is released; the
  // defaulted copy operations share this owner rather than the block.
  owner_ = std::shared_ptr<void>(memory, [](void* block) { std::free(block); });
  data_ = memory;
  status = StatusCode::OK;
}

NDArrayData::NDArrayData(const NDArrayData& other) = default;

NDArrayData::NDArrayData(NDArrayData&& other) noexcept : owner_(std::move(other.owner_)), data_(other.data_) {}

NDArrayData& NDArrayData::operator=(const NDArrayData& other) = default;

NDArrayData& NDArrayData::operator=(NDArrayData&& other) noexcept {
  if (this != &other) {
    owner_ = std::move(other.owner_);
    data_ = other.data_;
  }
  return *this;
}

NDArrayData::~NDArrayData() = default;

void* NDArrayData::data() const { return data_; }

}  // namespace vantorel::internal
