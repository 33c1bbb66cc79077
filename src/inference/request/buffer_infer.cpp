// Requests on NPU-layout host buffers that the caller fills (or reads) itself,
// and the run of a variant's NPU part on what device memory already holds.
// Every call returns only once the tasks it queued have ended: until then a
// task may still read or write the caller's buffers.

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "accelerator/acc_impl.h"
#include "convert/buffer_tensor_conversion.h"
#include "core/trace.h"
#include "inference/request/buffer_request.h"
#include "inference/request/front_end_checks.h"
#include "inference/request/output_data.h"
#include "inference/task/npu_task.h"
#include "inference/task/request_exit_guard.h"
#include "model/io_buffers.h"
#include "model/model_impl.h"

namespace vantorel {

namespace {

// Copies each entry's data pointer, size and status into the matching tracked list, keeping the
// [list][request] order; an empty input list still gets its own empty tracked list. `Entry` must
// have `data`, `size` and `status` members.
template <typename Entry>
TrackedBufferList trackedOf(const std::vector<std::vector<Entry>>& lists) {
  TrackedBufferList tracked(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) {
    for (const Entry& buffer : lists[i]) tracked[i].push_back({buffer.data, buffer.size, buffer.status});
  }
  return tracked;
}

// The outputs as float arrays or vectors: arrays of a batch above 1 carry it
// as a leading dimension.
StatusCode acquireFloatOutputs(const NPUOpDesc& desc, int batch, const InferInfo& info,
                               std::vector<NDArray<float>>& outputs, std::vector<tessar::Tensor>& views) {
  // Passing `batch > 1` as the flag means a single request gives arrays with no leading batch
  // dimension.
  return acquireOutputData(desc, batch, batch > 1, MemoryFormat::HWC, info.outputSeqlens, outputs, views);
}
// The overload is chosen by the type of `outputs`, so one template body of inferBuffersToFloat
// serves both output kinds.
StatusCode acquireFloatOutputs(const NPUOpDesc& desc, int batch, const InferInfo& info,
                               std::vector<std::vector<float>>& outputs, std::vector<tessar::Tensor>& views) {
  return acquireOutputData(desc, batch, MemoryFormat::HWC, info.outputSeqlens, outputs, views);
}

// Runs in this order: gate, request checks, caller's float outputs, pool-owned NPU output buffers,
// task submission, per-sample conversion into the float views, then waiting for the tasks. Any
// failure before submission returns at once. Once tasks are submitted, every path goes through
// awaitTasks.
template <typename Outputs>
StatusCode inferBuffersToFloat(ModelImpl& model, const std::vector<std::vector<Buffer>>& inputs, Outputs& outputs,
                               const std::vector<std::vector<int64_t>>& inputShapes, uint32_t cacheSize) {
  TraceScope scope(traceEventRecorder(), TraceCategory{}, "infer");
  // The id is taken before the gate check, so a refused request still uses up an id.
  const uint64_t id = model.mNextInferId++;
  const GatePass pass = model.passRequestGate();
  if (!pass) return StatusCode::Model_NotLaunched;
  PreparedBufferRequest request;
  StatusCode status =
      prepareBufferRequest(model, "inferBufferToFloat", inputs, nullptr, inputShapes, cacheSize, request);
  if (status != StatusCode::OK) return status;
  // The checks above leave at least one input with at least one buffer.
  const int batch = static_cast<int>(inputs.front().size());
  const NPUOpDesc& last = model.mNPUOpDescs[static_cast<size_t>(request.lastBundle)];
  // The variant's own names: another variant may name the bundle's outputs otherwise.
  const std::vector<std::string>& names =
      model.mModelDescs[static_cast<size_t>(request.variant)].getLastNPUOpDesc()->outputList;
  std::vector<tessar::Tensor> views;
  status = acquireFloatOutputs(last, batch, request.info, outputs, views);
  if (status != StatusCode::OK) return status;

  // The sequence-length factors are copied element by element into int lists. The same lists size
  // the pool buffers and drive the conversion.
  std::vector<std::vector<int>> factors;
  for (const auto& f : request.info.outputSeqlens) factors.emplace_back(f.begin(), f.end());
  // Declared before the exit guard, so it is destroyed after the guard, and only once the request
  // has passed every check above.
  const EndRequest endRequest(model, request.bundle == request.lastBundle, id);
  std::vector<std::vector<BufferWithStatus>> outputLists;
  RequestExitGuard exit(&model.mMemoryPool);
  // The list is registered with the guard before acquireBufferss fills it. Unlike the guard in
  // inferBuffer, this one is given the pool, because these buffers come from it.
  exit.own(outputLists);
  // `false` asks for output-side buffers, and the status comes back through the out-parameter.
  outputLists = acquireBufferss<BufferWithStatus>(model.mMemoryPool, last, batch, factors, false, status);
  if (status != StatusCode::OK) return status;
  status = model.submitNPUTasks(trackedOf(attachBufferStatuses(inputs, true)), trackedOf(outputLists),
                                request.bundle, request.info, request.lastBundle, id, exit.futures());

  const auto& records = last.mBundle->getOutputs();
  // The status test in the loop condition makes the inner `break` end both loops after the first
  // failed conversion.
  for (int s = 0; status == StatusCode::OK && s < batch; ++s) {
    for (size_t j = 0; j < outputLists.size(); ++j) {
      // io_type 5 is the value that front_end_checks names kNoHostBufferIOType: such an output has
      // no host bytes to convert, so its view is left unfilled.
      if (j < records.size() && records[j].io_type == 5) continue;
      // `s` selects the sample within the view. An output beyond the variant's name list gets an
      // empty name.
      status = bufferToTensor(views[j], outputLists[j][static_cast<size_t>(s)], j < names.size() ? names[j] : "",
                              last.mOutputDesignations[j], false, s, factors[j]);
      if (status != StatusCode::OK) break;
    }
  }
  // The conversion status goes through the guard, so the call returns only after every queued task
  // has ended.
  return exit.awaitTasks(status);
}

// Lists of `count` buffers per input of the variant's first NPU bundle
// (zero-filled) or per output of its last; empty on any failure.
std::vector<std::vector<Buffer>> acquireVariantBuffers(const ModelImpl& model, int variantIndex, int count,
                                                       const std::vector<std::vector<int>>& seqlens, bool isInput) {
  // The variant index is checked before mModelDescs is indexed, and any refusal gives an empty
  // result, not a status.
  if (model.checkVariantIndex(variantIndex) != StatusCode::OK) return {};
  const GatePass pass = model.passRequestGate();
  if (!pass) return {};
  const ModelDesc& desc = model.mModelDescs[static_cast<size_t>(variantIndex)];
  const OpDesc* op = isInput ? desc.getFirstNPUOpDesc() : desc.getLastNPUOpDesc();
  if (op == nullptr) return {};
  StatusCode status = StatusCode::OK;
  // The op's bundleIndex picks the NPUOpDesc whose designations size the buffers.
  auto lists = acquireBufferss<Buffer>(model.mMemoryPool, model.mNPUOpDescs[static_cast<size_t>(op->bundleIndex)],
                                       count, seqlens, isInput, status);
  if (status != StatusCode::OK) return {};
  if (isInput) {
    for (const auto& list : lists) {
      for (const Buffer& buffer : list) {
        // Inputs without host memory have nothing to clear.
        if (buffer.data != nullptr) std::memset(buffer.data, 0, buffer.size);
      }
    }
  }
  return lists;
}

// The one buffer of each list; empty, with every buffer back in `pool`, when
// there is no memory for the result.
std::vector<Buffer> firstOfEach(MemoryPool<AcceleratorImpl>& pool, std::vector<std::vector<Buffer>> lists) {
  std::vector<Buffer> buffers;
  try {
    buffers.reserve(lists.size());
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Failed to acquire a buffer per input or output - out of memory.");
    releaseBufferLists(pool, lists);
    return {};
  }
  for (const auto& list : lists) buffers.push_back(list.front());
  return buffers;
}

}  // namespace

// The caller supplies both sides, so prepareBufferRequest checks the outputs as well. The tasks
// write straight into the caller's output buffers, and nothing is converted.
StatusCode ModelImpl::inferBuffer(const std::vector<std::vector<Buffer>>& inputs,
                                  std::vector<std::vector<Buffer>>& outputs,
                                  const std::vector<std::vector<int64_t>>& inputShapes, uint32_t cacheSize) {
  return statusOnBadAlloc("ModelImpl::inferBuffer", [&] {
    TraceScope scope(traceEventRecorder(), TraceCategory{}, "infer");
    const uint64_t id = mNextInferId++;
    const GatePass pass = passRequestGate();
    if (!pass) return StatusCode::Model_NotLaunched;
    PreparedBufferRequest request;
    StatusCode status = prepareBufferRequest(*this, "inferBuffer", inputs, &outputs, inputShapes, cacheSize, request);
    if (status != StatusCode::OK) return status;
    const EndRequest endRequest(*this, request.bundle == request.lastBundle, id);
    // The caller's buffers are free again only once every queued task has ended.
    RequestExitGuard exit;
    status = submitNPUTasks(trackedOf(attachBufferStatuses(inputs, true)),
                            trackedOf(attachBufferStatuses(outputs, false)), request.bundle, request.info,
                            request.lastBundle, id, exit.futures());
    return exit.awaitTasks(status);
  });
}

// Runs variant 0, with `outputs` checked by checkRunOutputBuffers: empty, or one buffer per
// output.
StatusCode ModelImpl::inferBufferNoInput(std::vector<Buffer>& outputs) { return runNPUModelTest(0, outputs); }

StatusCode ModelImpl::inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs,
                                         std::vector<NDArray<float>>& outputs,
                                         const std::vector<std::vector<int64_t>>& inputShapes, uint32_t cacheSize) {
  return statusOnBadAlloc("ModelImpl::inferBufferToFloat",
                          [&] { return inferBuffersToFloat(*this, inputs, outputs, inputShapes, cacheSize); });
}

StatusCode ModelImpl::inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs,
                                         std::vector<std::vector<float>>& outputs,
                                         const std::vector<std::vector<int64_t>>& inputShapes, uint32_t cacheSize) {
  return statusOnBadAlloc("ModelImpl::inferBufferToFloat",
                          [&] { return inferBuffersToFloat(*this, inputs, outputs, inputShapes, cacheSize); });
}

StatusCode ModelImpl::inferSpeedrun(int variantIndex) {
  // Without output buffers, the task copies nothing back to host memory.
  std::vector<Buffer> none;
  return runNPUModelTest(variantIndex, none);
}

// Builds one NPUTask for the variant's bundles from first to last, with runCount 1, instead of
// going through submitNPUTasks. It then pushes the task and blocks on its `done` future. A false
// result gives Model_NotAlive. A missing queue, a refused push or a broken promise gives
// Model_NotLaunched.
StatusCode ModelImpl::runNPUModelTest(int variantIndex, std::vector<Buffer>& outputs) {
  return statusOnBadAlloc("ModelImpl::runNPUModelTest", [&] {
    TraceScope scope(traceEventRecorder(), TraceCategory{}, "infer");
    const uint64_t id = mNextInferId++;
    const GatePass pass = passRequestGate();
    if (!pass) return StatusCode::Model_NotLaunched;
    if (const StatusCode sc = checkSpeedrunVariant(*this, variantIndex); sc != StatusCode::OK) return sc;
    const ModelDesc& desc = mModelDescs[static_cast<size_t>(variantIndex)];
    const int32_t first = desc.getFirstNPUOpDesc()->bundleIndex;
    const int32_t last = desc.getLastNPUOpDesc()->bundleIndex;
    if (const StatusCode sc = checkRunOutputBuffers(mNPUOpDescs[static_cast<size_t>(last)], outputs);
        sc != StatusCode::OK) {
      return sc;
    }

    const EndRequest endRequest(*this, first == last, id);
    NPUTask task;
    task.requestId = id;
    for (const Buffer& buffer : outputs) {
      // Each output gets a one-buffer list with its own new status.
      task.outputs.push_back({TrackedBuffer{buffer.data, buffer.size, std::make_shared<BufferStatus>()}});
    }
    task.bundleIndex = first;
    task.lastBundleIndex = last;
    task.runCount = 1;
    // Activation-address ids point at the model's own memory; every other id starts at 0.
    for (const zft::RmemId& rmem : mNPUOpDescs[static_cast<size_t>(first)].mBundle->getRmemIds()) {
      const bool address = rmem.type == 1 || rmem.type == 2 || rmem.type == 18 || rmem.type == 19;
      task.rmemValues.push_back(address ? 1 : 0);
    }
    // The core mode and the candidate cores both come from the first bundle's configuration.
    task.coreMode = mBundleConfigs[static_cast<size_t>(first)].coreMode;
    task.candidateCores = getBundleTargetCores(first);
    task.group = std::make_shared<DmaSyncManager>();
    // The future is taken before the task is moved into the queue, because after the move `task`
    // can no longer be used.
    std::future<bool> done = task.done.get_future();
    if (mTaskQueue == nullptr || mTaskQueue->push(std::move(task)) != NPUTaskQueue::kPushed) {
      return StatusCode::Model_NotLaunched;
    }
    StatusCode status = StatusCode::OK;
    try {
      // get() blocks until the task sets its result.
      status = done.get() ? StatusCode::OK : StatusCode::Model_NotAlive;
    } catch (const std::future_error&) {
      status = StatusCode::Model_NotLaunched;
    }
    return status;
  });
}

// One buffer per input of the first NPU bundle, zero-filled; empty on any failure.
std::vector<Buffer> ModelImpl::acquireInputBuffer(int variantIndex,
                                                  const std::vector<std::vector<int>>& seqlens) const {
  return firstOfEach(mMemoryPool, acquireVariantBuffers(*this, variantIndex, 1, seqlens, true));
}

std::vector<std::vector<Buffer>> ModelImpl::acquireInputBuffers(int variantIndex, int count,
                                                                const std::vector<std::vector<int>>& seqlens) const {
  return acquireVariantBuffers(*this, variantIndex, count, seqlens, true);
}

// One buffer per output of the last NPU bundle; empty on any failure.
std::vector<Buffer> ModelImpl::acquireOutputBuffer(int variantIndex,
                                                   const std::vector<std::vector<int>>& seqlens) const {
  return firstOfEach(mMemoryPool, acquireVariantBuffers(*this, variantIndex, 1, seqlens, false));
}

std::vector<std::vector<Buffer>> ModelImpl::acquireOutputBuffers(int variantIndex, int count,
                                                                 const std::vector<std::vector<int>>& seqlens) const {
  return acquireVariantBuffers(*this, variantIndex, count, seqlens, false);
}

StatusCode ModelImpl::releaseBuffer(std::vector<Buffer>& buffers) const {
  const GatePass pass = passRequestGate();
  // The gate and the accelerator are checked before anything goes back to the pool. Once they
  // pass, the single-list release always returns OK.
  if (!pass || mAccelerator == nullptr) return StatusCode::Model_NotLaunched;
  releaseBufferList(mMemoryPool, buffers);
  return StatusCode::OK;
}

StatusCode ModelImpl::releaseBuffers(std::vector<std::vector<Buffer>>& buffers) const {
  const GatePass pass = passRequestGate();
  if (!pass || mAccelerator == nullptr) return StatusCode::Model_NotLaunched;
  // Unlike releaseBuffer, this returns the release helper's own status.
  return releaseBufferLists(mMemoryPool, buffers);
}

}  // namespace vantorel
