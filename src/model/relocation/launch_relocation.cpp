/*
 * Moves a launched model's bundles to new NPU memory and swaps the result into the model in one
 * step. relocateBundles takes the blocks from analyzeBlocks and plans them with planRelocation. It
 * then builds a LaunchContext and has relocateSections copy each bundle and rewrite every part
 * through the context's binary search over blocks. buildRelocationMaps reads the rewritten
 * records, so table keys are already the new addresses. commitRelocation swaps the bundles in
 * under a RestoreOnFailure guard and then repoints each description. runModelRelocation wraps a
 * step like this in a trace span and turns exceptions into a logged false.
 */
#include "model/relocation/launch_relocation.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/trace.h"
#include "hwprof/hardware_description.h"
#include "vcommon/log.h"

namespace vantorel::relocation {

namespace {

// The plan's entry of exactly this address, else the address itself. Walks
// over ascending addresses mostly find the next entry a step or two on from
// the last one, so `from` is tried first.
uint64_t keyLookup(const AddressPlan& plan, AddressPlan::const_iterator& from, uint64_t address) {
  // Callers feed addresses in ascending order, so `from` only moves forward: at most four steps
  // past smaller keys, then a lower_bound, which also resets `from` for the next call. With keys
  // {10, 20, 30} and `from` at 10, address 20 matches on the second step and leaves `from` at 20.
  // Address 25 then steps to 30, stops, and lower_bound puts `from` at 30.
  for (int step = 0; step < 4 && from != plan.end() && from->first <= address; ++step, ++from) {
    if (from->first == address) return from->second;
  }
  const auto entry = plan.lower_bound(address);
  from = entry;
  // An address the plan does not name keeps its value; a containing block is not consulted here.
  return entry != plan.end() && entry->first == address ? entry->second : address;
}

// Shared by inputs and outputs, whose records each carry a placement list. The first refusal
// returns false with the vector half rewritten, and the caller then drops it.
template <class Record>
bool relocateIoRecords(const LaunchContext& context, std::vector<Record>& records) {
  // Adapts the context to the callable moveIoPlacement expects, so absolute and base-relative
  // addresses move by the same rule.
  const auto move = [&](uint64_t address) { return relocatedAddress(context, address); };
  for (Record& record : records) {
    for (zft::Placement& placement : record.placements) {
      std::optional<zft::Placement> moved = moveIoPlacement(context.hardware, placement, move);
      if (!moved) return false;
      placement = std::move(*moved);
    }
  }
  return true;
}

// Puts the previous bundles and the descriptions' state back unless dismissed;
// moves and swaps only, so it cannot fail itself.
class RestoreOnFailure {
 public:
  // Snapshots each description's bundle pointer and cache designations before any swap, so the
  // destructor can rebuild them exactly.
  RestoreOnFailure(ModelImpl& model, std::vector<zft::Bundle>& previous) : model_(model), previous_(previous) {
    bundles_.reserve(model.mNPUOpDescs.size());
    caches_.reserve(model.mNPUOpDescs.size());
    for (const NPUOpDesc& desc : model.mNPUOpDescs) {
      bundles_.push_back(desc.mBundle);
      caches_.push_back(desc.mCacheDesignations);
    }
  }
  ~RestoreOnFailure() {
    if (dismissed_) return;
    // previous_ is the vector that received the old bundles in the swap, so swapping back restores
    // them. The vector swap keeps each bundle at its address, so the saved pointers are valid
    // again.
    model_.mZFT.getBundles().swap(previous_);
    for (size_t i = 0; i < model_.mNPUOpDescs.size(); ++i) {
      model_.mNPUOpDescs[i].mBundle = bundles_[i];
      // Moved rather than copied because the guard is destroyed right after and each snapshot is
      // used only once.
      model_.mNPUOpDescs[i].mCacheDesignations = std::move(caches_[i]);
    }
  }
  RestoreOnFailure(const RestoreOnFailure&) = delete;
  RestoreOnFailure& operator=(const RestoreOnFailure&) = delete;

  // Call only after every description has accepted its new bundle; until then, leaving scope by
  // return or exception restores.
  void dismiss() { dismissed_ = true; }

 private:
  ModelImpl& model_;
  std::vector<zft::Bundle>& previous_;
  std::vector<const zft::Bundle*> bundles_;
  std::vector<std::vector<zft::CacheDesignation>> caches_;
  bool dismissed_ = false;
};

}  // namespace

// Each stage's empty result ends the whole relocation; nothing here touches the input ZFT.
std::optional<RelocatedModel> relocateBundles(const zft::ZFT& zft, const BlockMapping& mapping,
                                              const hwprof::HardwareDescription& hardware) {
  const BlockMap blocks = analyzeBlocks(zft);
  const std::optional<AddressPlan> plan = planRelocation(blocks, mapping);
  if (!plan) return std::nullopt;
  std::optional<std::vector<zft::Bundle>> bundles = relocateSections(zft, LaunchContext{blocks, *plan, hardware});
  if (!bundles) return std::nullopt;
  RelocatedModel relocated;
  // Tables are built before the bundles are moved out, because buildRelocationMaps reads them.
  relocated.tables = buildRelocationMaps(*bundles);
  relocated.bundles = std::move(*bundles);
  return relocated;
}

// Block starts map straight from the mapping, and each relocation address keeps its offset. A
// block at 0x1000 moved to 0x8000 sends its address 0x1040 to 0x8040. With insert_or_assign, an
// address in two mapped blocks takes the later entry's value.
std::optional<AddressPlan> planRelocation(const BlockMap& blocks, const BlockMapping& mapping) {
  AddressPlan plan(mapping.begin(), mapping.end());
  for (const auto& [oldStart, newStart] : mapping) {
    const auto block = blocks.find(oldStart);
    if (block == blocks.end()) return std::nullopt;
    for (const uint64_t address : block->second.addresses) {
      uint64_t moved = 0;
      if (__builtin_add_overflow(newStart, address - oldStart, &moved)) return std::nullopt;
      plan.insert_or_assign(address, moved);
    }
  }
  return plan;
}

// moved_ follows the blocks' iteration order, and relocate's upper_bound relies on it ascending by
// start. A block gets a target only when the plan has an entry at its exact start.
LaunchContext::LaunchContext(const BlockMap& blocks, const AddressPlan& plan,
                             const hwprof::HardwareDescription& hardware)
    : blocks(blocks), plan(plan), hardware(hardware) {
  moved_.reserve(blocks.size());
  for (const auto& [start, block] : blocks) {
    const auto entry = plan.find(start);
    moved_.push_back(
        MovedBlock{start, block.size, entry == plan.end() ? std::nullopt : std::optional<uint64_t>(entry->second)});
  }
}

// With block 0x1000 of size 0x100 planned to 0x8000, 0x1040 gives 0x8040. 0x1100 is past the
// block, and 0x0800 lies before the first block, so both come back unchanged.
std::optional<uint64_t> LaunchContext::relocate(uint64_t address) const {
  // The block findBlockIndex finds: the last one starting at or below the address.
  auto next = std::upper_bound(moved_.begin(), moved_.end(), address,
                               [](uint64_t value, const MovedBlock& block) { return value < block.start; });
  if (next == moved_.begin()) return address;
  const MovedBlock& block = *std::prev(next);
  // block.start is at most address here, so the offset never underflows.
  if (address - block.start >= block.size || !block.to) return address;
  uint64_t moved = 0;
  if (__builtin_add_overflow(*block.to, address - block.start, &moved)) return std::nullopt;
  return moved;
}

// The free form other steps and moveIoPlacement's callers pass around.
std::optional<uint64_t> relocatedAddress(const LaunchContext& context, uint64_t address) {
  return context.relocate(address);
}

// Every part of a bundle is rewritten before any result is checked, and one failure discards all
// bundles built so far.
std::optional<std::vector<zft::Bundle>> relocateSections(const zft::ZFT& zft, const LaunchContext& context) {
  std::vector<zft::Bundle> bundles;
  bundles.reserve(zft.getBundles().size());
  for (const zft::Bundle& bundle : zft.getBundles()) {
    // One copy; each part is rewritten in place.
    zft::Bundle& relocated = bundles.emplace_back(bundle);
    auto inputs = relocateBundleInputs(context, std::move(relocated.getInputs()));
    auto outputs = relocateBundleOutputs(context, std::move(relocated.getOutputs()));
    auto sections = relocateBundleSections(context, std::move(relocated.getSectionBinaryList()));
    auto designations = relocateCacheDesignations(context, std::move(relocated.getCacheDesignations()));
    auto records = relocateRelocationInfo(context, std::move(relocated.getRelocationInfo()));
    if (!inputs || !outputs || !sections || !designations || !records) return std::nullopt;
    relocated.setInputs(std::move(*inputs));
    relocated.setOutputs(std::move(*outputs));
    relocated.setSectionBinaryList(std::move(*sections));
    relocated.setCacheDesignations(std::move(*designations));
    relocated.setRelocationInfo(std::move(*records));
  }
  return bundles;
}

std::optional<std::vector<zft::Input>> relocateBundleInputs(const LaunchContext& context,
                                                            std::vector<zft::Input> inputs) {
  if (!relocateIoRecords(context, inputs)) return std::nullopt;
  return inputs;
}

std::optional<std::vector<zft::Output>> relocateBundleOutputs(const LaunchContext& context,
                                                              std::vector<zft::Output> outputs) {
  if (!relocateIoRecords(context, outputs)) return std::nullopt;
  return outputs;
}

std::optional<std::vector<zft::Placement>> relocateAddressList(const LaunchContext& context,
                                                               std::vector<zft::Placement> placements) {
  // These placements hold plain addresses, with none of the core DDR base handling inputs and
  // outputs get.
  for (zft::Placement& placement : placements) {
    const std::optional<uint64_t> moved = relocatedAddress(context, placement.address);
    if (!moved) return std::nullopt;
    placement.address = *moved;
  }
  return placements;
}

std::optional<std::vector<zft::SectionBinary>> relocateBundleSections(const LaunchContext& context,
                                                                      std::vector<zft::SectionBinary> sections) {
  for (zft::SectionBinary& section : sections) {
    // Core-local memory does not move.
    if (coreLocalRegion(section.type)) continue;
    std::optional<std::vector<zft::Placement>> placements = relocateAddressList(context, std::move(section.placements));
    if (!placements) return std::nullopt;
    section.placements = std::move(*placements);
  }
  return sections;
}

std::optional<std::vector<zft::CacheDesignation>> relocateCacheDesignations(
    const LaunchContext& context, std::vector<zft::CacheDesignation> designations) {
  for (zft::CacheDesignation& designation : designations) {
    for (zft::CacheBatch& batch : designation.batches) {
      std::optional<std::vector<zft::Placement>> placements = relocateAddressList(context, std::move(batch.placements));
      if (!placements) return std::nullopt;
      batch.placements = std::move(*placements);
    }
  }
  return designations;
}

std::optional<std::vector<zft::RelocationInfo>> relocateRelocationInfo(const LaunchContext& context,
                                                                       std::vector<zft::RelocationInfo> records) {
  // Three key sets are rewritten per record. Block starts and image addresses go through
  // relocatedAddress. Relocation addresses go through the plan.
  for (zft::RelocationInfo& record : records) {
    // Nodes move to their new keys; a key taken already keeps its first entry.
    std::map<uint64_t, zft::RelocationBlock> blocks;
    while (!record.blocks.empty()) {
      auto node = record.blocks.extract(record.blocks.begin());
      // A block start follows the block it lies in, so a private block that
      // analyzeBlocks merged into a larger one moves with it.
      const std::optional<uint64_t> moved = relocatedAddress(context, node.key());
      if (!moved) return std::nullopt;
      node.key() = *moved;
      // Keeps each block's stored address equal to its key.
      node.mapped().address = *moved;
      blocks.insert(std::move(node));
    }
    record.blocks = std::move(blocks);
    std::map<uint64_t, zft::RelocationAddress> addresses;
    // Reset per record, because each record's addresses start again from the lowest.
    auto from = context.plan.begin();
    while (!record.addresses.empty()) {
      auto node = record.addresses.extract(record.addresses.begin());
      node.key() = keyLookup(context.plan, from, node.key());
      // The end hint is cheap while new keys ascend. A node whose key is already present is
      // dropped.
      addresses.insert(addresses.end(), std::move(node));
    }
    record.addresses = std::move(addresses);
    for (uint64_t& image : record.extra_addresses) {
      const std::optional<uint64_t> moved = relocatedAddress(context, image);
      if (!moved) return std::nullopt;
      image = *moved;
    }
  }
  return records;
}

// A record of nonzero group goes to the core-local list, group 0 to the shared one. For each
// image, only the first record that names it fills its table.
RelocationTableLists buildRelocationMaps(const std::vector<zft::Bundle>& bundles) {
  RelocationTableLists lists;
  lists.ddr.resize(bundles.size());
  lists.local.resize(bundles.size());
  for (size_t b = 0; b < bundles.size(); ++b) {
    for (const zft::RelocationInfo& record : bundles[b].getRelocationInfo()) {
      BundleRelocationTables& tables = record.group != 0 ? lists.local[b] : lists.ddr[b];
      // Built in place under the first image that has no table yet, copied
      // for the record's further new images.
      const RelocationTable* built = nullptr;
      for (const uint64_t image : record.extra_addresses) {
        // Suppose a record names images A and B and an earlier record already gave A a table. A is
        // then skipped and B's table is built here.
        auto [entry, inserted] = tables.try_emplace(image);
        if (!inserted) continue;
        if (built != nullptr) {
          entry->second = *built;
          continue;
        }
        RelocationTable& table = entry->second;
        for (const auto& [address, refs] : record.addresses) {
          // The second index set stays empty; the record's three reference sets fill the others in
          // order.
          table.addresses.emplace_hint(table.addresses.end(), address,
                                       WordIndexSets{refs.refs0, {}, refs.refs1, refs.refs2});
        }
        for (const auto& [start, block] : record.blocks) {
          // Entries carry an empty name, and the start, size and kind come from the record's
          // block.
          table.blocks.emplace_hint(table.blocks.end(), start,
                                    RelocationTableBlock{std::string(), start, block.size, block.kind});
        }
        built = &table;
      }
    }
  }
  return lists;
}

// Suppose an image 0x8000 has its own block of size 0x200, an activation block 0x9000 of size
// 0x100, and another block. Only the first two blocks are kept, with addresses 0x8000–0x81FF and
// 0x9000–0x90FF. Every image gets an entry, even an empty one.
std::vector<BundleRelocationTables> deriveActivationTables(const std::vector<BundleRelocationTables>& ddrTables) {
  std::vector<BundleRelocationTables> derived;
  derived.reserve(ddrTables.size());
  for (const BundleRelocationTables& tables : ddrTables) {
    BundleRelocationTables& reduced = derived.emplace_back();
    for (const auto& [image, table] : tables) {
      RelocationTable& kept = reduced[image];
      for (const auto& [start, block] : table.blocks) {
        if (!block_type::isActivation(static_cast<BlockType>(block.type)) && start != image) continue;
        kept.blocks.emplace_hint(kept.blocks.end(), start, block);
        for (auto address = table.addresses.lower_bound(start);
             address != table.addresses.end() && address->first - start < block.size; ++address) {
          kept.addresses.insert(*address);
        }
      }
    }
  }
  return derived;
}

std::optional<uint64_t> coreDdrBase(const hwprof::HardwareDescription& hardware, CoreId core) {
  // The file's alias of the global core.
  constexpr int kGlobalCoreAlias = 0xfffd;
  // A cluster or core missing from the description yields none instead of a lookup that could
  // throw.
  const auto cluster = hardware.getClusters().find(static_cast<int>(core.cluster));
  if (cluster == hardware.getClusters().end()) return std::nullopt;
  const int id = static_cast<int>(core.core) == kGlobalCoreAlias ? static_cast<int>(Core::GlobalCore)
                                                                 : static_cast<int>(core.core);
  const auto found = cluster->second.cores.find(id);
  if (found == cluster->second.cores.end()) return std::nullopt;
  return found->second.getRegionAddress(hwprof::DDR);
}

const RelocationTable* findImageTable(const ModelImpl& model, size_t bundle, uint64_t address) {
  // Shared-memory tables are searched before core-local ones, and the first match wins. A bundle
  // index past a list's end skips that list.
  for (const std::vector<BundleRelocationTables>* list : {&model.mRelocAddressMaps, &model.mRelocBlockMaps}) {
    if (bundle >= list->size()) continue;
    const auto table = (*list)[bundle].find(address);
    if (table != (*list)[bundle].end()) return &table->second;
  }
  return nullptr;
}

bool commitRelocation(ModelImpl& model, ModelRelocation relocation) {
  std::vector<zft::Bundle>& bundles = model.mZFT.getBundles();
  std::vector<NPUOpDesc>& descs = model.mNPUOpDescs;
  // One relocated bundle per current bundle, and a bundle for every description.
  if (relocation.bundles.size() != bundles.size() || descs.size() > bundles.size()) return false;
  std::vector<BundleRelocationTables> activationTables;
  // Derived before the model changes, so a throw here leaves it as it was.
  if (relocation.tables) activationTables = deriveActivationTables(relocation.tables->ddr);

  RestoreOnFailure restore(model, relocation.bundles);
  // Swapping keeps every bundle where it is, so the descriptions still point
  // at valid records until they are pointed at the new ones.
  bundles.swap(relocation.bundles);
  for (size_t i = 0; i < descs.size(); ++i) {
    // Description i takes bundle i; the first refusal returns and the guard restores everything.
    if (descs[i].setBundle(bundles[i]) != StatusCode::OK) return false;
  }
  restore.dismiss();
  // These swaps run after dismiss and cannot fail. The old tables leave with `relocation`.
  if (relocation.tables) {
    model.mRelocAddressMaps.swap(relocation.tables->ddr);
    model.mRelocBlockMaps.swap(relocation.tables->local);
    model.mRelocDerivedMaps.swap(activationTables);
  }
  // Left alone when no displacement is given, as in relocateLaunchedModel.
  if (relocation.ddrDisplacement) model.mOldModelRegionOffset = *relocation.ddrDisplacement;
  return true;
}

bool runModelRelocation(ModelImpl& model, const BlockMapping& mapping, ModelRelocationStep step) {
  // Allocation failures and the hardware description's lookups throw; launch
  // promises a status instead.
  try {
    TraceScope scope(traceEventRecorder(), TraceCategory{}, "relocate model");
    // A model without a hardware description falls through to the failure log. An exception logs
    // its text first and then reaches the same log.
    if (model.mHwDesc && step(model, mapping, *model.mHwDesc)) return true;
  } catch (const std::exception& error) {
    SPDLOG_ERROR("[RELOCATION] ZFT relocation stopped: {}", error.what());
  }
  SPDLOG_ERROR("[RELOCATION] ZFT relocation failed.");
  return false;
}

bool relocateLaunchedModel(ModelImpl& model, const BlockMapping& mapping) {
  // The lambda captures nothing, so it converts to the function pointer ModelRelocationStep
  // requires.
  return runModelRelocation(
      model, mapping, [](ModelImpl& m, const BlockMapping& blocks, const hwprof::HardwareDescription& hardware) {
        std::optional<RelocatedModel> relocated = relocateBundles(m.mZFT, blocks, hardware);
        return relocated &&
               commitRelocation(m, ModelRelocation{std::move(relocated->bundles), std::move(relocated->tables), {}});
      });
}

}  // namespace vantorel::relocation
