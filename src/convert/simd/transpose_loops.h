// The loop structure of the channel transposes, shared by every level: the
// plain loops, the walk over whole tiles of a region and the element-by-element
// remainders. Matrix view: the source is srcRows lines of srcCols elements,
// the destination srcCols lines of srcRows elements; destination element
// x·srcRows + y receives source element y·srcCols + x.
//
// The including file defines NQ_KERNEL_NAMESPACE to its level's namespace
// first; everything here then has internal linkage inside that level.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert/simd/kernels.h"

#ifndef NQ_KERNEL_NAMESPACE
#error "define NQ_KERNEL_NAMESPACE before including transpose_loops.h"
#endif

namespace vantorel::NQ_KERNEL_NAMESPACE {
namespace {

// One tile at source line r, column c of the whole matrix.
template <class T>
using TileFn = void (*)(T* dst, const T* src, int srcRows, int srcCols, int r, int c);
// A kernel over a region [rowBegin, rowEnd) x [colBegin, colEnd) of the whole matrix.
template <class T>
using RegionFn = void (*)(T* dst, const T* src, int srcRows, int srcCols, int rowBegin, int colBegin, int rowEnd,
                          int colEnd);

inline size_t at(int line, int pitch, int index) {
  return static_cast<size_t>(line) * static_cast<size_t>(pitch) + static_cast<size_t>(index);
}

// Destination written front to back; each destination line gathers one
// element from every source line. Short lines are unrolled.
template <class T, int kRows>
inline void dstOrderFixed(T* __restrict dst, const T* __restrict src, int srcCols) {
  for (int x = 0; x < srcCols; ++x) {
    for (int y = 0; y < kRows; ++y) dst[at(x, kRows, y)] = src[at(y, srcCols, x)];
  }
}

template <class T>
inline void dstOrder(T* __restrict dst, const T* __restrict src, int srcRows, int srcCols) {
  switch (srcRows) {
    case 2:
      return dstOrderFixed<T, 2>(dst, src, srcCols);
    case 3:
      return dstOrderFixed<T, 3>(dst, src, srcCols);
    case 4:
      return dstOrderFixed<T, 4>(dst, src, srcCols);
    case 8:
      return dstOrderFixed<T, 8>(dst, src, srcCols);
    case 16:
      return dstOrderFixed<T, 16>(dst, src, srcCols);
    default:
      for (int x = 0; x < srcCols; ++x) {
        for (int y = 0; y < srcRows; ++y) dst[at(x, srcRows, y)] = src[at(y, srcCols, x)];
      }
  }
}

// Source read front to back; each source line is scattered over all
// destination lines. Short lines are unrolled.
template <class T, int kCols>
inline void srcOrderFixed(T* __restrict dst, const T* __restrict src, int srcRows) {
  for (int y = 0; y < srcRows; ++y) {
    for (int x = 0; x < kCols; ++x) dst[at(x, srcRows, y)] = src[at(y, kCols, x)];
  }
}

template <class T>
inline void srcOrder(T* __restrict dst, const T* __restrict src, int srcRows, int srcCols) {
  switch (srcCols) {
    case 2:
      return srcOrderFixed<T, 2>(dst, src, srcRows);
    case 3:
      return srcOrderFixed<T, 3>(dst, src, srcRows);
    case 4:
      return srcOrderFixed<T, 4>(dst, src, srcRows);
    default:
      for (int y = 0; y < srcRows; ++y) {
        for (int x = 0; x < srcCols; ++x) dst[at(x, srcRows, y)] = src[at(y, srcCols, x)];
      }
  }
}

// Where whole tiles of TR x TC end inside a region.
template <int TR, int TC>
struct TiledPart {
  TiledPart(int rowBegin, int colBegin, int rowEnd, int colEnd)
      : rowEnd(rowBegin + TR * ((rowEnd - rowBegin) / TR)), colEnd(colBegin + TC * ((colEnd - colBegin) / TC)) {}
  int rowEnd;
  int colEnd;
};

// tile(r, c) for every whole tile of [r0, rT) x [c0, cT), in an order that
// keeps the working set in cache:
// - a short matrix (channels by pixels, towards HWC) in blocks of 256
//   columns, line bands outer within a block: each visit reads a run of
//   consecutive bytes from every source line, and the block's destination
//   lines stay in cache until they are complete;
// - a tall one (pixels by channels, towards CHW) in blocks of 256 lines,
//   column bands outer within a block: each source line is read from
//   memory once, and only TC destination lines are written at a time.
template <int TR, int TC, class Tile>
inline void forTiles(int r0, int c0, int rT, int cT, Tile&& tile) {
  constexpr int kLinesPerBlock = 256;  // a multiple of every TR
  constexpr int kColumnsPerBlock = TC >= 256 ? TC : 256 / TC * TC;
  if (rT - r0 <= kLinesPerBlock) {
    for (int cb = c0; cb < cT; cb += kColumnsPerBlock) {
      const int ce = cT - cb > kColumnsPerBlock ? cb + kColumnsPerBlock : cT;
      for (int r = r0; r < rT; r += TR) {
        for (int c = cb; c < ce; c += TC) tile(r, c);
      }
    }
    return;
  }
  for (int rb = r0; rb < rT; rb += kLinesPerBlock) {
    const int re = rT - rb > kLinesPerBlock ? rb + kLinesPerBlock : rT;
    for (int c = c0; c < cT; c += TC) {
      for (int r = rb; r < re; r += TR) tile(r, c);
    }
  }
}

// What the smallest tiles leave: the bottom band [rT, r1) x [c0, cT) line by
// line, then the right band [r0, r1) x [cT, c1) column by column.
template <class T>
inline void copyRemainders(T* dst, const T* src, int srcRows, int srcCols, int r0, int c0, int r1, int c1, int rT,
                           int cT) {
  for (int y = rT; y < r1; ++y) {
    for (int x = c0; x < cT; ++x) dst[at(x, srcRows, y)] = src[at(y, srcCols, x)];
  }
  for (int x = cT; x < c1; ++x) {
    for (int y = r0; y < r1; ++y) dst[at(x, srcRows, y)] = src[at(y, srcCols, x)];
  }
}

// The smallest tiles of a level: whole tiles, then the remainders element by element.
template <int TR, int TC, class T>
inline void tileThenCopy(T* dst, const T* src, int srcRows, int srcCols, int r0, int c0, int r1, int c1,
                         TileFn<T> tile) {
  const TiledPart<TR, TC> part(r0, c0, r1, c1);
  forTiles<TR, TC>(r0, c0, part.rowEnd, part.colEnd, [&](int r, int c) { tile(dst, src, srcRows, srcCols, r, c); });
  copyRemainders(dst, src, srcRows, srcCols, r0, c0, r1, c1, part.rowEnd, part.colEnd);
}

// A region kernel: whole tiles, then the bottom band and the right band by
// one call each of the next smaller kernel of the level.
template <int TR, int TC, class T>
inline void tileThenHandOn(T* dst, const T* src, int srcRows, int srcCols, int r0, int c0, int r1, int c1,
                           TileFn<T> tile, RegionFn<T> next) {
  const TiledPart<TR, TC> part(r0, c0, r1, c1);
  forTiles<TR, TC>(r0, c0, part.rowEnd, part.colEnd, [&](int r, int c) { tile(dst, src, srcRows, srcCols, r, c); });
  next(dst, src, srcRows, srcCols, part.rowEnd, c0, r1, part.colEnd);
  next(dst, src, srcRows, srcCols, r0, part.colEnd, r1, c1);
}

}  // namespace
}  // namespace vantorel::NQ_KERNEL_NAMESPACE

// The kernels of one element width whose form is the same at every level:
// the plain loops, and (NQ_DEFINE_TILES4) a 4 x 4 kernel over the level's
// tile4x4.
#define NQ_DEFINE_PLAIN_TRANSPOSES(T)                                    \
  void transposeDstOrder(T* dst, const T* src, int srcRows, int srcCols) { \
    dstOrder(dst, src, srcRows, srcCols);                                \
  }                                                                      \
  void transposeSrcOrder(T* dst, const T* src, int srcRows, int srcCols) { \
    srcOrder(dst, src, srcRows, srcCols);                                \
  }

#define NQ_DEFINE_TILES4(T)                                                                                  \
  void transposeTiles4(T* dst, const T* src, int srcRows, int srcCols, int r0, int c0, int r1, int c1) {       \
    tileThenCopy<4, 4, T>(dst, src, srcRows, srcCols, r0, c0, r1, c1, &tile4x4);                              \
  }

// A whole-matrix kernel of 8 x 8 tiles whose remainders go to the level's transposeTiles4.
#define NQ_DEFINE_WHOLE_TILES8(T, tile)                                                                      \
  void transposeTiles8(T* dst, const T* src, int srcRows, int srcCols) {                                     \
    tileThenHandOn<8, 8, T>(dst, src, srcRows, srcCols, 0, 0, srcRows, srcCols, tile, &transposeTiles4);      \
  }
