#include <algorithm>
#include <limits>

#include "hwprof/hardware_description.h"
#include "model/relocation/relocation_internal.h"

namespace vantorel::relocation {

namespace {

constexpr uint64_t kMaxAddress = std::numeric_limits<uint64_t>::max();

// Block bounds as 65-bit values, so a block that runs past the top of the
// address space (the reader keeps such values; validation refuses them
// later) still compares and merges without wrapping.
using WideAddress = unsigned __int128;

WideAddress endOf(uint64_t start, uint64_t size) { return static_cast<WideAddress>(start) + size; }

// The addresses of `all` in [start, start + size).
std::set<uint64_t> addressesIn(const std::set<uint64_t>& all, uint64_t start, uint64_t size) {
  std::set<uint64_t> inside;
  for (auto it = all.lower_bound(start); it != all.end() && *it - start < size; ++it) inside.insert(inside.end(), *it);
  return inside;
}

}  // namespace

BlockMap analyzeBlocks(const zft::ZFT& zft) {
  std::set<uint64_t> relocationAddresses;
  for (const zft::Bundle& bundle : zft.getBundles()) {
    for (const zft::RelocationInfo& record : bundle.getRelocationInfo()) {
      for (const auto& entry : record.addresses) relocationAddresses.insert(entry.first);
    }
  }

  BlockMap blocks;
  std::vector<zft::RelocationBlock> privateBlocks;
  for (const zft::Bundle& bundle : zft.getBundles()) {
    for (const zft::RelocationInfo& record : bundle.getRelocationInfo()) {
      for (const auto& [start, block] : record.blocks) {
        if (block.kind == block_type::kPrivate) {
          privateBlocks.push_back(zft::RelocationBlock{start, block.size, block.kind});
        } else if (!blocks.contains(start)) {
          blocks.emplace(start, Block{start, block.size, block.kind, addressesIn(relocationAddresses, start, block.size)});
        }
      }
    }
  }

  // Longer blocks first among equal starts, so a shorter one never opens a run.
  std::sort(privateBlocks.begin(), privateBlocks.end(), [](const auto& a, const auto& b) {
    return a.address != b.address ? a.address < b.address : a.size > b.size;
  });
  // Merged blocks hold the addresses of their whole range, which is the union
  // of the addresses of the blocks merged into them.
  const auto keep = [&](uint64_t start, WideAddress end) {
    if (blocks.contains(start)) return;
    const uint64_t size = static_cast<uint64_t>(std::min<WideAddress>(end - start, kMaxAddress));
    blocks.emplace(start, Block{start, size, block_type::kPrivate, addressesIn(relocationAddresses, start, size)});
  };
  bool open = false;
  uint64_t currentStart = 0;
  WideAddress currentEnd = 0;
  for (const zft::RelocationBlock& block : privateBlocks) {
    if (open && block.address < currentEnd) {
      currentEnd = std::max(currentEnd, endOf(block.address, block.size));
      continue;
    }
    if (open) keep(currentStart, currentEnd);
    open = true;
    currentStart = block.address;
    currentEnd = endOf(block.address, block.size);
  }
  if (open) keep(currentStart, currentEnd);
  return blocks;
}

std::optional<BlockExtent> findBlockIndex(const BlockMap& blocks, uint64_t address) {
  auto next = blocks.upper_bound(address);
  if (next == blocks.begin()) return std::nullopt;
  const Block& block = std::prev(next)->second;
  if (address - block.start >= block.size) return std::nullopt;
  return BlockExtent{block.start, block.size, block.type};
}

bool isBlockShareable(const Block& block, bool multiActivation, bool noSharing) {
  if (noSharing) return false;
  if (block_type::isActivation(block.type)) return multiActivation;
  return block.type == block_type::kShared || block.type == block_type::kSharedSection;
}

std::optional<zft::CoreConfig> findCoreByLocalMemory(uint64_t address, const hwprof::HardwareDescription& hardware) {
  static const Core kCoreOrder[] = {Core::Core0, Core::Core1, Core::Core2, Core::Core3, Core::GlobalCore};
  for (const auto& [clusterId, cluster] : hardware.getClusters()) {
    // Only the cores this cluster has: a description with one regular core, or
    // without a global core, is no reason to stop looking.
    const std::vector<int> present = cluster.getCoreIds();
    for (const Core core : kCoreOrder) {
      if (std::find(present.begin(), present.end(), static_cast<int>(core)) == present.end()) continue;
      if (cluster.getCore(static_cast<int>(core)).getRegionAddress(hwprof::IMEM) != address) continue;
      zft::CoreConfig found;
      found.core_id = CoreId{static_cast<Cluster>(clusterId), core};
      return found;
    }
  }
  return std::nullopt;
}

bool isMappedSectionType(uint32_t type) { return (type >= 15 && type <= 20) || type == 30; }

std::optional<int> coreLocalRegion(uint32_t type) {
  switch (type) {
    case 0:
    case 5:
    case 7:
      return hwprof::IMEM;
    case 1:
      return hwprof::CLMEM;
    case 2:
      return hwprof::DLMEM;
    case 3:
      return hwprof::SRAM;
    default:
      return std::nullopt;
  }
}

}  // namespace vantorel::relocation
