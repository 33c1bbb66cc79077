/*
 * Checks conversion arguments before any kernel touches memory, then packs them for the kernels.
 * kernelArgsFor reads the scale lists' data without checking their sizes, so it relies on
 * checkConversionArgs having passed first.
 */
#include "convert/simd/conversion_args.h"

#include <limits>

#include "vcommon/log.h"

namespace vantorel {

bool checkConversionArgs(const char* caller, const Scale& scale, int32_t channels, int32_t count, bool channelMajor,
                         DataType type, uint64_t planeOffset) {
  if (count < 0) {
    SPDLOG_ERROR("{}: negative element count {}", caller, count);
    return false;
  }
  // Other types use no scale and no plane offset, so only the count applies to them.
  if (type != DataType::Int8 && type != DataType::BInt16) return true;
  if (type == DataType::BInt16) {
    // An offset below count would make the two planes overlap, and one above INT32_MAX would not
    // fit the int that kernelArgsFor makes. For example, count 100 with offset 64 is refused.
    if (planeOffset < static_cast<uint64_t>(count) ||
        planeOffset > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      SPDLOG_ERROR("{}: BInt16 plane offset {} must lie between the element count {} and 2^31 - 1", caller,
                   planeOffset, count);
      return false;
    }
  }
  if (scale.is_uniform) return true;
  if (channels < 1) {
    SPDLOG_ERROR("{}: per-channel scale with {} channels", caller, channels);
    return false;
  }
  if (scale.scale_list.size() < static_cast<size_t>(channels)) {
    SPDLOG_ERROR("{}: per-channel scale holds {} values for {} channels", caller, scale.scale_list.size(), channels);
    return false;
  }
  if (type == DataType::Int8 && scale.is_asymmetric && scale.zero_points.size() < static_cast<size_t>(channels)) {
    SPDLOG_ERROR("{}: asymmetric scale holds {} zero points for {} channels", caller, scale.zero_points.size(),
                 channels);
    return false;
  }
  // When channels equals count there is one element per channel, which kernelArgsFor treats as
  // channel-last data. Otherwise, for 3 channels a count of 12 passes and a count of 10 fails.
  if (channelMajor && channels != count && count % channels != 0) {
    SPDLOG_ERROR("{}: channel-major count {} is not a multiple of {} channels", caller, count, channels);
    return false;
  }
  return true;
}

KernelArgs kernelArgsFor(const Scale& scale, int32_t channels, int32_t count, bool channelMajor,
                         uint64_t planeOffset) {
  return {scale.scale_list.data(), scale.is_asymmetric ? scale.zero_points.data() : nullptr,
          channelMajor && channels != count, static_cast<int>(planeOffset)};
}

}  // namespace vantorel
