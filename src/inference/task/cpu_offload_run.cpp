// One request on a variant with host layers: the layers run in order, NPU
// layers through the NPU-only run and host layers on the calling thread,
// their tensors handed on by name.

#include "inference/task/cpu_offload_run.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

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

// Work charged per input a layer looks up by name, beside its rank: the
// search of the map and the copy of the record.
constexpr int64_t kLookupUnits = 64;
// What the allocator adds to each block a copy takes.
constexpr int64_t kBlockOverheadBytes = 16;
// Inputs whose copies' records a layer holds without counting them: a few
// kilobytes at most.
constexpr size_t kUncountedInputs = 16;

// The meter that holds the records of a layer's inputs: its request's, for a
// list longer than a few; none otherwise.
tessar::WorkMeter* recordMeter(const OpDesc& layer, HostWork* work) {
  return work != nullptr && layer.inputList.size() > kUncountedInputs ? &work->meter() : nullptr;
}

// Looks up a layer's inputs within its request's meter, if any: each lookup
// is charged as work, and the records of a long list as bytes `records`
// holds. When the meter ends them, one line naming the layer says why.
StatusCode lookUpMetered(const OpDesc& layer, const TensorMap& tensors, HostWork* work, tessar::ChargedBytes& records,
                         std::vector<tessar::Tensor>& inputs) {
  StatusCode status = StatusCode::OK;
  {
    const tessar::WorkMeter::Scope metered(work != nullptr ? &work->meter() : nullptr);
    status = lookUpInputs(layer, tensors, inputs, &records);
  }
  if (status != StatusCode::OK && work != nullptr && !work->finishLayer(layer)) return StatusCode::Model_PredictError;
  return status;
}

// What the NPU layers of one request share.
struct RequestOfNPULayers {
  uint32_t cacheSize;
  const std::vector<BatchParam>& batchParams;
  bool batchLLM;
  int32_t lastBundle;
  uint64_t id;
  bool dump;
};

// The metering around an NPU layer and the outputs sees a dispose as a
// stopped meter: the request then fails as one stopped between two layers.
StatusCode unlessDisposed(HostWork& work, StatusCode status) {
  return work.meter().ended() == tessar::WorkMeter::End::kStopped ? StatusCode::Model_NotLaunched : status;
}

// One NPU layer of a variant run layer by layer: its bundle runs on its
// inputs, packed, within the request's host work, and its outputs are
// stored under its output names.
StatusCode runNPULayer(ModelImpl& model, const OpDesc& layer, TensorMap& tensors, HeldStorage& held, HostWork& work,
                       const RequestOfNPULayers& request, int32_t& nextBundle) {
  const int32_t bundle = layer.bundleIndex >= 0 ? layer.bundleIndex : nextBundle;
  if (bundle < 0 || static_cast<size_t>(bundle) >= model.mNPUOpDescs.size()) {
    SPDLOG_ERROR("Layer {} runs NPU bundle {}, but the model has {}.", layer.layerName, bundle,
                 model.mNPUOpDescs.size());
    return StatusCode::Model_BrokenZFT;
  }
  tessar::ChargedBytes records(recordMeter(layer, &work), 0);
  std::vector<tessar::Tensor> layerInputs;
  if (const StatusCode sc = lookUpMetered(layer, tensors, &work, records, layerInputs); sc != StatusCode::OK) return sc;
  // Host layers hand on views; the NPU run reads packed samples, whose
  // copies are host work of the request.
  int64_t copied = 0;
  int64_t elements = 0;
  for (const tessar::Tensor& input : layerInputs) {
    if (!input.defined()) continue;
    elements = saturatingSum(elements, input.numel());
    if (!input.is_contiguous()) copied = saturatingSum(copied, input.numel());
  }
  if (copied > 0 && !work.startLayer(layer, copied, copied)) return StatusCode::Model_PredictError;
  {
    const tessar::WorkMeter::Scope metered(&work.meter());
    for (tessar::Tensor& input : layerInputs) input = input.contiguous();
  }
  if (!work.finishLayer(layer)) return StatusCode::Model_PredictError;
  const NPUOpDesc& npu = model.mNPUOpDescs[static_cast<size_t>(bundle)];
  if (layerInputs.empty() || npu.mInputDesignations.empty()) {
    SPDLOG_ERROR("Layer {} has no input to run NPU bundle {} on.", layer.layerName, bundle);
    return StatusCode::Model_BrokenZFT;
  }
  StatusCode status = StatusCode::OK;
  const bool channelMajor = guessMemoryFormat(layerInputs[0], npu.mInputDesignations[0], layer.inputList[0], status);
  if (status != StatusCode::OK) return status;
  const MemoryFormat format = channelMajor ? MemoryFormat::CHW : MemoryFormat::HWC;
  InferInfo info = request.batchLLM ? npu.acquireInferInfo(layerInputs, channelMajor, request.batchParams, status)
                                    : npu.acquireInferInfo(layerInputs, channelMajor, request.cacheSize, status);
  if (status != StatusCode::OK) return status;
  const int64_t batchExtent = layerInputs[0].shape[0];
  if (batchExtent > std::numeric_limits<int32_t>::max()) {
    SPDLOG_ERROR("Layer {} takes a batch of {}.", layer.layerName, batchExtent);
    return StatusCode::Model_ShapeMismatched;
  }
  // Every sample of the batch is a task of its own, its inputs converted in
  // and its outputs out: a batch a host layer made is work of the request.
  const int batch = static_cast<int>(batchExtent);
  if (!work.startBatch(layer, batch, elements)) return StatusCode::Model_PredictError;
  std::vector<tessar::Tensor> outputs;
  {
    const tessar::WorkMeter::Scope metered(&work.meter());
    outputs = npu.createOutputTensors(layer.outputSrcShapes, batch, info.outputSeqlens, tessar::DType::kF32, format);
  }
  if (!work.finishLayer(layer)) return StatusCode::Model_PredictError;
  if (outputs.size() != layer.outputList.size()) {
    SPDLOG_ERROR("Layer {} names {} outputs, but {} were made.", layer.layerName, layer.outputList.size(),
                 outputs.size());
    return StatusCode::Model_BrokenZFT;
  }
  status = model.runNPUOnlyVariant(layerInputs, outputs, bundle, static_cast<uint8_t>(format), info, request.lastBundle,
                                   request.id, layer);
  if (status != StatusCode::OK) return status;
  nextBundle = bundle + 1;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const std::string& name = layer.outputList[i];
    if (request.dump) {
      SPDLOG_ERROR("saving {}...", replaceSlashes(name));
      dumpTensor(outputs[i], name);
    }
    putTensor(tensors, &held, name, outputs[i]);
  }
  return StatusCode::OK;
}

}  // namespace

std::string replaceSlashes(std::string name) {
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

StatusCode lookUpInputs(const OpDesc& layer, const TensorMap& tensors, std::vector<tessar::Tensor>& inputs,
                        tessar::ChargedBytes* records) {
  inputs.clear();
  if (records != nullptr && !records->add(saturatingProduct(layer.inputList.size(), sizeof(tessar::Tensor)))) {
    return StatusCode::Model_PredictError;
  }
  inputs.reserve(layer.inputList.size());
  for (const std::string& name : layer.inputList) {
    const auto found = tensors.find(name);
    if (found == tensors.end()) {
      SPDLOG_ERROR("Tensor \"{}\" read by layer {} does not exist.", name, layer.layerName);
      return StatusCode::Model_BrokenZFT;
    }
    const tessar::Tensor& tensor = found->second;
    // Each copy takes a block of shape and one of strides.
    const int64_t rank = tensor.dim();
    if (!tessar::chargeWork(kLookupUnits + 2 * rank) ||
        (records != nullptr && !records->add(2 * (rank * 8 + kBlockOverheadBytes)))) {
      return StatusCode::Model_PredictError;
    }
    inputs.push_back(tensor);
  }
  return StatusCode::OK;
}

StatusCode runHostLayer(const OpDesc& layer, TensorMap& tensors, bool dump, HeldStorage* held) {
  HostWork* const work = HostWork::current();
  tessar::ChargedBytes records(recordMeter(layer, work), 0);
  std::vector<tessar::Tensor> inputs;
  if (const StatusCode sc = lookUpMetered(layer, tensors, work, records, inputs); sc != StatusCode::OK) return sc;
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
  putTensor(tensors, held, layer.layerName, std::move(result));
  return StatusCode::OK;
}

int64_t heldBytes(const TensorMap& tensors) {
  HeldStorage held;
  for (const auto& entry : tensors) held.add(entry.second);
  return held.bytes();
}

void HeldStorage::add(const tessar::Tensor& tensor) {
  if (!tensor.defined() || tensor.data.owner == nullptr) return;
  int64_t reach = tensor.offset;
  if (tensor.numel() > 0) {
    reach += tensor.elementSize;
    for (size_t d = 0; d < tensor.shape.size(); ++d) {
      reach += (tensor.shape[d] - 1) * std::max<int64_t>(tensor.strides[d], 0);
    }
  }
  Block* block = find(tensor.data.ptr);
  if (block == nullptr) {
    blocks_.push_back({tensor.data.ptr, reach, 1});
    if (!index_.empty() || blocks_.size() > kListedBlocks) reindex();
    bytes_ += reach;
    return;
  }
  ++block->holders;
  if (reach > block->reach) {
    bytes_ += reach - block->reach;
    block->reach = reach;
  }
}

void HeldStorage::remove(const tessar::Tensor& tensor) {
  if (!tensor.defined() || tensor.data.owner == nullptr) return;
  Block* block = find(tensor.data.ptr);
  if (block == nullptr || --block->holders > 0) return;
  bytes_ -= block->reach;
  // The last block takes the place of the one that goes.
  const size_t at = static_cast<size_t>(block - blocks_.data());
  if (!index_.empty()) index_.erase(block->storage);
  if (at + 1 != blocks_.size()) {
    blocks_[at] = blocks_.back();
    if (!index_.empty()) index_[blocks_[at].storage] = at;
  }
  blocks_.pop_back();
}

HeldStorage::Block* HeldStorage::find(const void* storage) {
  if (index_.empty()) {
    for (Block& block : blocks_) {
      if (block.storage == storage) return &block;
    }
    return nullptr;
  }
  const auto found = index_.find(storage);
  return found == index_.end() ? nullptr : &blocks_[found->second];
}

void HeldStorage::reindex() {
  if (index_.empty()) {
    for (size_t i = 0; i < blocks_.size(); ++i) index_.emplace(blocks_[i].storage, i);
  } else {
    index_.emplace(blocks_.back().storage, blocks_.size() - 1);
  }
}

void putTensor(TensorMap& tensors, HeldStorage* held, const std::string& name, tessar::Tensor tensor) {
  if (held != nullptr) held->add(tensor);
  const auto [entry, inserted] = tensors.try_emplace(name, std::move(tensor));
  if (inserted) return;
  if (held != nullptr) held->remove(entry->second);
  entry->second = std::move(tensor);
}

void eraseTensor(TensorMap& tensors, HeldStorage* held, const std::string& name) {
  const auto found = tensors.find(name);
  if (found == tensors.end()) return;
  if (held != nullptr) held->remove(found->second);
  tensors.erase(found);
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

  // Each tensor goes once its last reader has run; the request's host work
  // and what it holds at once are bounded whatever its layers are.
  TensorMap tensors;
  HeldStorage held;
  for (size_t i = 0; i < inputs.size() && i < variant.mModelInputNames.size(); ++i) {
    putTensor(tensors, &held, variant.mModelInputNames[i], inputs[i]);
  }
  const RequestOfNPULayers npuRun{
      cacheSize, batchParams, variant.mSupportBatchLLM, variant.getLastNPUOpDesc()->bundleIndex, requestId, dump};
  int32_t nextBundle = 0;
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
      status = runHostLayer(layer, tensors, dump, &held);
      if (status != StatusCode::OK) return {};
    } else {
      status = runNPULayer(*this, layer, tensors, held, work, npuRun, nextBundle);
      if (status != StatusCode::OK) {
        status = unlessDisposed(work, status);
        return {};
      }
    }
    if (held.bytes() > bounds.heldBytes) {
      SPDLOG_ERROR("Layer {} of type {} leaves its request holding {} bytes of host tensors; the limit is {}.",
                   layer.layerName, layer.layerType, held.bytes(), bounds.heldBytes);
      status = StatusCode::Model_PredictError;
      return {};
    }
    for (const std::string& name : dead[index]) eraseTensor(tensors, &held, name);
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
    results.push_back(found->second);
  }
  tensors.clear();
  // Within the request's bounds: the conversions, and a copy of each output
  // still sharing its storage (a layer's constant, another output), which the
  // caller may write into, or not packed (a broadcast view), which the caller
  // gets whole.
  {
    const tessar::WorkMeter::Scope metered(&work.meter());
    for (tessar::Tensor& result : results) {
      result = result.to(tessar::DType::kF32);
      if (result.data.owner.use_count() > 1 || !result.is_contiguous()) result = result.clone();
    }
  }
  if (!work.finishOutputs()) {
    status = unlessDisposed(work, StatusCode::Model_PredictError);
    return {};
  }
  status = StatusCode::OK;
  return results;
}

}  // namespace vantorel
