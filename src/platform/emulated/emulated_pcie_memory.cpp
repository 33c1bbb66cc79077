// Card memory: host buffers mapped for DMA, the transfers and small writes
// that move bytes into and out of device memory, and allocations in it.

#include <algorithm>
#include <limits>

#include "platform/emulated/emulated_pcie.h"
#include "platform/emulated/emulated_pcie_internal.h"

namespace vantorel::platform {

namespace {

// Top of the address space, used as the saturated result of arithmetic that would otherwise wrap.
constexpr uint64_t kNoAddress = std::numeric_limits<uint64_t>::max();

// Rounds up to the allocation alignment, which the mask needs to be a power of two. A value within
// one alignment step of the top gives kNoAddress instead of wrapping to 0.
uint64_t alignUp(uint64_t value) {
  constexpr uint64_t kMask = kCardAllocationAlignment - 1;
  return value > kNoAddress - kMask ? kNoAddress : (value + kMask) & ~kMask;
}

// True when address + size does not wrap: at address kNoAddress - 1, a size of 1 fits and a size
// of 2 does not.
bool fitsAbove(uint64_t address, uint64_t size) { return size <= kNoAddress - address; }

}  // namespace

void EmulatedPcieCard::dmaMap(uint64_t file, IoRequest& request) {
  auto mapping = readRecord<PCIeDmaMapping>(request.input());
  // Output room is checked before a handle is taken, so a reply that could not be written leaves
  // no mapping behind.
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
  // Another file's handle fails just like an unknown one, and neither is counted as a violation.
  if (it == mappings_.end() || it->second.file != file) return fail(request);
  mappings_.erase(it);
  reply(request, *mapping);
}

void EmulatedPcieCard::smallWrite(Lock& lock, IoRequest& request) {
  const auto record = readRecord<PCIeRegisterRequest>(request.input());
  // word1 is the byte count and word2 the offset inside the small-write window; the bytes are
  // taken from the request's output buffer.
  if (!record || record->operation != kSmallWrite || record->word1 > kSmallWriteMax ||
      request.output().size() < record->word1) {
    return fail(request);
  }
  // The card lock is dropped for the copy, since device memory takes its own lock.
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
  // hostOffset is widened so the sum cannot wrap. With a 4096-byte mapping, offset 4000 and length
  // 200 end at 4200 and are refused.
  if (it == mappings_.end() || it->second.file != file ||
      uint64_t{record->hostOffset} + record->length > it->second.length) {
    ++violations_;
    return fail(request);
  }
  // The card reaches the mapped host buffer directly, as a DMA engine would.
  auto* host = reinterpret_cast<uint8_t*>(it->second.hostAddress) + record->hostOffset;
  lock.unlock();
  // Direction 1 copies host to device, and 0 copies device to host.
  if (record->direction == 1) {
    memory_.write(record->deviceAddress, host, record->length);
  } else {
    memory_.read(record->deviceAddress, host, record->length);
  }
  request.complete(IoOutcome::Ok, record->length);
}

// Blocks never overlap, so only the last block starting before the range's end can reach into it.
// For example, a block at 0x1000 of size 0x1000 makes [0x1800, 0x1900) busy, because it ends at
// 0x2000, past 0x1800.
bool EmulatedPcieCard::rangeFree(uint64_t address, uint64_t size) const {
  if (!fitsAbove(address, size)) return false;
  const uint64_t end = address + size;
  // The first block starting at or after the range's end, and the one before it.
  auto it = allocations_.lower_bound(end);
  if (it == allocations_.begin()) return true;
  --it;
  return it->first + it->second.size <= address;
}

// Walks blocks in address order. A block ending at or before the candidate is passed over, and one
// starting at or after candidate + size leaves a gap that fits. Any other block pushes the
// candidate to its aligned end, and the window end saturates instead of wrapping.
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
  // A size of 0 never allocates.
  if (size != 0) {
    switch (placement_) {
      case AllocPlacement::Honour:
        // Address 0 asks for any place; any other address is taken exactly or not at all.
        if (wanted == 0) {
          address = firstFit(kCardMemoryBase, size);
        } else if (wanted >= kCardMemoryBase && fitsAbove(wanted, size) && wanted + size <= windowEnd &&
                   rangeFree(wanted, size)) {
          address = wanted;
        }
        break;
      case AllocPlacement::Elsewhere:
        address = firstFit(kCardMemoryBase, size);
        // When the first fit lands on the asked address, the search runs again from past the asked
        // block.
        if (address && wanted != 0 && *address == wanted) address = firstFit(alignUp(wanted + size), size);
        break;
      case AllocPlacement::AtZero:
        // The block is placed at 0, outside the card window, if nothing there overlaps.
        if (rangeFree(0, size)) address = 0;
        break;
    }
  }
  if (address) {
    allocations_.emplace(*address, Allocation{file, size});
    record->result = 1;
    record->address = *address;
  } else {
    // A failed placement still completes the request, and the result field tells the caller it
    // failed.
    record->result = 0;
  }
  reply(request, *record);
}

void EmulatedPcieCard::freeMemory(uint64_t file, IoRequest& request) {
  const auto record = readRecord<PCIeDeviceMemoryRequest>(request.input());
  if (!record) return fail(request);
  const auto it = allocations_.find(record->address);
  // Only the exact start of a block owned by this file frees it, and the freed bytes keep their
  // contents.
  if (it == allocations_.end() || it->second.file != file) return fail(request);
  allocations_.erase(it);
  reply(request, *record);
}

}  // namespace vantorel::platform
