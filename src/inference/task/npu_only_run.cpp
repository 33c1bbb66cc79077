// One synchronous request on a model variant whose only layer is one NPU
// bundle: the request is cut into tasks for the model's scheduler while the
// calling thread converts its inputs and outputs.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <vector>

#include "accelerator/acc_impl.h"
#include "convert/buffer_tensor_conversion.h"
#include "core/trace.h"
#include "inference/task/npu_task.h"
#include "inference/task/request_checks.h"
#include "inference/task/request_exit_guard.h"
#include "model/io_buffers.h"
#include "model/model_impl.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

std::atomic<ChunkQueuedHook> gChunkQueuedHook{nullptr};

// A request's batch: the leading extent of a four-dimensional first input. A
// view of fewer dimensions is one sample (its leading extent is a height).
int64_t batchOf(const tessar::Tensor& input) { return input.dim() == 4 ? input.shape[0] : 1; }

// Kinds that run a bundle once per sequence step of the request.
bool runsPerStep(uint32_t kind) { return kind == 1 || kind == 2 || kind == 5 || kind == 6; }
// Kinds whose inputs and outputs may lie in the device's mapped window.
bool mapsIo(uint32_t kind) { return kind == 0 || kind == 3 || kind == 4; }

TrackedBufferList trackedOf(const std::vector<std::vector<BufferWithStatus>>& lists) {
  TrackedBufferList tracked(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) {
    for (const BufferWithStatus& buffer : lists[i]) tracked[i].push_back({buffer.data, buffer.size, buffer.status});
  }
  return tracked;
}

// Every input's element type is one its input accepts (else one error line).
bool inputTypesSupported(const NPUOpDesc& desc, const std::vector<tessar::Tensor>& inputs) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    const DataType type = toDataType(inputs[i].dtype.value_or(tessar::DType::kUndefined));
    if (i >= desc.mInputDataTypes.size() ||
        !isDataTypeSupported(desc.mInputDataTypes[i], type, "input", static_cast<int>(i))) {
      return false;
    }
  }
  return true;
}

}  // namespace

void setChunkQueuedHookForTesting(ChunkQueuedHook hook) { gChunkQueuedHook.store(hook); }

void runChunkQueuedHook() {
  if (const ChunkQueuedHook hook = gChunkQueuedHook.load(std::memory_order_relaxed)) hook();
}

std::vector<CoreId> ModelImpl::getBundleTargetCores(int32_t bundleIndex) const {
  if (mBundleTargetCoreIds.empty()) return mTargetCoreIds;
  return mBundleTargetCoreIds[static_cast<size_t>(bundleIndex)];
}

StatusCode ModelImpl::submitNPUTasks(const TrackedBufferList& inputBuffers, const TrackedBufferList& outputBuffers,
                                     int32_t bundleIndex, const InferInfo& inferInfo, int32_t lastBundleIndex,
                                     uint64_t requestId, std::vector<std::future<bool>>& futures) {
  const size_t b = static_cast<size_t>(bundleIndex);
  const CoreMode mode = mBundleConfigs[b].coreMode;
  const size_t chunkSize = mode == CoreMode::Multi ? 4 : 1;
  const size_t samples = !inputBuffers.empty()    ? inputBuffers[0].size()
                         : !outputBuffers.empty() ? outputBuffers[0].size()
                                                  : 0;
  const uint32_t kind = mNPUOpDescs[b].mBundle->getIndex();
  const size_t tasksPerChunk = kind == 0 && inferInfo.rmemValues.size() >= 2 ? inferInfo.rmemValues.size() : 1;
  int32_t runCount = 1;
  if (runsPerStep(kind)) {
    for (const std::vector<int32_t>& factors : inferInfo.inputSeqlens) {
      int64_t product = 1;
      for (const int32_t f : factors) product *= f;
      runCount = static_cast<int32_t>(std::clamp<int64_t>(product, runCount, INT32_MAX));
    }
  }
  const std::vector<CoreId> candidates = getBundleTargetCores(bundleIndex);
  const auto slice = [](const TrackedBufferList& lists, size_t first, size_t count) {
    TrackedBufferList chunk(lists.size());
    for (size_t i = 0; i < lists.size(); ++i) {
      const size_t end = std::min(first + count, lists[i].size());
      if (first < end) chunk[i].assign(lists[i].begin() + first, lists[i].begin() + end);
    }
    return chunk;
  };

  // Room for every future first: a queued task's future is never lost for want of memory.
  futures.reserve(futures.size() + (samples + chunkSize - 1) / chunkSize * tasksPerChunk);
  for (size_t first = 0; first < samples; first += chunkSize) {
    const size_t count = std::min(chunkSize, samples - first);
    auto group = std::make_shared<DmaSyncManager>();
    group->taskCount = static_cast<int32_t>(tasksPerChunk);
    group->inputsUploaded = b < mBundleAllInputsType5.size() && mBundleAllInputsType5[b];
    group->outputsRetrieved = b < mBundleAllOutputsType5.size() && mBundleAllOutputsType5[b];
    NPUTaskChunk chunk(tasksPerChunk);
    std::vector<std::future<bool>> done;
    for (size_t t = 0; t < tasksPerChunk; ++t) {
      NPUTask& task = chunk[t];
      task.requestId = requestId;
      task.inputs = slice(inputBuffers, first, count);
      task.outputs = slice(outputBuffers, first, count);
      task.bundleIndex = bundleIndex;
      task.lastBundleIndex = lastBundleIndex;
      task.runCount = runCount;
      if (t < inferInfo.rmemValues.size()) task.rmemValues = inferInfo.rmemValues[t];
      task.coreMode = mode;
      task.candidateCores = candidates;
      task.group = group;
      task.inferInfo = &inferInfo;
      done.push_back(task.done.get_future());
    }
    // The chunk's tasks share its device area and read-back: queued all
    // together or not at all, so none of them waits for one that never comes.
    if (mTaskQueue == nullptr || mTaskQueue->push(std::move(chunk)) != NPUTaskQueue::kPushed) {
      return StatusCode::Model_NotLaunched;
    }
    for (std::future<bool>& future : done) futures.push_back(std::move(future));
    runChunkQueuedHook();
  }
  return StatusCode::OK;
}

StatusCode ModelImpl::runNPUOnlyVariant(const std::vector<tessar::Tensor>& inputs,
                                        const std::vector<tessar::Tensor>& outputs, int32_t bundleIndex, uint8_t layout,
                                        InferInfo& inferInfo, int32_t lastBundleIndex, uint64_t requestId,
                                        const OpDesc& layer) {
  TraceScope span(traceEventRecorder(), TraceCategory{}, "run npu only variant");
  const NPUOpDesc& desc = mNPUOpDescs[static_cast<size_t>(bundleIndex)];
  const zft::Bundle& bundle = *desc.mBundle;
  // What lies in a core's on-chip memory has no place in the mapped window.
  const bool inputsOnChip =
      static_cast<size_t>(bundleIndex) < mBundleInputsOnChip.size() && mBundleInputsOnChip[bundleIndex];
  if (isLaunched() && mAccelerator != nullptr && mAccelerator->config.family == DeviceFamily::Quendal &&
      (mAccelerator->config.name == "quendal-ra" || mAccelerator->config.name == "quendal-rb") &&
      mapsIo(bundle.getIndex()) && !inputsOnChip) {
    return runNPUOnlyVariantMapped(inputs, outputs, bundleIndex, inferInfo, lastBundleIndex, requestId);
  }
  const EndRequest endRequest(*this, bundleIndex == lastBundleIndex, requestId);

  if (!inputTypesSupported(desc, inputs)) return StatusCode::Model_DtypeMismatched;
  if (inputs.empty() || inputs[0].dim() < 1 || batchOf(inputs[0]) <= 0 || batchOf(inputs[0]) > INT32_MAX) {
    SPDLOG_ERROR("The request has no input to take its batch from.");
    return StatusCode::Model_ShapeMismatched;
  }
  const int batch = static_cast<int>(batchOf(inputs[0]));
  const bool channelMajor = layout == static_cast<uint8_t>(MemoryFormat::CHW);

  std::vector<std::vector<int>> inputFactors, outputFactors;
  for (const auto& f : inferInfo.inputSeqlens) inputFactors.emplace_back(f.begin(), f.end());
  for (const auto& f : inferInfo.outputSeqlens) outputFactors.emplace_back(f.begin(), f.end());

  std::vector<std::vector<BufferWithStatus>> inputLists, outputLists;
  // The tasks read the lists and the request's InferInfo, which the caller
  // keeps: on every way out the guard waits for them before either goes.
  RequestExitGuard exit(&mMemoryPool);
  exit.own(inputLists);
  exit.own(outputLists);
  StatusCode status = StatusCode::OK;
  inputLists = acquireBufferss<BufferWithStatus>(mMemoryPool, desc, batch, inputFactors, true, status);
  if (status == StatusCode::OK) {
    outputLists = acquireBufferss<BufferWithStatus>(mMemoryPool, desc, batch, outputFactors, false, status);
  }
  if (status == StatusCode::OK) {
    status = submitNPUTasks(trackedOf(inputLists), trackedOf(outputLists), bundleIndex, inferInfo, lastBundleIndex,
                            requestId, exit.futures());
  }
  const auto& inputRecords = bundle.getInputs();
  const auto& outputRecords = bundle.getOutputs();
  for (int s = 0; status == StatusCode::OK && s < batch; ++s) {
    for (size_t k = 0; k < inputLists.size(); ++k) {
      const BufferWithStatus& buffer = inputLists[k][static_cast<size_t>(s)];
      if (inputRecords[k].io_type == 5) {
        buffer.status->complete(true);
        continue;
      }
      status = tensorToBuffer(buffer, inputs[k], layer.inputList.size() > k ? layer.inputList[k] : "",
                              desc.mInputDesignations[k], channelMajor, s, inputFactors[k]);
      if (status != StatusCode::OK) break;
    }
  }
  for (int s = 0; status == StatusCode::OK && s < batch; ++s) {
    for (size_t m = 0; m < outputLists.size() && m < outputs.size(); ++m) {
      if (outputRecords[m].io_type == 5) continue;
      status = bufferToTensor(outputs[m], outputLists[m][static_cast<size_t>(s)],
                              layer.outputList.size() > m ? layer.outputList[m] : "", desc.mOutputDesignations[m],
                              channelMajor, s, outputFactors[m]);
      if (status != StatusCode::OK) break;
    }
  }
  // After a failure, workers holding cores for inputs that will not come give them back.
  return exit.awaitTasks(status);
}

StatusCode ModelImpl::runNPUOnlyVariantMapped(const std::vector<tessar::Tensor>& inputs,
                                              const std::vector<tessar::Tensor>& outputs, int32_t bundleIndex,
                                              InferInfo& inferInfo, int32_t lastBundleIndex, uint64_t requestId) {
  const EndRequest endRequest(*this, bundleIndex == lastBundleIndex, requestId);
  const NPUOpDesc& desc = mNPUOpDescs[static_cast<size_t>(bundleIndex)];
  if (!inputTypesSupported(desc, inputs)) return StatusCode::Model_DtypeMismatched;
  if (inputs.empty() || inputs[0].dim() < 1 || batchOf(inputs[0]) <= 0 || outputs.empty()) {
    SPDLOG_ERROR("The request has no input to take its batch from.");
    return StatusCode::Model_ShapeMismatched;
  }
  // The tasks read and write the tensors' memory as packed samples.
  const auto packed = [](const std::vector<tessar::Tensor>& tensors) {
    return std::all_of(tensors.begin(), tensors.end(), [](const tessar::Tensor& t) { return t.is_contiguous(); });
  };
  if (!packed(inputs) || !packed(outputs)) {
    SPDLOG_ERROR("A request converted in the device's mapped window takes contiguous tensors only.");
    return StatusCode::Model_ShapeMismatched;
  }
  const int64_t batch = batchOf(inputs[0]);
  // Each sample's slice of a tensor, ready at once: nothing is converted here.
  const auto over = [batch](const std::vector<tessar::Tensor>& tensors) {
    TrackedBufferList lists(tensors.size());
    for (size_t i = 0; i < tensors.size(); ++i) {
      const tessar::Tensor& tensor = tensors[i];
      const uint64_t size = static_cast<uint64_t>(tensor.numel()) * tensor.elementSize / static_cast<uint64_t>(batch);
      for (int64_t s = 0; s < batch; ++s) {
        auto status = std::make_shared<BufferStatus>();
        status->complete(true);
        lists[i].push_back({reinterpret_cast<uint8_t*>(tensor.firstElement()) + static_cast<uint64_t>(s) * size, size,
                            std::move(status)});
      }
    }
    return lists;
  };
  const TrackedBufferList inputBuffers = over(inputs);
  const TrackedBufferList outputBuffers = over(outputs);
  inferInfo.inputDataType = static_cast<uint8_t>(toDataType(inputs[0].dtype.value_or(tessar::DType::kUndefined)));
  inferInfo.outputDataType = static_cast<uint8_t>(toDataType(outputs[0].dtype.value_or(tessar::DType::kUndefined)));
  inferInfo.mapped = 1;
  // The queued tasks read and write the caller's tensors: the call returns after them.
  RequestExitGuard exit;
  const StatusCode status =
      submitNPUTasks(inputBuffers, outputBuffers, bundleIndex, inferInfo, lastBundleIndex, requestId, exit.futures());
  return exit.awaitTasks(status);
}

}  // namespace vantorel
