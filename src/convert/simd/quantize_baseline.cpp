// Baseline quantisation kernels: SSE2 only, blocks of 16 floats as four
// vectors of four, ordinary stores. SSE2 has neither fused multiply-add nor
// floor: the product and the addition of 0.5 are formed exactly in double
// precision and rounded to float once, which gives the fused result; floor
// is a truncation corrected where it rounded up.
#include <emmintrin.h>

#include "convert/simd/half_precision.h"
#include "convert/simd/kernels.h"

#define NQ_KERNEL_NAMESPACE baseline
#include "convert/simd/block_loops.h"
#include "convert/simd/vectors_baseline.h"

namespace vantorel::baseline {
namespace {

struct QuantizeLevel {
  static constexpr int kBlock = 16;
  static constexpr int kHalfBlock = 0;
  static constexpr size_t kStreamBytes = 0;

  // floor(x·s + 0.5) with one rounding, limited to [lo, hi], plus the zero point when asymmetric.
  template <bool kAsym>
  static __m128i roundedCodes(const float* src, const Multipliers& m, int v, float lo, float hi) {
    const __m128 x = _mm_loadu_ps(src + 4 * v);
    const __m128 s = m.scale[v];
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d low = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(x), _mm_cvtps_pd(s)), half);
    const __m128d high = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), _mm_cvtps_pd(_mm_movehl_ps(s, s))), half);
    __m128 t = _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
    // A NaN takes the lower bound: max returns its second operand then.
    t = _mm_min_ps(_mm_max_ps(t, _mm_set1_ps(lo)), _mm_set1_ps(hi));
    __m128i q = _mm_cvttps_epi32(t);
    q = _mm_add_epi32(q, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(q), t)));  // -1 where truncation rounded up
    if constexpr (kAsym) q = _mm_add_epi32(q, _mm_cvttps_epi32(m.zero[v]));
    return q;
  }

  template <bool kAsym>
  static void quantizeInt8(int8_t* dst, const float* src, const Multipliers& m, bool) {
    const float lo = kAsym ? -32768.0f : -128.0f;
    const float hi = kAsym ? 32767.0f : 127.0f;
    const __m128i q01 = _mm_packs_epi32(roundedCodes<kAsym>(src, m, 0, lo, hi), roundedCodes<kAsym>(src, m, 1, lo, hi));
    const __m128i q23 = _mm_packs_epi32(roundedCodes<kAsym>(src, m, 2, lo, hi), roundedCodes<kAsym>(src, m, 3, lo, hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packs_epi16(q01, q23));
  }

  static void quantizeBInt16(int8_t* hi, int8_t* lo, const float* src, const Multipliers& m, bool) {
    const __m128i w01 = _mm_packs_epi32(roundedCodes<false>(src, m, 0, -32768.0f, 32639.0f),
                                        roundedCodes<false>(src, m, 1, -32768.0f, 32639.0f));
    const __m128i w23 = _mm_packs_epi32(roundedCodes<false>(src, m, 2, -32768.0f, 32639.0f),
                                        roundedCodes<false>(src, m, 3, -32768.0f, 32639.0f));
    // h = (w + 128) >> 8 cannot overflow: w <= 32639. l = w - 256·h.
    const __m128i bias = _mm_set1_epi16(128);
    const __m128i h01 = _mm_srai_epi16(_mm_add_epi16(w01, bias), 8);
    const __m128i h23 = _mm_srai_epi16(_mm_add_epi16(w23, bias), 8);
    const __m128i l01 = _mm_sub_epi16(w01, _mm_slli_epi16(h01, 8));
    const __m128i l23 = _mm_sub_epi16(w23, _mm_slli_epi16(h23, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hi), _mm_packs_epi16(h01, h23));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lo), _mm_packs_epi16(l01, l23));
  }

  static void floatToHalfBlock(uint16_t*, const float*) {}

  static void fence() {}
};

}  // namespace
}  // namespace vantorel::baseline

#include "convert/simd/quantize_kernels.inc"
