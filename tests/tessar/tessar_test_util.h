#pragma once

#include <cstring>
#include <vector>

#include "tessar/tensor.h"

namespace tessar_test {

using vantorel::tessar::DType;
using vantorel::tessar::Tensor;

// Element values of a tensor in row-major order, read as T through the library's own iterator.
template <typename T>
std::vector<T> values(const Tensor& t) {
  std::vector<T> out;
  Tensor::IterImpl<const T> it(t, true), end(t, false);
  for (; it != end; ++it) out.push_back(*it);
  return out;
}

// A packed tensor of `dtype` filled from `vals` (each stored as T, which must match the dtype).
template <typename T>
Tensor make(std::vector<int64_t> shape, DType dtype, const std::vector<T>& vals) {
  Tensor t(shape, dtype);
  std::memcpy(t.firstElement(), vals.data(), vals.size() * sizeof(T));
  return t;
}

inline Tensor arangeF32(std::vector<int64_t> shape) {
  Tensor t(shape, DType::kF32);
  const int64_t n = t.numel();
  for (int64_t i = 0; i < n; ++i) reinterpret_cast<float*>(t.firstElement())[i] = static_cast<float>(i);
  return t;
}

}  // namespace tessar_test
