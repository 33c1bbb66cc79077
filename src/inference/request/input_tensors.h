#pragma once

// The caller's inputs of one synchronous request as tensor views, and the
// request's batch.

#include <cstdint>
#include <vector>

#include "model/model_desc.h"
#include "nqruntime/ndarray.h"
#include "tessar/tensor.h"

namespace vantorel {

// The batch of a request and whether its outputs carry a batch dimension: the
// first extent of a four-dimensional first input, else 1. A view made from a
// three-dimensional shape never counts its first extent as a batch.
struct RequestBatch {
  int32_t batch = 1;
  bool fourDimensional = false;
};
// The caller has checked the shapes (the variant choice bounds every dimension).
RequestBatch requestBatchOf(const std::vector<std::vector<int64_t>>& shapes);
template <typename T>
RequestBatch requestBatchOf(const std::vector<NDArray<T>>& inputs);

// One view per input over the caller's memory (T = int8_t, uint8_t, float),
// nothing copied. Against the variant's source shape of the input: a
// three-dimensional shape gets a leading 1 when the source shape has four
// dimensions, and a four-dimensional one with a leading 1 loses it when the
// source shape has three; every other shape is used as it is. The lists hold
// one entry per input of the variant (the variant choice made sure of it).
template <typename T>
std::vector<tessar::Tensor> makeInputTensors(const ModelDesc& desc, const std::vector<T*>& inputs,
                                             const std::vector<std::vector<int64_t>>& shapes);
template <typename T>
std::vector<tessar::Tensor> makeInputTensors(const ModelDesc& desc, const std::vector<NDArray<T>>& inputs);

}  // namespace vantorel
