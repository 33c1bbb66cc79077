// The emulated card itself: construction and plugging, timed work, open files,
// and request dispatch, with the info and register requests answered here.

#include "platform/emulated/emulated_pcie.h"

#include <cerrno>
#include <new>

#include "core/env_var.h"
#include "core/runtime_thread.h"
#include "platform/clock.h"
#include "platform/emulated/emulated_pcie_internal.h"
#include "vcommon/log.h"

namespace vantorel::platform {

namespace {

// Maps a request to the kind knobs are keyed by, or nullopt, which submit turns into a failed
// request: for an unknown code, for an input that readRecord yields no record from, or for a
// register operation that is neither read nor write.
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
      // Only the low two bits of the command pick what the run request does; the return after the
      // switch covers a value that matches none of the listed commands.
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

// Never destroyed: unplugging at exit would fail the requests that threads
// still inside a call are waiting on, as if the card had stopped answering.
// A forked child plugs cards of its own.
struct EnvironmentCards {
  // call_once plugs the environment's cards at most once per process, even when several threads
  // reach plugEnvironmentCards at the same time.
  std::once_flag plugged;
  std::vector<PluggedCard> cards;
};
constinit PerProcess<EnvironmentCards> gEnvironmentCards;

// What NQRUNTIME_DEV_EMULATED_PCIE and NQRUNTIME_DEV_EMULATED_PCIE_RUN_US ask for.
struct EnvironmentRequest {
  int count = 0;
  CardSpec spec;
};

// An unset or unreadable variable, or a count of 0, leaves the count at 0 and plugs nothing. A
// count of 100 is cut to kMaxPcieCards, 64, with a warning.
EnvironmentRequest readEnvironmentRequest() {
  EnvironmentRequest request;
  uint64_t count = 0;
  if (!getEnvUInt64("NQRUNTIME_DEV_EMULATED_PCIE", count) || count == 0) return request;
  if (count > kMaxPcieCards) {
    SPDLOG_WARN("NQRUNTIME_DEV_EMULATED_PCIE={} asks for more than {} cards; {} are present", count, kMaxPcieCards,
                kMaxPcieCards);
    count = kMaxPcieCards;
  }
  request.count = static_cast<int>(count);
  // A run latency lets programs watch a request wait on the card.
  uint64_t run_us = 0;
  // Unset, the spec's default latency of 0 stays, so runs complete at once.
  if (getEnvUInt64("NQRUNTIME_DEV_EMULATED_PCIE_RUN_US", run_us)) {
    request.spec.runLatency = std::chrono::microseconds(run_us);
  }
  return request;
}

}  // namespace

// worker_ is declared last, so every member workerLoop touches is built before the thread starts.
EmulatedPcieCard::EmulatedPcieCard(std::string path, const CardSpec& spec)
    : path_(std::move(path)), spec_(spec), worker_(startRuntimeThread([this] { workerLoop(); })) {}

// When the last reference to the card goes away on its own worker, that thread cannot join itself,
// so it is detached instead.
EmulatedPcieCard::~EmulatedPcieCard() {
  unplug();
  std::lock_guard join(join_mutex_);
  if (worker_.runsOnCallingThread()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

void EmulatedPcieCard::unplug() {
  // A forked child's copy: its worker did not come along, and a thread of the
  // parent may have held its lock.
  if (inherited()) return;
  {
    // Clearing events_ drops delayed handlers and run completions not yet run; the requests they
    // would have ended are failed here instead, so each one still completes.
    Lock lock(mutex_);
    if (plugged_) {
      plugged_ = false;
      auto pending = std::move(pending_);
      pending_.clear();
      lock_queue_.clear();
      events_.clear();
      for (auto& entry : pending) fail(*entry.second.request);
      endPlacedWaits([](const Pending&) { return true; }, [](IoRequest& request) { fail(request); });
    }
  }
  // Notified after the lock is released: the worker wakes, sees plugged_ false and leaves its
  // loop, so the join below can return.
  events_cv_.notify_all();
  // Detaching by pointer leaves a different card that has since been plugged at the same path in
  // place.
  detachDeviceNode(path_, this);
  std::lock_guard join(join_mutex_);
  if (!worker_.runsOnCallingThread()) worker_.join();
}

// Runs timed events in due order. Each event runs without the lock because events take mutex_
// themselves, and the lock is taken again before plugged_ is checked. A wait that ends early only
// loops and checks again.
void EmulatedPcieCard::workerLoop() {
  Lock lock(mutex_);
  while (plugged_) {
    if (events_.empty()) {
      events_cv_.wait(lock);
      continue;
    }
    // events_ is ordered by due time, so its first entry runs next; events with equal times run in
    // the order they were scheduled.
    const int64_t due = events_.begin()->first;
    const int64_t now = monotonicNowNs();
    if (due > now) {
      events_cv_.wait_for(lock, std::chrono::nanoseconds(due - now));
      continue;
    }
    // The event is moved out and erased before the lock is dropped, so schedule can insert while
    // it runs without touching this entry.
    auto event = std::move(events_.begin()->second);
    events_.erase(events_.begin());
    lock.unlock();
    event();
    lock.lock();
  }
}

// Called with mutex_ held. The notify wakes the worker so that an earlier event is not missed: a
// worker sleeping 5 ms toward a run completion wakes for a newly scheduled 1 ms delay and waits
// that instead.
void EmulatedPcieCard::schedule(std::chrono::nanoseconds after, std::function<void()> event) {
  events_.emplace(monotonicNowNs() + after.count(), std::move(event));
  events_cv_.notify_all();
}

// A wait for a valid core takes the first empty one of that core's kWaitPlaces places, which
// allocates nothing. A fifth wait on one core, and every other kind of parking, goes into
// pending_, which may allocate.
void EmulatedPcieCard::park(uint64_t file, const std::shared_ptr<IoRequest>& request, Parked where, int core) {
  if (where == Parked::Wait && core >= 0 && core < kCores) {
    for (Pending& place : wait_places_[static_cast<size_t>(core)]) {
      if (place.request == nullptr) {
        place = Pending{request, file, where, core};
        return;
      }
    }
  }
  pending_.emplace(request.get(), Pending{request, file, where, core});
}

// Shared opens succeed whenever the card is plugged. An exclusive open fails with EBUSY only while
// another exclusive file is open; shared files do not block it.
int EmulatedPcieCard::open(ShareMode mode, uint64_t& fileId) {
  Lock lock(mutex_);
  if (!plugged_) return ENOENT;
  if (mode == ShareMode::Exclusive) {
    for (const auto& [id, other] : files_) {
      if (other == ShareMode::Exclusive) return EBUSY;
    }
  }
  // File ids start at 1 and are never reused, so a stale id cannot reach a newer file.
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
  // Completed here, as cancel does, so that closing allocates nothing.
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.file == fileId) {
      // The shared_ptr is moved out before the erase, which keeps the request alive for its
      // completion, and the erase itself returns the next valid iterator.
      const std::shared_ptr<IoRequest> request = std::move(it->second.request);
      std::erase(lock_queue_, it->first);
      it = pending_.erase(it);
      request->complete(IoOutcome::Aborted, 0);
    } else {
      ++it;
    }
  }
  endPlacedWaits([&](const Pending& place) { return place.file == fileId; },
                 [](IoRequest& request) { request.complete(IoOutcome::Aborted, 0); });
  // Locks of other files that queued behind this file's grants may now take the cores it freed.
  serveLockQueue();
}

void EmulatedPcieCard::submit(uint64_t fileId, const std::shared_ptr<IoRequest>& request) {
  Lock lock(mutex_);
  if (log_requests_) {
    // The log only observes: a request it has no room for is served all the same.
    try {
      const auto input = request->input();
      request_log_.push_back({request->code(), {input.begin(), input.end()}});
    } catch (const std::bad_alloc&) {
    }
  }
  // The request is logged before it is checked, so a request that then fails is still observed.
  const auto kind = classify(*request);
  // An unplugged card, an unknown file or an unclassifiable input fails at once; knobs are never
  // consulted.
  if (!plugged_ || !files_.contains(fileId) || !kind) {
    fail(*request);
    return;
  }
  const auto knobs = knobs_.find(*kind);
  // A kind without knobs gets default CardKnobs: no delay, no fault, normal execution.
  const CardKnobs k = knobs == knobs_.end() ? CardKnobs{} : knobs->second;
  if (k.neverComplete) {
    park(fileId, request, Parked::Knob);
    return;
  }
  // handle holds the request by shared_ptr and the knobs by value, so a delayed request is handled
  // with the knobs in force at submit, even if clearKnobs runs in between.
  const auto handle = [this, fileId, request, kind = *kind, k](Lock& held) {
    if (k.fail) {
      fail(*request);
    } else if (k.shortCount) {
      request->complete(IoOutcome::Ok, *k.shortCount);
    } else {
      execute(held, fileId, request, kind);
    }
  };
  // The request is parked as Delayed before the event exists. The event acts only if the request
  // is still parked there, so a cancel, close or unplug in between wins and the event does
  // nothing.
  if (k.delay.count() > 0) {
    park(fileId, request, Parked::Delayed);
    // Without room for the event, the request leaves nothing behind.
    try {
      schedule(k.delay, [this, request, handle] {
        Lock held(mutex_);
        const auto it = pending_.find(request.get());
        if (it == pending_.end() || it->second.where != Parked::Delayed) return;
        pending_.erase(it);
        handle(held);
      });
    } catch (const std::bad_alloc&) {
      // Undoing the parking before rethrowing means a submit that throws leaves nothing behind at
      // the card.
      pending_.erase(request.get());
      throw;
    }
    return;
  }
  handle(lock);
}

// The file id is not used: the request's own pointer finds it in a wait place or in pending_. A
// request that was never parked or has already completed finds neither, and nothing happens.
void EmulatedPcieCard::cancel(uint64_t, const std::shared_ptr<IoRequest>& request) {
  Lock lock(mutex_);
  endPlacedWaits([&](const Pending& place) { return place.request == request; },
                 [](IoRequest& placed) { placed.complete(IoOutcome::Aborted, 0); });
  const auto it = pending_.find(request.get());
  if (it == pending_.end()) return;
  std::erase(lock_queue_, it->first);
  pending_.erase(it);
  request->complete(IoOutcome::Aborted, 0);
}

// Runs with mutex_ held through `lock`. Lock and Wait take the shared_ptr because they may park
// the request; the other kinds get only the request itself.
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
  // Revision goes into bits 12 to 15, firmware into bits 8 to 11, and the low byte comes from the
  // spec. With the defaults: (1 << 12) | (2 << 8) | 0x01 = 0x1201.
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

void EmulatedPcieCard::registerAccess(IoRequest& request, bool write) {
  // classify already checked that this record can be read, so dereferencing it here is sound.
  const auto record = *readRecord<PCIeRegisterRequest>(request.input());
  if (write) {
    registers_[record.word1] = record.word2;
    register_log_.push_back({true, record.word1, record.word2});
    request.complete(IoOutcome::Ok, sizeof(uint32_t));
    return;
  }
  const auto it = registers_.find(record.word1);
  // A register that was never written reads as 0. Reads and writes are both appended to
  // register_log_.
  const uint32_t value = it == registers_.end() ? 0 : it->second;
  register_log_.push_back({false, record.word1, value});
  reply(request, value);
}

PluggedCard& PluggedCard::operator=(PluggedCard&& other) noexcept {
  if (this != &other) {
    // Releasing first unplugs the card this object held, so assigning over a plugged card takes
    // that card off its path.
    release();
    card_ = std::move(other.card_);
  }
  return *this;
}

PluggedCard::~PluggedCard() { release(); }

void PluggedCard::release() {
  // A forked child's copy is handed to abandonIfInherited rather than unplugged.
  if (card_ == nullptr || abandonIfInherited(card_)) return;
  card_->unplug();
  card_.reset();
}

PluggedCard plug(int pathNumber, const CardSpec& spec) {
  if (pathNumber < 0 || pathNumber >= kMaxPcieCards) {
    SPDLOG_ERROR("No emulated PCIe card can be plugged at path number {}", pathNumber);
    return {};
  }
  // Environment cards are plugged first, so a path number the environment has claimed is reported
  // as already present instead of being quietly taken by this card.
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
  // The cast gives null when the node at that path is some other kind of DeviceNode.
  return std::dynamic_pointer_cast<EmulatedPcieCard>(findDeviceNode(pcieDevicePath(pathNumber)));
}

void plugEnvironmentCards() {
  // The variables are read once per process image. gEnvironmentCards gives a forked child its own
  // once_flag and card list, so the child plugs fresh cards using the counts its parent read.
  static const EnvironmentRequest request = readEnvironmentRequest();
  if (request.count == 0) return;
  EnvironmentCards& present = gEnvironmentCards.get();
  std::call_once(present.plugged, [&] {
    for (int n = 0; n < request.count; ++n) {
      auto card = std::make_shared<EmulatedPcieCard>(pcieDevicePath(n), request.spec);
      // These cards live as long as the process: their request log stays off.
      card->setRequestLog(false);
      // When a path is already taken, its card stays, and the new environment card is destroyed at
      // the end of the iteration.
      if (attachDeviceNode(card->path(), card)) present.cards.emplace_back(std::move(card));
    }
  });
}

}  // namespace vantorel::platform
