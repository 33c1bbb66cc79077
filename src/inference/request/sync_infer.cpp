// The synchronous requests on host tensors: each takes its infer id, is
// prepared on the calling thread and runs on its NPU-only variant. CPU-offload
// variants stop in the preparation.

#include <cstdint>
#include <vector>

#include "core/trace.h"
#include "inference/request/sync_request.h"
#include "model/model_impl.h"

namespace vantorel {

namespace {

StatusCode runPrepared(ModelImpl& model, PreparedRequest& request, MemoryFormat format, uint64_t id) {
  return model.runNPUOnlyVariant(request.inputs, request.outputs, request.bundle, static_cast<uint8_t>(format),
                                 request.info, request.lastBundle, id,
                                 *model.mModelDescs[static_cast<size_t>(request.variant)].getFirstNPUOpDesc());
}

template <typename T, typename O>
StatusCode inferRaw(ModelImpl& model, const std::vector<T*>& inputs, const std::vector<std::vector<int64_t>>& shapes,
                    std::vector<std::vector<O>>& outputs, MemoryFormat format, uint32_t cacheSize) {
  TraceScope scope(traceEventRecorder(), TraceCategory{}, "infer");
  // Taken before any check: a refused request uses its id up too.
  const uint64_t id = model.mNextInferId++;
  const GatePass pass = model.passRequestGate();
  if (!pass) return StatusCode::Model_NotLaunched;
  PreparedRequest request;
  const StatusCode status = prepareSyncRequest(model, inputs, shapes, format, cacheSize, outputs, request);
  if (status != StatusCode::OK) return status;
  return runPrepared(model, request, format, id);
}

template <typename T, typename O>
StatusCode inferArrays(ModelImpl& model, const std::vector<NDArray<T>>& inputs, std::vector<NDArray<O>>& outputs,
                       MemoryFormat format, uint32_t cacheSize) {
  TraceScope scope(traceEventRecorder(), TraceCategory{}, "infer");
  const uint64_t id = model.mNextInferId++;
  const GatePass pass = model.passRequestGate();
  if (!pass) return StatusCode::Model_NotLaunched;
  PreparedRequest request;
  const StatusCode status = prepareSyncRequest(model, inputs, format, cacheSize, outputs, request);
  if (status != StatusCode::OK) return status;
  return runPrepared(model, request, format, id);
}

}  // namespace

StatusCode ModelImpl::infer(const std::vector<int8_t*>& inputs, const std::vector<std::vector<int64_t>>& shapes,
                            std::vector<std::vector<int8_t>>& outputs, MemoryFormat format, uint32_t cacheSize) {
  return inferRaw(*this, inputs, shapes, outputs, format, cacheSize);
}

StatusCode ModelImpl::infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs,
                            MemoryFormat format, uint32_t cacheSize) {
  return inferArrays(*this, inputs, outputs, format, cacheSize);
}

StatusCode ModelImpl::infer(const std::vector<int8_t*>& inputs, const std::vector<std::vector<int64_t>>& shapes,
                            std::vector<std::vector<float>>& outputs, MemoryFormat format, uint32_t cacheSize) {
  return inferRaw(*this, inputs, shapes, outputs, format, cacheSize);
}

StatusCode ModelImpl::infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<float>>& outputs,
                            MemoryFormat format, uint32_t cacheSize) {
  return inferArrays(*this, inputs, outputs, format, cacheSize);
}

StatusCode ModelImpl::infer(const std::vector<uint8_t*>& inputs, const std::vector<std::vector<int64_t>>& shapes,
                            std::vector<std::vector<float>>& outputs, MemoryFormat format, uint32_t cacheSize) {
  return inferRaw(*this, inputs, shapes, outputs, format, cacheSize);
}

StatusCode ModelImpl::infer(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs,
                            MemoryFormat format, uint32_t cacheSize) {
  return inferArrays(*this, inputs, outputs, format, cacheSize);
}

// The BatchParam list belongs to the CPU-offload run; an NPU-only variant is
// checked with the cache size alone.
StatusCode ModelImpl::infer(const std::vector<float*>& inputs, const std::vector<std::vector<int64_t>>& shapes,
                            std::vector<std::vector<float>>& outputs, MemoryFormat format, uint32_t cacheSize,
                            const std::vector<BatchParam>& /*batchParams*/) {
  return inferRaw(*this, inputs, shapes, outputs, format, cacheSize);
}

StatusCode ModelImpl::infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                            MemoryFormat format, uint32_t cacheSize, const std::vector<BatchParam>& /*batchParams*/) {
  return inferArrays(*this, inputs, outputs, format, cacheSize);
}

}  // namespace vantorel
