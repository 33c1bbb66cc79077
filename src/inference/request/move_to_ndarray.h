#pragma once

// Hands a result tensor of the tensor library over to a host array without
// copying its elements.

#include "nqruntime/ndarray.h"
#include "tessar/tensor.h"

namespace vantorel {

// T = int8_t or float, for tensors of type int8 or float32; another type gives
// the empty array and one error line. The array shares the tensor's storage
// from its first element on; a tensor that is not contiguous, or that views
// memory it does not own, is copied first so the array owns what it points at.
template <typename T>
NDArray<T> moveToNDArray(tessar::Tensor&& tensor);

extern template NDArray<int8_t> moveToNDArray<int8_t>(tessar::Tensor&& tensor);
extern template NDArray<float> moveToNDArray<float>(tessar::Tensor&& tensor);

}  // namespace vantorel
