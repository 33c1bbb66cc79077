#pragma once

// Runs NPU tasks on one core, or on one group of GlobalCores, of one core
// mode: uploads the inputs into an I/O slot, brings IMEM and RMEM into the
// state the bundle needs, starts the core, waits for it with a time-out and
// reads the outputs back.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "inference/task/npu_task.h"
#include "model/npu_op_desc.h"
#include "nqruntime/status_code.h"
#include "nqruntime/types.h"

namespace vantorel {

class AcceleratorImpl;
class Driver;
class ModelImpl;
struct CoreImage;

class NPUWatchdog;

// One I/O slot of a watchdog, held by the worker that runs one chunk from its
// first upload to its last read-back; the slot goes free when this is
// destroyed or reset. Move-only; an empty one holds nothing.
class IoSlot {
 public:
  IoSlot() = default;
  ~IoSlot() { reset(); }
  IoSlot(IoSlot&& other) noexcept : owner_(other.owner_), index_(other.index_) { other.owner_ = nullptr; }
  IoSlot& operator=(IoSlot&& other) noexcept;
  IoSlot(const IoSlot&) = delete;
  IoSlot& operator=(const IoSlot&) = delete;

  explicit operator bool() const { return owner_ != nullptr; }
  int32_t index() const { return index_; }
  // Whether the slot belongs to `watchdog`.
  bool of(const NPUWatchdog& watchdog) const { return owner_ == &watchdog; }
  void reset();

 private:
  friend class NPUWatchdog;
  IoSlot(NPUWatchdog& owner, int32_t index) : owner_(&owner), index_(index) {}

  NPUWatchdog* owner_ = nullptr;
  int32_t index_ = -1;
};

class NPUWatchdog {
 public:
  static constexpr uint64_t kDefaultTimeoutMs = 10'000;
  static constexpr uint64_t kDefaultTimeoutNs = kDefaultTimeoutMs * 1'000'000;
  // The largest NQRUNTIME_NPU_TIMEOUT_MS whose nanoseconds fit 64 bits.
  static constexpr uint64_t kMaxTimeoutMs = UINT64_MAX / 1'000'000;
  // The pause NQRUNTIME_DEV_SLEEP_ON_TIMEOUT adds before a time-out is reported.
  static constexpr int kSleepOnTimeoutMs = 2903;

  // What the watchdogs of a launch take from the environment: the wait
  // time-out (NQRUNTIME_NPU_TIMEOUT_MS) and the dump of device memory after
  // each run (NQRUNTIME_DEV_DUMP_DDR_BIN).
  struct Settings {
    uint64_t timeoutNs = kDefaultTimeoutNs;
    bool timeoutOverridden = false;
    bool dumpEnabled = false;
    int32_t dumpDelayMs = 0;
    std::string dumpDirectory;
  };
  // Reads them, saying a value it does not take in one line; a launch reads
  // them once for all its watchdogs. A time-out whose nanoseconds overflow
  // 64 bits ends the process.
  static Settings readSettings();

  // Drives cores[index] (its own core) with the others of `cores` in the
  // global modes. Every look-up into the hardware description, the bundles'
  // address tables and RMEM ids happens here; what a bundle lacks is kept and
  // fails its tasks later with one error line.
  NPUWatchdog(ModelImpl& model, AcceleratorImpl& accelerator, CoreMode coreMode, std::vector<CoreId> cores,
              size_t index, Settings settings);
  ~NPUWatchdog();
  NPUWatchdog(const NPUWatchdog&) = delete;
  NPUWatchdog& operator=(const NPUWatchdog&) = delete;

  // Runs every run of the task on the core the caller has locked and unlocks
  // it after the last run. `ioSlot` is the I/O slot of this watchdog that the
  // caller holds for the task's chunk (takeIoSlot); without it a task that
  // needs one holds a free one for its own runs, and fails when every slot
  // is held. OK also when the task failed on its inputs, its request
  // values or for want of host memory (only the request fails); another
  // status means the model's NPU state is lost. The task's promise is fulfilled either way.
  StatusCode runTask(NPUTask& task, int32_t slot, uint64_t previousLockStamp, uint64_t lockStamp,
                     const IoSlot* ioSlot = nullptr);

  // Whether the task runs in one of the watchdog's I/O slots: not when its
  // inputs went up into an activation slot, nor for a supplementary run or a
  // request on device-resident data.
  static bool needsIoSlot(const NPUTask& task);
  // A free I/O slot, or an empty one when every slot is held. It never waits.
  IoSlot takeIoSlot();
  // The scheduler locked the core and gives it back without a run: when the
  // lock before was this watchdog's own, the core still holds what it loaded.
  // Called by the core's holder.
  void keepCoreState(uint64_t previousLockStamp, uint64_t lockStamp);
  // Whether takeIoSlot would find a slot now.
  bool hasFreeIoSlot() const { return freeIoSlots_.load(std::memory_order_acquire) > 0; }
  // Called after every I/O slot that goes free, without any lock held.
  void setIoSlotFreedHandler(std::function<void()> handler) { ioSlotFreedHandler_ = std::move(handler); }

  StatusCode dispatchInput(NPUTask& task, int32_t run, int32_t slot);
  StatusCode infer(NPUTask& task, int32_t slot);
  // Reads the outputs back and, on the last run, marks them ready; with
  // `readBack` the caller marks them itself when it is true.
  StatusCode retrieveOutput(NPUTask& task, int32_t run, int32_t slot, bool* readBack = nullptr);
  StatusCode unlockCores();
  // Marks ready every output buffer the task's last read-back filled. Reads
  // only what the task owns: it runs after the task's promise is kept.
  void handOverOutputs(const NPUTask& task) const;
  void dumpDDRBin(int32_t delayMs, const std::string& path);

  // Called on a fatal task error before the task fails, so that the owner
  // stops taking requests before the failed request returns.
  void setFatalErrorHandler(std::function<void()> handler) { fatalErrorHandler_ = std::move(handler); }

  CoreId coreId() const { return coreId_; }
  CoreMode coreMode() const { return coreMode_; }
  const std::vector<CoreId>& cores() const { return cores_; }
  // The wait time-out in nanoseconds.
  uint64_t timeoutNs() const { return settings_.timeoutOverridden ? settings_.timeoutNs : kDefaultTimeoutNs; }
  bool dumpEnabled() const { return settings_.dumpEnabled; }
  int32_t dumpDelayMs() const { return settings_.dumpDelayMs; }
  const std::string& dumpDirectory() const { return settings_.dumpDirectory; }
  int32_t ioSlotCount() const { return slotCount_; }
  // Driver_FailedToAllocateHostMemory when set-up was refused host memory:
  // such a watchdog could never run a task, so launch fails instead.
  StatusCode setupStatus() const {
    return hostMemoryRefused_ ? StatusCode::Driver_FailedToAllocateHostMemory : StatusCode::OK;
  }

 private:
  // The RMEM state of one bundle on this watchdog's own core.
  struct RmemImage {
    void* buffer = nullptr;
    uint64_t size = 0;
    int32_t wordOffset = 0;
    // Empty when the bundle's RMEM can be set up; else why not (logged with
    // the task that needs it).
    std::string broken;
  };
  friend class IoSlot;

  void buildRmemState();
  void releaseRmemBuffers() noexcept;
  void freeIoSlot(int32_t slot);

  StatusCode initRmem(const NPUTask& task, int32_t slot, bool bundleChanged, bool reloadBinary, bool initstartRmem);
  // For a task whose I/O lies in device memory: the bundle's programs
  // relocated to the request's addresses (built once per address list and
  // kept by the model), and the relocated INITSTART loaded into the core.
  StatusCode setInitStartForPinnedMemory(const NPUTask& task);
  // Writes the images that belong to this watchdog's cores (the first only,
  // when asked); `found` says whether one did.
  StatusCode writeImages(const std::vector<CoreImage>& images, bool firstOnly, bool& found);
  // Waits for every core, each failure logged; false when one timed out.
  bool waitCores(int32_t bundle, bool initImem);
  // The host view of one sample of input (output) n of a mapped request at `address`.
  StatusCode mappedView(const NPUTask& task, bool isInput, size_t n, uint64_t address, uint64_t& bytes, void*& view);
  // A mapped request's sample converted straight into (out of) device memory.
  StatusCode uploadMapped(const NPUTask& task, size_t n, size_t m, uint64_t address);
  StatusCode retrieveMapped(const NPUTask& task, size_t n, size_t m, uint64_t address);
  // Device address of input (output) n of sample m in `slot`, or an error
  // line and Model_BrokenZFT when the bundle has no such placement here.
  StatusCode ioAddress(int32_t bundle, bool isInput, size_t n, size_t m, int32_t slot, uint64_t& address) const;
  // The size of one sample of input (output) n of a mapped request in device memory.
  StatusCode mappedSampleBytes(const NPUTask& task, bool isInput, size_t n, uint64_t& bytes) const;
  bool isQuendalFamily() const;
  uint32_t bundleKind(int32_t bundle) const;

  ModelImpl& model_;
  const std::vector<NPUOpDesc>& opDescs_;
  AcceleratorImpl& accelerator_;
  Driver& driver_;
  const CoreMode coreMode_;
  const std::vector<CoreId> cores_;
  const CoreId coreId_;
  // Per bundle: the address tables of bundles of this core mode (else
  // empty); ioBroken_ says why a bundle of this mode has none.
  std::vector<CoreAddressTables> ioTables_;
  std::vector<std::string> ioBroken_;
  // Per bundle: whether an output lies in on-chip memory, which the next
  // holder of the core may overwrite: such outputs are read back before the
  // core is given up.
  std::vector<bool> onChipOutputs_;

  // Lock order of a run: its core, runMutex_, then its chunk's mutex or the
  // model's mMutex (the relocated programs of device-resident data).
  // slotMutex_ is taken alone. Under runMutex_ a run writes RMEM and program
  // images, starts the cores and waits for them, pauses after a time-out when
  // asked (sleepAfterTimeout), and for device-resident data allocates device
  // and host memory and relocates programs; a chunk's inputs are awaited
  // without runMutex_ or the chunk's mutex.
  std::mutex runMutex_;
  int32_t lastSlot_ = -1;

  std::mutex slotMutex_;
  std::vector<bool> ioSlots_;
  int32_t slotCount_ = 1;
  std::atomic<int32_t> freeIoSlots_{1};
  std::function<void()> ioSlotFreedHandler_;

  std::vector<bool> type14Bundles_;
  const Settings settings_;
  int32_t lastBundle_ = -1;

  void* rmemWord_ = nullptr;
  bool hostMemoryRefused_ = false;
  std::vector<RmemImage> rmemImages_;
  std::map<CoreId, uint64_t> rmemBases_;
  std::vector<CoreId> expandedCores_;
  bool hasRequestRmem_ = false;
  // Why RMEM cannot be written on the cores, when some lack a region.
  std::string rmemBasesBroken_;

  std::function<void()> fatalErrorHandler_;
  uint64_t lastLockStamp_ = 0;
  bool coreStateUnknown_ = true;
  bool pinnedImageLoaded_ = false;
  uint64_t pinnedImageId_ = 0;
};

}  // namespace vantorel
