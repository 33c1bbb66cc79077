#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accelerator/accelerator_cell.h"
#include "accelerator/pinned_memory.h"
#include "device/device_kinds.h"
#include "device/driver.h"
#include "hwprof/hardware_description.h"
#include "nqruntime/accelerator.h"
#include "nqruntime/pinned_memory.h"
#include "nqruntime/status_code.h"
#include "nqruntime/types.h"
#include "platform/process_fork.h"

namespace vantorel {

// The host staging buffer through which device memory is filled and read in pieces.
constexpr uint64_t kBounceSize = 0x100000;

class ModelImpl;
class NPUDataImpl;
class NPUTaskQueue;
struct NPUDataMemory;
class NPUTaskScheduler;
class NPUWatchdog;

// One device allocation made for a placed model: `address` frees it; with
// `size`, placement tells a window another model holds from one the device
// does not have.
struct ModelMemoryBlock {
  CoreId core;
  uint64_t address = 0;
  uint64_t size = 0;
};

// One opened NPU device: its Driver, its kind and hardware description, and
// the registries through which models, pinned buffers and device-resident
// data find each other. Every registry is guarded by `mutex`.
// A forked child's copy is inherited(): it is never used or destroyed there.
class AcceleratorImpl : public platform::ProcessBound {
 public:
  // Resolves `name` and opens device `devNo` of that kind (through
  // NQRUNTIME_VISIBLE_DEVICES when it is set).
  static std::unique_ptr<AcceleratorImpl> create(const std::string& name, int devNo, StatusCode& status);
  // Opens device `devNo` of a given record: the visible-device mapping, the
  // backend open and the set-up that follow resolution.
  static std::unique_ptr<AcceleratorImpl> createWith(const DeviceConfig& config, int devNo, StatusCode& status);
  // Adopts an opened driver as device `devNo` of the record's kind.
  static std::unique_ptr<AcceleratorImpl> createWith(const DeviceConfig& config, std::unique_ptr<Driver> driver,
                                                     int devNo, StatusCode& status);

  AcceleratorImpl(const AcceleratorImpl&) = delete;
  AcceleratorImpl& operator=(const AcceleratorImpl&) = delete;
  // Makes every pinned buffer still alive unusable (waiting for its user) and
  // frees its device memory; the driver goes last.
  ~AcceleratorImpl();

  // Move `count` bytes between host image positions offset.. and device
  // addresses base + offset.. through one bounce buffer of at most 1 MiB.
  StatusCode loadToNPU(const uint8_t* source, uint64_t base, uint64_t offset, uint64_t count);
  StatusCode dumpFromNPU(uint8_t* destination, uint64_t base, uint64_t offset, uint64_t count);
  StatusCode resetNPUMemory(uint64_t base, uint64_t offset, uint64_t count);

  // Model memory of `shape` mapped into the host, on quendal-ra and quendal-rb
  // only. On failure an unusable handle carrying the shape.
  template <typename T>
  PinnedMemory<T> allocatePinnedMemory(const std::vector<int64_t>& shape, StatusCode& status);
  // The last handle of a usable buffer went: wait for its user, free its memory.
  void releasePinnedMemory(PinnedMemoryImpl* buffer);
  // Pinned buffers allocated here and not released yet.
  size_t pinnedBufferCount();

  // Device-resident data that holds memory here. The registry never keeps
  // data alive: it reaches data only while some handle does, and frees
  // itself what data whose last handle went during its destruction still held.
  void registerNPUData(const std::shared_ptr<NPUDataImpl>& data);
  void unregisterNPUData(NPUDataImpl* data);
  size_t npuDataCount();

  // Places a launched model: NPU memory and cores, relocation, program
  // upload, task queue and scheduler (accelerator/placement.cpp). Returns the model's
  // queue, or null with the status; a failure leaves nothing of the model here.
  NPUTaskQueue* setModel(ModelImpl* model, StatusCode& status);
  // Writes the model's payloads of section types 6 and from 8 on to every
  // target placement.
  StatusCode uploadSectionImages(ModelImpl* model);
  // Replaces the model's scheduler by a new one (its queue must be registered).
  StatusCode createScheduler(ModelImpl* model);
  // Removes a placed model: closes and drains its queue, joins and destroys
  // its scheduler, frees its NPU memory.
  StatusCode dispose(ModelImpl* model);
  // The same, silently, for a launch that failed part-way: whatever of the
  // model got registered or allocated goes.
  void withdraw(ModelImpl* model);
  // The watchdog of the model's scheduler for that core and mode, or null.
  NPUWatchdog* findModelCoreEntry(ModelImpl* model, CoreId coreId, CoreMode coreMode);
  // The model's registered queue, or null.
  NPUTaskQueue* findTaskQueue(ModelImpl* model);
  // Tells the model's scheduler that a request has ended (it gives back the
  // request's share of an activation slot); nothing when none is registered.
  void endRequest(ModelImpl* model, uint64_t requestId);

  // What the registries hold for one model, read under the mutex at once.
  struct Registration {
    bool placed = false;  // in `models`
    bool hasTaskQueue = false;
    bool hasScheduler = false;
    std::optional<std::vector<ModelMemoryBlock>> memory;
  };
  Registration registration(ModelImpl* model);
  size_t placedModelCount();

  // Forwarders to the driver: the accelerator is the allocator of host memory
  // pools and of device-resident data.
  StatusCode allocateHostMemory(void** out, uint64_t size);
  StatusCode freeHostMemory(void* pointer);
  StatusCode allocateModelMemory(uint64_t size, uint64_t* address, uint64_t wanted);
  StatusCode freeModelMemory(uint64_t address);

  // The shared way back to this accelerator for objects that may outlive it.
  const std::shared_ptr<AcceleratorCell>& cell() const { return cell_; }

 private:
  // A live pinned buffer: found by its address, reached through the weak
  // reference only while some handle keeps it alive; whoever removes the
  // entry frees its device memory.
  struct PinnedEntry {
    PinnedMemoryImpl* buffer = nullptr;
    std::weak_ptr<PinnedMemoryImpl> reference;
    uint64_t deviceAddress = 0;
  };

  AcceleratorImpl(const DeviceConfig& config, hwprof::HardwareDescription description, std::unique_ptr<Driver> driver,
                  int devNo);

  static std::unique_ptr<AcceleratorImpl> setUp(const DeviceConfig& config, std::unique_ptr<Driver> driver, int devNo,
                                                StatusCode& status);
  // Every registry access goes through here; the task threads must never get
  // here, since dispose joins them while holding the mutex.
  std::unique_lock<std::recursive_mutex> lockRegistries();

  StatusCode removeModel(ModelImpl* model, bool quiet);

  // Placement steps (accelerator/placement.cpp).
  NPUTaskQueue* setRelocatableModel(ModelImpl* model, StatusCode& status);
  NPUTaskQueue* setFixedAddressModel(ModelImpl* model, StatusCode& status);
  NPUTaskQueue* finishPlacement(ModelImpl* model, StatusCode& status);
  StatusCode allocateBlocksContiguous(ModelImpl* model, const std::map<uint64_t, uint64_t>& blocks,
                                      CoreId core, std::map<uint64_t, uint64_t>& relocation);
  StatusCode allocateBlocksSeparately(ModelImpl* model, const std::map<uint64_t, uint64_t>& blocks, CoreId core,
                                      std::map<uint64_t, uint64_t>& relocation);
  // Frees every block recorded for the model and empties its list.
  void releaseModelBlocks(ModelImpl* model);
  // Frees every block recorded for the model and removes its entry.
  void forgetModelMemory(ModelImpl* model);

  std::shared_ptr<PinnedMemoryImpl> allocatePinned(const std::vector<int64_t>& shape, DataType type,
                                                   uint64_t elementSize, StatusCode& status);

  // The members in the order of destruction reversed: the driver goes last.
 public:
  std::unique_ptr<Driver> driver;
  int devNo = -1;  // the caller's number, not the backend's

 private:
  std::recursive_mutex mutex;
  std::vector<ModelImpl*> models;
  std::map<ModelImpl*, std::unique_ptr<NPUTaskQueue>> taskQueues;
  std::map<ModelImpl*, std::unique_ptr<NPUTaskScheduler>> schedulers;
  std::map<ModelImpl*, std::vector<ModelMemoryBlock>> modelMemory;
  std::vector<PinnedEntry> pinnedBuffers;
  struct NPUDataEntry {
    std::weak_ptr<NPUDataImpl> reference;
    std::shared_ptr<NPUDataMemory> memory;
  };
  std::map<NPUDataImpl*, NPUDataEntry> npuData;

 public:
  std::optional<hwprof::HardwareDescription> hwDesc;
  DeviceConfig config;

 private:
  std::shared_ptr<AcceleratorCell> cell_;
};

extern template PinnedMemory<float> AcceleratorImpl::allocatePinnedMemory<float>(const std::vector<int64_t>&,
                                                                                 StatusCode&);
extern template PinnedMemory<uint8_t> AcceleratorImpl::allocatePinnedMemory<uint8_t>(const std::vector<int64_t>&,
                                                                                     StatusCode&);

// The runtime's way from the exported facade to its implementation.
struct AcceleratorAccess {
  static AcceleratorImpl* impl(Accelerator& accelerator) { return accelerator.impl_.get(); }
};

}  // namespace vantorel
