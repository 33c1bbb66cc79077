#pragma once

#include <cstddef>
#include <cstdint>

namespace vantorel::vcommon {

// A 64-bit checksum of a byte stream fed in pieces of any size: xxHash64 with
// seed 0, the same value whatever the pieces. Fast enough to run beside a
// file's write or read (several GB/s); it tells damaged or swapped files
// apart, it is no defence against a forger.
class Checksum64 {
 public:
  void update(const void* data, size_t size);
  uint64_t digest() const;

  // The checksum of one buffer.
  static uint64_t of(const void* data, size_t size);

 private:
  static constexpr size_t kStripe = 32;

  uint64_t lanes_[4] = {0x9E3779B185EBCA87ULL + 0xC2B2AE3D27D4EB4FULL, 0xC2B2AE3D27D4EB4FULL, 0,
                        0 - 0x9E3779B185EBCA87ULL};
  uint64_t total_ = 0;
  uint8_t pending_[kStripe] = {};
  size_t pendingSize_ = 0;
};

}  // namespace vantorel::vcommon
