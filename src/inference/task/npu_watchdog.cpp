#include "inference/task/npu_watchdog.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "accelerator/acc_impl.h"
#include "convert/buffer_tensor_conversion.h"
#include "core/env_var.h"
#include "core/trace.h"
#include "core/type.h"
#include "model/internal_utils.h"
#include "model/model_impl.h"
#include "vcommon/fs_utils.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

constexpr const char* kTimeoutVariable = "NQRUNTIME_NPU_TIMEOUT_MS";
constexpr const char* kDumpVariable = "NQRUNTIME_DEV_DUMP_DDR_BIN";
constexpr const char* kSleepVariable = "NQRUNTIME_DEV_SLEEP_ON_TIMEOUT";
constexpr size_t kMaxDumpDelayDigits = 31;
constexpr uint64_t kMaxDumpBytes = 0x3e800000;  // 1000 MiB

bool hasCore(const std::vector<CoreId>& cores, CoreId core) {
  return std::find(cores.begin(), cores.end(), core) != cores.end();
}

// Kinds 5 and 6 walk the runs of a task backwards.
bool runsBackwards(uint32_t kind) { return kind == 5 || kind == 6; }

void sleepAfterTimeout() {
  if (std::getenv(kSleepVariable) != nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(NPUWatchdog::kSleepOnTimeoutMs));
  }
}

// A host buffer from the driver's allocator, given back when it goes.
class DriverHostBuffer {
 public:
  DriverHostBuffer(Driver& driver, uint64_t size) : driver_(driver) { status_ = driver.allocateHostMemory(&data_, size); }
  ~DriverHostBuffer() {
    if (data_ != nullptr) driver_.freeHostMemory(data_);
  }
  DriverHostBuffer(const DriverHostBuffer&) = delete;
  DriverHostBuffer& operator=(const DriverHostBuffer&) = delete;
  StatusCode status() const { return status_; }
  uint8_t* data() const { return static_cast<uint8_t*>(data_); }

 private:
  Driver& driver_;
  void* data_ = nullptr;
  StatusCode status_ = StatusCode::OK;
};

}  // namespace

// One I/O slot of a watchdog, freed when the last task that holds it lets go.
struct NPUWatchdog::IoSlotHold : IoSlotLease {
  IoSlotHold(NPUWatchdog& owner, int32_t slot) : owner(owner), index(slot) {}
  ~IoSlotHold() override { owner.freeIoSlot(index); }
  int32_t slot() const override { return index; }

  NPUWatchdog& owner;
  const int32_t index;
};

NPUWatchdog::NPUWatchdog(ModelImpl& model, AcceleratorImpl& accelerator, CoreMode coreMode, std::vector<CoreId> cores,
                         size_t index)
    : model_(model),
      opDescs_(model.mNPUOpDescs),
      accelerator_(accelerator),
      driver_(*accelerator.driver),
      coreMode_(coreMode),
      cores_(std::move(cores)),
      coreId_(index < cores_.size() ? cores_[index] : CoreId{}) {
  const size_t bundles = opDescs_.size();
  ioTables_.resize(bundles);
  ioBroken_.resize(bundles);
  for (size_t b = 0; b < bundles; ++b) {
    if (b >= model_.mBundleConfigs.size() || model_.mBundleConfigs[b].coreMode != coreMode_) continue;
    if (opDescs_[b].getCoreAddressTables(coreMode_, cores_, model_.mTargetCoreIds, coreId_, ioTables_[b]) !=
        StatusCode::OK) {
      ioTables_[b] = {};
      ioBroken_[b] = fmt::format("bundle {} has no address tables for core 0x{:x}", b, coreWord(coreId_));
    }
  }
  const ActivationManager& activations = model_.mActivationManager;
  slotCount_ = activations.getMode() != 0 ? std::max(activations.getNumSlots(), 1) : 1;
  ioSlots_.assign(static_cast<size_t>(slotCount_), false);
  readEnvironment();
  buildRmemState();
}

NPUWatchdog::~NPUWatchdog() {
  for (RmemImage& image : rmemImages_) {
    if (image.buffer != nullptr) driver_.freeHostMemory(image.buffer);
  }
  if (rmemWord_ != nullptr) driver_.freeHostMemory(rmemWord_);
}

void NPUWatchdog::readEnvironment() {
  uint64_t ms = 0;
  if (getEnvUInt64(kTimeoutVariable, ms)) {
    if (ms > kMaxTimeoutMs) {
      SPDLOG_CRITICAL("{} ms overflows uint64_t when converted to nanoseconds (max {} ms)", ms, kMaxTimeoutMs);
      std::abort();
    }
    timeoutNs_ = ms * 1'000'000;
    timeoutOverridden_ = true;
  }
  if (!isEnvFlagSet(kDumpVariable)) return;
  const std::string value = std::getenv(kDumpVariable);
  const size_t semicolon = value.find(';');
  if (semicolon == std::string::npos || semicolon > kMaxDumpDelayDigits || semicolon + 1 == value.size()) {
    SPDLOG_WARN("{}='{}' is not <delay in ms>;<directory>: no device memory is dumped.", kDumpVariable, value);
    return;
  }
  dumpDelayMs_ = std::atoi(value.substr(0, semicolon).c_str());
  dumpDirectory_ = value.substr(semicolon + 1);
  if (dumpDirectory_.back() != '/') dumpDirectory_ += '/';
  dumpEnabled_ = true;
}

bool NPUWatchdog::isQuendalFamily() const { return accelerator_.config.family == DeviceFamily::Quendal; }

uint32_t NPUWatchdog::bundleKind(int32_t bundle) const { return opDescs_[bundle].mBundle->getIndex(); }

std::shared_ptr<IoSlotLease> NPUWatchdog::takeIoSlot(DmaSyncManager& group) {
  std::lock_guard groupLock(group.mutex);
  const auto* held = dynamic_cast<const IoSlotHold*>(group.ioSlot.get());
  if (held != nullptr && &held->owner == this) return group.ioSlot;
  std::unique_lock lock(slotMutex_);
  int32_t slot = -1;
  slotCondition_.wait(lock, [&] {
    const auto free = std::find(ioSlots_.begin(), ioSlots_.end(), false);
    if (free == ioSlots_.end()) return false;
    slot = static_cast<int32_t>(free - ioSlots_.begin());
    return true;
  });
  ioSlots_[static_cast<size_t>(slot)] = true;
  lock.unlock();
  group.ioSlot = std::make_shared<IoSlotHold>(*this, slot);
  return group.ioSlot;
}

void NPUWatchdog::freeIoSlot(int32_t slot) {
  {
    std::lock_guard lock(slotMutex_);
    ioSlots_[static_cast<size_t>(slot)] = false;
  }
  slotCondition_.notify_one();
}

StatusCode NPUWatchdog::unlockCores() {
  if (coreMode_ == CoreMode::Global) {
    for (const CoreId& core : cores_) {
      const StatusCode status = driver_.unlockCore(core, coreMode_);
      if (status != StatusCode::OK) return status;
    }
    return StatusCode::OK;
  }
  return driver_.unlockCore(coreId_, coreMode_);
}

StatusCode NPUWatchdog::runTask(NPUTask& task, int32_t slot, uint64_t previousLockStamp, uint64_t lockStamp) {
  // Held until this task ends; the chunk keeps its own share until its read-back.
  std::shared_ptr<IoSlotLease> ioSlot;
  // Every end of a failed task: the core is given back and, for a fatal
  // error, the owner told before the request learns of the failure, so that
  // no later request slips in.
  const auto fail = [&](StatusCode status, bool unlock) {
    if (unlock && unlockCores() != StatusCode::OK && status != StatusCode::OK) {
      SPDLOG_ERROR("Failed to unlock core after NPUWatchdog::infer() failure.");
    }
    ioSlot.reset();
    if (status != StatusCode::OK && fatalErrorHandler_) fatalErrorHandler_();
    failNPUTask(task);
    return status;
  };
  if (task.bundleIndex < 0 || static_cast<size_t>(task.bundleIndex) >= opDescs_.size()) {
    SPDLOG_ERROR("NPU task of request {} names bundle {}, but the model has {}.", task.requestId, task.bundleIndex,
                 opDescs_.size());
    return fail(StatusCode::InternalError, true);
  }
  if (!task.group) task.group = std::make_shared<DmaSyncManager>();
  if (!task.inputsPreUploaded && !task.supplementary) {
    ioSlot = takeIoSlot(*task.group);
    slot = ioSlot->slot();
  }
  {
    // Someone else held the core since this watchdog's last lock: its
    // memories may hold anything. Compared once per task, so the later runs
    // of a task keep what its first run loaded.
    std::lock_guard lock(runMutex_);
    if (lastLockStamp_ == 0 || lastLockStamp_ != previousLockStamp) coreStateUnknown_ = true;
    lastLockStamp_ = lockStamp;
  }

  const int32_t last = task.runCount - 1;
  bool readBack = false;
  for (int32_t run = 0; run <= last; ++run) {
    if (run != 0 || !task.inputsPreUploaded) {
      // The request's own inputs failed or did not go up: only the request fails.
      if (dispatchInput(task, run, slot) != StatusCode::OK) {
        unlockCores();
        return fail(StatusCode::OK, false);
      }
    }
    StatusCode status = infer(task, slot);
    if (status != StatusCode::OK) return fail(status, true);
    if (run == last) {
      status = unlockCores();
      if (status != StatusCode::OK) return fail(status, false);
    }
    if (dumpEnabled_) {
      dumpDDRBin(dumpDelayMs_, dumpDirectory_ + fmt::format("bundle_{}_{}.bin", task.bundleIndex, run));
    }
    status = retrieveOutput(task, run, slot, &readBack);
    if (status != StatusCode::OK) return fail(status, run != last);
  }
  // Decided before the promise: once it is kept, the caller may return and
  // what the task points to in the caller's frame is gone.
  const bool handOver = readBack && !ioInDevice(task);
  ioSlot.reset();
  task.done.set_value(true);
  // The outputs go to the caller after the promise: woken by them, the
  // caller finds its task done and does not block a second time.
  if (handOver) handOverOutputs(task);
  return StatusCode::OK;
}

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

StatusCode NPUWatchdog::dispatchInput(NPUTask& task, int32_t run, int32_t slot) {
  if (task.supplementary || ioInDevice(task)) return StatusCode::OK;
  const int32_t b = task.bundleIndex;
  DmaSyncManager& group = *task.group;
  std::lock_guard lock(group.mutex);
  if (task.runCount == 1 && group.inputsUploaded) return StatusCode::OK;
  if (!ioBroken_[b].empty()) {
    SPDLOG_ERROR("Cannot upload the inputs: {}.", ioBroken_[b]);
    return StatusCode::Model_BrokenZFT;
  }
  const NPUOpDesc& desc = opDescs_[b];
  const std::vector<zft::Input>& records = desc.mBundle->getInputs();
  const uint32_t kind = bundleKind(b);
  const uint64_t runs = static_cast<uint64_t>(std::max(task.runCount, 1));
  const uint64_t slice = runsBackwards(kind) ? runs - 1 - static_cast<uint64_t>(run) : static_cast<uint64_t>(run);
  for (size_t n = 0; n < task.inputs.size(); ++n) {
    if (n >= records.size()) {
      SPDLOG_ERROR("The task has {} inputs, bundle {} {}.", task.inputs.size(), b, records.size());
      return StatusCode::InternalError;
    }
    for (size_t m = 0; m < task.inputs[n].size(); ++m) {
      const TrackedBuffer& buffer = task.inputs[n][m];
      if (!buffer.status->wait()) return StatusCode::Driver_FailedToWriteMemoryBuffer;
      TraceScope span(traceEventRecorder(), TraceCategory{}, "copy to npu");
      const uint8_t ioType = records[n].io_type;
      uint64_t size = buffer.size;
      uint64_t position = 0;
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
      if (isMapped(task)) {
        status = uploadMapped(task, n, m, address);
        if (status != StatusCode::OK) return status;
        continue;
      }
      const uint8_t* source = buffer.data + position;
      // Device writes take memory of the driver's allocator; only the start
      // of a pool buffer is such memory.
      std::optional<DriverHostBuffer> bounce;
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
  group.inputsUploaded = true;
  return StatusCode::OK;
}

StatusCode NPUWatchdog::mappedView(const NPUTask& task, bool isInput, size_t n, uint64_t address, uint64_t& bytes,
                                   void*& view) {
  StatusCode status = mappedSampleBytes(task, isInput, n, bytes);
  if (status != StatusCode::OK) return status;
  view = driver_.getMappedHostAddress(address, bytes, &status);
  if (status == StatusCode::OK && view == nullptr) status = StatusCode::Driver_WrongBaseAddress;
  return status;
}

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

StatusCode NPUWatchdog::writeImages(const std::vector<CoreImage>& images, bool firstOnly, bool& found) {
  found = false;
  for (const CoreImage& image : images) {
    if (!hasCore(cores_, image.core)) continue;
    found = true;
    if (driver_.writeMemoryBuffer(image.address, 0, image.buffer.size, image.buffer.data) != image.buffer.size) {
      return StatusCode::Driver_FailedToWriteMemoryBuffer;
    }
    if (firstOnly) break;
  }
  return StatusCode::OK;
}

bool NPUWatchdog::waitCores(int32_t bundle, bool initImem) {
  const std::vector<uint64_t>& waitArguments = ioTables_[static_cast<size_t>(bundle)].statusRegisters;
  const uint64_t timeout = timeoutNs();
  bool allDone = true;
  for (size_t k = 0; k < cores_.size(); ++k) {
    const uint64_t argument = k < waitArguments.size() ? waitArguments[k] : 0;
    if (driver_.waitCore(cores_[k], timeout, argument)) continue;
    allDone = false;
    if (initImem) {
      SPDLOG_ERROR("[{:x}] Timeout occurred while init imem...", coreWord(cores_[k]));
    } else {
      SPDLOG_ERROR(
          "[{:x}] Timeout occurred after {} ms. The model may be stuck, or the timeout may be too short. Try "
          "increasing timeout value via environment variable `{}`.",
          coreWord(cores_[k]), timeout / 1'000'000, kTimeoutVariable);
    }
  }
  return allDone;
}

StatusCode NPUWatchdog::infer(NPUTask& task, int32_t slot) {
  std::lock_guard lock(runMutex_);
  const int32_t b = task.bundleIndex;
  if (!ioBroken_[b].empty()) {
    SPDLOG_ERROR("Cannot run the task: {}.", ioBroken_[b]);
    return StatusCode::Model_BrokenZFT;
  }
  if (static_cast<size_t>(b) >= model_.mNPUBinBuffers.size()) {
    SPDLOG_ERROR("Bundle {} has no NPU program; the model is not launched.", b);
    return StatusCode::Model_NotLaunched;
  }
  const NPUBinBufferSet& binary = model_.mNPUBinBuffers[b];
  const bool bundleChanged = b != lastBundle_ || coreStateUnknown_;
  const bool inDevice = ioInDevice(task);
  const bool reloadBinary = !task.supplementary && !inDevice && (bundleChanged || pinnedImageLoaded_);

  StatusCode status = initRmem(task, slot, bundleChanged, reloadBinary, binary.commandsAppended);
  if (status != StatusCode::OK) return status;
  lastSlot_ = slot;

  bool found = false;
  if ((binary.kind == 1 || binary.kind == 3) && reloadBinary) {
    TraceScope span(traceEventRecorder(), TraceCategory{}, "copy npu binary");
    status = writeImages(binary.coreImages, false, found);
    if (status != StatusCode::OK) return status;
    coreStateUnknown_ = false;
    pinnedImageLoaded_ = false;
  } else if (binary.kind == 2 && !task.supplementary && !inDevice && (bundleChanged || pinnedImageLoaded_)) {
    TraceScope span(traceEventRecorder(), TraceCategory{}, "init imem");
    status = writeImages(binary.coreImages, true, found);
    if (status != StatusCode::OK) return status;
    if (!found) {
      SPDLOG_ERROR("No IMEM_INIT found");
      return StatusCode::Acc_NoIMemInitFound;
    }
    // A refused start is not left to the wait: a core that ran before may
    // still report its earlier run as done.
    status = driver_.postInfer(cores_);
    if (status != StatusCode::OK) return status;
    if (!waitCores(b, true)) {
      sleepAfterTimeout();
      return StatusCode::Acc_NPUTimeout;
    }
    coreStateUnknown_ = false;
    pinnedImageLoaded_ = false;
  }

  if (task.supplementary) {
    const auto& programs = model_.mSectionBuffers.size() > static_cast<size_t>(b)
                               ? model_.mSectionBuffers[b].supplementaryPrograms
                               : std::vector<SupplementaryProgram>{};
    if (task.supplementaryIndex < 0 || static_cast<size_t>(task.supplementaryIndex) >= programs.size()) {
      SPDLOG_ERROR("Bundle {} has no supplementary program {}.", b, task.supplementaryIndex);
      return StatusCode::Model_BrokenZFT;
    }
    TraceScope span(traceEventRecorder(), TraceCategory{}, "copy npu binary");
    status = writeImages(programs[task.supplementaryIndex].coreImages, false, found);
    if (status != StatusCode::OK) return status;
    pinnedImageLoaded_ = false;
  } else if (inDevice) {
    SPDLOG_ERROR("Bundle {}: inference on device-resident data is not available in this build.", b);
    return StatusCode::NotImplemented;
  }
  lastBundle_ = b;

  bool done = false;
  {
    TraceScope run(traceEventRecorder(), TraceCategory{}, "run npu");
    if (type14Bundles_[b]) {
      // A supplementary run holds no slot; it starts with slot 0's offset.
      const int32_t startSlot = slot < 0 ? 0 : slot;
      status = driver_.postInferWithStart(
          cores_, static_cast<uint32_t>(model_.mActivationManager.getActivationOffset(b, startSlot, true)));
    } else {
      status = driver_.postInfer(cores_);
    }
    if (status != StatusCode::OK) return status;
    TraceScope wait(traceEventRecorder(), TraceCategory{}, "wait core");
    done = waitCores(b, false);
  }
  if (!done) {
    sleepAfterTimeout();
    return StatusCode::Acc_NPUTimeout;
  }

  if (task.supplementary) {
    TraceScope span(traceEventRecorder(), TraceCategory{}, "copy npu binary");
    if (writeImages(model_.mSectionBuffers[b].coreImages, false, found) != StatusCode::OK) {
      SPDLOG_ERROR("Failed to re-upload IMEM");
      return StatusCode::Driver_FailedToWriteMemoryBuffer;
    }
    return StatusCode::OK;
  }
  if (task.runCount == 1) {
    std::lock_guard groupLock(task.group->mutex);
    ++task.group->runsDone;
  }
  return StatusCode::OK;
}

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
      if (lastRun && readBack == nullptr) buffer.status->complete(true);
    }
  }
  group.outputsRetrieved = true;
  if (lastRun && readBack != nullptr) *readBack = true;
  // The chunk's device area is no longer needed.
  group.ioSlot.reset();
  return StatusCode::OK;
}

void NPUWatchdog::handOverOutputs(const NPUTask& task) const {
  const std::vector<zft::Output>& records = opDescs_[static_cast<size_t>(task.bundleIndex)].mBundle->getOutputs();
  const size_t samples = task.outputs.empty() ? 0 : task.outputs[0].size();
  for (size_t n = 0; n < task.outputs.size() && n < records.size(); ++n) {
    if (records[n].io_type == 5) continue;
    for (size_t m = 0; m < samples && m < task.outputs[n].size(); ++m) task.outputs[n][m].status->complete(true);
  }
}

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

void NPUWatchdog::dumpDDRBin(int32_t delayMs, const std::string& path) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max(delayMs, 1)));
  const CoreId first = cores_.empty() ? CoreId{} : cores_.front();
  const bool wholeCluster = !model_.mBundleConfigs.empty() && model_.mBundleConfigs[0].coreMode == CoreMode::Multi;
  const auto belongs = [&](const zft::Placement& placement) {
    const CoreId core = effectiveCoreId(placement);
    return core.cluster == first.cluster && (wholeCluster || core.core == first.core);
  };
  std::optional<uint64_t> base, end;
  const std::vector<zft::Bundle>& bundles = model_.mZFT.getBundles();
  for (size_t b = 0; b < bundles.size(); ++b) {
    const zft::Bundle& bundle = bundles[b];
    for (const zft::Input& input : bundle.getInputs()) {
      for (const zft::Placement& placement : input.placements) {
        if (!belongs(placement)) continue;
        // An input without the absolute flag is an offset from its core's DDR base.
        uint64_t address = placement.address;
        if (placement.flag == 0 && b < opDescs_.size()) {
          const auto registers = opDescs_[b].mCoreRegisters.find(effectiveCoreId(placement));
          if (registers == opDescs_[b].mCoreRegisters.end() ||
              __builtin_add_overflow(address, registers->second.ddrBase, &address)) {
            continue;
          }
        }
        base = std::min(base.value_or(UINT64_MAX), address);
      }
    }
    for (const zft::SectionBinary& section : bundle.getSectionBinaryList()) {
      for (const zft::Placement& placement : section.placements) {
        uint64_t sectionEnd = 0;
        if (!belongs(placement) || __builtin_add_overflow(placement.address, section.size, &sectionEnd)) continue;
        end = std::max(end.value_or(0), sectionEnd);
      }
    }
  }
  if (!base || !end || *end < *base) {
    SPDLOG_ERROR("dumpDDRBin: Failed to get base_addr or end_addr, (0x{:x}, 0x{:x})", base.value_or(0),
                 end.value_or(0));
    return;
  }
  const uint64_t size = *end - *base;
  if (size >= kMaxDumpBytes) {
    SPDLOG_ERROR("dumpDDRBin: dump size is too big, {}", size);
    return;
  }
  DriverHostBuffer buffer(driver_, size);
  if (buffer.status() != StatusCode::OK) {
    SPDLOG_ERROR("Failed to allocate host memory of size, {}", size);
    return;
  }
  const uint64_t read = driver_.readMemoryBuffer(*base, 0, size, buffer.data());
  if (read != size) {
    SPDLOG_ERROR("dumpDDRBin: read {} of {} bytes at 0x{:x}; nothing written.", read, size, *base);
    return;
  }
  vcommon::writeBinaryFile(path, buffer.data(), size);
}

}  // namespace vantorel
