#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantorel::usb_test {

// The bytes of one on-chip write of one writer, told apart from every other
// writer's and round's; shared by the tests and the writer program.
inline std::vector<uint8_t> writerPattern(size_t size, int writer, int round) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(writer * 61 + round * 7 + i + (i >> 8));
  return bytes;
}

}  // namespace vantorel::usb_test
