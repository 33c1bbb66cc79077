// Requests on pinned buffers: host memory that aliases device memory on
// quendal-ra and quendal-rb. The device reads the inputs and writes the
// outputs in place; the host only synchronises the mapped memory before and
// after the one task that carries the request.

#include <future>
#include <type_traits>
#include <vector>

#include "accelerator/acc_impl.h"
#include "accelerator/pinned_memory.h"
#include "convert/designation.h"
#include "core/trace.h"
#include "inference/request/front_end_checks.h"
#include "inference/request/output_data.h"
#include "inference/task/npu_task.h"
#include "inference/task/request_exit_guard.h"
#include "model/model_impl.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// The claims of one request, released when it ends on every path.
class PinnedClaims {
 public:
  PinnedClaims() = default;
  PinnedClaims(const PinnedClaims&) = delete;
  PinnedClaims& operator=(const PinnedClaims&) = delete;
  // Releases each acquired buffer. A slot still null from an interrupted add is skipped.
  ~PinnedClaims() {
    for (PinnedMemoryImpl* buffer : claimed_) {
      if (buffer != nullptr) buffer->release();
    }
  }
  bool add(const std::shared_ptr<PinnedMemoryImpl>& buffer) {
    if (buffer == nullptr) return false;
    // Room first: no claim is left without its release.
    claimed_.push_back(nullptr);
    // tryAcquire supplies both the pointer to release later and whether the claim succeeded; the
    // stored pointer is the returned one.
    const auto [claimed, ok] = buffer->tryAcquire();
    if (!ok) {
      claimed_.pop_back();
      return false;
    }
    claimed_.back() = claimed;
    return true;
  }

 private:
  std::vector<PinnedMemoryImpl*> claimed_;
};

// The NPU layouts the device can read and write in place: as-is, or one run
// from the start of the buffer.
bool usableInPlace(const Designation& d, DataType bufferType) {
  // The designation's type must equal the buffer's type and be Float32 or Uint8.
  const auto type = static_cast<DataType>(d.dataType);
  if (type != bufferType || (type != DataType::Float32 && type != DataType::Uint8)) return false;
  if (d.layoutKind == 5) return true;
  // Layout kind 1 qualifies only with one source offset at 0 and a first destination offset at 0.
  return d.layoutKind == 1 && d.srcOffsets.size() == 1 && d.srcOffsets[0] == 0 && !d.dstOffsets.empty() &&
         d.dstOffsets[0] == 0;
}

// A buffer shorter than the NPU buffer of the request would let the device write past it.
StatusCode checkSize(const Designation& d, const std::vector<int32_t>& factors, uint64_t bytes, const char* label,
                     size_t index) {
  uint64_t needed = 0;
  // Factors count only when all three are present; otherwise the size is computed at scale 1.
  const bool scaled = factors.size() == 3;
  const StatusCode status = computeNpuBufferSize(d, d.dataType, scaled ? factors[0] : 1, scaled ? factors[1] : 1,
                                                 scaled ? factors[2] : 1, needed);
  if (status != StatusCode::OK) return status;
  // Example: a buffer of 200 bytes against a needed 240 returns Model_BufferSizeMismatched.
  if (bytes < needed) {
    SPDLOG_ERROR("Pinned {}[{}] holds {} bytes; the NPU buffer needs {}.", label, index, bytes, needed);
    return StatusCode::Model_BufferSizeMismatched;
  }
  return StatusCode::OK;
}

}  // namespace

// Checks run before any claim: the device kind, relocatability, the variant, NPU-only work, the
// counts, the in-place layouts, the batch and the sizes. Then the buffers are claimed, inputs
// synced to the device, one queued task awaited, and outputs synced back.
template <typename T>
StatusCode ModelImpl::inferPinnedMemory(const std::vector<PinnedMemory<T>>& inputs,
                                        std::vector<PinnedMemory<float>>& outputs, uint32_t cacheSize) {
  return statusOnBadAlloc("ModelImpl::inferPinnedMemory", [&] {
    TraceScope scope(traceEventRecorder(), TraceCategory{}, "infer");
    const GatePass pass = passRequestGate();
    if (!pass) return StatusCode::Model_NotLaunched;
    const std::string deviceName(mAccelerator->config.name);
    if (deviceName != "quendal-ra" && deviceName != "quendal-rb") {
      SPDLOG_ERROR("Failed to infer pinned buffer - Not supported device");
      return StatusCode::Model_IsNotSupportedHardware;
    }
    if (!mRelocatable) {
      logNotRelocatable("inferPinnedMemory", mZFT, mBundleConfigs);
      return StatusCode::Model_NotSupported;
    }
    // The id is used up even if a later check fails.
    const uint64_t id = mNextInferId++;
    StatusCode status = StatusCode::OK;
    // The variant is found for HWC only; this path has no CHW form.
    const int32_t variant = findVariantForPinnedMemory(inputs, MemoryFormat::HWC, status);
    if (status != StatusCode::OK) return status;
    const ModelDesc& desc = mModelDescs[static_cast<size_t>(variant)];
    if (!desc.mNPUOnly) {
      SPDLOG_ERROR("inferPinnedMemory is not supported for a model with CPU-offload.");
      return StatusCode::Model_NotSupported;
    }
    const int32_t bundle = desc.getFirstNPUOpDesc()->bundleIndex;
    const NPUOpDesc& npu = mNPUOpDescs[static_cast<size_t>(bundle)];
    // An empty output list is allowed and is filled with new pinned buffers below.
    if (inputs.size() != npu.mInputDesignations.size() ||
        (!outputs.empty() && outputs.size() != npu.mOutputDesignations.size())) {
      return StatusCode::Model_ShapeMismatched;
    }

    std::vector<uint64_t> addresses;
    std::vector<std::vector<int64_t>> shapes;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const std::shared_ptr<PinnedMemoryImpl>& buffer = PinnedMemoryAccess::impl(inputs[i]);
      if (buffer == nullptr || !usableInPlace(npu.mInputDesignations[i], buffer->dataType())) {
        return StatusCode::Model_NotSupported;
      }
      const std::vector<int64_t>& shape = inputs[i].shape();
      // A three-dimensional shape passes; a four-dimensional one passes only with a batch of 1.
      if (shape.size() == 4 && shape[0] != 1) {
        SPDLOG_ERROR("inferPinnedMemory does not support batch_size > 1 (got {}).", shape[0]);
        return StatusCode::Model_NotSupported;
      }
      // Addresses hold inputs first, then outputs, each in designation order.
      addresses.push_back(buffer->deviceAddress());
      shapes.push_back(shape);
    }
    InferInfo info = npu.acquireInferInfo(shapes, false, cacheSize, status);
    if (status != StatusCode::OK) return status;
    for (size_t i = 0; i < inputs.size(); ++i) {
      // Each input's byte size is checked against the NPU buffer for that input's own factors.
      status = checkSize(npu.mInputDesignations[i], info.inputSeqlens.at(i), inputs[i].size(), "input", i);
      if (status != StatusCode::OK) return status;
    }
    if (outputs.empty()) {
      // New outputs are three-dimensional (batch 1, not fourDimensional), so they pass the shape
      // test below.
      status = acquireOutputData(npu, 1, false, info.outputSeqlens, *mAccelerator, outputs);
      if (status != StatusCode::OK) return status;
    }
    for (size_t k = 0; k < outputs.size(); ++k) {
      const Designation& d = npu.mOutputDesignations[k];
      const std::shared_ptr<PinnedMemoryImpl>& buffer = PinnedMemoryAccess::impl(outputs[k]);
      if (buffer == nullptr || !usableInPlace(d, buffer->dataType())) return StatusCode::Model_NotSupported;
      const std::vector<int64_t>& shape = outputs[k].shape();
      const std::vector<int32_t>& factors = info.outputSeqlens.at(k);
      // With four dimensions, index 0 is the batch, so height starts at 1. Example: extents 4x5x3
      // with factors {2,1,1} accept {1,8,5,3} or {8,5,3}.
      const size_t first = shape.size() == 4 ? 1 : 0;
      const bool fits = (shape.size() == 3 || shape.size() == 4) && factors.size() == 3 &&
                        shape[first] == static_cast<int64_t>(d.bufferInfo.original_height) * factors[0] &&
                        shape[first + 1] == static_cast<int64_t>(d.bufferInfo.original_width) * factors[1] &&
                        shape[first + 2] == static_cast<int64_t>(d.bufferInfo.original_channel) * factors[2];
      if (!fits) {
        SPDLOG_ERROR("Wrong shape of pinned output[{}]", k);
        return StatusCode::Model_ShapeMismatched;
      }
      status = checkSize(d, factors, outputs[k].size(), "output", k);
      if (status != StatusCode::OK) return status;
      addresses.push_back(buffer->deviceAddress());
    }

    // Claimed only after every check passed, and held until the task has been awaited and the
    // outputs synced.
    PinnedClaims claims;
    for (const PinnedMemory<T>& input : inputs) {
      if (!claims.add(PinnedMemoryAccess::impl(input))) return StatusCode::PinnedMemory_NotAvailable;
    }
    for (const PinnedMemory<float>& output : outputs) {
      if (!claims.add(PinnedMemoryAccess::impl(output))) return StatusCode::PinnedMemory_NotAvailable;
    }

    info.mapped = 1;
    info.ioInDevice = 1;
    info.deviceAddresses = addresses;
    Driver& driver = *mAccelerator->driver;
    for (const PinnedMemory<T>& input : inputs) {
      const std::shared_ptr<PinnedMemoryImpl>& buffer = PinnedMemoryAccess::impl(input);
      // Application-owned memory is not synced by the driver here.
      if (buffer->applicationOwnedMemory()) continue;
      // `true` syncs inputs toward the device before the run; outputs use `false` after it.
      status = driver.syncMappedMemory(buffer->deviceAddress(), 0, buffer->size(), true);
      if (status != StatusCode::OK) {
        SPDLOG_ERROR("failed to sync mapped memory");
        return status;
      }
    }
    NPUTask task = deviceIoTask(bundle, id, info);
    // The sync group expects exactly one task for this request.
    task.group->taskCount = 1;
    // The task reads `info` and the claimed buffers: it ends before they go.
    RequestExitGuard exit;
    std::future<bool> done = task.done.get_future();
    // Room first: the future of a queued task is never lost for want of memory.
    exit.futures().reserve(1);
    // A missing queue or a refused push ends the request before any future is registered with the
    // guard.
    if (mTaskQueue == nullptr || mTaskQueue->push(std::move(task)) != 0) return StatusCode::Model_NotLaunched;
    exit.add(std::move(done));
    runChunkQueuedHook();
    // Outputs are synced only once the awaited task reports OK.
    status = exit.awaitTasks(StatusCode::OK);
    if (status != StatusCode::OK) return status;
    for (const PinnedMemory<float>& output : outputs) {
      const std::shared_ptr<PinnedMemoryImpl>& buffer = PinnedMemoryAccess::impl(output);
      if (buffer->applicationOwnedMemory()) continue;
      status = driver.syncMappedMemory(buffer->deviceAddress(), 0, buffer->size(), false);
      if (status != StatusCode::OK) {
        SPDLOG_ERROR("failed to sync mapped memory");
        return status;
      }
    }
    return StatusCode::OK;
  });
}

template <typename T>
std::vector<PinnedMemory<float>> ModelImpl::inferPinnedMemory(const std::vector<PinnedMemory<T>>& inputs,
                                                              uint32_t cacheSize, StatusCode& status) {
  std::vector<PinnedMemory<float>> outputs;
  // The list starts empty, so the other overload allocates the outputs; the result status goes to
  // `status`.
  status = inferPinnedMemory(inputs, outputs, cacheSize);
  return outputs;
}

// Instantiated for uint8_t and float inputs; the outputs are always float.
template StatusCode ModelImpl::inferPinnedMemory(const std::vector<PinnedMemory<uint8_t>>&,
                                                 std::vector<PinnedMemory<float>>&, uint32_t);
template StatusCode ModelImpl::inferPinnedMemory(const std::vector<PinnedMemory<float>>&,
                                                 std::vector<PinnedMemory<float>>&, uint32_t);
template std::vector<PinnedMemory<float>> ModelImpl::inferPinnedMemory(const std::vector<PinnedMemory<uint8_t>>&,
                                                                       uint32_t, StatusCode&);
template std::vector<PinnedMemory<float>> ModelImpl::inferPinnedMemory(const std::vector<PinnedMemory<float>>&,
                                                                       uint32_t, StatusCode&);

}  // namespace vantorel
