// AVX-512 channel transposes: plain loops and tiles of 16, 8 and 4 lines. A
// 16-line tile reads one 512-bit register per source segment; rounds of
// interleaves inside each 128-bit lane transpose every lane, and lane extracts
// or two-source permutes assemble the destination segments.
#include <immintrin.h>

#include "convert/simd/kernels.h"

#define NQ_KERNEL_NAMESPACE avx512
#include "convert/simd/transpose_loops.h"
#include "convert/simd/transpose_tiles_sse2.h"

namespace vantorel::avx512 {
namespace {

// Interleaves of the low or high halves of each 128-bit lane, in units of
// 8 to 64 bits, for registers of 128, 256 and 512 bits.
#define NQ_INTERLEAVE(Name, op)                                                                   \
  struct Name {                                                                                   \
    __m128i operator()(__m128i a, __m128i b) const { return _mm_##op(a, b); }                    \
    __m256i operator()(__m256i a, __m256i b) const { return _mm256_##op(a, b); }                 \
    __m512i operator()(__m512i a, __m512i b) const { return _mm512_##op(a, b); }                 \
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

inline __m512i load512(const void* p) { return _mm512_loadu_si512(p); }
inline __m256i load256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

template <int N, class T>
inline void loadLines(__m512i* lines, const T* src, int srcCols, int r, int c) {
  for (int i = 0; i < N; ++i) lines[i] = load512(src + at(r + i, srcCols, c));
}

// Lane L of a 512-bit register.
inline __m128i lane(__m512i v, int L) {
  switch (L) {
    case 0:
      return _mm512_castsi512_si128(v);
    case 1:
      return _mm512_extracti32x4_epi32(v, 1);
    case 2:
      return _mm512_extracti32x4_epi32(v, 2);
    default:
      return _mm512_extracti32x4_epi32(v, 3);
  }
}

// Stores lane L of `v` as the destination segment of column firstColumn + L·laneStride.
template <class T>
inline void storeLanes(T* dst, int srcRows, int r, int firstColumn, int laneStride, __m512i v) {
  for (int L = 0; L < 4; ++L) storeSegment128(dst + at(firstColumn + laneStride * L, srcRows, r), lane(v, L));
}

// Joins registers holding, per 128-bit lane, the first and the second half of
// the segments of four columns: the result holds the whole segments of lanes
// `first` and `first + 1`, each in one 256-bit half.
inline __m512i joinHalves(__m512i top, __m512i bottom, int first) {
  const __m512i order = first == 0 ? _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11)
                                   : _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
  return _mm512_permutex2var_epi64(top, order, bottom);
}

template <class T>
inline void storeJoined(T* dst, int srcRows, int r, int columnA, int columnB, __m512i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + at(columnA, srcRows, r)), _mm512_castsi512_si256(v));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + at(columnB, srcRows, r)), _mm512_extracti64x4_epi64(v, 1));
}

// ---- 16-line tiles: one 512-bit register per source segment ----

// 8-bit 16 x 64: rounds of bytes, 16-bit, 32-bit and 64-bit units make each
// lane a 16 x 16 byte transpose; lane L of result k is column c + 16L + k.
void tile16(uint8_t* dst, const uint8_t* src, int srcRows, int srcCols, int r, int c) {
  __m512i a[16], b[16];
  loadLines<16>(a, src, srcCols, r, c);
  interleaveLinePairs<16>(b, a, Low8(), High8());
  interleaveGroupPairs<16>(a, b, Low16(), High16());
  // a[groupIndex(j, q)]: columns 4q .. 4q + 3 of lines 4j .. 4j + 3.
  __m512i pairs[2][8];  // [lines 8m .. 8m + 7][columns 2p, 2p + 1]
  for (int m = 0; m < 2; ++m) {
    for (int q = 0; q < 4; ++q) {
      pairs[m][2 * q] = Low32()(a[groupIndex<16>(2 * m, q)], a[groupIndex<16>(2 * m + 1, q)]);
      pairs[m][2 * q + 1] = High32()(a[groupIndex<16>(2 * m, q)], a[groupIndex<16>(2 * m + 1, q)]);
    }
  }
  for (int p = 0; p < 8; ++p) {
    storeLanes(dst, srcRows, r, c + 2 * p, 16, Low64()(pairs[0][p], pairs[1][p]));
    storeLanes(dst, srcRows, r, c + 2 * p + 1, 16, High64()(pairs[0][p], pairs[1][p]));
  }
}

// 16-bit 16 x 32: three rounds give, per lane, the segments of lines 0-7 and
// 8-15 of eight columns; permutes join the halves.
void tile16(uint16_t* dst, const uint16_t* src, int srcRows, int srcCols, int r, int c) {
  __m512i a[16], b[16];
  loadLines<16>(a, src, srcCols, r, c);
  interleaveLinePairs<16>(b, a, Low16(), High16());
  interleaveGroupPairs<16>(a, b, Low32(), High32());
  // a[groupIndex(j, q)]: columns 2q, 2q + 1 of lines 4j .. 4j + 3.
  for (int k = 0; k < 8; ++k) {  // column within each lane
    const int q = k / 2;
    const auto join = [&](int j) {
      return k % 2 == 0 ? Low64()(a[groupIndex<16>(j, q)], a[groupIndex<16>(j + 1, q)])
                        : High64()(a[groupIndex<16>(j, q)], a[groupIndex<16>(j + 1, q)]);
    };
    const __m512i top = join(0);
    const __m512i bottom = join(2);
    storeJoined(dst, srcRows, r, c + k, c + 8 + k, joinHalves(top, bottom, 0));
    storeJoined(dst, srcRows, r, c + 16 + k, c + 24 + k, joinHalves(top, bottom, 2));
  }
}

// 32-bit 16 x 16: two rounds give, per lane, a quarter of a destination
// segment; two rounds of 128-bit lane shuffles assemble each segment.
void tile16(uint32_t* dst, const uint32_t* src, int srcRows, int srcCols, int r, int c) {
  __m512i a[16], b[16];
  loadLines<16>(a, src, srcCols, r, c);
  interleaveLinePairs<16>(b, a, Low32(), High32());
  interleaveGroupPairs<16>(a, b, Low64(), High64());
  // a[groupIndex(j, k)]: column k of each lane, lines 4j .. 4j + 3.
  for (int k = 0; k < 4; ++k) {
    const __m512i s0 = _mm512_shuffle_i32x4(a[groupIndex<16>(0, k)], a[groupIndex<16>(1, k)], 0x44);
    const __m512i s1 = _mm512_shuffle_i32x4(a[groupIndex<16>(0, k)], a[groupIndex<16>(1, k)], 0xEE);
    const __m512i s2 = _mm512_shuffle_i32x4(a[groupIndex<16>(2, k)], a[groupIndex<16>(3, k)], 0x44);
    const __m512i s3 = _mm512_shuffle_i32x4(a[groupIndex<16>(2, k)], a[groupIndex<16>(3, k)], 0xEE);
    _mm512_storeu_si512(dst + at(c + k, srcRows, r), _mm512_shuffle_i32x4(s0, s2, 0x88));
    _mm512_storeu_si512(dst + at(c + 4 + k, srcRows, r), _mm512_shuffle_i32x4(s0, s2, 0xDD));
    _mm512_storeu_si512(dst + at(c + 8 + k, srcRows, r), _mm512_shuffle_i32x4(s1, s3, 0x88));
    _mm512_storeu_si512(dst + at(c + 12 + k, srcRows, r), _mm512_shuffle_i32x4(s1, s3, 0xDD));
  }
}

// ---- 8-line tiles ----

// 8-bit 8 x 32: 256-bit lines; three rounds leave two 8-byte destination
// segments in each 128-bit lane.
void tile8(uint8_t* dst, const uint8_t* src, int srcRows, int srcCols, int r, int c) {
  __m256i a[8], b[8];
  for (int i = 0; i < 8; ++i) a[i] = load256(src + at(r + i, srcCols, c));
  interleaveLinePairs<8>(b, a, Low8(), High8());
  interleaveGroupPairs<8>(a, b, Low16(), High16());
  for (int q = 0; q < 4; ++q) {
    const __m256i cols[2] = {Low32()(a[groupIndex<8>(0, q)], a[groupIndex<8>(1, q)]),
                             High32()(a[groupIndex<8>(0, q)], a[groupIndex<8>(1, q)])};
    for (int s = 0; s < 2; ++s) {
      const int k = 4 * q + 2 * s;  // columns k, k + 1 of each lane
      for (int L = 0; L < 2; ++L) {
        const __m128i v = L == 0 ? _mm256_castsi256_si128(cols[s]) : _mm256_extracti128_si256(cols[s], 1);
        storeSegment64(dst + at(c + 16 * L + k, srcRows, r), v);
        storeSegment64High(dst + at(c + 16 * L + k + 1, srcRows, r), v);
      }
    }
  }
}

// 16-bit 8 x 32: three rounds; lane L of result k is column c + 8L + k.
void tile8(uint16_t* dst, const uint16_t* src, int srcRows, int srcCols, int r, int c) {
  __m512i a[8], b[8];
  loadLines<8>(a, src, srcCols, r, c);
  interleaveLinePairs<8>(b, a, Low16(), High16());
  interleaveGroupPairs<8>(a, b, Low32(), High32());
  for (int q = 0; q < 4; ++q) {
    storeLanes(dst, srcRows, r, c + 2 * q, 8, Low64()(a[groupIndex<8>(0, q)], a[groupIndex<8>(1, q)]));
    storeLanes(dst, srcRows, r, c + 2 * q + 1, 8, High64()(a[groupIndex<8>(0, q)], a[groupIndex<8>(1, q)]));
  }
}

// 32-bit 8 x 16: two rounds give, per lane, the halves (lines 0-3 and 4-7) of
// four destination segments; permutes join them.
void tile8(uint32_t* dst, const uint32_t* src, int srcRows, int srcCols, int r, int c) {
  __m512i a[8], b[8];
  loadLines<8>(a, src, srcCols, r, c);
  interleaveLinePairs<8>(b, a, Low32(), High32());
  interleaveGroupPairs<8>(a, b, Low64(), High64());
  // a[groupIndex(j, k)]: column k of each lane, lines 4j .. 4j + 3.
  for (int k = 0; k < 4; ++k) {
    const __m512i top = a[groupIndex<8>(0, k)];
    const __m512i bottom = a[groupIndex<8>(1, k)];
    storeJoined(dst, srcRows, r, c + k, c + 4 + k, joinHalves(top, bottom, 0));
    storeJoined(dst, srcRows, r, c + 8 + k, c + 12 + k, joinHalves(top, bottom, 2));
  }
}

// ---- 4-line tiles: 4 x 16, then 4 x 4 ----

// 8-bit 4 x 16: two rounds; 4-byte segment j of result g is column 4g + j.
void tile4x16(uint8_t* dst, const uint8_t* src, int srcRows, int srcCols, int r, int c) {
  __m128i a[4], b[4];
  for (int i = 0; i < 4; ++i) a[i] = loadSegment128(src + at(r + i, srcCols, c));
  interleaveLinePairs<4>(b, a, Low8(), High8());
  interleaveGroupPairs<4>(a, b, Low16(), High16());
  for (int g = 0; g < 4; ++g) {
    __m128i t = a[groupIndex<4>(0, g)];
    for (int j = 0; j < 4; ++j) {
      storeSegment32(dst + at(c + 4 * g + j, srcRows, r), t);
      t = _mm_srli_si128(t, 4);
    }
  }
}

// 16-bit 4 x 16: 256-bit lines; 8-byte segments, result g holds columns
// 8L + 2g and 8L + 2g + 1 in lane L.
void tile4x16(uint16_t* dst, const uint16_t* src, int srcRows, int srcCols, int r, int c) {
  __m256i a[4], b[4];
  for (int i = 0; i < 4; ++i) a[i] = load256(src + at(r + i, srcCols, c));
  interleaveLinePairs<4>(b, a, Low16(), High16());
  interleaveGroupPairs<4>(a, b, Low32(), High32());
  for (int g = 0; g < 4; ++g) {
    const __m256i pair = a[groupIndex<4>(0, g)];
    for (int L = 0; L < 2; ++L) {
      const __m128i v = L == 0 ? _mm256_castsi256_si128(pair) : _mm256_extracti128_si256(pair, 1);
      storeSegment64(dst + at(c + 8 * L + 2 * g, srcRows, r), v);
      storeSegment64High(dst + at(c + 8 * L + 2 * g + 1, srcRows, r), v);
    }
  }
}

// 32-bit 4 x 16: two rounds; lane L of result k is column 4L + k.
void tile4x16(uint32_t* dst, const uint32_t* src, int srcRows, int srcCols, int r, int c) {
  __m512i a[4], b[4];
  loadLines<4>(a, src, srcCols, r, c);
  interleaveLinePairs<4>(b, a, Low32(), High32());
  interleaveGroupPairs<4>(a, b, Low64(), High64());
  for (int k = 0; k < 4; ++k) storeLanes(dst, srcRows, r, c + k, 4, a[groupIndex<4>(0, k)]);
}

template <class T>
void tiles4(T* dst, const T* src, int srcRows, int srcCols, int r0, int c0, int r1, int c1) {
  const TiledPart<4, 16> wide(r0, c0, r1, c1);
  const TiledPart<4, 4> part(r0, c0, r1, c1);
  forTiles<4, 16>(r0, c0, part.rowEnd, wide.colEnd,
                  [&](int r, int c) { tile4x16(dst, src, srcRows, srcCols, r, c); });
  forTiles<4, 4>(r0, wide.colEnd, part.rowEnd, part.colEnd,
                 [&](int r, int c) { tile4x4(dst, src, srcRows, srcCols, r, c); });
  copyRemainders(dst, src, srcRows, srcCols, r0, c0, r1, c1, part.rowEnd, part.colEnd);
}

// Tile widths: a 16-line tile's source segment is one 512-bit register; an
// 8-line tile is 32 elements wide, 16 for 32-bit elements.
template <class T>
constexpr int kTile16Cols = 64 / static_cast<int>(sizeof(T));
template <class T>
constexpr int kTile8Cols = sizeof(T) == 4 ? 16 : 32;

}  // namespace

NQ_DEFINE_PLAIN_TRANSPOSES(uint8_t)
NQ_DEFINE_PLAIN_TRANSPOSES(uint16_t)
NQ_DEFINE_PLAIN_TRANSPOSES(uint32_t)

#define NQ_DEFINE_REGION_TILES(T)                                                                          \
  void transposeTiles4(T* dst, const T* src, int srcRows, int srcCols, int r0, int c0, int r1, int c1) {   \
    tiles4(dst, src, srcRows, srcCols, r0, c0, r1, c1);                                                    \
  }                                                                                                        \
  void transposeTiles8(T* dst, const T* src, int srcRows, int srcCols, int r0, int c0, int r1, int c1) {   \
    tileThenHandOn<8, kTile8Cols<T>, T>(dst, src, srcRows, srcCols, r0, c0, r1, c1, &tile8, &transposeTiles4); \
  }                                                                                                        \
  void transposeTiles16(T* dst, const T* src, int srcRows, int srcCols, int r0, int c0, int r1, int c1) {  \
    tileThenHandOn<16, kTile16Cols<T>, T>(dst, src, srcRows, srcCols, r0, c0, r1, c1, &tile16,             \
                                          &transposeTiles8);                                               \
  }
NQ_DEFINE_REGION_TILES(uint8_t)
NQ_DEFINE_REGION_TILES(uint16_t)
NQ_DEFINE_REGION_TILES(uint32_t)
#undef NQ_DEFINE_REGION_TILES

}  // namespace vantorel::avx512
