#pragma once

// What a synchronous request on host tensors does before its NPU run, on the
// calling thread: the launched check, the variant choice, the refusals of
// requests the variant cannot take, the input views, the bundle's checks and
// the output containers. The run itself follows with what this leaves in a
// PreparedRequest.

#include <cstdint>
#include <vector>

#include "inference/request/input_tensors.h"
#include "model/model_impl.h"
#include "nqruntime/ndarray.h"
#include "tessar/tensor.h"

namespace vantorel {

struct PreparedRequest {
  int32_t variant = -1;
  // The variant's first and last NPU bundle (the same for NPU-only variants).
  int32_t bundle = -1;
  int32_t lastBundle = -1;
  // A variant with host layers: the layer-by-layer run takes the inputs, and
  // the outputs are made from its results.
  bool offload = false;
  RequestBatch batch;
  std::vector<tessar::Tensor> inputs;
  // Views over the caller's output containers.
  std::vector<tessar::Tensor> outputs;
  InferInfo info;
};

// Raw pointers with one shape each (T = int8_t, uint8_t, float) into vectors
// (O = int8_t for int8 inputs only, or float).
template <typename T, typename O>
StatusCode prepareSyncRequest(const ModelImpl& model, const std::vector<T*>& inputs,
                              const std::vector<std::vector<int64_t>>& shapes, MemoryFormat format,
                              uint32_t cacheSize, std::vector<std::vector<O>>& outputs, PreparedRequest& request);
// Arrays into arrays.
template <typename T, typename O>
StatusCode prepareSyncRequest(const ModelImpl& model, const std::vector<NDArray<T>>& inputs, MemoryFormat format,
                              uint32_t cacheSize, std::vector<NDArray<O>>& outputs, PreparedRequest& request);

}  // namespace vantorel
