#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "nqruntime/export.h"

namespace vantorel {

class PinnedMemoryImpl;
struct PinnedMemoryAccess;

// Host memory that aliases a range of device memory (T = float or uint8_t).
// Copies share one buffer. A buffer allocated by an accelerator goes back to
// it with the last handle; when the accelerator goes first, the buffer becomes
// unusable: data() null, isAvailable() false, shape() empty, size() 0. A
// moved-from handle answers the same way.
template <typename T>
class NQ_API PinnedMemory {
 public:
  // A buffer over memory the application already has: nothing is checked,
  // allocated or ever freed by the runtime.
  PinnedMemory(const std::vector<int64_t>& shape, uint64_t device_address, void* host_pointer);

  PinnedMemory(const PinnedMemory&) = default;
  PinnedMemory(PinnedMemory&&) noexcept = default;
  PinnedMemory& operator=(const PinnedMemory&) = default;
  PinnedMemory& operator=(PinnedMemory&&) noexcept = default;
  ~PinnedMemory() = default;

  T* data() const;
  bool isAvailable() const;
  const std::vector<int64_t>& shape() const;
  // In bytes.
  size_t size() const;

 private:
  friend struct PinnedMemoryAccess;
  explicit PinnedMemory(std::shared_ptr<PinnedMemoryImpl> impl);

  std::shared_ptr<PinnedMemoryImpl> impl_;
};

extern template class PinnedMemory<float>;
extern template class PinnedMemory<uint8_t>;

}  // namespace vantorel
