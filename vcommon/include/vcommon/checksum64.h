#pragma once

#include <cstddef>
#include <cstdint>

namespace vantorel::vcommon {

// A 64-bit checksum of a byte stream fed in pieces of any size, the same
// value whatever the pieces. Built as xxHash's XXH3 is (eight lanes that
// multiply 32-bit halves of each word, mixed every 1 KiB, folded at the end)
// with constants of its own, so that it runs beside a file's write or read at
// the speed of memory (SSE2 where the machine has it). It tells damaged or
// swapped files apart; it is no defence against a forger.
class Checksum64 {
 public:
  Checksum64();

  void update(const void* data, size_t size);
  uint64_t digest() const;

  // The checksum of one buffer.
  static uint64_t of(const void* data, size_t size);

  static constexpr size_t kStripe = 64;  // bytes taken in one step
  static constexpr size_t kLanes = 8;

 private:
  void consume(const uint8_t* stripes, size_t count);

  uint64_t lanes_[kLanes];
  uint64_t total_ = 0;
  // Stripes taken since the lanes were last mixed.
  size_t stripesInBlock_ = 0;
  uint8_t pending_[kStripe] = {};
  size_t pendingSize_ = 0;
};

}  // namespace vantorel::vcommon
