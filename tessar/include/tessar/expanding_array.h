#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tessar/tensor.h"

namespace vantorel::tessar {

namespace internal {
void logExpandingArrayCount(size_t expected, int64_t got);
}

// N values in order. Built from N values, or from one value repeated N times; any other count
// logs, leaves every value 0 and valid() false.
template <size_t N, typename T>
class ExpandingArray;

template <size_t N>
class ExpandingArray<N, int64_t> {
 public:
  ExpandingArray(IntListRef values) {
    const int32_t count = values.size();
    if (count == static_cast<int32_t>(N)) {
      for (size_t i = 0; i < N; ++i) values_[i] = values[static_cast<int32_t>(i)];
    } else if (count == 1) {
      values_.fill(values[0]);
    } else {
      internal::logExpandingArrayCount(N, count);
      valid_ = false;
    }
  }
  ExpandingArray(std::initializer_list<int64_t> values) : ExpandingArray(IntListRef(values)) {}

  int64_t operator[](size_t i) const { return values_[i]; }
  int64_t& operator[](size_t i) { return values_[i]; }
  static constexpr size_t size() { return N; }
  const int64_t* data() const { return values_.data(); }
  bool valid() const { return valid_; }

 private:
  std::array<int64_t, N> values_{};
  bool valid_ = true;
};

}  // namespace vantorel::tessar
