#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace vantorel::platform {

// Sparse device memory of the simulated devices: host memory is spent only on
// the 64 KiB pages that were written; bytes never written read 0. Safe from any thread.
class SparseMemory {
 public:
  static constexpr uint64_t kPageBytes = 64 * 1024;

  void read(uint64_t address, void* destination, uint64_t length) const;
  void write(uint64_t address, const void* source, uint64_t length);
  // Makes the range read 0 again; pages it covers whole are given back.
  void zero(uint64_t address, uint64_t length);
  // Pages that hold written bytes.
  size_t pages() const;
  // Forgets every written byte.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> pages_;
};

}  // namespace vantorel::platform
