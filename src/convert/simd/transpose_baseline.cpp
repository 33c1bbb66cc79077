// Baseline channel transposes: plain loops and SSE2 tiles of 4 x 4 and, for 8-
// and 16-bit elements, 8 x 8.
#include "convert/simd/kernels.h"

#define NQ_KERNEL_NAMESPACE baseline
#include "convert/simd/transpose_loops.h"
#include "convert/simd/transpose_tiles_sse2.h"

namespace vantorel::baseline {

NQ_DEFINE_PLAIN_TRANSPOSES(uint8_t)
NQ_DEFINE_PLAIN_TRANSPOSES(uint16_t)
NQ_DEFINE_PLAIN_TRANSPOSES(uint32_t)
NQ_DEFINE_TILES4(uint8_t)
NQ_DEFINE_TILES4(uint16_t)
NQ_DEFINE_TILES4(uint32_t)
NQ_DEFINE_WHOLE_TILES8(uint8_t, (Tiling<uint8_t>{8, 8, &sse2Tile8x8}))
NQ_DEFINE_WHOLE_TILES8(uint16_t, (Tiling<uint16_t>{8, 8, &sse2Tile8x8}))

}  // namespace vantorel::baseline
