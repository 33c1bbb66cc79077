#pragma once

#include <cstddef>
#include <cstdint>

namespace nq_convert_test {

// Read-write memory between two inaccessible pages. A buffer of up to
// `capacity` bytes placed in it flush against either guard faults on any
// access before its first or after its last byte.
class GuardedBuffer {
 public:
  enum class Flush { Low, High };
  explicit GuardedBuffer(size_t capacity);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* place(size_t bytes, Flush flush);

 private:
  void* mapping_ = nullptr;
  size_t mappingBytes_ = 0;
  uint8_t* begin_ = nullptr;
  size_t usable_ = 0;
};

}  // namespace nq_convert_test
