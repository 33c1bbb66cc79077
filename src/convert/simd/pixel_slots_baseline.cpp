// Baseline pixel slots: one exact copy of three bytes per pixel. (The AVX2
// level uses these too: it has no store or load that leaves out single bytes.)
#include <cstring>

#include "convert/simd/kernels.h"

namespace vantorel::baseline {

void spreadPixelSlots(uint8_t* slots, const uint8_t* packed, size_t pixels) {
#pragma GCC unroll 4
  for (size_t p = 0; p < pixels; ++p) std::memcpy(slots + 4 * p, packed + 3 * p, 3);
}

void gatherPixelSlots(uint8_t* packed, const uint8_t* slots, size_t pixels) {
#pragma GCC unroll 4
  for (size_t p = 0; p < pixels; ++p) std::memcpy(packed + 3 * p, slots + 4 * p, 3);
}

}  // namespace vantorel::baseline
