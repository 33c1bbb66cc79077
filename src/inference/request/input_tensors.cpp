/*
 * Wraps the caller's input memory in tessar::Tensor views without copying it, and works out the
 * request's batch. Each view's shape gains or loses a leading 1 so that it matches the variant's
 * recorded source shape for that input. The explicit instantiations at the end supply the int8_t,
 * uint8_t and float versions.
 */
#include "inference/request/input_tensors.h"

#include "core/tensor_utils.h"

namespace vantorel {

namespace {

// `shape` is taken by value, so these edits never reach the caller. For example, {224, 224, 3}
// against a 4-D source becomes {1, 224, 224, 3}; {1, 5, 5, 3} against a 3-D source becomes {5, 5,
// 3}; {2, 5, 5, 3} against a 3-D source stays as it is.
std::vector<int64_t> viewShape(std::vector<int64_t> shape, const std::vector<int64_t>& source) {
  if (shape.size() == 3 && source.size() == 4) {
    shape.insert(shape.begin(), 1);
  } else if (shape.size() == 4 && source.size() == 3 && shape.front() == 1) {
    shape.erase(shape.begin());
  }
  return shape;
}

template <typename T>
tessar::Tensor viewOf(const ModelDesc& desc, size_t i, T* data, const std::vector<int64_t>& shape) {
  static const auto& kNoSource = *new std::vector<int64_t>;
  // An input with no recorded source shape gets an empty one, and an empty source leaves the shape
  // unchanged.
  const std::vector<int64_t>& source = i < desc.mInputSrcShapes.size() ? desc.mInputSrcShapes[i] : kNoSource;
  // The view aliases `data`, so the caller's memory must outlive the tensor.
  return tessar::Tensor(static_cast<void*>(data), viewShape(shape, source), dtypeOf<T>());
}

}  // namespace

// Only the first shape counts. For example, {{4, 224, 224, 3}} gives batch 4 with fourDimensional
// set; {{224, 224, 3}} or an empty list gives the defaults, batch 1 and false.
RequestBatch requestBatchOf(const std::vector<std::vector<int64_t>>& shapes) {
  RequestBatch result;
  if (!shapes.empty() && shapes.front().size() == 4) {
    // The first extent is narrowed to int32_t with no range check; the caller's shape checks are
    // relied on here.
    result.batch = static_cast<int32_t>(shapes.front().front());
    result.fourDimensional = true;
  }
  return result;
}

template <typename T>
RequestBatch requestBatchOf(const std::vector<NDArray<T>>& inputs) {
  if (inputs.empty()) return RequestBatch();
  // Only the first array's shape is copied into a one-element list for the shape overload.
  return requestBatchOf(std::vector<std::vector<int64_t>>{inputs.front().shape()});
}

template <typename T>
std::vector<tessar::Tensor> makeInputTensors(const ModelDesc& desc, const std::vector<T*>& inputs,
                                             const std::vector<std::vector<int64_t>>& shapes) {
  std::vector<tessar::Tensor> tensors;
  // Any extra pointers or shapes beyond the shorter list are ignored.
  const size_t count = std::min(inputs.size(), shapes.size());
  tensors.reserve(count);
  for (size_t i = 0; i < count; ++i) tensors.push_back(viewOf(desc, i, inputs[i], shapes[i]));
  return tensors;
}

template <typename T>
std::vector<tessar::Tensor> makeInputTensors(const ModelDesc& desc, const std::vector<NDArray<T>>& inputs) {
  std::vector<tessar::Tensor> tensors;
  tensors.reserve(inputs.size());
  // Each view points into the NDArray's storage, so the arrays must outlive the returned tensors.
  for (size_t i = 0; i < inputs.size(); ++i) tensors.push_back(viewOf(desc, i, inputs[i].data(), inputs[i].shape()));
  return tensors;
}

template RequestBatch requestBatchOf(const std::vector<NDArray<int8_t>>&);
template RequestBatch requestBatchOf(const std::vector<NDArray<uint8_t>>&);
template RequestBatch requestBatchOf(const std::vector<NDArray<float>>&);
template std::vector<tessar::Tensor> makeInputTensors(const ModelDesc&, const std::vector<int8_t*>&,
                                                      const std::vector<std::vector<int64_t>>&);
template std::vector<tessar::Tensor> makeInputTensors(const ModelDesc&, const std::vector<uint8_t*>&,
                                                      const std::vector<std::vector<int64_t>>&);
template std::vector<tessar::Tensor> makeInputTensors(const ModelDesc&, const std::vector<float*>&,
                                                      const std::vector<std::vector<int64_t>>&);
template std::vector<tessar::Tensor> makeInputTensors(const ModelDesc&, const std::vector<NDArray<int8_t>>&);
template std::vector<tessar::Tensor> makeInputTensors(const ModelDesc&, const std::vector<NDArray<uint8_t>>&);
template std::vector<tessar::Tensor> makeInputTensors(const ModelDesc&, const std::vector<NDArray<float>>&);

}  // namespace vantorel
