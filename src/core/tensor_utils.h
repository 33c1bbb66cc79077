#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "nqruntime/status_code.h"
#include "tessar/tensor.h"

namespace vantorel {

// Writes the elements of a float32 or other 4-byte tensor raw, in row-major order, to `path` + ".bin".
// Other element types are refused with Model_FailedToSaveTensor.
StatusCode saveTensor(const tessar::Tensor& tensor, std::string path);

// The tensor element type of a request's array elements: int8, uint8 or float.
template <typename T>
constexpr tessar::DType dtypeOf() {
  if constexpr (std::is_same_v<T, int8_t>) return tessar::DType::kI8;
  if constexpr (std::is_same_v<T, uint8_t>) return tessar::DType::kU8;
  return tessar::DType::kF32;
}

// One-dimensional int32 / float64 tensors owning a copy of the values.
tessar::Tensor toTensor(const std::vector<int32_t>& values);
tessar::Tensor toTensor(const std::vector<double>& values);

}  // namespace vantorel
