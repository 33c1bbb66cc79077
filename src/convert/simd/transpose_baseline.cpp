// Baseline channel transposes: plain loops and SSE2 tiles of 4 x 4 and, for 8-
// and 16-bit elements, 8 x 8.
#include "convert/simd/kernels.h"

#define NQ_KERNEL_NAMESPACE baseline
#include "convert/simd/transpose_loops.h"
#include "convert/simd/transpose_tiles_sse2.h"

namespace vantorel::baseline {
namespace {

template <class T>
void tiles4(T* dst, const T* src, int srcRows, int srcCols, int r0, int c0, int r1, int c1) {
  tileThenCopy<4, 4>(dst, src, srcRows, srcCols, r0, c0, r1, c1,
                     [&](int r, int c) { sse2Tile4x4(dst, src, srcRows, srcCols, r, c); });
}

template <class T>
void tiles8(T* dst, const T* src, int srcRows, int srcCols) {
  tileThenHandOn<8, 8>(
      dst, src, srcRows, srcCols, 0, 0, srcRows, srcCols,
      [&](int r, int c) { sse2Tile8x8(dst, src, srcRows, srcCols, r, c); },
      [](T* d, const T* s, int rows, int cols, int r0, int c0, int r1, int c1) {
        transposeTiles4(d, s, rows, cols, r0, c0, r1, c1);
      });
}

}  // namespace

NQ_DEFINE_PLAIN_TRANSPOSES(uint8_t)
NQ_DEFINE_PLAIN_TRANSPOSES(uint16_t)
NQ_DEFINE_PLAIN_TRANSPOSES(uint32_t)

void transposeTiles4(uint8_t* dst, const uint8_t* src, int srcRows, int srcCols, int r0, int c0, int r1, int c1) {
  tiles4(dst, src, srcRows, srcCols, r0, c0, r1, c1);
}

void transposeTiles4(uint16_t* dst, const uint16_t* src, int srcRows, int srcCols, int r0, int c0, int r1, int c1) {
  tiles4(dst, src, srcRows, srcCols, r0, c0, r1, c1);
}

void transposeTiles4(uint32_t* dst, const uint32_t* src, int srcRows, int srcCols, int r0, int c0, int r1, int c1) {
  tiles4(dst, src, srcRows, srcCols, r0, c0, r1, c1);
}

void transposeTiles8(uint8_t* dst, const uint8_t* src, int srcRows, int srcCols) {
  tiles8(dst, src, srcRows, srcCols);
}

void transposeTiles8(uint16_t* dst, const uint16_t* src, int srcRows, int srcCols) {
  tiles8(dst, src, srcRows, srcCols);
}

}  // namespace vantorel::baseline
