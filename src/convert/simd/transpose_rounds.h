// Rounds of interleaves for the tile transposes of the vector levels. Every
// interleave works inside 128-bit lanes, so N registers of 16-byte lanes
// transpose N x N units within each lane independently.
//
// The including file defines NQ_KERNEL_NAMESPACE first and is compiled with
// its level's instruction set: the 256- and 512-bit overloads exist where
// that set has them.
#pragma once

#include <immintrin.h>

#ifndef NQ_KERNEL_NAMESPACE
#error "define NQ_KERNEL_NAMESPACE before including transpose_rounds.h"
#endif

#if defined(__AVX2__)
#define NQ_INTERLEAVE_256(op) \
  __m256i operator()(__m256i a, __m256i b) const { return _mm256_##op(a, b); }
#else
#define NQ_INTERLEAVE_256(op)
#endif
#if defined(__AVX512BW__)
#define NQ_INTERLEAVE_512(op) \
  __m512i operator()(__m512i a, __m512i b) const { return _mm512_##op(a, b); }
#else
#define NQ_INTERLEAVE_512(op)
#endif

namespace vantorel::NQ_KERNEL_NAMESPACE {
namespace {

// Interleaves of the low or high halves of each 128-bit lane, in units of 8 to 64 bits.
#define NQ_INTERLEAVE(Name, op)                                                \
  struct Name {                                                                \
    __m128i operator()(__m128i a, __m128i b) const { return _mm_##op(a, b); } \
    NQ_INTERLEAVE_256(op)                                                      \
    NQ_INTERLEAVE_512(op)                                                      \
  };
NQ_INTERLEAVE(Low8, unpacklo_epi8)
NQ_INTERLEAVE(High8, unpackhi_epi8)
NQ_INTERLEAVE(Low16, unpacklo_epi16)
NQ_INTERLEAVE(High16, unpackhi_epi16)
NQ_INTERLEAVE(Low32, unpacklo_epi32)
NQ_INTERLEAVE(High32, unpackhi_epi32)
NQ_INTERLEAVE(Low64, unpacklo_epi64)
NQ_INTERLEAVE(High64, unpackhi_epi64)
#undef NQ_INTERLEAVE

// Round one interleaves lines 2i and 2i + 1: the low halves of their lanes go
// to out[i], the high halves to out[N/2 + i]. Round two does the same to
// neighbouring registers within each half: out[N/2·h + 2j], out[N/2·h + 2j + 1].
template <int N, class V, class Lo, class Hi>
inline void interleaveLinePairs(V* out, const V* in, Lo lo, Hi hi) {
  for (int i = 0; i < N / 2; ++i) {
    out[i] = lo(in[2 * i], in[2 * i + 1]);
    out[N / 2 + i] = hi(in[2 * i], in[2 * i + 1]);
  }
}

template <int N, class V, class Lo, class Hi>
inline void interleaveGroupPairs(V* out, const V* in, Lo lo, Hi hi) {
  for (int h = 0; h < 2; ++h) {
    for (int j = 0; j < N / 4; ++j) {
      const int k = N / 2 * h + 2 * j;
      out[k] = lo(in[k], in[k + 1]);
      out[k + 1] = hi(in[k], in[k + 1]);
    }
  }
}

// After both rounds over N lines, the register holding column group q of
// line group j (groups of four lines; column groups in lane order).
template <int N>
constexpr int groupIndex(int j, int q) {
  return N / 2 * (q / 2) + 2 * j + (q % 2);
}

// A 16 x 16 byte transpose inside every lane: lane L of lines[i] holds 16
// bytes of line i; afterwards lane L of columns[k] holds byte k of the 16
// lines. Rounds of bytes, 16-bit, 32-bit and 64-bit units; `lines` is used
// as scratch.
template <class V>
inline void transposeByteLanes(V* columns, V* lines) {
  V b[16];
  interleaveLinePairs<16>(b, lines, Low8(), High8());
  interleaveGroupPairs<16>(lines, b, Low16(), High16());
  // lines[groupIndex(j, q)]: columns 4q .. 4q + 3 of lines 4j .. 4j + 3.
  V pairs[2][8];  // [lines 8m .. 8m + 7][columns 2p, 2p + 1]
  for (int m = 0; m < 2; ++m) {
    for (int q = 0; q < 4; ++q) {
      pairs[m][2 * q] = Low32()(lines[groupIndex<16>(2 * m, q)], lines[groupIndex<16>(2 * m + 1, q)]);
      pairs[m][2 * q + 1] = High32()(lines[groupIndex<16>(2 * m, q)], lines[groupIndex<16>(2 * m + 1, q)]);
    }
  }
  for (int p = 0; p < 8; ++p) {
    columns[2 * p] = Low64()(pairs[0][p], pairs[1][p]);
    columns[2 * p + 1] = High64()(pairs[0][p], pairs[1][p]);
  }
}

}  // namespace
}  // namespace vantorel::NQ_KERNEL_NAMESPACE

#undef NQ_INTERLEAVE_256
#undef NQ_INTERLEAVE_512
