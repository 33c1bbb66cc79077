#include "convert/simd/quantize.h"

#include <cstring>

#include "convert/simd/conversion_args.h"
#include "convert/simd/kernel_table.h"

namespace vantorel {
bool quantizeToDevice(void* dst, const float* src, const Scale& scale, int32_t channels, int32_t count,
                      bool channelMajor, DataType type, uint64_t planeOffset) {
  if (!checkConversionArgs("quantizeToDevice", scale, channels, count, channelMajor, type, planeOffset)) return false;
  if (count == 0) return true;
  auto* bytes = static_cast<int8_t*>(dst);
  // Zero points exist only for asymmetric scales; a symmetric one may carry an empty list.
  const int8_t* zeroPoints = scale.is_asymmetric ? scale.zero_points.data() : nullptr;
  const bool channelMajorKernel = channelMajor && channels != count;
  const auto offset = static_cast<int>(planeOffset);
  switch (type) {
    case DataType::Float32:
      std::memcpy(dst, src, static_cast<size_t>(count) * sizeof(float));
      return true;
    case DataType::Float16:
      activeConversionKernel<&ConversionKernels::quantizeFloat16>()(static_cast<uint16_t*>(dst), src, count);
      return true;
    case DataType::Int8:
      if (scale.is_uniform) {
        activeConversionKernel<&ConversionKernels::quantizeInt8PerTensor>()(bytes, src, scale.scale, count, scale.zero_point,
                                                               scale.is_asymmetric);
      } else if (channelMajorKernel) {
        activeConversionKernel<&ConversionKernels::quantizeInt8ChannelMajor>()(bytes, src, scale.scale_list.data(), channels, count,
                                                                  zeroPoints, scale.is_asymmetric);
      } else {
        activeConversionKernel<&ConversionKernels::quantizeInt8PerChannel>()(bytes, src, scale.scale_list.data(), channels, count,
                                                                zeroPoints, scale.is_asymmetric);
      }
      return true;
    case DataType::BInt16:
      if (scale.is_uniform) {
        activeConversionKernel<&ConversionKernels::quantizeBInt16PerTensor>()(bytes, src, scale.scale, count, offset);
      } else if (channelMajorKernel) {
        activeConversionKernel<&ConversionKernels::quantizeBInt16ChannelMajor>()(bytes, src, scale.scale_list.data(), channels,
                                                                    count, offset);
      } else {
        activeConversionKernel<&ConversionKernels::quantizeBInt16PerChannel>()(bytes, src, scale.scale_list.data(), channels, count,
                                                                  offset);
      }
      return true;
    default:
      return true;
  }
}

}  // namespace vantorel
