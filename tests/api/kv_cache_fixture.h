#pragma once

// The "kvcache" preset launched through the exported Model on an emulated
// card. The card's run hook stands in for the rearrangement program: when
// Core0's IMEM holds it, it filters (w0 tail, w1 start, w2 mask) or moves (w3
// source, w4 destination, w5 length) positions of kv_main's slot 0, 128
// positions of 32 bytes, reading its argument words from RMEM.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/model_access.h"
#include "facade_fixture.h"
#include "model/model_impl.h"

namespace kv_test {

using namespace vantorel;
namespace writer = zft::writer;

constexpr CoreId kCore0{Cluster::Cluster0, Core::Core0};
constexpr uint64_t kImem = 0x100800000;
constexpr uint64_t kMain0 = 0x800010000, kMain1 = 0x800020000;
constexpr uint64_t kTail0 = 0x800030000, kTail1 = 0x800031000;
constexpr uint64_t kMainSize = 4096, kTailSize = 1024;
constexpr uint64_t kPosition = 32, kPositions = 128;

// One cache slot as the test knows it.
struct Slot {
  uint64_t address;
  uint64_t size;
};
inline const Slot kSlots[] = {{kMain0, kMainSize}, {kMain1, kMainSize}, {kTail0, kTailSize}, {kTail1, kTailSize}};

// Bytes that tell caches, slots and rounds apart.
inline std::vector<uint8_t> pattern(uint64_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + i / 251);
  return bytes;
}

inline std::vector<int8_t> signedBytes(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The plain model of the two edits, on positions of kv_main's slot 0.
inline std::vector<uint8_t> filtered(std::vector<uint8_t> cache, uint32_t tail, uint32_t start, uint32_t mask) {
  uint64_t to = start;
  for (uint32_t i = 0; i < tail && start + i < kPositions; ++i) {
    if ((mask >> i & 1) == 0) continue;
    std::memmove(&cache[to * kPosition], &cache[(start + uint64_t{i}) * kPosition], kPosition);
    ++to;
  }
  return cache;
}
inline std::vector<uint8_t> moved(std::vector<uint8_t> cache, uint32_t src, uint32_t dst, uint32_t length) {
  if (src >= kPositions || dst >= kPositions) return cache;
  const uint64_t n = std::min<uint64_t>({length, kPositions - src, kPositions - dst});
  std::memmove(&cache[dst * kPosition], &cache[src * kPosition], n * kPosition);
  return cache;
}

// The stand-in of the rearrangement program of `model` as a card's run hook;
// `runs` counts the runs it carried out.
inline platform::RunHook rearranger(const ModelImpl& model, std::atomic<int>& runs) {
  std::map<uint8_t, uint64_t> rmem;
  for (const RmemSlot& slot : model.mNPUOpDescs[0].mRmemSlots.at(kCore0)) rmem[slot.type] = slot.address;
  return [&runs, rmem](const platform::CardRun&, platform::CardMemory& memory) {
    char imem[9] = {};
    memory.read(kImem, imem, sizeof(imem));
    if (std::memcmp(imem, "REARRANGE", sizeof(imem)) != 0) return;
    ++runs;
    uint32_t w[8] = {};
    for (uint8_t type = 3; type <= 10; ++type) memory.read(rmem.at(type), &w[type - 3], 4);
    std::vector<uint8_t> cache(kMainSize);
    memory.read(kMain0, cache.data(), cache.size());
    cache = w[0] != 0 ? filtered(cache, w[0], w[1], w[2]) : moved(cache, w[3], w[4], w[5]);
    memory.write(kMain0, cache.data(), cache.size());
  };
}

class KvCacheTest : public facade_test::FacadeTest {
 protected:
  static writer::ModelSpec spec(uint32_t format = 0x70000) { return writer::kvCacheModel(format); }

  static ModelImpl& impl(Model& model) { return *ModelAccess::impl(model); }

  std::vector<uint8_t> peek(uint64_t address, uint64_t size) { return (*card_)->peek(address, size); }
  void poke(uint64_t address, const std::vector<uint8_t>& bytes) { (*card_)->poke(address, bytes); }

  // Every slot of both caches, concatenated.
  std::vector<uint8_t> cacheBytes() {
    std::vector<uint8_t> all;
    for (const Slot& slot : kSlots) {
      const std::vector<uint8_t> bytes = peek(slot.address, slot.size);
      all.insert(all.end(), bytes.begin(), bytes.end());
    }
    return all;
  }
  // A distinct pattern in every slot; returned in kSlots order.
  std::vector<std::vector<uint8_t>> fillSlots(uint8_t round) {
    std::vector<std::vector<uint8_t>> written;
    for (size_t i = 0; i < std::size(kSlots); ++i) {
      written.push_back(pattern(kSlots[i].size, static_cast<uint8_t>(round * 8 + i)));
      poke(kSlots[i].address, written.back());
    }
    return written;
  }

  // The RMEM words of the rearrangement's arguments (types 3 to 10), read from the card.
  std::vector<uint32_t> argumentWords(Model& model) {
    std::vector<uint32_t> words(8);
    for (const RmemSlot& slot : impl(model).mNPUOpDescs[0].mRmemSlots.at(kCore0)) {
      if (slot.type < 3 || slot.type > 10) continue;
      const std::vector<uint8_t> bytes = peek(slot.address, 4);
      std::memcpy(&words[slot.type - 3u], bytes.data(), 4);
    }
    return words;
  }

  // Installs the stand-in of the rearrangement program for `model`.
  void installRearranger(Model& model) { (*card_)->setRunHook(rearranger(impl(model), rearrangements_)); }

  std::atomic<int> rearrangements_{0};
};

}  // namespace kv_test
