/*
 * Moves every placement of a non-relocatable model's region by one distance and works out the DDR
 * displacement that goes with it. relocateSingleBlockModel hands runModelRelocation a step that
 * first rewrites a copy of the bundles through relocateOldBlocks and then computes the
 * displacement. In relocateOldBlocks, a RegionMove shifts the inputs, the outputs, the sections
 * that are not core-local and the cache batches. commitRelocation is reached only when both steps
 * succeed, so a failure leaves the model's bundles as they were.
 */
#include "model/relocation/single_block.h"

#include <limits>
#include <string>

#include "hwprof/hardware_description.h"
#include "vcommon/log.h"

namespace vantorel::relocation {

namespace {

// Moves addresses at or above `from` by `to` - `from`.
struct RegionMove {
  uint64_t from = 0;
  uint64_t to = 0;

  // Addresses below `from` pass through unchanged. Others become to + (address - from), which
  // cannot underflow because address >= from, and a sum past 64 bits gives none. Example: from
  // 0x1000, to 0x9000 and address 0x1800 give 0x9800.
  std::optional<uint64_t> operator()(uint64_t address) const {
    if (address < from) return address;
    uint64_t moved = 0;
    if (__builtin_add_overflow(to, address - from, &moved)) return std::nullopt;
    return moved;
  }

  // Rewrites the list in place and stops at the first address that cannot move, leaving earlier
  // entries already moved. relocateOldBlocks works on its own copy of the bundles, so a partial
  // result is dropped.
  bool placements(std::vector<zft::Placement>& list) const {
    for (zft::Placement& placement : list) {
      const std::optional<uint64_t> moved = (*this)(placement.address);
      if (!moved) return false;
      placement.address = *moved;
    }
    return true;
  }
};

// Input and output placements go through moveIoPlacement with the hardware description, not
// through the plain RegionMove. Each result replaces its placement, and the first failure stops
// the walk.
template <class Record>
bool moveIoRecords(const RegionMove& move, const hwprof::HardwareDescription& hardware, std::vector<Record>& records) {
  for (Record& record : records) {
    for (zft::Placement& placement : record.placements) {
      std::optional<zft::Placement> moved = moveIoPlacement(hardware, placement, move);
      if (!moved) return false;
      placement = std::move(*moved);
    }
  }
  return true;
}

bool moveBundle(const RegionMove& move, const hwprof::HardwareDescription& hardware, zft::Bundle& bundle) {
  if (!moveIoRecords(move, hardware, bundle.getInputs()) || !moveIoRecords(move, hardware, bundle.getOutputs())) {
    return false;
  }
  for (zft::SectionBinary& section : bundle.getSectionBinaryList()) {
    // Core-local memory is not part of the region.
    if (coreLocalRegion(section.type)) continue;
    if (!move.placements(section.placements)) return false;
  }
  // Cache batches move by the same rule as region sections, with no core-local exception.
  for (zft::CacheDesignation& designation : bundle.getCacheDesignations()) {
    for (zft::CacheBatch& batch : designation.batches) {
      if (!move.placements(batch.placements)) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<zft::Bundle>> relocateOldBlocks(const zft::ZFT& zft, const BlockMapping& mapping,
                                                          const hwprof::HardwareDescription& hardware) {
  // The whole region moves as one, so exactly one old start and its new start are needed.
  if (mapping.size() != 1) {
    SPDLOG_ERROR("relocateOldBlocks expects exactly 1 block, got {}", mapping.size());
    return std::nullopt;
  }
  const RegionMove move{mapping.begin()->first, mapping.begin()->second};
  // A copy of the bundles, so a failure part way through never touches the model's own.
  std::vector<zft::Bundle> bundles = zft.getBundles();
  for (zft::Bundle& bundle : bundles) {
    if (!moveBundle(move, hardware, bundle)) return std::nullopt;
  }
  return bundles;
}

// The distance is kept as a magnitude plus a direction, so the unsigned subtraction never wraps.
// Example: current 0, old 0x80000000 and new 0x80400000 give a distance of 0x400000 and a total of
// 4194304.
std::optional<int32_t> ddrDisplacement(int32_t current, uint64_t oldStart, uint64_t newStart) {
  const bool down = newStart < oldStart;
  const uint64_t distance = down ? oldStart - newStart : newStart - oldStart;
  // Beyond this no displacement fits; below it the sum is exact in 64 bits.
  constexpr uint64_t kFar = uint64_t{1} << 62;
  if (distance >= kFar) {
    SPDLOG_ERROR("DDR displacement {}{} does not fit in 32 bits.", down ? "-" : "", distance);
    return std::nullopt;
  }
  const int64_t total = int64_t{current} + (down ? -static_cast<int64_t>(distance) : static_cast<int64_t>(distance));
  // A downward move can make the sum negative. Example: current 100 moved down by 300 gives -200,
  // which fits.
  if (total < std::numeric_limits<int32_t>::min() || total > std::numeric_limits<int32_t>::max()) {
    SPDLOG_ERROR("DDR displacement {} does not fit in 32 bits.", total);
    return std::nullopt;
  }
  return static_cast<int32_t>(total);
}

bool relocateSingleBlockModel(ModelImpl& model, const BlockMapping& mapping) {
  return runModelRelocation(
      model, mapping, [](ModelImpl& m, const BlockMapping& region, const hwprof::HardwareDescription& hardware) {
        std::optional<std::vector<zft::Bundle>> bundles = relocateOldBlocks(m.mZFT, region, hardware);
        if (!bundles) return false;
        const std::optional<int32_t> displacement =
            ddrDisplacement(m.mOldModelRegionOffset, region.begin()->first, region.begin()->second);
        // Only the bundles and the displacement are committed; the second member is left empty.
        return displacement && commitRelocation(m, ModelRelocation{std::move(*bundles), std::nullopt, displacement});
      });
}

}  // namespace vantorel::relocation
