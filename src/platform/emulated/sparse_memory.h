#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vantorel::platform {

// Sparse device memory of the simulated devices: host memory is spent only on
// the 64 KiB pages that were written; bytes never written read 0. Pages come
// from slabs mapped from the system, and a page made zero again goes back to
// the system at once (a heap would keep it). Safe from any thread.
class SparseMemory {
 public:
  static constexpr uint64_t kPageBytes = 64 * 1024;

  SparseMemory() = default;
  ~SparseMemory();
  SparseMemory(const SparseMemory&) = delete;
  SparseMemory& operator=(const SparseMemory&) = delete;

  void read(uint64_t address, void* destination, uint64_t length) const;
  // Throws std::bad_alloc when the system has no memory for a new page.
  void write(uint64_t address, const void* source, uint64_t length);
  // Makes the range read 0 again; pages it covers whole are given back.
  void zero(uint64_t address, uint64_t length);
  // Pages that hold written bytes.
  size_t pages() const;
  // Forgets every written byte.
  void clear();

 private:
  // A page of zeros: one given back before, else the next of the newest slab.
  uint8_t* takePage();
  // Gives the pages' memory back to the system, one call per run of adjacent
  // pages (each call costs a flush of the address translations); they read 0
  // when taken again.
  void givePages(std::vector<uint8_t*>& pages);
  void unmapSlabs();

  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, uint8_t*> pages_;
  std::vector<uint8_t*> free_pages_;
  std::vector<uint8_t*> slabs_;
  // Pages of the newest slab handed out so far.
  uint64_t slab_used_ = 0;
};

}  // namespace vantorel::platform
