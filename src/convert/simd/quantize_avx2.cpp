// AVX2 quantisation kernels: blocks of 32 floats as four vectors of eight,
// fused multiply-add, floor, saturating packs.
#include <immintrin.h>

#include "convert/simd/half_precision.h"
#include "convert/simd/kernels.h"

#define NQ_KERNEL_NAMESPACE avx2
#include "convert/simd/block_loops.h"
#include "convert/simd/vectors_avx2.h"

namespace vantorel::avx2 {
namespace {

struct QuantizeLevel {
  static constexpr int kBlock = 32;
  static constexpr int kHalfBlock = 8;
  static constexpr size_t kStreamBytes = 32;

  // floor(x·s + 0.5) with one rounding, as 32-bit integers that the
  // saturating packs narrow to the code range. Only the upper bound needs a
  // clamp: the conversion turns values beyond 32 bits into the smallest
  // integer, right for those below the range, and min turns NaN into `hi`.
  static __m256i roundedCodes(const float* src, const Multipliers& m, int v, float hi) {
    const __m256 t = _mm256_fmadd_ps(_mm256_loadu_ps(src + 8 * v), m.scale[v], _mm256_set1_ps(0.5f));
    return _mm256_cvtps_epi32(_mm256_floor_ps(_mm256_min_ps(t, _mm256_set1_ps(hi))));
  }

  // Two vectors of rounded values limited to 16 bits by the first pack; for
  // asymmetric codes the zero points follow with 16-bit saturation, which
  // after the final pack gives the same code as adding them exactly.
  template <bool kAsym>
  static __m256i pairOfCodes(const float* src, const Multipliers& m, int v) {
    const __m256i w = _mm256_packs_epi32(roundedCodes(src, m, v, kAsym ? 32767.0f : 127.0f),
                                         roundedCodes(src, m, v + 1, kAsym ? 32767.0f : 127.0f));
    if constexpr (!kAsym) return w;
    return _mm256_adds_epi16(w, _mm256_packs_epi32(_mm256_cvtps_epi32(m.zero[v]), _mm256_cvtps_epi32(m.zero[v + 1])));
  }

  // The packs work within 128-bit lanes; this restores element order.
  static __m256i inOrder(__m256i packed) {
    return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  }

  static void store(int8_t* dst, __m256i v, bool stream) {
    if (stream) {
      _mm256_stream_si256(reinterpret_cast<__m256i*>(dst), v);
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
    }
  }

  template <bool kAsym>
  static void quantizeInt8(int8_t* dst, const float* src, const Multipliers& m, bool stream) {
    store(dst, inOrder(_mm256_packs_epi16(pairOfCodes<kAsym>(src, m, 0), pairOfCodes<kAsym>(src, m, 2))), stream);
  }

  static void quantizeBInt16(int8_t* hi, int8_t* lo, const float* src, const Multipliers& m, bool stream) {
    const __m256i w01 = _mm256_packs_epi32(roundedCodes(src, m, 0, 32639.0f), roundedCodes(src, m, 1, 32639.0f));
    const __m256i w23 = _mm256_packs_epi32(roundedCodes(src, m, 2, 32639.0f), roundedCodes(src, m, 3, 32639.0f));
    // h = (w + 128) >> 8 cannot overflow: w <= 32639. l = w - 256·h lies in
    // [-128, 127], so its byte is w's low byte: masked and packed unsigned.
    const __m256i bias = _mm256_set1_epi16(128);
    const __m256i lowByte = _mm256_set1_epi16(0xFF);
    const __m256i h01 = _mm256_srai_epi16(_mm256_add_epi16(w01, bias), 8);
    const __m256i h23 = _mm256_srai_epi16(_mm256_add_epi16(w23, bias), 8);
    store(hi, inOrder(_mm256_packs_epi16(h01, h23)), stream);
    store(lo, inOrder(_mm256_packus_epi16(_mm256_and_si256(w01, lowByte), _mm256_and_si256(w23, lowByte))), stream);
  }

  // 64 bytes from anywhere to a line boundary, bypassing the cache.
  static void streamLine(int8_t* dst, const int8_t* src) {
    for (int h = 0; h < 2; ++h) {
      _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + 32 * h),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32 * h)));
    }
  }

  static void floatToHalfBlock(uint16_t* dst, const float* src) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm256_cvtps_ph(_mm256_loadu_ps(src), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }

  static void fence() { _mm_sfence(); }
};

}  // namespace
}  // namespace vantorel::avx2

#include "convert/simd/quantize_kernels.inc"
