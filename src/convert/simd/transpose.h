#pragma once

#include <cstdint>

#include "convert/simd/kernel_table.h"
#include "convert/simd/simd_dispatch.h"

namespace vantorel {

// Channel transposes between channel-height-width (CHW: one plane of rows·cols
// elements per channel) and height-width-channel (HWC: the channels of a pixel
// side by side), for 8-, 16- and 32-bit elements. The elements are moved
// unchanged; dst receives exactly rows·cols·chans of them. dst and src must
// not overlap; neither needs any alignment.
//
// Returns false, with one error line and nothing written, when
// rows·cols·chans is 2^31 or more. Zero rows, cols or chans write nothing.
bool transposeCHWToHWC(uint8_t* dst, const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t chans);
bool transposeCHWToHWC(uint16_t* dst, const uint16_t* src, uint32_t rows, uint32_t cols, uint32_t chans);
bool transposeCHWToHWC(uint32_t* dst, const uint32_t* src, uint32_t rows, uint32_t cols, uint32_t chans);
bool transposeHWCToCHW(uint8_t* dst, const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t chans);
bool transposeHWCToCHW(uint16_t* dst, const uint16_t* src, uint32_t rows, uint32_t cols, uint32_t chans);
bool transposeHWCToCHW(uint32_t* dst, const uint32_t* src, uint32_t rows, uint32_t cols, uint32_t chans);

enum class TransposeDirection : uint8_t { CHWToHWC, HWCToCHW };

// The kernel a transpose runs: a pure function of the level, the element
// width in bytes, the direction and the channel count.
TransposeKernel chooseTransposeKernel(SimdLevel level, int elementBytes, TransposeDirection direction,
                                      uint32_t chans);

}  // namespace vantorel
