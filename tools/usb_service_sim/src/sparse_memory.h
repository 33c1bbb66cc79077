#pragma once

#include <cstdint>
#include <map>
#include <memory>

namespace vantorel::usb_sim {

// Device memory that costs host memory only where it was written: fixed-size
// chunks made on first write. Unwritten bytes read as zero. Not thread-safe.
class SparseMemory {
 public:
  void write(uint64_t address, const uint8_t* source, uint64_t size);
  void read(uint64_t address, uint8_t* destination, uint64_t size) const;
  // Drops the chunks that lie wholly inside [address, address + size).
  void discard(uint64_t address, uint64_t size);
  size_t chunkCount() const { return chunks_.size(); }

  static constexpr uint64_t kChunkSize = 64 * 1024;

 private:
  std::map<uint64_t, std::unique_ptr<uint8_t[]>> chunks_;
};

}  // namespace vantorel::usb_sim
