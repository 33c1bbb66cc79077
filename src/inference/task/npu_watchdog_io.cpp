// The I/O of a watchdog's tasks: the I/O slots they hold, the upload of their
// inputs into a slot and the read-back of their outputs, mapped requests too.

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "accelerator/acc_impl.h"
#include "convert/buffer_tensor_conversion.h"
#include "core/trace.h"
#include "core/type.h"
#include "inference/task/npu_watchdog.h"
#include "inference/task/npu_watchdog_internal.h"
#include "model/internal_utils.h"
#include "model/model_impl.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// Kinds 5 and 6 walk the runs of a task backwards.
bool runsBackwards(uint32_t kind) { return kind == 5 || kind == 6; }

}  // namespace

// The slot this one held is freed first, so moving into a non-empty IoSlot gives that slot back. A
// self-move changes nothing.
IoSlot& IoSlot::operator=(IoSlot&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = other.owner_;
    index_ = other.index_;
    other.owner_ = nullptr;
  }
  return *this;
}

// owner_ is cleared before freeIoSlot runs. A second reset, or the destructor after it, then finds
// nothing and cannot free the same index twice.
void IoSlot::reset() {
  if (owner_ == nullptr) return;
  NPUWatchdog* owner = owner_;
  owner_ = nullptr;
  owner->freeIoSlot(index_);
}

bool NPUWatchdog::isQuendalFamily() const { return accelerator_.config.family == DeviceFamily::Quendal; }

// The bundle record's index serves as its kind; runsBackwards reads kinds 5 and 6 from it.
uint32_t NPUWatchdog::bundleKind(int32_t bundle) const { return opDescs_[bundle].mBundle->getIndex(); }

bool NPUWatchdog::needsIoSlot(const NPUTask& task) {
  return !task.inputsPreUploaded && !task.supplementary && !ioInDevice(task);
}

// Hands out the lowest free index. The counter is lowered under slotMutex_ together with the flag,
// so hasFreeIoSlot, which reads it without the lock, never counts a slot that is already taken.
IoSlot NPUWatchdog::takeIoSlot() {
  std::lock_guard lock(slotMutex_);
  const auto free = std::find(ioSlots_.begin(), ioSlots_.end(), false);
  if (free == ioSlots_.end()) return IoSlot();
  *free = true;
  freeIoSlots_.fetch_sub(1, std::memory_order_release);
  return IoSlot(*this, static_cast<int32_t>(free - ioSlots_.begin()));
}

// The handler runs after slotMutex_ is released. It may therefore call takeIoSlot, which locks the
// same non-recursive mutex, without deadlocking.
void NPUWatchdog::freeIoSlot(int32_t slot) {
  {
    std::lock_guard lock(slotMutex_);
    ioSlots_[static_cast<size_t>(slot)] = false;
    freeIoSlots_.fetch_add(1, std::memory_order_release);
  }
  if (ioSlotFreedHandler_) ioSlotFreedHandler_();
}

// The address comes from the bundle's placement list for input or output n and sample m, moved by
// the activation offset of `slot`. Example: a placement at 0x8000 with a slot offset of 0x200
// gives 0x8200.
StatusCode NPUWatchdog::ioAddress(int32_t bundle, bool isInput, size_t n, size_t m, int32_t slot,
                                  uint64_t& address) const {
  const CoreAddressTables& tables = ioTables_[static_cast<size_t>(bundle)];
  const auto& lists = isInput ? tables.inputAddresses : tables.outputAddresses;
  if (n >= lists.size() || m >= lists[n].size()) {
    SPDLOG_ERROR("Bundle {} places no {} {} of sample {} on core 0x{:x}.", bundle, isInput ? "input" : "output", n, m,
                 coreWord(coreId_));
    return StatusCode::Model_BrokenZFT;
  }
  const uint64_t offset = model_.mActivationManager.getActivationOffset(bundle, slot, isInput);
  // Slot offsets wrap below the placement on purpose (they move an area down).
  address = lists[n][m] + offset;
  return StatusCode::OK;
}

// Needs exactly three non-negative sequence factors for input or output n. Their element count
// times the element size of the designated type gives the bytes. Example: 1024 elements of a
// 2-byte type give 2048. A missing entry, a bad factor or an overflow fails with
// Model_ShapeMismatched.
StatusCode NPUWatchdog::mappedSampleBytes(const NPUTask& task, bool isInput, size_t n, uint64_t& bytes) const {
  const NPUOpDesc& desc = opDescs_[static_cast<size_t>(task.bundleIndex)];
  const auto& designations = isInput ? desc.mInputDesignations : desc.mOutputDesignations;
  const auto& factors = isInput ? task.inferInfo->inputSeqlens : task.inferInfo->outputSeqlens;
  uint64_t count = 0;
  if (n >= designations.size() || n >= factors.size() || factors[n].size() != 3 || factors[n][0] < 0 ||
      factors[n][1] < 0 || factors[n][2] < 0 ||
      !designations[n].npuElementCount(static_cast<uint64_t>(factors[n][0]), static_cast<uint64_t>(factors[n][1]),
                                       static_cast<uint64_t>(factors[n][2]), count) ||
      __builtin_mul_overflow(count, dataTypeSize(static_cast<DataType>(designations[n].dataType)), &bytes)) {
    SPDLOG_ERROR("No size for {} {} of bundle {} with the request's sequence factors.", isInput ? "input" : "output",
                 n, task.bundleIndex);
    return StatusCode::Model_ShapeMismatched;
  }
  return StatusCode::OK;
}

// Writes each input sample of run `run` into slot `slot`, waiting for each sample only just before
// it is written. Supplementary tasks and device-resident requests upload nothing here.
StatusCode NPUWatchdog::dispatchInput(NPUTask& task, int32_t run, int32_t slot) {
  if (task.supplementary || ioInDevice(task)) return StatusCode::OK;
  const int32_t b = task.bundleIndex;
  DmaSyncManager& group = *task.group;
  {
    std::lock_guard lock(group.mutex);
    // Single-run tasks of one group share one upload: once a task of the group has finished it,
    // the others skip.
    if (task.runCount == 1 && group.inputsUploaded) return StatusCode::OK;
  }
  // The caller fills the inputs after queueing the chunk, sample by sample:
  // each is uploaded as soon as it is ready, and the wait holds no lock. The
  // chunk's tasks run one after another on one worker, so no other task of
  // the chunk uploads meanwhile.
  if (!ioBroken_[b].empty()) {
    SPDLOG_ERROR("Cannot upload the inputs: {}.", ioBroken_[b]);
    return StatusCode::Model_BrokenZFT;
  }
  const NPUOpDesc& desc = opDescs_[b];
  const std::vector<zft::Input>& records = desc.mBundle->getInputs();
  const uint32_t kind = bundleKind(b);
  // runCount is taken as at least 1, so a zero count cannot divide a buffer by zero below.
  const uint64_t runs = static_cast<uint64_t>(std::max(task.runCount, 1));
  // Kinds 5 and 6 take slices from the end. With 4 runs, run 0 of such a bundle uses slice 3 and
  // run 3 uses slice 0.
  const uint64_t slice = runsBackwards(kind) ? runs - 1 - static_cast<uint64_t>(run) : static_cast<uint64_t>(run);
  for (size_t n = 0; n < task.inputs.size(); ++n) {
    if (n >= records.size()) {
      SPDLOG_ERROR("The task has {} inputs, bundle {} {}.", task.inputs.size(), b, records.size());
      return StatusCode::InternalError;
    }
    for (size_t m = 0; m < task.inputs[n].size(); ++m) {
      const TrackedBuffer& buffer = task.inputs[n][m];
      // A sample that never becomes ready fails the upload with a write error.
      if (!buffer.status->wait()) return StatusCode::Driver_FailedToWriteMemoryBuffer;
      TraceScope span(traceEventRecorder(), TraceCategory{}, "copy to npu");
      const uint8_t ioType = records[n].io_type;
      uint64_t size = buffer.size;
      uint64_t position = 0;
      // Type 0 is cut into one slice per run: a 4096-byte buffer over 4 runs gives run 2 the 1024
      // bytes at 2048. Types 1 and 2 go up in run 0 only, since later runs get them from the
      // previous run's output. Type 4 goes up whole on every run, type 5 never, and any other type
      // fails.
      switch (ioType) {
        case 0:
          size = buffer.size / runs;
          position = slice * size;
          break;
        case 1:
        case 2:
          if (run != 0) continue;
          break;
        case 4:
          break;
        case 5:
          continue;
        default:
          SPDLOG_ERROR("Invalid IOType {}", ioType);
          return StatusCode::Model_BrokenZFT;
      }
      uint64_t address = 0;
      StatusCode status = ioAddress(b, true, n, m, slot, address);
      if (status != StatusCode::OK) return status;
      // A mapped request has its sample converted into the device layout in place, instead of
      // being copied raw.
      if (isMapped(task)) {
        status = uploadMapped(task, n, m, address);
        if (status != StatusCode::OK) return status;
        continue;
      }
      const uint8_t* source = buffer.data + position;
      // Device writes take memory of the driver's allocator; only the start
      // of a pool buffer is such memory.
      std::optional<DriverHostBuffer> bounce;
      // Quendal-family devices write straight from the slice. Other families first copy a slice
      // that does not start the buffer into driver host memory.
      if (position != 0 && !isQuendalFamily()) {
        bounce.emplace(driver_, size);
        if (bounce->status() != StatusCode::OK) {
          SPDLOG_ERROR("No host memory for slice {} of input {} of bundle {}.", slice, n, b);
          return bounce->status();
        }
        std::memcpy(bounce->data(), source, size);
        source = bounce->data();
      }
      if (driver_.writeMemoryBuffer(address, 0, size, source) != size) {
        return StatusCode::Driver_FailedToWriteMemoryBuffer;
      }
    }
  }
  // The flag is set only after every sample was written. An upload that stopped on an error leaves
  // it unset, so later single-run tasks of the group do not skip.
  std::lock_guard lock(group.mutex);
  group.inputsUploaded = true;
  return StatusCode::OK;
}

StatusCode NPUWatchdog::mappedView(const NPUTask& task, bool isInput, size_t n, uint64_t address, uint64_t& bytes,
                                   void*& view) {
  StatusCode status = mappedSampleBytes(task, isInput, n, bytes);
  if (status != StatusCode::OK) return status;
  view = driver_.getMappedHostAddress(address, bytes, &status);
  // The driver may report OK yet give no view; that case is turned into Driver_WrongBaseAddress.
  if (status == StatusCode::OK && view == nullptr) status = StatusCode::Driver_WrongBaseAddress;
  return status;
}

// Converts host sample m of input n from the request's type and memory format into the device
// layout inside the mapped view. It then syncs the view towards the device, so the core sees the
// converted bytes.
StatusCode NPUWatchdog::uploadMapped(const NPUTask& task, size_t n, size_t m, uint64_t address) {
  const NPUOpDesc& desc = opDescs_[static_cast<size_t>(task.bundleIndex)];
  uint64_t bytes = 0;
  void* view = nullptr;
  StatusCode status = mappedView(task, true, n, address, bytes, view);
  if (status != StatusCode::OK) {
    SPDLOG_ERROR("failed to get mapped memory");
    return status;
  }
  const TrackedBuffer& buffer = task.inputs[n][m];
  status = tensorToBuffer(static_cast<uint8_t*>(view), bytes, buffer.data, desc.mInputDesignations[n],
                          task.inferInfo->memoryFormat == static_cast<uint8_t>(MemoryFormat::CHW),
                          std::vector<int>(task.inferInfo->inputSeqlens[n].begin(), task.inferInfo->inputSeqlens[n].end()),
                          static_cast<DataType>(task.inferInfo->inputDataType));
  if (status != StatusCode::OK) {
    SPDLOG_ERROR("failed to reposition input to mapped memory");
    return status;
  }
  status = driver_.syncMappedMemory(address, 0, bytes, true);
  if (status != StatusCode::OK) {
    SPDLOG_ERROR("failed to sync mapped memory");
    return status;
  }
  return StatusCode::OK;
}

// Holds the group's mutex for the whole read-back. Tasks of one group therefore never read or mark
// the group's outputs at the same time.
StatusCode NPUWatchdog::retrieveOutput(NPUTask& task, int32_t run, int32_t slot, bool* readBack) {
  if (task.supplementary || task.outputs.empty()) return StatusCode::OK;
  const int32_t b = task.bundleIndex;
  DmaSyncManager& group = *task.group;
  std::lock_guard lock(group.mutex);
  // The outputs of a group of single-run tasks are read once, by the task
  // that completes the group's last run.
  if (task.runCount == 1 && (group.outputsRetrieved || group.runsDone < group.taskCount)) return StatusCode::OK;
  const NPUOpDesc& desc = opDescs_[b];
  const std::vector<zft::Output>& records = desc.mBundle->getOutputs();
  const uint32_t kind = bundleKind(b);
  const uint64_t runs = static_cast<uint64_t>(std::max(task.runCount, 1));
  const uint64_t slice = runsBackwards(kind) ? runs - 1 - static_cast<uint64_t>(run) : static_cast<uint64_t>(run);
  const bool lastRun = run == task.runCount - 1;
  // Output 0's sample count bounds the samples read for every output.
  const size_t samples = task.outputs[0].size();
  for (size_t n = 0; n < task.outputs.size(); ++n) {
    if (n >= records.size()) {
      SPDLOG_ERROR("The task has {} outputs, bundle {} {}.", task.outputs.size(), b, records.size());
      return StatusCode::InternalError;
    }
    for (size_t m = 0; m < samples && m < task.outputs[n].size(); ++m) {
      if (ioInDevice(task)) continue;
      const TrackedBuffer& buffer = task.outputs[n][m];
      uint64_t address = 0;
      const uint8_t ioType = records[n].io_type;
      // Types above 5 are rejected and type 5 is never read. Type 3 is read into its run's slice,
      // the way input type 0 is uploaded, and other types are read whole.
      if (ioType > 5) {
        SPDLOG_ERROR("Invalid IOType {}", ioType);
        return StatusCode::Model_BrokenZFT;
      }
      if (ioType == 5) continue;
      StatusCode status = ioAddress(b, false, n, m, slot, address);
      if (status != StatusCode::OK) return status;
      if (isMapped(task)) {
        status = retrieveMapped(task, n, m, address);
        if (status != StatusCode::OK) return status;
        continue;
      }
      TraceScope span(traceEventRecorder(), TraceCategory{}, "copy from npu");
      uint64_t size = buffer.size;
      uint64_t position = 0;
      if (ioType == 3) {
        size = buffer.size / runs;
        position = slice * size;
      }
      uint8_t* destination = buffer.data + position;
      std::optional<DriverHostBuffer> bounce;
      // A slice that does not start the buffer is read through driver host memory on non-Quendal
      // devices, then copied into place.
      if (position != 0 && !isQuendalFamily()) {
        bounce.emplace(driver_, size);
        if (bounce->status() != StatusCode::OK) {
          SPDLOG_ERROR("No host memory for slice {} of output {} of bundle {}.", slice, n, b);
          return bounce->status();
        }
        destination = bounce->data();
      }
      if (driver_.readMemoryBuffer(address, 0, size, destination) != size) {
        return StatusCode::Driver_FailedToReadMemoryBuffer;
      }
      if (bounce) std::memcpy(buffer.data + position, bounce->data(), size);
      if ((ioType == 1 || ioType == 2) && !lastRun) {
        // The next run reads what this one wrote from the input of the same index.
        uint64_t input = 0;
        status = ioAddress(b, true, n, m, slot, input);
        if (status != StatusCode::OK) return status;
        if (driver_.writeMemoryBuffer(input, 0, size, destination) != size) {
          return StatusCode::Driver_FailedToWriteMemoryBuffer;
        }
      }
      // Without `readBack`, each buffer is marked ready as soon as its last run is read. With it,
      // the flag tells the caller to mark them all, which handOverOutputs does.
      if (lastRun && readBack == nullptr) buffer.status->complete(true);
    }
  }
  group.outputsRetrieved = true;
  if (lastRun && readBack != nullptr) *readBack = true;
  return StatusCode::OK;
}

// Skips outputs of I/O type 5, which retrieveOutput never reads, so no buffer is marked ready
// without data.
void NPUWatchdog::handOverOutputs(const NPUTask& task) const {
  const std::vector<zft::Output>& records = opDescs_[static_cast<size_t>(task.bundleIndex)].mBundle->getOutputs();
  const size_t samples = task.outputs.empty() ? 0 : task.outputs[0].size();
  for (size_t n = 0; n < task.outputs.size() && n < records.size(); ++n) {
    if (records[n].io_type == 5) continue;
    for (size_t m = 0; m < samples && m < task.outputs[n].size(); ++m) task.outputs[n][m].status->complete(true);
  }
}

// Syncs the mapped view from the device before reading it. It then converts the device layout back
// into the request's data type and memory format, writing into output n's sample m.
StatusCode NPUWatchdog::retrieveMapped(const NPUTask& task, size_t n, size_t m, uint64_t address) {
  const NPUOpDesc& desc = opDescs_[static_cast<size_t>(task.bundleIndex)];
  uint64_t bytes = 0;
  void* view = nullptr;
  StatusCode status = mappedView(task, false, n, address, bytes, view);
  if (status != StatusCode::OK) return status;
  status = driver_.syncMappedMemory(address, 0, bytes, false);
  if (status != StatusCode::OK) return status;
  const auto& factors = task.inferInfo->outputSeqlens[n];
  return bufferToTensor(task.outputs[n][m].data, static_cast<const uint8_t*>(view), bytes, desc.mOutputDesignations[n],
                        task.inferInfo->memoryFormat == static_cast<uint8_t>(MemoryFormat::CHW),
                        std::vector<int>(factors.begin(), factors.end()),
                        static_cast<DataType>(task.inferInfo->outputDataType));
}

}  // namespace vantorel
