#include "inference/task/npu_watchdog.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "accelerator/acc_impl.h"
#include "core/env_var.h"
#include "core/trace.h"
#include "device/quendal_device.h"
#include "model/internal_utils.h"
#include "model/model_impl.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

constexpr const char* kTimeoutVariable = "NQRUNTIME_NPU_TIMEOUT_MS";
constexpr const char* kDumpVariable = "NQRUNTIME_DEV_DUMP_DDR_BIN";
constexpr const char* kSleepVariable = "NQRUNTIME_DEV_SLEEP_ON_TIMEOUT";
constexpr size_t kMaxDumpDelayDigits = 31;

bool hasCore(const std::vector<CoreId>& cores, CoreId core) {
  return std::find(cores.begin(), cores.end(), core) != cores.end();
}

// A refusal of the request's own values, before anything reached the device:
// the request fails, the model goes on.
bool refusesOnlyTheRequest(StatusCode status) { return status == StatusCode::Model_InvalidBatchParam; }

void sleepAfterTimeout() {
  if (std::getenv(kSleepVariable) != nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(NPUWatchdog::kSleepOnTimeoutMs));
  }
}

}  // namespace

NPUWatchdog::NPUWatchdog(ModelImpl& model, AcceleratorImpl& accelerator, CoreMode coreMode, std::vector<CoreId> cores,
                         size_t index, Settings settings)
    : model_(model),
      opDescs_(model.mNPUOpDescs),
      accelerator_(accelerator),
      driver_(*accelerator.driver),
      coreMode_(coreMode),
      cores_(std::move(cores)),
      coreId_(index < cores_.size() ? cores_[index] : CoreId{}),
      settings_(std::move(settings)) {
  const size_t bundles = opDescs_.size();
  ioTables_.resize(bundles);
  ioBroken_.resize(bundles);
  onChipOutputs_.assign(bundles, false);
  const OnChipMemory onChip = model_.mHwDesc ? onChipMemory(*model_.mHwDesc) : OnChipMemory{};
  for (size_t b = 0; b < bundles; ++b) {
    if (b >= model_.mBundleConfigs.size() || model_.mBundleConfigs[b].coreMode != coreMode_) continue;
    if (opDescs_[b].getCoreAddressTables(coreMode_, cores_, model_.mTargetCoreIds, coreId_, ioTables_[b]) !=
        StatusCode::OK) {
      ioTables_[b] = {};
      ioBroken_[b] = fmt::format("bundle {} has no address tables for core 0x{:x}", b, coreWord(coreId_));
    }
    for (const std::vector<uint64_t>& addresses : ioTables_[b].outputAddresses) {
      if (std::any_of(addresses.begin(), addresses.end(), [&](uint64_t a) { return onChip.contains(a); })) {
        onChipOutputs_[b] = true;
      }
    }
  }
  const ActivationManager& activations = model_.mActivationManager;
  slotCount_ = activations.getMode() != 0 ? std::max(activations.getNumSlots(), 1) : 1;
  ioSlots_.assign(static_cast<size_t>(slotCount_), false);
  freeIoSlots_.store(slotCount_);
  // A constructor that throws runs no destructor: the host buffers drawn
  // so far go back here.
  try {
    buildRmemState();
  } catch (...) {
    releaseRmemBuffers();
    throw;
  }
}

NPUWatchdog::~NPUWatchdog() { releaseRmemBuffers(); }

void NPUWatchdog::releaseRmemBuffers() noexcept {
  for (RmemImage& image : rmemImages_) {
    if (image.buffer != nullptr) driver_.freeHostMemory(image.buffer);
    image.buffer = nullptr;
  }
  if (rmemWord_ != nullptr) driver_.freeHostMemory(rmemWord_);
  rmemWord_ = nullptr;
}

NPUWatchdog::Settings NPUWatchdog::readSettings() {
  Settings settings;
  uint64_t ms = kDefaultTimeoutMs;
  if (getEnvUInt64(kTimeoutVariable, ms)) {
    if (ms > kMaxTimeoutMs) {
      SPDLOG_CRITICAL("{} ms overflows uint64_t when converted to nanoseconds (max {} ms)", ms, kMaxTimeoutMs);
      std::abort();
    }
    settings.timeoutNs = ms * 1'000'000;
    settings.timeoutOverridden = true;
  }
  if (!isEnvFlagSet(kDumpVariable)) return settings;
  const std::string value = std::getenv(kDumpVariable);
  const size_t semicolon = value.find(';');
  if (semicolon == std::string::npos || semicolon > kMaxDumpDelayDigits || semicolon + 1 == value.size()) {
    SPDLOG_WARN("{}='{}' is not <delay in ms>;<directory>: no device memory is dumped.", kDumpVariable, value);
    return settings;
  }
  settings.dumpDelayMs = std::atoi(value.substr(0, semicolon).c_str());
  settings.dumpDirectory = value.substr(semicolon + 1);
  if (settings.dumpDirectory.back() != '/') settings.dumpDirectory += '/';
  settings.dumpEnabled = true;
  return settings;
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

StatusCode NPUWatchdog::runTask(NPUTask& task, int32_t slot, uint64_t previousLockStamp, uint64_t lockStamp,
                                const IoSlot* ioSlot) {
  // Taken here only when the caller holds none for the task.
  IoSlot ownSlot;
  // Whether the caller's lock of the core is still held; every give-back goes through unlock().
  bool held = true;
  const auto unlock = [&] {
    held = false;
    return unlockCores();
  };
  // Whether the task's promise is kept.
  bool settled = false;
  // Every end of a failed task: the core is given back and, for a fatal
  // error, the owner told before the request learns of the failure, so that
  // no later request slips in.
  const auto fail = [&](StatusCode status, bool unlockCore, TaskFailure failure = TaskFailure::Failed) {
    if (unlockCore && unlock() != StatusCode::OK && status != StatusCode::OK) {
      SPDLOG_ERROR("Failed to unlock core after NPUWatchdog::infer() failure.");
    }
    ownSlot.reset();
    if (status != StatusCode::OK && fatalErrorHandler_) fatalErrorHandler_();
    settled = true;
    failNPUTask(task, failure);
    return status;
  };
  bool handOver = false;
  try {
    if (task.bundleIndex < 0 || static_cast<size_t>(task.bundleIndex) >= opDescs_.size()) {
      SPDLOG_ERROR("NPU task of request {} names bundle {}, but the model has {}.", task.requestId, task.bundleIndex,
                   opDescs_.size());
      return fail(StatusCode::InternalError, true);
    }
    if (!task.group) task.group = std::make_shared<DmaSyncManager>();
    // A task on device-resident data keeps slot 0's offsets: its I/O is the
    // data's own memory, which no I/O slot may move.
    if (needsIoSlot(task)) {
      if (ioSlot == nullptr || !*ioSlot || !ioSlot->of(*this)) {
        ownSlot = takeIoSlot();
        ioSlot = &ownSlot;
      }
      if (!*ioSlot) {
        SPDLOG_ERROR("Every I/O slot of core 0x{:x} is held: request {} cannot run.", coreWord(coreId_),
                     task.requestId);
        return fail(StatusCode::InternalError, true);
      }
      slot = ioSlot->index();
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
    // Outputs in on-chip memory are read before the core goes: they are not
    // the model's alone, as its memory area is.
    const bool readBeforeUnlock = onChipOutputs_[static_cast<size_t>(task.bundleIndex)];
    bool readBack = false;
    for (int32_t run = 0; run <= last; ++run) {
      if (run != 0 || !task.inputsPreUploaded) {
        // The request's own inputs failed or did not go up: only the request fails.
        if (dispatchInput(task, run, slot) != StatusCode::OK) {
          unlock();
          return fail(StatusCode::OK, false);
        }
      }
      StatusCode status = infer(task, slot);
      // Only a failure to give the core back makes such a refusal fatal.
      if (refusesOnlyTheRequest(status)) return fail(unlock(), false);
      if (outOfHostMemory(status)) {
        // As when the setup throws std::bad_alloc: only this request fails,
        // and the next task loads the core afresh.
        {
          std::lock_guard lock(runMutex_);
          coreStateUnknown_ = true;
        }
        return fail(unlock(), false, TaskFailure::OutOfMemory);
      }
      if (status != StatusCode::OK) return fail(status, true);
      if (run == last && !readBeforeUnlock) {
        status = unlock();
        if (status != StatusCode::OK) return fail(status, false);
      }
      if (settings_.dumpEnabled) {
        dumpDDRBin(settings_.dumpDelayMs,
                   settings_.dumpDirectory + fmt::format("bundle_{}_{}.bin", task.bundleIndex, run));
      }
      status = retrieveOutput(task, run, slot, &readBack);
      if (status != StatusCode::OK) return fail(status, held);
      if (run == last && readBeforeUnlock) {
        status = unlock();
        if (status != StatusCode::OK) return fail(status, false);
      }
    }
    // Decided before the promise: once it is kept, the caller may return and
    // what the task points to in the caller's frame is gone.
    handOver = readBack && !ioInDevice(task);
  } catch (const std::exception& error) {
    // Memory that ran out while the run was set up, say: only this request
    // fails (BadAlloc for memory), the core goes back, and the next task
    // loads it afresh. Nothing here allocates.
    SPDLOG_ERROR("NPUWatchdog::runTask: request {} failed on core 0x{:x}: {}", task.requestId, coreWord(coreId_),
                 error.what());
    {
      std::lock_guard lock(runMutex_);
      coreStateUnknown_ = true;
    }
    if (held && unlock() != StatusCode::OK) SPDLOG_ERROR("Failed to unlock core after NPUWatchdog::runTask failure.");
    ownSlot.reset();
    // Kept already when the throw came on the way out of a failure.
    if (!settled) failNPUTask(task, failureOf(error));
    return StatusCode::OK;
  }
  ownSlot.reset();
  task.done.set_value(true);
  // The outputs go to the caller after the promise: woken by them, the
  // caller finds its task done and does not block a second time.
  if (handOver) handOverOutputs(task);
  return StatusCode::OK;
}

void NPUWatchdog::keepCoreState(uint64_t previousLockStamp, uint64_t lockStamp) {
  std::lock_guard lock(runMutex_);
  if (lastLockStamp_ != 0 && lastLockStamp_ == previousLockStamp) lastLockStamp_ = lockStamp;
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
    // A device whose service has gone said so itself, and nothing was waited for.
    if (serviceGone(driver_)) continue;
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
    status = setInitStartForPinnedMemory(task);
    if (status != StatusCode::OK) return status;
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
    // The section payloads as read from the file are not the image the next
    // run expects (relocated, RMEM commands appended, or an IMEM_INIT program
    // that must run again): that run reloads its own.
    coreStateUnknown_ = true;
    TraceScope span(traceEventRecorder(), TraceCategory{}, "copy npu binary");
    try {
      if (writeImages(model_.mSectionBuffers[b].coreImages, false, found) != StatusCode::OK) {
        SPDLOG_ERROR("Failed to re-upload IMEM");
        return StatusCode::Driver_FailedToWriteMemoryBuffer;
      }
    } catch (const std::bad_alloc&) {
      // The supplementary program has done its work: its request succeeded.
      // The core's state stays unknown, so the next run loads its own image.
      SPDLOG_ERROR("Failed to re-upload IMEM - out of memory; the next run loads it.");
    }
    return StatusCode::OK;
  }
  if (task.runCount == 1) {
    std::lock_guard groupLock(task.group->mutex);
    ++task.group->runsDone;
  }
  return StatusCode::OK;
}

}  // namespace vantorel
