/*
 * Sizes a synchronous request's output containers and lays one tensor view over each, so the run
 * writes results straight into caller memory. The output shapes come from the NPU op description
 * for the given batch, format and factors. Arrays already of the right shape are reused; other
 * arrays are replaced, and vectors are resized. Pinned outputs are built from each designation's
 * original extents instead.
 */
#include "inference/request/output_data.h"

#include <exception>
#include <type_traits>

#include "accelerator/acc_impl.h"
#include "core/tensor_utils.h"
#include "core/trace.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// Whether the request can write its results into `array` as it stands.
template <typename T>
bool fitsInPlace(const NDArray<T>& array, const std::vector<int64_t>& shape) {
  int64_t count = 0;
  // Both a shape mismatch and a count that elementCountOf cannot produce rule out reuse.
  if (array.shape() != shape || !internal::elementCountOf(shape, count)) return false;
  // An empty output needs no memory; any other array must hold exactly `count` elements at a
  // non-null address.
  return array.size() == count && (count == 0 || array.data() != nullptr);
}

// One element type O, arrays or vectors: the same shapes, the same views.
template <typename O, typename Container>
StatusCode acquireContainers(const NPUOpDesc& desc, int batch, bool fourDimensional, MemoryFormat format,
                             const std::vector<std::vector<int32_t>>& seqlens, std::vector<Container>& outputs,
                             std::vector<tessar::Tensor>& views) {
  TraceScope scope(traceEventRecorder(), TraceCategory(), "acquire output data");
  std::vector<std::vector<int64_t>> shapes;
  std::vector<std::vector<int64_t>> batchedShapes;
  if (const StatusCode sc = desc.calcUserOutputShapes(batch, format, seqlens, shapes, batchedShapes);
      sc != StatusCode::OK) {
    return sc;
  }
  // Resizing first keeps the containers and views index-aligned with the output shapes.
  outputs.resize(shapes.size());
  views.resize(shapes.size());
  for (size_t i = 0; i < shapes.size(); ++i) {
    if constexpr (std::is_same_v<Container, NDArray<O>>) {
      // An array gets the batched shape only when four dimensions were asked for; otherwise it
      // gets the plain shape.
      const std::vector<int64_t>& target = fourDimensional ? batchedShapes[i] : shapes[i];
      if (!fitsInPlace(outputs[i], target)) {
        StatusCode status = StatusCode::OK;
        outputs[i] = NDArray<O>(target, status);
        // The refused array is the empty one: nothing promises memory it lacks.
        if (status != StatusCode::OK) return StatusCode::BadAlloc;
      }
    } else {
      int64_t count = 0;
      // Vectors are always sized from the batched shape.
      if (!internal::elementCountOf(batchedShapes[i], count)) return StatusCode::BadAlloc;
      try {
        outputs[i].resize(static_cast<size_t>(count));
      } catch (const std::exception&) {  // bad_alloc, or length_error past the vector's limit
        SPDLOG_ERROR("Cannot allocate output[{}] of {} elements.", i, count);
        return StatusCode::BadAlloc;
      }
    }
    // Each view always carries the batched shape, whatever shape the container itself has.
    views[i] = tessar::Tensor(outputs[i].data(), batchedShapes[i], dtypeOf<O>());
  }
  return StatusCode::OK;
}

}  // namespace

StatusCode acquireOutputData(const NPUOpDesc& desc, int batch, bool fourDimensional, MemoryFormat format,
                             const std::vector<std::vector<int32_t>>& seqlens, std::vector<NDArray<int8_t>>& outputs,
                             std::vector<tessar::Tensor>& views) {
  return acquireContainers<int8_t>(desc, batch, fourDimensional, format, seqlens, outputs, views);
}

StatusCode acquireOutputData(const NPUOpDesc& desc, int batch, bool fourDimensional, MemoryFormat format,
                             const std::vector<std::vector<int32_t>>& seqlens, std::vector<NDArray<float>>& outputs,
                             std::vector<tessar::Tensor>& views) {
  return acquireContainers<float>(desc, batch, fourDimensional, format, seqlens, outputs, views);
}

StatusCode acquireOutputData(const NPUOpDesc& desc, int batch, MemoryFormat format,
                             const std::vector<std::vector<int32_t>>& seqlens,
                             std::vector<std::vector<int8_t>>& outputs, std::vector<tessar::Tensor>& views) {
  return acquireContainers<int8_t>(desc, batch, false, format, seqlens, outputs, views);
}

StatusCode acquireOutputData(const NPUOpDesc& desc, int batch, MemoryFormat format,
                             const std::vector<std::vector<int32_t>>& seqlens, std::vector<std::vector<float>>& outputs,
                             std::vector<tessar::Tensor>& views) {
  return acquireContainers<float>(desc, batch, false, format, seqlens, outputs, views);
}

StatusCode acquireOutputData(const NPUOpDesc& desc, int batch, bool fourDimensional,
                             const std::vector<std::vector<int32_t>>& seqlens, AcceleratorImpl& accelerator,
                             std::vector<PinnedMemory<float>>& outputs) {
  TraceScope scope(traceEventRecorder(), TraceCategory(), "acquire output data");
  for (size_t i = 0; i < desc.mOutputDesignations.size(); ++i) {
    const BufferInfo& info = desc.mOutputDesignations[i].bufferInfo;
    // Factors apply only when the output has all three of them; otherwise every factor is 1.
    const bool scaled = i < seqlens.size() && seqlens[i].size() == 3;
    std::vector<int64_t> shape;
    const uint32_t extents[3] = {info.original_height, info.original_width, info.original_channel};
    for (size_t axis = 0; axis < 3; ++axis) {
      // Example: original extents 4x5x3 with factors {2,1,1} give {8,5,3}, which becomes {1,8,5,3}
      // when fourDimensional with batch 1.
      shape.push_back(static_cast<int64_t>(extents[axis]) * (scaled ? seqlens[i][axis] : 1));
    }
    if (fourDimensional) shape.insert(shape.begin(), batch);
    StatusCode status = StatusCode::OK;
    PinnedMemory<float> buffer = accelerator.allocatePinnedMemory<float>(shape, status);
    if (status != StatusCode::OK) return status;
    // Buffers are appended, so a caller passing a non-empty list keeps its earlier entries ahead
    // of these.
    outputs.push_back(std::move(buffer));
  }
  return StatusCode::OK;
}

}  // namespace vantorel
