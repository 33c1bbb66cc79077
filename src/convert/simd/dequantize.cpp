/*
 * Sends output dequantisation and sign flips to the kernels of the active SIMD level after
 * checking their arguments. dequantizeFromDevice validates with checkConversionArgs and packs the
 * checked values with kernelArgsFor. It then picks a kernel by element type and by whether the
 * scale is uniform, channel-major or per-channel. The flip functions check only that the byte
 * count is not negative.
 */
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
  // An empty request is complete once checked, so a zero-length call never reaches memcpy or a
  // kernel.
  if (count == 0) return true;
  const auto* in = static_cast<const int8_t*>(src);
  // This is built for every type, but its pointers come from scale lists that the check sizes only
  // for Int8 and BInt16, and only those branches read them.
  const KernelArgs k = kernelArgsFor(scale, channels, count, channelMajor, planeOffset);
  using K = ConversionKernels;
  switch (type) {
    case DataType::Float32:
      std::memcpy(dst, src, static_cast<size_t>(count) * sizeof(float));
      return true;
    case DataType::Float16:
      activeConversionKernel<&K::dequantizeFloat16>()(dst, static_cast<const uint16_t*>(src), count);
      return true;
    case DataType::Int8:
      if (scale.is_uniform) {
        // Per tensor, one scale and one zero point cover all count elements, so channels and the
        // scale lists go unused.
        activeConversionKernel<&K::dequantizeInt8PerTensor>()(dst, in, scale.scale, count, scale.zero_point,
                                                              scale.is_asymmetric);
      } else if (k.channelMajor) {
        activeConversionKernel<&K::dequantizeInt8ChannelMajor>()(dst, in, k.scaleList, channels, count, k.zeroPoints,
                                                                 scale.is_asymmetric);
      } else {
        activeConversionKernel<&K::dequantizeInt8PerChannel>()(dst, in, k.scaleList, channels, count, k.zeroPoints,
                                                               scale.is_asymmetric);
      }
      return true;
    case DataType::BInt16:
      if (scale.is_uniform) {
        // planeOffset is taken from k rather than from the uint64_t argument; the check has
        // already bounded it to fit the int.
        activeConversionKernel<&K::dequantizeBInt16PerTensor>()(dst, in, scale.scale, count, k.planeOffset);
      } else if (k.channelMajor) {
        activeConversionKernel<&K::dequantizeBInt16ChannelMajor>()(dst, in, k.scaleList, channels, count,
                                                                   k.planeOffset);
      } else {
        activeConversionKernel<&K::dequantizeBInt16PerChannel>()(dst, in, k.scaleList, channels, count,
                                                                 k.planeOffset);
      }
      return true;
    // Uint8 and any other type: nothing is written, and the caller converts these itself.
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
      // Device int8 maps to uint8 by XOR 0x80. For example, -128 (0x80) becomes 0 and 127 (0x7F)
      // becomes 255.
      activeConversionKernel<&ConversionKernels::flipSign>()(static_cast<uint8_t*>(dst),
                                                             static_cast<const uint8_t*>(src), count);
      return true;
    case DataType::Uint8:
      // Uint8 device data already has the user's encoding, so a byte copy is enough.
      std::memcpy(dst, src, static_cast<size_t>(count));
      return true;
    default:
      return true;
  }
}

}  // namespace vantorel
