/*
 * Keeps device memory as kChunkSize chunks in a map keyed by address / kChunkSize. Write, read and
 * discard each split a range at chunk boundaries, and only write creates chunks.
 */
#include "sparse_memory.h"

#include <algorithm>
#include <cstring>

namespace vantorel::usb_sim {

void SparseMemory::write(uint64_t address, const uint8_t* source, uint64_t size) {
  while (size > 0) {
    const uint64_t index = address / kChunkSize;
    const uint64_t within = address % kChunkSize;
    // Stops the piece at the chunk's end: address 65530, size 10 copies 6 bytes into chunk 0, then
    // 4 into chunk 1.
    const uint64_t piece = std::min(size, kChunkSize - within);
    auto& chunk = chunks_[index];
    if (!chunk) chunk = std::make_unique<uint8_t[]>(kChunkSize);  // zero-filled
    std::memcpy(chunk.get() + within, source, piece);
    address += piece;
    source += piece;
    size -= piece;
  }
}

void SparseMemory::read(uint64_t address, uint8_t* destination, uint64_t size) const {
  while (size > 0) {
    const uint64_t index = address / kChunkSize;
    const uint64_t within = address % kChunkSize;
    const uint64_t piece = std::min(size, kChunkSize - within);
    const auto chunk = chunks_.find(index);
    // A chunk never written gives zeros without being created, which keeps read const.
    if (chunk == chunks_.end()) {
      std::memset(destination, 0, piece);
    } else {
      std::memcpy(destination, chunk->second.get() + within, piece);
    }
    address += piece;
    destination += piece;
    size -= piece;
  }
}

void SparseMemory::discard(uint64_t address, uint64_t size) {
  // Rounds the start up and the end down to whole chunks: address 100000, size 200000 gives first
  // 2 and end 4, dropping chunks 2 and 3. A range inside one chunk drops none.
  const uint64_t first = (address + kChunkSize - 1) / kChunkSize;
  const uint64_t end = (address + size) / kChunkSize;
  if (first >= end) return;
  chunks_.erase(chunks_.lower_bound(first), chunks_.lower_bound(end));
}

}  // namespace vantorel::usb_sim
