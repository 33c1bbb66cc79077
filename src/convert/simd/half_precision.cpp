// The scalar half-precision conversions: the baseline level's kernels and the
// tails of the vector levels. Compiled for plain x86-64.
#include "convert/simd/half_precision.h"

#include <cstring>

namespace vantorel {
namespace {

uint32_t halfBitsToFloatBits(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1Fu;
  const uint32_t mantissa = h & 0x3FFu;
  if (exponent == 31) return sign | 0x7F800000u | (mantissa << 13);
  if (exponent != 0) return sign | ((static_cast<uint32_t>(h & 0x7FFFu) + 0x1C000u) << 13);
  if (mantissa == 0) return sign;
  // Subnormal: normalise, one exponent step down per shift after the first.
  uint32_t m = mantissa << 1;
  uint32_t shifts = 0;
  while ((m & 0x400u) == 0) {
    m <<= 1;
    ++shifts;
  }
  return sign | ((112u - shifts) << 23) | ((m & 0x3FFu) << 13);
}

uint16_t floatBitsToHalfBits(uint32_t f) {
  const uint32_t sign = (f >> 16) & 0x8000u;
  const uint32_t e = (f >> 23) & 0xFFu;
  const uint32_t m = f & 0x7FFFFFu;
  if (e >= 143) {
    if (e == 255 && m != 0) {
      const uint32_t payload = m >> 13;
      return static_cast<uint16_t>(sign | 0x7C00u | (payload != 0 ? payload : 1u));
    }
    return static_cast<uint16_t>(sign | 0x7C00u);
  }
  if (e >= 113) {
    // Round half to even: a tie with an even kept bit stays; a carry moves into the exponent.
    const uint32_t rounded = (m & 0x3FFFu) == 0x1000u ? m : m + 0x1000u;
    return static_cast<uint16_t>(sign | ((rounded >> 13) + ((e - 112) << 10)));
  }
  if (e >= 102) {
    uint32_t d = (m | 0x800000u) >> (113 - e);
    // Bits shifted out take part in the tie test as a sticky bit.
    if (!((d & 0x3FFFu) == 0x1000u && (m & 0x7FFu) == 0)) d += 0x1000u;
    return static_cast<uint16_t>(sign | (d >> 13));
  }
  return static_cast<uint16_t>(sign);
}

}  // namespace

void halfToFloat(float* dst, const uint16_t* src, int count) {
  for (int i = 0; i < count; ++i) {
    const uint32_t bits = halfBitsToFloatBits(src[i]);
    std::memcpy(dst + i, &bits, sizeof(bits));
  }
}

void floatToHalf(uint16_t* dst, const float* src, int count) {
  for (int i = 0; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, src + i, sizeof(bits));
    dst[i] = floatBitsToHalfBits(bits);
  }
}

}  // namespace vantorel
