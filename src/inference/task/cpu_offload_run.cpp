// One request on a variant with host layers: the layers run in order, NPU
// layers through the NPU-only run and host layers on the calling thread,
// their tensors handed on by name.

#include "inference/task/cpu_offload_run.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "accelerator/acc_impl.h"
#include "core/env_var.h"
#include "core/tensor_utils.h"
#include "core/trace.h"
#include "cpuops/host_work.h"
#include "cpuops/op_dispatch.h"
#include "inference/task/request_checks.h"
#include "model/model_impl.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

constexpr const char* kDumpLayerVariable = "NQRUNTIME_DEV_DUMP_LAYER_BIN";

// The request's share of an activation slot ends with the run, on every exit:
// a run that stops before its last NPU layer never reaches the end the NPU
// run gives it (models with offset groups only).
class EndRequestOnExit {
 public:
  EndRequestOnExit(ModelImpl& model, uint64_t id) : model_(model), id_(id) {}
  ~EndRequestOnExit() {
    if (model_.mAccelerator != nullptr && !model_.mActivationManager.getOffsetGroups().empty()) {
      model_.mAccelerator->endRequest(&model_, id_);
    }
  }
  EndRequestOnExit(const EndRequestOnExit&) = delete;
  EndRequestOnExit& operator=(const EndRequestOnExit&) = delete;

 private:
  ModelImpl& model_;
  const uint64_t id_;
};

// The dump writes 4-byte elements: other types go as float32. Failures are
// logged by saveTensor and change nothing.
void dumpTensor(const tessar::Tensor& tensor, const std::string& name) {
  const tessar::Tensor values = tensor.dtype == tessar::DType::kF32 ? tensor : tensor.to(tessar::DType::kF32);
  saveTensor(values, "layer/" + replaceSlashes(name));
}

}  // namespace

std::string replaceSlashes(std::string name) {
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

StatusCode lookUpInputs(const OpDesc& layer, const TensorMap& tensors, std::vector<tessar::Tensor>& inputs) {
  inputs.clear();
  inputs.reserve(layer.inputList.size());
  for (const std::string& name : layer.inputList) {
    const auto found = tensors.find(name);
    if (found == tensors.end()) {
      SPDLOG_ERROR("Tensor \"{}\" read by layer {} does not exist.", name, layer.layerName);
      return StatusCode::Model_BrokenZFT;
    }
    inputs.push_back(found->second);
  }
  return StatusCode::OK;
}

StatusCode runHostLayer(const OpDesc& layer, TensorMap& tensors, bool dump) {
  std::vector<tessar::Tensor> inputs;
  if (const StatusCode sc = lookUpInputs(layer, tensors, inputs); sc != StatusCode::OK) return sc;
  StatusCode status = StatusCode::OK;
  tessar::Tensor result;
  // A layer's own lists (candidates, shape values, index terms) can run out
  // of memory: that ends this request, not the process.
  try {
    result = layer.runCPU(inputs, &status);
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Layer {} of type {} ran out of memory.", layer.layerName, layer.layerType);
    return StatusCode::BadAlloc;
  }
  if (status != StatusCode::OK) return status;
  if (dump) dumpTensor(result, layer.layerName);
  tensors.insert_or_assign(layer.layerName, std::move(result));
  return StatusCode::OK;
}

int64_t heldBytes(const TensorMap& tensors) {
  // Few entries live at once: a list beats a hash table here.
  std::vector<std::pair<const void*, int64_t>> blocks;
  for (const auto& entry : tensors) {
    const tessar::Tensor& tensor = entry.second;
    if (!tensor.defined() || tensor.data.owner == nullptr) continue;
    int64_t reach = tensor.offset;
    if (tensor.numel() > 0) {
      reach += tensor.elementSize;
      for (size_t d = 0; d < tensor.shape.size(); ++d) {
        reach += (tensor.shape[d] - 1) * std::max<int64_t>(tensor.strides[d], 0);
      }
    }
    const auto found =
        std::find_if(blocks.begin(), blocks.end(), [&](const auto& block) { return block.first == tensor.data.ptr; });
    if (found == blocks.end()) {
      blocks.emplace_back(tensor.data.ptr, reach);
    } else {
      found->second = std::max(found->second, reach);
    }
  }
  int64_t total = 0;
  for (const auto& block : blocks) total += block.second;
  return total;
}

std::vector<tessar::Tensor> ModelImpl::runModel(const std::vector<tessar::Tensor>& inputs, uint32_t cacheSize,
                                                const std::vector<BatchParam>& batchParams, int variantIndex,
                                                uint64_t requestId, StatusCode& status) {
  TraceScope span(traceEventRecorder(), TraceCategory{}, "run model");
  const EndRequestOnExit endRequest(*this, requestId);
  const ModelDesc& variant = mModelDescs[static_cast<size_t>(variantIndex)];
  // Batched language models run by the GC executor when launch prepared it.
  const bool byGC = mUseGCScheduling != 0 && mGCExecutor.has_value();
  // The list becomes RMEM values of every NPU layer: judged whole before the first runs.
  if (byGC || variant.mSupportBatchLLM) {
    status = checkBatchParams(batchParams, mNPUOpDescs, mCacheInfos);
    if (status != StatusCode::OK) return {};
  }
  if (byGC) return runModelByGC(inputs, batchParams, variantIndex, status);
  const bool dump = isEnvFlagSet(kDumpLayerVariable);

  TensorMap tensors;
  for (size_t i = 0; i < inputs.size() && i < variant.mModelInputNames.size(); ++i) {
    tensors.insert_or_assign(variant.mModelInputNames[i], inputs[i]);
  }
  const int32_t last = variant.getLastNPUOpDesc()->bundleIndex;
  int32_t nextBundle = 0;
  // Each tensor goes once its last reader has run; the request's host work
  // and what it holds at once are bounded whatever its layers are.
  const std::vector<std::vector<std::string>>& dead = variant.mNamesDeadAfterLayer;
  // A dispose clears mLaunched, which ends a host layer at its next charge.
  const HostRequestBounds bounds = hostRequestBounds();
  HostWork work(bounds, &mLaunched);
  const HostWork::Scope workScope(work);

  for (size_t index = 0; index < variant.mOpDescs.size(); ++index) {
    const OpDesc& layer = variant.mOpDescs[index];
    // A dispose waits for this request: it stops at the next layer.
    if (!isLaunched()) {
      SPDLOG_ERROR("The model was disposed while request {} ran; it stops before layer {}.", requestId,
                   layer.layerName);
      status = StatusCode::Model_NotLaunched;
      return {};
    }
    if (layer.isUnsupported) {
      status = runHostLayer(layer, tensors, dump);
      if (status != StatusCode::OK) return {};
    } else {
      const int32_t bundle = layer.bundleIndex >= 0 ? layer.bundleIndex : nextBundle;
      if (bundle < 0 || static_cast<size_t>(bundle) >= mNPUOpDescs.size()) {
        SPDLOG_ERROR("Layer {} runs NPU bundle {}, but the model has {}.", layer.layerName, bundle,
                     mNPUOpDescs.size());
        status = StatusCode::Model_BrokenZFT;
        return {};
      }
      std::vector<tessar::Tensor> layerInputs;
      status = lookUpInputs(layer, tensors, layerInputs);
      if (status != StatusCode::OK) return {};
      // Host layers hand on views; the NPU run reads packed samples, whose
      // copies are host work of the request.
      int64_t copied = 0;
      for (const tessar::Tensor& input : layerInputs) {
        if (input.defined() && !input.is_contiguous()) copied = saturatingSum(copied, input.numel());
      }
      if (copied > 0 && !work.startLayer(layer, copied, copied)) {
        status = StatusCode::Model_PredictError;
        return {};
      }
      {
        const tessar::WorkMeter::Scope metered(&work.meter());
        for (tessar::Tensor& input : layerInputs) input = input.contiguous();
      }
      if (!work.finishLayer(layer)) {
        status = StatusCode::Model_PredictError;
        return {};
      }
      const NPUOpDesc& npu = mNPUOpDescs[static_cast<size_t>(bundle)];
      if (layerInputs.empty() || npu.mInputDesignations.empty()) {
        SPDLOG_ERROR("Layer {} has no input to run NPU bundle {} on.", layer.layerName, bundle);
        status = StatusCode::Model_BrokenZFT;
        return {};
      }
      const bool channelMajor =
          guessMemoryFormat(layerInputs[0], npu.mInputDesignations[0], layer.inputList[0], status);
      if (status != StatusCode::OK) return {};
      const MemoryFormat format = channelMajor ? MemoryFormat::CHW : MemoryFormat::HWC;
      InferInfo info = variant.mSupportBatchLLM
                           ? npu.acquireInferInfo(layerInputs, channelMajor, batchParams, status)
                           : npu.acquireInferInfo(layerInputs, channelMajor, cacheSize, status);
      if (status != StatusCode::OK) return {};
      const int64_t batchExtent = layerInputs[0].shape[0];
      if (batchExtent > std::numeric_limits<int32_t>::max()) {
        SPDLOG_ERROR("Layer {} takes a batch of {}.", layer.layerName, batchExtent);
        status = StatusCode::Model_ShapeMismatched;
        return {};
      }
      const int batch = static_cast<int>(batchExtent);
      const std::vector<tessar::Tensor> outputs =
          npu.createOutputTensors(layer.outputSrcShapes, batch, info.outputSeqlens, tessar::DType::kF32, format);
      if (outputs.size() != layer.outputList.size()) {
        SPDLOG_ERROR("Layer {} names {} outputs, but {} were made.", layer.layerName, layer.outputList.size(),
                     outputs.size());
        status = StatusCode::Model_BrokenZFT;
        return {};
      }
      status = runNPUOnlyVariant(layerInputs, outputs, bundle, static_cast<uint8_t>(format), info, last, requestId,
                                 layer);
      if (status != StatusCode::OK) return {};
      nextBundle = bundle + 1;
      for (size_t i = 0; i < outputs.size(); ++i) {
        const std::string& name = layer.outputList[i];
        tensors.insert_or_assign(name, outputs[i]);
        if (dump) {
          SPDLOG_ERROR("saving {}...", replaceSlashes(name));
          dumpTensor(outputs[i], name);
        }
      }
    }
    const int64_t held = heldBytes(tensors);
    if (held > bounds.heldBytes) {
      SPDLOG_ERROR("Layer {} of type {} leaves its request holding {} bytes of host tensors; the limit is {}.",
                   layer.layerName, layer.layerType, held, bounds.heldBytes);
      status = StatusCode::Model_PredictError;
      return {};
    }
    for (const std::string& name : dead[index]) tensors.erase(name);
  }

  std::vector<tessar::Tensor> results;
  results.reserve(variant.mModelOutputNames.size());
  for (const std::string& name : variant.mModelOutputNames) {
    const auto found = tensors.find(name);
    if (found == tensors.end()) {
      SPDLOG_ERROR("Model output \"{}\" does not exist after the last layer.", name);
      status = StatusCode::Model_BrokenZFT;
      return {};
    }
    results.push_back(found->second.to(tessar::DType::kF32));
  }
  tensors.clear();
  // An output still sharing its storage (a layer's constant, another output)
  // gets storage of its own: the caller may write into what it is handed.
  for (tessar::Tensor& result : results) {
    if (result.data.owner.use_count() > 1) result = result.clone();
  }
  status = StatusCode::OK;
  return results;
}

}  // namespace vantorel
