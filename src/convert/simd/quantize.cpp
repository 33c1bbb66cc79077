/*
 * Converts one model input from float32 into the device element type. checkConversionArgs rejects
 * bad shapes first, kernelArgsFor then derives the per-channel lists, layout flag and plane
 * offset, and the switch sends each type to the active SIMD level's kernel. Each
 * activeConversionKernel slot picks its kernel on its first call and keeps it.
 */
#include "convert/simd/quantize.h"

#include <cstring>

#include "convert/simd/conversion_args.h"
#include "convert/simd/kernel_table.h"

namespace vantorel {

bool quantizeToDevice(void* dst, const float* src, const Scale& scale, int32_t channels, int32_t count,
                      bool channelMajor, DataType type, uint64_t planeOffset) {
  if (!checkConversionArgs("quantizeToDevice", scale, channels, count, channelMajor, type, planeOffset)) return false;
  // Checked after validation, so an empty input with bad arguments still returns false.
  if (count == 0) return true;
  auto* out = static_cast<int8_t*>(dst);
  const KernelArgs k = kernelArgsFor(scale, channels, count, channelMajor, planeOffset);
  using K = ConversionKernels;
  switch (type) {
    case DataType::Float32:
      // Casting count to size_t before multiplying keeps the byte count from overflowing int32.
      std::memcpy(dst, src, static_cast<size_t>(count) * sizeof(float));
      return true;
    case DataType::Float16:
      activeConversionKernel<&K::quantizeFloat16>()(static_cast<uint16_t*>(dst), src, count);
      return true;
    case DataType::Int8:
      // Uniform scales use the scalar scale and zero point directly, not the derived lists.
      if (scale.is_uniform) {
        activeConversionKernel<&K::quantizeInt8PerTensor>()(out, src, scale.scale, count, scale.zero_point,
                                                            scale.is_asymmetric);
      } else if (k.channelMajor) {
        activeConversionKernel<&K::quantizeInt8ChannelMajor>()(out, src, k.scaleList, channels, count, k.zeroPoints,
                                                               scale.is_asymmetric);
      } else {
        activeConversionKernel<&K::quantizeInt8PerChannel>()(out, src, k.scaleList, channels, count, k.zeroPoints,
                                                             scale.is_asymmetric);
      }
      return true;
    case DataType::BInt16:
      if (scale.is_uniform) {
        activeConversionKernel<&K::quantizeBInt16PerTensor>()(out, src, scale.scale, count, k.planeOffset);
      } else if (k.channelMajor) {
        activeConversionKernel<&K::quantizeBInt16ChannelMajor>()(out, src, k.scaleList, channels, count,
                                                                 k.planeOffset);
      } else {
        activeConversionKernel<&K::quantizeBInt16PerChannel>()(out, src, k.scaleList, channels, count, k.planeOffset);
      }
      return true;
    // Other types, such as Uint8, leave dst untouched and succeed.
    default:
      return true;
  }
}

}  // namespace vantorel
