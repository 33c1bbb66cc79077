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

inline __m512i load512(const void* p) { return _mm512_loadu_si512(p); }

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

// Position of the register holding column group q of row group j after a
// round that split every pair into a low and a high half.
constexpr int groupIndex(int j, int q) { return 4 * (q / 2) + 2 * j + (q % 2); }

// ---- 16-line tiles ----

// 8-bit 16 x 64: four rounds of interleaves (bytes, 16-bit, 32-bit, 64-bit)
// transpose each 128-bit lane as 16 x 16 bytes; lane L of result k is the
// destination segment of column c + 16L + k.
void tile16(uint8_t* dst, const uint8_t* src, int srcRows, int srcCols, int r, int c) {
  __m512i a[16];
  __m512i b[16];
  for (int i = 0; i < 16; ++i) a[i] = load512(src + at(r + i, srcCols, c));
  for (int i = 0; i < 8; ++i) {
    b[i] = _mm512_unpacklo_epi8(a[2 * i], a[2 * i + 1]);      // columns 0-7 of lines 2i, 2i + 1
    b[8 + i] = _mm512_unpackhi_epi8(a[2 * i], a[2 * i + 1]);  // columns 8-15
  }
  for (int h = 0; h < 2; ++h) {
    for (int j = 0; j < 4; ++j) {
      a[8 * h + 2 * j] = _mm512_unpacklo_epi16(b[8 * h + 2 * j], b[8 * h + 2 * j + 1]);
      a[8 * h + 2 * j + 1] = _mm512_unpackhi_epi16(b[8 * h + 2 * j], b[8 * h + 2 * j + 1]);
    }
  }
  // a[8h + 2j + s]: columns 4q .. 4q + 3 (q = 2h + s) of lines 4j .. 4j + 3.
  auto group = [&](int j, int q) { return a[8 * (q / 2) + 2 * j + (q % 2)]; };
  __m512i pairs[2][8];  // [lines 8m .. 8m + 7][columns 2p, 2p + 1]
  for (int m = 0; m < 2; ++m) {
    for (int q = 0; q < 4; ++q) {
      pairs[m][2 * q] = _mm512_unpacklo_epi32(group(2 * m, q), group(2 * m + 1, q));
      pairs[m][2 * q + 1] = _mm512_unpackhi_epi32(group(2 * m, q), group(2 * m + 1, q));
    }
  }
  for (int p = 0; p < 8; ++p) {
    const __m512i cols[2] = {_mm512_unpacklo_epi64(pairs[0][p], pairs[1][p]),
                             _mm512_unpackhi_epi64(pairs[0][p], pairs[1][p])};
    for (int s = 0; s < 2; ++s) {
      for (int L = 0; L < 4; ++L) storeSegment128(dst + at(c + 16 * L + 2 * p + s, srcRows, r), lane(cols[s], L));
    }
  }
}

// Joins the 128-bit lanes of two registers holding the two halves (lines 0-7
// and 8-15, or 0-3 and 4-7) of the segments of four columns: the result holds
// the whole segments of lanes `first` and `first + 1`.
inline __m512i joinHalves(__m512i top, __m512i bottom, int first) {
  const __m512i order = first == 0 ? _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11)
                                   : _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
  return _mm512_permutex2var_epi64(top, order, bottom);
}

inline void storeJoined(uint8_t* dst0, uint8_t* dst1, __m512i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst0), _mm512_castsi512_si256(v));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst1), _mm512_extracti64x4_epi64(v, 1));
}

template <class T>
inline void storeJoined(T* dst, int srcRows, int r, int colA, int colB, __m512i v) {
  storeJoined(reinterpret_cast<uint8_t*>(dst + at(colA, srcRows, r)), reinterpret_cast<uint8_t*>(dst + at(colB, srcRows, r)), v);
}

// 16-bit 16 x 32: three rounds of interleaves give, per lane, the segments of
// lines 0-7 and 8-15 of eight columns; permutes join the halves.
void tile16(uint16_t* dst, const uint16_t* src, int srcRows, int srcCols, int r, int c) {
  __m512i a[16];
  __m512i b[16];
  for (int i = 0; i < 16; ++i) a[i] = load512(src + at(r + i, srcCols, c));
  for (int i = 0; i < 8; ++i) {
    b[i] = _mm512_unpacklo_epi16(a[2 * i], a[2 * i + 1]);      // columns 0-3 of lines 2i, 2i + 1
    b[8 + i] = _mm512_unpackhi_epi16(a[2 * i], a[2 * i + 1]);  // columns 4-7
  }
  for (int h = 0; h < 2; ++h) {
    for (int j = 0; j < 4; ++j) {
      a[8 * h + 2 * j] = _mm512_unpacklo_epi32(b[8 * h + 2 * j], b[8 * h + 2 * j + 1]);
      a[8 * h + 2 * j + 1] = _mm512_unpackhi_epi32(b[8 * h + 2 * j], b[8 * h + 2 * j + 1]);
    }
  }
  // a[8h + 2j + s]: columns 2q, 2q + 1 (q = 2h + s) of lines 4j .. 4j + 3.
  auto group = [&](int j, int q) { return a[8 * (q / 2) + 2 * j + (q % 2)]; };
  for (int q = 0; q < 4; ++q) {
    for (int s = 0; s < 2; ++s) {
      const int k = 2 * q + s;  // column within each lane
      const __m512i top = s == 0 ? _mm512_unpacklo_epi64(group(0, q), group(1, q))
                                 : _mm512_unpackhi_epi64(group(0, q), group(1, q));
      const __m512i bottom = s == 0 ? _mm512_unpacklo_epi64(group(2, q), group(3, q))
                                    : _mm512_unpackhi_epi64(group(2, q), group(3, q));
      storeJoined(dst, srcRows, r, c + k, c + 8 + k, joinHalves(top, bottom, 0));
      storeJoined(dst, srcRows, r, c + 16 + k, c + 24 + k, joinHalves(top, bottom, 2));
    }
  }
}

// 32-bit 16 x 16: two rounds of interleaves give, per lane, one quarter of a
// destination segment; two rounds of 128-bit lane shuffles assemble each segment.
void tile16(uint32_t* dst, const uint32_t* src, int srcRows, int srcCols, int r, int c) {
  __m512i a[16];
  __m512i b[16];
  for (int i = 0; i < 16; ++i) a[i] = load512(src + at(r + i, srcCols, c));
  for (int i = 0; i < 8; ++i) {
    b[i] = _mm512_unpacklo_epi32(a[2 * i], a[2 * i + 1]);      // columns 0, 1 of lines 2i, 2i + 1
    b[8 + i] = _mm512_unpackhi_epi32(a[2 * i], a[2 * i + 1]);  // columns 2, 3
  }
  for (int k = 0; k < 4; ++k) {
    const int h = k / 2;
    __m512i quarter[4];  // lines 4j .. 4j + 3 of column k of every lane
    for (int j = 0; j < 4; ++j) {
      quarter[j] = k % 2 == 0 ? _mm512_unpacklo_epi64(b[8 * h + 2 * j], b[8 * h + 2 * j + 1])
                              : _mm512_unpackhi_epi64(b[8 * h + 2 * j], b[8 * h + 2 * j + 1]);
    }
    const __m512i s0 = _mm512_shuffle_i32x4(quarter[0], quarter[1], 0x44);
    const __m512i s1 = _mm512_shuffle_i32x4(quarter[0], quarter[1], 0xEE);
    const __m512i s2 = _mm512_shuffle_i32x4(quarter[2], quarter[3], 0x44);
    const __m512i s3 = _mm512_shuffle_i32x4(quarter[2], quarter[3], 0xEE);
    _mm512_storeu_si512(dst + at(c + k, srcRows, r), _mm512_shuffle_i32x4(s0, s2, 0x88));
    _mm512_storeu_si512(dst + at(c + 4 + k, srcRows, r), _mm512_shuffle_i32x4(s0, s2, 0xDD));
    _mm512_storeu_si512(dst + at(c + 8 + k, srcRows, r), _mm512_shuffle_i32x4(s1, s3, 0x88));
    _mm512_storeu_si512(dst + at(c + 12 + k, srcRows, r), _mm512_shuffle_i32x4(s1, s3, 0xDD));
  }
}

// ---- 8-line tiles ----

// 8-bit 8 x 32: 256-bit lines; three rounds of interleaves leave two 8-byte
// destination segments in each 128-bit lane.
void tile8(uint8_t* dst, const uint8_t* src, int srcRows, int srcCols, int r, int c) {
  __m256i a[8];
  __m256i b[8];
  for (int i = 0; i < 8; ++i) a[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + at(r + i, srcCols, c)));
  for (int i = 0; i < 4; ++i) {
    b[i] = _mm256_unpacklo_epi8(a[2 * i], a[2 * i + 1]);      // columns 0-7 of lines 2i, 2i + 1
    b[4 + i] = _mm256_unpackhi_epi8(a[2 * i], a[2 * i + 1]);  // columns 8-15
  }
  for (int h = 0; h < 2; ++h) {
    for (int j = 0; j < 2; ++j) {
      a[4 * h + 2 * j] = _mm256_unpacklo_epi16(b[4 * h + 2 * j], b[4 * h + 2 * j + 1]);
      a[4 * h + 2 * j + 1] = _mm256_unpackhi_epi16(b[4 * h + 2 * j], b[4 * h + 2 * j + 1]);
    }
  }
  for (int q = 0; q < 4; ++q) {
    const __m256i g0 = a[groupIndex(0, q)];
    const __m256i g1 = a[groupIndex(1, q)];
    const __m256i cols[2] = {_mm256_unpacklo_epi32(g0, g1), _mm256_unpackhi_epi32(g0, g1)};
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

// 16-bit 8 x 32: three rounds of interleaves; lane L of result k is the
// destination segment of column c + 8L + k.
void tile8(uint16_t* dst, const uint16_t* src, int srcRows, int srcCols, int r, int c) {
  __m512i a[8];
  __m512i b[8];
  for (int i = 0; i < 8; ++i) a[i] = load512(src + at(r + i, srcCols, c));
  for (int i = 0; i < 4; ++i) {
    b[i] = _mm512_unpacklo_epi16(a[2 * i], a[2 * i + 1]);      // columns 0-3 of lines 2i, 2i + 1
    b[4 + i] = _mm512_unpackhi_epi16(a[2 * i], a[2 * i + 1]);  // columns 4-7
  }
  for (int h = 0; h < 2; ++h) {
    for (int j = 0; j < 2; ++j) {
      a[4 * h + 2 * j] = _mm512_unpacklo_epi32(b[4 * h + 2 * j], b[4 * h + 2 * j + 1]);
      a[4 * h + 2 * j + 1] = _mm512_unpackhi_epi32(b[4 * h + 2 * j], b[4 * h + 2 * j + 1]);
    }
  }
  for (int q = 0; q < 4; ++q) {
    const __m512i cols[2] = {_mm512_unpacklo_epi64(a[groupIndex(0, q)], a[groupIndex(1, q)]),
                             _mm512_unpackhi_epi64(a[groupIndex(0, q)], a[groupIndex(1, q)])};
    for (int s = 0; s < 2; ++s) {
      for (int L = 0; L < 4; ++L) storeSegment128(dst + at(c + 8 * L + 2 * q + s, srcRows, r), lane(cols[s], L));
    }
  }
}

// 32-bit 8 x 16: two rounds of interleaves give, per lane, the halves (lines
// 0-3 and 4-7) of four destination segments; permutes join them.
void tile8(uint32_t* dst, const uint32_t* src, int srcRows, int srcCols, int r, int c) {
  __m512i a[8];
  __m512i b[8];
  for (int i = 0; i < 8; ++i) a[i] = load512(src + at(r + i, srcCols, c));
  for (int i = 0; i < 4; ++i) {
    b[i] = _mm512_unpacklo_epi32(a[2 * i], a[2 * i + 1]);      // columns 0, 1 of lines 2i, 2i + 1
    b[4 + i] = _mm512_unpackhi_epi32(a[2 * i], a[2 * i + 1]);  // columns 2, 3
  }
  for (int k = 0; k < 4; ++k) {
    const int h = k / 2;
    const __m512i top = k % 2 == 0 ? _mm512_unpacklo_epi64(b[4 * h], b[4 * h + 1])
                                   : _mm512_unpackhi_epi64(b[4 * h], b[4 * h + 1]);
    const __m512i bottom = k % 2 == 0 ? _mm512_unpacklo_epi64(b[4 * h + 2], b[4 * h + 3])
                                      : _mm512_unpackhi_epi64(b[4 * h + 2], b[4 * h + 3]);
    storeJoined(dst, srcRows, r, c + k, c + 4 + k, joinHalves(top, bottom, 0));
    storeJoined(dst, srcRows, r, c + 8 + k, c + 12 + k, joinHalves(top, bottom, 2));
  }
}

// ---- 4-line tiles: 4 x 16, then 4 x 4 ----

// 8-bit 4 x 16: two rounds of interleaves; 4-byte segment j of result g is column 4g + j.
void tile4x16(uint8_t* dst, const uint8_t* src, int srcRows, int srcCols, int r, int c) {
  __m128i a[4];
  for (int i = 0; i < 4; ++i) a[i] = loadSegment128(src + at(r + i, srcCols, c));
  const __m128i b[4] = {_mm_unpacklo_epi8(a[0], a[1]), _mm_unpackhi_epi8(a[0], a[1]), _mm_unpacklo_epi8(a[2], a[3]),
                        _mm_unpackhi_epi8(a[2], a[3])};
  const __m128i groups[4] = {_mm_unpacklo_epi16(b[0], b[2]), _mm_unpackhi_epi16(b[0], b[2]),
                             _mm_unpacklo_epi16(b[1], b[3]), _mm_unpackhi_epi16(b[1], b[3])};
  for (int g = 0; g < 4; ++g) {
    __m128i t = groups[g];
    for (int j = 0; j < 4; ++j) {
      storeSegment32(dst + at(c + 4 * g + j, srcRows, r), t);
      t = _mm_srli_si128(t, 4);
    }
  }
}

// 16-bit 4 x 16: 256-bit lines; 8-byte segments, columns 8L + 2g and 8L + 2g + 1 in result g.
void tile4x16(uint16_t* dst, const uint16_t* src, int srcRows, int srcCols, int r, int c) {
  __m256i a[4];
  for (int i = 0; i < 4; ++i) a[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + at(r + i, srcCols, c)));
  const __m256i b[4] = {_mm256_unpacklo_epi16(a[0], a[1]), _mm256_unpackhi_epi16(a[0], a[1]),
                        _mm256_unpacklo_epi16(a[2], a[3]), _mm256_unpackhi_epi16(a[2], a[3])};
  const __m256i pairs[4] = {_mm256_unpacklo_epi32(b[0], b[2]), _mm256_unpackhi_epi32(b[0], b[2]),
                            _mm256_unpacklo_epi32(b[1], b[3]), _mm256_unpackhi_epi32(b[1], b[3])};
  for (int g = 0; g < 4; ++g) {
    for (int L = 0; L < 2; ++L) {
      const __m128i v = L == 0 ? _mm256_castsi256_si128(pairs[g]) : _mm256_extracti128_si256(pairs[g], 1);
      storeSegment64(dst + at(c + 8 * L + 2 * g, srcRows, r), v);
      storeSegment64High(dst + at(c + 8 * L + 2 * g + 1, srcRows, r), v);
    }
  }
}

// 32-bit 4 x 16: two rounds of interleaves; lane L of result k is column 4L + k.
void tile4x16(uint32_t* dst, const uint32_t* src, int srcRows, int srcCols, int r, int c) {
  __m512i a[4];
  for (int i = 0; i < 4; ++i) a[i] = load512(src + at(r + i, srcCols, c));
  const __m512i b[4] = {_mm512_unpacklo_epi32(a[0], a[1]), _mm512_unpackhi_epi32(a[0], a[1]),
                        _mm512_unpacklo_epi32(a[2], a[3]), _mm512_unpackhi_epi32(a[2], a[3])};
  const __m512i cols[4] = {_mm512_unpacklo_epi64(b[0], b[2]), _mm512_unpackhi_epi64(b[0], b[2]),
                           _mm512_unpacklo_epi64(b[1], b[3]), _mm512_unpackhi_epi64(b[1], b[3])};
  for (int k = 0; k < 4; ++k) {
    for (int L = 0; L < 4; ++L) storeSegment128(dst + at(c + 4 * L + k, srcRows, r), lane(cols[k], L));
  }
}

void tile4x4(uint8_t* dst, const uint8_t* src, int srcRows, int srcCols, int r, int c) {
  shuffleTile4x4(dst, src, srcRows, srcCols, r, c);
}
void tile4x4(uint16_t* dst, const uint16_t* src, int srcRows, int srcCols, int r, int c) {
  sse2Tile4x4(dst, src, srcRows, srcCols, r, c);
}
void tile4x4(uint32_t* dst, const uint32_t* src, int srcRows, int srcCols, int r, int c) {
  sse2Tile4x4(dst, src, srcRows, srcCols, r, c);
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

// Tile width of the 8- and 16-line tiles: one 512-bit source segment for
// 16 lines, half of one (but 32 elements for 16-bit) for 8 lines.
template <class T>
constexpr int kTile16Cols = 64 / static_cast<int>(sizeof(T));
template <class T>
constexpr int kTile8Cols = sizeof(T) == 4 ? 16 : 32;

template <class T>
void tiles8(T* dst, const T* src, int srcRows, int srcCols, int r0, int c0, int r1, int c1) {
  tileThenHandOn<8, kTile8Cols<T>>(
      dst, src, srcRows, srcCols, r0, c0, r1, c1, [&](int r, int c) { tile8(dst, src, srcRows, srcCols, r, c); },
      [](T* d, const T* s, int rows, int cols, int rb, int cb, int re, int ce) {
        transposeTiles4(d, s, rows, cols, rb, cb, re, ce);
      });
}

template <class T>
void tiles16(T* dst, const T* src, int srcRows, int srcCols, int r0, int c0, int r1, int c1) {
  tileThenHandOn<16, kTile16Cols<T>>(
      dst, src, srcRows, srcCols, r0, c0, r1, c1, [&](int r, int c) { tile16(dst, src, srcRows, srcCols, r, c); },
      [](T* d, const T* s, int rows, int cols, int rb, int cb, int re, int ce) {
        transposeTiles8(d, s, rows, cols, rb, cb, re, ce);
      });
}

}  // namespace

NQ_DEFINE_PLAIN_TRANSPOSES(uint8_t)
NQ_DEFINE_PLAIN_TRANSPOSES(uint16_t)
NQ_DEFINE_PLAIN_TRANSPOSES(uint32_t)

#define NQ_DEFINE_REGION_TILES(T)                                                                                   \
  void transposeTiles4(T* dst, const T* src, int srcRows, int srcCols, int r0, int c0, int r1, int c1) {            \
    tiles4(dst, src, srcRows, srcCols, r0, c0, r1, c1);                                                             \
  }                                                                                                                 \
  void transposeTiles8(T* dst, const T* src, int srcRows, int srcCols, int r0, int c0, int r1, int c1) {            \
    tiles8(dst, src, srcRows, srcCols, r0, c0, r1, c1);                                                             \
  }                                                                                                                 \
  void transposeTiles16(T* dst, const T* src, int srcRows, int srcCols, int r0, int c0, int r1, int c1) {           \
    tiles16(dst, src, srcRows, srcCols, r0, c0, r1, c1);                                                            \
  }
NQ_DEFINE_REGION_TILES(uint8_t)
NQ_DEFINE_REGION_TILES(uint16_t)
NQ_DEFINE_REGION_TILES(uint32_t)
#undef NQ_DEFINE_REGION_TILES

}  // namespace vantorel::avx512
