// AVX2 dequantisation and sign-flip kernels: blocks of 32 elements as four
// vectors of eight floats; half precision through F16C.
#include <immintrin.h>

#include "convert/simd/half_precision.h"
#include "convert/simd/kernels.h"

#define NQ_KERNEL_NAMESPACE avx2
#include "convert/simd/block_loops.h"
#include "convert/simd/vectors_avx2.h"

namespace vantorel::avx2 {
namespace {

struct DequantizeLevel {
  static constexpr int kBlock = 32;
  static constexpr int kHalfBlock = 8;
  static constexpr size_t kStreamBytes = 32;

  static void store(float* dst, __m256 v, bool stream) {
    if (stream) {
      _mm256_stream_ps(dst, v);
    } else {
      _mm256_storeu_ps(dst, v);
    }
  }

  // Sixteen codes per load, the upper eight moved down to be widened: the
  // per-channel loop also loads its multipliers, and one load fewer per
  // sixteen elements is what it is short of at cache sizes.
  template <bool kAsym>
  static void dequantizeInt8(float* dst, const int8_t* src, const Multipliers& m, bool stream) {
    for (int h = 0; h < 2; ++h) {
      const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * h));
      const __m128i halves[2] = {codes, _mm_unpackhi_epi64(codes, codes)};
      for (int k = 0; k < 2; ++k) {
        const int v = 2 * h + k;
        __m256 q = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(halves[k]));
        if constexpr (kAsym) q = _mm256_sub_ps(q, m.zero[v]);
        store(dst + 8 * v, _mm256_mul_ps(q, m.scale[v]), stream);
      }
    }
  }

  // 256·hi + lo in one multiply-add of word pairs (lo, hi)·(1, 256): the
  // bytes are interleaved first and widened to words once, fewer operations
  // per element than widening both planes to 32 bits and shifting. One load
  // per plane and block: the interleave works within 128-bit lanes, so the
  // pairs of elements 0-7 and 16-23 share a register, as do 8-15 and 24-31.
  static void dequantizeBInt16(float* dst, const int8_t* hi, const int8_t* lo, const Multipliers& m, bool stream) {
    const __m256i loAndHigh = _mm256_set1_epi32(0x01000001);
    const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo));
    const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi));
    const __m256i pairs[2] = {_mm256_unpacklo_epi8(l, u), _mm256_unpackhi_epi8(l, u)};
    for (int v = 0; v < 4; ++v) {
      const __m256i p = pairs[v % 2];
      const __m128i eight = v < 2 ? _mm256_castsi256_si128(p) : _mm256_extracti128_si256(p, 1);
      const __m256i w = _mm256_madd_epi16(_mm256_cvtepi8_epi16(eight), loAndHigh);
      store(dst + 8 * v, _mm256_mul_ps(_mm256_cvtepi32_ps(w), m.scale[v]), stream);
    }
  }

  static void halfToFloatBlock(float* dst, const uint16_t* src, bool stream) {
    store(dst, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))), stream);
  }

  static void flipSignBlock(uint8_t* dst, const uint8_t* src, bool stream) {
    const __m256i v = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)),
                                       _mm256_set1_epi8(static_cast<char>(0x80)));
    if (stream) {
      _mm256_stream_si256(reinterpret_cast<__m256i*>(dst), v);
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
    }
  }

  static void fence() { _mm_sfence(); }
};

}  // namespace
}  // namespace vantorel::avx2

#include "convert/simd/dequantize_kernels.inc"
