// Tile transposes with 128-bit SSE2 operations: the baseline level's tiles,
// which the vector levels reuse for their 16- and 32-bit 4 x 4 tiles. A tile
// reads TR source segments of TC elements at in + i·inPitch and writes TC
// segments of TR elements at out + j·outPitch, one store per segment.
//
// The including file defines NQ_KERNEL_NAMESPACE first; each level compiles
// its own copy.
#pragma once

#include <emmintrin.h>
#if defined(__SSSE3__)
#include <tmmintrin.h>
#endif

#include <cstdint>

#include "convert/simd/transpose_loops.h"

namespace vantorel::NQ_KERNEL_NAMESPACE {
namespace {

inline __m128i loadSegment32(const void* p) { return _mm_loadu_si32(p); }
inline __m128i loadSegment64(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline __m128i loadSegment128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void storeSegment32(void* p, __m128i v) { _mm_storeu_si32(p, v); }
inline void storeSegment64(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }
// The upper 64 bits; storeh_pd would be a typed double store, which requires alignment.
inline void storeSegment64High(void* p, __m128i v) { _mm_storeh_pi(static_cast<__m64*>(p), _mm_castsi128_ps(v)); }
inline void storeSegment128(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// 8-bit 4 x 4: after two rounds of interleaves, destination segment j sits in bytes 4j .. 4j + 3.
inline void sse2Tile4x4(uint8_t* out, size_t outPitch, const uint8_t* in, size_t inPitch) {
  const __m128i ab = _mm_unpacklo_epi8(loadSegment32(in), loadSegment32(in + inPitch));
  const __m128i cd =
      _mm_unpacklo_epi8(loadSegment32(in + 2 * inPitch), loadSegment32(in + 3 * inPitch));
  __m128i t = _mm_unpacklo_epi16(ab, cd);
  for (int j = 0; j < 4; ++j) {
    storeSegment32(out + j * outPitch, t);
    t = _mm_srli_si128(t, 4);
  }
}

// 16-bit 4 x 4.
inline void sse2Tile4x4(uint16_t* out, size_t outPitch, const uint16_t* in, size_t inPitch) {
  const __m128i ab =
      _mm_unpacklo_epi16(loadSegment64(in), loadSegment64(in + inPitch));
  const __m128i cd =
      _mm_unpacklo_epi16(loadSegment64(in + 2 * inPitch), loadSegment64(in + 3 * inPitch));
  const __m128i cols01 = _mm_unpacklo_epi32(ab, cd);
  const __m128i cols23 = _mm_unpackhi_epi32(ab, cd);
  storeSegment64(out, cols01);
  storeSegment64High(out + outPitch, cols01);
  storeSegment64(out + 2 * outPitch, cols23);
  storeSegment64High(out + 3 * outPitch, cols23);
}

// 32-bit 4 x 4.
inline void sse2Tile4x4(uint32_t* out, size_t outPitch, const uint32_t* in, size_t inPitch) {
  const __m128i a = loadSegment128(in);
  const __m128i b = loadSegment128(in + inPitch);
  const __m128i cc = loadSegment128(in + 2 * inPitch);
  const __m128i d = loadSegment128(in + 3 * inPitch);
  const __m128i ab01 = _mm_unpacklo_epi32(a, b);
  const __m128i ab23 = _mm_unpackhi_epi32(a, b);
  const __m128i cd01 = _mm_unpacklo_epi32(cc, d);
  const __m128i cd23 = _mm_unpackhi_epi32(cc, d);
  storeSegment128(out, _mm_unpacklo_epi64(ab01, cd01));
  storeSegment128(out + outPitch, _mm_unpackhi_epi64(ab01, cd01));
  storeSegment128(out + 2 * outPitch, _mm_unpacklo_epi64(ab23, cd23));
  storeSegment128(out + 3 * outPitch, _mm_unpackhi_epi64(ab23, cd23));
}

// 8-bit 8 x 8: interleaves of bytes, 16-bit and 32-bit units leave two
// destination segments in each register.
inline void sse2Tile8x8(uint8_t* out, size_t outPitch, const uint8_t* in, size_t inPitch) {
  __m128i pairs[4];
  for (int i = 0; i < 4; ++i) {
    pairs[i] = _mm_unpacklo_epi8(loadSegment64(in + (2 * i) * inPitch),
                                 loadSegment64(in + (2 * i + 1) * inPitch));
  }
  const __m128i lines0123[2] = {_mm_unpacklo_epi16(pairs[0], pairs[1]), _mm_unpackhi_epi16(pairs[0], pairs[1])};
  const __m128i lines4567[2] = {_mm_unpacklo_epi16(pairs[2], pairs[3]), _mm_unpackhi_epi16(pairs[2], pairs[3])};
  for (int half = 0; half < 2; ++half) {
    const __m128i cols01 = _mm_unpacklo_epi32(lines0123[half], lines4567[half]);
    const __m128i cols23 = _mm_unpackhi_epi32(lines0123[half], lines4567[half]);
    const size_t col = 4 * half;
    storeSegment64(out + col * outPitch, cols01);
    storeSegment64High(out + (col + 1) * outPitch, cols01);
    storeSegment64(out + (col + 2) * outPitch, cols23);
    storeSegment64High(out + (col + 3) * outPitch, cols23);
  }
}

// 16-bit 8 x 8: interleaves of 16-bit, 32-bit and 64-bit units.
inline void sse2Tile8x8(uint16_t* out, size_t outPitch, const uint16_t* in, size_t inPitch) {
  __m128i pairs[8];
  for (int i = 0; i < 4; ++i) {
    const __m128i a = loadSegment128(in + (2 * i) * inPitch);
    const __m128i b = loadSegment128(in + (2 * i + 1) * inPitch);
    pairs[2 * i] = _mm_unpacklo_epi16(a, b);      // columns 0-3 of lines 2i, 2i + 1
    pairs[2 * i + 1] = _mm_unpackhi_epi16(a, b);  // columns 4-7
  }
  for (int half = 0; half < 2; ++half) {
    const __m128i top01 = _mm_unpacklo_epi32(pairs[half], pairs[2 + half]);
    const __m128i top23 = _mm_unpackhi_epi32(pairs[half], pairs[2 + half]);
    const __m128i bottom01 = _mm_unpacklo_epi32(pairs[4 + half], pairs[6 + half]);
    const __m128i bottom23 = _mm_unpackhi_epi32(pairs[4 + half], pairs[6 + half]);
    const size_t col = 4 * half;
    storeSegment128(out + col * outPitch, _mm_unpacklo_epi64(top01, bottom01));
    storeSegment128(out + (col + 1) * outPitch, _mm_unpackhi_epi64(top01, bottom01));
    storeSegment128(out + (col + 2) * outPitch, _mm_unpacklo_epi64(top23, bottom23));
    storeSegment128(out + (col + 3) * outPitch, _mm_unpackhi_epi64(top23, bottom23));
  }
}

#if defined(__SSSE3__)
// 8-bit 4 x 4 with one byte shuffle, for the levels that have it: the four
// source segments side by side, then destination segment j at bytes 4j .. 4j + 3.
inline void tile4x4(uint8_t* out, size_t outPitch, const uint8_t* in, size_t inPitch) {
  const __m128i lines = _mm_unpacklo_epi64(
      _mm_unpacklo_epi32(loadSegment32(in), loadSegment32(in + inPitch)),
      _mm_unpacklo_epi32(loadSegment32(in + 2 * inPitch), loadSegment32(in + 3 * inPitch)));
  __m128i t = _mm_shuffle_epi8(lines, _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
  for (int j = 0; j < 4; ++j) {
    storeSegment32(out + j * outPitch, t);
    t = _mm_srli_si128(t, 4);
  }
}
#else
inline void tile4x4(uint8_t* out, size_t outPitch, const uint8_t* in, size_t inPitch) {
  sse2Tile4x4(out, outPitch, in, inPitch);
}
#endif

// The 16- and 32-bit 4 x 4 tiles of every level.
inline void tile4x4(uint16_t* out, size_t outPitch, const uint16_t* in, size_t inPitch) {
  sse2Tile4x4(out, outPitch, in, inPitch);
}
inline void tile4x4(uint32_t* out, size_t outPitch, const uint32_t* in, size_t inPitch) {
  sse2Tile4x4(out, outPitch, in, inPitch);
}

}  // namespace
}  // namespace vantorel::NQ_KERNEL_NAMESPACE
