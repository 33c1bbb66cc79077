// The synchronous inference entry points of Model. Each one fixes the layout,
// the cache size and the batch parameters (or their defaults) and hands the
// request to the front-end of its element types; the four templates below
// carry the four forms: host arrays or raw pointers, results returned or
// written into the caller's containers.
#include <type_traits>

#include "api/model_access.h"
#include "inference/task/request_exit_guard.h"
#include "model/model_impl.h"
#include "nqruntime/model.h"

namespace vantorel {

namespace {

using Shapes = std::vector<std::vector<int64_t>>;

// Allocated with new and never deleted, so the reference passed down stays valid during static
// destruction. Every overload without batch_params passes this empty list.
const std::vector<BatchParam>& kNoBatchParams = *new std::vector<BatchParam>;

// int8 and uint8 requests take no batch parameters: only CPU-offload variants
// use them, and those run float requests only.
template <typename In, typename Out>
StatusCode inferArrays(ModelImpl& impl, const std::vector<NDArray<In>>& inputs, std::vector<NDArray<Out>>& outputs,
                       MemoryFormat format, uint32_t cacheSize, const std::vector<BatchParam>& batchParams) {
  // if constexpr discards the unchosen branch, so the integer front-end call is compiled without
  // batchParams. batchParams given with int8_t or uint8_t inputs go no further than this point.
  if constexpr (std::is_same_v<In, float>) {
    return impl.infer(inputs, outputs, format, cacheSize, batchParams);
  } else {
    // cacheSize is forwarded for every input type; only batchParams is dropped.
    return impl.infer(inputs, outputs, format, cacheSize);
  }
}

// Raw-pointer counterpart of inferArrays: the same dispatch on In, plus the shapes that describe
// each pointer's data.
template <typename In, typename Out>
StatusCode inferPointers(ModelImpl& impl, const std::vector<In*>& inputs, const Shapes& shapes,
                         std::vector<std::vector<Out>>& outputs, MemoryFormat format, uint32_t cacheSize,
                         const std::vector<BatchParam>& batchParams) {
  // Only float pointers carry batchParams on. For example, the float form reaches the six-argument
  // front-end call, while an int8_t form reaches the five-argument one.
  if constexpr (std::is_same_v<In, float>) {
    return impl.infer(inputs, shapes, outputs, format, cacheSize, batchParams);
  } else {
    return impl.infer(inputs, shapes, outputs, format, cacheSize);
  }
}

// Status-returning core of the NDArray forms. It refuses a moved-from or inherited Model with
// Model_NotAlive and otherwise returns the front-end's status unchanged.
template <typename In, typename Out>
StatusCode arraysInto(Model& model, const char* member, const std::vector<NDArray<In>>& inputs,
                      std::vector<NDArray<Out>>& outputs, MemoryFormat format, uint32_t cacheSize,
                      const std::vector<BatchParam>& batchParams) {
  // The member name given here appears in the refusal log line, so each public overload passes its
  // own name.
  ModelImpl* impl = alive(model, member);
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  return inferArrays(*impl, inputs, outputs, format, cacheSize, batchParams);
}

// Out comes first so callers state the result element type while In is deduced from inputs; for
// example, arraysReturned<float> on uint8_t arrays.
template <typename Out, typename In>
std::vector<NDArray<Out>> arraysReturned(Model& model, const char* member, const std::vector<NDArray<In>>& inputs,
                                         MemoryFormat format, uint32_t cacheSize,
                                         const std::vector<BatchParam>& batchParams, StatusCode& sc) {
  // Starts empty and is returned whatever the status. On failure the caller gets whatever the
  // front-end left in it, or nothing if the Model was refused.
  std::vector<NDArray<Out>> outputs;
  // sc is written on every path, including success.
  sc = arraysInto(model, member, inputs, outputs, format, cacheSize, batchParams);
  return outputs;
}

// Without `shapes` every input gets variant 0's shape with the leading `batch`.
template <typename In, typename Out>
StatusCode pointersInto(Model& model, const char* member, const std::vector<In*>& inputs, const Shapes* shapes,
                        int batch, std::vector<std::vector<Out>>& outputs, MemoryFormat format, uint32_t cacheSize,
                        const std::vector<BatchParam>& batchParams) {
  // The refusal check comes before any shape work, so a refused Model never calls
  // inputShapesFromModel.
  ModelImpl* impl = alive(model, member);
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  // Caller-supplied shapes are used as given, and batch is then not read.
  if (shapes != nullptr) return inferPointers(*impl, inputs, *shapes, outputs, format, cacheSize, batchParams);
  // Shapes built from the model for this request only; they are discarded after the call.
  Shapes derived;
  const StatusCode status = impl->inputShapesFromModel(batch, format, derived);
  // A failure to build shapes is returned unchanged, no inference runs, and outputs is left
  // untouched.
  if (status != StatusCode::OK) return status;
  return inferPointers(*impl, inputs, derived, outputs, format, cacheSize, batchParams);
}

template <typename Out, typename In>
std::vector<std::vector<Out>> pointersReturned(Model& model, const char* member, const std::vector<In*>& inputs,
                                               const Shapes* shapes, int batch, MemoryFormat format, uint32_t cacheSize,
                                               const std::vector<BatchParam>& batchParams, StatusCode& sc) {
  // As in arraysReturned, the outputs are returned regardless of sc.
  std::vector<std::vector<Out>> outputs;
  sc = pointersInto(model, member, inputs, shapes, batch, outputs, format, cacheSize, batchParams);
  return outputs;
}

}  // namespace

// int8_t arrays in HWC order give int8_t arrays back, with cache size 0 and no batch parameters.
std::vector<NDArray<int8_t>> Model::infer(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  return arraysReturned<int8_t>(*this, "infer", inputs, MemoryFormat::HWC, 0, kNoBatchParams, sc);
}

// uint8_t inputs yield float outputs, since Out is given as float.
std::vector<NDArray<float>> Model::infer(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc) {
  return arraysReturned<float>(*this, "infer", inputs, MemoryFormat::HWC, 0, kNoBatchParams, sc);
}

// Float in, float out. This is the input type whose batch parameters, when given, reach the
// front-end.
std::vector<NDArray<float>> Model::infer(const std::vector<NDArray<float>>& inputs, StatusCode& sc) {
  return arraysReturned<float>(*this, "infer", inputs, MemoryFormat::HWC, 0, kNoBatchParams, sc);
}

// The CHW forms match the HWC ones above except for MemoryFormat::CHW and the member name in the
// log.
std::vector<NDArray<int8_t>> Model::inferCHW(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  return arraysReturned<int8_t>(*this, "inferCHW", inputs, MemoryFormat::CHW, 0, kNoBatchParams, sc);
}

// uint8_t in CHW order, float out.
std::vector<NDArray<float>> Model::inferCHW(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc) {
  return arraysReturned<float>(*this, "inferCHW", inputs, MemoryFormat::CHW, 0, kNoBatchParams, sc);
}

// Float CHW with no batch parameters.
std::vector<NDArray<float>> Model::inferCHW(const std::vector<NDArray<float>>& inputs, StatusCode& sc) {
  return arraysReturned<float>(*this, "inferCHW", inputs, MemoryFormat::CHW, 0, kNoBatchParams, sc);
}

// batch_params is accepted here, but inferArrays drops it for int8_t inputs, so this behaves like
// infer(inputs, sc).
std::vector<NDArray<int8_t>> Model::infer(const std::vector<NDArray<int8_t>>& inputs,
                                          const std::vector<BatchParam>& batch_params, StatusCode& sc) {
  return arraysReturned<int8_t>(*this, "infer", inputs, MemoryFormat::HWC, 0, batch_params, sc);
}

std::vector<NDArray<float>> Model::infer(const std::vector<NDArray<uint8_t>>& inputs,
                                         const std::vector<BatchParam>& batch_params, StatusCode& sc) {
  // The same holds for uint8_t; only the float overload below passes batch_params on.
  return arraysReturned<float>(*this, "infer", inputs, MemoryFormat::HWC, 0, batch_params, sc);
}

std::vector<NDArray<float>> Model::infer(const std::vector<NDArray<float>>& inputs,
                                         const std::vector<BatchParam>& batch_params, StatusCode& sc) {
  // Float arrays: batch_params travels through arraysReturned and inferArrays to the front-end.
  return arraysReturned<float>(*this, "infer", inputs, MemoryFormat::HWC, 0, batch_params, sc);
}

// cache_size is forwarded unchanged as the front-end's cacheSize, with no batch parameters.
std::vector<NDArray<int8_t>> Model::infer(const std::vector<NDArray<int8_t>>& inputs, unsigned int cache_size,
                                          StatusCode& sc) {
  return arraysReturned<int8_t>(*this, "infer", inputs, MemoryFormat::HWC, cache_size, kNoBatchParams, sc);
}

std::vector<NDArray<float>> Model::infer(const std::vector<NDArray<uint8_t>>& inputs, unsigned int cache_size,
                                         StatusCode& sc) {
  return arraysReturned<float>(*this, "infer", inputs, MemoryFormat::HWC, cache_size, kNoBatchParams, sc);
}

std::vector<NDArray<float>> Model::infer(const std::vector<NDArray<float>>& inputs, unsigned int cache_size,
                                         StatusCode& sc) {
  return arraysReturned<float>(*this, "infer", inputs, MemoryFormat::HWC, cache_size, kNoBatchParams, sc);
}

// CHW layout together with the caller's cache_size.
std::vector<NDArray<int8_t>> Model::inferCHW(const std::vector<NDArray<int8_t>>& inputs, unsigned int cache_size,
                                             StatusCode& sc) {
  return arraysReturned<int8_t>(*this, "inferCHW", inputs, MemoryFormat::CHW, cache_size, kNoBatchParams, sc);
}

std::vector<NDArray<float>> Model::inferCHW(const std::vector<NDArray<uint8_t>>& inputs, unsigned int cache_size,
                                            StatusCode& sc) {
  return arraysReturned<float>(*this, "inferCHW", inputs, MemoryFormat::CHW, cache_size, kNoBatchParams, sc);
}

std::vector<NDArray<float>> Model::inferCHW(const std::vector<NDArray<float>>& inputs, unsigned int cache_size,
                                            StatusCode& sc) {
  return arraysReturned<float>(*this, "inferCHW", inputs, MemoryFormat::CHW, cache_size, kNoBatchParams, sc);
}

// Takes the same int8_t HWC inputs as infer, but Out is float, so the front-end's float-output
// overload is chosen instead of the int8_t one.
std::vector<NDArray<float>> Model::inferToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  return arraysReturned<float>(*this, "inferToFloat", inputs, MemoryFormat::HWC, 0, kNoBatchParams, sc);
}

// CHW counterpart of inferToFloat.
std::vector<NDArray<float>> Model::inferCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  return arraysReturned<float>(*this, "inferCHWToFloat", inputs, MemoryFormat::CHW, 0, kNoBatchParams, sc);
}

// inferToFloat with a cache size; the log line still names inferToFloat.
std::vector<NDArray<float>> Model::inferToFloat(const std::vector<NDArray<int8_t>>& inputs, unsigned int cache_size,
                                                StatusCode& sc) {
  return arraysReturned<float>(*this, "inferToFloat", inputs, MemoryFormat::HWC, cache_size, kNoBatchParams, sc);
}

// CHW and float results, with the caller's cache size.
std::vector<NDArray<float>> Model::inferCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, unsigned int cache_size,
                                                   StatusCode& sc) {
  return arraysReturned<float>(*this, "inferCHWToFloat", inputs, MemoryFormat::CHW, cache_size, kNoBatchParams, sc);
}

// Status-only form: results go into the caller's outputs through arraysInto, the same core the
// returning forms wrap.
StatusCode Model::infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs) {
  return arraysInto(*this, "infer", inputs, outputs, MemoryFormat::HWC, 0, kNoBatchParams);
}

// uint8_t in, float out, written into the caller's vector.
StatusCode Model::infer(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs) {
  return arraysInto(*this, "infer", inputs, outputs, MemoryFormat::HWC, 0, kNoBatchParams);
}

StatusCode Model::infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs) {
  return arraysInto(*this, "infer", inputs, outputs, MemoryFormat::HWC, 0, kNoBatchParams);
}

// The CHW status-only forms differ only in layout and logged name.
StatusCode Model::inferCHW(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs) {
  return arraysInto(*this, "inferCHW", inputs, outputs, MemoryFormat::CHW, 0, kNoBatchParams);
}

StatusCode Model::inferCHW(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs) {
  return arraysInto(*this, "inferCHW", inputs, outputs, MemoryFormat::CHW, 0, kNoBatchParams);
}

StatusCode Model::inferCHW(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs) {
  return arraysInto(*this, "inferCHW", inputs, outputs, MemoryFormat::CHW, 0, kNoBatchParams);
}

// batch_params is forwarded to arraysInto, where only float inputs keep it.
StatusCode Model::infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs,
                        const std::vector<BatchParam>& batch_params) {
  return arraysInto(*this, "infer", inputs, outputs, MemoryFormat::HWC, 0, batch_params);
}

StatusCode Model::infer(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs,
                        const std::vector<BatchParam>& batch_params) {
  return arraysInto(*this, "infer", inputs, outputs, MemoryFormat::HWC, 0, batch_params);
}

// The float overload of this trio is the one whose batch_params reach the front-end.
StatusCode Model::infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                        const std::vector<BatchParam>& batch_params) {
  return arraysInto(*this, "infer", inputs, outputs, MemoryFormat::HWC, 0, batch_params);
}

// Status-only forms with a cache size and no batch parameters.
StatusCode Model::infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs,
                        unsigned int cache_size) {
  return arraysInto(*this, "infer", inputs, outputs, MemoryFormat::HWC, cache_size, kNoBatchParams);
}

StatusCode Model::infer(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs,
                        unsigned int cache_size) {
  return arraysInto(*this, "infer", inputs, outputs, MemoryFormat::HWC, cache_size, kNoBatchParams);
}

StatusCode Model::infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                        unsigned int cache_size) {
  return arraysInto(*this, "infer", inputs, outputs, MemoryFormat::HWC, cache_size, kNoBatchParams);
}

// CHW status-only forms with a cache size.
StatusCode Model::inferCHW(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs,
                           unsigned int cache_size) {
  return arraysInto(*this, "inferCHW", inputs, outputs, MemoryFormat::CHW, cache_size, kNoBatchParams);
}

StatusCode Model::inferCHW(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs,
                           unsigned int cache_size) {
  return arraysInto(*this, "inferCHW", inputs, outputs, MemoryFormat::CHW, cache_size, kNoBatchParams);
}

StatusCode Model::inferCHW(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                           unsigned int cache_size) {
  return arraysInto(*this, "inferCHW", inputs, outputs, MemoryFormat::CHW, cache_size, kNoBatchParams);
}

// Raw pointers carry no shapes, so shapes are built from the model with a batch of 1 before the
// call.
std::vector<std::vector<int8_t>> Model::infer(const std::vector<int8_t*>& inputs, StatusCode& sc) {
  return pointersReturned<int8_t>(*this, "infer", inputs, nullptr, 1, MemoryFormat::HWC, 0, kNoBatchParams, sc);
}

// uint8_t pointers give float result vectors.
std::vector<std::vector<float>> Model::infer(const std::vector<uint8_t*>& inputs, StatusCode& sc) {
  return pointersReturned<float>(*this, "infer", inputs, nullptr, 1, MemoryFormat::HWC, 0, kNoBatchParams, sc);
}

std::vector<std::vector<float>> Model::infer(const std::vector<float*>& inputs, StatusCode& sc) {
  return pointersReturned<float>(*this, "infer", inputs, nullptr, 1, MemoryFormat::HWC, 0, kNoBatchParams, sc);
}

// The layout is passed to inputShapesFromModel as well as to the front-end.
std::vector<std::vector<int8_t>> Model::inferCHW(const std::vector<int8_t*>& inputs, StatusCode& sc) {
  return pointersReturned<int8_t>(*this, "inferCHW", inputs, nullptr, 1, MemoryFormat::CHW, 0, kNoBatchParams, sc);
}

std::vector<std::vector<float>> Model::inferCHW(const std::vector<uint8_t*>& inputs, StatusCode& sc) {
  return pointersReturned<float>(*this, "inferCHW", inputs, nullptr, 1, MemoryFormat::CHW, 0, kNoBatchParams, sc);
}

std::vector<std::vector<float>> Model::inferCHW(const std::vector<float*>& inputs, StatusCode& sc) {
  return pointersReturned<float>(*this, "inferCHW", inputs, nullptr, 1, MemoryFormat::CHW, 0, kNoBatchParams, sc);
}

// int8_t pointers with float results; shapes are derived with a batch of 1.
std::vector<std::vector<float>> Model::inferToFloat(const std::vector<int8_t*>& inputs, StatusCode& sc) {
  return pointersReturned<float>(*this, "inferToFloat", inputs, nullptr, 1, MemoryFormat::HWC, 0, kNoBatchParams, sc);
}

std::vector<std::vector<float>> Model::inferCHWToFloat(const std::vector<int8_t*>& inputs, StatusCode& sc) {
  return pointersReturned<float>(*this, "inferCHWToFloat", inputs, nullptr, 1, MemoryFormat::CHW, 0, kNoBatchParams,
                                 sc);
}

// The only returning form that lets the caller choose the batch used to derive shapes (float
// pointers, HWC).
std::vector<std::vector<float>> Model::infer(const std::vector<float*>& inputs, int batch, StatusCode& sc) {
  return pointersReturned<float>(*this, "infer", inputs, nullptr, batch, MemoryFormat::HWC, 0, kNoBatchParams, sc);
}

// With input_shapes given, the batch argument of 1 is ignored and the shapes go straight to the
// front-end.
std::vector<std::vector<int8_t>> Model::infer(const std::vector<int8_t*>& inputs,
                                              const std::vector<std::vector<int64_t>>& input_shapes, StatusCode& sc) {
  return pointersReturned<int8_t>(*this, "infer", inputs, &input_shapes, 1, MemoryFormat::HWC, 0, kNoBatchParams, sc);
}

std::vector<std::vector<float>> Model::infer(const std::vector<uint8_t*>& inputs,
                                             const std::vector<std::vector<int64_t>>& input_shapes, StatusCode& sc) {
  return pointersReturned<float>(*this, "infer", inputs, &input_shapes, 1, MemoryFormat::HWC, 0, kNoBatchParams, sc);
}

std::vector<std::vector<float>> Model::infer(const std::vector<float*>& inputs,
                                             const std::vector<std::vector<int64_t>>& input_shapes, StatusCode& sc) {
  return pointersReturned<float>(*this, "infer", inputs, &input_shapes, 1, MemoryFormat::HWC, 0, kNoBatchParams, sc);
}

// CHW with caller-supplied shapes.
std::vector<std::vector<int8_t>> Model::inferCHW(const std::vector<int8_t*>& inputs,
                                                 const std::vector<std::vector<int64_t>>& input_shapes,
                                                 StatusCode& sc) {
  return pointersReturned<int8_t>(*this, "inferCHW", inputs, &input_shapes, 1, MemoryFormat::CHW, 0, kNoBatchParams,
                                  sc);
}

std::vector<std::vector<float>> Model::inferCHW(const std::vector<uint8_t*>& inputs,
                                                const std::vector<std::vector<int64_t>>& input_shapes, StatusCode& sc) {
  return pointersReturned<float>(*this, "inferCHW", inputs, &input_shapes, 1, MemoryFormat::CHW, 0, kNoBatchParams, sc);
}

std::vector<std::vector<float>> Model::inferCHW(const std::vector<float*>& inputs,
                                                const std::vector<std::vector<int64_t>>& input_shapes, StatusCode& sc) {
  return pointersReturned<float>(*this, "inferCHW", inputs, &input_shapes, 1, MemoryFormat::CHW, 0, kNoBatchParams, sc);
}

// Float results from int8_t pointers, with caller shapes.
std::vector<std::vector<float>> Model::inferToFloat(const std::vector<int8_t*>& inputs,
                                                    const std::vector<std::vector<int64_t>>& input_shapes,
                                                    StatusCode& sc) {
  return pointersReturned<float>(*this, "inferToFloat", inputs, &input_shapes, 1, MemoryFormat::HWC, 0, kNoBatchParams,
                                 sc);
}

std::vector<std::vector<float>> Model::inferCHWToFloat(const std::vector<int8_t*>& inputs,
                                                       const std::vector<std::vector<int64_t>>& input_shapes,
                                                       StatusCode& sc) {
  return pointersReturned<float>(*this, "inferCHWToFloat", inputs, &input_shapes, 1, MemoryFormat::CHW, 0,
                                 kNoBatchParams, sc);
}

// batch_params with int8_t pointers is dropped in inferPointers, so only the shapes matter.
std::vector<std::vector<int8_t>> Model::infer(const std::vector<int8_t*>& inputs,
                                              const std::vector<std::vector<int64_t>>& input_shapes,
                                              const std::vector<BatchParam>& batch_params, StatusCode& sc) {
  return pointersReturned<int8_t>(*this, "infer", inputs, &input_shapes, 1, MemoryFormat::HWC, 0, batch_params, sc);
}

std::vector<std::vector<float>> Model::infer(const std::vector<uint8_t*>& inputs,
                                             const std::vector<std::vector<int64_t>>& input_shapes,
                                             const std::vector<BatchParam>& batch_params, StatusCode& sc) {
  return pointersReturned<float>(*this, "infer", inputs, &input_shapes, 1, MemoryFormat::HWC, 0, batch_params, sc);
}

std::vector<std::vector<float>> Model::infer(const std::vector<float*>& inputs,
                                             const std::vector<std::vector<int64_t>>& input_shapes,
                                             const std::vector<BatchParam>& batch_params, StatusCode& sc) {
  // The float form of this overload is the one that passes batch_params on.
  return pointersReturned<float>(*this, "infer", inputs, &input_shapes, 1, MemoryFormat::HWC, 0, batch_params, sc);
}

// Caller shapes plus cache_size, with no batch parameters.
std::vector<std::vector<int8_t>> Model::infer(const std::vector<int8_t*>& inputs,
                                              const std::vector<std::vector<int64_t>>& input_shapes,
                                              unsigned int cache_size, StatusCode& sc) {
  return pointersReturned<int8_t>(*this, "infer", inputs, &input_shapes, 1, MemoryFormat::HWC, cache_size,
                                  kNoBatchParams, sc);
}

std::vector<std::vector<float>> Model::infer(const std::vector<uint8_t*>& inputs,
                                             const std::vector<std::vector<int64_t>>& input_shapes,
                                             unsigned int cache_size, StatusCode& sc) {
  return pointersReturned<float>(*this, "infer", inputs, &input_shapes, 1, MemoryFormat::HWC, cache_size,
                                 kNoBatchParams, sc);
}

std::vector<std::vector<float>> Model::infer(const std::vector<float*>& inputs,
                                             const std::vector<std::vector<int64_t>>& input_shapes,
                                             unsigned int cache_size, StatusCode& sc) {
  return pointersReturned<float>(*this, "infer", inputs, &input_shapes, 1, MemoryFormat::HWC, cache_size,
                                 kNoBatchParams, sc);
}

// CHW with caller shapes and cache size.
std::vector<std::vector<int8_t>> Model::inferCHW(const std::vector<int8_t*>& inputs,
                                                 const std::vector<std::vector<int64_t>>& input_shapes,
                                                 unsigned int cache_size, StatusCode& sc) {
  return pointersReturned<int8_t>(*this, "inferCHW", inputs, &input_shapes, 1, MemoryFormat::CHW, cache_size,
                                  kNoBatchParams, sc);
}

std::vector<std::vector<float>> Model::inferCHW(const std::vector<uint8_t*>& inputs,
                                                const std::vector<std::vector<int64_t>>& input_shapes,
                                                unsigned int cache_size, StatusCode& sc) {
  return pointersReturned<float>(*this, "inferCHW", inputs, &input_shapes, 1, MemoryFormat::CHW, cache_size,
                                 kNoBatchParams, sc);
}

std::vector<std::vector<float>> Model::inferCHW(const std::vector<float*>& inputs,
                                                const std::vector<std::vector<int64_t>>& input_shapes,
                                                unsigned int cache_size, StatusCode& sc) {
  return pointersReturned<float>(*this, "inferCHW", inputs, &input_shapes, 1, MemoryFormat::CHW, cache_size,
                                 kNoBatchParams, sc);
}

// inferToFloat with shapes and cache_size, logged under inferToFloat.
std::vector<std::vector<float>> Model::inferToFloat(const std::vector<int8_t*>& inputs,
                                                    const std::vector<std::vector<int64_t>>& input_shapes,
                                                    unsigned int cache_size, StatusCode& sc) {
  return pointersReturned<float>(*this, "inferToFloat", inputs, &input_shapes, 1, MemoryFormat::HWC, cache_size,
                                 kNoBatchParams, sc);
}

std::vector<std::vector<float>> Model::inferCHWToFloat(const std::vector<int8_t*>& inputs,
                                                       const std::vector<std::vector<int64_t>>& input_shapes,
                                                       unsigned int cache_size, StatusCode& sc) {
  return pointersReturned<float>(*this, "inferCHWToFloat", inputs, &input_shapes, 1, MemoryFormat::CHW, cache_size,
                                 kNoBatchParams, sc);
}

// Status-only pointer forms: shapes are derived from the model with a batch of 1, and results are
// written into outputs.
StatusCode Model::infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs) {
  return pointersInto(*this, "infer", inputs, nullptr, 1, outputs, MemoryFormat::HWC, 0, kNoBatchParams);
}

StatusCode Model::infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs) {
  return pointersInto(*this, "infer", inputs, nullptr, 1, outputs, MemoryFormat::HWC, 0, kNoBatchParams);
}

StatusCode Model::infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs) {
  return pointersInto(*this, "infer", inputs, nullptr, 1, outputs, MemoryFormat::HWC, 0, kNoBatchParams);
}

// CHW status-only pointer forms with derived shapes.
StatusCode Model::inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs) {
  return pointersInto(*this, "inferCHW", inputs, nullptr, 1, outputs, MemoryFormat::CHW, 0, kNoBatchParams);
}

StatusCode Model::inferCHW(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs) {
  return pointersInto(*this, "inferCHW", inputs, nullptr, 1, outputs, MemoryFormat::CHW, 0, kNoBatchParams);
}

StatusCode Model::inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs) {
  return pointersInto(*this, "inferCHW", inputs, nullptr, 1, outputs, MemoryFormat::CHW, 0, kNoBatchParams);
}

// The status-only form where the caller picks the batch for derived shapes. If
// inputShapesFromModel fails, its status is returned and outputs stays as it was.
StatusCode Model::infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs, int batch) {
  return pointersInto(*this, "infer", inputs, nullptr, batch, outputs, MemoryFormat::HWC, 0, kNoBatchParams);
}

// Caller shapes, results written into outputs; batch is unused.
StatusCode Model::infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                        const std::vector<std::vector<int64_t>>& input_shapes) {
  return pointersInto(*this, "infer", inputs, &input_shapes, 1, outputs, MemoryFormat::HWC, 0, kNoBatchParams);
}

StatusCode Model::infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                        const std::vector<std::vector<int64_t>>& input_shapes) {
  return pointersInto(*this, "infer", inputs, &input_shapes, 1, outputs, MemoryFormat::HWC, 0, kNoBatchParams);
}

StatusCode Model::infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                        const std::vector<std::vector<int64_t>>& input_shapes) {
  return pointersInto(*this, "infer", inputs, &input_shapes, 1, outputs, MemoryFormat::HWC, 0, kNoBatchParams);
}

StatusCode Model::inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                           const std::vector<std::vector<int64_t>>& input_shapes) {
  return pointersInto(*this, "inferCHW", inputs, &input_shapes, 1, outputs, MemoryFormat::CHW, 0, kNoBatchParams);
}

StatusCode Model::inferCHW(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                           const std::vector<std::vector<int64_t>>& input_shapes) {
  return pointersInto(*this, "inferCHW", inputs, &input_shapes, 1, outputs, MemoryFormat::CHW, 0, kNoBatchParams);
}

StatusCode Model::inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                           const std::vector<std::vector<int64_t>>& input_shapes) {
  return pointersInto(*this, "inferCHW", inputs, &input_shapes, 1, outputs, MemoryFormat::CHW, 0, kNoBatchParams);
}

// Only the float overload of this trio keeps batch_params.
StatusCode Model::infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                        const std::vector<std::vector<int64_t>>& input_shapes,
                        const std::vector<BatchParam>& batch_params) {
  return pointersInto(*this, "infer", inputs, &input_shapes, 1, outputs, MemoryFormat::HWC, 0, batch_params);
}

StatusCode Model::infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                        const std::vector<std::vector<int64_t>>& input_shapes,
                        const std::vector<BatchParam>& batch_params) {
  return pointersInto(*this, "infer", inputs, &input_shapes, 1, outputs, MemoryFormat::HWC, 0, batch_params);
}

StatusCode Model::infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                        const std::vector<std::vector<int64_t>>& input_shapes,
                        const std::vector<BatchParam>& batch_params) {
  return pointersInto(*this, "infer", inputs, &input_shapes, 1, outputs, MemoryFormat::HWC, 0, batch_params);
}

// Caller shapes and cache size, status-only.
StatusCode Model::infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                        const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size) {
  return pointersInto(*this, "infer", inputs, &input_shapes, 1, outputs, MemoryFormat::HWC, cache_size, kNoBatchParams);
}

StatusCode Model::infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                        const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size) {
  return pointersInto(*this, "infer", inputs, &input_shapes, 1, outputs, MemoryFormat::HWC, cache_size, kNoBatchParams);
}

StatusCode Model::infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                        const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size) {
  return pointersInto(*this, "infer", inputs, &input_shapes, 1, outputs, MemoryFormat::HWC, cache_size, kNoBatchParams);
}

// CHW with caller shapes and cache size, status-only.
StatusCode Model::inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                           const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size) {
  return pointersInto(*this, "inferCHW", inputs, &input_shapes, 1, outputs, MemoryFormat::CHW, cache_size,
                      kNoBatchParams);
}

StatusCode Model::inferCHW(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                           const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size) {
  return pointersInto(*this, "inferCHW", inputs, &input_shapes, 1, outputs, MemoryFormat::CHW, cache_size,
                      kNoBatchParams);
}

StatusCode Model::inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                           const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size) {
  return pointersInto(*this, "inferCHW", inputs, &input_shapes, 1, outputs, MemoryFormat::CHW, cache_size,
                      kNoBatchParams);
}

// One buffer per input: each becomes a list of one, and so do the outputs,
// whose data the run writes through the shared pointers. No inputs: the model
// runs on what its memory holds.
StatusCode Model::inferBuffer(const std::vector<Buffer>& inputs, std::vector<Buffer>& outputs,
                              const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size) {
  // Refused Models return before the empty-input check, so even a no-input run needs a live model.
  ModelImpl* impl = alive(*this, "inferBuffer");
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  // With no inputs, input_shapes and cache_size are not used, and outputs is passed as the caller
  // gave it, without nesting or statusOnBadAlloc.
  if (inputs.empty()) return impl->inferBufferNoInput(outputs);
  return statusOnBadAlloc("Model::inferBuffer", [&] {
    // A named local is needed because the front-end takes outputs by non-const reference. Changes
    // made to these nested records are not copied back into outputs.
    std::vector<std::vector<Buffer>> nestedOutputs = nestedBuffers(outputs);
    // For example, inputs {A, B} and outputs {C} go down as {{A}, {B}} and {{C}}, with
    // input_shapes and cache_size unchanged.
    return impl->inferBuffer(nestedBuffers(inputs), nestedOutputs, input_shapes, cache_size);
  });
}

StatusCode Model::inferBuffer(const std::vector<std::vector<Buffer>>& inputs, std::vector<std::vector<Buffer>>& outputs,
                              const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size) {
  ModelImpl* impl = alive(*this, "inferBuffer");
  // Already nested buffers are passed through without statusOnBadAlloc and without the empty-input
  // shortcut, so empty inputs reach ModelImpl::inferBuffer.
  return impl == nullptr ? StatusCode::Model_NotAlive : impl->inferBuffer(inputs, outputs, input_shapes, cache_size);
}

StatusCode Model::inferBufferToFloat(const std::vector<Buffer>& inputs, std::vector<NDArray<float>>& outputs,
                                     const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size) {
  // Only the inputs are nested; the outputs are host containers passed on as they are.
  ModelImpl* impl = alive(*this, "inferBufferToFloat");
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  return statusOnBadAlloc("Model::inferBufferToFloat", [&] {
    return impl->inferBufferToFloat(nestedBuffers(inputs), outputs, input_shapes, cache_size);
  });
}

// Same as above, with plain float vectors for the outputs.
StatusCode Model::inferBufferToFloat(const std::vector<Buffer>& inputs, std::vector<std::vector<float>>& outputs,
                                     const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size) {
  ModelImpl* impl = alive(*this, "inferBufferToFloat");
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  return statusOnBadAlloc("Model::inferBufferToFloat", [&] {
    return impl->inferBufferToFloat(nestedBuffers(inputs), outputs, input_shapes, cache_size);
  });
}

// Nested inputs go straight through, and memory failures are not turned into a status in this
// function.
StatusCode Model::inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs,
                                     std::vector<NDArray<float>>& outputs,
                                     const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size) {
  ModelImpl* impl = alive(*this, "inferBufferToFloat");
  return impl == nullptr ? StatusCode::Model_NotAlive
                         : impl->inferBufferToFloat(inputs, outputs, input_shapes, cache_size);
}

// Nested inputs with plain float vectors for the outputs, passed straight to ModelImpl.
StatusCode Model::inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs,
                                     std::vector<std::vector<float>>& outputs,
                                     const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size) {
  ModelImpl* impl = alive(*this, "inferBufferToFloat");
  return impl == nullptr ? StatusCode::Model_NotAlive
                         : impl->inferBufferToFloat(inputs, outputs, input_shapes, cache_size);
}

// The only entry in this file that takes the variant from the caller; it is passed to
// ModelImpl::inferSpeedrun unchanged.
StatusCode Model::inferSpeedrun(int variant) {
  ModelImpl* impl = alive(*this, "inferSpeedrun");
  return impl == nullptr ? StatusCode::Model_NotAlive : impl->inferSpeedrun(variant);
}

}  // namespace vantorel
