#pragma once

// The one list of conversion kernels: a row per SIMD level built into this
// binary, each with its block size, the processor features it needs and one
// entry per kernel family (and element width, for the transposes). The
// dispatchers fill their slots from it; tests and benchmarks iterate it.

#include <cstdint>
#include <span>

#include "convert/simd/kernels.h"
#include "convert/simd/simd_dispatch.h"

namespace vantorel {

// Family enumerator and kernel name of every conversion family.
#define NQ_CONVERSION_FAMILIES(X)                             \
  X(QuantizeFloat16, quantizeFloat16)                         \
  X(QuantizeInt8PerTensor, quantizeInt8PerTensor)             \
  X(QuantizeInt8PerChannel, quantizeInt8PerChannel)           \
  X(QuantizeInt8ChannelMajor, quantizeInt8ChannelMajor)       \
  X(QuantizeBInt16PerTensor, quantizeBInt16PerTensor)         \
  X(QuantizeBInt16PerChannel, quantizeBInt16PerChannel)       \
  X(QuantizeBInt16ChannelMajor, quantizeBInt16ChannelMajor)   \
  X(DequantizeFloat16, dequantizeFloat16)                     \
  X(DequantizeInt8PerTensor, dequantizeInt8PerTensor)         \
  X(DequantizeInt8PerChannel, dequantizeInt8PerChannel)       \
  X(DequantizeInt8ChannelMajor, dequantizeInt8ChannelMajor)   \
  X(DequantizeBInt16PerTensor, dequantizeBInt16PerTensor)     \
  X(DequantizeBInt16PerChannel, dequantizeBInt16PerChannel)   \
  X(DequantizeBInt16ChannelMajor, dequantizeBInt16ChannelMajor) \
  X(FlipSign, flipSign)

enum class ConversionFamily : uint8_t {
#define NQ_ENUMERATOR(Family, name) Family,
  NQ_CONVERSION_FAMILIES(NQ_ENUMERATOR)
#undef NQ_ENUMERATOR
};

inline constexpr ConversionFamily kConversionFamilies[] = {
#define NQ_LIST_ENTRY(Family, name) ConversionFamily::Family,
    NQ_CONVERSION_FAMILIES(NQ_LIST_ENTRY)
#undef NQ_LIST_ENTRY
};

const char* conversionFamilyName(ConversionFamily family);

// Every level has the baseline signatures.
struct ConversionKernels {
#define NQ_FIELD(Family, name) decltype(&baseline::name) name;
  NQ_CONVERSION_FAMILIES(NQ_FIELD)
#undef NQ_FIELD
};

// The arguments of any conversion family; each family reads the ones it takes.
struct ConversionCall {
  void* dst = nullptr;
  const void* src = nullptr;
  int count = 0;
  float scale = 0.0f;             // uniform families
  int8_t zeroPoint = 0;           // uniform Int8 families
  bool asymmetric = false;        // Int8 families
  const float* scaleList = nullptr;    // per-channel and channel-major families
  const int8_t* zeroPoints = nullptr;  // per-channel and channel-major Int8 families, when asymmetric
  int channels = 0;
  int planeOffset = 0;            // BInt16 families
};

template <class T>
using TransposeFn = void (*)(T* dst, const T* src, int srcRows, int srcCols);
template <class T>
using TransposeRegionFn = void (*)(T* dst, const T* src, int srcRows, int srcCols, int rowBegin, int colBegin,
                                   int rowEnd, int colEnd);

enum class TransposeKernel : uint8_t { Copy, DstOrder, SrcOrder, Tiles4, Tiles8, Tiles16, Channels3 };

const char* transposeKernelName(TransposeKernel kernel);

// Null where a level has no such member.
template <class T>
struct TransposeKernels {
  TransposeFn<T> dstOrder = nullptr;
  TransposeFn<T> srcOrder = nullptr;
  TransposeRegionFn<T> tiles4 = nullptr;
  TransposeFn<T> tiles8 = nullptr;               // baseline and avx2: whole matrix
  TransposeRegionFn<T> tiles8Region = nullptr;   // avx512
  TransposeRegionFn<T> tiles16 = nullptr;        // avx512
  TransposeFn<T> channels3 = nullptr;            // 8-bit, avx2 and avx512: three channels either way
};

// Pixels of three one-byte elements between packed order and four-byte slots
// (kernels.h); every level has both.
struct PixelSlotKernels {
  void (*spread)(uint8_t* slots, const uint8_t* packed, size_t pixels) = nullptr;
  void (*gather)(uint8_t* packed, const uint8_t* slots, size_t pixels) = nullptr;
};

struct KernelTableRow {
  SimdLevel level;
  const char* name;  // "baseline", "avx2", "avx512"
  int blockSize;     // B: elements per block of the conversion kernels
  uint32_t requiredFeatures;
  ConversionKernels convert;
  TransposeKernels<uint8_t> transpose8;
  TransposeKernels<uint16_t> transpose16;
  TransposeKernels<uint32_t> transpose32;
  PixelSlotKernels pixelSlots;

  template <class T>
  const TransposeKernels<T>& transposes() const;
};

template <>
inline const TransposeKernels<uint8_t>& KernelTableRow::transposes<uint8_t>() const { return transpose8; }
template <>
inline const TransposeKernels<uint16_t>& KernelTableRow::transposes<uint16_t>() const { return transpose16; }
template <>
inline const TransposeKernels<uint32_t>& KernelTableRow::transposes<uint32_t>() const { return transpose32; }

// Rows in level order; a level left out of the build has no row.
std::span<const KernelTableRow> kernelTable();
const KernelTableRow* findKernelRow(SimdLevel level);
bool kernelRowRunsOn(const KernelTableRow& row, const CpuFeatures& features);

// The row of the process's level: AVX-512 if isAVX512, else AVX2 if isAVX2, else baseline.
const KernelTableRow& activeKernelRow();

// One dispatcher slot per conversion kernel: the active row's entry, chosen on
// the first call and kept for the life of the process.
template <auto Member>
auto activeConversionKernel() {
  static const auto kernel = activeKernelRow().convert.*Member;
  return kernel;
}

void invokeConversion(const KernelTableRow& row, ConversionFamily family, const ConversionCall& call);

// Runs one kernel over the whole matrix; false when the row has no such
// member or the kernel does not take the shape (Copy: one line or column;
// Channels3: three lines or columns).
template <class T>
bool runTranspose(const TransposeKernels<T>& kernels, TransposeKernel kernel, T* dst, const T* src, int srcRows,
                  int srcCols);

extern template bool runTranspose<uint8_t>(const TransposeKernels<uint8_t>&, TransposeKernel, uint8_t*,
                                           const uint8_t*, int, int);
extern template bool runTranspose<uint16_t>(const TransposeKernels<uint16_t>&, TransposeKernel, uint16_t*,
                                            const uint16_t*, int, int);
extern template bool runTranspose<uint32_t>(const TransposeKernels<uint32_t>&, TransposeKernel, uint32_t*,
                                            const uint32_t*, int, int);

}  // namespace vantorel
