#include "model/relocation/single_block.h"

#include <string>

#include "hwprof/hardware_description.h"
#include "vcommon/log.h"

namespace vantorel::relocation {

namespace {

// Moves addresses at or above `from` by `to` - `from`.
struct RegionMove {
  uint64_t from = 0;
  uint64_t to = 0;

  std::optional<uint64_t> operator()(uint64_t address) const {
    if (address < from) return address;
    uint64_t moved = 0;
    if (__builtin_add_overflow(to, address - from, &moved)) return std::nullopt;
    return moved;
  }

  bool placements(std::vector<zft::Placement>& list) const {
    for (zft::Placement& placement : list) {
      const std::optional<uint64_t> moved = (*this)(placement.address);
      if (!moved) return false;
      placement.address = *moved;
    }
    return true;
  }
};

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
  if (mapping.size() != 1) {
    SPDLOG_ERROR("relocateOldBlocks expects exactly 1 block, got {}", mapping.size());
    return std::nullopt;
  }
  const RegionMove move{mapping.begin()->first, mapping.begin()->second};
  std::vector<zft::Bundle> bundles = zft.getBundles();
  for (zft::Bundle& bundle : bundles) {
    if (!moveBundle(move, hardware, bundle)) return std::nullopt;
  }
  return bundles;
}

std::optional<int32_t> ddrDisplacement(const hwprof::HardwareDescription& hardware, uint64_t newStart) {
  const hwprof::ClusterDescription& cluster = hardware.getCluster(static_cast<int>(Cluster::Cluster0));
  const auto core = cluster.cores.find(static_cast<int>(Core::Core0));
  const uint64_t base = core == cluster.cores.end() ? 0 : core->second.getRegionAddress(hwprof::DDR);
  // Exact in 64 bits: |newStart - base| as an unsigned magnitude and a sign.
  const bool negative = newStart < base;
  const uint64_t magnitude = negative ? base - newStart : newStart - base;
  constexpr uint64_t kLimit = uint64_t{1} << 31;
  if (negative ? magnitude > kLimit : magnitude >= kLimit) {
    SPDLOG_ERROR("DDR displacement {}{} does not fit in 32 bits.", negative ? "-" : "", magnitude);
    return std::nullopt;
  }
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
}

bool relocateSingleBlockModel(ModelImpl& model, const BlockMapping& mapping) {
  return runModelRelocation(
      model, mapping, [](ModelImpl& m, const BlockMapping& region, const hwprof::HardwareDescription& hardware) {
        std::optional<std::vector<zft::Bundle>> bundles = relocateOldBlocks(m.mZFT, region, hardware);
        if (!bundles) return false;
        const std::optional<int32_t> displacement = ddrDisplacement(hardware, region.begin()->second);
        return displacement && commitRelocation(m, ModelRelocation{std::move(*bundles), std::nullopt, displacement});
      });
}

}  // namespace vantorel::relocation
