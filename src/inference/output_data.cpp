/*
 * Sizes one NPU op's user output buffers, held as NDArray or std::vector of int8_t or float, and
 * gives each buffer a Tensor view. Shapes come from calcUserOutputShapes. An array that already
 * fits its target shape is reused in place, any other is replaced, and vectors are resized to the
 * batched element count. Every view uses the batched shape. On failure a status is returned early,
 * and the buffers before the failing one stay sized.
 */
#include "inference/output_data.h"

#include <exception>
#include <type_traits>

#include "core/trace.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

template <typename T>
constexpr tessar::DType dtypeOf() {
  // Any T other than int8_t maps to kF32.
  return std::is_same_v<T, int8_t> ? tessar::DType::kI8 : tessar::DType::kF32;
}

// Whether the request can write its results into `array` as it stands.
template <typename T>
bool fitsInPlace(const NDArray<T>& array, const std::vector<int64_t>& shape) {
  int64_t count = 0;
  // A shape whose element count cannot be computed never counts as a fit. A zero-element array may
  // have null data.
  if (array.shape() != shape || !internal::elementCountOf(shape, count)) return false;
  return array.size() == count && (count == 0 || array.data() != nullptr);
}

template <typename T>
StatusCode acquireArrays(const NPUOpDesc& desc, int batch, bool fourDimensional, MemoryFormat format,
                         const std::vector<std::vector<int32_t>>& seqlens, std::vector<NDArray<T>>& outputs,
                         std::vector<tessar::Tensor>& views) {
  TraceScope scope(traceEventRecorder(), TraceCategory(), "acquire output data");
  std::vector<std::vector<int64_t>> shapes;
  std::vector<std::vector<int64_t>> batchedShapes;
  if (const StatusCode sc = desc.calcUserOutputShapes(batch, format, seqlens, shapes, batchedShapes);
      sc != StatusCode::OK) {
    return sc;
  }
  // resize keeps the arrays already there, so they can be reused in place.
  outputs.resize(shapes.size());
  views.resize(shapes.size());
  for (size_t i = 0; i < shapes.size(); ++i) {
    // fourDimensional chooses the batched shape for the array itself; the view made below always
    // uses the batched shape.
    const std::vector<int64_t>& target = fourDimensional ? batchedShapes[i] : shapes[i];
    if (!fitsInPlace(outputs[i], target)) {
      StatusCode status = StatusCode::OK;
      // A fresh array replaces one whose shape, size or data do not match.
      outputs[i] = NDArray<T>(target, status);
      // The refused array is the empty one: nothing promises memory it lacks.
      if (status != StatusCode::OK) return StatusCode::BadAlloc;
    }
    views[i] = tessar::Tensor(outputs[i].data(), batchedShapes[i], dtypeOf<T>());
  }
  return StatusCode::OK;
}

template <typename T>
StatusCode acquireVectors(const NPUOpDesc& desc, int batch, MemoryFormat format,
                          const std::vector<std::vector<int32_t>>& seqlens, std::vector<std::vector<T>>& outputs,
                          std::vector<tessar::Tensor>& views) {
  TraceScope scope(traceEventRecorder(), TraceCategory(), "acquire output data");
  std::vector<std::vector<int64_t>> shapes;
  std::vector<std::vector<int64_t>> batchedShapes;
  if (const StatusCode sc = desc.calcUserOutputShapes(batch, format, seqlens, shapes, batchedShapes);
      sc != StatusCode::OK) {
    return sc;
  }
  outputs.resize(shapes.size());
  views.resize(shapes.size());
  for (size_t i = 0; i < shapes.size(); ++i) {
    int64_t count = 0;
    // An element count that cannot be computed is reported as BadAlloc.
    if (!internal::elementCountOf(batchedShapes[i], count)) return StatusCode::BadAlloc;
    try {
      // For example, a batched shape of {2, 3, 4} resizes the vector to 24 elements.
      outputs[i].resize(static_cast<size_t>(count));
    } catch (const std::exception&) {  // bad_alloc, or length_error past the vector's limit
      SPDLOG_ERROR("Cannot allocate output[{}] of {} elements.", i, count);
      return StatusCode::BadAlloc;
    }
    views[i] = tessar::Tensor(outputs[i].data(), batchedShapes[i], dtypeOf<T>());
  }
  return StatusCode::OK;
}

}  // namespace

StatusCode acquireOutputData(const NPUOpDesc& desc, int batch, bool fourDimensional, MemoryFormat format,
                             const std::vector<std::vector<int32_t>>& seqlens, std::vector<NDArray<int8_t>>& outputs,
                             std::vector<tessar::Tensor>& views) {
  return acquireArrays(desc, batch, fourDimensional, format, seqlens, outputs, views);
}

StatusCode acquireOutputData(const NPUOpDesc& desc, int batch, bool fourDimensional, MemoryFormat format,
                             const std::vector<std::vector<int32_t>>& seqlens, std::vector<NDArray<float>>& outputs,
                             std::vector<tessar::Tensor>& views) {
  return acquireArrays(desc, batch, fourDimensional, format, seqlens, outputs, views);
}

StatusCode acquireOutputData(const NPUOpDesc& desc, int batch, MemoryFormat format,
                             const std::vector<std::vector<int32_t>>& seqlens,
                             std::vector<std::vector<int8_t>>& outputs, std::vector<tessar::Tensor>& views) {
  return acquireVectors(desc, batch, format, seqlens, outputs, views);
}

StatusCode acquireOutputData(const NPUOpDesc& desc, int batch, MemoryFormat format,
                             const std::vector<std::vector<int32_t>>& seqlens, std::vector<std::vector<float>>& outputs,
                             std::vector<tessar::Tensor>& views) {
  return acquireVectors(desc, batch, format, seqlens, outputs, views);
}

}  // namespace vantorel
