#pragma once

// Checked arithmetic that every value read from a model file or a request
// goes through: each helper says when its result would not fit.

#include <cmath>
#include <cstdint>
#include <limits>

namespace vantorel {

// value rounded up to a multiple of alignment (a power of two); false when it wraps.
inline bool alignUp(uint64_t value, uint64_t alignment, uint64_t& result) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(value, alignment - 1, &sum)) return false;
  result = sum & ~(alignment - 1);
  return true;
}

// value rounded up to a multiple of unit (any unit of at least 1); false when it wraps.
inline bool roundUpTo(uint64_t value, uint64_t unit, uint64_t& result) {
  uint64_t sum = 0;
  if (unit == 0 || __builtin_add_overflow(value, unit - 1, &sum)) return false;
  result = sum / unit * unit;
  return true;
}

// A float made an int32 by rounding half away from zero (roundf), or by
// truncation; false for NaN, infinities and values outside int32.
inline bool roundToInt32(float value, int32_t& result) {
  const double rounded = std::roundf(value);
  if (!(rounded >= -2147483648.0 && rounded < 2147483648.0)) return false;
  result = static_cast<int32_t>(rounded);
  return true;
}
inline bool truncateToInt32(float value, int32_t& result) {
  const double truncated = std::trunc(static_cast<double>(value));
  if (!(truncated >= -2147483648.0 && truncated < 2147483648.0)) return false;
  result = static_cast<int32_t>(truncated);
  return true;
}

inline bool fitsInt32(int64_t value) {
  return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

}  // namespace vantorel
