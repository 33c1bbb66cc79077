#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "accelerator/accelerator_cell.h"
#include "nqruntime/pinned_memory.h"
#include "nqruntime/types.h"
#include "platform/process_fork.h"

namespace vantorel {

// The shared state behind every handle of one pinned buffer: a fixed
// description (shape, size, device address, host pointer) and an availability
// state under a mutex, so the buffer is never torn down under a user.
//
// States: 1 free, 2 claimed by one user, 0 unusable (for good). A claim is
// exclusive: two requests writing one mapped buffer would corrupt each other.
// A forked child's copy is inherited(): it is never used or destroyed there.
class PinnedMemoryImpl : public platform::ProcessBound {
 public:
  static constexpr uint32_t kUnusable = 0;
  static constexpr uint32_t kFree = 1;
  static constexpr uint32_t kInUse = 2;

  // Over memory the application has; the runtime never frees it.
  static std::shared_ptr<PinnedMemoryImpl> applicationOwned(std::vector<int64_t> shape, uint64_t deviceAddress,
                                                            void* host, DataType type);
  // Model memory an accelerator allocated and mapped; goes back to it through
  // `owner` when the last handle goes.
  static std::shared_ptr<PinnedMemoryImpl> allocated(std::shared_ptr<AcceleratorCell> owner,
                                                     std::vector<int64_t> shape, uint64_t deviceAddress,
                                                     uint64_t size, DataType type, void* host);
  // What a failed allocation hands out: unusable, keeping the requested shape.
  static std::shared_ptr<PinnedMemoryImpl> unusable(std::vector<int64_t> shape);

  PinnedMemoryImpl(const PinnedMemoryImpl&) = delete;
  PinnedMemoryImpl& operator=(const PinnedMemoryImpl&) = delete;
  // A buffer still usable and not the application's goes back to its accelerator.
  ~PinnedMemoryImpl();

  // Claims a free buffer: (this, true); unusable or already claimed: (null, false).
  std::pair<PinnedMemoryImpl*, bool> tryAcquire();
  // Ends a claim and wakes the waiters. A release without a claim is ignored (false).
  bool release();
  // Waits until no claim is left, then makes the buffer unusable.
  void waitIdleAndInvalidate();

  bool isAvailable();
  // The fields below are reported only while the buffer is usable.
  void* data();
  const std::vector<int64_t>* shape();
  uint64_t size();

  uint32_t state();
  uint32_t users();
  uint64_t deviceAddress() const { return device_address_; }
  DataType dataType() const { return data_type_; }
  bool applicationOwnedMemory() const { return application_owned_; }

 private:
  PinnedMemoryImpl(std::shared_ptr<AcceleratorCell> owner, std::vector<int64_t> shape, uint64_t deviceAddress,
                   uint64_t size, DataType type, void* host, uint32_t state, bool applicationOwned);

  const std::shared_ptr<AcceleratorCell> owner_;
  const std::vector<int64_t> shape_;
  const uint64_t device_address_;
  const uint64_t size_;
  const DataType data_type_;
  void* const host_;
  std::mutex mutex_;
  std::condition_variable idle_;
  uint32_t state_;
  uint32_t users_ = 0;
  const bool application_owned_;
};

// The element type a PinnedMemory<T> carries.
template <typename T>
constexpr DataType pinnedDataType();
template <>
constexpr DataType pinnedDataType<float>() {
  return DataType::Float32;
}
template <>
constexpr DataType pinnedDataType<uint8_t>() {
  return DataType::Uint8;
}

// The runtime's way into the handles: the implementation behind one, and a
// handle over an implementation.
struct PinnedMemoryAccess {
  template <typename T>
  static const std::shared_ptr<PinnedMemoryImpl>& impl(const PinnedMemory<T>& handle) {
    return handle.impl_;
  }
  template <typename T>
  static PinnedMemory<T> wrap(std::shared_ptr<PinnedMemoryImpl> impl) {
    return PinnedMemory<T>(std::move(impl));
  }
};

}  // namespace vantorel
