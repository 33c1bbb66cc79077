// The asynchronous front-end: checks one request on the calling thread as a
// synchronous one would be checked, then hands it to the model's pipeline.

#include <new>
#include <type_traits>

#include "core/tensor_utils.h"
#include "inference/async/pipeline.h"
#include "inference/request/front_end_checks.h"
#include "inference/task/request_checks.h"
#include "model/model_impl.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// One view per input over the caller's memory, each leading with the batch
// of 1 that the input stage converts: (H, W, C) is seen as (1, H, W, C).
template <typename T>
std::vector<tessar::Tensor> oneItemViews(const std::vector<NDArray<T>>& inputs) {
  std::vector<tessar::Tensor> views;
  views.reserve(inputs.size());
  for (const NDArray<T>& input : inputs) {
    std::vector<int64_t> shape = input.shape();
    if (shape.size() == 3) shape.insert(shape.begin(), 1);
    views.emplace_back(static_cast<void*>(input.data()), shape, dtypeOf<T>());
  }
  return views;
}

// The pipeline converts one item of the bundle's own sizes: a request whose
// tensors the bundle would scale is refused here.
StatusCode checkOriginalSizes(const InferInfo& info) {
  const auto scaled = [](const std::vector<int32_t>& f) {
    return f.size() == 3 && (f[0] != 1 || f[1] != 1 || f[2] != 1);
  };
  for (size_t i = 0; i < info.inputSeqlens.size(); ++i) {
    const std::vector<int32_t>& f = info.inputSeqlens[i];
    if (scaled(f)) {
      SPDLOG_ERROR("inferAsync needs the bundle's original sizes; input {} gives sequence factors ({}, {}, {}).", i,
                   f[0], f[1], f[2]);
      return StatusCode::Model_ShapeMismatched;
    }
  }
  for (size_t i = 0; i < info.outputSeqlens.size(); ++i) {
    const std::vector<int32_t>& f = info.outputSeqlens[i];
    if (scaled(f)) {
      SPDLOG_ERROR("inferAsync needs the bundle's original sizes; output {} gives sequence factors ({}, {}, {}).", i,
                   f[0], f[1], f[2]);
      return StatusCode::Model_ShapeMismatched;
    }
  }
  return StatusCode::OK;
}

template <typename Out, typename In>
Future<Out> submitChecked(ModelImpl& model, const std::vector<NDArray<In>>& inputs, MemoryFormat format,
                          StatusCode& status) {
  // Taken after the launched and pipeline checks: only a request refused by
  // its shapes, its variant or the bundle uses an id up.
  const uint64_t id = model.mNextInferId++;
  const int32_t variant = model.findVariantForNDArrays(inputs, format, status);
  if (status != StatusCode::OK) return {};
  const ModelDesc& desc = model.mModelDescs[static_cast<size_t>(variant)];
  if (!desc.mNPUOnly) {
    SPDLOG_ERROR("Currently asynchronous inference is not supported for a model with CPU-offload.");
    status = StatusCode::NotImplemented;
    return {};
  }
  const bool hasBatchDim = inputs.front().shape().size() == 4;
  if (hasBatchDim && inputs.front().shape().front() != 1) {
    SPDLOG_ERROR("Batched inference is not supported for inferAsync");
    status = StatusCode::NotImplemented;
    return {};
  }
  const OpDesc* layer = desc.getFirstNPUOpDesc();
  const int32_t bundle = layer->bundleIndex;
  const NPUOpDesc& npu = model.mNPUOpDescs[static_cast<size_t>(bundle)];
  if constexpr (std::is_same_v<Out, int8_t>) {
    if ((status = checkInt8Outputs(npu)) != StatusCode::OK) return {};
  }
  std::vector<tessar::Tensor> views = oneItemViews(inputs);
  for (size_t i = 0; i < views.size(); ++i) {
    if (i >= npu.mInputDataTypes.size() ||
        !isDataTypeSupported(npu.mInputDataTypes[i], toDataType(dtypeOf<In>()), "input", static_cast<int>(i))) {
      status = StatusCode::Model_DtypeMismatched;
      return {};
    }
  }
  const InferInfo info = npu.acquireInferInfo(views, format == MemoryFormat::CHW, 0u, status);
  if (status != StatusCode::OK) return {};
  if ((status = checkOriginalSizes(info)) != StatusCode::OK) return {};
  std::vector<int32_t> rmemValues = info.rmemValues.empty() ? std::vector<int32_t>() : info.rmemValues.front();
  return model.mAsyncPipeline->inferAsync<In, Out>(inputs, std::move(views), format, hasBatchDim, bundle, id,
                                                   std::move(rmemValues), layer, status);
}

}  // namespace

template <typename Out, typename In>
Future<Out> ModelImpl::inferAsync(const std::vector<NDArray<In>>& inputs, MemoryFormat format, StatusCode& status) {
  static_assert(std::is_same_v<Out, float> || std::is_same_v<In, int8_t>);
  // Held until the job is queued (a blocking push included): dispose closes
  // the pipeline, which wakes a blocked caller, and waits for this pass.
  const GatePass pass = passRequestGate();
  if (!pass) {
    status = StatusCode::Model_NotLaunched;
    return {};
  }
  if (mAsyncPipeline == nullptr) {
    SPDLOG_ERROR(
        "Async pipeline is not enabled. To use `Model::inferAsync` family, including `Model::inferAsyncCHW`, "
        "`Model::inferAsyncToFloat` and `Model::inferAsyncCHWToFloat`, please ensure that the async pipeline is set to "
        "be enabled in the `ModelConfig` object. For example, create a `ModelConfig` instance named `config`, call "
        "`config.setAsyncPipelineEnabled(true)`, and create the model using `Model::create(zft_path, config, sc)`.");
    status = StatusCode::Model_AsyncPipelineNotAlive;
    return {};
  }
  try {
    return submitChecked<Out>(*this, inputs, format, status);
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Out of memory while an asynchronous request was checked.");
    status = StatusCode::BadAlloc;
    return {};
  }
}

template Future<int8_t> ModelImpl::inferAsync<int8_t, int8_t>(const std::vector<NDArray<int8_t>>&, MemoryFormat,
                                                              StatusCode&);
template Future<float> ModelImpl::inferAsync<float, int8_t>(const std::vector<NDArray<int8_t>>&, MemoryFormat,
                                                            StatusCode&);
template Future<float> ModelImpl::inferAsync<float, uint8_t>(const std::vector<NDArray<uint8_t>>&, MemoryFormat,
                                                             StatusCode&);
template Future<float> ModelImpl::inferAsync<float, float>(const std::vector<NDArray<float>>&, MemoryFormat,
                                                           StatusCode&);

}  // namespace vantorel
