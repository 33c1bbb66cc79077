/*
 * Builds a constant table with one row per SIMD level compiled in: baseline, AVX2, and AVX-512
 * when NQ_SIMD_AVX512 is 1. Each row holds that level's conversion, transpose and pixel-slot
 * kernel pointers. activeKernelRow picks the row from isAVX512() and isAVX2(). invokeConversion
 * and runTranspose then call one kernel of a given row, selected by family or by kernel enum, and
 * runTranspose refuses any kernel the row lacks. The rows are constexpr, so every lookup reads
 * shared immutable data.
 */
#include "convert/simd/kernel_table.h"

#include <cstring>

#ifndef NQ_SIMD_AVX512
#error "the build defines NQ_SIMD_AVX512 to 1 or 0"
#endif

namespace vantorel {
namespace {

// NQ_CONVERSION_FAMILIES expands this once per family. Each row therefore lists one kernel per
// family in the macro's order, which aggregate initialisation matches to ConversionKernels'
// members by position.
#define NQ_ROW_ENTRY(Family, name) &NQ_ROW_NAMESPACE::name,

#define NQ_ROW_NAMESPACE baseline
// NQ_ROW_NAMESPACE is read when NQ_ROW_ENTRY expands here, so redefining it before each row
// switches which namespace the kernels come from.
constexpr ConversionKernels kBaselineConversions{NQ_CONVERSION_FAMILIES(NQ_ROW_ENTRY)};
#undef NQ_ROW_NAMESPACE

#define NQ_ROW_NAMESPACE avx2
constexpr ConversionKernels kAvx2Conversions{NQ_CONVERSION_FAMILIES(NQ_ROW_ENTRY)};
#undef NQ_ROW_NAMESPACE

#if NQ_SIMD_AVX512
#define NQ_ROW_NAMESPACE avx512
constexpr ConversionKernels kAvx512Conversions{NQ_CONVERSION_FAMILIES(NQ_ROW_ENTRY)};
#undef NQ_ROW_NAMESPACE
#endif

#undef NQ_ROW_ENTRY

// Taking an overloaded kernel's address into a typed slot picks the element width.
template <class T>
constexpr TransposeKernels<T> baselineTransposes() {
  // Slots not assigned here keep TransposeKernels' defaults, and runTranspose refuses any slot
  // that is null.
  TransposeKernels<T> k;
  k.dstOrder = &baseline::transposeDstOrder;
  k.srcOrder = &baseline::transposeSrcOrder;
  k.tiles4 = &baseline::transposeTiles4;
  // Only 8- and 16-bit elements get tiles8 here, so a 32-bit Tiles8 request on this row falls
  // through to tiles8Region.
  if constexpr (sizeof(T) < 4) k.tiles8 = &baseline::transposeTiles8;
  return k;
}

template <class T>
constexpr TransposeKernels<T> avx2Transposes() {
  TransposeKernels<T> k;
  k.dstOrder = &avx2::transposeDstOrder;
  k.srcOrder = &avx2::transposeSrcOrder;
  k.tiles4 = &avx2::transposeTiles4;
  k.tiles8 = &avx2::transposeTiles8;
  // Only byte elements get the three-channel kernel.
  if constexpr (sizeof(T) == 1) k.channels3 = &avx2::transposeChannels3;
  return k;
}

#if NQ_SIMD_AVX512
template <class T>
constexpr TransposeKernels<T> avx512Transposes() {
  TransposeKernels<T> k;
  k.dstOrder = &avx512::transposeDstOrder;
  k.srcOrder = &avx512::transposeSrcOrder;
  k.tiles4 = &avx512::transposeTiles4;
  // AVX-512 fills only the region form of the 8-wide tiles, which takes region bounds like tiles4
  // and tiles16; runTranspose uses it when tiles8 is null.
  k.tiles8Region = &avx512::transposeTiles8;
  k.tiles16 = &avx512::transposeTiles16;
  if constexpr (sizeof(T) == 1) k.channels3 = &avx512::transposeChannels3;
  return k;
}
#endif

// This pixel-slot pair is shared by the baseline and AVX2 rows.
constexpr PixelSlotKernels kBaselinePixelSlots{&baseline::spreadPixelSlots, &baseline::gatherPixelSlots};

// Rows are ordered from the lowest level to the highest. Each level appears once, so
// findKernelRow's first match is the only match.
constexpr KernelTableRow kRows[] = {
    {SimdLevel::SSE2, "baseline", 16, kSse2LevelFeatures, kBaselineConversions, baselineTransposes<uint8_t>(),
     baselineTransposes<uint16_t>(), baselineTransposes<uint32_t>(), kBaselinePixelSlots},
    // AVX2 has no load or store that leaves out single bytes: the baseline copy is its best.
    {SimdLevel::AVX2, "avx2", 32, kAvx2LevelFeatures, kAvx2Conversions, avx2Transposes<uint8_t>(),
     avx2Transposes<uint16_t>(), avx2Transposes<uint32_t>(), kBaselinePixelSlots},
#if NQ_SIMD_AVX512
    {SimdLevel::AVX512, "avx512", 64, kAvx512LevelFeatures, kAvx512Conversions, avx512Transposes<uint8_t>(),
     avx512Transposes<uint16_t>(), avx512Transposes<uint32_t>(),
     PixelSlotKernels{&avx512::spreadPixelSlots, &avx512::gatherPixelSlots}},
#endif
};

}  // namespace

// #name stringises the macro's second argument, which is also the kernel's member name, so each
// family's name matches its ConversionKernels slot.
const char* conversionFamilyName(ConversionFamily family) {
  switch (family) {
#define NQ_NAME_CASE(Family, name) \
  case ConversionFamily::Family:   \
    return #name;
    NQ_CONVERSION_FAMILIES(NQ_NAME_CASE)
#undef NQ_NAME_CASE
  }
  // Reached only for a value outside the enum's named members, such as one cast from an integer.
  return "unknown";
}

const char* transposeKernelName(TransposeKernel kernel) {
  switch (kernel) {
    case TransposeKernel::Copy:
      return "copy";
    case TransposeKernel::DstOrder:
      return "transposeDstOrder";
    case TransposeKernel::SrcOrder:
      return "transposeSrcOrder";
    case TransposeKernel::Tiles4:
      return "transposeTiles4";
    case TransposeKernel::Tiles8:
      return "transposeTiles8";
    case TransposeKernel::Tiles16:
      return "transposeTiles16";
    case TransposeKernel::Channels3:
      return "transposeChannels3";
  }
  return "unknown";
}

std::span<const KernelTableRow> kernelTable() { return kRows; }

// Returns null when the level is not built in, such as AVX512 when NQ_SIMD_AVX512 is 0.
const KernelTableRow* findKernelRow(SimdLevel level) {
  for (const KernelTableRow& row : kRows) {
    if (row.level == level) return &row;
  }
  return nullptr;
}

bool kernelRowRunsOn(const KernelTableRow& row, const CpuFeatures& features) {
  // The row runs only when every required feature bit is present; extra feature bits do not
  // matter.
  return (features.present & row.requiredFeatures) == row.requiredFeatures;
}

const KernelTableRow& activeKernelRow() {
  // Levels are checked from the highest down, so a machine that passes isAVX512() never gets the
  // AVX2 row.
  const SimdLevel level = isAVX512() ? SimdLevel::AVX512 : isAVX2() ? SimdLevel::AVX2 : SimdLevel::SSE2;
  // Resolution only yields levels that are built in.
  return *findKernelRow(level);
}

// Calls one family's kernel with no argument checks. The caller must point dst and src at that
// family's element types and fill the fields it reads: count always, scale and zeroPoint per
// tensor, scaleList, channels and zeroPoints per channel, and planeOffset for BInt16.
void invokeConversion(const KernelTableRow& row, ConversionFamily family, const ConversionCall& c) {
  const ConversionKernels& k = row.convert;
  // All casts are made up front, and each case uses only the ones matching its family.
  auto* i8 = static_cast<int8_t*>(c.dst);
  auto* f32 = static_cast<float*>(c.dst);
  const auto* srcF32 = static_cast<const float*>(c.src);
  const auto* srcI8 = static_cast<const int8_t*>(c.src);
  switch (family) {
    case ConversionFamily::QuantizeFloat16:
      k.quantizeFloat16(static_cast<uint16_t*>(c.dst), srcF32, c.count);
      return;
    case ConversionFamily::QuantizeInt8PerTensor:
      k.quantizeInt8PerTensor(i8, srcF32, c.scale, c.count, c.zeroPoint, c.asymmetric);
      return;
    case ConversionFamily::QuantizeInt8PerChannel:
      k.quantizeInt8PerChannel(i8, srcF32, c.scaleList, c.channels, c.count, c.zeroPoints, c.asymmetric);
      return;
    case ConversionFamily::QuantizeInt8ChannelMajor:
      k.quantizeInt8ChannelMajor(i8, srcF32, c.scaleList, c.channels, c.count, c.zeroPoints, c.asymmetric);
      return;
    case ConversionFamily::QuantizeBInt16PerTensor:
      k.quantizeBInt16PerTensor(i8, srcF32, c.scale, c.count, c.planeOffset);
      return;
    case ConversionFamily::QuantizeBInt16PerChannel:
      k.quantizeBInt16PerChannel(i8, srcF32, c.scaleList, c.channels, c.count, c.planeOffset);
      return;
    case ConversionFamily::QuantizeBInt16ChannelMajor:
      k.quantizeBInt16ChannelMajor(i8, srcF32, c.scaleList, c.channels, c.count, c.planeOffset);
      return;
    case ConversionFamily::DequantizeFloat16:
      k.dequantizeFloat16(f32, static_cast<const uint16_t*>(c.src), c.count);
      return;
    case ConversionFamily::DequantizeInt8PerTensor:
      k.dequantizeInt8PerTensor(f32, srcI8, c.scale, c.count, c.zeroPoint, c.asymmetric);
      return;
    case ConversionFamily::DequantizeInt8PerChannel:
      k.dequantizeInt8PerChannel(f32, srcI8, c.scaleList, c.channels, c.count, c.zeroPoints, c.asymmetric);
      return;
    case ConversionFamily::DequantizeInt8ChannelMajor:
      k.dequantizeInt8ChannelMajor(f32, srcI8, c.scaleList, c.channels, c.count, c.zeroPoints, c.asymmetric);
      return;
    case ConversionFamily::DequantizeBInt16PerTensor:
      k.dequantizeBInt16PerTensor(f32, srcI8, c.scale, c.count, c.planeOffset);
      return;
    case ConversionFamily::DequantizeBInt16PerChannel:
      k.dequantizeBInt16PerChannel(f32, srcI8, c.scaleList, c.channels, c.count, c.planeOffset);
      return;
    case ConversionFamily::DequantizeBInt16ChannelMajor:
      k.dequantizeBInt16ChannelMajor(f32, srcI8, c.scaleList, c.channels, c.count, c.planeOffset);
      return;
    case ConversionFamily::FlipSign:
      k.flipSign(static_cast<uint8_t*>(c.dst), static_cast<const uint8_t*>(c.src), c.count);
      return;
  }
}

// Returns false without writing when the row lacks the kernel or the shape does not suit it. Tile
// kernels get 0, 0, srcRows, srcCols as their region arguments, so they cover the whole matrix.
template <class T>
bool runTranspose(const TransposeKernels<T>& k, TransposeKernel kernel, T* dst, const T* src, int srcRows,
                  int srcCols) {
  switch (kernel) {
    case TransposeKernel::Copy:
      // One line (or one column): the element order is the same on both sides.
      if (srcRows != 1 && srcCols != 1) return false;
      // A line with zero rows or columns copies nothing but still counts as done.
      if (srcRows > 0 && srcCols > 0) std::memcpy(dst, src, sizeof(T) * static_cast<size_t>(srcRows) * srcCols);
      return true;
    case TransposeKernel::DstOrder:
      if (k.dstOrder == nullptr) return false;
      k.dstOrder(dst, src, srcRows, srcCols);
      return true;
    case TransposeKernel::SrcOrder:
      if (k.srcOrder == nullptr) return false;
      k.srcOrder(dst, src, srcRows, srcCols);
      return true;
    case TransposeKernel::Tiles4:
      if (k.tiles4 == nullptr) return false;
      k.tiles4(dst, src, srcRows, srcCols, 0, 0, srcRows, srcCols);
      return true;
    case TransposeKernel::Tiles8:
      // The plain tiles8 form is preferred, and the region form is the fallback for rows that fill
      // only that slot.
      if (k.tiles8 != nullptr) {
        k.tiles8(dst, src, srcRows, srcCols);
        return true;
      }
      if (k.tiles8Region == nullptr) return false;
      k.tiles8Region(dst, src, srcRows, srcCols, 0, 0, srcRows, srcCols);
      return true;
    case TransposeKernel::Tiles16:
      if (k.tiles16 == nullptr) return false;
      k.tiles16(dst, src, srcRows, srcCols, 0, 0, srcRows, srcCols);
      return true;
    case TransposeKernel::Channels3:
      // One side must be 3, so 3×100 and 100×3 pass and 4×4 is refused.
      if (k.channels3 == nullptr || (srcRows != 3 && srcCols != 3)) return false;
      k.channels3(dst, src, srcRows, srcCols);
      return true;
  }
  // Reached only for values outside the named kernels.
  return false;
}

// Explicit instantiations for the three element widths that the rows hold transpose kernels for.
template bool runTranspose<uint8_t>(const TransposeKernels<uint8_t>&, TransposeKernel, uint8_t*, const uint8_t*, int,
                                    int);
template bool runTranspose<uint16_t>(const TransposeKernels<uint16_t>&, TransposeKernel, uint16_t*, const uint16_t*,
                                     int, int);
template bool runTranspose<uint32_t>(const TransposeKernels<uint32_t>&, TransposeKernel, uint32_t*, const uint32_t*,
                                     int, int);

}  // namespace vantorel
