#pragma once

// Scalar reference of the conversion kernels, written from their definitions
// only: one function per kernel family, element by element. Where a level's
// result depends on its block size B (which elements form whole blocks and
// take the fused rounding), the functions take B.

#include <cstdint>
#include <cstring>

namespace nq_ref {

// Whether element i of the run [start, end) lies in a whole block of B.
bool inBulk(int i, int start, int end, int blockSize);

// floor(x·s + 0.5) + zeroPoint saturated to int8; `fused` forms x·s + 0.5 with
// one rounding, else the product is rounded first. NaN inputs have no defined code.
int8_t quantizeInt8(float x, float s, int zeroPoint, bool fused);

// w = floor(x·s + 0.5) saturated to [-32768, 32639], split into h = (w + 128)
// >> 8 and l = w - 256·h.
void quantizeBInt16(float x, float s, bool fused, int8_t& hi, int8_t& lo);

// binary32 -> binary16, round to nearest even, from the value: the exponent
// of the half, its unit in the last place, the rounded multiple of it.
uint16_t floatToHalf(float x);
// binary16 -> binary32 from sign, exponent and mantissa; NaN payload kept.
float halfToFloat(uint16_t h);
bool isHalfNaN(uint16_t h);

void quantizeFloat16(uint16_t* dst, const float* src, int count);
void quantizeInt8PerTensor(int8_t* dst, const float* src, float scale, int count, int8_t zeroPoint, bool asymmetric,
                           int blockSize);
void quantizeInt8PerChannel(int8_t* dst, const float* src, const float* scales, int channels, int count,
                            const int8_t* zeroPoints, bool asymmetric, int blockSize);
void quantizeInt8ChannelMajor(int8_t* dst, const float* src, const float* scales, int channels, int count,
                              const int8_t* zeroPoints, bool asymmetric, int blockSize);
void quantizeBInt16PerTensor(int8_t* dst, const float* src, float scale, int count, int planeOffset, int blockSize);
void quantizeBInt16PerChannel(int8_t* dst, const float* src, const float* scales, int channels, int count,
                              int planeOffset, int blockSize);
void quantizeBInt16ChannelMajor(int8_t* dst, const float* src, const float* scales, int channels, int count,
                                int planeOffset, int blockSize);

void dequantizeFloat16(float* dst, const uint16_t* src, int count);
void dequantizeInt8PerTensor(float* dst, const int8_t* src, float scale, int count, int8_t zeroPoint,
                             bool asymmetric);
void dequantizeInt8PerChannel(float* dst, const int8_t* src, const float* scales, int channels, int count,
                              const int8_t* zeroPoints, bool asymmetric);
void dequantizeInt8ChannelMajor(float* dst, const int8_t* src, const float* scales, int channels, int count,
                                const int8_t* zeroPoints, bool asymmetric);
void dequantizeBInt16PerTensor(float* dst, const int8_t* src, float scale, int count, int planeOffset);
void dequantizeBInt16PerChannel(float* dst, const int8_t* src, const float* scales, int channels, int count,
                                int planeOffset);
void dequantizeBInt16ChannelMajor(float* dst, const int8_t* src, const float* scales, int channels, int count,
                                  int planeOffset);

void flipSign(uint8_t* dst, const uint8_t* src, int count);

// Destination element x·srcRows + y = source element y·srcCols + x, elements
// of elementBytes bytes.
void transpose(void* dst, const void* src, int srcRows, int srcCols, int elementBytes);

}  // namespace nq_ref
