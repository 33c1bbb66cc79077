/*
 * Drives ORVIX PCIe NPUs through a system driver client held in ddk_. The scan walks driver path
 * numbers and keeps the PCIe clients of the supported chip revision, numbered in path order;
 * create rescans and opens the path behind a device number. Host DMA buffers and device model
 * blocks are recorded in maps keyed by address under mutex_, so transfers and frees can find their
 * driver objects. Core operations become run requests carrying one mask byte per cluster, and the
 * driver answers into the same request. Lock prepares the core's unlock request and post prepares
 * its wait request, which unlockCore and waitCore later consume.
 */
#include "device/orvix_device.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <numeric>
#include <optional>
#include <span>
#include <string>

#include "core/trace.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// The scan ends after this many consecutive path numbers without a client; a client that is not
// PCIe still resets the count.
constexpr int kMissesEndingScan = 8;
// The largest wait or limit, in milliseconds, that is ever sent to the driver.
constexpr uint32_t kMaxWaitMs = 0xfffffffe;
// A run succeeds only when the driver returns this many bytes: the size of the whole request it
// answers into.
constexpr uint32_t kRunReplyBytes = sizeof(platform::PCIeRunRequest);

using Masks = std::array<uint8_t, 2>;

// Cluster0 and Cluster1 give mask indices 0 and 1; any other value is no cluster.
std::optional<int> clusterIndex(Cluster cluster) {
  switch (cluster) {
    case Cluster::Cluster0:
      return 0;
    case Cluster::Cluster1:
      return 1;
    default:
      return std::nullopt;
  }
}

// Bit of a core in its cluster's mask: Core0..Core3 bits 0 to 3, the global core bit 4.
std::optional<int> coreBit(Core core) {
  switch (core) {
    case Core::Core0:
    case Core::Core1:
    case Core::Core2:
    case Core::Core3:
      return static_cast<int>(core) - static_cast<int>(Core::Core0);
    case Core::GlobalCore:
      return 4;
    default:
      return std::nullopt;
  }
}

// Used only in log text: the two enum values combined by OR.
uint32_t coreNumber(CoreId id) { return static_cast<uint32_t>(id.cluster) | static_cast<uint32_t>(id.core); }

std::string coresText(const std::vector<CoreId>& cores) {
  std::string text = "[";
  for (size_t i = 0; i < cores.size(); ++i) text += fmt::format("{}{:#x}", i == 0 ? "" : ", ", coreNumber(cores[i]));
  return text + "]";
}

// The two mask bytes of `cores`; the first invalid core when there is one.
std::optional<Masks> coreMasks(std::span<const CoreId> cores, CoreId& invalid) {
  Masks masks{};
  for (const CoreId& id : cores) {
    const auto cluster = clusterIndex(id.cluster);
    const auto bit = coreBit(id.core);
    if (!cluster || !bit) {
      invalid = id;
      return std::nullopt;
    }
    // Example: Cluster1/Core2 sets bit 2 of masks[1] (0x04), and Cluster0/GlobalCore sets bit 4 of
    // masks[0] (0x10); a repeated core changes nothing.
    masks[*cluster] |= static_cast<uint8_t>(1u << *bit);
  }
  return masks;
}

// Fills in the command and both masks; callers add the mode, the start value or the flag words.
platform::PCIeRunRequest runRequest(platform::RunCommand command, const Masks& masks) {
  platform::PCIeRunRequest request;
  request.command = static_cast<uint32_t>(command);
  request.masks[0] = masks[0];
  request.masks[1] = masks[1];
  return request;
}

// Needs both the full reply size and the success flag in the command word, because run writes its
// answer into the request.
bool runSucceeded(uint32_t bytes, const platform::PCIeRunRequest& reply) {
  return bytes == kRunReplyBytes && (reply.command & platform::kRunSucceeded) != 0;
}

// Why a run request failed, made without memory: an unlock logs it too.
struct RunFailure {
  // The checks run in this order, so a time-out is recognised before the zero-byte and size cases.
  // The text is cut at 63 characters, which leaves room for the terminator.
  explicit RunFailure(uint32_t bytes) {
    const auto end = bytes == kWaitTimeout ? fmt::format_to_n(text, sizeof(text) - 1, "the driver did not answer in time")
                     : bytes == 0          ? fmt::format_to_n(text, sizeof(text) - 1, "the request failed")
                     : bytes != kRunReplyBytes
                         ? fmt::format_to_n(text, sizeof(text) - 1, "the reply has {} bytes instead of {}", bytes,
                                            kRunReplyBytes)
                         : fmt::format_to_n(text, sizeof(text) - 1, "the driver refused it");
    *end.out = '\0';
  }
  char text[64];
};

// Post and unlock give up after the request time limit; 0 would mean no limit.
uint32_t requestLimitMs() {
  // Example: a limit of 0 or less becomes 1 ms, 2500 ms stays 2500, and anything above the cap
  // becomes the cap.
  const auto ms = pcieRequestTimeLimit().count();
  return static_cast<uint32_t>(std::clamp<int64_t>(ms, 1, kMaxWaitMs));
}

// Example: in Single mode, masks {0x00, 0x04} give Cluster1/Core2, the lowest set bit of the first
// cluster that has one. In the other modes, any bit in a cluster names that cluster's GlobalCore.
// No bit at all gives the error core, which has no slot.
CoreId lockedCore(const platform::PCIeRunRequest& reply, CoreMode mode) {
  for (int cluster = 0; cluster < 2; ++cluster) {
    const uint8_t mask = reply.masks[cluster];
    const Cluster id = cluster == 0 ? Cluster::Cluster0 : Cluster::Cluster1;
    if (mode != CoreMode::Single) {
      if (mask != 0) return {id, Core::GlobalCore};
      continue;
    }
    for (int bit = 0; bit < 4; ++bit) {
      if ((mask >> bit) & 1) return {id, static_cast<Core>(static_cast<int>(Core::Core0) + bit)};
    }
  }
  return {Cluster::Error, Core::Error};
}

}  // namespace

// Each cluster has five slots, so Cluster0 takes 0 to 4 and Cluster1 takes 5 to 9; e.g.
// Cluster1/GlobalCore is 9. The slot indexes the prepared wait and unlock requests.
std::optional<size_t> OrvixDevice::coreSlot(CoreId core) {
  const auto cluster = clusterIndex(core.cluster);
  const auto bit = coreBit(core.core);
  if (!cluster || !bit) return std::nullopt;
  return static_cast<size_t>(*cluster * 5 + *bit);
}

// Rounds up to whole milliseconds and never sends 0, which would mean no limit. For example, 0 ns
// and 1 ns give 1, 1,500,000 ns gives 2, and huge values stop at the cap.
uint32_t waitMilliseconds(uint64_t timeoutNs) {
  if (timeoutNs == 0) return 1;
  const uint64_t ms = timeoutNs / 1'000'000 + (timeoutNs % 1'000'000 != 0 ? 1 : 0);
  return ms > kMaxWaitMs ? kMaxWaitMs : static_cast<uint32_t>(ms);
}

// Only kSupportedRevision is recorded, so the map has at most one key; paths are appended in
// increasing order, which fixes the device numbering.
std::map<uint32_t, std::vector<int>> OrvixDevice::scanByDeviceType() {
  std::map<uint32_t, std::vector<int>> found;
  int misses = 0;
  // The client refuses path numbers of 64 and above, so the scan ends by 71.
  for (int path = 0; misses < kMissesEndingScan; ++path) {
    auto client = createSystemDriver(path, false);
    if (client == nullptr) {
      ++misses;
      continue;
    }
    misses = 0;
    const char* name = client->getName();
    if (name == nullptr || std::strstr(name, "PCIe") == nullptr) continue;
    const uint32_t revision = platform::chipRevision(client->getInfo());
    if (revision == 0) {
      SPDLOG_WARN("orvix#{} is a deprecated orvix-ra device; ignoring.", path);
    } else if (revision == kSupportedRevision) {
      found[revision].push_back(path);
    } else {
      SPDLOG_ERROR("Unknown ORVIX target device {} detected.", revision);
    }
  }
  return found;
}

// Device numbers are positions, not path numbers: paths 0, 2 and 5 give {0, 1, 2}.
std::vector<int> OrvixDevice::getDeviceNumbers(uint32_t revision) {
  const auto found = scanByDeviceType();
  const auto it = found.find(revision);
  std::vector<int> numbers(it == found.end() ? 0 : it->second.size());
  std::iota(numbers.begin(), numbers.end(), 0);
  return numbers;
}

// Rescans so that index i opens the i-th path found now; with paths 0, 2 and 5, index 1 opens path
// 2. A device that the constructor refused is reported as not initialised.
std::unique_ptr<Driver> OrvixDevice::create(uint32_t revision, int index, StatusCode& status) {
  const auto found = scanByDeviceType();
  const auto it = found.find(revision);
  if (it == found.end() || index < 0 || static_cast<size_t>(index) >= it->second.size()) {
    SPDLOG_ERROR("Orvix device #{} not found.", index);
    status = StatusCode::Driver_NotInitialized;
    return nullptr;
  }
  auto device = std::make_unique<OrvixDevice>(it->second[static_cast<size_t>(index)]);
  if (!device->isOpen()) {
    status = StatusCode::Driver_NotInitialized;
    return nullptr;
  }
  status = StatusCode::OK;
  return device;
}

// Repeats the scan's checks on the opened client; on any refusal ddk_ stays empty and the client
// is dropped when the constructor returns.
OrvixDevice::OrvixDevice(int pathNumber) {
  auto client = createSystemDriver(pathNumber, true);
  if (client == nullptr) return;
  const char* name = client->getName();
  if (name == nullptr || std::strstr(name, "PCIe") == nullptr) return;
  const uint32_t revision = platform::chipRevision(client->getInfo());
  if (revision == 0) {
    SPDLOG_ERROR("orvix-ra is not supported on this SDK.");
    return;
  }
  if (revision != kSupportedRevision) {
    SPDLOG_ERROR("Unknown ORVIX target device {} detected.", revision);
    return;
  }
  ddk_ = std::move(client);
}

// Buffers and blocks are returned through ddk_, so they must go before the client is reset. A
// device whose open failed has empty maps, so ddk_ is never used there.
OrvixDevice::~OrvixDevice() {
  {
    std::lock_guard lock(mutex_);
    for (auto& [address, memory] : host_buffers_) memory->release();
    host_buffers_.clear();
    for (auto& [address, block] : device_allocations_) ddk_->freeDeviceMemory(block.record, block.free);
    device_allocations_.clear();
  }
  ddk_.reset();
}

unsigned int OrvixDevice::getPageSize() { return 4096; }

uint64_t OrvixDevice::transfer(bool write, uint64_t base, uint64_t offset, uint64_t length, const void* host) {
  const char* operation = write ? "writeMemoryBuffer" : "readMemoryBuffer";
  TraceScope scope(traceEventRecorder(), TraceCategory{}, write ? "write device" : "read device");
  // A zero length returns 0, which equals the length and so counts as done under the Driver
  // contract.
  if (length == 0) return 0;
  DDKMemory* memory = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Only the start address of a buffer from allocateHostMemory is found; a pointer inside a
    // buffer is refused. The device side is base + offset, and the buffer side is always offset 0.
    const auto it = host_buffers_.find(reinterpret_cast<uint64_t>(host));
    if (it != host_buffers_.end()) memory = it->second;
  }
  if (memory == nullptr) {
    SPDLOG_ERROR("This is not a DMA memory.");
    return 0;
  }
  // The device would otherwise read or write past the buffer.
  if (length > memory->getSize()) {
    SPDLOG_ERROR("{}: {} bytes at device address {:#x} exceed the DMA buffer of {} bytes", operation, length,
                 base + offset, memory->getSize());
    return 0;
  }
  if (!memory->transfer(write, base + offset, 0, length)) {
    SPDLOG_ERROR("{}: the driver did not move {} bytes at device address {:#x}", operation, length, base + offset);
    return 0;
  }
  return length;
}

uint64_t OrvixDevice::writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, const void* source) {
  return transfer(true, base, offset, length, source);
}

uint64_t OrvixDevice::readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, void* destination) {
  return transfer(false, base, offset, length, destination);
}

int OrvixDevice::writeRegister(uint64_t address, uint32_t value) {
  // The client takes register offsets from kRegisterWindow, cut to 32 bits; the return value
  // follows the contract of 4 bytes written or 0.
  if (!ddk_->writeRegister(static_cast<uint32_t>(address - kRegisterWindow), value)) {
    SPDLOG_ERROR("writeRegister: writing {:#x} to register {:#x} failed", value, address);
    return 0;
  }
  return 4;
}

uint32_t OrvixDevice::readRegister(uint64_t address) {
  const auto value = ddk_->readRegister(static_cast<uint32_t>(address - kRegisterWindow));
  // A failed read also returns 0, so a poll of it sees the done bit clear.
  if (!value) {
    SPDLOG_ERROR("readRegister: reading register {:#x} failed", address);
    return 0;
  }
  return *value;
}

StatusCode OrvixDevice::allocateHostMemory(void** out, uint64_t size) {
  *out = nullptr;
  // A size of exactly kMaxDmaBuffer is refused, which is why the logged maximum is one byte less.
  if (size >= kMaxDmaBuffer) {
    SPDLOG_ERROR("allocateHostMemory: {} bytes is beyond the largest DMA buffer ({} bytes)", size, kMaxDmaBuffer - 1);
    return StatusCode::Driver_FailedToAllocateHostMemory;
  }
  // Out of memory, for the buffer or for its records, is a refusal like any other.
  DDKMemory* memory = nullptr;
  try {
    memory = ddk_->allocateDMAMemory(size, kDmaAlignment);
    if (memory != nullptr) {
      std::lock_guard lock(mutex_);
      // If recording throws, the catch below releases the buffer that was just allocated.
      host_buffers_.emplace(reinterpret_cast<uint64_t>(memory->getAddress()), memory);
    }
  } catch (const std::bad_alloc&) {
    if (memory != nullptr) memory->release();
    memory = nullptr;
  }
  if (memory == nullptr) {
    SPDLOG_ERROR("allocateHostMemory: no DMA buffer of {} bytes", size);
    return StatusCode::Driver_FailedToAllocateHostMemory;
  }
  *out = memory->getAddress();
  return StatusCode::OK;
}

StatusCode OrvixDevice::freeHostMemory(void* pointer) {
  DDKMemory* memory = nullptr;
  {
    std::lock_guard lock(mutex_);
    // The entry is removed before the release, so a failed release leaves the buffer untracked,
    // and a second free of it fails.
    const auto it = host_buffers_.find(reinterpret_cast<uint64_t>(pointer));
    if (it == host_buffers_.end()) {
      SPDLOG_ERROR("freeHostMemory: {} is not a DMA buffer of this device", pointer);
      return StatusCode::Driver_FailedToFreeHostMemory;
    }
    memory = it->second;
    host_buffers_.erase(it);
  }
  if (memory->release() < 0) {
    SPDLOG_ERROR("freeHostMemory: the driver did not unmap the DMA buffer {}; its memory is kept until the device closes",
                 pointer);
    return StatusCode::Driver_FailedToFreeHostMemory;
  }
  return StatusCode::OK;
}

StatusCode OrvixDevice::allocateModelMemory(uint64_t size, uint64_t* address, uint64_t wanted) {
  // The block's entry and its free are made before the block is taken, so
  // that nothing can fail between taking it and recording it, and giving it
  // back takes no memory.
  DeviceBlocks::node_type entry;
  try {
    DeviceBlocks scratch;
    // A node extracted from a throwaway map owns its storage, so the later insert into
    // device_allocations_ cannot fail for lack of memory.
    entry = scratch.extract(scratch.emplace(wanted, DeviceBlock{}).first);
  } catch (const std::bad_alloc&) {
  }
  // The prepared free is stored in the node; without it the block could not be given back later.
  if (entry.empty() || (entry.mapped().free = ddk_->prepareFreeDeviceMemory()) == nullptr) {
    SPDLOG_ERROR("allocateModelMemory: no memory to record a block of {} bytes", size);
    return StatusCode::BadAlloc;
  }
  platform::PCIeDeviceMemoryRequest record;
  record.address = wanted;
  record.size = size;
  if (!ddk_->allocateDeviceMemory(record)) {
    SPDLOG_ERROR("allocateModelMemory: the driver allocated no {} bytes at {:#x} (0: any address)", size, wanted);
    return StatusCode::BadAlloc;
  }
  // A block elsewhere than wanted is not the model's memory.
  if (record.address == 0 || (wanted != 0 && record.address != wanted)) {
    platform::PCIeDeviceMemoryRequest placed = record;
    const bool freed = ddk_->freeDeviceMemory(placed, entry.mapped().free);
    SPDLOG_ERROR("allocateModelMemory: the driver placed {} bytes at {:#x} instead of {:#x} (0: any address); {}", size,
                 record.address, wanted, freed ? "the block was freed" : "freeing the block failed");
    return StatusCode::BadAlloc;
  }
  if (address != nullptr) *address = record.address;
  // The node is re-keyed with the real address, which is the key that freeModelMemory and the
  // destructor use.
  entry.key() = record.address;
  entry.mapped().record = record;
  std::lock_guard lock(mutex_);
  device_allocations_.insert(std::move(entry));
  return StatusCode::OK;
}

StatusCode OrvixDevice::freeModelMemory(uint64_t address) {
  DeviceBlocks::node_type entry;
  {
    std::lock_guard lock(mutex_);
    // Extracting under the lock lets only one of two concurrent frees of the same address take the
    // block.
    entry = device_allocations_.extract(address);
    if (entry.empty()) {
      SPDLOG_ERROR("freeModelMemory: {:#x} was not allocated by allocateModelMemory", address);
      return StatusCode::Driver_FailedToFreeModelMemory;
    }
  }
  platform::PCIeDeviceMemoryRequest record = entry.mapped().record;
  if (!ddk_->freeDeviceMemory(record, entry.mapped().free)) {
    // The block stays, with a new free if there is room for one (a request is sent once).
    entry.mapped().free = ddk_->prepareFreeDeviceMemory();
    {
      std::lock_guard lock(mutex_);
      device_allocations_.insert(std::move(entry));
    }
    SPDLOG_ERROR("freeModelMemory: the driver did not free {:#x}; it stays allocated", address);
    return StatusCode::Driver_FailedToFreeModelMemory;
  }
  return StatusCode::OK;
}

StatusCode OrvixDevice::post(const std::vector<CoreId>& cores, const uint32_t* start) {
  const char* operation = start == nullptr ? "postInfer" : "postInferWithStart";
  CoreId invalid;
  // One invalid core refuses the whole post before anything is sent.
  const auto masks = coreMasks(cores, invalid);
  if (!masks) {
    SPDLOG_ERROR("{}: invalid core {:#x}", operation, coreNumber(invalid));
    return StatusCode::Driver_FailedToPostInfer;
  }
  // The waits are made before the run starts (throwing bad_alloc while nothing runs).
  for (const CoreId& core : cores) {
    const auto slot = coreSlot(core);
    // A slot that still holds an unused wait request keeps it; waitCore takes it out.
    if (slot && wait_requests_[*slot] == nullptr) wait_requests_[*slot] = ddk_->prepareRun();
  }
  auto request = runRequest(platform::RunCommand::Post, *masks);
  if (start != nullptr) {
    // A start run sets word16 to 1 and puts the start value in modeOrStart; a plain post leaves
    // both as runRequest made them.
    request.word16 = 1;
    request.modeOrStart = *start;
  }
  const uint32_t bytes = ddk_->run(request, requestLimitMs());
  if (!runSucceeded(bytes, request)) {
    SPDLOG_ERROR("{}: cores {} were not started: {}", operation, coresText(cores), RunFailure(bytes).text);
    return StatusCode::Driver_FailedToPostInfer;
  }
  return StatusCode::OK;
}

StatusCode OrvixDevice::postInfer(const std::vector<CoreId>& cores) { return post(cores, nullptr); }

StatusCode OrvixDevice::postInferWithStart(const std::vector<CoreId>& cores, uint32_t start) {
  return post(cores, &start);
}

StatusCode OrvixDevice::lockCore(const std::vector<CoreId>& candidates, CoreId* locked, CoreMode mode,
                                 uint64_t* previousSequence, uint64_t* sequence) {
  TraceScope scope(traceEventRecorder(), TraceCategory{}, "lock core");
  CoreId invalid;
  const auto masks = coreMasks(candidates, invalid);
  if (!masks) {
    SPDLOG_ERROR("lockCore: invalid core {:#x}", coreNumber(invalid));
    return StatusCode::Driver_FailedToLockCore;
  }
  auto request = runRequest(platform::RunCommand::Lock, *masks);
  // Single locks one core, Multi and Global4 lock a cluster, and Global8 locks both clusters.
  // Global locks both only when each mask byte is kFullClusterMask, and otherwise locks a cluster.
  switch (mode) {
    case CoreMode::Single:
      request.modeOrStart = platform::kLockSingle;
      break;
    case CoreMode::Multi:
    case CoreMode::Global4:
      request.modeOrStart = platform::kLockCluster;
      break;
    case CoreMode::Global:
      request.modeOrStart =
          (*masks)[0] == platform::kFullClusterMask && (*masks)[1] == platform::kFullClusterMask ? platform::kLockBoth
                                                                                               : platform::kLockCluster;
      break;
    case CoreMode::Global8:
      request.modeOrStart = platform::kLockBoth;
      break;
    default:
      SPDLOG_ERROR("Not supported core mode {} for lock core", static_cast<int>(mode));
      return StatusCode::Driver_FailedToLockCore;
  }
  // Its unlock is made with it: giving the core back takes no memory.
  std::shared_ptr<platform::IoRequest> unlock = ddk_->prepareRun();
  // A lock waits for the holder as long as it takes.
  const uint32_t bytes = ddk_->run(request, 0);
  if (!runSucceeded(bytes, request)) {
    SPDLOG_ERROR("lockCore: cores {} in mode {} were not locked: {}", coresText(candidates), static_cast<int>(mode),
                 RunFailure(bytes).text);
    return StatusCode::Driver_FailedToLockCore;
  }
  // The driver's answer fills word16 with this lock's sequence and word24 with the previous
  // lock's; null outputs are skipped.
  if (sequence != nullptr) *sequence = request.word16;
  if (previousSequence != nullptr) *previousSequence = request.word24;
  // The reply names the core the driver locked, which need not be the first candidate.
  const CoreId core = lockedCore(request, mode);
  if (locked != nullptr) *locked = core;
  // Only the core's holder reaches its entry, from here to its unlock.
  if (const auto slot = coreSlot(core)) unlock_requests_[*slot] = std::move(unlock);
  return StatusCode::OK;
}

StatusCode OrvixDevice::unlockCore(CoreId core, CoreMode mode) {
  TraceScope scope(traceEventRecorder(), TraceCategory{}, "unlock core");
  CoreId invalid;
  auto masks = coreMasks({&core, 1}, invalid);
  if (!masks) {
    SPDLOG_ERROR("unlockCore: invalid core {:#x}", coreNumber(invalid));
    return StatusCode::Driver_FailedToUnlockCore;
  }
  uint32_t lockMode = platform::kLockSingle;
  // Global8 unlocks both full clusters, and the cluster modes unlock the whole cluster of `core`.
  // Single, the default branch, unlocks only the core's own bit.
  switch (mode) {
    case CoreMode::Global8:
      *masks = {platform::kFullClusterMask, platform::kFullClusterMask};
      lockMode = platform::kLockBoth;
      break;
    case CoreMode::Multi:
    case CoreMode::Global:
    case CoreMode::Global4:
      (*masks)[core.cluster == Cluster::Cluster0 ? 0 : 1] = platform::kFullClusterMask;
      lockMode = platform::kLockCluster;
      break;
    default:
      break;
  }
  auto request = runRequest(platform::RunCommand::Unlock, *masks);
  request.modeOrStart = lockMode;
  std::shared_ptr<platform::IoRequest> prepared;
  // Moves the prepared unlock out of the slot, so it is sent once; when there is none, run gets an
  // empty pointer.
  if (const auto slot = coreSlot(core)) prepared = std::move(unlock_requests_[*slot]);
  const uint32_t bytes = ddk_->run(request, requestLimitMs(), prepared);
  if (!runSucceeded(bytes, request)) {
    SPDLOG_ERROR("unlockCore: core {:#x} in mode {} was not unlocked: {}", coreNumber(core), static_cast<int>(mode),
                 RunFailure(bytes).text);
    return StatusCode::Driver_FailedToUnlockCore;
  }
  return StatusCode::OK;
}

StatusCode OrvixDevice::syncMappedMemory(uint64_t, uint64_t, uint64_t, bool) { return StatusCode::OK; }

// The status register is not read; the driver waits on the core itself.
bool OrvixDevice::waitCore(CoreId core, uint64_t timeoutNs, uint64_t) {
  const auto cluster = clusterIndex(core.cluster);
  const auto bit = coreBit(core.core);
  if (!cluster || !bit) return false;
  platform::PCIeRunRequest request;
  request.command = static_cast<uint32_t>(platform::RunCommand::Wait);
  // One byte names the core, with the cluster index in the low bits and the core bit shifted by 3;
  // e.g. Cluster1/Core2 gives 1 | (2 << 3) = 0x11.
  request.masks[0] = static_cast<uint8_t>(*cluster | (*bit << 3));
  std::shared_ptr<platform::IoRequest> prepared;
  // Uses the wait request that post prepared for this core and empties the slot, so the next post
  // prepares a new one.
  if (const auto slot = coreSlot(core)) prepared = std::move(wait_requests_[*slot]);
  const uint32_t bytes = ddk_->run(request, waitMilliseconds(timeoutNs), prepared);
  return runSucceeded(bytes, request);
}

bool OrvixDevice::isHardwareDevice() { return true; }

}  // namespace vantorel
