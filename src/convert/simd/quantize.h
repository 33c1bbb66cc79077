#pragma once

#include <cstdint>

#include "nqruntime/types.h"

namespace vantorel {

// Converts `count` float32 values of one model input into the element type the
// NPU expects, with the input's scale: Float32 copied, Float16 rounded to
// half precision, Int8 quantised (per tensor or per channel, channel-last or
// channelMajor source, with zero points when asymmetric), BInt16 quantised into
// a high-byte plane at dst and a low-byte plane planeOffset bytes further on.
// Exactly `count` elements are written, in source order.
//
// Returns false, with one error line and nothing written, when the arguments
// would make it read or write outside what they describe (see
// checkConversionArgs). Types it does not convert (Uint8) leave dst untouched
// and return true: the caller handles them.
bool quantizeToDevice(void* dst, const float* src, const Scale& scale, int32_t channels, int32_t count,
                      bool channelMajor, DataType type, uint64_t planeOffset);

}  // namespace vantorel
