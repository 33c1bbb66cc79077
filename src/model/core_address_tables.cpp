// Per-core registers and effective addresses, and the address tables the NPU task
// path drives one group of cores with.
#include <algorithm>

#include "hwprof/hardware_description.h"
#include "model/internal_utils.h"
#include "model/npu_op_desc.h"
#include "vcommon/log.h"

namespace vantorel {

// A nonzero flag marks an address that is already absolute. Otherwise the DDR base of the
// placement's effective core is added: address 0x100 on a core whose base is 0x80000000 gives
// 0x80000100. Returns false when that core has no registers or the sum overflows 64 bits.
bool effectiveAddress(const zft::Placement& placement, const std::map<CoreId, CoreRegisters>& registers,
                      uint64_t& address) {
  if (placement.flag != 0) {
    address = placement.address;
    return true;
  }
  const auto found = registers.find(effectiveCoreId(placement));
  if (found == registers.end()) return false;
  return !__builtin_add_overflow(placement.address, found->second.ddrBase, &address);
}

// When the cluster or the core is not in the hardware description, logs one error line and leaves
// registers as they were.
StatusCode readCoreRegisters(CoreId id, const hwprof::HardwareDescription& hardware, CoreRegisters& registers) {
  // Looked up without the throwing accessors: the core comes from the model file.
  constexpr int kGlobalCoreAlias = 0xfffd;
  const auto& clusters = hardware.getClusters();
  const auto cluster = clusters.find(static_cast<int>(id.cluster));
  int core = static_cast<int>(id.core);
  // The alias value from the file is looked up as the global core.
  if (core == kGlobalCoreAlias) core = static_cast<int>(Core::GlobalCore);
  if (cluster == clusters.end() || cluster->second.cores.count(core) == 0) {
    SPDLOG_ERROR("Core 0x{:x} is not on the {} device.", coreWord(id), hardware.getHwName());
    return StatusCode::Model_BrokenZFT;
  }
  const hwprof::CoreDescription& description = cluster->second.cores.at(core);
  registers.statusRegister = description.getRegionAddress(hwprof::StatusRegister);
  registers.controlRegister = description.getRegionAddress(hwprof::ControlRegister);
  registers.ddrBase = description.getRegionAddress(hwprof::DDR);
  return StatusCode::OK;
}

// Scans every region of every core, skipping addresses 0 and all-ones as absent. It keeps the
// lowest DDR base and the lowest address of any on-chip region. The pair {lowest on-chip start,
// lowest DDR base} is returned only when a DDR base exists and the on-chip start lies below it;
// otherwise the empty value is returned.
OnChipMemory onChipMemory(const hwprof::HardwareDescription& hardware) {
  constexpr uint64_t kAbsent = ~uint64_t{0};
  // DDR and the views of it, and the registers: every other region is memory on the chip.
  const auto onChip = [](int type) {
    switch (type) {
      case hwprof::DDR:
      case hwprof::DDRIMEM:
      case hwprof::DDRCLMEM:
      case hwprof::DDRDLMEM:
      case hwprof::DDRWEIGHT:
      case hwprof::DDRSRAM:
      case hwprof::StatusRegister:
      case hwprof::ControlRegister:
        return false;
      default:
        return true;
    }
  };
  uint64_t start = kAbsent, ddr = kAbsent;
  for (const auto& [clusterId, cluster] : hardware.getClusters()) {
    for (const auto& [coreId, core] : cluster.cores) {
      for (const auto& [type, address] : core.regions) {
        if (address == 0 || address == kAbsent) continue;
        if (type == hwprof::DDR) {
          ddr = std::min(ddr, address);
        } else if (onChip(type)) {
          start = std::min(start, address);
        }
      }
    }
  }
  if (ddr == kAbsent || start >= ddr) return {};
  return {start, ddr};
}

// The register lists follow coreIds in order and fail on the first core without registers in this
// bundle. The cores whose addresses are listed depend on the mode: in Multi, every non-global
// candidate sharing a cluster with a listed core; in the Global modes, only globalCore; otherwise,
// coreIds. Each input and output gets one address per such core it has a placement on, so a list
// is shorter than the cores when placements are missing. Without a bundle, only the registers are
// filled.
StatusCode NPUOpDesc::getCoreAddressTables(CoreMode mode, const std::vector<CoreId>& coreIds,
                                           const std::vector<CoreId>& candidates, CoreId globalCore,
                                           CoreAddressTables& tables) const {
  tables = {};
  const auto notInBundle = [](CoreId core) {
    SPDLOG_ERROR("Core 0x{:x} is not a core of this bundle.", coreWord(core));
    return StatusCode::InternalError;
  };
  for (const CoreId core : coreIds) {
    const auto found = mCoreRegisters.find(core);
    if (found == mCoreRegisters.end()) return notInBundle(core);
    tables.controlRegisters.push_back(found->second.controlRegister);
    tables.statusRegisters.push_back(found->second.statusRegister);
  }
  std::vector<CoreId> working;
  switch (mode) {
    case CoreMode::Multi:
      for (const CoreId core : coreIds) {
        for (const CoreId candidate : candidates) {
          // A candidate is added once per listed core of its cluster, so two listed cores of one
          // cluster add it twice.
          if (candidate.cluster == core.cluster && candidate.core != Core::GlobalCore) working.push_back(candidate);
        }
      }
      break;
    case CoreMode::Global:
    case CoreMode::Global4:
    case CoreMode::Global8:
      working = {globalCore};
      break;
    default:
      working = coreIds;
      break;
  }
  const auto addresses = [&](const auto& records, std::vector<std::vector<uint64_t>>& lists) {
    lists.resize(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      for (const CoreId core : working) {
        for (const zft::Placement& placement : records[i].placements) {
          if (coreWord(effectiveCoreId(placement)) != coreWord(core)) continue;
          uint64_t address = 0;
          if (!effectiveAddress(placement, mCoreRegisters, address)) return notInBundle(core);
          lists[i].push_back(address);
          // Only the first placement on each core counts.
          break;
        }
      }
    }
    return StatusCode::OK;
  };
  if (mBundle == nullptr) return StatusCode::OK;
  const StatusCode status = addresses(mBundle->getInputs(), tables.inputAddresses);
  if (status != StatusCode::OK) return status;
  return addresses(mBundle->getOutputs(), tables.outputAddresses);
}

}  // namespace vantorel
