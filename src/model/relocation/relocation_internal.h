#pragma once

// The steps of model expansion, for the relocation sources and their tests:
// the model-wide block map and its queries, the address plans of each core
// mode, and the rewriting of bundles through a plan. Every function works on
// values owned by the caller, returns an empty result on failure and logs
// only the messages documented below; the hardware description's lookups may
// throw std::out_of_range, which expandModelBundles catches.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "model/activation_manager.h"
#include "model/relocation/relocation.h"
#include "nqruntime/types.h"
#include "zft/zft.h"

namespace vantorel::relocation {

// Start of the address space of an expanded model.
inline constexpr uint64_t kExpandedBase = 0x800000000ull;
// Every block occupies a multiple of this in the expanded layout.
inline constexpr uint64_t kBlockAlignment = 4096;

// A block without its addresses: what findBlockIndex answers.
struct BlockExtent {
  uint64_t start = 0;
  uint64_t size = 0;
  BlockType type = block_type::kPrivate;

  friend bool operator==(const BlockExtent&, const BlockExtent&) = default;
};

// Old NPU address to new NPU address; looked up by exact key only.
using AddressPlan = std::map<uint64_t, uint64_t>;
// One plan per target key.
using TargetPlans = std::map<uint32_t, AddressPlan>;
// Number of copies of each block, by block start.
using CopyCounts = std::map<uint64_t, int>;

// ---- Block model ----

// The block that contains the address; none below the first block or past a
// block's end.
std::optional<BlockExtent> findBlockIndex(const BlockMap& blocks, uint64_t address);

// Types 3 and 5 always, types 1 and 2 with multi-activation, never when
// sharing is disabled.
bool isBlockShareable(const Block& block, bool multiActivation, bool noSharing);

// The core whose IMEM region starts at the address: the clusters of the
// description in order, in each the cores it has in the order Core0 to Core3,
// GlobalCore. Only the cluster and core of the result are set.
std::optional<zft::CoreConfig> findCoreByLocalMemory(uint64_t address, const hwprof::HardwareDescription& hardware);

// Section types whose placements move through the plan: 15 to 20 and 30.
bool isMappedSectionType(uint32_t type);
// The hardware region of a core-local section type (0, 5, 7: IMEM; 1: CLMEM;
// 2: DLMEM; 3: SRAM); none for every other type.
std::optional<int> coreLocalRegion(uint32_t type);

// ---- Target forms ----
// How a target is applied: its plan key, what it changes in a copied core
// configuration, and the core whose regions a core-local section or image of
// that target uses.

// Single: one target per CoreId.
struct CoreIdForm {
  using Target = CoreId;
  static uint32_t key(CoreId target) {
    return static_cast<uint32_t>(target.cluster) | static_cast<uint32_t>(target.core);
  }
  static void apply(CoreId target, zft::CoreConfig& config) { config.core_id = target; }
  // The core a core-local placement of `original` lands on; none keeps the address.
  static std::optional<CoreId> localCore(CoreId target, const zft::CoreConfig&) { return target; }
  static CoreId imageCore(CoreId target, CoreId) { return target; }
};

// Multi and Global4: one target per cluster.
struct ClusterForm {
  using Target = Cluster;
  static uint32_t key(Cluster target) { return static_cast<uint32_t>(target); }
  static void apply(Cluster target, zft::CoreConfig& config) { config.core_id.cluster = target; }
  static std::optional<CoreId> localCore(Cluster target, const zft::CoreConfig& original) {
    return CoreId{target, original.core_id.core};
  }
  static CoreId imageCore(Cluster target, CoreId found) { return CoreId{target, found.core}; }
};

// Global8: the one target Cluster0 under key 0; nothing moves between cores.
struct Global8Form {
  using Target = Cluster;
  static uint32_t key(Cluster) { return 0; }
  static void apply(Cluster, zft::CoreConfig&) {}
  static std::optional<CoreId> localCore(Cluster, const zft::CoreConfig&) { return std::nullopt; }
  static CoreId imageCore(Cluster, CoreId found) { return found; }
};

// Everything the rewriting of one bundle list reads.
template <class Form>
struct ExpansionContext {
  const BlockMap& blocks;
  const TargetPlans& plans;
  std::vector<typename Form::Target> targets;
  const std::vector<OffsetGroup>& groups;
  const hwprof::HardwareDescription& hardware;
  bool multiActivation = false;
  int32_t slots = 1;
  bool noSharing = false;
  // Per target key, the blocks that every rewritten record of that target
  // carries (each group's slot area, every private block of the model),
  // made on first use; none when a start is missing from the plan.
  mutable std::map<uint32_t, std::optional<std::map<uint64_t, zft::RelocationBlock>>> recordBlocks{};
};

// ---- Planning, one core mode ----

// The base layout from kExpandedBase: the offset groups in order, each block
// of a group after the group's blocks before it and each group taking slots x
// stride (a block of two groups ends in the later one's area, the earlier one
// keeping its room); then every block of type 0 or above 2 in start order, at
// the larger of the cursor and its own start, taking copies x its size. Sizes
// count rounded up to 4096. Fails when a group block or a copy count is
// missing, or when a sum wraps.
std::optional<AddressPlan> planExpandedLayout(const BlockMap& blocks, const std::vector<OffsetGroup>& groups,
                                              const CopyCounts& copies, int32_t slots);

// The new start of the slot area of groups[group] in the plan: the new start
// of the group's lowest block that the area holds (`holders`, from
// slotAreaHolders of the activation manager), less the
// rounded sizes of the group's blocks below it, as the base layout lays them
// out. None when the area holds no block; fails when a block of the group is
// missing from the map or the plan.
bool findSlotArea(const BlockMap& blocks, const std::vector<OffsetGroup>& groups, size_t group,
                  const std::map<uint64_t, size_t>& holders, const AddressPlan& plan, std::optional<uint64_t>& start);

// One plan per target: target i uses copy i of every private block and,
// without multi-activation, activation slot i: each activation block moves by
// i x the stride of the group whose areas hold it. Fails for no targets, fewer
// than one slot, a group without blocks, a slot count other than the number
// of targets without multi-activation, or a failing base layout.
template <class Form>
std::optional<TargetPlans> planBlockLayout(const BlockMap& blocks, const std::vector<OffsetGroup>& groups,
                                           const std::vector<typename Form::Target>& targets, bool multiActivation,
                                           int32_t slots, bool noSharing);

// Block map, plans and rewriting of every bundle for one core mode. The
// Global8 caller passes {Cluster0} and multi-activation on.
template <class Form>
std::optional<std::vector<zft::Bundle>> expandBundles(const zft::ZFT& zft,
                                                      const std::vector<typename Form::Target>& targets,
                                                      const std::vector<OffsetGroup>& groups,
                                                      const hwprof::HardwareDescription& hardware,
                                                      bool multiActivation, int32_t slots, bool noSharing);

// ---- Planning, mixed core modes ----

// Per bundle, the core mode of its core configurations. Logs "Bundle {} has
// no core information." or "Bundle {} has multiple core modes ({}, {})." and
// fails.
std::optional<std::vector<uint32_t>> getBundleCoreModes(const zft::ZFT& zft);
// Sorted and without repeats: the clusters of the Multi and Global4
// configurations; the CoreIds of the Single configurations, GlobalCore left out.
std::vector<Cluster> collectMultiModeClusters(const std::vector<BundleTargets>& configs);
std::vector<CoreId> collectSingleModeCoreIds(const std::vector<BundleTargets>& configs);

// The core modes of the bundles that use each block (by block start).
using BlockCoreModes = std::map<uint64_t, std::set<uint32_t>>;
BlockCoreModes collectBlockCoreModes(const zft::ZFT& zft, const std::vector<uint32_t>& bundleModes,
                                     const BlockMap& blocks);

// Copies of a block, and per core mode using it the index of that mode's first copy.
struct BlockCopies {
  int copies = 1;
  std::map<uint32_t, int> firstCopy;

  friend bool operator==(const BlockCopies&, const BlockCopies&) = default;
};
using KeysByMode = std::map<uint32_t, std::vector<uint32_t>>;
std::map<uint64_t, BlockCopies> planBlockCopies(const BlockMap& blocks, const BlockCoreModes& blockModes,
                                                const KeysByMode& keysByMode, bool multiActivation, bool noSharing);

struct MixedPlan {
  std::vector<uint32_t> bundleModes;
  std::vector<CoreId> coreIds;
  std::vector<Cluster> clusters;
  // Core mode, then target key.
  std::map<uint32_t, TargetPlans> plans;
};
std::optional<MixedPlan> planBlockLayoutPerCoreMode(const zft::ZFT& zft, const BlockMap& blocks,
                                                    const std::vector<OffsetGroup>& groups,
                                                    const std::vector<uint32_t>& bundleModes,
                                                    const std::vector<CoreId>& coreIds,
                                                    const std::vector<Cluster>& clusters, bool multiActivation,
                                                    int32_t slots, bool noSharing);
std::optional<std::vector<zft::Bundle>> expandBundleListPerCoreMode(const zft::ZFT& zft, const BlockMap& blocks,
                                                                    const std::vector<OffsetGroup>& groups,
                                                                    const MixedPlan& plan,
                                                                    const hwprof::HardwareDescription& hardware,
                                                                    bool multiActivation, int32_t slots,
                                                                    bool noSharing);
std::optional<std::vector<zft::Bundle>> expandBundlesPerCoreMode(const zft::ZFT& zft,
                                                                 const std::vector<CoreId>& coreIds,
                                                                 const std::vector<Cluster>& clusters,
                                                                 const std::vector<OffsetGroup>& groups,
                                                                 const hwprof::HardwareDescription& hardware,
                                                                 bool multiActivation, int32_t slots, bool noSharing);

// ---- Rewriting ----
// Each exists for CoreIdForm, ClusterForm and Global8Form.

// The bundles in order; the first failure fails the list.
template <class Form>
std::optional<std::vector<zft::Bundle>> expandBundleList(const ExpansionContext<Form>& context, const zft::ZFT& zft);
// Cores, inputs, outputs, sections, cache designations and relocation records
// rewritten; everything else copied.
template <class Form>
std::optional<zft::Bundle> expandBundle(const ExpansionContext<Form>& context, const zft::Bundle& bundle);
// Per configuration, one copy per target.
template <class Form>
std::vector<zft::CoreConfig> expandBundleCores(const ExpansionContext<Form>& context,
                                               const std::vector<zft::CoreConfig>& cores);
template <class Form>
std::optional<std::vector<zft::Input>> relocateBundleInputs(const ExpansionContext<Form>& context,
                                                            const std::vector<zft::Input>& inputs);
template <class Form>
std::optional<std::vector<zft::Output>> relocateBundleOutputs(const ExpansionContext<Form>& context,
                                                              const std::vector<zft::Output>& outputs);
// Per placement, one copy per target at the target's copy of its block.
template <class Form>
std::optional<std::vector<zft::Placement>> relocateAddressList(const ExpansionContext<Form>& context,
                                                               const std::vector<zft::Placement>& placements);
template <class Form>
std::optional<std::vector<zft::SectionBinary>> relocateBundleSections(const ExpansionContext<Form>& context,
                                                                      const std::vector<zft::SectionBinary>& sections);
// Per placement, one copy per target at the base of the section type's region
// of the target's core.
template <class Form>
std::optional<std::vector<zft::Placement>> relocateCoreLocalPlacements(const ExpansionContext<Form>& context,
                                                                       const std::vector<zft::Placement>& placements,
                                                                       uint32_t sectionType);
template <class Form>
std::optional<std::vector<zft::CacheDesignation>> relocateCacheDesignations(
    const ExpansionContext<Form>& context, const std::vector<zft::CacheDesignation>& designations);
// Per record, one record per target.
template <class Form>
std::optional<std::vector<zft::RelocationInfo>> relocateRelocationInfo(const ExpansionContext<Form>& context,
                                                                       const std::vector<zft::RelocationInfo>& records);
template <class Form>
std::optional<zft::RelocationInfo> relocateRelocationBlocks(const ExpansionContext<Form>& context,
                                                            const zft::RelocationInfo& record,
                                                            typename Form::Target target);

}  // namespace vantorel::relocation
