/*
 * Opens an NPU device and manages it until it closes. Creation resolves a device record, maps the
 * caller's number through NQRUNTIME_VISIBLE_DEVICES, opens the driver and builds the hardware
 * description. The object then copies bytes to and from device memory in bounce-buffer pieces and
 * hands out pinned buffers mapped into the host. It also keeps registries of models, task queues,
 * schedulers, pinned buffers and NPU-resident data, all under one recursive mutex. Destruction
 * disposes the models, detaches the cell, frees what pinned buffers and data still hold, and ends
 * the 1 ms timer period.
 */
#include "accelerator/acc_impl.h"
#include "accelerator/npu_data_impl.h"
#include "device/bounce_buffer.h"
#include "device/quendal_device.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include <fmt/format.h>

#include "core/env_var.h"
#include "inference/task/npu_task.h"
#include "inference/task/npu_task_scheduler.h"
#include "model/model_impl.h"
#include "platform/timer_resolution.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// The Orvix register written once an accelerator is opened.
constexpr uint64_t kOrvixSetUpRegister = 0x1030206C;

// Asks the platform for a 1 ms timer period. A nonzero result is only logged, and creation goes
// on.
void initTimerResolution() {
  const unsigned int ret = platform::timeBeginPeriod(1);
  if (ret != 0) SPDLOG_WARN("Failed to call `timeBeginPeriod(1), ret = {}`", ret);
}

// The destructor's counterpart to initTimerResolution. Failure is logged and otherwise ignored.
void finiTimerResolution() {
  const unsigned int ret = platform::timeEndPeriod(1);
  if (ret != 0) SPDLOG_WARN("Failed to call `timeEndPeriod(1), ret = {}`", ret);
}

}  // namespace

// Private: only setUp builds one, once the driver is open and the description exists. The cell
// points at this object, so holders of the cell can reach the accelerator until the destructor
// detaches it.
AcceleratorImpl::AcceleratorImpl(const DeviceConfig& deviceConfig, hwprof::HardwareDescription description,
                                 std::unique_ptr<Driver> openedDriver, int callerDevNo)
    : driver(std::move(openedDriver)),
      devNo(callerDevNo),
      hwDesc(std::move(description)),
      config(deviceConfig),
      cell_(std::make_shared<AcceleratorCell>(this)) {}

std::unique_ptr<AcceleratorImpl> AcceleratorImpl::create(const std::string& name, int devNo, StatusCode& status) {
  // Whatever the scan, the open and the set-up made goes with the exception.
  try {
    // Runs before any failure return, so every path through create has begun the timer period.
    initTimerResolution();
    const DeviceConfig resolved = resolveDeviceConfig(name, status);
    if (status != StatusCode::OK) return nullptr;
    // Resolution failures set the status themselves, and nothing is open yet at that point.
    return createWith(resolved, devNo, status);
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("AcceleratorImpl::create: out of memory while device \"{}\" #{} was opened.", name, devNo);
    status = StatusCode::BadAlloc;
    return nullptr;
  }
}

std::unique_ptr<AcceleratorImpl> AcceleratorImpl::createWith(const DeviceConfig& config, int devNo,
                                                             StatusCode& status) {
  // Checked before the environment is read, so an unsupported configuration fails without
  // consulting NQRUNTIME_VISIBLE_DEVICES.
  status = checkHardwareEmbedded(config);
  if (status != StatusCode::OK) return nullptr;

  // Without the variable, the caller's number is the backend's. With a visible list of {2, 3},
  // devNo 1 opens backend device 3 and devNo 2 is refused.
  int backendDevNo = devNo;
  if (isEnvFlagSet("NQRUNTIME_VISIBLE_DEVICES")) {
    // The positions of the variable name devices of whatever kind is present,
    // so it means nothing once two kinds are.
    if (scanDeviceKinds().size() >= 2) {
      SPDLOG_ERROR("`NQRUNTIME_VISIBLE_DEVICES` is not supported in multiple devices.");
      status = StatusCode::Driver_NotInitialized;
      return nullptr;
    }
    // A list that cannot be obtained is reported as Driver_NotInitialized, not with the list's own
    // status.
    StatusCode listStatus = StatusCode::OK;
    const std::vector<int> visible = getVisibleDevicesFromEnv(listStatus);
    if (listStatus != StatusCode::OK) {
      status = StatusCode::Driver_NotInitialized;
      return nullptr;
    }
    // Checked before indexing. Negative numbers are refused here rather than passed to the
    // backend.
    if (devNo < 0 || static_cast<size_t>(devNo) >= visible.size()) {
      const char* text = std::getenv("NQRUNTIME_VISIBLE_DEVICES");
      SPDLOG_ERROR(
          "Device #{} is not visible (NQRUNTIME_VISIBLE_DEVICES='{}'). Please make sure that "
          "`NQRUNTIME_VISIBLE_DEVICES` is properly set.",
          devNo, text != nullptr ? text : "");
      status = StatusCode::Driver_NotInitialized;
      return nullptr;
    }
    // Only openDevice sees the backend number; the accelerator records the caller's devNo.
    backendDevNo = visible[static_cast<size_t>(devNo)];
  }

  std::unique_ptr<Driver> opened = openDevice(config, backendDevNo, status);
  // openDevice may return null with status still OK. This turns that case into a failure, so a
  // null result never comes with OK.
  if (opened == nullptr) {
    if (status == StatusCode::OK) status = StatusCode::Driver_NotInitialized;
    return nullptr;
  }
  return setUp(config, std::move(opened), devNo, status);
}

// Skips resolution and the visible-device mapping, so devNo is recorded as given. A null driver is
// refused here because setUp dereferences it.
std::unique_ptr<AcceleratorImpl> AcceleratorImpl::createWith(const DeviceConfig& config,
                                                             std::unique_ptr<Driver> driver, int devNo,
                                                             StatusCode& status) {
  status = checkHardwareEmbedded(config);
  if (status != StatusCode::OK) return nullptr;
  if (driver == nullptr) {
    SPDLOG_ERROR("No driver to adopt for device \"{}\" #{}.", config.name, devNo);
    status = StatusCode::Driver_NotInitialized;
    return nullptr;
  }
  return setUp(config, std::move(driver), devNo, status);
}

std::unique_ptr<AcceleratorImpl> AcceleratorImpl::setUp(const DeviceConfig& config, std::unique_ptr<Driver> driver,
                                                        int devNo, StatusCode& status) {
  // Held in an optional so that it can be built inside the try and moved out after it.
  std::optional<hwprof::HardwareDescription> description;
  try {
    description.emplace(std::string(config.hwName));
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Failed to build the hardware description \"{}\": out of memory.", config.hwName);
    status = StatusCode::BadAlloc;
    return nullptr;
  } catch (const std::exception& error) {
    SPDLOG_ERROR("Failed to build the hardware description \"{}\": {}", config.hwName, error.what());
    status = StatusCode::InternalError;
    return nullptr;
  }
  // Written only for the Orvix family, and only after the description was built, so a failed
  // set-up never touches the register.
  if (config.family == DeviceFamily::Orvix) driver->writeRegister(kOrvixSetUpRegister, 0);
  // Uses new rather than std::make_unique because the constructor is private.
  std::unique_ptr<AcceleratorImpl> accelerator(
      new AcceleratorImpl(config, std::move(*description), std::move(driver), devNo));
  status = StatusCode::OK;
  return accelerator;
}

AcceleratorImpl::~AcceleratorImpl() {
  // Models come back into dispose() and leave the registries; the lock is
  // not held meanwhile.
  std::vector<ModelImpl*> placed;
  {
    auto lock = lockRegistries();
    // A copy, because each dispose() call erases from `models` while this loop runs.
    placed = models;
  }
  for (ModelImpl* model : placed) model->dispose();

  // First, so that no pinned buffer calls back into what is being torn down.
  cell_->detach();

  // Entries are swapped out under the lock and handled without it, since waitIdleAndInvalidate
  // waits for the buffer's user.
  std::vector<PinnedEntry> pinned;
  {
    auto lock = lockRegistries();
    if (!pinnedBuffers.empty()) {
      SPDLOG_WARN("Accelerator destroyed with {} pinned memory buffer(s) still alive; they are no longer usable.",
                  pinnedBuffers.size());
    }
    pinned.swap(pinnedBuffers);
  }
  for (const PinnedEntry& entry : pinned) {
    // An expired entry lost its last handle while the cell was being detached:
    // nobody can use it any more, but its device memory is still ours to free.
    if (const std::shared_ptr<PinnedMemoryImpl> buffer = entry.reference.lock()) buffer->waitIdleAndInvalidate();
    // Freed for every entry, live or expired: taking the entry out of the registry makes this loop
    // the owner of its device memory.
    driver->freeModelMemory(entry.deviceAddress);
  }

  std::map<NPUDataImpl*, NPUDataEntry> resident;
  {
    auto lock = lockRegistries();
    if (!npuData.empty()) {
      SPDLOG_WARN("Accelerator destroyed with {} NPU-resident NPUData still alive; they are no longer usable.",
                  npuData.size());
    }
    resident.swap(npuData);
  }
  for (auto& [raw, entry] : resident) {
    // Live data gives its memory back through invalidate, so the frees below are skipped for it.
    if (const std::shared_ptr<NPUDataImpl> data = entry.reference.lock()) {
      data->invalidate(*this);
      continue;
    }
    // Its last handle went while the cell was being detached: the data could
    // not reach this accelerator to give its memory back, so it is freed here.
    if (entry.memory->deviceAddress != 0) driver->freeModelMemory(entry.memory->deviceAddress);
    if (entry.memory->transferBuffer != nullptr) driver->freeHostMemory(entry.memory->transferBuffer);
    // Zeroed so that anything still sharing this NPUDataMemory no longer finds the freed address
    // or buffer.
    entry.memory->deviceAddress = 0;
    entry.memory->transferBuffer = nullptr;
  }

  // Last, after every device free.
  finiTimerResolution();
}

// Host and device share offsets: bytes are read from source + offset + i and written to device
// offset + i of `base`. For example, count 0x250000 makes writes of 0x100000, 0x100000 and 0x50000
// bytes.
StatusCode AcceleratorImpl::loadToNPU(const uint8_t* source, uint64_t base, uint64_t offset, uint64_t count) {
  // Zero bytes returns before any bounce buffer is allocated.
  if (count == 0) return StatusCode::OK;
  BounceBuffer bounce(*driver);
  const StatusCode status = bounce.allocate(kBounceSize);
  if (status != StatusCode::OK) return status;
  for (uint64_t i = 0; i < count; i += kBounceSize) {
    const uint64_t n = std::min(count - i, kBounceSize);
    std::memcpy(bounce.data(), source + offset + i, n);
    const uint64_t written = driver->writeMemoryBuffer(base, offset + i, n, bounce.data());
    // A short write stops the copy at once; pieces already written stay on the device.
    if (written != n) {
      SPDLOG_ERROR("Failed to load to NPU - writeMemoryBuffer wrote {} bytes, expected {} bytes.", written, n);
      return StatusCode::Driver_FailedToWriteMemoryBuffer;
    }
  }
  return StatusCode::OK;
}

// Mirrors loadToNPU: each piece is read into the bounce buffer, then copied to destination +
// offset + i, so destination must span offset + count bytes.
StatusCode AcceleratorImpl::dumpFromNPU(uint8_t* destination, uint64_t base, uint64_t offset, uint64_t count) {
  if (count == 0) return StatusCode::OK;
  BounceBuffer bounce(*driver);
  const StatusCode status = bounce.allocate(kBounceSize);
  if (status != StatusCode::OK) return status;
  for (uint64_t i = 0; i < count; i += kBounceSize) {
    const uint64_t n = std::min(count - i, kBounceSize);
    const uint64_t read = driver->readMemoryBuffer(base, offset + i, n, bounce.data());
    // Returns before the memcpy, so destination holds only the pieces that were read completely.
    if (read != n) {
      SPDLOG_ERROR("Failed to dump From NPU - readMemoryBuffer read {} bytes, expected {} bytes.", read, n);
      return StatusCode::Driver_FailedToReadMemoryBuffer;
    }
    std::memcpy(destination + offset + i, bounce.data(), n);
  }
  return StatusCode::OK;
}

StatusCode AcceleratorImpl::resetNPUMemory(uint64_t base, uint64_t offset, uint64_t count) {
  if (count == 0) return StatusCode::OK;
  // The staging buffer shrinks to count when count is under 1 MiB, and is zeroed once, then
  // written repeatedly. For example, count 0x180000 gives chunk 0x100000 and writes of 0x100000
  // and 0x80000 bytes.
  const uint64_t chunk = std::min(count, kBounceSize);
  BounceBuffer bounce(*driver);
  const StatusCode status = bounce.allocate(chunk);
  if (status != StatusCode::OK) return status;
  std::memset(bounce.data(), 0, chunk);
  for (uint64_t i = 0; i < count; i += chunk) {
    const uint64_t n = std::min(count - i, chunk);
    const uint64_t written = driver->writeMemoryBuffer(base, offset + i, n, bounce.data());
    if (written != n) {
      SPDLOG_ERROR("Failed to reset NPU memory - writeMemoryBuffer wrote {} bytes, expected {} bytes.", written, n);
      return StatusCode::Driver_FailedToWriteMemoryBuffer;
    }
  }
  return StatusCode::OK;
}

template <typename T>
PinnedMemory<T> AcceleratorImpl::allocatePinnedMemory(const std::vector<int64_t>& shape, StatusCode& status) {
  // allocatePinned reports its own failures as unusable handles with the status set; only
  // std::bad_alloc reaches this catch.
  try {
    return PinnedMemoryAccess::wrap<T>(allocatePinned(shape, pinnedDataType<T>(), sizeof(T), status));
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Failed to allocate pinned memory - out of memory");
    status = StatusCode::BadAlloc;
    // A handle without a buffer answers as an unusable one, and needs no memory.
    return PinnedMemoryAccess::wrap<T>(nullptr);
  }
}

// Explicit instantiations matching the extern declarations in the header.
template PinnedMemory<float> AcceleratorImpl::allocatePinnedMemory<float>(const std::vector<int64_t>&, StatusCode&);
template PinnedMemory<uint8_t> AcceleratorImpl::allocatePinnedMemory<uint8_t>(const std::vector<int64_t>&,
                                                                              StatusCode&);

std::shared_ptr<PinnedMemoryImpl> AcceleratorImpl::allocatePinned(const std::vector<int64_t>& shape, DataType type,
                                                                  uint64_t elementSize, StatusCode& status) {
  // Only these kinds map device memory into the host.
  if (config.name != "quendal-ra" && config.name != "quendal-rb") {
    SPDLOG_ERROR("Failed to allocate pinned memory - not supported device");
    status = StatusCode::Model_IsNotSupportedHardware;
    return PinnedMemoryImpl::unusable(shape);
  }
  // size starts at one element and is multiplied by each extent. A float shape [2, 3] gives 4*2*3
  // = 24 bytes, and an empty shape leaves one element.
  uint64_t size = elementSize;
  // Every extent is checked before any product, so a non-positive extent is always reported as
  // such, wherever it sits.
  for (int64_t extent : shape) {
    if (extent < 1) {
      SPDLOG_ERROR("Failed to allocate pinned memory - shape must have positive dimensions, got {}", extent);
      status = StatusCode::Model_ShapeMismatched;
      return PinnedMemoryImpl::unusable(shape);
    }
  }
  for (int64_t extent : shape) {
    // Overflow-checked multiply. The cast keeps each value, because extents are known to be
    // positive here.
    if (__builtin_mul_overflow(size, static_cast<uint64_t>(extent), &size)) {
      SPDLOG_ERROR("Failed to allocate pinned memory - the byte size of shape [{}] exceeds 64 bits",
                   fmt::join(shape, ", "));
      status = StatusCode::Model_ShapeMismatched;
      return PinnedMemoryImpl::unusable(shape);
    }
  }

  uint64_t address = 0;
  StatusCode driverStatus = driver->allocateModelMemory(size, &address, 0);
  if (driverStatus != StatusCode::OK) {
    // A device whose service went away or stopped answering has said why:
    // memory is not what was short.
    if (!serviceGone(*driver)) SPDLOG_ERROR("Failed to allocate pinned memory - not enough memory");
    status = driverStatus;
    return PinnedMemoryImpl::unusable(shape);
  }
  // Reset so that a mapping call which leaves the status untouched counts as success.
  driverStatus = StatusCode::OK;
  void* host = nullptr;
  try {
    host = driver->getMappedHostAddress(address, size, &driverStatus);
  } catch (const std::bad_alloc&) {
    driver->freeModelMemory(address);
    throw;
  }
  if (host == nullptr || driverStatus != StatusCode::OK) {
    SPDLOG_ERROR("Failed to allocate pinned memory - mmap failed");
    driver->freeModelMemory(address);
    // A null mapping with status OK is reported as Driver_WrongBaseAddress, so the caller never
    // gets OK with an unusable handle.
    status = driverStatus != StatusCode::OK ? driverStatus : StatusCode::Driver_WrongBaseAddress;
    return PinnedMemoryImpl::unusable(shape);
  }

  std::shared_ptr<PinnedMemoryImpl> buffer;
  try {
    // Registered before it is returned: releasePinnedMemory finds the buffer by pointer, and the
    // destructor frees its block through this entry.
    buffer = PinnedMemoryImpl::allocated(cell_, shape, address, size, type, host);
    auto lock = lockRegistries();
    pinnedBuffers.push_back({buffer.get(), buffer, address});
  } catch (const std::bad_alloc&) {
    // A buffer that is not registered frees nothing when it goes: its block goes back here.
    buffer.reset();
    driver->freeModelMemory(address);
    throw;
  }
  status = StatusCode::OK;
  return buffer;
}

void AcceleratorImpl::releasePinnedMemory(PinnedMemoryImpl* buffer) {
  uint64_t address = 0;
  {
    auto lock = lockRegistries();
    const auto it = std::find_if(pinnedBuffers.begin(), pinnedBuffers.end(),
                                 [buffer](const PinnedEntry& entry) { return entry.buffer == buffer; });
    // A buffer without an entry (for instance after the destructor took them all) frees nothing,
    // so each block is freed only by whoever removed its entry.
    if (it == pinnedBuffers.end()) return;
    address = it->deviceAddress;
    pinnedBuffers.erase(it);
  }
  // Without the lock: an inference holding the buffer must be able to finish.
  buffer->waitIdleAndInvalidate();
  // What the models prepared for that address goes before its memory: a
  // buffer allocated there next must not find a set that is freed under its run.
  {
    auto lock = lockRegistries();
    // Runs under the lock so that `models` cannot change while it is walked.
    for (ModelImpl* model : models) model->releaseRelocationSetsFor(address);
  }
  driver->freeModelMemory(address);
}

void AcceleratorImpl::registerNPUData(const std::shared_ptr<NPUDataImpl>& data) {
  auto lock = lockRegistries();
  // Keyed by raw pointer, so registering the same data again replaces its entry. The weak
  // reference never keeps the data alive, while the shared one keeps its memory reachable from
  // here.
  npuData[data.get()] = NPUDataEntry{data, data->memory()};
}

void AcceleratorImpl::unregisterNPUData(NPUDataImpl* data) {
  auto lock = lockRegistries();
  // Erasing a pointer that was never registered does nothing.
  npuData.erase(data);
}

size_t AcceleratorImpl::npuDataCount() {
  auto lock = lockRegistries();
  return npuData.size();
}

size_t AcceleratorImpl::pinnedBufferCount() {
  auto lock = lockRegistries();
  return pinnedBuffers.size();
}

std::unique_lock<std::recursive_mutex> AcceleratorImpl::lockRegistries() {
  // A debug build stops here on a task thread. The mutex is recursive, so a method holding it can
  // call another that locks.
  assert(!onTaskThread() && "task threads must not take the accelerator's mutex");
  return std::unique_lock(mutex);
}

StatusCode AcceleratorImpl::dispose(ModelImpl* model) { return removeModel(model, false); }

void AcceleratorImpl::withdraw(ModelImpl* model) { removeModel(model, true); }

// dispose and withdraw differ only in logging. Every registry piece of the model that exists is
// removed even when others are missing. The result is Acc_NoSuchModel if the model is not in
// `models`, otherwise Acc_TaskQueueNotFound if it has no queue, otherwise OK when a scheduler was
// stopped, otherwise Acc_NoSuchModel.
StatusCode AcceleratorImpl::removeModel(ModelImpl* model, bool quiet) {
  auto lock = lockRegistries();
  std::optional<StatusCode> note;
  const auto queue = taskQueues.find(model);
  if (queue != taskQueues.end()) {
    // Closed before it is drained, and the dispatcher join below depends on the queue being closed
    // and empty.
    queue->second->close();
    // Each chunk goes here: none outlives the scheduler it never reached.
    for (NPUTaskChunk chunk; queue->second->tryPop(chunk);) failNPUTasks(chunk);
  } else {
    if (!quiet) SPDLOG_ERROR("Failed to get task queue.");
    note = StatusCode::Acc_TaskQueueNotFound;
  }
  const auto placed = std::find(models.begin(), models.end(), model);
  if (placed == models.end()) {
    if (!quiet) SPDLOG_ERROR("Failed to dispose model.");
    note = StatusCode::Acc_NoSuchModel;
  }

  StatusCode schedulerResult = StatusCode::Acc_NoSuchModel;
  const auto scheduler = schedulers.find(model);
  if (scheduler != schedulers.end()) {
    // The dispatcher ends once its queue is closed and empty.
    scheduler->second->joinDispatcher();
    // Moved out and erased before being destroyed, so the map no longer names the scheduler while
    // its destructor runs.
    std::unique_ptr<NPUTaskScheduler> stopped = std::move(scheduler->second);
    schedulers.erase(scheduler);
    stopped.reset();
    schedulerResult = StatusCode::OK;
  }
  if (queue != taskQueues.end()) taskQueues.erase(queue);
  if (placed != models.end()) models.erase(placed);
  // The model's device blocks go last, after the scheduler that could use them is gone.
  forgetModelMemory(model);
  return note.value_or(schedulerResult);
}

NPUWatchdog* AcceleratorImpl::findModelCoreEntry(ModelImpl* model, CoreId coreId, CoreMode coreMode) {
  auto lock = lockRegistries();
  const auto it = schedulers.find(model);
  if (it == schedulers.end()) return nullptr;
  return it->second->findWatchdog(coreId, coreMode);
}

NPUTaskQueue* AcceleratorImpl::findTaskQueue(ModelImpl* model) {
  auto lock = lockRegistries();
  const auto it = taskQueues.find(model);
  // The queue is owned by taskQueues and goes when removeModel erases it; the pointer is used
  // after the lock is released.
  return it != taskQueues.end() ? it->second.get() : nullptr;
}

void AcceleratorImpl::endRequest(ModelImpl* model, uint64_t requestId) {
  auto lock = lockRegistries();
  const auto it = schedulers.find(model);
  if (it != schedulers.end()) it->second->endRequest(requestId);
}

// All four lookups are made under one lock, so they agree with each other. `memory` stays empty
// when the model has no entry, and holds an empty vector once its blocks were released.
AcceleratorImpl::Registration AcceleratorImpl::registration(ModelImpl* model) {
  auto lock = lockRegistries();
  Registration result;
  result.placed = std::find(models.begin(), models.end(), model) != models.end();
  result.hasTaskQueue = taskQueues.count(model) != 0;
  result.hasScheduler = schedulers.count(model) != 0;
  if (const auto it = modelMemory.find(model); it != modelMemory.end()) result.memory = it->second;
  return result;
}

size_t AcceleratorImpl::placedModelCount() {
  auto lock = lockRegistries();
  return models.size();
}

// Plain forwarders, called without the registry lock.
StatusCode AcceleratorImpl::allocateHostMemory(void** out, uint64_t size) { return driver->allocateHostMemory(out, size); }

StatusCode AcceleratorImpl::freeHostMemory(void* pointer) { return driver->freeHostMemory(pointer); }

StatusCode AcceleratorImpl::allocateModelMemory(uint64_t size, uint64_t* address, uint64_t wanted) {
  return driver->allocateModelMemory(size, address, wanted);
}

StatusCode AcceleratorImpl::freeModelMemory(uint64_t address) { return driver->freeModelMemory(address); }

}  // namespace vantorel
