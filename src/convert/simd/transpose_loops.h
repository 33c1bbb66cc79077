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
#include <cstring>

#include <immintrin.h>

#include "convert/simd/kernels.h"
#include "convert/simd/store_threshold.h"

#ifndef NQ_KERNEL_NAMESPACE
#error "define NQ_KERNEL_NAMESPACE before including transpose_loops.h"
#endif

namespace vantorel::NQ_KERNEL_NAMESPACE {
namespace {

// A tile: its source segments (one per source line) at in + i·inPitch,
// transposed into its destination segments at out + j·outPitch.
template <class T>
using TileFn = void (*)(T* out, size_t outPitch, const T* in, size_t inPitch);
// A kernel over a region [rowBegin, rowEnd) x [colBegin, colEnd) of the whole matrix.
template <class T>
using RegionFn = void (*)(T* dst, const T* src, int srcRows, int srcCols, int rowBegin, int colBegin, int rowEnd,
                          int colEnd);

// Element `index` of line `line`; every argument is non-negative.
inline size_t at(size_t line, size_t pitch, size_t index) { return line * pitch + index; }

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

// How a kernel moves its whole tiles: `tile` transposes one tile of
// tileLines x tileCols elements; `group`, where the level has one, transposes
// groupLines x groupCols elements (whole tiles; groupCols divides tileCols or
// the reverse) at once and writes each destination segment of groupLines
// elements with one store.
template <class T>
struct Tiling {
  int tileLines;
  int tileCols;
  TileFn<T> tile;
  int groupLines = 0;
  int groupCols = 0;
  TileFn<T> group = nullptr;
  // Where set: streamedLines x streamedCols elements (whole tiles) at once,
  // every destination segment one whole 64-byte line written with streaming
  // stores; it takes the place of the group where the destination streams.
  int streamedLines = 0;
  int streamedCols = 0;
  TileFn<T> streamed = nullptr;
};

// Where whole tiles end inside a region.
struct TiledPart {
  template <class T>
  TiledPart(const Tiling<T>& t, int rowBegin, int colBegin, int rowEnd, int colEnd)
      : rowEnd(rowBegin + t.tileLines * ((rowEnd - rowBegin) / t.tileLines)),
        colEnd(colBegin + t.tileCols * ((colEnd - colBegin) / t.tileCols)) {}
  int rowEnd;
  int colEnd;
};

// Every whole tile of a block of `lines` x `cols` elements (multiples of the
// tile) whose source starts at `in` and whose destination starts at `out`:
// groups where they fit, tiles for the rest. Line bands outer keeps a band
// of source lines in cache while its columns are used; column bands outer
// completes destination lines one band at a time.
template <class T>
inline void blockTiles(T* out, size_t outPitch, const T* in, size_t inPitch, int lines, int cols, bool linesOuter,
                       const Tiling<T>& t) {
  const auto each = [&](int lineBegin, int lineEnd, int colBegin, int colEnd, int lineStep, int colStep,
                        TileFn<T> fn) {
    const auto one = [&](int r, int c) { fn(out + at(c, outPitch, r), outPitch, in + at(r, inPitch, c), inPitch); };
    if (linesOuter) {
      for (int r = lineBegin; r < lineEnd; r += lineStep) {
        for (int c = colBegin; c < colEnd; c += colStep) one(r, c);
      }
    } else {
      for (int c = colBegin; c < colEnd; c += colStep) {
        for (int r = lineBegin; r < lineEnd; r += lineStep) one(r, c);
      }
    }
  };
  int groupLines = 0;
  int groupCols = 0;
  if (t.group != nullptr) {
    const int colUnit = t.groupCols > t.tileCols ? t.groupCols : t.tileCols;
    groupLines = lines / t.groupLines * t.groupLines;
    groupCols = groupLines == 0 ? 0 : cols / colUnit * colUnit;
    each(0, groupLines, 0, groupCols, t.groupLines, t.groupCols, t.group);
  }
  each(groupLines, lines, 0, groupCols, t.tileLines, t.tileCols, t.tile);
  each(0, lines, groupCols, cols, t.tileLines, t.tileCols, t.tile);
}

// Staging. A tile reads a segment from each of its source lines and writes a
// segment to each of its destination lines. Where many lines of one side are
// in use at once and they lie far apart (at multiples of 4 KiB, typically),
// they evict one another from the first-level cache before their neighbouring
// elements are used, so that side goes through a buffer on the stack:
// - the destination (a tall matrix, towards CHW), where a tile writes more
//   than kDestinationLinesWithoutStaging lines (as many as a first-level
//   cache set commonly holds), or where the destination streams: the tiles
//   of kStagedColumns columns by kDestinationRunBytes of lines are assembled
//   in the buffer, and each destination line then receives one run;
// - the source (a short matrix, towards HWC), where a tile reads more than
//   kSourceLinesWithoutStaging lines (up to 16, read whole cache lines or a
//   half at a time, the caches keep pace; measured, staging those costs more
//   at memory sizes than it saves at cache sizes): a block of kStagedLines
//   lines by kSourceRunBytes of columns is copied into the buffer, one run
//   per source line, and the tiles read it from there.
constexpr int kDestinationLinesWithoutStaging = 8;
constexpr int kSourceLinesWithoutStaging = 16;
constexpr size_t kDestinationRunBytes = 512;
constexpr size_t kSourceRunBytes = 256;
constexpr int kStagedColumns = 64;  // a multiple of every tile's and group's width
constexpr int kStagedLines = 64;    // a multiple of every tile's and group's height

// One 64-byte unit in the level's widest registers. Streamed (kStream), the
// stores bypass the cache and `to` is aligned to 64.
template <bool kStream>
inline void moveUnit(uint8_t* to, const uint8_t* from) {
#if defined(__AVX512F__)
  const __m512i v = _mm512_loadu_si512(from);
  if constexpr (kStream) {
    _mm512_stream_si512(reinterpret_cast<__m512i*>(to), v);
  } else {
    _mm512_storeu_si512(to, v);
  }
#elif defined(__AVX2__)
  for (int k = 0; k < 2; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32 * k));
    auto* unit = reinterpret_cast<__m256i*>(to + 32 * k);
    if constexpr (kStream) {
      _mm256_stream_si256(unit, v);
    } else {
      _mm256_storeu_si256(unit, v);
    }
  }
#else
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16 * k));
    auto* unit = reinterpret_cast<__m128i*>(to + 16 * k);
    if constexpr (kStream) {
      _mm_stream_si128(unit, v);
    } else {
      _mm_storeu_si128(unit, v);
    }
  }
#endif
}

// A whole run is copied in 64-byte units: a fixed-size memcpy of a few
// hundred bytes compiles to a string move, whose start-up costs more than
// the copy itself. A partial run (the last band) goes through memcpy.
template <class T, size_t kFullBytes>
inline void copyRun(T* to, const T* from, int count) {
  static_assert(kFullBytes % 64 == 0);
  if (sizeof(T) * static_cast<size_t>(count) == kFullBytes) {
    auto* d = reinterpret_cast<uint8_t*>(to);
    const auto* s = reinterpret_cast<const uint8_t*>(from);
    for (size_t k = 0; k < kFullBytes; k += 64) moveUnit<false>(d + k, s + k);
  } else {
    std::memcpy(to, from, sizeof(T) * static_cast<size_t>(count));
  }
}

// A run copied with streaming stores for its whole 64-byte units, ordinary
// stores for the unaligned head and the tail.
inline void streamRun(void* to, const void* from, size_t bytes) {
  auto* d = static_cast<uint8_t*>(to);
  const auto* s = static_cast<const uint8_t*>(from);
  const size_t head = (64 - (reinterpret_cast<uintptr_t>(d) & 63)) & 63;
  if (head >= bytes) {
    std::memcpy(d, s, bytes);
    return;
  }
  std::memcpy(d, s, head);
  d += head;
  s += head;
  bytes -= head;
  for (; bytes >= 64; bytes -= 64, d += 64, s += 64) moveUnit<true>(d, s);
  std::memcpy(d, s, bytes);
}

// Asks for part `part` of `parts` of the source lines [lineBegin, lineEnd),
// columns [colBegin, colBegin + cols), to be brought into the cache: every
// 64-byte unit the part's lines touch.
template <class T>
inline void prefetchLines(const T* src, size_t srcPitch, int lineBegin, int lineEnd, int colBegin, int cols, int part,
                          int parts) {
  const int perPart = (lineEnd - lineBegin + parts - 1) / parts;
  const int first = lineBegin + part * perPart;
  const int end = first + perPart < lineEnd ? first + perPart : lineEnd;
  const size_t bytes = sizeof(T) * static_cast<size_t>(cols);
  for (int i = first; i < end; ++i) {
    const auto* line = reinterpret_cast<const char*>(src + at(i, srcPitch, colBegin));
    const uintptr_t lastUnit = (reinterpret_cast<uintptr_t>(line) + bytes - 1) & ~uintptr_t{63};
    for (uintptr_t unit = reinterpret_cast<uintptr_t>(line) & ~uintptr_t{63}; unit <= lastUnit; unit += 64) {
      _mm_prefetch(reinterpret_cast<const char*>(unit), _MM_HINT_T1);
    }
  }
}

template <class T>
inline void stagedDestination(T* dst, const T* src, size_t dstPitch, size_t srcPitch, int r0, int c0, int rT, int cT,
                              const Tiling<T>& t, bool stream, bool prefetch) {
  constexpr int kLines = static_cast<int>(kDestinationRunBytes / sizeof(T));
  alignas(64) T stage[kStagedColumns * kLines];
  for (int rb = r0; rb < rT; rb += kLines) {
    const int lines = rT - rb < kLines ? rT - rb : kLines;
    for (int cb = c0; cb < cT; cb += kStagedColumns) {
      const int cols = cT - cb < kStagedColumns ? cT - cb : kStagedColumns;
      blockTiles<T>(stage, kLines, src + at(rb, srcPitch, cb), srcPitch, lines, cols, true, t);
      for (int j = 0; j < cols; ++j) {
        // Beyond the cache, the next band's source is read while this one goes
        // out: the memory would otherwise wait while the tiles run.
        const int next = rb + kLines;
        if (prefetch && next < rT) {
          prefetchLines(src, srcPitch, next, next + kLines < rT ? next + kLines : rT, cb, cols, j, cols);
        }
        if (stream) {
          streamRun(dst + at(cb + j, dstPitch, rb), stage + at(j, kLines, 0), sizeof(T) * static_cast<size_t>(lines));
        } else {
          copyRun<T, kDestinationRunBytes>(dst + at(cb + j, dstPitch, rb), stage + at(j, kLines, 0), lines);
        }
      }
    }
  }
}

template <class T>
inline void stagedSource(T* dst, const T* src, size_t dstPitch, size_t srcPitch, int r0, int c0, int rT, int cT,
                         const Tiling<T>& t, bool prefetch) {
  constexpr int kCols = static_cast<int>(kSourceRunBytes / sizeof(T));
  alignas(64) T stage[kStagedLines * kCols];
  for (int cb = c0; cb < cT; cb += kCols) {
    const int cols = cT - cb < kCols ? cT - cb : kCols;
    for (int rb = r0; rb < rT; rb += kStagedLines) {
      const int lines = rT - rb < kStagedLines ? rT - rb : kStagedLines;
      // Beyond the cache, the block after this one is asked for while this one
      // is copied: the hardware prefetchers do not follow so many far-apart lines.
      const bool lastBand = rb + kStagedLines >= rT;
      const int nextRb = lastBand ? r0 : rb + kStagedLines;
      const int nextCb = lastBand ? cb + kCols : cb;
      const int nextLines = rT - nextRb < kStagedLines ? rT - nextRb : kStagedLines;
      const int nextCols = cT - nextCb < kCols ? cT - nextCb : kCols;
      for (int i = 0; i < lines; ++i) {
        if (prefetch && nextCb < cT) {
          prefetchLines(src, srcPitch, nextRb, nextRb + nextLines, nextCb, nextCols, i, lines);
        }
        copyRun<T, kSourceRunBytes>(stage + at(i, kCols, 0), src + at(rb + i, srcPitch, cb), cols);
      }
      blockTiles<T>(dst + at(cb, dstPitch, rb), dstPitch, stage, kCols, lines, cols, false, t);
    }
  }
}

// Every whole tile of [r0, rT) x [c0, cT).
template <class T>
inline void wholeTiles(T* dst, const T* src, int srcRows, int srcCols, int r0, int c0, int rT, int cT,
                       const Tiling<T>& t) {
  if (rT <= r0 || cT <= c0) return;
  const size_t dstPitch = static_cast<size_t>(srcRows);
  const size_t srcPitch = static_cast<size_t>(srcCols);
  const int dstLinesAtOnce = t.groupCols > t.tileCols ? t.groupCols : t.tileCols;
  const int srcLinesAtOnce = t.groupLines > t.tileLines ? t.groupLines : t.tileLines;
  const bool stageSource = srcLinesAtOnce > kSourceLinesWithoutStaging && srcPitch * sizeof(T) > kSourceRunBytes;
  // A tall matrix's destination larger than the cache goes out with
  // streaming stores, in runs assembled on the stack. (A short matrix's
  // destination lines are short and written whole by neighbouring tiles;
  // measured, staging them for streaming gains nothing: reading the many
  // source lines bounds it.)
  const bool tall = dstPitch * sizeof(T) > kDestinationRunBytes;
  // Only where every run starts on a 64-byte boundary: a cache line shared by
  // two runs would be written partly with ordinary stores at different times.
  const bool runsAligned = reinterpret_cast<uintptr_t>(dst + at(c0, dstPitch, r0)) % 64 == 0 &&
                           dstPitch * sizeof(T) % 64 == 0;
  // The bytes moved count, source and destination together, as for the other kernels.
  const bool beyondCache = wantsStreamingStores(2 * sizeof(T) * dstPitch * srcPitch);
  if (tall && runsAligned && beyondCache) {
    stagedDestination(dst, src, dstPitch, srcPitch, r0, c0, rT, cT, t, true, true);
    _mm_sfence();
    return;
  }
  if (tall && dstLinesAtOnce > kDestinationLinesWithoutStaging) {
    stagedDestination(dst, src, dstPitch, srcPitch, r0, c0, rT, cT, t, false, beyondCache);
    return;
  }
  if (stageSource) {
    stagedSource(dst, src, dstPitch, srcPitch, r0, c0, rT, cT, t, beyondCache);
    return;
  }
  // A short matrix whose destination lines are whole aligned 64-byte units
  // streams them straight from the registers, where the tiling has a form
  // for it and the destination is larger than the cache.
  if (!tall && t.streamed != nullptr && runsAligned && beyondCache) {
    const Tiling<T> streaming{t.tileLines, t.tileCols, t.tile, t.streamedLines, t.streamedCols, t.streamed};
    wholeTiles(dst, src, srcRows, srcCols, r0, c0, rT, cT, streaming);
    _mm_sfence();
    return;
  }
  // Straight into the destination, in blocks that keep the working set in cache:
  // - a short matrix (channels by pixels, towards HWC) in blocks of 256
  //   columns, line bands outer: each visit reads a run of consecutive
  //   elements from every source line, and the block's destination lines stay
  //   in cache until they are complete;
  // - a tall one (pixels by channels, towards CHW) in blocks of 256 lines,
  //   column bands outer: each source line is read from memory once, and only
  //   the lines of one column band are written at a time.
  constexpr int kBlock = 256;  // a multiple of every tile's and group's size
  if (rT - r0 <= kBlock) {
    for (int cb = c0; cb < cT; cb += kBlock) {
      const int cols = cT - cb < kBlock ? cT - cb : kBlock;
      blockTiles<T>(dst + at(cb, dstPitch, r0), dstPitch, src + at(r0, srcPitch, cb), srcPitch, rT - r0, cols, true,
                    t);
    }
    return;
  }
  for (int rb = r0; rb < rT; rb += kBlock) {
    const int lines = rT - rb < kBlock ? rT - rb : kBlock;
    blockTiles<T>(dst + at(c0, dstPitch, rb), dstPitch, src + at(rb, srcPitch, c0), srcPitch, lines, cT - c0, false,
                  t);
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
template <class T>
inline void tileThenCopy(T* dst, const T* src, int srcRows, int srcCols, int r0, int c0, int r1, int c1,
                         const Tiling<T>& tiling) {
  const TiledPart part(tiling, r0, c0, r1, c1);
  wholeTiles(dst, src, srcRows, srcCols, r0, c0, part.rowEnd, part.colEnd, tiling);
  copyRemainders(dst, src, srcRows, srcCols, r0, c0, r1, c1, part.rowEnd, part.colEnd);
}

// A region kernel: whole tiles, then the bottom band and the right band by
// one call each of the next smaller kernel of the level.
template <class T>
inline void tileThenHandOn(T* dst, const T* src, int srcRows, int srcCols, int r0, int c0, int r1, int c1,
                           const Tiling<T>& tiling, RegionFn<T> next) {
  const TiledPart part(tiling, r0, c0, r1, c1);
  wholeTiles(dst, src, srcRows, srcCols, r0, c0, part.rowEnd, part.colEnd, tiling);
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
    tileThenCopy<T>(dst, src, srcRows, srcCols, r0, c0, r1, c1, Tiling<T>{4, 4, &tile4x4});                   \
  }

// A whole-matrix kernel of 8 x 8 tiles whose remainders go to the level's transposeTiles4.
#define NQ_DEFINE_WHOLE_TILES8(T, tiling)                                                                    \
  void transposeTiles8(T* dst, const T* src, int srcRows, int srcCols) {                                     \
    tileThenHandOn<T>(dst, src, srcRows, srcCols, 0, 0, srcRows, srcCols, tiling, &transposeTiles4);          \
  }
