// The device requests of the simulated service: each request code's answer,
// and the device memory, blocks and slots behind them.
#include "service_impl.h"
#include "vcommon/log.h"

namespace vantorel::usb_sim {

namespace {

// A request on what another client holds: the client hears the refusal a
// request on nothing held gets, and the service says who asked for what.
void refuseForeign(const char* function, int client, const std::string& what, const Device& device, int holder,
                   const char* holding) {
  // Logged only; the caller still answers with the plain refusal word, so the client learns
  // nothing about the holder.
  SPDLOG_ERROR("{}: client {} may not {} of QUENDAL device {}: client {} {}; refused", function, client, what,
               device.spec.name, holder, holding);
}

// Whether the request names core 0 and the client holds its lock; `other`
// gets the holder when another client does. The device's lock is held.
bool holdsCore(const Device& device, const QuendalCoreRequest& request, int client, std::optional<int>& other) {
  // `other` is set only when core 0 is locked by a different client; an unlocked core or another
  // core leaves it empty, and no refusal is logged.
  if (request.cluster != 0 || request.core != 0 || !device.locked) return false;
  if (device.lockHolder != client) other = device.lockHolder;
  return device.lockHolder == client;
}

}  // namespace

// Decodes type, number and declared payload size from the code, refuses malformed requests, and
// dispatches to one handler per request; only a handler that gives up its wait returns false,
// which means no reply is sent.
bool SimulatedUsbService::Impl::serveRequest(Device& device, Connection& connection, uint32_t code,
                                             const uint8_t* payload, size_t size, const RequestKnobs& knobs,
                                             std::vector<uint8_t>& reply) {
  const int client = connection.client;
  const uint8_t type = quendal::requestType(code);
  const uint32_t number = quendal::requestNumber(code);
  const uint32_t declared = quendal::payloadSize(code);
  const int expected = expectedPayload(type, number);
  // Well formed means the actual size matches the size the code declares and, where
  // expectedPayload fixes one, that size too: a release-block request (number 3) declaring 4 bytes
  // is refused because 8 are required.
  const bool wellFormed = size == declared && (expected < 0 || static_cast<size_t>(expected) == size);
  // A malformed request still gets an answer (the refusal word), so the return is true.
  if (!wellFormed || (type != quendal::kDeviceType && type != quendal::kHostType)) {
    reply = wordReply(kRefused);
    return true;
  }

  // Host requests are served before the knobs are consulted, so an acknowledgement knob never
  // affects them.
  if (type == quendal::kHostType) {
    switch (number) {
      case 0:
        return reportHostDriverInfo(device, reply);
      case 1:
        return assignSlot(device, connection, payload, reply);
      case 2:
        return releaseSlot(device, client, payload, reply);
      default:
        return refuseUnsupported(reply);
    }
  }

  // A refusal asked for by a knob: the request is not carried out. A transfer
  // has still arrived, so its slot is released.
  if (isAcknowledged(type, number) && knobs.acknowledgement) {
    // The slot is keyed as transfer keys it: 0 for an on-chip write, the block address for DDR.
    if (number == 4 || number == 5 || number == 6) {
      const auto request = readRecord<QuendalTransferRequest>(payload);
      uint32_t slot = 0;
      std::lock_guard lock(device.mutex);
      if (device.slots.take(client, number == 6 ? 0 : request.start, slot)) device.slotFreed.notify_all();
    }
    // The reply is the knob's word exactly, whatever it is.
    reply = wordReply(*knobs.acknowledgement);
    return true;
  }

  switch (number) {
    case 1:
      return reportVersion(reply);
    case 2:
      return allocateBlock(device, client, payload, reply);
    case 3:
      return releaseBlock(device, client, payload, reply);
    case 4:
    case 5:
    case 6:
      return transferThroughSlot(device, client, number, payload, reply);
    case 7:
      return postRun(device, client, payload, reply);
    case 8:
      return waitForRun(device, connection, payload, reply);
    case 9:
      return reportSignalType(reply);
    case 10:
      return reportTemperature(reply);
    case 11:
      return reportNpuClock(reply);
    case 12:
      return lockCore(device, connection, payload, reply);
    case 13:
      return unlockCore(device, client, payload, reply);
    case 14:
      return reportMonitorInfo(reply);
    case 15:
    case 20:
    case 21:
      return acceptWithoutEffect(reply);
    case 19:
      return reportDriverInfo(device, reply);
    case 22:
      return readSnapshot(declared, reply);
    default:
      return refuseUnsupported(reply);
  }
}

bool SimulatedUsbService::Impl::reportHostDriverInfo(Device& device, std::vector<uint8_t>& reply) {
  QuendalHostDriverInfo info{};
  info.hostDriverRevision = device.spec.hostDriverRevision;
  info.requiredNpuDriverRevision = device.spec.requiredNpuDriverRevision;
  reply = recordBytes(info);
  return true;
}

bool SimulatedUsbService::Impl::assignSlot(Device& device, Connection& connection, const uint8_t* payload,
                                           std::vector<uint8_t>& reply) {
  QuendalSlotRequest request = readRecord<QuendalSlotRequest>(payload);
  const std::optional<uint32_t> slot = grantSlot(device, connection, request.address);
  // An abandoned wait sends nothing back; a timed-out wait still answers, with kQuendalNoFreeSlot
  // in the slot field.
  if (!slot) return false;
  request.slot = *slot;
  // The request comes back with only its slot field filled in.
  reply = recordBytes(request);
  return true;
}

bool SimulatedUsbService::Impl::releaseSlot(Device& device, int client, const uint8_t* payload,
                                            std::vector<uint8_t>& reply) {
  const auto request = readRecord<QuendalSlotRequest>(payload);
  std::lock_guard lock(device.mutex);
  // When the table refuses the release, the reply is the refusal word and no waiter is woken.
  const bool released = device.slots.release(client, request.slot);
  if (released) device.slotFreed.notify_all();
  reply = acknowledgement(released);
  return true;
}

bool SimulatedUsbService::Impl::reportVersion(std::vector<uint8_t>& reply) {
  // Eight bytes: the service version followed by a zero word.
  const uint32_t version[2] = {kServiceVersion, 0};
  reply.assign(reinterpret_cast<const uint8_t*>(version), reinterpret_cast<const uint8_t*>(version) + 8);
  return true;
}

bool SimulatedUsbService::Impl::allocateBlock(Device& device, int client, const uint8_t* payload,
                                              std::vector<uint8_t>& reply) {
  reply = allocate(device, client, readRecord<QuendalAllocRequest>(payload));
  return true;
}

bool SimulatedUsbService::Impl::releaseBlock(Device& device, int client, const uint8_t* payload,
                                             std::vector<uint8_t>& reply) {
  reply = acknowledgement(freeBlock(device, client, readRecord<uint64_t>(payload)));
  return true;
}

bool SimulatedUsbService::Impl::transferThroughSlot(Device& device, int client, uint32_t number, const uint8_t* payload,
                                                    std::vector<uint8_t>& reply) {
  reply = acknowledgement(transfer(device, client, number, readRecord<QuendalTransferRequest>(payload)));
  return true;
}

bool SimulatedUsbService::Impl::postRun(Device& device, int client, const uint8_t* payload,
                                        std::vector<uint8_t>& reply) {
  const auto request = readRecord<QuendalCoreRequest>(payload);
  std::chrono::microseconds latency;
  RunHook hook;
  {
    // The latency and hook are copied under the knobs mutex, so a knob change during the hook
    // leaves this run's end time as it was.
    std::lock_guard knobsLock(knobs_mutex_);
    latency = infer_latency_;
    hook = run_hook_;
  }
  bool served = false;
  std::optional<int> holder;
  {
    std::lock_guard lock(device.mutex);
    served = holdsCore(device, request, client, holder);
    if (served) {
      device.runPosted = true;
      const auto now = Clock::now();
      // runEnd is clamped to time_point::max when now + latency would overflow it; with the
      // default 200 µs it is simply now + 200 µs.
      device.runEnd = latency >= std::chrono::duration_cast<std::chrono::microseconds>(Clock::time_point::max() - now)
                          ? Clock::time_point::max()
                          : now + latency;
      // Waits that saw no run posted recompute their wake time from runEnd.
      device.runChanged.notify_all();
    }
  }
  // The foreign-holder log comes after the device mutex is released.
  if (holder) refuseForeign("postRun", client, "run on core 0", device, *holder, "holds it");
  // Outside the device's lock: the hook reaches the memory through it.
  if (served && hook) hook(device.spec.id);
  reply = acknowledgement(served);
  return true;
}

bool SimulatedUsbService::Impl::waitForRun(Device& device, Connection& connection, const uint8_t* payload,
                                           std::vector<uint8_t>& reply) {
  const auto request = readRecord<QuendalWaitRequest>(payload);
  // Only core 0 of cluster 0 exists; any other core is refused at once.
  if (request.cluster != 0 || request.core != 0) {
    reply = acknowledgement(false);
    return true;
  }
  const auto now = Clock::now();
  // The timeout is capped at 2^40 ms so that now + budget cannot overflow the clock.
  const auto budget = std::chrono::milliseconds(std::min<uint64_t>(request.timeoutMs, uint64_t{1} << 40));
  const auto deadline = now + budget;
  std::unique_lock lock(device.mutex);
  // When nobody holds the lock, the wait proceeds with held false, and only a finished run or the
  // deadline ends it.
  if (device.locked && device.lockHolder != connection.client) {
    const int holder = device.lockHolder;
    lock.unlock();
    refuseForeign("waitForRun", connection.client, "wait for the run on core 0", device, holder, "holds it");
    reply = acknowledgement(false);
    return true;
  }
  // The run waited for is one under the lock held now: another lock's run
  // ends nothing of this wait, and a lock that goes before its run has ended
  // leaves nothing to wait for.
  const bool held = device.locked;
  const uint64_t token = device.token;
  // Counted while the device's mutex is held: every way out below holds it.
  struct Waiting {
    size_t& count;
    explicit Waiting(size_t& c) : count(c) { ++count; }
    ~Waiting() { --count; }
  } waiting(device.runWaits);
  for (;;) {
    const auto current = Clock::now();
    // lockCore bumps the token and clears runPosted, so this check comes first: a run under a
    // later lock must not answer a wait begun under an earlier one.
    if (held && device.token != token) {
      reply = acknowledgement(false);
      return true;
    }
    // Checked before the unlock test: unlockCore leaves runPosted set, so a run that finished
    // before its unlock still answers with the acknowledgement.
    if (device.runPosted && current >= device.runEnd) {
      reply = wordReply(kQuendalAcknowledgement);
      return true;
    }
    if (held && !device.locked) {
      reply = acknowledgement(false);
      return true;
    }
    if (current >= deadline) {
      // Replies with the timed-out word, not the refusal.
      reply = wordReply(kTimedOut);
      return true;
    }
    // Wakes at whichever comes first: with a run ending in 200 µs and a 1000 ms timeout, at the
    // run end.
    const auto wake = device.runPosted ? std::min(device.runEnd, deadline) : deadline;
    // A Woken return loops back and re-tests everything, since wake-ups may be spurious.
    if (awaitChange(lock, device.runChanged, connection, wake) == WaitEnd::Abandoned) return false;
  }
}

bool SimulatedUsbService::Impl::reportSignalType(std::vector<uint8_t>& reply) {
  reply = wordReply(kSignalType);
  return true;
}

bool SimulatedUsbService::Impl::reportTemperature(std::vector<uint8_t>& reply) {
  reply = wordReply(kTemperature);
  return true;
}

bool SimulatedUsbService::Impl::reportNpuClock(std::vector<uint8_t>& reply) {
  reply = wordReply(kNpuClockMhz);
  return true;
}

bool SimulatedUsbService::Impl::lockCore(Device& device, Connection& connection, const uint8_t* payload,
                                         std::vector<uint8_t>& reply) {
  QuendalLockRequest request = readRecord<QuendalLockRequest>(payload);
  // Any selection other than 1 is answered with a fixed record and takes no lock.
  if (request.selection != 1) {
    request = QuendalLockRequest{0, 0xffff, 0xffff, 0};
    reply = recordBytes(request);
    return true;
  }
  std::unique_lock lock(device.mutex);
  // As long as the holder lives; a holder that goes releases the lock.
  while (device.locked) {
    // No deadline: only the holder's unlock, its client going, a stop or this connection closing
    // ends the wait.
    if (awaitChange(lock, device.lockFreed, connection, Clock::time_point::max()) == WaitEnd::Abandoned) return false;
  }
  device.locked = true;
  device.lockHolder = connection.client;
  // A run posted under the previous lock no longer counts as finished for anyone waiting now.
  device.runPosted = false;
  // Tokens start at 1 for the first lock, and the reply carries the new token.
  request = QuendalLockRequest{++device.token, 0, 0, 1};
  reply = recordBytes(request);
  return true;
}

bool SimulatedUsbService::Impl::unlockCore(Device& device, int client, const uint8_t* payload,
                                           std::vector<uint8_t>& reply) {
  const auto request = readRecord<QuendalCoreRequest>(payload);
  bool served = false;
  std::optional<int> holder;
  {
    std::lock_guard lock(device.mutex);
    served = holdsCore(device, request, client, holder);
    if (served) {
      // The token and runPosted are left alone; lockCore waiters compete for the lock, and held
      // waitForRun calls see it free.
      device.locked = false;
      device.lockFreed.notify_all();
      device.runChanged.notify_all();
    }
  }
  if (holder) refuseForeign("unlockCore", client, "unlock core 0", device, *holder, "holds it");
  reply = acknowledgement(served);
  return true;
}

bool SimulatedUsbService::Impl::reportMonitorInfo(std::vector<uint8_t>& reply) {
  reply.assign(kMonitorInfoSize, 0);
  return true;
}

bool SimulatedUsbService::Impl::acceptWithoutEffect(std::vector<uint8_t>& reply) {
  reply = acknowledgement(true);
  return true;
}

bool SimulatedUsbService::Impl::reportDriverInfo(Device& device, std::vector<uint8_t>& reply) {
  QuendalNpuDriverInfo info{};
  info.npuDriverRevision = device.spec.npuDriverRevision;
  info.targetWord = device.spec.targetWord;
  // The client learns from this field whether to treat the device as a PCIe card or a USB one.
  info.attachment = device.spec.attachment == Attachment::Pcie ? quendal::kPcieCard : quendal::kUsbDevice;
  reply = recordBytes(info);
  return true;
}

bool SimulatedUsbService::Impl::readSnapshot(uint32_t declared, std::vector<uint8_t>& reply) {
  if (declared == 0) {
    reply = acknowledgement(false);
  } else {
    // The snapshot is as many zero bytes as the request code declares.
    reply.assign(declared, 0);
  }
  return true;
}

bool SimulatedUsbService::Impl::refuseUnsupported(std::vector<uint8_t>& reply) {
  reply = acknowledgement(false);
  return true;
}

std::vector<uint8_t> SimulatedUsbService::Impl::allocate(Device& device, int client,
                                                         const QuendalAllocRequest& request) {
  AllocAnswer answer;
  {
    std::lock_guard lock(knobs_mutex_);
    answer = alloc_answer_;
  }
  // Refusals keep address 0; a Normal refusal sets size to the largest free gap, while a
  // RepeatLast or OverlapLast with no newest block echoes the requested size.
  QuendalAllocRequest reply{request.size, 0};
  std::lock_guard lock(device.mutex);
  // Blocks are placed in [kCmaBase, kCmaBase + cmaSize).
  const uint64_t end = kCmaBase + config_.cmaSize;
  // The first gap of at least `reserved` bytes; `largest` gets the largest gap.
  const auto findRoom = [&](uint64_t reserved, uint64_t& largest) -> std::optional<uint64_t> {
    std::optional<uint64_t> found;
    uint64_t cursor = kCmaBase;
    largest = 0;
    const auto gap = [&](uint64_t gapEnd) {
      const uint64_t room = gapEnd - cursor;
      largest = std::max(largest, room);
      // Only the first gap that fits is kept; later gaps still update largest.
      if (!found && room >= reserved) found = cursor;
    };
    for (const auto& [start, block] : device.blocks) {
      gap(start);
      cursor = start + block.reserved;
    }
    gap(end);
    return found;
  };
  // A refusal says how much could be had at once instead.
  const auto refuse = [&] { findRoom(0, reply.size); };
  switch (answer) {
    case AllocAnswer::Zero:
      refuse();
      break;
    case AllocAnswer::RepeatLast:
    case AllocAnswer::OverlapLast:
      if (device.newestBlock) {
        // No block is created: the reply repeats the newest block's address, or points one page
        // inside it.
        reply.address = *device.newestBlock + (answer == AllocAnswer::OverlapLast ? kPage : 0);
        // Recorded so this client's later free of the address is absorbed instead of freeing the
        // real block.
        device.extraGrants.emplace(reply.address, client);
      }
      break;
    case AllocAnswer::Normal: {
      if (request.size > config_.cmaSize) {
        refuse();
        break;
      }
      // At least one page, rounded up: size 1 reserves 4096, size 4097 reserves 8192, and size 0
      // reserves 4096.
      const uint64_t reserved = std::max<uint64_t>(kPage, (request.size + kPage - 1) / kPage * kPage);
      uint64_t largest = 0;
      const std::optional<uint64_t> placed = findRoom(reserved, largest);
      if (!placed) {
        reply.size = largest;
        break;
      }
      // As a kernel driver hands out memory: nothing of an earlier block, of
      // this client or another, shows through.
      device.ddr.zero(*placed, reserved);
      // Stores the unrounded size, which bounds transfers, alongside the reserved span, which
      // bounds placement.
      device.blocks.emplace(*placed, Block{request.size, reserved, client});
      device.newestBlock = *placed;
      reply.address = *placed;
      break;
    }
  }
  return recordBytes(reply);
}

bool SimulatedUsbService::Impl::freeBlock(Device& device, int client, uint64_t address) {
  int owner = 0;
  {
    std::lock_guard lock(device.mutex);
    // An extra grant is matched first, so freeing an address that names both a grant and a real
    // block consumes only the grant.
    const auto extra = device.extraGrants.find({address, client});
    if (extra != device.extraGrants.end()) {
      device.extraGrants.erase(extra);
      return true;
    }
    const auto block = device.blocks.find(address);
    // An unknown address is refused without a log line.
    if (block == device.blocks.end()) return false;
    owner = block->second.owner;
    if (owner == client) {
      // Its pages go back to the system now, not when the address is handed out again.
      device.ddr.zero(address, block->second.reserved);
      device.blocks.erase(block);
      // Clearing it leaves RepeatLast and OverlapLast nothing to hand out until the next
      // allocation.
      if (device.newestBlock == address) device.newestBlock.reset();
      return true;
    }
  }
  refuseForeign("freeBlock", client, fmt::format("free block 0x{:x}", address), device, owner, "allocated it");
  return false;
}

std::optional<uint32_t> SimulatedUsbService::Impl::grantSlot(Device& device, Connection& connection, uint64_t address) {
  {
    std::lock_guard lock(knobs_mutex_);
    // The knob answers a fixed slot without touching the table or waiting.
    if (slot_answer_) return *slot_answer_;
  }
  // The deadline is fixed here, so wake-ups that find no slot do not extend it.
  const auto deadline = Clock::now() + config_.slotWait;
  std::unique_lock lock(device.mutex);
  for (;;) {
    bool regranted = false;
    const size_t free = device.slots.freeCount();
    const uint32_t slot = device.slots.grant(connection.client, address, regranted);
    // A grant can leave more slots free than before; other waiters then get their chance.
    if (device.slots.freeCount() > free) device.slotFreed.notify_all();
    if (regranted) collisions_++;
    if (slot != SlotTable::kNoSlot) return slot;
    // A timed wait woken at its deadline returns Woken; the loop then tries once more, and the
    // next call returns TimedOut without sleeping.
    switch (awaitChange(lock, device.slotFreed, connection, deadline)) {
      case WaitEnd::Abandoned:
        return std::nullopt;
      case WaitEnd::TimedOut:
        return kQuendalNoFreeSlot;
      case WaitEnd::Woken:
        break;
    }
  }
}

SimulatedUsbService::Impl::WaitEnd SimulatedUsbService::Impl::awaitChange(std::unique_lock<std::mutex>& lock,
                                                                          std::condition_variable& condition,
                                                                          Connection& connection,
                                                                          Clock::time_point until) {
  // Registered on the first wait only; from then on a peer that goes ends the wait.
  if (!connection.watched) watch(connection);
  // Tested before sleeping, so a stop or a closed peer seen already returns Abandoned at once.
  if (stopping_ || connection.peerClosed) return WaitEnd::Abandoned;
  if (until == Clock::time_point::max()) {
    // time_point::max means no deadline, so it takes the untimed wait.
    condition.wait(lock);
  } else {
    if (Clock::now() >= until) return WaitEnd::TimedOut;
    condition.wait_until(lock, until);
  }
  // Re-tested after waking, so a stop or closed peer takes precedence over the wake-up.
  return stopping_ || connection.peerClosed ? WaitEnd::Abandoned : WaitEnd::Woken;
}

void SimulatedUsbService::Impl::releaseClient(Device& device, int client) {
  device.slots.releaseClient(client);
  // The lock is dropped only if this client holds it; the token is unchanged, so held waits of
  // other clients end at their !locked test.
  if (device.locked && device.lockHolder == client) {
    device.locked = false;
    device.runPosted = false;
  }
  for (auto block = device.blocks.begin(); block != device.blocks.end();) {
    if (block->second.owner != client) {
      ++block;
      continue;
    }
    // Pages are zeroed here just as freeBlock zeroes them.
    device.ddr.zero(block->first, block->second.reserved);
    block = device.blocks.erase(block);
  }
  std::erase_if(device.extraGrants, [client](const auto& grant) { return grant.second == client; });
  // Reset whenever the newest block no longer exists, whoever owned it.
  if (device.newestBlock && device.blocks.count(*device.newestBlock) == 0) device.newestBlock.reset();
  // Woken waits re-test their conditions: lockCore may now take the lock, and grantSlot may find a
  // freed slot.
  device.wakeAllWaits();
}

bool SimulatedUsbService::Impl::transfer(Device& device, int client, uint32_t number,
                                         const QuendalTransferRequest& request) {
  int owner = 0;
  {
    std::lock_guard lock(device.mutex);
    // Number 6 writes on-chip memory, 4 writes DDR and 5 reads DDR.
    const bool onChip = number == 6;
    uint32_t slot = 0;
    const size_t free = device.slots.freeCount();
    // The slot is taken before any validation below, so a transfer refused for its size or address
    // has still given up its slot.
    if (!device.slots.take(client, onChip ? 0 : request.start, slot, number == 5)) return false;
    // A write's slot is free again for whoever waits for one, as is the slot
    // of a read before this one of the client.
    if (device.slots.freeCount() > free) device.slotFreed.notify_all();
    // Sizes from 1 up to one slot are accepted.
    if (request.size == 0 || request.size > kSlotSize) return false;
    uint64_t end = 0;
    // end is offset + size, and a sum that wraps is refused.
    if (__builtin_add_overflow(request.offset, request.size, &end)) return false;
    // Slots lie back to back in the shared section, each kSlotSize bytes.
    uint8_t* slotBytes = device.section.data() + uint64_t{slot} * kSlotSize;
    if (onChip) {
      const uint32_t tag = static_cast<uint32_t>(request.start >> 32);
      // For on-chip writes the tag sits in the high 32 bits, the low 32 bits must be zero, and the
      // tag runs 1..6: start 0x100000000 selects onChip[0].
      if ((request.start & 0xffffffff) != 0 || tag < 1 || tag > kRegionTags || end > kOnChipRegionLimit) return false;
      device.onChip[tag - 1].write(request.offset, slotBytes, request.size);
      return true;
    }
    const auto block = device.blocks.find(request.start);
    // DDR transfers must name a block's start address exactly; an address inside a block is
    // refused.
    if (block == device.blocks.end()) return false;
    owner = block->second.owner;
    if (owner == client) {
      // The bound is the asked size, not the reserved pages: in a 100-byte block, offset 96 with
      // size 8 gives end 104 and is refused.
      if (end > block->second.size) return false;
      if (number == 4) {
        // A write copies slot bytes into DDR; a read, below, copies DDR into the slot.
        device.ddr.write(request.start + request.offset, slotBytes, request.size);
      } else {
        device.ddr.read(request.start + request.offset, slotBytes, request.size);
      }
      return true;
    }
  }
  const char* verb = number == 4 ? "write into" : "read";
  // Reached only for a block that exists and belongs to another client; owner holds that client.
  refuseForeign("transfer", client, fmt::format("{} block 0x{:x}", verb, request.start), device, owner, "allocated it");
  return false;
}

}  // namespace vantorel::usb_sim
