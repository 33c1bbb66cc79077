// Rewriting of bundles through the plans of an expansion. One template per
// step, instantiated for the three target forms, which differ only in how a
// target is applied (relocation_internal.h).
#include <algorithm>

#include "hwprof/hardware_description.h"
#include "model/relocation/relocation_internal.h"

namespace vantorel::relocation {

namespace {

// The target's plan entry for exactly this old address.
std::optional<uint64_t> planned(const AddressPlan& plan, uint64_t address) {
  // Only an exact key matches; an address inside a block has no entry of its own, so callers look
  // up the block start and add the offset themselves. An absent entry returns nullopt, which every
  // caller passes up as failure of the whole expansion.
  const auto entry = plan.find(address);
  if (entry == plan.end()) return std::nullopt;
  return entry->second;
}

// Plans are keyed by Form::key(target), not by the target itself. A key with no plan gives
// nullptr, which callers treat as failure; the pointer refers into context.plans.
template <class Form>
const AddressPlan* planOf(const ExpansionContext<Form>& context, typename Form::Target target) {
  const auto plan = context.plans.find(Form::key(target));
  return plan == context.plans.end() ? nullptr : &plan->second;
}

// Base of a memory region of a core; the lookups throw std::out_of_range for
// a cluster or core the description lacks.
uint64_t regionBase(const hwprof::HardwareDescription& hardware, CoreId core, int region) {
  return hardware.getCluster(static_cast<int>(core.cluster)).getCore(static_cast<int>(core.core)).getRegionAddress(region);
}

// The entry of `address`, looked for a few entries on from `from` first:
// walks over ascending keys mostly find the next key there.
AddressPlan::const_iterator findFrom(const AddressPlan& plan, AddressPlan::const_iterator from, uint64_t address) {
  // The result equals plan.find(address) in every case; the hint only saves the tree search. For
  // example, with keys 100, 140, 180 and 220, `from` at 140 and address 180, the second step
  // matches. An address below from->first, or more than four entries on, falls through to the full
  // search.
  for (int step = 0; step < 4 && from != plan.end() && from->first <= address; ++step, ++from) {
    if (from->first == address) return from;
  }
  return plan.find(address);
}

using RecordBlocks = std::map<uint64_t, zft::RelocationBlock>;

// Each group's slot area (all slots with multi-activation, else the target's
// one), typed 2 for an output group and 1 otherwise, then every private block
// of the model; a start met twice keeps its first block. A group whose blocks
// all lie in another group's area has nothing in its own and carries none.
template <class Form>
std::optional<RecordBlocks> makeRecordBlocks(const ExpansionContext<Form>& context, const AddressPlan& plan) {
  RecordBlocks blocks;
  // Maps each block start to the index of the group whose slot area holds it, as findSlotArea
  // expects.
  const std::map<uint64_t, size_t> holders = slotAreaHolders(context.groups);
  for (size_t g = 0; g < context.groups.size(); ++g) {
    const OffsetGroup& group = context.groups[g];
    // A group without blocks fails the record blocks for this key, and with them every relocation
    // record of the key.
    if (group.blocks.empty()) return std::nullopt;
    std::optional<uint64_t> start;
    // findSlotArea leaves `start` empty when no block of the group is held by it, and returns
    // false on a block, holder or plan entry it cannot find.
    if (!findSlotArea(context.blocks, context.groups, g, holders, plan, start)) return std::nullopt;
    if (!start) continue;
    uint64_t area = 0;
    // With multi-activation and 4 slots of stride 0x1000, the area is 0x4000 long; without it, the
    // area is one stride.
    const uint64_t slots = context.multiActivation ? static_cast<uint64_t>(context.slots) : 1;
    if (__builtin_mul_overflow(slots, group.stride, &area)) return std::nullopt;
    const BlockType type = group.kind == 1 ? block_type::kOutput : block_type::kInput;
    // emplace does not replace, so the first group to reach a start keeps it.
    blocks.emplace(*start, zft::RelocationBlock{*start, area, type});
  }
  // Private blocks enter at their planned start for this target; one missing from the plan fails
  // the whole map. The end hint only affects cost.
  for (const auto& [oldStart, block] : context.blocks) {
    if (block.type != block_type::kPrivate) continue;
    const std::optional<uint64_t> start = planned(plan, oldStart);
    if (!start) return std::nullopt;
    blocks.emplace_hint(blocks.end(), *start, zft::RelocationBlock{*start, block.size, block_type::kPrivate});
  }
  return blocks;
}

template <class Form>
const RecordBlocks* recordBlocksOf(const ExpansionContext<Form>& context, uint32_t key, const AddressPlan& plan) {
  // The cache is keyed only by the plan key, so `plan` must be the plan of that key. A failed
  // build is cached as an empty optional, so later calls for the key return nullptr without
  // rebuilding. Writing through a const context needs recordBlocks to be mutable.
  auto [entry, made] = context.recordBlocks.try_emplace(key);
  if (made) entry->second = makeRecordBlocks(context, plan);
  return entry->second ? &*entry->second : nullptr;
}

// Inputs and outputs: each record copied with its placements relocated.
template <class Form, class Record>
std::optional<std::vector<Record>> relocateRecords(const ExpansionContext<Form>& context,
                                                   const std::vector<Record>& records) {
  // The record count is kept, but each record's placement list grows to one entry per target. The
  // first placement that cannot be relocated fails the whole list.
  std::vector<Record> result;
  result.reserve(records.size());
  for (const Record& record : records) {
    std::optional<std::vector<zft::Placement>> placements = relocateAddressList(context, record.placements);
    if (!placements) return std::nullopt;
    Record copy = record;
    copy.placements = std::move(*placements);
    result.push_back(std::move(copy));
  }
  return result;
}

}  // namespace

template <class Form>
std::optional<std::vector<zft::Bundle>> expandBundleList(const ExpansionContext<Form>& context, const zft::ZFT& zft) {
  // Bundle order is kept, and the first bundle that fails discards the whole list; no partial
  // result is returned.
  std::vector<zft::Bundle> bundles;
  bundles.reserve(zft.getBundles().size());
  for (const zft::Bundle& bundle : zft.getBundles()) {
    std::optional<zft::Bundle> expanded = expandBundle(context, bundle);
    if (!expanded) return std::nullopt;
    bundles.push_back(std::move(*expanded));
  }
  return bundles;
}

template <class Form>
std::optional<zft::Bundle> expandBundle(const ExpansionContext<Form>& context, const zft::Bundle& bundle) {
  // Any field of the bundle not set below keeps its value from this copy. Cores are expanded first
  // because that step cannot fail.
  zft::Bundle expanded = bundle;
  expanded.setCores(expandBundleCores(context, bundle.getCores()));
  auto inputs = relocateBundleInputs(context, bundle.getInputs());
  if (!inputs) return std::nullopt;
  expanded.setInputs(std::move(*inputs));
  auto outputs = relocateBundleOutputs(context, bundle.getOutputs());
  if (!outputs) return std::nullopt;
  expanded.setOutputs(std::move(*outputs));
  auto sections = relocateBundleSections(context, bundle.getSectionBinaryList());
  if (!sections) return std::nullopt;
  expanded.setSectionBinaryList(std::move(*sections));
  auto designations = relocateCacheDesignations(context, bundle.getCacheDesignations());
  if (!designations) return std::nullopt;
  expanded.setCacheDesignations(std::move(*designations));
  auto records = relocateRelocationInfo(context, bundle.getRelocationInfo());
  if (!records) return std::nullopt;
  expanded.setRelocationInfo(std::move(*records));
  return expanded;
}

template <class Form>
std::vector<zft::CoreConfig> expandBundleCores(const ExpansionContext<Form>& context,
                                               const std::vector<zft::CoreConfig>& cores) {
  std::vector<zft::CoreConfig> result;
  // The order is core-major: cores A and B over targets t0 and t1 give A@t0, A@t1, B@t0, B@t1.
  result.reserve(cores.size() * context.targets.size());
  for (const zft::CoreConfig& core : cores) {
    for (const auto target : context.targets) {
      zft::CoreConfig copy = core;
      Form::apply(target, copy);
      result.push_back(std::move(copy));
    }
  }
  return result;
}

template <class Form>
std::optional<std::vector<zft::Input>> relocateBundleInputs(const ExpansionContext<Form>& context,
                                                            const std::vector<zft::Input>& inputs) {
  return relocateRecords(context, inputs);
}

template <class Form>
std::optional<std::vector<zft::Output>> relocateBundleOutputs(const ExpansionContext<Form>& context,
                                                              const std::vector<zft::Output>& outputs) {
  return relocateRecords(context, outputs);
}

template <class Form>
std::optional<std::vector<zft::Placement>> relocateAddressList(const ExpansionContext<Form>& context,
                                                               const std::vector<zft::Placement>& placements) {
  // Each placement is rebased per target from its block: block start 0x1000 and placement 0x1040
  // give offset 0x40, and plans moving 0x1000 to 0x8000 and 0xA000 yield 0x8040 and 0xA040, in
  // target order. A placement outside every block, a target without a plan, a block start the plan
  // lacks, or an overflowing sum fails the list.
  std::vector<zft::Placement> result;
  result.reserve(placements.size() * context.targets.size());
  for (const zft::Placement& placement : placements) {
    const std::optional<BlockExtent> block = findBlockIndex(context.blocks, placement.address);
    if (!block) return std::nullopt;
    // The offset within the block is the same for every target, so it is taken once per placement.
    const uint64_t offset = placement.address - block->start;
    for (const auto target : context.targets) {
      const AddressPlan* plan = planOf(context, target);
      if (plan == nullptr) return std::nullopt;
      const std::optional<uint64_t> start = planned(*plan, block->start);
      if (!start) return std::nullopt;
      zft::Placement copy = placement;
      // The copy's core configuration is rewritten to the target before its address is set.
      Form::apply(target, copy.core_config);
      if (__builtin_add_overflow(*start, offset, &copy.address)) return std::nullopt;
      result.push_back(std::move(copy));
    }
  }
  return result;
}

template <class Form>
std::optional<std::vector<zft::SectionBinary>> relocateBundleSections(const ExpansionContext<Form>& context,
                                                                      const std::vector<zft::SectionBinary>& sections) {
  std::vector<zft::SectionBinary> result;
  result.reserve(sections.size());
  for (const zft::SectionBinary& section : sections) {
    zft::SectionBinary copy = section;
    // The list is rebuilt so that each original placement's expanded copies sit where the original
    // stood.
    copy.placements.clear();
    for (const zft::Placement& placement : section.placements) {
      std::optional<std::vector<zft::Placement>> moved;
      if (isMappedSectionType(section.type)) {
        // Wrapping one placement at a time lets the shared-block test below apply to each
        // placement on its own.
        moved = relocateAddressList(context, std::vector<zft::Placement>{placement});
        if (!moved) return std::nullopt;
        // A section in a shared type-5 block is loaded once for every target.
        const std::optional<BlockExtent> block = findBlockIndex(context.blocks, placement.address);
        if (block && block->type == block_type::kSharedSection && !moved->empty() &&
            isBlockShareable(context.blocks.at(block->start), context.multiActivation, context.noSharing)) {
          // Only the first target's copy is kept.
          moved->resize(1);
        }
      } else {
        // Placements of every other section type go to core-local relocation, which fails when the
        // type has no core-local region.
        moved = relocateCoreLocalPlacements(context, std::vector<zft::Placement>{placement}, section.type);
        if (!moved) return std::nullopt;
      }
      copy.placements.insert(copy.placements.end(), std::make_move_iterator(moved->begin()),
                             std::make_move_iterator(moved->end()));
    }
    result.push_back(std::move(copy));
  }
  return result;
}

template <class Form>
std::optional<std::vector<zft::Placement>> relocateCoreLocalPlacements(const ExpansionContext<Form>& context,
                                                                       const std::vector<zft::Placement>& placements,
                                                                       uint32_t sectionType) {
  // The section type selects the memory region; a type without one fails every placement.
  const std::optional<int> region = coreLocalRegion(sectionType);
  if (!region) return std::nullopt;
  std::vector<zft::Placement> result;
  result.reserve(placements.size() * context.targets.size());
  for (const zft::Placement& placement : placements) {
    for (const auto target : context.targets) {
      zft::Placement copy = placement;
      Form::apply(target, copy.core_config);
      // A core-local section always starts at its region's base.
      if (const std::optional<CoreId> core = Form::localCore(target, placement.core_config)) {
        copy.address = regionBase(context.hardware, *core, *region);
      }
      result.push_back(std::move(copy));
    }
  }
  return result;
}

template <class Form>
std::optional<std::vector<zft::CacheDesignation>> relocateCacheDesignations(
    const ExpansionContext<Form>& context, const std::vector<zft::CacheDesignation>& designations) {
  std::vector<zft::CacheDesignation> result;
  result.reserve(designations.size());
  for (const zft::CacheDesignation& designation : designations) {
    // Only the batch placements change; every other field of the designation is copied as is.
    zft::CacheDesignation copy = designation;
    for (zft::CacheBatch& batch : copy.batches) {
      std::optional<std::vector<zft::Placement>> placements = relocateAddressList(context, batch.placements);
      if (!placements) return std::nullopt;
      batch.placements = std::move(*placements);
    }
    result.push_back(std::move(copy));
  }
  return result;
}

template <class Form>
std::optional<std::vector<zft::RelocationInfo>> relocateRelocationInfo(
    const ExpansionContext<Form>& context, const std::vector<zft::RelocationInfo>& records) {
  std::vector<zft::RelocationInfo> result;
  // One output record is made per record and target, record-major, so N records over T targets
  // give N×T records.
  result.reserve(records.size() * context.targets.size());
  for (const zft::RelocationInfo& record : records) {
    for (const auto target : context.targets) {
      std::optional<zft::RelocationInfo> relocated = relocateRelocationBlocks(context, record, target);
      if (!relocated) return std::nullopt;
      result.push_back(std::move(*relocated));
    }
  }
  return result;
}

template <class Form>
std::optional<zft::RelocationInfo> relocateRelocationBlocks(const ExpansionContext<Form>& context,
                                                            const zft::RelocationInfo& record,
                                                            typename Form::Target target) {
  const AddressPlan* plan = planOf(context, target);
  if (plan == nullptr) return std::nullopt;
  // The common blocks, meaning slot areas and private blocks, are built once per plan key and
  // shared by every record of that key. Fields of the record other than core_mode and group start
  // from their defaults.
  const RecordBlocks* common = recordBlocksOf(context, Form::key(target), *plan);
  if (common == nullptr) return std::nullopt;
  zft::RelocationInfo relocated;
  relocated.core_mode = record.core_mode;
  relocated.group = record.group;

  // The record's own blocks of types above 2 come first: where one shares a
  // start with a slot area or a private block, it is the one kept. Its own
  // activation and private blocks give way to the common ones.
  relocated.blocks = *common;
  std::set<uint64_t> ownStarts;
  for (const auto& [start, block] : record.blocks) {
    if (block.kind <= block_type::kOutput) continue;
    const std::optional<uint64_t> moved = planned(*plan, start);
    if (!moved) return std::nullopt;
    // Among the record's own blocks, the first one to land on a planned start wins; for example,
    // two own blocks both planned to 0x9000 keep only the first. insert_or_assign still lets that
    // first one replace a common block at the same start.
    if (ownStarts.insert(*moved).second) {
      relocated.blocks.insert_or_assign(*moved, zft::RelocationBlock{*moved, block.size, block.kind});
    }
  }

  // Addresses come in ascending order, and so mostly do their plan entries.
  auto at = plan->begin();
  for (const auto& [address, refs] : record.addresses) {
    at = findFrom(*plan, at, address);
    // An address with no plan entry fails the record; no address is dropped.
    if (at == plan->end()) return std::nullopt;
    relocated.addresses.emplace_hint(relocated.addresses.end(), at->second, refs);
  }

  relocated.extra_addresses.reserve(record.extra_addresses.size());
  for (const uint64_t address : record.extra_addresses) {
    if (record.group == 1) {
      // Images in core-local memory: the address is a core's IMEM base.
      const std::optional<zft::CoreConfig> found = findCoreByLocalMemory(address, context.hardware);
      if (!found) return std::nullopt;
      relocated.extra_addresses.push_back(
          regionBase(context.hardware, Form::imageCore(target, found->core_id), hwprof::IMEM));
    } else {
      // Other groups relocate each extra address by its exact plan entry.
      const std::optional<uint64_t> moved = planned(*plan, address);
      if (!moved) return std::nullopt;
      relocated.extra_addresses.push_back(*moved);
    }
  }
  // The IMEM bases and planned addresses need not come out in ascending order, so the list is
  // sorted afterwards.
  std::sort(relocated.extra_addresses.begin(), relocated.extra_addresses.end());
  return relocated;
}

// The templates are defined only in this source file, so they are explicitly instantiated here for
// each of the three forms. Callers in other translation units link against these instantiations.
#define VANTOREL_RELOCATION_REWRITING_FORMS(Form)                                                                    \
  template std::optional<std::vector<zft::Bundle>> expandBundleList(const ExpansionContext<Form>&, const zft::ZFT&); \
  template std::optional<zft::Bundle> expandBundle(const ExpansionContext<Form>&, const zft::Bundle&);               \
  template std::vector<zft::CoreConfig> expandBundleCores(const ExpansionContext<Form>&,                             \
                                                          const std::vector<zft::CoreConfig>&);                      \
  template std::optional<std::vector<zft::Input>> relocateBundleInputs(const ExpansionContext<Form>&,                \
                                                                       const std::vector<zft::Input>&);              \
  template std::optional<std::vector<zft::Output>> relocateBundleOutputs(const ExpansionContext<Form>&,              \
                                                                         const std::vector<zft::Output>&);           \
  template std::optional<std::vector<zft::Placement>> relocateAddressList(const ExpansionContext<Form>&,             \
                                                                          const std::vector<zft::Placement>&);       \
  template std::optional<std::vector<zft::SectionBinary>> relocateBundleSections(                                   \
      const ExpansionContext<Form>&, const std::vector<zft::SectionBinary>&);                                        \
  template std::optional<std::vector<zft::Placement>> relocateCoreLocalPlacements(                                  \
      const ExpansionContext<Form>&, const std::vector<zft::Placement>&, uint32_t);                                  \
  template std::optional<std::vector<zft::CacheDesignation>> relocateCacheDesignations(                             \
      const ExpansionContext<Form>&, const std::vector<zft::CacheDesignation>&);                                     \
  template std::optional<std::vector<zft::RelocationInfo>> relocateRelocationInfo(                                  \
      const ExpansionContext<Form>&, const std::vector<zft::RelocationInfo>&);                                       \
  template std::optional<zft::RelocationInfo> relocateRelocationBlocks(const ExpansionContext<Form>&,                \
                                                                       const zft::RelocationInfo&, Form::Target);
VANTOREL_RELOCATION_REWRITING_FORMS(CoreIdForm)
VANTOREL_RELOCATION_REWRITING_FORMS(ClusterForm)
VANTOREL_RELOCATION_REWRITING_FORMS(Global8Form)
#undef VANTOREL_RELOCATION_REWRITING_FORMS

}  // namespace vantorel::relocation
