#include "platform/emulated/emulated_pcie.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/env_var.h"
#include "platform/clock.h"
#include "vcommon/log.h"

namespace vantorel::platform {

namespace {

template <typename Record>
std::optional<Record> readRecord(std::span<const uint8_t> bytes) {
  if (bytes.size() < sizeof(Record)) return std::nullopt;
  Record record;
  std::memcpy(&record, bytes.data(), sizeof(Record));
  return record;
}

template <typename Record>
bool writeRecord(std::span<uint8_t> bytes, const Record& record) {
  if (bytes.size() < sizeof(Record)) return false;
  std::memcpy(bytes.data(), &record, sizeof(Record));
  return true;
}

void fail(IoRequest& request) { request.complete(IoOutcome::Failed, 0); }

template <typename Record>
void reply(IoRequest& request, const Record& record) {
  if (writeRecord(request.output(), record)) {
    request.complete(IoOutcome::Ok, sizeof(Record));
  } else {
    fail(request);
  }
}

// A run reply is the request with bit 1 of its first byte telling the outcome.
void replyRun(IoRequest& request, PCIeRunRequest record, bool succeeded) {
  record.command = succeeded ? (record.command | kRunSucceeded) : (record.command & ~kRunSucceeded);
  reply(request, record);
}

std::optional<CardRequest> classify(const IoRequest& request) {
  switch (request.code()) {
    case IOCTL_PCIE_GET_INFO:
      return CardRequest::GetInfo;
    case IOCTL_PCIE_DMA_MAP:
      return CardRequest::DmaMap;
    case IOCTL_PCIE_DMA_UNMAP:
      return CardRequest::DmaUnmap;
    case IOCTL_PCIE_REGISTER: {
      const auto record = readRecord<PCIeRegisterRequest>(request.input());
      if (!record) return std::nullopt;
      if (record->operation == kRegisterRead) return CardRequest::RegisterRead;
      if (record->operation == kRegisterWrite) return CardRequest::RegisterWrite;
      return std::nullopt;
    }
    case IOCTL_PCIE_SMALL_WRITE:
      return CardRequest::SmallWrite;
    case IOCTL_PCIE_DMA_TRANSFER:
      return CardRequest::DmaTransfer;
    case IOCTL_PCIE_RUN: {
      const auto record = readRecord<PCIeRunRequest>(request.input());
      if (!record) return std::nullopt;
      switch (static_cast<RunCommand>(record->command & 3)) {
        case RunCommand::Lock:
          return CardRequest::Lock;
        case RunCommand::Unlock:
          return CardRequest::Unlock;
        case RunCommand::Post:
          return CardRequest::Post;
        case RunCommand::Wait:
          return CardRequest::Wait;
      }
      return std::nullopt;
    }
    case IOCTL_PCIE_ALLOC_DEVICE_MEMORY:
      return CardRequest::Alloc;
    case IOCTL_PCIE_FREE_DEVICE_MEMORY:
      return CardRequest::Free;
    default:
      return std::nullopt;
  }
}

// Cores are numbered cluster * 5 + bit, bit 4 being the cluster's global core.
constexpr int kBitsPerCluster = 5;
constexpr int coreIndex(int cluster, int bit) { return cluster * kBitsPerCluster + bit; }
constexpr bool validMasks(const std::array<uint8_t, 2>& masks) {
  return ((masks[0] | masks[1]) & ~kFullClusterMask) == 0;
}

template <typename Fn>
void forEachCore(const std::array<uint8_t, 2>& masks, Fn&& fn) {
  for (int cluster = 0; cluster < 2; ++cluster) {
    for (int bit = 0; bit < kBitsPerCluster; ++bit) {
      if ((masks[cluster] >> bit) & 1) fn(coreIndex(cluster, bit));
    }
  }
}

constexpr uint64_t kNoAddress = std::numeric_limits<uint64_t>::max();

uint64_t alignUp(uint64_t value) {
  constexpr uint64_t kMask = kCardAllocationAlignment - 1;
  return value > kNoAddress - kMask ? kNoAddress : (value + kMask) & ~kMask;
}

bool fitsAbove(uint64_t address, uint64_t size) { return size <= kNoAddress - address; }

std::vector<PluggedCard>& environmentCards() {
  static std::vector<PluggedCard> cards;
  return cards;
}

}  // namespace

EmulatedPcieCard::EmulatedPcieCard(std::string path, const CardSpec& spec)
    : path_(std::move(path)), spec_(spec), worker_([this] { workerLoop(); }) {}

EmulatedPcieCard::~EmulatedPcieCard() {
  unplug();
  std::lock_guard join(join_mutex_);
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }
}

void EmulatedPcieCard::unplug() {
  {
    Lock lock(mutex_);
    if (plugged_) {
      plugged_ = false;
      auto pending = std::move(pending_);
      pending_.clear();
      lock_queue_.clear();
      events_.clear();
      for (auto& entry : pending) fail(*entry.second.request);
    }
  }
  events_cv_.notify_all();
  detachDeviceNode(path_, this);
  std::lock_guard join(join_mutex_);
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void EmulatedPcieCard::workerLoop() {
  Lock lock(mutex_);
  while (plugged_) {
    if (events_.empty()) {
      events_cv_.wait(lock);
      continue;
    }
    const int64_t due = events_.begin()->first;
    const int64_t now = monotonicNowNs();
    if (due > now) {
      events_cv_.wait_for(lock, std::chrono::nanoseconds(due - now));
      continue;
    }
    auto event = std::move(events_.begin()->second);
    events_.erase(events_.begin());
    lock.unlock();
    event();
    lock.lock();
  }
}

void EmulatedPcieCard::schedule(std::chrono::nanoseconds after, std::function<void()> event) {
  events_.emplace(monotonicNowNs() + after.count(), std::move(event));
  events_cv_.notify_all();
}

void EmulatedPcieCard::park(uint64_t file, const std::shared_ptr<IoRequest>& request, Parked where, int core) {
  pending_.emplace(request.get(), Pending{request, file, where, core});
}

int EmulatedPcieCard::open(ShareMode mode, uint64_t& fileId) {
  Lock lock(mutex_);
  if (!plugged_) return ENOENT;
  if (mode == ShareMode::Exclusive) {
    for (const auto& [id, other] : files_) {
      if (other == ShareMode::Exclusive) return EBUSY;
    }
  }
  fileId = next_file_++;
  files_.emplace(fileId, mode);
  return 0;
}

void EmulatedPcieCard::close(uint64_t fileId) {
  Lock lock(mutex_);
  files_.erase(fileId);
  // Like a driver cleaning up after a process: its mappings, memory and locks go.
  std::erase_if(mappings_, [&](const auto& entry) { return entry.second.file == fileId; });
  std::erase_if(allocations_, [&](const auto& entry) { return entry.second.file == fileId; });
  std::erase_if(grants_, [&](const Grant& grant) { return grant.file == fileId; });
  std::vector<std::shared_ptr<IoRequest>> aborted;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.file == fileId) {
      aborted.push_back(it->second.request);
      std::erase(lock_queue_, it->first);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& request : aborted) request->complete(IoOutcome::Aborted, 0);
  serveLockQueue();
}

void EmulatedPcieCard::submit(uint64_t fileId, const std::shared_ptr<IoRequest>& request) {
  Lock lock(mutex_);
  if (log_requests_) {
    const auto input = request->input();
    request_log_.push_back({request->code(), {input.begin(), input.end()}});
  }
  const auto kind = classify(*request);
  if (!plugged_ || !files_.contains(fileId) || !kind) {
    fail(*request);
    return;
  }
  const auto knobs = knobs_.find(*kind);
  const CardKnobs k = knobs == knobs_.end() ? CardKnobs{} : knobs->second;
  if (k.neverComplete) {
    park(fileId, request, Parked::Knob);
    return;
  }
  const auto handle = [this, fileId, request, kind = *kind, k](Lock& held) {
    if (k.fail) {
      fail(*request);
    } else if (k.shortCount) {
      request->complete(IoOutcome::Ok, *k.shortCount);
    } else {
      execute(held, fileId, request, kind);
    }
  };
  if (k.delay.count() > 0) {
    park(fileId, request, Parked::Delayed);
    schedule(k.delay, [this, request, handle] {
      Lock held(mutex_);
      const auto it = pending_.find(request.get());
      if (it == pending_.end() || it->second.where != Parked::Delayed) return;
      pending_.erase(it);
      handle(held);
    });
    return;
  }
  handle(lock);
}

void EmulatedPcieCard::cancel(uint64_t, const std::shared_ptr<IoRequest>& request) {
  Lock lock(mutex_);
  const auto it = pending_.find(request.get());
  if (it == pending_.end()) return;
  std::erase(lock_queue_, it->first);
  pending_.erase(it);
  request->complete(IoOutcome::Aborted, 0);
}

void EmulatedPcieCard::execute(Lock& lock, uint64_t file, const std::shared_ptr<IoRequest>& request,
                               CardRequest kind) {
  switch (kind) {
    case CardRequest::GetInfo:
      return getInfo(*request);
    case CardRequest::DmaMap:
      return dmaMap(file, *request);
    case CardRequest::DmaUnmap:
      return dmaUnmap(file, *request);
    case CardRequest::RegisterRead:
      return registerAccess(*request, false);
    case CardRequest::RegisterWrite:
      return registerAccess(*request, true);
    case CardRequest::SmallWrite:
      return smallWrite(lock, *request);
    case CardRequest::DmaTransfer:
      return dmaTransfer(lock, file, *request);
    case CardRequest::Lock:
      return lockCores(file, request);
    case CardRequest::Unlock:
      return unlockCores(file, *request);
    case CardRequest::Post:
      return post(file, *request);
    case CardRequest::Wait:
      return wait(file, request);
    case CardRequest::Alloc:
      return allocate(file, *request);
    case CardRequest::Free:
      return freeMemory(file, *request);
  }
}

void EmulatedPcieCard::getInfo(IoRequest& request) {
  PCIeDriverInfo info;
  info.mainVendorId = spec_.vendorId;
  info.mainDeviceId = spec_.deviceId;
  info.subVendorId = spec_.subsystemVendorId;
  info.subDeviceId = static_cast<uint16_t>(((spec_.revision & 0xf) << 12) | ((spec_.firmware & 0xf) << 8) |
                                           spec_.subsystemDeviceLow);
  info.pcieGeneration = spec_.pcieGeneration;
  info.pcieLanes = spec_.pcieLanes;
  info.driverMajor = spec_.driverMajor;
  info.driverMinor = spec_.driverMinor;
  info.driverPatch = spec_.driverPatch;
  info.interfaceRevision = spec_.interfaceRevision;
  info.requiredFirmware = spec_.requiredFirmware & 0xf;
  reply(request, info);
}

void EmulatedPcieCard::dmaMap(uint64_t file, IoRequest& request) {
  auto mapping = readRecord<PCIeDmaMapping>(request.input());
  if (!mapping || mapping->hostAddress == 0 || request.output().size() < sizeof(PCIeDmaMapping)) {
    return fail(request);
  }
  mapping->handle = next_handle_++;
  mappings_.emplace(mapping->handle, Mapping{file, mapping->hostAddress, mapping->length});
  reply(request, *mapping);
}

void EmulatedPcieCard::dmaUnmap(uint64_t file, IoRequest& request) {
  const auto mapping = readRecord<PCIeDmaMapping>(request.input());
  if (!mapping) return fail(request);
  const auto it = mappings_.find(mapping->handle);
  if (it == mappings_.end() || it->second.file != file) return fail(request);
  mappings_.erase(it);
  reply(request, *mapping);
}

void EmulatedPcieCard::registerAccess(IoRequest& request, bool write) {
  const auto record = *readRecord<PCIeRegisterRequest>(request.input());
  if (write) {
    registers_[record.word1] = record.word2;
    register_log_.push_back({true, record.word1, record.word2});
    request.complete(IoOutcome::Ok, sizeof(uint32_t));
    return;
  }
  const auto it = registers_.find(record.word1);
  const uint32_t value = it == registers_.end() ? 0 : it->second;
  register_log_.push_back({false, record.word1, value});
  reply(request, value);
}

void EmulatedPcieCard::smallWrite(Lock& lock, IoRequest& request) {
  const auto record = readRecord<PCIeRegisterRequest>(request.input());
  if (!record || record->operation != kSmallWrite || record->word1 > kSmallWriteMax ||
      request.output().size() < record->word1) {
    return fail(request);
  }
  lock.unlock();
  memory_.write(kSmallWriteWindow | record->word2, request.output().data(), record->word1);
  request.complete(IoOutcome::Ok, record->word1);
}

void EmulatedPcieCard::dmaTransfer(Lock& lock, uint64_t file, IoRequest& request) {
  const auto record = readRecord<PCIeTransferRequest>(request.input());
  if (!record || record->direction > 1 || !fitsAbove(record->deviceAddress, record->length)) {
    return fail(request);
  }
  const auto it = mappings_.find(record->mappingHandle);
  if (it == mappings_.end() || it->second.file != file ||
      uint64_t{record->hostOffset} + record->length > it->second.length) {
    ++violations_;
    return fail(request);
  }
  // The card reaches the mapped host buffer directly, as a DMA engine would.
  auto* host = reinterpret_cast<uint8_t*>(it->second.hostAddress) + record->hostOffset;
  lock.unlock();
  if (record->direction == 1) {
    memory_.write(record->deviceAddress, host, record->length);
  } else {
    memory_.read(record->deviceAddress, host, record->length);
  }
  request.complete(IoOutcome::Ok, record->length);
}

bool EmulatedPcieCard::heldBy(int core, uint64_t file) const {
  return std::any_of(grants_.begin(), grants_.end(), [&](const Grant& grant) {
    return grant.file == file && ((grant.masks[core / kBitsPerCluster] >> (core % kBitsPerCluster)) & 1);
  });
}

EmulatedPcieCard::GrantResult EmulatedPcieCard::tryGrant(uint64_t file, PCIeRunRequest& record) {
  const std::array<uint8_t, 2> asked = {record.masks[0], record.masks[1]};
  if (!validMasks(asked)) return GrantResult::Refused;
  std::array<bool, kCores> held{};
  for (const Grant& grant : grants_) forEachCore(grant.masks, [&](int core) { held[core] = true; });
  const auto clusterFree = [&](int cluster) {
    for (int bit = 0; bit < kBitsPerCluster; ++bit) {
      if (held[coreIndex(cluster, bit)]) return false;
    }
    return true;
  };

  std::array<uint8_t, 2> granted{};
  int unit = -1;  // the core whose previous grant the reply reports; a group counts as its global core
  bool named = false;
  switch (record.modeOrStart & 7) {
    case kLockSingle:
      for (int cluster = 0; cluster < 2 && unit < 0; ++cluster) {
        for (int bit = 0; bit < kBitsPerCluster - 1 && unit < 0; ++bit) {
          if (((asked[cluster] >> bit) & 1) == 0) continue;
          named = true;
          if (!held[coreIndex(cluster, bit)]) {
            granted[cluster] = static_cast<uint8_t>(1u << bit);
            unit = coreIndex(cluster, bit);
          }
        }
      }
      break;
    case kLockCluster:
      for (int cluster = 0; cluster < 2 && unit < 0; ++cluster) {
        if (asked[cluster] == 0) continue;
        named = true;
        if (clusterFree(cluster)) {
          granted[cluster] = kFullClusterMask;
          unit = coreIndex(cluster, kBitsPerCluster - 1);
        }
      }
      break;
    case kLockBoth:
      named = true;
      if (clusterFree(0) && clusterFree(1)) {
        granted = {kFullClusterMask, kFullClusterMask};
        unit = coreIndex(0, kBitsPerCluster - 1);
      }
      break;
    default:
      return GrantResult::Refused;
  }
  if (unit < 0) return named ? GrantResult::Busy : GrantResult::Refused;

  const uint64_t sequence = ++sequence_;
  record.masks[0] = granted[0];
  record.masks[1] = granted[1];
  record.word16 = sequence;
  record.word24 = last_grant_[unit];
  forEachCore(granted, [&](int core) { last_grant_[core] = sequence; });
  grants_.push_back({file, granted, sequence});
  return GrantResult::Granted;
}

void EmulatedPcieCard::lockCores(uint64_t file, const std::shared_ptr<IoRequest>& request) {
  auto record = *readRecord<PCIeRunRequest>(request->input());
  switch (tryGrant(file, record)) {
    case GrantResult::Granted:
      return replyRun(*request, record, true);
    case GrantResult::Refused:
      return replyRun(*request, record, false);
    case GrantResult::Busy:
      park(file, request, Parked::Lock);
      lock_queue_.push_back(request.get());
      return;
  }
}

void EmulatedPcieCard::serveLockQueue() {
  for (auto it = lock_queue_.begin(); it != lock_queue_.end();) {
    const auto entry = pending_.find(*it);
    auto record = *readRecord<PCIeRunRequest>(entry->second.request->input());
    if (tryGrant(entry->second.file, record) != GrantResult::Granted) {
      ++it;
      continue;
    }
    const auto request = entry->second.request;
    pending_.erase(entry);
    it = lock_queue_.erase(it);
    replyRun(*request, record, true);
  }
}

void EmulatedPcieCard::unlockCores(uint64_t file, IoRequest& request) {
  const auto record = *readRecord<PCIeRunRequest>(request.input());
  // The grant that holds every named core goes whole: a lock of both clusters
  // may be given back naming one of them.
  const bool named = (record.masks[0] | record.masks[1]) != 0;
  const auto it = std::find_if(grants_.begin(), grants_.end(), [&](const Grant& grant) {
    return named && grant.file == file && (record.masks[0] & ~grant.masks[0]) == 0 &&
           (record.masks[1] & ~grant.masks[1]) == 0;
  });
  if (it == grants_.end()) {
    ++violations_;
    return replyRun(request, record, false);
  }
  grants_.erase(it);
  replyRun(request, record, true);
  serveLockQueue();
}

void EmulatedPcieCard::post(uint64_t file, IoRequest& request) {
  const auto record = *readRecord<PCIeRunRequest>(request.input());
  const std::array<uint8_t, 2> masks = {record.masks[0], record.masks[1]};
  if (!validMasks(masks) || (masks[0] | masks[1]) == 0) return replyRun(request, record, false);
  bool startable = true;
  forEachCore(masks, [&](int core) {
    if (!heldBy(core, file) || run_state_[core] == RunState::Running) startable = false;
  });
  if (!startable) {
    ++violations_;
    return replyRun(request, record, false);
  }
  forEachCore(masks, [&](int core) { run_state_[core] = RunState::Running; });
  const CardRun run{masks, (record.word16 & 1) != 0, record.modeOrStart};
  replyRun(request, record, true);
  schedule(spec_.runLatency, [this, run] { finishRun(run); });
}

void EmulatedPcieCard::finishRun(const CardRun& run) {
  RunHook hook;
  {
    Lock lock(mutex_);
    if (!plugged_) return;
    hook = hook_;
  }
  if (hook) hook(run, memory_);
  Lock lock(mutex_);
  if (!plugged_) return;
  forEachCore(run.masks, [&](int core) { run_state_[core] = RunState::Done; });
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.where == Parked::Wait && run_state_[it->second.core] == RunState::Done) {
      const auto request = it->second.request;
      it = pending_.erase(it);
      replyRun(*request, *readRecord<PCIeRunRequest>(request->input()), true);
    } else {
      ++it;
    }
  }
}

void EmulatedPcieCard::wait(uint64_t file, const std::shared_ptr<IoRequest>& request) {
  const auto record = *readRecord<PCIeRunRequest>(request->input());
  const int cluster = record.masks[0] & 7;
  const int bit = record.masks[0] >> 3;
  if (cluster > 1 || bit >= kBitsPerCluster) return replyRun(*request, record, false);
  const int core = coreIndex(cluster, bit);
  if (run_state_[core] == RunState::Done) return replyRun(*request, record, true);
  park(file, request, Parked::Wait, core);
}

bool EmulatedPcieCard::rangeFree(uint64_t address, uint64_t size) const {
  if (!fitsAbove(address, size)) return false;
  const uint64_t end = address + size;
  // The first block starting at or after the range's end, and the one before it.
  auto it = allocations_.lower_bound(end);
  if (it == allocations_.begin()) return true;
  --it;
  return it->first + it->second.size <= address;
}

std::optional<uint64_t> EmulatedPcieCard::firstFit(uint64_t from, uint64_t size) const {
  const uint64_t windowEnd = fitsAbove(kCardMemoryBase, spec_.memorySize) ? kCardMemoryBase + spec_.memorySize
                                                                            : kNoAddress;
  uint64_t candidate = alignUp(std::max(from, kCardMemoryBase));
  for (const auto& [start, block] : allocations_) {
    if (!fitsAbove(candidate, size)) return std::nullopt;
    if (start + block.size <= candidate) continue;
    if (start >= candidate + size) break;
    candidate = alignUp(start + block.size);
  }
  if (!fitsAbove(candidate, size) || candidate + size > windowEnd) return std::nullopt;
  return candidate;
}

void EmulatedPcieCard::allocate(uint64_t file, IoRequest& request) {
  auto record = readRecord<PCIeDeviceMemoryRequest>(request.input());
  if (!record) return fail(request);
  const uint64_t size = record->size;
  const uint64_t wanted = record->address;
  const uint64_t windowEnd = kCardMemoryBase + spec_.memorySize;
  std::optional<uint64_t> address;
  if (size != 0) {
    switch (placement_) {
      case AllocPlacement::Honour:
        if (wanted == 0) {
          address = firstFit(kCardMemoryBase, size);
        } else if (wanted >= kCardMemoryBase && fitsAbove(wanted, size) && wanted + size <= windowEnd &&
                   rangeFree(wanted, size)) {
          address = wanted;
        }
        break;
      case AllocPlacement::Elsewhere:
        address = firstFit(kCardMemoryBase, size);
        if (address && wanted != 0 && *address == wanted) address = firstFit(alignUp(wanted + size), size);
        break;
      case AllocPlacement::AtZero:
        if (rangeFree(0, size)) address = 0;
        break;
    }
  }
  if (address) {
    allocations_.emplace(*address, Allocation{file, size});
    record->result = 1;
    record->address = *address;
  } else {
    record->result = 0;
  }
  reply(request, *record);
}

void EmulatedPcieCard::freeMemory(uint64_t file, IoRequest& request) {
  const auto record = readRecord<PCIeDeviceMemoryRequest>(request.input());
  if (!record) return fail(request);
  const auto it = allocations_.find(record->address);
  if (it == allocations_.end() || it->second.file != file) return fail(request);
  allocations_.erase(it);
  reply(request, *record);
}

void EmulatedPcieCard::setKnobs(CardRequest request, const CardKnobs& knobs) {
  Lock lock(mutex_);
  knobs_[request] = knobs;
}

void EmulatedPcieCard::clearKnobs() {
  Lock lock(mutex_);
  knobs_.clear();
  placement_ = AllocPlacement::Honour;
}

void EmulatedPcieCard::setAllocPlacement(AllocPlacement placement) {
  Lock lock(mutex_);
  placement_ = placement;
}

void EmulatedPcieCard::setRunHook(RunHook hook) {
  Lock lock(mutex_);
  hook_ = std::move(hook);
}

void EmulatedPcieCard::dropLocks() {
  Lock lock(mutex_);
  grants_.clear();
  last_grant_.fill(0);
  serveLockQueue();
}

void EmulatedPcieCard::setRequestLog(bool on) {
  Lock lock(mutex_);
  log_requests_ = on;
}

std::vector<LoggedRequest> EmulatedPcieCard::requestLog() const {
  Lock lock(mutex_);
  return request_log_;
}

void EmulatedPcieCard::clearRequestLog() {
  Lock lock(mutex_);
  request_log_.clear();
}

std::vector<RegisterAccess> EmulatedPcieCard::registerLog() const {
  Lock lock(mutex_);
  return register_log_;
}

std::vector<CardGrant> EmulatedPcieCard::grants() const {
  Lock lock(mutex_);
  std::vector<CardGrant> out;
  for (const Grant& grant : grants_) out.push_back({grant.masks, grant.sequence});
  return out;
}

size_t EmulatedPcieCard::mappings() const {
  Lock lock(mutex_);
  return mappings_.size();
}

size_t EmulatedPcieCard::allocations() const {
  Lock lock(mutex_);
  return allocations_.size();
}

size_t EmulatedPcieCard::pendingRequests() const {
  Lock lock(mutex_);
  return pending_.size();
}

size_t EmulatedPcieCard::openFiles() const {
  Lock lock(mutex_);
  return files_.size();
}

uint64_t EmulatedPcieCard::violations() const {
  Lock lock(mutex_);
  return violations_;
}

std::vector<uint8_t> EmulatedPcieCard::peek(uint64_t address, uint64_t length) const {
  std::vector<uint8_t> bytes(length);
  memory_.read(address, bytes.data(), length);
  return bytes;
}

void EmulatedPcieCard::poke(uint64_t address, std::span<const uint8_t> bytes) {
  memory_.write(address, bytes.data(), bytes.size());
}

PluggedCard& PluggedCard::operator=(PluggedCard&& other) noexcept {
  if (this != &other) {
    if (card_) card_->unplug();
    card_ = std::move(other.card_);
  }
  return *this;
}

PluggedCard::~PluggedCard() {
  if (card_) card_->unplug();
}

PluggedCard plug(int pathNumber, const CardSpec& spec) {
  if (pathNumber < 0 || pathNumber >= kMaxPcieCards) {
    SPDLOG_ERROR("No emulated PCIe card can be plugged at path number {}", pathNumber);
    return {};
  }
  plugEnvironmentCards();
  auto card = std::make_shared<EmulatedPcieCard>(pcieDevicePath(pathNumber), spec);
  if (!attachDeviceNode(card->path(), card)) {
    SPDLOG_ERROR("An emulated PCIe card is already present at path number {}", pathNumber);
    return {};
  }
  return PluggedCard(std::move(card));
}

std::shared_ptr<EmulatedPcieCard> card(int pathNumber) {
  plugEnvironmentCards();
  return std::dynamic_pointer_cast<EmulatedPcieCard>(findDeviceNode(pcieDevicePath(pathNumber)));
}

void plugEnvironmentCards() {
  static const bool plugged = [] {
    uint64_t count = 0;
    if (!getEnvUInt64("NQRUNTIME_DEV_EMULATED_PCIE", count) || count == 0) return false;
    if (count > kMaxPcieCards) {
      SPDLOG_WARN("NQRUNTIME_DEV_EMULATED_PCIE={} asks for more than {} cards; {} are present", count, kMaxPcieCards,
                  kMaxPcieCards);
      count = kMaxPcieCards;
    }
    // A run latency lets programs watch a request wait on the card.
    CardSpec spec;
    uint64_t run_us = 0;
    if (getEnvUInt64("NQRUNTIME_DEV_EMULATED_PCIE_RUN_US", run_us)) spec.runLatency = std::chrono::microseconds(run_us);
    for (int n = 0; n < static_cast<int>(count); ++n) {
      auto card = std::make_shared<EmulatedPcieCard>(pcieDevicePath(n), spec);
      // These cards live as long as the process: their request log stays off.
      card->setRequestLog(false);
      if (attachDeviceNode(card->path(), card)) environmentCards().emplace_back(std::move(card));
    }
    return true;
  }();
  (void)plugged;
}

}  // namespace vantorel::platform
