// AVX2 channel transposes: plain loops, 4 x 4 tiles (a byte shuffle for 8-bit
// elements) and 8 x 8 tiles in 256-bit registers.
#include <immintrin.h>

#include "convert/simd/kernels.h"

#define NQ_KERNEL_NAMESPACE avx2
#include "convert/simd/transpose_loops.h"
#include "convert/simd/transpose_rounds.h"
#include "convert/simd/transpose_tiles_sse2.h"
#include "convert/simd/transpose_tiles_avx2.h"

namespace vantorel::avx2 {
namespace {

inline __m256i twoSegments128(const void* low, const void* high) {
  return _mm256_set_m128i(loadSegment128(high), loadSegment128(low));
}

// 8-bit 8 x 8: lines 0, 1 | 4, 5 and 2, 3 | 6, 7 share registers; a byte
// shuffle interleaves each pair, a 16-bit interleave joins four lines, and a
// 32-bit permute puts destination segment k into 64-bit unit k.
void tile8x8(uint8_t* out, size_t outPitch, const uint8_t* in, size_t inPitch) {
  auto pair = [&](int i) {
    return _mm_unpacklo_epi64(loadSegment64(in + i * inPitch),
                              loadSegment64(in + (i + 1) * inPitch));
  };
  const __m256i interleave =
      _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13,
                       6, 14, 7, 15);
  const __m256i ab = _mm256_shuffle_epi8(_mm256_set_m128i(pair(4), pair(0)), interleave);
  const __m256i cd = _mm256_shuffle_epi8(_mm256_set_m128i(pair(6), pair(2)), interleave);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i halves[2] = {_mm256_permutevar8x32_epi32(_mm256_unpacklo_epi16(ab, cd), order),
                             _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi16(ab, cd), order)};
  for (int h = 0; h < 2; ++h) {
    const __m128i low = _mm256_castsi256_si128(halves[h]);
    const __m128i high = _mm256_extracti128_si256(halves[h], 1);
    const size_t col = 4 * h;
    storeSegment64(out + col * outPitch, low);
    storeSegment64High(out + (col + 1) * outPitch, low);
    storeSegment64(out + (col + 2) * outPitch, high);
    storeSegment64High(out + (col + 3) * outPitch, high);
  }
}

// 8-bit, four 8 x 8 tiles stacked, two column bands at a time: lane L of
// register i holds 16 bytes of line 16L + i, so a 16 x 16 byte transpose in
// each lane leaves in register k the whole 32-line destination segment of
// column k, written with one store.
void strip32x16(uint8_t* out, size_t outPitch, const uint8_t* in, size_t inPitch) {
  __m256i lines[16], columns[16];
  // Unrolled: the registers must not go through the stack.
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) lines[i] = twoSegments128(in + i * inPitch, in + (16 + i) * inPitch);
  transposeByteLanes(columns, lines);
  for (int k = 0; k < 16; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k * outPitch), columns[k]);
}

// 16-bit 8 x 8: lines i and i + 4 share a register; three rounds of
// interleaves, then a 64-bit permute puts one destination segment in each lane.
void tile8x8(uint16_t* out, size_t outPitch, const uint16_t* in, size_t inPitch) {
  __m256i y[4];
  for (int i = 0; i < 4; ++i) y[i] = twoSegments128(in + i * inPitch, in + (i + 4) * inPitch);
  const __m256i t0 = _mm256_unpacklo_epi16(y[0], y[1]);
  const __m256i t1 = _mm256_unpackhi_epi16(y[0], y[1]);
  const __m256i t2 = _mm256_unpacklo_epi16(y[2], y[3]);
  const __m256i t3 = _mm256_unpackhi_epi16(y[2], y[3]);
  const __m256i pairs[4] = {_mm256_unpacklo_epi32(t0, t2), _mm256_unpackhi_epi32(t0, t2),
                            _mm256_unpacklo_epi32(t1, t3), _mm256_unpackhi_epi32(t1, t3)};
  for (int k = 0; k < 4; ++k) {
    const __m256i cols = _mm256_permute4x64_epi64(pairs[k], _MM_SHUFFLE(3, 1, 2, 0));
    storeSegment128(out + (2 * k) * outPitch, _mm256_castsi256_si128(cols));
    storeSegment128(out + (2 * k + 1) * outPitch, _mm256_extracti128_si256(cols, 1));
  }
}

}  // namespace

NQ_DEFINE_PLAIN_TRANSPOSES(uint8_t)
NQ_DEFINE_PLAIN_TRANSPOSES(uint16_t)
NQ_DEFINE_PLAIN_TRANSPOSES(uint32_t)
NQ_DEFINE_TILES4(uint8_t)
NQ_DEFINE_TILES4(uint16_t)
NQ_DEFINE_TILES4(uint32_t)
// 8-bit tiles go eight at a time through the strips where two column bands have 32 lines.
NQ_DEFINE_WHOLE_TILES8(uint8_t, (Tiling<uint8_t>{8, 8, &tile8x8, 32, 16, &strip32x16}))
NQ_DEFINE_WHOLE_TILES8(uint16_t, (Tiling<uint16_t>{8, 8, &tile8x8}))
NQ_DEFINE_WHOLE_TILES8(uint32_t, tiles8x8())

}  // namespace vantorel::avx2
