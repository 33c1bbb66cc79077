// AVX-512 quantisation kernels: blocks of 64 floats as four vectors of
// sixteen, fused multiply-add, floor, saturating packs.
#include <immintrin.h>

#include "convert/simd/half_precision.h"
#include "convert/simd/kernels.h"

#define NQ_KERNEL_NAMESPACE avx512
#include "convert/simd/block_loops.h"
#include "convert/simd/vectors_avx512.h"

namespace vantorel::avx512 {
namespace {

struct QuantizeLevel {
  static constexpr int kBlock = 64;
  static constexpr int kHalfBlock = 16;
  static constexpr size_t kStreamBytes = 64;

  // floor(x·s + 0.5) with one rounding, as 32-bit integers that the
  // saturating packs narrow to the code range. Only the upper bound needs a
  // clamp: the conversion turns values beyond 32 bits into the smallest
  // integer, right for those below the range, and min turns NaN into `hi`.
  static __m512i roundedCodes(const float* src, const Multipliers& m, int v, float hi) {
    const __m512 t = _mm512_fmadd_ps(_mm512_loadu_ps(src + 16 * v), m.scale[v], _mm512_set1_ps(0.5f));
    return _mm512_cvt_roundps_epi32(_mm512_min_ps(t, _mm512_set1_ps(hi)), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  }

  // Two vectors of rounded values limited to 16 bits by the first pack; for
  // asymmetric codes the zero points follow with 16-bit saturation, which
  // after the final pack gives the same code as adding them exactly.
  template <bool kAsym>
  static __m512i pairOfCodes(const float* src, const Multipliers& m, int v) {
    const __m512i w = _mm512_packs_epi32(roundedCodes(src, m, v, kAsym ? 32767.0f : 127.0f),
                                         roundedCodes(src, m, v + 1, kAsym ? 32767.0f : 127.0f));
    if constexpr (!kAsym) return w;
    return _mm512_adds_epi16(w, _mm512_packs_epi32(_mm512_cvtps_epi32(m.zero[v]), _mm512_cvtps_epi32(m.zero[v + 1])));
  }

  // After two rounds of packs within 128-bit lanes, 32-bit group p of lane k
  // holds elements 4k .. 4k + 3 of vector p; this restores element order.
  static __m512i inOrder(__m512i packed) {
    return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15),
                                    packed);
  }

  static void store(int8_t* dst, __m512i v, bool stream) {
    if (stream) {
      _mm512_stream_si512(reinterpret_cast<__m512i*>(dst), v);
    } else {
      _mm512_storeu_si512(dst, v);
    }
  }

  template <bool kAsym>
  static void quantizeInt8(int8_t* dst, const float* src, const Multipliers& m, bool stream) {
    store(dst, inOrder(_mm512_packs_epi16(pairOfCodes<kAsym>(src, m, 0), pairOfCodes<kAsym>(src, m, 2))), stream);
  }

  static void quantizeBInt16(int8_t* hi, int8_t* lo, const float* src, const Multipliers& m, bool stream) {
    const __m512i w01 = _mm512_packs_epi32(roundedCodes(src, m, 0, 32639.0f), roundedCodes(src, m, 1, 32639.0f));
    const __m512i w23 = _mm512_packs_epi32(roundedCodes(src, m, 2, 32639.0f), roundedCodes(src, m, 3, 32639.0f));
    // h = (w + 128) >> 8 cannot overflow: w <= 32639. l = w - 256·h.
    const __m512i bias = _mm512_set1_epi16(128);
    const __m512i h01 = _mm512_srai_epi16(_mm512_add_epi16(w01, bias), 8);
    const __m512i h23 = _mm512_srai_epi16(_mm512_add_epi16(w23, bias), 8);
    const __m512i l01 = _mm512_sub_epi16(w01, _mm512_slli_epi16(h01, 8));
    const __m512i l23 = _mm512_sub_epi16(w23, _mm512_slli_epi16(h23, 8));
    store(hi, inOrder(_mm512_packs_epi16(h01, h23)), stream);
    store(lo, inOrder(_mm512_packs_epi16(l01, l23)), stream);
  }

  // 64 bytes from anywhere to a line boundary, bypassing the cache.
  static void streamLine(int8_t* dst, const int8_t* src) {
    _mm512_stream_si512(reinterpret_cast<__m512i*>(dst), _mm512_loadu_si512(src));
  }

  static void floatToHalfBlock(uint16_t* dst, const float* src) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                        _mm512_cvtps_ph(_mm512_loadu_ps(src), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }

  static void fence() { _mm_sfence(); }
};

}  // namespace
}  // namespace vantorel::avx512

#include "convert/simd/quantize_kernels.inc"
