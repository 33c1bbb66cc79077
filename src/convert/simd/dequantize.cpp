#include "convert/simd/dequantize.h"

#include <cstring>

#include "convert/simd/conversion_args.h"
#include "convert/simd/kernel_table.h"
#include "vcommon/log.h"

namespace vantorel {
namespace {

bool checkByteCount(const char* caller, int32_t count) {
  if (count >= 0) return true;
  SPDLOG_ERROR("{}: negative byte count {}", caller, count);
  return false;
}

}  // namespace

bool dequantizeFromDevice(float* dst, const void* src, const Scale& scale, int32_t channels, int32_t count,
                          bool channelMajor, DataType type, uint64_t planeOffset) {
  if (!checkConversionArgs("dequantizeFromDevice", scale, channels, count, channelMajor, type, planeOffset)) {
    return false;
  }
  if (count == 0) return true;
  const auto* bytes = static_cast<const int8_t*>(src);
  // Zero points exist only for asymmetric scales; a symmetric one may carry an empty list.
  const int8_t* zeroPoints = scale.is_asymmetric ? scale.zero_points.data() : nullptr;
  const bool channelMajorKernel = channelMajor && channels != count;
  const auto offset = static_cast<int>(planeOffset);
  switch (type) {
    case DataType::Float32:
      std::memcpy(dst, src, static_cast<size_t>(count) * sizeof(float));
      return true;
    case DataType::Float16:
      activeConversionKernel<&ConversionKernels::dequantizeFloat16>()(dst, static_cast<const uint16_t*>(src), count);
      return true;
    case DataType::Int8:
      if (scale.is_uniform) {
        activeConversionKernel<&ConversionKernels::dequantizeInt8PerTensor>()(dst, bytes, scale.scale, count,
                                                                              scale.zero_point, scale.is_asymmetric);
      } else if (channelMajorKernel) {
        activeConversionKernel<&ConversionKernels::dequantizeInt8ChannelMajor>()(
            dst, bytes, scale.scale_list.data(), channels, count, zeroPoints, scale.is_asymmetric);
      } else {
        activeConversionKernel<&ConversionKernels::dequantizeInt8PerChannel>()(
            dst, bytes, scale.scale_list.data(), channels, count, zeroPoints, scale.is_asymmetric);
      }
      return true;
    case DataType::BInt16:
      if (scale.is_uniform) {
        activeConversionKernel<&ConversionKernels::dequantizeBInt16PerTensor>()(dst, bytes, scale.scale, count, offset);
      } else if (channelMajorKernel) {
        activeConversionKernel<&ConversionKernels::dequantizeBInt16ChannelMajor>()(dst, bytes, scale.scale_list.data(),
                                                                                   channels, count, offset);
      } else {
        activeConversionKernel<&ConversionKernels::dequantizeBInt16PerChannel>()(dst, bytes, scale.scale_list.data(),
                                                                                 channels, count, offset);
      }
      return true;
    default:
      return true;
  }
}

bool flipSignToDevice(void* dst, const void* src, int32_t count) {
  if (!checkByteCount("flipSignToDevice", count)) return false;
  if (count == 0) return true;
  activeConversionKernel<&ConversionKernels::flipSign>()(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src),
                                                         count);
  return true;
}

bool flipSignFromDevice(void* dst, const void* src, int32_t count, DataType type) {
  if (!checkByteCount("flipSignFromDevice", count)) return false;
  if (count == 0) return true;
  switch (type) {
    case DataType::Int8:
      activeConversionKernel<&ConversionKernels::flipSign>()(static_cast<uint8_t*>(dst),
                                                             static_cast<const uint8_t*>(src), count);
      return true;
    case DataType::Uint8:
      std::memcpy(dst, src, static_cast<size_t>(count));
      return true;
    default:
      return true;
  }
}

}  // namespace vantorel
