/*
 * Scalar reference conversions, computed element by element so the SIMD kernels can be compared
 * against them. The integer quantisers share one path: rounding input, floor, then saturation.
 * Their choice between fused and two-rounding arithmetic comes from inBulk, so whole blocks of B
 * and the remainder each get the rounding their part of a kernel uses. Half precision is converted
 * from the value (exponent, unit in the last place, rounded multiple), while the dequantisers and
 * transpose are plain index arithmetic. Per-channel functions take the channel as i % channels,
 * and channel-major ones treat each channel as one contiguous run.
 */
#include "convert_reference.h"

#include <cmath>
#include <limits>

namespace nq_ref {
namespace {

// memcpy reinterprets the bits without breaking aliasing rules.
float bitsToFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

uint32_t floatToBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  return bits;
}

// x·s + 0.5 in single precision, fused or in two roundings. This file is
// built with -ffp-contract=off, so the unfused form stays two operations.
float roundingInput(float x, float s, bool fused) {
  if (fused) return std::fma(x, s, 0.5f);
  const float product = x * s;
  return product + 0.5f;
}

// A value on a bound comes back unchanged; NaN passes through, so callers test for NaN first.
double clampTo(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

// Channel-major runs: channel j covers [j·L, (j+1)·L), L = count / channels.
template <class Element>
void forChannelRuns(int channels, int count, Element&& element) {
  if (channels <= 0) return;
  // Elements past channels·L are never visited when count does not divide: count 10 over 3
  // channels gives L = 3 and skips element 9.
  const int perChannel = count / channels;
  for (int j = 0; j < channels; ++j) {
    for (int i = j * perChannel; i < (j + 1) * perChannel; ++i) element(i, j);
  }
}

}  // namespace

bool inBulk(int i, int start, int end, int blockSize) {
  // A zero or negative block size puts every element in the remainder, so all take two roundings.
  if (blockSize <= 0) return false;
  // Example: start 0, end 70, B 16 makes elements 0 to 63 the bulk and 64 to 69 the remainder.
  return i < start + blockSize * ((end - start) / blockSize);
}

int8_t quantizeInt8(float x, float s, int zeroPoint, bool fused) {
  const float v = roundingInput(x, s, fused);
  // A NaN rounding input gives code 0.
  if (std::isnan(v)) return 0;
  // Floor and zero point are applied in double and saturated once: x·s = 130.2 with zero point -10
  // gives floor(130.7) - 10 = 120.
  const double q = clampTo(std::floor(static_cast<double>(v)) + zeroPoint, -128.0, 127.0);
  return static_cast<int8_t>(q);
}

void quantizeBInt16(float x, float s, bool fused, int8_t& hi, int8_t& lo) {
  const float v = roundingInput(x, s, fused);
  const double w = std::isnan(v) ? 0.0 : clampTo(std::floor(static_cast<double>(v)), -32768.0, 32639.0);
  // h = floor((w + 128) / 256): w = 300 gives h = 1 and lo = 44, and the bound 32639 keeps h at
  // most 127.
  const double h = std::floor((w + 128.0) / 256.0);
  hi = static_cast<int8_t>(h);
  lo = static_cast<int8_t>(w - 256.0 * h);
}

// Exponent field all ones with a nonzero mantissa; with mantissa 0 the same exponent is infinity.
bool isHalfNaN(uint16_t h) { return (h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0; }

uint16_t floatToHalf(float x) {
  const uint32_t bits = floatToBits(x);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  if (std::isnan(x)) {
    // Keeps the top ten mantissa bits; when they are all zero the mantissa is forced to 1 so the
    // half stays a NaN and does not become infinity.
    const uint32_t top = (bits & 0x7FFFFFu) >> 13;
    return static_cast<uint16_t>(sign | 0x7C00u | (top != 0 ? top : 1u));
  }
  const double a = std::fabs(static_cast<double>(x));
  // 65520 lies halfway between 65504 and 2^16 and rounds to the even 2^16: infinity.
  if (a >= 65520.0) return static_cast<uint16_t>(sign | 0x7C00u);
  // Zero keeps its sign: -0.0f becomes 0x8000.
  if (a == 0.0) return sign;
  int exponent2 = 0;
  std::frexp(a, &exponent2);            // a = f·2^exponent2, f in [0.5, 1)
  int e = exponent2 - 1;                // a in [2^e, 2^(e+1))
  if (e < -14) e = -14;                 // subnormal halves share the smallest exponent
  const double ulp = std::ldexp(1.0, e - 10);
  // Example: a = 1.0 gives exponent2 1, e 0, ulp 2^-10 and q 1024, so the half is (15 << 10) + 0 =
  // 0x3C00.
  const double q = std::nearbyint(a / ulp);  // ties to even in the default rounding mode
  // The smallest subnormal 2^-24 has e clamped to -14, ulp 2^-24 and q 1, giving 0x0001; q = 1024
  // at e = -14 is the smallest normal and goes on to give (1 << 10) + 0 = 0x0400.
  if (e == -14 && q < 1024.0) return static_cast<uint16_t>(sign | static_cast<uint16_t>(q));
  // q may reach 2048: the carry then lands in the exponent field.
  return static_cast<uint16_t>(sign + ((e + 15) << 10) + static_cast<int>(q - 1024.0));
}

float halfToFloat(uint16_t h) {
  const bool negative = (h & 0x8000u) != 0;
  const int exponent = (h >> 10) & 0x1F;
  const int mantissa = h & 0x3FF;
  // Exponent 31 is infinity with mantissa 0, otherwise NaN, whose ten mantissa bits move to the
  // top of the float mantissa.
  if (exponent == 31) {
    if (mantissa == 0) return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    return bitsToFloat((negative ? 0x80000000u : 0u) | 0x7F800000u | (static_cast<uint32_t>(mantissa) << 13));
  }
  // Subnormals are mantissa·2^-24; normals restore the implicit 1 as 1024 + mantissa scaled by
  // 2^(exponent - 25), so exponent 15 with mantissa 0 gives 1024·2^-10 = 1.
  const double magnitude = exponent == 0 ? std::ldexp(static_cast<double>(mantissa), -24)
                                         : std::ldexp(1024.0 + mantissa, exponent - 25);
  return static_cast<float>(negative ? -magnitude : magnitude);
}

void quantizeFloat16(uint16_t* dst, const float* src, int count) {
  for (int i = 0; i < count; ++i) dst[i] = floatToHalf(src[i]);
}

void quantizeInt8PerTensor(int8_t* dst, const float* src, float scale, int count, int8_t zeroPoint, bool asymmetric,
                           int blockSize) {
  for (int i = 0; i < count; ++i) {
    // Only the asymmetric form applies the zero point; block membership counts from the tensor
    // start.
    dst[i] = quantizeInt8(src[i], scale, asymmetric ? zeroPoint : 0, inBulk(i, 0, count, blockSize));
  }
}

void quantizeInt8PerChannel(int8_t* dst, const float* src, const float* scales, int channels, int count,
                            const int8_t* zeroPoints, bool asymmetric, int blockSize) {
  for (int i = 0; i < count; ++i) {
    // The channel varies fastest: element i belongs to channel i % channels.
    const int c = i % channels;
    dst[i] = quantizeInt8(src[i], scales[c], asymmetric ? zeroPoints[c] : 0, inBulk(i, 0, count, blockSize));
  }
}

void quantizeInt8ChannelMajor(int8_t* dst, const float* src, const float* scales, int channels, int count,
                              const int8_t* zeroPoints, bool asymmetric, int blockSize) {
  if (channels <= 0) return;
  // Each channel is its own run of count / channels elements, so bulk and remainder restart at
  // each channel's start.
  const int perChannel = count / channels;
  for (int j = 0; j < channels; ++j) {
    const int start = j * perChannel;
    const int end = start + perChannel;
    for (int i = start; i < end; ++i) {
      dst[i] = quantizeInt8(src[i], scales[j], asymmetric ? zeroPoints[j] : 0, inBulk(i, start, end, blockSize));
    }
  }
}

void quantizeBInt16PerTensor(int8_t* dst, const float* src, float scale, int count, int planeOffset, int blockSize) {
  for (int i = 0; i < count; ++i) {
    // The high byte goes to dst[i] and the low byte to dst[planeOffset + i], two planes in one
    // buffer.
    quantizeBInt16(src[i], scale, inBulk(i, 0, count, blockSize), dst[i], dst[planeOffset + i]);
  }
}

void quantizeBInt16PerChannel(int8_t* dst, const float* src, const float* scales, int channels, int count,
                              int planeOffset, int blockSize) {
  for (int i = 0; i < count; ++i) {
    quantizeBInt16(src[i], scales[i % channels], inBulk(i, 0, count, blockSize), dst[i], dst[planeOffset + i]);
  }
}

void quantizeBInt16ChannelMajor(int8_t* dst, const float* src, const float* scales, int channels, int count,
                                int planeOffset, int blockSize) {
  if (channels <= 0) return;
  const int perChannel = count / channels;
  for (int j = 0; j < channels; ++j) {
    const int start = j * perChannel;
    const int end = start + perChannel;
    for (int i = start; i < end; ++i) {
      quantizeBInt16(src[i], scales[j], inBulk(i, start, end, blockSize), dst[i], dst[planeOffset + i]);
    }
  }
}

void dequantizeFloat16(float* dst, const uint16_t* src, int count) {
  for (int i = 0; i < count; ++i) dst[i] = halfToFloat(src[i]);
}

void dequantizeInt8PerTensor(float* dst, const int8_t* src, float scale, int count, int8_t zeroPoint,
                             bool asymmetric) {
  const int z = asymmetric ? zeroPoint : 0;
  // src - z is taken in int, so code -128 with zero point 127 gives -255 without wrapping.
  for (int i = 0; i < count; ++i) dst[i] = static_cast<float>(src[i] - z) * scale;
}

void dequantizeInt8PerChannel(float* dst, const int8_t* src, const float* scales, int channels, int count,
                              const int8_t* zeroPoints, bool asymmetric) {
  for (int i = 0; i < count; ++i) {
    const int c = i % channels;
    dst[i] = static_cast<float>(src[i] - (asymmetric ? zeroPoints[c] : 0)) * scales[c];
  }
}

void dequantizeInt8ChannelMajor(float* dst, const int8_t* src, const float* scales, int channels, int count,
                                const int8_t* zeroPoints, bool asymmetric) {
  forChannelRuns(channels, count, [&](int i, int j) {
    dst[i] = static_cast<float>(src[i] - (asymmetric ? zeroPoints[j] : 0)) * scales[j];
  });
}

void dequantizeBInt16PerTensor(float* dst, const int8_t* src, float scale, int count, int planeOffset) {
  // Rebuilds w = 256·high + low from the two planes before scaling.
  for (int i = 0; i < count; ++i) dst[i] = static_cast<float>(256 * src[i] + src[planeOffset + i]) * scale;
}

void dequantizeBInt16PerChannel(float* dst, const int8_t* src, const float* scales, int channels, int count,
                                int planeOffset) {
  for (int i = 0; i < count; ++i) {
    dst[i] = static_cast<float>(256 * src[i] + src[planeOffset + i]) * scales[i % channels];
  }
}

void dequantizeBInt16ChannelMajor(float* dst, const int8_t* src, const float* scales, int channels, int count,
                                  int planeOffset) {
  forChannelRuns(channels, count, [&](int i, int j) {
    dst[i] = static_cast<float>(256 * src[i] + src[planeOffset + i]) * scales[j];
  });
}

void flipSign(uint8_t* dst, const uint8_t* src, int count) {
  for (int i = 0; i < count; ++i) dst[i] = static_cast<uint8_t>(src[i] ^ 0x80);
}

void transpose(void* dst, const void* src, int srcRows, int srcCols, int elementBytes) {
  auto* out = static_cast<uint8_t*>(dst);
  const auto* in = static_cast<const uint8_t*>(src);
  for (int y = 0; y < srcRows; ++y) {
    for (int x = 0; x < srcCols; ++x) {
      // Offsets are computed in size_t; in a 2 x 3 source, element (y 1, x 2) lands at destination
      // 2·2 + 1 = 5.
      std::memcpy(out + (static_cast<size_t>(x) * srcRows + y) * elementBytes,
                  in + (static_cast<size_t>(y) * srcCols + x) * elementBytes, elementBytes);
    }
  }
}

}  // namespace nq_ref
