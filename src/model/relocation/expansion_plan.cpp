/*
 * Plans where every block of a model goes once its bundles are expanded over several targets, as
 * maps from old addresses to new ones. planExpandedLayout builds a base plan: starting at
 * kExpandedBase, each offset group's blocks are packed and the cursor then moves by slots ×
 * stride, and afterwards private and shared blocks are placed with room for all their copies.
 * planBlockLayout derives one plan per target from that base by moving slot-area blocks one stride
 * per target (without multi-activation) and unshareable blocks to their copy index; expandBundles
 * then passes the plans to expandBundleList. The per-core-mode path reads one mode per bundle,
 * gives each mode its target keys, assigns each unshareable block a run of copy indices per mode,
 * and expands each bundle with the form of its mode. Failures return nullopt, and a few of them
 * are logged.
 */
#include <algorithm>
#include <string>

#include "model/core_mode_table.h"
#include "model/relocation/relocation_internal.h"
#include "vcommon/log.h"

namespace vantorel::relocation {

namespace {

// Every sum below adds values of the model file; a wrap would lay one copy
// over another, so it fails the plan instead.
bool addChecked(uint64_t a, uint64_t b, uint64_t& sum) { return !__builtin_add_overflow(a, b, &sum); }
// Same contract as addChecked: false on a wrap, and `product` should then not be used.
bool mulChecked(uint64_t a, uint64_t b, uint64_t& product) { return !__builtin_mul_overflow(a, b, &product); }

// Rounds up to a multiple of kBlockAlignment; the mask form holds only for a power-of-two
// alignment. Sizes within kBlockAlignment − 1 of the top of the range fail instead of wrapping to
// zero.
bool roundedSize(uint64_t size, uint64_t& rounded) {
  uint64_t sum = 0;
  if (!addChecked(size, kBlockAlignment - 1, sum)) return false;
  rounded = sum & ~(kBlockAlignment - 1);
  return true;
}

// The block's start and each of its addresses at the same offset from newStart.
bool enterBlock(AddressPlan& plan, const Block& block, uint64_t newStart) {
  // operator[] overwrites, so a block entered again, such as a block of two groups, takes its
  // later position. For example, start 0x1000 with an address 0x1010 and newStart 0x8000 gives
  // 0x8010.
  plan[block.start] = newStart;
  for (const uint64_t address : block.addresses) {
    uint64_t moved = 0;
    if (!addChecked(newStart, address - block.start, moved)) return false;
    plan[address] = moved;
  }
  return true;
}

// Adds `distance` to every entry of the plan in [start, start + size).
bool shiftEntries(AddressPlan& plan, uint64_t start, uint64_t size, uint64_t distance) {
  if (distance == 0) return true;
  // Keys are old addresses, so this moves the new positions of every old address in the block's
  // range. The unsigned difference bounds the range because lower_bound already guarantees
  // it->first >= start.
  for (auto it = plan.lower_bound(start); it != plan.end() && it->first - start < size; ++it) {
    if (!addChecked(it->second, distance, it->second)) return false;
  }
  return true;
}

// Shifts the entries of the block by `copies` times its rounded size.
bool shiftByCopies(AddressPlan& plan, const Block& block, uint64_t copies) {
  // Copy k lies k rounded sizes above copy 0, matching the rounded size × count that
  // planExpandedLayout reserves for the block.
  uint64_t rounded = 0;
  uint64_t distance = 0;
  return roundedSize(block.size, rounded) && mulChecked(copies, rounded, distance) &&
         shiftEntries(plan, block.start, block.size, distance);
}

// Every non-activation type counts, whether or not the block turns out to be shareable.
bool isPrivateOrShared(BlockType type) { return !block_type::isActivation(type); }

bool everyGroupHasBlocks(const std::vector<OffsetGroup>& groups) {
  return std::none_of(groups.begin(), groups.end(), [](const OffsetGroup& group) { return group.blocks.empty(); });
}

std::string expansionTargetText(CoreId target) { return toString(target.cluster) + " " + toString(target.core); }
std::string expansionTargetText(Cluster target) { return toString(target); }

// Without multi-activation target i runs in slot i, so a model whose file
// gives it one area cannot be spread over more targets than that.
template <class Target>
void logSlotsNotOnePerTarget(const std::vector<Target>& targets, int32_t slots) {
  // Target names are joined with ", " for the message; the function only logs, and the caller
  // fails afterwards.
  std::string names;
  for (const Target& target : targets) names += (names.empty() ? "" : ", ") + expansionTargetText(target);
  SPDLOG_ERROR(
      "[RELOCATION] Without multi-activation the expansion needs one activation slot per target: {} target(s) ({}), "
      "{} slot(s). A single-core mode on {} core(s), or a model with multi-activation, would serve.",
      targets.size(), names, slots, slots);
}

}  // namespace

bool findSlotArea(const BlockMap& blocks, const std::vector<OffsetGroup>& groups, size_t group,
                  const std::map<uint64_t, size_t>& holders, const AddressPlan& plan, std::optional<uint64_t>& start) {
  // The area start is the planned position of the group's first block held by this group, minus
  // the rounded sizes of the blocks before it, because the group's blocks are packed from the area
  // start. For example, a first block of rounded size 0x200 held elsewhere and a second one
  // planned at 0x8200 give 0x8000. When no block is held by this group, the result is true with
  // `start` empty.
  start.reset();
  uint64_t below = 0;
  for (const auto& entry : groups.at(group).blocks) {
    const auto block = blocks.find(entry.first);
    const auto holder = holders.find(entry.first);
    if (block == blocks.end() || holder == holders.end()) return false;
    if (holder->second == group) {
      const auto placed = plan.find(entry.first);
      // A planned position below the sum would wrap, so it is reported as failure.
      if (placed == plan.end() || placed->second < below) return false;
      start = placed->second - below;
      return true;
    }
    uint64_t rounded = 0;
    if (!roundedSize(block->second.size, rounded) || !addChecked(below, rounded, below)) return false;
  }
  return true;
}

std::optional<AddressPlan> planExpandedLayout(const BlockMap& blocks, const std::vector<OffsetGroup>& groups,
                                              const CopyCounts& copies, int32_t slots) {
  if (slots < 0) return std::nullopt;
  AddressPlan plan;
  uint64_t cursor = kExpandedBase;
  // The cursor moves by slots × stride, not by the packed size, so the stride fixes the size of
  // each group's area in the expanded layout.
  for (const OffsetGroup& group : groups) {
    uint64_t placed = 0;
    for (const auto& entry : group.blocks) {
      const auto found = blocks.find(entry.first);
      if (found == blocks.end()) return std::nullopt;
      uint64_t rounded = 0;
      uint64_t newStart = 0;
      if (!roundedSize(found->second.size, rounded) || !addChecked(cursor, placed, newStart) ||
          !enterBlock(plan, found->second, newStart) || !addChecked(placed, rounded, placed)) {
        return std::nullopt;
      }
    }
    uint64_t area = 0;
    if (!mulChecked(static_cast<uint64_t>(slots), group.stride, area) || !addChecked(cursor, area, cursor)) {
      return std::nullopt;
    }
  }
  // Private and shared blocks are placed in ascending old-start order. A block already above the
  // cursor keeps its old start, and the cursor moves past count copies of its rounded size R: a
  // block at cursor 0x10000 with 3 copies leaves the cursor at 0x10000 + 3R.
  for (const auto& [start, block] : blocks) {
    if (!isPrivateOrShared(block.type)) continue;
    const auto count = copies.find(start);
    // Every non-activation block needs a count, and a negative one fails the plan.
    if (count == copies.end() || count->second < 0) return std::nullopt;
    const uint64_t newStart = std::max(cursor, start);
    uint64_t rounded = 0;
    uint64_t area = 0;
    if (!roundedSize(block.size, rounded) || !enterBlock(plan, block, newStart) ||
        !mulChecked(rounded, static_cast<uint64_t>(count->second), area) || !addChecked(newStart, area, cursor)) {
      return std::nullopt;
    }
  }
  return plan;
}

template <class Form>
std::optional<TargetPlans> planBlockLayout(const BlockMap& blocks, const std::vector<OffsetGroup>& groups,
                                           const std::vector<typename Form::Target>& targets, bool multiActivation,
                                           int32_t slots, bool noSharing) {
  const size_t n = targets.size();
  // No targets, no slots, or a group without blocks fails before anything is planned.
  if (n == 0 || slots < 1 || !everyGroupHasBlocks(groups)) return std::nullopt;
  if (!multiActivation && static_cast<size_t>(slots) != n) {
    logSlotsNotOnePerTarget(targets, slots);
    return std::nullopt;
  }

  CopyCounts copies;
  for (const auto& [start, block] : blocks) {
    // A shareable block gets one copy for all targets, and every other block gets one copy per
    // target.
    copies.emplace_hint(copies.end(), start, isBlockShareable(block, multiActivation, noSharing) ? 1 : static_cast<int>(n));
  }
  const std::optional<AddressPlan> base = planExpandedLayout(blocks, groups, copies, slots);
  if (!base) return std::nullopt;

  // A block of two groups moves once, within the area its base copy lies in.
  const std::map<uint64_t, size_t> holders = slotAreaHolders(groups);
  TargetPlans plans;
  for (size_t i = 0; i < n; ++i) {
    // Target 0 keeps the base plan unchanged.
    AddressPlan plan = *base;
    if (i > 0) {
      if (!multiActivation) {
        // Without multi-activation, target i runs in slot i, so each held block moves i strides;
        // stride 0x1000 and target 2 give +0x2000. With multi-activation, every target keeps the
        // same slot areas.
        for (const auto& [start, holder] : holders) {
          uint64_t distance = 0;
          if (!mulChecked(i, groups[holder].stride, distance)) return std::nullopt;
          const Block& block = blocks.at(start);
          if (!shiftEntries(plan, block.start, block.size, distance)) return std::nullopt;
        }
      }
      // Target i takes copy i of each unshareable private or shared block.
      for (const auto& [start, block] : blocks) {
        if (!isPrivateOrShared(block.type) || isBlockShareable(block, multiActivation, noSharing)) continue;
        if (!shiftByCopies(plan, block, i)) return std::nullopt;
      }
    }
    // A later target with the same key replaces the earlier target's plan.
    plans[Form::key(targets[i])] = std::move(plan);
  }
  return plans;
}

template <class Form>
std::optional<std::vector<zft::Bundle>> expandBundles(const zft::ZFT& zft,
                                                      const std::vector<typename Form::Target>& targets,
                                                      const std::vector<OffsetGroup>& groups,
                                                      const hwprof::HardwareDescription& hardware,
                                                      bool multiActivation, int32_t slots, bool noSharing) {
  // Block analysis and planning run once for the whole file, and the one context then serves every
  // bundle.
  const BlockMap blocks = analyzeBlocks(zft);
  const std::optional<TargetPlans> plans =
      planBlockLayout<Form>(blocks, groups, targets, multiActivation, slots, noSharing);
  if (!plans) return std::nullopt;
  const ExpansionContext<Form> context{blocks, *plans, targets, groups, hardware, multiActivation, slots, noSharing};
  return expandBundleList(context, zft);
}

std::optional<std::vector<uint32_t>> getBundleCoreModes(const zft::ZFT& zft) {
  // The mode of a bundle is its first core's mode, and every other core must match it. An empty
  // bundle list yields an empty vector.
  std::vector<uint32_t> modes;
  const std::vector<zft::Bundle>& bundles = zft.getBundles();
  for (size_t b = 0; b < bundles.size(); ++b) {
    const std::vector<zft::CoreConfig>& cores = bundles[b].getCores();
    if (cores.empty()) {
      SPDLOG_ERROR("Bundle {} has no core information.", b);
      return std::nullopt;
    }
    const uint32_t mode = cores.front().core_mode;
    for (const zft::CoreConfig& core : cores) {
      if (core.core_mode != mode) {
        SPDLOG_ERROR("Bundle {} has multiple core modes ({}, {}).", b, mode, core.core_mode);
        return std::nullopt;
      }
    }
    modes.push_back(mode);
  }
  return modes;
}

std::vector<Cluster> collectMultiModeClusters(const std::vector<BundleTargets>& configs) {
  // The set removes duplicate clusters, and the result follows the set's order.
  std::set<Cluster> clusters;
  for (const BundleTargets& config : configs) {
    if (config.core_mode == CoreMode::Multi || config.core_mode == CoreMode::Global4) {
      clusters.insert(config.clusters.begin(), config.clusters.end());
    }
  }
  return {clusters.begin(), clusters.end()};
}

std::vector<CoreId> collectSingleModeCoreIds(const std::vector<BundleTargets>& configs) {
  // Entries naming GlobalCore are left out; the rest are deduplicated into the set's order.
  std::set<CoreId> coreIds;
  for (const BundleTargets& config : configs) {
    if (config.core_mode != CoreMode::Single) continue;
    for (const CoreId& id : config.core_ids) {
      if (id.core != Core::GlobalCore) coreIds.insert(id);
    }
  }
  return {coreIds.begin(), coreIds.end()};
}

BlockCoreModes collectBlockCoreModes(const zft::ZFT& zft, const std::vector<uint32_t>& bundleModes,
                                     const BlockMap& blocks) {
  BlockCoreModes modes;
  const std::vector<zft::Bundle>& bundles = zft.getBundles();
  // The loop stops at the shorter list. An address that no block contains adds nothing.
  for (size_t b = 0; b < bundles.size() && b < bundleModes.size(); ++b) {
    const uint32_t mode = bundleModes[b];
    const auto use = [&](uint64_t address) {
      if (const std::optional<BlockExtent> block = findBlockIndex(blocks, address)) modes[block->start].insert(mode);
    };
    const auto usePlacements = [&](const std::vector<zft::Placement>& placements) {
      for (const zft::Placement& placement : placements) use(placement.address);
    };
    const zft::Bundle& bundle = bundles[b];
    for (const zft::RelocationInfo& record : bundle.getRelocationInfo()) {
      for (const auto& entry : record.blocks) use(entry.first);
    }
    for (const zft::Input& input : bundle.getInputs()) usePlacements(input.placements);
    for (const zft::Output& output : bundle.getOutputs()) usePlacements(output.placements);
    for (const zft::SectionBinary& section : bundle.getSectionBinaryList()) {
      if (isMappedSectionType(section.type)) usePlacements(section.placements);
    }
    for (const zft::CacheDesignation& designation : bundle.getCacheDesignations()) {
      for (const zft::CacheBatch& batch : designation.batches) usePlacements(batch.placements);
    }
  }
  return modes;
}

std::map<uint64_t, BlockCopies> planBlockCopies(const BlockMap& blocks, const BlockCoreModes& blockModes,
                                                const KeysByMode& keysByMode, bool multiActivation, bool noSharing) {
  std::map<uint64_t, BlockCopies> result;
  for (const auto& [start, block] : blocks) {
    BlockCopies copies;
    const auto used = blockModes.find(start);
    // Only a non-activation, unshareable block used by some mode gets runs of copy indices. Each
    // mode with keys takes the next run: a mode with 3 keys followed by a mode with 1 key gives
    // first copies 0 and 3 and 4 copies in all. Modes without keys are skipped, and at least 1
    // copy is kept.
    if (!block_type::isActivation(block.type) && !isBlockShareable(block, multiActivation, noSharing) &&
        used != blockModes.end()) {
      int next = 0;
      for (const uint32_t mode : used->second) {
        const auto keys = keysByMode.find(mode);
        if (keys == keysByMode.end()) continue;
        copies.firstCopy[mode] = next;
        next += static_cast<int>(keys->second.size());
      }
      copies.copies = std::max(next, 1);
    }
    result.emplace_hint(result.end(), start, std::move(copies));
  }
  return result;
}

std::optional<MixedPlan> planBlockLayoutPerCoreMode(const zft::ZFT& zft, const BlockMap& blocks,
                                                    const std::vector<OffsetGroup>& groups,
                                                    const std::vector<uint32_t>& bundleModes,
                                                    const std::vector<CoreId>& coreIds,
                                                    const std::vector<Cluster>& clusters, bool multiActivation,
                                                    int32_t slots, bool noSharing) {
  // Multi-activation is required, so the plans below never move slot areas; the mode list must
  // also cover every bundle.
  if (bundleModes.size() != zft.getBundles().size() || slots < 1 || !everyGroupHasBlocks(groups) ||
      !multiActivation) {
    return std::nullopt;
  }

  KeysByMode keysByMode;
  // Each distinct mode gets its keys once. An unknown mode fails the plan.
  for (const uint32_t mode : std::set<uint32_t>(bundleModes.begin(), bundleModes.end())) {
    std::vector<uint32_t> keys;
    switch (static_cast<CoreMode>(mode)) {
      case CoreMode::Single:
        for (const CoreId& id : coreIds) keys.push_back(CoreIdForm::key(id));
        break;
      case CoreMode::Multi:
      case CoreMode::Global4:
        for (const Cluster cluster : clusters) keys.push_back(ClusterForm::key(cluster));
        break;
      case CoreMode::Global8:
        keys.push_back(Global8Form::key(Cluster::Cluster0));
        break;
      default:
        return std::nullopt;
    }
    // The keys index the plans and the copy runs, so an empty list or a repeated key fails.
    if (keys.empty() || std::set<uint32_t>(keys.begin(), keys.end()).size() != keys.size()) return std::nullopt;
    keysByMode.emplace(mode, std::move(keys));
  }

  const std::map<uint64_t, BlockCopies> copies =
      planBlockCopies(blocks, collectBlockCoreModes(zft, bundleModes, blocks), keysByMode, multiActivation, noSharing);
  CopyCounts counts;
  for (const auto& [start, blockCopies] : copies) counts.emplace_hint(counts.end(), start, blockCopies.copies);
  const std::optional<AddressPlan> base = planExpandedLayout(blocks, groups, counts, slots);
  if (!base) return std::nullopt;

  MixedPlan mixed{bundleModes, coreIds, clusters, {}};
  for (const auto& [mode, keys] : keysByMode) {
    TargetPlans& plans = mixed.plans[mode];
    for (size_t i = 0; i < keys.size(); ++i) {
      AddressPlan plan = *base;
      for (const auto& [start, blockCopies] : copies) {
        const auto first = blockCopies.firstCopy.find(mode);
        if (first == blockCopies.firstCopy.end()) continue;
        // Target i of this mode takes copy first + i. For example, first copy 3 and i = 1 move the
        // block 4 rounded sizes. Copy 0 stays at the base position, and blocks this mode does not
        // use are left there as well.
        const uint64_t copy = static_cast<uint64_t>(first->second) + i;
        if (copy != 0 && !shiftByCopies(plan, blocks.at(start), copy)) return std::nullopt;
      }
      plans[keys[i]] = std::move(plan);
    }
  }
  return mixed;
}

std::optional<std::vector<zft::Bundle>> expandBundleListPerCoreMode(const zft::ZFT& zft, const BlockMap& blocks,
                                                                    const std::vector<OffsetGroup>& groups,
                                                                    const MixedPlan& plan,
                                                                    const hwprof::HardwareDescription& hardware,
                                                                    bool multiActivation, int32_t slots,
                                                                    bool noSharing) {
  const std::vector<zft::Bundle>& bundles = zft.getBundles();
  // A mode list that is not one per bundle fails before any bundle is expanded.
  if (plan.bundleModes.size() != bundles.size()) return std::nullopt;
  std::vector<zft::Bundle> expanded;
  expanded.reserve(bundles.size());
  for (size_t b = 0; b < bundles.size(); ++b) {
    const uint32_t mode = plan.bundleModes[b];
    const auto plans = plan.plans.find(mode);
    if (plans == plan.plans.end()) return std::nullopt;
    std::optional<zft::Bundle> bundle;
    // Each bundle gets a new context of the form of its mode, so the record-block cache starts
    // empty for each bundle. Global8 uses the single target Cluster0, matching the one key planned
    // for that mode.
    switch (static_cast<CoreMode>(mode)) {
      case CoreMode::Single:
        bundle = expandBundle(ExpansionContext<CoreIdForm>{blocks, plans->second, plan.coreIds, groups, hardware,
                                                           multiActivation, slots, noSharing},
                              bundles[b]);
        break;
      case CoreMode::Multi:
      case CoreMode::Global4:
        bundle = expandBundle(ExpansionContext<ClusterForm>{blocks, plans->second, plan.clusters, groups, hardware,
                                                            multiActivation, slots, noSharing},
                              bundles[b]);
        break;
      case CoreMode::Global8:
        bundle = expandBundle(ExpansionContext<Global8Form>{blocks, plans->second, {Cluster::Cluster0}, groups,
                                                           hardware, multiActivation, slots, noSharing},
                              bundles[b]);
        break;
      default:
        return std::nullopt;
    }
    if (!bundle) return std::nullopt;
    expanded.push_back(std::move(*bundle));
  }
  return expanded;
}

std::optional<std::vector<zft::Bundle>> expandBundlesPerCoreMode(const zft::ZFT& zft,
                                                                 const std::vector<CoreId>& coreIds,
                                                                 const std::vector<Cluster>& clusters,
                                                                 const std::vector<OffsetGroup>& groups,
                                                                 const hwprof::HardwareDescription& hardware,
                                                                 bool multiActivation, int32_t slots, bool noSharing) {
  // The steps run in order: one mode per bundle, then the blocks, the mixed plan, and finally
  // per-bundle expansion; the first one that fails ends the call.
  const std::optional<std::vector<uint32_t>> modes = getBundleCoreModes(zft);
  if (!modes) return std::nullopt;
  const BlockMap blocks = analyzeBlocks(zft);
  const std::optional<MixedPlan> plan = planBlockLayoutPerCoreMode(zft, blocks, groups, *modes, coreIds, clusters,
                                                                   multiActivation, slots, noSharing);
  if (!plan) return std::nullopt;
  return expandBundleListPerCoreMode(zft, blocks, groups, *plan, hardware, multiActivation, slots, noSharing);
}

// Explicitly instantiates the planning templates for the three forms, since their definitions
// exist only in this file.
#define VANTOREL_RELOCATION_PLANNING_FORMS(Form)                                                                    \
  template std::optional<TargetPlans> planBlockLayout<Form>(const BlockMap&, const std::vector<OffsetGroup>&,       \
                                                            const std::vector<Form::Target>&, bool, int32_t, bool); \
  template std::optional<std::vector<zft::Bundle>> expandBundles<Form>(                                             \
      const zft::ZFT&, const std::vector<Form::Target>&, const std::vector<OffsetGroup>&,                           \
      const hwprof::HardwareDescription&, bool, int32_t, bool);
VANTOREL_RELOCATION_PLANNING_FORMS(CoreIdForm)
VANTOREL_RELOCATION_PLANNING_FORMS(ClusterForm)
VANTOREL_RELOCATION_PLANNING_FORMS(Global8Form)
#undef VANTOREL_RELOCATION_PLANNING_FORMS

}  // namespace vantorel::relocation
