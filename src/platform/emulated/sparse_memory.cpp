#include "platform/emulated/sparse_memory.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vantorel::platform {

void SparseMemory::read(uint64_t address, void* destination, uint64_t length) const {
  auto* out = static_cast<uint8_t*>(destination);
  std::lock_guard lock(mutex_);
  while (length > 0) {
    const uint64_t offset = address % kPageBytes;
    const uint64_t chunk = std::min(length, kPageBytes - offset);
    const auto it = pages_.find(address / kPageBytes);
    if (it == pages_.end()) {
      std::memset(out, 0, chunk);
    } else {
      std::memcpy(out, it->second.get() + offset, chunk);
    }
    out += chunk;
    address += chunk;
    length -= chunk;
  }
}

void SparseMemory::write(uint64_t address, const void* source, uint64_t length) {
  const auto* in = static_cast<const uint8_t*>(source);
  std::lock_guard lock(mutex_);
  while (length > 0) {
    const uint64_t offset = address % kPageBytes;
    const uint64_t chunk = std::min(length, kPageBytes - offset);
    auto& page = pages_[address / kPageBytes];
    if (page == nullptr) page = std::make_unique<uint8_t[]>(kPageBytes);
    std::memcpy(page.get() + offset, in, chunk);
    in += chunk;
    address += chunk;
    length -= chunk;
  }
}

void SparseMemory::zero(uint64_t address, uint64_t length) {
  // A range past the top of the address space ends there.
  const uint64_t end = address + std::min(length, std::numeric_limits<uint64_t>::max() - address);
  std::lock_guard lock(mutex_);
  // Only held pages hold bytes: walking them costs what the memory holds, not
  // what the range spans (a block may span gigabytes).
  for (auto it = pages_.begin(); it != pages_.end();) {
    const uint64_t pageStart = it->first * kPageBytes;
    if (end <= pageStart || pageStart + (kPageBytes - 1) < address) {
      ++it;
      continue;
    }
    const uint64_t from = std::max(pageStart, address);
    const uint64_t count = std::min(kPageBytes - (from - pageStart), end - from);
    if (count == kPageBytes) {
      it = pages_.erase(it);
    } else {
      std::memset(it->second.get() + (from - pageStart), 0, count);
      ++it;
    }
  }
}

size_t SparseMemory::pages() const {
  std::lock_guard lock(mutex_);
  return pages_.size();
}

void SparseMemory::clear() {
  std::lock_guard lock(mutex_);
  pages_.clear();
}

}  // namespace vantorel::platform
