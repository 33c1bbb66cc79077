// The device requests of the simulated service: each request code's answer,
// and the device memory, blocks and slots behind them.
#include "service_impl.h"

namespace vantorel::usb_sim {

bool SimulatedUsbService::Impl::serveRequest(Device& device, const Connection& connection, uint32_t code,
                                             const uint8_t* payload, size_t size, const RequestKnobs& knobs,
                                             std::vector<uint8_t>& reply) {
  const int client = connection.client;
  const uint8_t type = quendal::requestType(code);
  const uint32_t number = quendal::requestNumber(code);
  const uint32_t declared = quendal::payloadSize(code);
  const int expected = expectedPayload(type, number);
  const bool wellFormed = size == declared && (expected < 0 || static_cast<size_t>(expected) == size);
  if (!wellFormed || (type != quendal::kDeviceType && type != quendal::kHostType)) {
    reply = wordReply(kRefused);
    return true;
  }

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
    if (number == 4 || number == 5 || number == 6) {
      const auto request = readRecord<QuendalTransferRequest>(payload);
      uint32_t slot = 0;
      std::lock_guard lock(device.mutex);
      if (device.slots.take(client, number == 6 ? 0 : request.start, slot)) device.changed.notify_all();
    }
    reply = wordReply(*knobs.acknowledgement);
    return true;
  }

  switch (number) {
    case 1:
      return reportVersion(reply);
    case 2:
      return allocateBlock(device, client, payload, reply);
    case 3:
      return releaseBlock(device, payload, reply);
    case 4:
    case 5:
    case 6:
      return transferThroughSlot(device, client, number, payload, reply);
    case 7:
      return postRun(device, payload, reply);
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
      return unlockCore(device, payload, reply);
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

bool SimulatedUsbService::Impl::assignSlot(Device& device, const Connection& connection, const uint8_t* payload,
                                           std::vector<uint8_t>& reply) {
  QuendalSlotRequest request = readRecord<QuendalSlotRequest>(payload);
  const std::optional<uint32_t> slot = grantSlot(device, connection, request.address);
  if (!slot) return false;
  request.slot = *slot;
  reply = recordBytes(request);
  return true;
}

bool SimulatedUsbService::Impl::releaseSlot(Device& device, int client, const uint8_t* payload,
                                            std::vector<uint8_t>& reply) {
  const auto request = readRecord<QuendalSlotRequest>(payload);
  std::lock_guard lock(device.mutex);
  const bool released = device.slots.release(client, request.slot);
  if (released) device.changed.notify_all();
  reply = acknowledgement(released);
  return true;
}

bool SimulatedUsbService::Impl::reportVersion(std::vector<uint8_t>& reply) {
  const uint32_t version[2] = {kServiceVersion, 0};
  reply.assign(reinterpret_cast<const uint8_t*>(version), reinterpret_cast<const uint8_t*>(version) + 8);
  return true;
}

bool SimulatedUsbService::Impl::allocateBlock(Device& device, int client, const uint8_t* payload,
                                              std::vector<uint8_t>& reply) {
  reply = allocate(device, client, readRecord<QuendalAllocRequest>(payload));
  return true;
}

bool SimulatedUsbService::Impl::releaseBlock(Device& device, const uint8_t* payload, std::vector<uint8_t>& reply) {
  reply = acknowledgement(freeBlock(device, readRecord<uint64_t>(payload)));
  return true;
}

bool SimulatedUsbService::Impl::transferThroughSlot(Device& device, int client, uint32_t number, const uint8_t* payload,
                                                    std::vector<uint8_t>& reply) {
  reply = acknowledgement(transfer(device, client, number, readRecord<QuendalTransferRequest>(payload)));
  return true;
}

bool SimulatedUsbService::Impl::postRun(Device& device, const uint8_t* payload, std::vector<uint8_t>& reply) {
  const auto request = readRecord<QuendalCoreRequest>(payload);
  std::chrono::microseconds latency;
  RunHook hook;
  {
    std::lock_guard knobsLock(knobs_mutex_);
    latency = infer_latency_;
    hook = run_hook_;
  }
  bool served = false;
  {
    std::lock_guard lock(device.mutex);
    served = request.cluster == 0 && request.core == 0 && device.locked;
    if (served) {
      device.runPosted = true;
      const auto now = Clock::now();
      device.runEnd = latency >= std::chrono::duration_cast<std::chrono::microseconds>(Clock::time_point::max() - now)
                          ? Clock::time_point::max()
                          : now + latency;
      device.changed.notify_all();
    }
  }
  // Outside the device's lock: the hook reaches the memory through it.
  if (served && hook) hook(device.spec.id);
  reply = acknowledgement(served);
  return true;
}

bool SimulatedUsbService::Impl::waitForRun(Device& device, const Connection& connection, const uint8_t* payload,
                                           std::vector<uint8_t>& reply) {
  const auto request = readRecord<QuendalWaitRequest>(payload);
  if (request.cluster != 0 || request.core != 0) {
    reply = acknowledgement(false);
    return true;
  }
  const auto now = Clock::now();
  const auto budget = std::chrono::milliseconds(std::min<uint64_t>(request.timeoutMs, uint64_t{1} << 40));
  const auto deadline = now + budget;
  std::unique_lock lock(device.mutex);
  for (;;) {
    const auto current = Clock::now();
    if (device.runPosted && current >= device.runEnd) {
      reply = wordReply(kQuendalAcknowledgement);
      return true;
    }
    if (current >= deadline) {
      reply = wordReply(kTimedOut);
      return true;
    }
    const auto wake = device.runPosted ? std::min(device.runEnd, deadline) : deadline;
    if (awaitChange(lock, device, connection, wake) == WaitEnd::Abandoned) return false;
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

bool SimulatedUsbService::Impl::lockCore(Device& device, const Connection& connection, const uint8_t* payload,
                                         std::vector<uint8_t>& reply) {
  QuendalLockRequest request = readRecord<QuendalLockRequest>(payload);
  if (request.selection != 1) {
    request = QuendalLockRequest{0, 0xffff, 0xffff, 0};
    reply = recordBytes(request);
    return true;
  }
  std::unique_lock lock(device.mutex);
  // As long as the holder lives; a holder that goes releases the lock.
  while (device.locked) {
    if (awaitChange(lock, device, connection, Clock::time_point::max()) == WaitEnd::Abandoned) return false;
  }
  device.locked = true;
  device.lockHolder = connection.client;
  device.runPosted = false;
  request = QuendalLockRequest{++device.token, 0, 0, 1};
  reply = recordBytes(request);
  return true;
}

bool SimulatedUsbService::Impl::unlockCore(Device& device, const uint8_t* payload, std::vector<uint8_t>& reply) {
  const auto request = readRecord<QuendalCoreRequest>(payload);
  std::lock_guard lock(device.mutex);
  const bool served = request.cluster == 0 && request.core == 0 && device.locked;
  if (served) {
    device.locked = false;
    device.changed.notify_all();
  }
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
  info.attachment = device.spec.attachment == Attachment::Pcie ? quendal::kPcieCard : quendal::kUsbDevice;
  reply = recordBytes(info);
  return true;
}

bool SimulatedUsbService::Impl::readSnapshot(uint32_t declared, std::vector<uint8_t>& reply) {
  if (declared == 0) {
    reply = acknowledgement(false);
  } else {
    reply.assign(declared, 0);
  }
  return true;
}

bool SimulatedUsbService::Impl::refuseUnsupported(std::vector<uint8_t>& reply) {
  reply = acknowledgement(false);
  return true;
}

std::vector<uint8_t> SimulatedUsbService::Impl::allocate(Device& device, int client, const QuendalAllocRequest& request) {
  AllocAnswer answer;
  {
    std::lock_guard lock(knobs_mutex_);
    answer = alloc_answer_;
  }
  QuendalAllocRequest reply{request.size, 0};
  std::lock_guard lock(device.mutex);
  const uint64_t end = kCmaBase + config_.cmaSize;
  // The first gap of at least `reserved` bytes; `largest` gets the largest gap.
  const auto findRoom = [&](uint64_t reserved, uint64_t& largest) -> std::optional<uint64_t> {
    std::optional<uint64_t> found;
    uint64_t cursor = kCmaBase;
    largest = 0;
    const auto gap = [&](uint64_t gapEnd) {
      const uint64_t room = gapEnd - cursor;
      largest = std::max(largest, room);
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
        reply.address = *device.newestBlock + (answer == AllocAnswer::OverlapLast ? kPage : 0);
        device.extraGrants.insert(reply.address);
      }
      break;
    case AllocAnswer::Normal: {
      if (request.size > config_.cmaSize) {
        refuse();
        break;
      }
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
      device.blocks.emplace(*placed, Block{request.size, reserved, client});
      device.newestBlock = *placed;
      reply.address = *placed;
      break;
    }
  }
  return recordBytes(reply);
}

bool SimulatedUsbService::Impl::freeBlock(Device& device, uint64_t address) {
  std::lock_guard lock(device.mutex);
  const auto extra = device.extraGrants.find(address);
  if (extra != device.extraGrants.end()) {
    device.extraGrants.erase(extra);
    return true;
  }
  const auto block = device.blocks.find(address);
  if (block == device.blocks.end()) return false;
  device.blocks.erase(block);
  if (device.newestBlock == address) device.newestBlock.reset();
  return true;
}

std::optional<uint32_t> SimulatedUsbService::Impl::grantSlot(Device& device, const Connection& connection,
                                                             uint64_t address) {
  {
    std::lock_guard lock(knobs_mutex_);
    if (slot_answer_) return *slot_answer_;
  }
  const auto deadline = Clock::now() + config_.slotWait;
  std::unique_lock lock(device.mutex);
  for (;;) {
    bool regranted = false;
    const uint32_t slot = device.slots.grant(connection.client, address, regranted);
    if (regranted) collisions_++;
    if (slot != SlotTable::kNoSlot) return slot;
    switch (awaitChange(lock, device, connection, deadline)) {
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
                                                                          Device& device,
                                                                          const Connection& connection,
                                                                          Clock::time_point until) {
  if (stopping_ || connection.pipe.peerGone()) return WaitEnd::Abandoned;
  const auto now = Clock::now();
  if (now >= until) return WaitEnd::TimedOut;
  device.changed.wait_until(lock, until - now > kClientCheck ? now + kClientCheck : until);
  return stopping_ ? WaitEnd::Abandoned : WaitEnd::Woken;
}

void SimulatedUsbService::Impl::releaseClient(Device& device, int client) {
  device.slots.releaseClient(client);
  if (device.locked && device.lockHolder == client) {
    device.locked = false;
    device.runPosted = false;
  }
  std::erase_if(device.blocks, [client](const auto& entry) { return entry.second.owner == client; });
  if (device.newestBlock && device.blocks.count(*device.newestBlock) == 0) device.newestBlock.reset();
  device.changed.notify_all();
}

bool SimulatedUsbService::Impl::transfer(Device& device, int client, uint32_t number,
                                         const QuendalTransferRequest& request) {
  std::lock_guard lock(device.mutex);
  const bool onChip = number == 6;
  uint32_t slot = 0;
  if (!device.slots.take(client, onChip ? 0 : request.start, slot, number == 5)) return false;
  // A write's slot is free again for whoever waits for one.
  if (number != 5) device.changed.notify_all();
  if (request.size == 0 || request.size > kSlotSize) return false;
  uint64_t end = 0;
  if (__builtin_add_overflow(request.offset, request.size, &end)) return false;
  uint8_t* slotBytes = device.section.data() + uint64_t{slot} * kSlotSize;
  if (onChip) {
    const uint32_t tag = static_cast<uint32_t>(request.start >> 32);
    if ((request.start & 0xffffffff) != 0 || tag < 1 || tag > kRegionTags || end > kOnChipRegionLimit) return false;
    device.onChip[tag - 1].write(request.offset, slotBytes, request.size);
    return true;
  }
  const auto block = device.blocks.find(request.start);
  if (block == device.blocks.end() || end > block->second.size) return false;
  if (number == 4) {
    device.ddr.write(request.start + request.offset, slotBytes, request.size);
  } else {
    device.ddr.read(request.start + request.offset, slotBytes, request.size);
  }
  return true;
}

}  // namespace vantorel::usb_sim
