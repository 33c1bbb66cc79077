#pragma once

// The conversion kernels of every SIMD level. Each level has the same
// functions in its own namespace (vantorel::baseline, vantorel::avx2,
// vantorel::avx512), compiled with that level's instruction set only. Nothing
// calls them but the dispatchers, through the kernel table (kernel_table.h).
//
// Sizes are element counts. Byte planes of BInt16 data: the high byte of
// element i at dst[i], the low byte at dst[planeOffset + i].

#include <cstddef>
#include <cstdint>

#define NQ_DECLARE_CONVERSION_KERNELS                                                                           \
  void quantizeFloat16(uint16_t* dst, const float* src, int count);                                            \
  void quantizeInt8Range(int8_t* dst, const float* src, float scale, int start, int end);                      \
  void quantizeInt8RangeAsym(int8_t* dst, const float* src, float scale, int8_t zeroPoint, int start, int end); \
  void quantizeInt8PerTensor(int8_t* dst, const float* src, float scale, int count, int8_t zeroPoint,          \
                             bool asymmetric);                                                                 \
  void quantizeInt8PerChannel(int8_t* dst, const float* src, const float* scaleList, int channels, int count,  \
                              const int8_t* zeroPoints, bool asymmetric);                                      \
  void quantizeInt8ChannelMajor(int8_t* dst, const float* src, const float* scaleList, int channels, int count, \
                                const int8_t* zeroPoints, bool asymmetric);                                    \
  void quantizeBInt16Range(int8_t* dst, const float* src, float scale, int start, int end, int planeOffset);   \
  void quantizeBInt16PerTensor(int8_t* dst, const float* src, float scale, int count, int planeOffset);        \
  void quantizeBInt16PerChannel(int8_t* dst, const float* src, const float* scaleList, int channels, int count, \
                                int planeOffset);                                                              \
  void quantizeBInt16ChannelMajor(int8_t* dst, const float* src, const float* scaleList, int channels,         \
                                  int count, int planeOffset);                                                 \
  void dequantizeFloat16(float* dst, const uint16_t* src, int count);                                          \
  void dequantizeInt8Range(float* dst, const int8_t* src, float scale, int8_t zeroPoint, int start, int end);  \
  void dequantizeInt8PerTensor(float* dst, const int8_t* src, float scale, int count, int8_t zeroPoint,        \
                               bool asymmetric);                                                               \
  void dequantizeInt8PerChannel(float* dst, const int8_t* src, const float* scaleList, int channels, int count, \
                                const int8_t* zeroPoints, bool asymmetric);                                    \
  void dequantizeInt8ChannelMajor(float* dst, const int8_t* src, const float* scaleList, int channels,         \
                                  int count, const int8_t* zeroPoints, bool asymmetric);                       \
  void dequantizeBInt16Range(float* dst, const int8_t* src, float scale, int start, int end, int planeOffset); \
  void dequantizeBInt16PerTensor(float* dst, const int8_t* src, float scale, int count, int planeOffset);      \
  void dequantizeBInt16PerChannel(float* dst, const int8_t* src, const float* scaleList, int channels,         \
                                  int count, int planeOffset);                                                 \
  void dequantizeBInt16ChannelMajor(float* dst, const int8_t* src, const float* scaleList, int channels,       \
                                    int count, int planeOffset);                                               \
  void flipSign(uint8_t* dst, const uint8_t* src, int count);

// Matrix view: the source is srcRows lines of srcCols elements, the destination
// srcCols lines of srcRows elements. Region kernels cover source lines
// [rowBegin, rowEnd) and columns [colBegin, colEnd) of the whole matrix.
#define NQ_DECLARE_TRANSPOSE_KERNELS(T)                                                                        \
  void transposeDstOrder(T* dst, const T* src, int srcRows, int srcCols);                                      \
  void transposeSrcOrder(T* dst, const T* src, int srcRows, int srcCols);                                      \
  void transposeTiles4(T* dst, const T* src, int srcRows, int srcCols, int rowBegin, int colBegin, int rowEnd, \
                       int colEnd);

#define NQ_DECLARE_WHOLE_TILES8(T) void transposeTiles8(T* dst, const T* src, int srcRows, int srcCols);

// Three 8-bit channels: srcRows == 3 interleaves planes into pixels, else
// srcCols == 3 and pixels split into planes.
#define NQ_DECLARE_CHANNELS3 void transposeChannels3(uint8_t* dst, const uint8_t* src, int srcRows, int srcCols);

#define NQ_DECLARE_REGION_TILES(T)                                                                             \
  void transposeTiles8(T* dst, const T* src, int srcRows, int srcCols, int rowBegin, int colBegin, int rowEnd, \
                       int colEnd);                                                                            \
  void transposeTiles16(T* dst, const T* src, int srcRows, int srcCols, int rowBegin, int colBegin,            \
                        int rowEnd, int colEnd);

// Pixels of three one-byte elements: `pixels` of them back to back (packed),
// or each in the first three bytes of a four-byte slot. Only those three bytes
// of a slot are read or written: the fourth may belong to another request.
#define NQ_DECLARE_PIXEL_SLOT_KERNELS                                          \
  void spreadPixelSlots(uint8_t* slots, const uint8_t* packed, size_t pixels); \
  void gatherPixelSlots(uint8_t* packed, const uint8_t* slots, size_t pixels);

namespace vantorel::baseline {
NQ_DECLARE_CONVERSION_KERNELS
NQ_DECLARE_PIXEL_SLOT_KERNELS
NQ_DECLARE_TRANSPOSE_KERNELS(uint8_t)
NQ_DECLARE_TRANSPOSE_KERNELS(uint16_t)
NQ_DECLARE_TRANSPOSE_KERNELS(uint32_t)
NQ_DECLARE_WHOLE_TILES8(uint8_t)
NQ_DECLARE_WHOLE_TILES8(uint16_t)
}  // namespace vantorel::baseline

namespace vantorel::avx2 {
NQ_DECLARE_CONVERSION_KERNELS
NQ_DECLARE_TRANSPOSE_KERNELS(uint8_t)
NQ_DECLARE_TRANSPOSE_KERNELS(uint16_t)
NQ_DECLARE_TRANSPOSE_KERNELS(uint32_t)
NQ_DECLARE_WHOLE_TILES8(uint8_t)
NQ_DECLARE_WHOLE_TILES8(uint16_t)
NQ_DECLARE_WHOLE_TILES8(uint32_t)
NQ_DECLARE_CHANNELS3
}  // namespace vantorel::avx2

namespace vantorel::avx512 {
NQ_DECLARE_CONVERSION_KERNELS
NQ_DECLARE_PIXEL_SLOT_KERNELS
NQ_DECLARE_TRANSPOSE_KERNELS(uint8_t)
NQ_DECLARE_TRANSPOSE_KERNELS(uint16_t)
NQ_DECLARE_TRANSPOSE_KERNELS(uint32_t)
NQ_DECLARE_REGION_TILES(uint8_t)
NQ_DECLARE_REGION_TILES(uint16_t)
NQ_DECLARE_REGION_TILES(uint32_t)
NQ_DECLARE_CHANNELS3
}  // namespace vantorel::avx512

#undef NQ_DECLARE_CONVERSION_KERNELS
#undef NQ_DECLARE_TRANSPOSE_KERNELS
#undef NQ_DECLARE_WHOLE_TILES8
#undef NQ_DECLARE_REGION_TILES
#undef NQ_DECLARE_CHANNELS3
#undef NQ_DECLARE_PIXEL_SLOT_KERNELS
