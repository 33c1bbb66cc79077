#include "convert/simd/transpose.h"

#include <limits>

#include "vcommon/log.h"

namespace vantorel {
namespace {

TransposeKernel largeTiles(SimdLevel level, int elementBytes, bool toHWC, uint32_t chans) {
  switch (level) {
    case SimdLevel::AVX512:
      // Towards CHW a 32-bit 16-line tile writes 16 far-apart destination
      // lines; below 32 channels the 8 x 8 tiles measured faster.
      if (elementBytes == 4 && !toHWC && chans < 32) return TransposeKernel::Tiles8;
      return chans >= 16 ? TransposeKernel::Tiles16 : TransposeKernel::Tiles8;
    case SimdLevel::AVX2:
      return TransposeKernel::Tiles8;
    case SimdLevel::SSE2:
      break;
  }
  return elementBytes == 4 ? TransposeKernel::Tiles4 : TransposeKernel::Tiles8;
}

template <class T>
bool transpose(const char* caller, T* dst, const T* src, uint32_t rows, uint32_t cols, uint32_t chans,
               TransposeDirection direction) {
  // 64-bit sizes: rows·cols alone may pass 2^32, and the kernels index in 32 bits.
  const uint64_t pixels = static_cast<uint64_t>(rows) * cols;
  if (pixels == 0 || chans == 0) return true;
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  if (pixels > kLimit || pixels * chans > kLimit) {
    SPDLOG_ERROR("{}: {} x {} pixels x {} channels is 2^31 elements or more", caller, rows, cols, chans);
    return false;
  }
  const KernelTableRow& row = activeKernelRow();
  const TransposeKernel kernel = chooseTransposeKernel(row.level, sizeof(T), direction, chans);
  const int pixelCount = static_cast<int>(pixels);
  const int channelCount = static_cast<int>(chans);
  const bool toHWC = direction == TransposeDirection::CHWToHWC;
  runTranspose(row.transposes<T>(), kernel, dst, src, toHWC ? channelCount : pixelCount,
               toHWC ? pixelCount : channelCount);
  return true;
}

}  // namespace

TransposeKernel chooseTransposeKernel(SimdLevel level, int elementBytes, TransposeDirection direction,
                                      uint32_t chans) {
  const bool toHWC = direction == TransposeDirection::CHWToHWC;
  if (chans == 1) return TransposeKernel::Copy;
  // Three byte channels (an RGB image) take the byte shuffles of the vector
  // levels; the baseline keeps the plain loops.
  if (chans == 3 && elementBytes == 1 && level != SimdLevel::SSE2) return TransposeKernel::Channels3;
  if (chans >= 2 && chans <= 4) return toHWC ? TransposeKernel::DstOrder : TransposeKernel::SrcOrder;
  if (chans >= 5 && chans <= 7) return TransposeKernel::Tiles4;
  // Sixteen 32-bit channels go through the 8 x 8 tiles at AVX2 and AVX-512;
  // towards HWC a pair of them makes whole 64-byte destination lines, which
  // stream where the destination is larger than the cache. Measured faster
  // than the plain loop; at AVX-512 the 16 x 16 tile measured no faster.
  if (level != SimdLevel::SSE2 && elementBytes == 4 && chans == 16) return TransposeKernel::Tiles8;
  if ((chans == 8 || chans == 16) && toHWC) return TransposeKernel::DstOrder;
  return largeTiles(level, elementBytes, toHWC, chans);
}

#define NQ_DEFINE_TRANSPOSE_DISPATCHERS(T)                                                                 \
  bool transposeCHWToHWC(T* dst, const T* src, uint32_t rows, uint32_t cols, uint32_t chans) {             \
    return transpose("transposeCHWToHWC", dst, src, rows, cols, chans, TransposeDirection::CHWToHWC);     \
  }                                                                                                        \
  bool transposeHWCToCHW(T* dst, const T* src, uint32_t rows, uint32_t cols, uint32_t chans) {             \
    return transpose("transposeHWCToCHW", dst, src, rows, cols, chans, TransposeDirection::HWCToCHW);     \
  }
NQ_DEFINE_TRANSPOSE_DISPATCHERS(uint8_t)
NQ_DEFINE_TRANSPOSE_DISPATCHERS(uint16_t)
NQ_DEFINE_TRANSPOSE_DISPATCHERS(uint32_t)
#undef NQ_DEFINE_TRANSPOSE_DISPATCHERS

}  // namespace vantorel
