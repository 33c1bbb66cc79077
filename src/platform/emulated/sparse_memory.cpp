/*
 * Keeps device memory as 64 KiB pages, looked up by address / kPageBytes, with each page carved
 * from a slab mapped with mmap. write creates pages on first touch, and read fills absent pages
 * with zeros without creating any. zero clears partial pages in place and passes whole ones to
 * givePages. givePages returns their memory to the system and puts them on a free list, which
 * takePage draws from before carving new slab pages. One mutex guards the map, the free list and
 * the slabs, and clear and the destructor unmap every slab at once.
 */
#include "platform/emulated/sparse_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace vantorel::platform {

namespace {

// Pages per slab: 4 MiB, so that gigabytes of pages stay a few thousand mappings.
constexpr uint64_t kSlabPages = 64;
constexpr uint64_t kSlabBytes = kSlabPages * SparseMemory::kPageBytes;

}  // namespace

SparseMemory::~SparseMemory() { unmapSlabs(); }

uint8_t* SparseMemory::takePage() {
  if (!free_pages_.empty()) {
    uint8_t* page = free_pages_.back();
    free_pages_.pop_back();
    return page;
  }
  // A new slab is mapped when there is none yet or the newest is used up. Earlier slabs are never
  // carved again, so their pages come back only through the free list.
  if (slabs_.empty() || slab_used_ == kSlabPages) {
    void* slab = ::mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (slab == MAP_FAILED) throw std::bad_alloc();
    slabs_.push_back(static_cast<uint8_t*>(slab));
    slab_used_ = 0;
  }
  return slabs_.back() + slab_used_++ * kPageBytes;
}

void SparseMemory::givePages(std::vector<uint8_t*>& pages) {
  // Sorting lets adjacent pages share one madvise: pages p, p + 64 KiB and q take two calls.
  std::sort(pages.begin(), pages.end());
  for (size_t first = 0; first < pages.size();) {
    size_t end = first + 1;
    while (end < pages.size() && pages[end] == pages[end - 1] + kPageBytes) ++end;
    const uint64_t bytes = (end - first) * kPageBytes;
    // Private anonymous memory reads 0 after this and holds no memory until written.
    if (::madvise(pages[first], bytes, MADV_DONTNEED) != 0) std::memset(pages[first], 0, bytes);
    first = end;
  }
  free_pages_.insert(free_pages_.end(), pages.begin(), pages.end());
}

void SparseMemory::unmapSlabs() {
  // Every page pointer points into a slab, so the map and the free list are emptied with them.
  for (uint8_t* slab : slabs_) ::munmap(slab, kSlabBytes);
  slabs_.clear();
  free_pages_.clear();
  pages_.clear();
  slab_used_ = 0;
}

void SparseMemory::read(uint64_t address, void* destination, uint64_t length) const {
  auto* out = static_cast<uint8_t*>(destination);
  std::lock_guard lock(mutex_);
  while (length > 0) {
    const uint64_t offset = address % kPageBytes;
    // A chunk never crosses a page boundary. Address 0xFFF0 with length 0x20 reads 0x10 bytes from
    // page 0, then 0x10 from page 1.
    const uint64_t chunk = std::min(length, kPageBytes - offset);
    const auto it = pages_.find(address / kPageBytes);
    if (it == pages_.end()) {
      std::memset(out, 0, chunk);
    } else {
      std::memcpy(out, it->second + offset, chunk);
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
    auto [page, added] = pages_.try_emplace(address / kPageBytes, nullptr);
    if (added) {
      try {
        page->second = takePage();
      } catch (...) {
        pages_.erase(page);
        throw;
      }
    }
    std::memcpy(page->second + offset, in, chunk);
    in += chunk;
    address += chunk;
    length -= chunk;
  }
}

void SparseMemory::zero(uint64_t address, uint64_t length) {
  // A range past the top of the address space ends there.
  const uint64_t end = address + std::min(length, std::numeric_limits<uint64_t>::max() - address);
  if (end == address) return;
  std::lock_guard lock(mutex_);
  std::vector<uint8_t*> whole;
  // Example: zeroing 0x20000 bytes from 0x18000 clears the upper half of page 1, gives back page 2
  // whole and clears the lower half of page 3.
  const auto clearPage = [&](auto it) {
    const uint64_t pageStart = it->first * kPageBytes;
    const uint64_t from = std::max(pageStart, address);
    const uint64_t count = std::min(kPageBytes - (from - pageStart), end - from);
    if (count == kPageBytes) {
      whole.push_back(it->second);
      return pages_.erase(it);
    }
    std::memset(it->second + (from - pageStart), 0, count);
    return std::next(it);
  };
  // The cheaper walk: over the range's pages when it spans fewer than are
  // held, else over the held pages (a block may span gigabytes).
  const uint64_t first = address / kPageBytes;
  const uint64_t last = (end - 1) / kPageBytes;
  if (last - first < pages_.size()) {
    for (uint64_t index = first;; ++index) {
      const auto it = pages_.find(index);
      if (it != pages_.end()) clearPage(it);
      if (index == last) break;
    }
  } else {
    for (auto it = pages_.begin(); it != pages_.end();) {
      const uint64_t pageStart = it->first * kPageBytes;
      // The page end is written as pageStart + (kPageBytes - 1) so the top page's end does not
      // wrap.
      if (end <= pageStart || pageStart + (kPageBytes - 1) < address) {
        ++it;
        continue;
      }
      it = clearPage(it);
    }
  }
  // This runs still under the lock, so no write can take these pages before they are zeroed.
  givePages(whole);
}

size_t SparseMemory::pages() const {
  std::lock_guard lock(mutex_);
  return pages_.size();
}

void SparseMemory::clear() {
  std::lock_guard lock(mutex_);
  unmapSlabs();
}

}  // namespace vantorel::platform
