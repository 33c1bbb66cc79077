#pragma once

#include <cstdint>

namespace vantorel {

// IEEE binary16 to binary32, exact; NaN payloads are kept bit for bit.
void halfToFloat(float* dst, const uint16_t* src, int count);

// binary32 to binary16, rounded to nearest even (as the processor's conversion
// with rounding mode 0); magnitudes from 65520 up become infinity. A NaN gives
// a NaN with the top mantissa bits (1 when those are all zero).
void floatToHalf(uint16_t* dst, const float* src, int count);

}  // namespace vantorel
