#pragma once

#include <cstdint>

#include "nqruntime/types.h"

namespace vantorel {

// Converts `count` elements of one model output from the NPU's element type
// back to float32 with the output's scale: Float32 copied, Float16 widened,
// Int8 (q - z)·s per tensor or per channel, BInt16 (256·hi + lo)·s with the
// low-byte plane planeOffset bytes after the high-byte plane.
//
// Returns false, with one error line and nothing written, when the arguments
// would make it read or write outside what they describe (see
// checkConversionArgs). Types it does not convert (Uint8) leave dst untouched
// and return true: the caller handles them.
bool dequantizeFromDevice(float* dst, const void* src, const Scale& scale, int32_t channels, int32_t count,
                          bool channelMajor, DataType type, uint64_t planeOffset);

// uint8 user data to int8 NPU data: every byte XOR 0x80. False, with one error
// line, for a negative count.
bool flipSignToDevice(void* dst, const void* src, int32_t count);

// int8 NPU data back to uint8 (XOR 0x80); Uint8 NPU data is copied; other
// types are left to the caller (nothing written, true). False, with one error
// line, for a negative count.
bool flipSignFromDevice(void* dst, const void* src, int32_t count, DataType type);

}  // namespace vantorel
