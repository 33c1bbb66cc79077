// AVX-512 dequantisation and sign-flip kernels: blocks of 64 elements as four
// vectors of sixteen floats; half precision through the 512-bit conversion.
#include <immintrin.h>

#include "convert/simd/half_precision.h"
#include "convert/simd/kernels.h"

#define NQ_KERNEL_NAMESPACE avx512
#include "convert/simd/block_loops.h"
#include "convert/simd/vectors_avx512.h"

namespace vantorel::avx512 {
namespace {

// Per-block operations for this level, each handling kBlock = 64 elements as four 16-float
// vectors. The stream flag selects non-temporal stores, and fence orders those stores.
struct DequantizeLevel {
  static constexpr int kBlock = 64;
  static constexpr int kHalfBlock = 16;
  // _mm512_stream_ps and _mm512_stream_si512 need a 64-byte aligned destination.
  static constexpr size_t kStreamBytes = 64;

  static void store(float* dst, __m512 v, bool stream) {
    if (stream) {
      _mm512_stream_ps(dst, v);
    } else {
      _mm512_storeu_ps(dst, v);
    }
  }

  // Sixteen signed bytes are sign-extended to sixteen 32-bit lanes, so a byte 0xFF becomes -1.
  static __m512i widen16(const int8_t* src) {
    return _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
  }

  // Computes (q - z)·s per lane, where m holds the zero point and scale for each of the four
  // vectors. kAsym drops the subtraction at compile time for symmetric scales.
  template <bool kAsym>
  static void dequantizeInt8(float* dst, const int8_t* src, const Multipliers& m, bool stream) {
    for (int v = 0; v < 4; ++v) {
      __m512 q = _mm512_cvtepi32_ps(widen16(src + 16 * v));
      if constexpr (kAsym) q = _mm512_sub_ps(q, m.zero[v]);
      store(dst + 16 * v, _mm512_mul_ps(q, m.scale[v]), stream);
    }
  }

  static void dequantizeBInt16(float* dst, const int8_t* hi, const int8_t* lo, const Multipliers& m, bool stream) {
    for (int v = 0; v < 4; ++v) {
      // Both bytes are sign-extended, so lo counts as signed. For example, hi 1 with lo 0xFF gives
      // 256 - 1 = 255.
      const __m512i w = _mm512_add_epi32(_mm512_slli_epi32(widen16(hi + 16 * v), 8), widen16(lo + 16 * v));
      store(dst + 16 * v, _mm512_mul_ps(_mm512_cvtepi32_ps(w), m.scale[v]), stream);
    }
  }

  // Sixteen halves (32 bytes) become one vector of sixteen floats, so one call covers kHalfBlock
  // elements.
  static void halfToFloatBlock(float* dst, const uint16_t* src, bool stream) {
    store(dst, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src))), stream);
  }

  static void flipSignBlock(uint8_t* dst, const uint8_t* src, bool stream) {
    // XOR with 0x80 flips the top bit of each of the 64 bytes.
    const __m512i v = _mm512_xor_si512(_mm512_loadu_si512(src), _mm512_set1_epi8(static_cast<char>(0x80)));
    if (stream) {
      _mm512_stream_si512(reinterpret_cast<__m512i*>(dst), v);
    } else {
      _mm512_storeu_si512(dst, v);
    }
  }

  // Streaming stores are weakly ordered; the fence makes them visible before any later store.
  static void fence() { _mm_sfence(); }
};

}  // namespace
}  // namespace vantorel::avx512

#include "convert/simd/dequantize_kernels.inc"
