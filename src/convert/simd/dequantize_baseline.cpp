// Baseline dequantisation and sign-flip kernels: SSE2 only, blocks of 16
// elements as four vectors of four floats, ordinary stores; half precision
// through the scalar conversion.
#include <emmintrin.h>

#include "convert/simd/half_precision.h"
#include "convert/simd/kernels.h"

#define NQ_KERNEL_NAMESPACE baseline
#include "convert/simd/block_loops.h"
#include "convert/simd/vectors_baseline.h"

namespace vantorel::baseline {
namespace {

// kHalfBlock and kStreamBytes are 0 here. halfToFloatBlock and fence do nothing and the stream
// flag is ignored, so halves go through the scalar conversion and every store is an ordinary one.
struct DequantizeLevel {
  static constexpr int kBlock = 16;
  static constexpr int kHalfBlock = 0;
  static constexpr size_t kStreamBytes = 0;

  // Sixteen signed bytes as four vectors of 32-bit integers, in element order.
  static void widen16(const int8_t* src, __m128i out[4]) {
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    // SSE2 has no byte sign extension. Unpacking each byte with itself puts a copy in the high
    // half of a 16-bit lane, and an arithmetic shift right by 8 brings it down with its sign: 0xFE
    // becomes 0xFEFE, then -2.
    const __m128i low = _mm_srai_epi16(_mm_unpacklo_epi8(q, q), 8);
    const __m128i high = _mm_srai_epi16(_mm_unpackhi_epi8(q, q), 8);
    // The same trick on words gives 32-bit lanes. Taking the lower and upper halves of low, then
    // of high, keeps element order: 0-3, 4-7, 8-11, 12-15.
    out[0] = _mm_srai_epi32(_mm_unpacklo_epi16(low, low), 16);
    out[1] = _mm_srai_epi32(_mm_unpackhi_epi16(low, low), 16);
    out[2] = _mm_srai_epi32(_mm_unpacklo_epi16(high, high), 16);
    out[3] = _mm_srai_epi32(_mm_unpackhi_epi16(high, high), 16);
  }

  template <bool kAsym>
  static void dequantizeInt8(float* dst, const int8_t* src, const Multipliers& m, bool) {
    __m128i q[4];
    widen16(src, q);
    for (int v = 0; v < 4; ++v) {
      // Vector v covers elements 4v to 4v+3, matching m.zero[v] and m.scale[v].
      __m128 f = _mm_cvtepi32_ps(q[v]);
      if constexpr (kAsym) f = _mm_sub_ps(f, m.zero[v]);
      _mm_storeu_ps(dst + 4 * v, _mm_mul_ps(f, m.scale[v]));
    }
  }

  static void dequantizeBInt16(float* dst, const int8_t* hi, const int8_t* lo, const Multipliers& m, bool) {
    __m128i h[4];
    __m128i l[4];
    widen16(hi, h);
    widen16(lo, l);
    for (int v = 0; v < 4; ++v) {
      // lo is sign-extended, as in the other levels, so hi 0 with lo 0x80 gives -128.
      const __m128i w = _mm_add_epi32(_mm_slli_epi32(h[v], 8), l[v]);
      _mm_storeu_ps(dst + 4 * v, _mm_mul_ps(_mm_cvtepi32_ps(w), m.scale[v]));
    }
  }

  static void halfToFloatBlock(float*, const uint16_t*, bool) {}

  static void flipSignBlock(uint8_t* dst, const uint8_t* src, bool) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    // Each of the 16 bytes is XORed with 0x80, mapping between int8 and uint8.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_xor_si128(v, _mm_set1_epi8(static_cast<char>(0x80))));
  }

  static void fence() {}
};

}  // namespace
}  // namespace vantorel::baseline

#include "convert/simd/dequantize_kernels.inc"
