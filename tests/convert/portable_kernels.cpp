// Built with -ffp-contract=off, like the kernel files: the remainder's two
// roundings must stay two.
#include "portable_kernels.h"

#include <cmath>
#include <cstring>

#include "convert/simd/half_precision.h"

// block_loops.h is read with this namespace name, so its loops are instantiated in
// vantorel::portable64 beside the scalar level structs below.
#define NQ_KERNEL_NAMESPACE portable64
#include "convert/simd/block_loops.h"

namespace vantorel::portable64 {
namespace {

constexpr int kBlock = 64;
// Process-wide totals; nothing here resets them, they only grow.
long gStreamingBlocks = 0;
long gMisalignedStreamingBlocks = 0;

// Counts a block only when the loops chose streaming; a destination off a 64-byte boundary is
// counted again separately, since a streaming store would fault there.
void noteStore(const void* p, bool stream) {
  if (!stream) return;
  ++gStreamingBlocks;
  if (!isAlignedTo(p, 64)) ++gMisalignedStreamingBlocks;
}

struct Multipliers {
  // As wide as AVX2's vectors, so that the multiplier table here repeats as it does there.
  static constexpr int kLanes = 8;
  float scale[kBlock];
  float zero[kBlock];

  // Per-tensor form: every lane gets the same scale and zero point.
  static Multipliers broadcast(float s, float zeroPoint) {
    Multipliers m;
    for (int k = 0; k < kBlock; ++k) {
      m.scale[k] = s;
      m.zero[k] = zeroPoint;
    }
    return m;
  }

  // Per-channel form: reads kBlock scales from the pattern; with no zero points every offset is 0.
  static Multipliers load(const float* scales, const float* zeroPoints) {
    Multipliers m;
    for (int k = 0; k < kBlock; ++k) {
      m.scale[k] = scales[k];
      m.zero[k] = zeroPoints != nullptr ? zeroPoints[k] : 0.0f;
    }
    return m;
  }
};

// The bulk rule: x·s + 0.5 in one rounding, limited (a NaN to the lower bound), floored.
float fusedFloor(float x, float s, float lo, float hi) {
  // Example: x = 1.2, s = 10 gives 12.5 in one rounding and floor 12. !(v > lo) is also true for
  // NaN, so NaN lands on lo.
  const float v = std::fma(x, s, 0.5f);
  return std::floor(!(v > lo) ? lo : v > hi ? hi : v);
}

struct QuantizeLevel {
  static constexpr int kBlock = portable64::kBlock;
  static constexpr int kHalfBlock = 16;
  static constexpr size_t kStreamBytes = 64;
  template <bool kAsym>
  static void quantizeInt8(int8_t* dst, const float* src, const Multipliers& m, bool stream) {
    noteStore(dst, stream);
    for (int k = 0; k < kBlock; ++k) {
      // Asymmetric codes are limited to the int16 range first and to int8 only after the zero
      // point: x·s = -200 with zero point 100 gives -100, where clamping to -128 first would give
      // -28.
      float q = fusedFloor(src[k], m.scale[k], kAsym ? -32768.0f : -128.0f, kAsym ? 32767.0f : 127.0f);
      if (kAsym) q += m.zero[k];
      dst[k] = static_cast<int8_t>(q < -128.0f ? -128.0f : q > 127.0f ? 127.0f : q);
    }
  }

  static void quantizeBInt16(int8_t* hi, int8_t* lo, const float* src, const Multipliers& m, bool stream) {
    noteStore(hi, stream);
    noteStore(lo, stream);
    for (int k = 0; k < kBlock; ++k) {
      // The bound 32639 keeps the high byte in range: (32639 + 128) >> 8 = 127, while 32640 would
      // give 128.
      const int w = static_cast<int>(fusedFloor(src[k], m.scale[k], -32768.0f, 32639.0f));
      // Rounds w to the nearest multiple of 256 by an arithmetic shift: w = 300 gives h = 1 and
      // low byte 44; w = -32768 gives h = -128 and low byte 0, so the low byte stays in [-128,
      // 127].
      const int h = (w + 128) >> 8;
      hi[k] = static_cast<int8_t>(h);
      lo[k] = static_cast<int8_t>(w - 256 * h);
    }
  }

  // Copies one 64-byte line of already converted bytes and always counts it as a streaming store.
  static void streamLine(int8_t* dst, const int8_t* src) {
    noteStore(dst, true);
    std::memcpy(dst, src, 64);
  }

  static void floatToHalfBlock(uint16_t* dst, const float* src) { floatToHalf(dst, src, kHalfBlock); }

  // Nothing to wait for: no non-temporal stores are issued in this scalar level.
  static void fence() {}
};

struct DequantizeLevel {
  static constexpr int kBlock = portable64::kBlock;
  static constexpr int kHalfBlock = 16;
  static constexpr size_t kStreamBytes = 64;
  template <bool kAsym>
  static void dequantizeInt8(float* dst, const int8_t* src, const Multipliers& m, bool stream) {
    noteStore(dst, stream);
    // (src - z)·s with the subtraction in float; the difference of two int8 codes is exact there.
    for (int k = 0; k < kBlock; ++k) dst[k] = (static_cast<float>(src[k]) - (kAsym ? m.zero[k] : 0.0f)) * m.scale[k];
  }

  static void dequantizeBInt16(float* dst, const int8_t* hi, const int8_t* lo, const Multipliers& m, bool stream) {
    noteStore(dst, stream);
    // Rebuilds w = 256·high + low, exact in float, then scales it.
    for (int k = 0; k < kBlock; ++k) dst[k] = static_cast<float>(256 * hi[k] + lo[k]) * m.scale[k];
  }

  static void halfToFloatBlock(float* dst, const uint16_t* src, bool stream) {
    noteStore(dst, stream);
    halfToFloat(dst, src, kHalfBlock);
  }

  static void flipSignBlock(uint8_t* dst, const uint8_t* src, bool stream) {
    noteStore(dst, stream);
    // XOR 0x80 maps between uint8 and int8 codes: 0x00 becomes -128 as int8, 0x80 becomes 0.
    for (int k = 0; k < kBlock; ++k) dst[k] = static_cast<uint8_t>(src[k] ^ 0x80);
  }

  static void fence() {}
};

}  // namespace
}  // namespace vantorel::portable64

#include "convert/simd/dequantize_kernels.inc"
#include "convert/simd/quantize_kernels.inc"

namespace nq_convert_test {

const vantorel::KernelTableRow& portableKernelRow() {
// Expands to one pointer per conversion family, each the portable64 instantiation of that family's
// kernel.
#define NQ_PORTABLE_ENTRY(Family, name) &vantorel::portable64::name,
  // Built once on first use. The row is labelled AVX-512 with block 64, so the shared loops take
  // the AVX-512 structure. It requires no CPU feature, and every transpose entry is left empty.
  static const vantorel::KernelTableRow row{vantorel::SimdLevel::AVX512,
                                            "portable64",
                                            64,
                                            0,
                                            {NQ_CONVERSION_FAMILIES(NQ_PORTABLE_ENTRY)},
                                            {},
                                            {},
                                            {},
                                            {}};
#undef NQ_PORTABLE_ENTRY
  return row;
}

long streamingBlocks() { return vantorel::portable64::gStreamingBlocks; }
long misalignedStreamingBlocks() { return vantorel::portable64::gMisalignedStreamingBlocks; }

}  // namespace nq_convert_test
