// The synchronous requests on host tensors: each takes its infer id, is
// prepared on the calling thread and runs on its NPU-only variant, or layer by
// layer on a variant with host layers.

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/trace.h"
#include "inference/request/move_to_ndarray.h"
#include "inference/request/sync_request.h"
#include "inference/task/request_exit_guard.h"
#include "model/model_impl.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// A float32 result into the caller's vector, its elements copied.
StatusCode tensorToVector(const tessar::Tensor& tensor, std::vector<float>& values) {
  // A result whose dtype is unset fails this test too, and is logged as kUndefined; no values are
  // written to the vector then.
  if (tensor.dtype != tessar::DType::kF32) {
    SPDLOG_ERROR("Dtype not matched. {} vs. {}", static_cast<int>(tessar::DType::kF32),
                 static_cast<int>(tensor.dtype.value_or(tessar::DType::kUndefined)));
    return StatusCode::Model_DtypeMismatched;
  }
  // contiguous() lays a strided view out in one run, so the floats can be read straight from
  // firstElement; an undefined packed tensor is reported as a dtype mismatch.
  const tessar::Tensor packed = tensor.contiguous();
  if (!packed.defined()) return StatusCode::Model_DtypeMismatched;
  const float* first = reinterpret_cast<const float*>(packed.firstElement());
  // assign drops whatever the vector held before: a result of shape [2,3] leaves exactly 6 floats.
  values.assign(first, first + packed.numel());
  return StatusCode::OK;
}

// The dtype is read before the move because results[i] is moved from on the next line; a non-float
// result still fills its slot and then ends the loop, so the slots after it stay as resize left
// them.
StatusCode buildUserOutputs(std::vector<tessar::Tensor>& results, std::vector<NDArray<float>>& outputs) {
  // One slot per result: 3 results give 3 arrays, and any extra arrays the caller passed are
  // dropped.
  outputs.resize(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    const bool isFloat = results[i].dtype == tessar::DType::kF32;
    outputs[i] = moveToNDArray<float>(std::move(results[i]));
    if (!isFloat) return StatusCode::Model_DtypeMismatched;
  }
  return StatusCode::OK;
}

// The loop stops at the first result that is not float32, and the vectors after it keep their
// earlier contents.
StatusCode buildUserOutputs(std::vector<tessar::Tensor>& results, std::vector<std::vector<float>>& outputs) {
  outputs.resize(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    if (const StatusCode sc = tensorToVector(results[i], outputs[i]); sc != StatusCode::OK) return sc;
  }
  return StatusCode::OK;
}

// The run of a prepared request: NPU-only variants through the NPU run into
// the views over the caller's outputs, others layer by layer, their results
// then handed to the caller's containers (float outputs only: the
// preparation refuses the others).
template <typename Outputs>
StatusCode runPrepared(ModelImpl& model, PreparedRequest& request, MemoryFormat format, uint64_t id,
                       uint32_t cacheSize, const std::vector<BatchParam>& batchParams, Outputs& outputs) {
  // On an NPU-only variant, preparation already bound request.outputs as views over the caller's
  // containers, so this run writes the results in place and the Outputs type plays no part.
  if (!request.offload) {
    return model.runNPUOnlyVariant(request.inputs, request.outputs, request.bundle, static_cast<uint8_t>(format),
                                   request.info, request.lastBundle, id,
                                   *model.mModelDescs[static_cast<size_t>(request.variant)].getFirstNPUOpDesc());
  }
  // Layer-by-layer results are turned into caller containers only for float outputs; int8 outputs
  // cannot reach this point on an offload variant, because preparation refuses non-float inputs
  // there and int8 outputs need int8 inputs.
  if constexpr (std::is_same_v<Outputs, std::vector<NDArray<float>>> ||
                std::is_same_v<Outputs, std::vector<std::vector<float>>>) {
    StatusCode status = StatusCode::OK;
    // runModel reports its failure through status and returns no tensors then.
    std::vector<tessar::Tensor> results =
        model.runModel(request.inputs, cacheSize, batchParams, request.variant, id, status);
    if (status != StatusCode::OK) return status;
    // This trace span covers only the conversion into the caller's containers, not the run.
    TraceScope scope(traceEventRecorder(), TraceCategory{}, "build user output");
    return buildUserOutputs(results, outputs);
  } else {
    return StatusCode::Model_DtypeMismatched;
  }
}

template <typename T, typename O>
StatusCode inferRaw(ModelImpl& model, const std::vector<T*>& inputs, const std::vector<std::vector<int64_t>>& shapes,
                    std::vector<std::vector<O>>& outputs, MemoryFormat format, uint32_t cacheSize,
                    const std::vector<BatchParam>& batchParams = {}) {
  // The span lasts the whole request, from id to the end of the run.
  TraceScope scope(traceEventRecorder(), TraceCategory{}, "infer");
  // Taken before any check: a refused request uses its id up too.
  const uint64_t id = model.mNextInferId++;
  // The pass lives until this function returns; a refused pass ends the request as not launched,
  // with its id already spent.
  const GatePass pass = model.passRequestGate();
  if (!pass) return StatusCode::Model_NotLaunched;
  // The PreparedRequest is local to the lambda, so its views over the caller's outputs end with
  // this call.
  return statusOnBadAlloc("ModelImpl::infer", [&] {
    PreparedRequest request;
    const StatusCode status = prepareSyncRequest(model, inputs, shapes, format, cacheSize, outputs, request);
    if (status != StatusCode::OK) return status;
    return runPrepared(model, request, format, id, cacheSize, batchParams, outputs);
  });
}

// This does the same as inferRaw, but the shapes come from the arrays, which are checked against
// their element counts during preparation.
template <typename T, typename O>
StatusCode inferArrays(ModelImpl& model, const std::vector<NDArray<T>>& inputs, std::vector<NDArray<O>>& outputs,
                       MemoryFormat format, uint32_t cacheSize, const std::vector<BatchParam>& batchParams = {}) {
  TraceScope scope(traceEventRecorder(), TraceCategory{}, "infer");
  // As in inferRaw, the id is taken before the gate, so a refused request uses one up too.
  const uint64_t id = model.mNextInferId++;
  const GatePass pass = model.passRequestGate();
  if (!pass) return StatusCode::Model_NotLaunched;
  return statusOnBadAlloc("ModelImpl::infer", [&] {
    PreparedRequest request;
    const StatusCode status = prepareSyncRequest(model, inputs, format, cacheSize, outputs, request);
    if (status != StatusCode::OK) return status;
    return runPrepared(model, request, format, id, cacheSize, batchParams, outputs);
  });
}

}  // namespace

// Int8 outputs are allowed only with int8 inputs, as the static_assert in prepareSyncRequest
// requires; overloads without a BatchParam list pass an empty one.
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

// Uint8 inputs have float outputs only; none of the int8-output instantiations takes them.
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
                            const std::vector<BatchParam>& batchParams) {
  // Only the float overloads pass on the caller's BatchParam list; every other overload runs with
  // the default empty list.
  return inferRaw(*this, inputs, shapes, outputs, format, cacheSize, batchParams);
}

StatusCode ModelImpl::infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                            MemoryFormat format, uint32_t cacheSize, const std::vector<BatchParam>& batchParams) {
  return inferArrays(*this, inputs, outputs, format, cacheSize, batchParams);
}

}  // namespace vantorel
