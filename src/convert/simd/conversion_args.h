#pragma once

#include <cstdint>

#include "nqruntime/types.h"

namespace vantorel {

// Checks what the quantiser and the dequantiser read and write before they
// touch memory: count not negative; for a per-channel Int8 or BInt16 scale at
// least one channel, scale_list (and, when asymmetric, zero_points for Int8)
// covering every channel, and channel-major data a whole number of pixels; for
// BInt16 two planes that do not overlap and a plane offset that fits in 31
// bits. On a refusal logs one error line naming `caller` and returns false.
bool checkConversionArgs(const char* caller, const Scale& scale, int32_t channels, int32_t count, bool channelMajor,
                         DataType type, uint64_t planeOffset);

// What the kernels take from arguments that passed the check.
struct KernelArgs {
  const float* scaleList;
  const int8_t* zeroPoints;  // null unless asymmetric: a symmetric scale may carry an empty list
  bool channelMajor;         // the channel-major kernel runs; one element per channel is channel-last data
  int planeOffset;
};

KernelArgs kernelArgsFor(const Scale& scale, int32_t channels, int32_t count, bool channelMajor,
                         uint64_t planeOffset);

}  // namespace vantorel
