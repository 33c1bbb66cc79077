// AVX-512 channel transposes: plain loops and tiles of 16, 8 and 4 lines. A
// 16-line tile reads one 512-bit register per source segment; rounds of
// interleaves inside each 128-bit lane transpose every lane, and lane extracts
// or two-source permutes assemble the destination segments.
#include <immintrin.h>

#include "convert/simd/kernels.h"

#define NQ_KERNEL_NAMESPACE avx512
#include "convert/simd/transpose_loops.h"
#include "convert/simd/transpose_rounds.h"
#include "convert/simd/transpose_tiles_sse2.h"
#include "convert/simd/transpose_tiles_avx2.h"

namespace vantorel::avx512 {
namespace {

inline __m512i load512(const void* p) { return _mm512_loadu_si512(p); }
inline __m256i load256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

template <int N, class T>
inline void loadLines(__m512i* lines, const T* in, size_t inPitch) {
  for (int i = 0; i < N; ++i) lines[i] = load512(in + i * inPitch);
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

// Stores lane L of `v` as the segment of column firstColumn + L·laneStride.
template <class T>
inline void storeLanes(T* out, size_t outPitch, size_t firstColumn, size_t laneStride, __m512i v) {
  for (int L = 0; L < 4; ++L) storeSegment128(out + (firstColumn + laneStride * L) * outPitch, lane(v, L));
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
inline void storeJoined(T* out, size_t outPitch, size_t columnA, size_t columnB, __m512i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + columnA * outPitch), _mm512_castsi512_si256(v));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + columnB * outPitch), _mm512_extracti64x4_epi64(v, 1));
}

// Lane L of the result: the 16 bytes at first + L·stride. Masked broadcast
// loads fill lanes 1 to 3: they leave the two shuffle pipes to the byte
// rounds, where lane inserts would compete with them.
inline __m512i fourSegments128(const uint8_t* first, size_t stride) {
  __m512i v = _mm512_castsi128_si512(loadSegment128(first));
  v = _mm512_mask_broadcast_i32x4(v, 0x00F0, loadSegment128(first + stride));
  v = _mm512_mask_broadcast_i32x4(v, 0x0F00, loadSegment128(first + 2 * stride));
  return _mm512_mask_broadcast_i32x4(v, 0xF000, loadSegment128(first + 3 * stride));
}

// ---- 16-line tiles: one 512-bit register per source segment ----

// 8-bit 16 x 64: each lane a 16 x 16 byte transpose; lane L of result k is
// column 16L + k.
void tile16(uint8_t* out, size_t outPitch, const uint8_t* in, size_t inPitch) {
  __m512i lines[16], columns[16];
  loadLines<16>(lines, in, inPitch);
  transposeByteLanes(columns, lines);
  for (int k = 0; k < 16; ++k) storeLanes(out, outPitch, k, 16, columns[k]);
}

// 8-bit, four 16 x 64 tiles stacked, a 16-column strip at a time: lane L of
// register i holds 16 bytes of line 16L + i, so the same rounds leave in
// register k the whole 64-line destination segment of column k, written
// with one store.
void strip64x16(uint8_t* out, size_t outPitch, const uint8_t* in, size_t inPitch) {
  __m512i lines[16], columns[16];
  // Unrolled: the registers must not go through the stack.
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) lines[i] = fourSegments128(in + i * inPitch, inPitch * 16);
  transposeByteLanes(columns, lines);
  for (int k = 0; k < 16; ++k) _mm512_storeu_si512(out + k * outPitch, columns[k]);
}

// 16-bit 16 x 32: three rounds give, per lane, the segments of lines 0-7 and
// 8-15 of eight columns; permutes join the halves.
void tile16(uint16_t* out, size_t outPitch, const uint16_t* in, size_t inPitch) {
  __m512i a[16], b[16];
  loadLines<16>(a, in, inPitch);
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
    storeJoined(out, outPitch, k, 8 + k, joinHalves(top, bottom, 0));
    storeJoined(out, outPitch, 16 + k, 24 + k, joinHalves(top, bottom, 2));
  }
}

// 32-bit 16 x 16: two rounds give, per lane, a quarter of a destination
// segment; two rounds of 128-bit lane shuffles assemble each segment (16
// elements, one 64-byte line). kStream writes them with streaming stores.
template <bool kStream>
void tile16(uint32_t* out, size_t outPitch, const uint32_t* in, size_t inPitch) {
  __m512i a[16], b[16];
  loadLines<16>(a, in, inPitch);
  interleaveLinePairs<16>(b, a, Low32(), High32());
  interleaveGroupPairs<16>(a, b, Low64(), High64());
  const auto put = [&](int column, __m512i v) {
    if constexpr (kStream) {
      _mm512_stream_si512(reinterpret_cast<__m512i*>(out + column * outPitch), v);
    } else {
      _mm512_storeu_si512(out + column * outPitch, v);
    }
  };
  // a[groupIndex(j, k)]: column k of each lane, lines 4j .. 4j + 3.
  for (int k = 0; k < 4; ++k) {
    const __m512i s0 = _mm512_shuffle_i32x4(a[groupIndex<16>(0, k)], a[groupIndex<16>(1, k)], 0x44);
    const __m512i s1 = _mm512_shuffle_i32x4(a[groupIndex<16>(0, k)], a[groupIndex<16>(1, k)], 0xEE);
    const __m512i s2 = _mm512_shuffle_i32x4(a[groupIndex<16>(2, k)], a[groupIndex<16>(3, k)], 0x44);
    const __m512i s3 = _mm512_shuffle_i32x4(a[groupIndex<16>(2, k)], a[groupIndex<16>(3, k)], 0xEE);
    put(k, _mm512_shuffle_i32x4(s0, s2, 0x88));
    put(4 + k, _mm512_shuffle_i32x4(s0, s2, 0xDD));
    put(8 + k, _mm512_shuffle_i32x4(s1, s3, 0x88));
    put(12 + k, _mm512_shuffle_i32x4(s1, s3, 0xDD));
  }
}

// ---- 8-line tiles ----

// 8-bit 8 x 32: 256-bit lines; three rounds leave two 8-byte destination
// segments in each 128-bit lane.
void tile8(uint8_t* out, size_t outPitch, const uint8_t* in, size_t inPitch) {
  __m256i a[8], b[8];
  for (int i = 0; i < 8; ++i) a[i] = load256(in + i * inPitch);
  interleaveLinePairs<8>(b, a, Low8(), High8());
  interleaveGroupPairs<8>(a, b, Low16(), High16());
  for (int q = 0; q < 4; ++q) {
    const __m256i cols[2] = {Low32()(a[groupIndex<8>(0, q)], a[groupIndex<8>(1, q)]),
                             High32()(a[groupIndex<8>(0, q)], a[groupIndex<8>(1, q)])};
    for (int s = 0; s < 2; ++s) {
      const int k = 4 * q + 2 * s;  // columns k, k + 1 of each lane
      for (int L = 0; L < 2; ++L) {
        const __m128i v = L == 0 ? _mm256_castsi256_si128(cols[s]) : _mm256_extracti128_si256(cols[s], 1);
        storeSegment64(out + (16 * L + k) * outPitch, v);
        storeSegment64High(out + (16 * L + k + 1) * outPitch, v);
      }
    }
  }
}

// 16-bit 8 x 32: three rounds; lane L of result k is column c + 8L + k.
void tile8(uint16_t* out, size_t outPitch, const uint16_t* in, size_t inPitch) {
  __m512i a[8], b[8];
  loadLines<8>(a, in, inPitch);
  interleaveLinePairs<8>(b, a, Low16(), High16());
  interleaveGroupPairs<8>(a, b, Low32(), High32());
  for (int q = 0; q < 4; ++q) {
    storeLanes(out, outPitch, 2 * q, 8, Low64()(a[groupIndex<8>(0, q)], a[groupIndex<8>(1, q)]));
    storeLanes(out, outPitch, 2 * q + 1, 8, High64()(a[groupIndex<8>(0, q)], a[groupIndex<8>(1, q)]));
  }
}

// ---- 4-line tiles: 4 x 16, then 4 x 4 ----

// 8-bit 4 x 16: two rounds; 4-byte segment j of result g is column 4g + j.
void tile4x16(uint8_t* out, size_t outPitch, const uint8_t* in, size_t inPitch) {
  __m128i a[4], b[4];
  for (int i = 0; i < 4; ++i) a[i] = loadSegment128(in + i * inPitch);
  interleaveLinePairs<4>(b, a, Low8(), High8());
  interleaveGroupPairs<4>(a, b, Low16(), High16());
  for (int g = 0; g < 4; ++g) {
    __m128i t = a[groupIndex<4>(0, g)];
    for (int j = 0; j < 4; ++j) {
      storeSegment32(out + (4 * g + j) * outPitch, t);
      t = _mm_srli_si128(t, 4);
    }
  }
}

// 16-bit 4 x 16: 256-bit lines; 8-byte segments, result g holds columns
// 8L + 2g and 8L + 2g + 1 in lane L.
void tile4x16(uint16_t* out, size_t outPitch, const uint16_t* in, size_t inPitch) {
  __m256i a[4], b[4];
  for (int i = 0; i < 4; ++i) a[i] = load256(in + i * inPitch);
  interleaveLinePairs<4>(b, a, Low16(), High16());
  interleaveGroupPairs<4>(a, b, Low32(), High32());
  for (int g = 0; g < 4; ++g) {
    const __m256i pair = a[groupIndex<4>(0, g)];
    for (int L = 0; L < 2; ++L) {
      const __m128i v = L == 0 ? _mm256_castsi256_si128(pair) : _mm256_extracti128_si256(pair, 1);
      storeSegment64(out + (8 * L + 2 * g) * outPitch, v);
      storeSegment64High(out + (8 * L + 2 * g + 1) * outPitch, v);
    }
  }
}

// 32-bit 4 x 16: two rounds; lane L of result k is column 4L + k.
void tile4x16(uint32_t* out, size_t outPitch, const uint32_t* in, size_t inPitch) {
  __m512i a[4], b[4];
  loadLines<4>(a, in, inPitch);
  interleaveLinePairs<4>(b, a, Low32(), High32());
  interleaveGroupPairs<4>(a, b, Low64(), High64());
  for (int k = 0; k < 4; ++k) storeLanes(out, outPitch, k, 4, a[groupIndex<4>(0, k)]);
}

template <class T>
void tiles4(T* dst, const T* src, int srcRows, int srcCols, int r0, int c0, int r1, int c1) {
  const Tiling<T> wideTiles{4, 16, &tile4x16};
  const Tiling<T> smallTiles{4, 4, &tile4x4};
  const TiledPart wide(wideTiles, r0, c0, r1, c1);
  const TiledPart part(smallTiles, r0, c0, r1, c1);
  wholeTiles(dst, src, srcRows, srcCols, r0, c0, part.rowEnd, wide.colEnd, wideTiles);
  wholeTiles(dst, src, srcRows, srcCols, r0, wide.colEnd, part.rowEnd, part.colEnd, smallTiles);
  copyRemainders(dst, src, srcRows, srcCols, r0, c0, r1, c1, part.rowEnd, part.colEnd);
}

// Tile widths: a 16-line tile's source segment is one 512-bit register.
template <class T>
constexpr int kTile16Cols = 64 / static_cast<int>(sizeof(T));

// 8-line tiles: 8 x 32 for 8- and 16-bit elements; for 32-bit elements the
// 8 x 8 tile of 256-bit registers, which writes only eight destination lines
// at a time (the same as AVX2's, streamed pairs included).
template <class T>
Tiling<T> tiles8() {
  if constexpr (sizeof(T) == 4) {
    return tiles8x8();
  } else {
    return Tiling<T>{8, 32, &tile8};
  }
}

// 8-bit 16-line tiles go four at a time through the strips where a column band has 64 lines;
// 32-bit ones write whole 64-byte destination lines, streamed where the destination streams.
template <class T>
Tiling<T> tiles16() {
  if constexpr (sizeof(T) == 1) {
    return Tiling<T>{16, kTile16Cols<T>, &tile16, 64, 16, &strip64x16};
  } else if constexpr (sizeof(T) == 4) {
    return Tiling<T>{16, kTile16Cols<T>, &tile16<false>, 0, 0, nullptr, 16, kTile16Cols<T>, &tile16<true>};
  } else {
    return Tiling<T>{16, kTile16Cols<T>, &tile16};
  }
}

}  // namespace

NQ_DEFINE_PLAIN_TRANSPOSES(uint8_t)
NQ_DEFINE_PLAIN_TRANSPOSES(uint16_t)
NQ_DEFINE_PLAIN_TRANSPOSES(uint32_t)

#define NQ_DEFINE_REGION_TILES(T)                                                                          \
  void transposeTiles4(T* dst, const T* src, int srcRows, int srcCols, int r0, int c0, int r1, int c1) {   \
    tiles4(dst, src, srcRows, srcCols, r0, c0, r1, c1);                                                    \
  }                                                                                                        \
  void transposeTiles8(T* dst, const T* src, int srcRows, int srcCols, int r0, int c0, int r1, int c1) {   \
    tileThenHandOn<T>(dst, src, srcRows, srcCols, r0, c0, r1, c1, tiles8<T>(), &transposeTiles4);            \
  }                                                                                                        \
  void transposeTiles16(T* dst, const T* src, int srcRows, int srcCols, int r0, int c0, int r1, int c1) {  \
    tileThenHandOn<T>(dst, src, srcRows, srcCols, r0, c0, r1, c1, tiles16<T>(), &transposeTiles8);           \
  }
NQ_DEFINE_REGION_TILES(uint8_t)
NQ_DEFINE_REGION_TILES(uint16_t)
NQ_DEFINE_REGION_TILES(uint32_t)
#undef NQ_DEFINE_REGION_TILES

}  // namespace vantorel::avx512
