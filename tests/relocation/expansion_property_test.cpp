// Properties of expansion over seeded random models: where every relocated
// address lands, that the copies of different targets never overlap, and the
// counts of the rewritten lists. Failures must be plain false results.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "model/activation_manager.h"
#include "relocation_fixture.h"

namespace relocation_test {
namespace {

// The test derives the scenario from seed % 4, so each value covers a quarter of the seeds.
enum class Scenario { Single, Multi, Global8, SingleAndMulti };

// A range of addresses the generator placed blocks over; uses of the model draw their addresses
// from these.
struct Extent {
  uint64_t start;
  uint64_t size;
  bool mappedSection;  // a program section may lie here
};

class ModelGenerator {
 public:
  // A fixed seed makes every model reproducible, so a failing seed can be rerun alone.
  explicit ModelGenerator(uint32_t seed) : rng_(seed) {}

  // Returns a value in [0, n - 1]; callers pass n of at least 1.
  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 1; }

  // `modes` gives each bundle's core mode; the bundles' placements are on `core`.
  zft::ZFT generate(const std::vector<CoreMode>& modes) {
    // Each Single bundle is placed on kC0Core0, and any other mode on Cluster0's GlobalCore; every
    // bundle gets one or two core configs and one or two relocation records tagged with its mode.
    const size_t count = modes.size();
    specs_.assign(count, writer::BundleSpec{});
    for (size_t b = 0; b < count; ++b) {
      const CoreId core = modes[b] == CoreMode::Single ? kC0Core0 : CoreId{Cluster::Cluster0, Core::GlobalCore};
      cores_.push_back(core);
      specs_[b].cores = {coreConfig(core, modes[b])};
      if (coin()) specs_[b].cores.push_back(coreConfig(core, modes[b]));
      specs_[b].relocation_info.assign(1 + below(2), zft::RelocationInfo{});
      for (zft::RelocationInfo& record : specs_[b].relocation_info) record.core_mode = static_cast<uint32_t>(modes[b]);
    }
    // The order matters: the block adders fill extents_ and need the records made above, and
    // addUses then picks addresses from extents_.
    addActivationBlocks(modes);
    for (uint32_t n = 1 + below(3); n > 0; --n) addPrivateRegion();
    if (coin()) addSharedOverPrivate();
    if (coin()) addTypeFive();
    if (coin()) addRegion(4, true);
    addUses(modes);
    return modelOf(specs_);
  }

 private:
  // Regions step by 0x10000 from 0x110000, and a region grows to at most three 0x3000 blocks
  // (0x9000), so regions never meet.
  uint64_t nextRegion() { return region_ += 0x10000; }
  // A multiple of 0x100 between 0x100 and 0x3000.
  uint64_t size() { return 0x100 * (1 + below(0x30)); }
  size_t anyBundle() { return below(static_cast<uint32_t>(specs_.size())); }
  zft::RelocationInfo& anyRecord(size_t b) { return specs_[b].relocation_info[below(static_cast<uint32_t>(specs_[b].relocation_info.size()))]; }
  // False when the record already has a block there (the record keeps it).
  bool put(zft::RelocationInfo& record, uint64_t start, uint64_t length, uint8_t type) {
    // Blocks are keyed by start, so a second block at the same start in one record is dropped.
    return record.blocks.emplace(start, zft::RelocationBlock{start, length, type}).second;
  }
  // Called only for type 4, as a mapped region.
  void addRegion(uint8_t type, bool mapped) {
    const uint64_t start = nextRegion();
    const uint64_t length = size();
    put(anyRecord(anyBundle()), start, length, type);
    extents_.push_back({start, length, mapped});
  }

  // Inputs and outputs in activation blocks; a bundle may take an earlier
  // bundle's block, which puts both in one offset group.
  void addActivationBlocks(const std::vector<CoreMode>& modes) {
    // Only the activation blocks made here are kept, so any later bundle can reuse one of them.
    std::vector<Extent> activation;
    for (size_t b = 0; b < specs_.size(); ++b) {
      for (const uint8_t type : {uint8_t{1}, uint8_t{2}}) {
        Extent block{};
        // With one chance in three, a bundle reuses an earlier block; a reused block is not added
        // to extents_ again.
        if (!activation.empty() && below(3) == 0) {
          block = activation[below(static_cast<uint32_t>(activation.size()))];
        } else {
          block = {nextRegion(), size(), false};
          activation.push_back(block);
          extents_.push_back(block);
        }
        // Activation blocks always go in the bundle's first record.
        put(specs_[b].relocation_info[0], block.start, block.size, type);
        const uint64_t address = block.start + below(static_cast<uint32_t>(block.size));
        // The loop's first pass (type 1) adds an input and its second pass (type 2) adds an
        // output, each at a random offset inside the block.
        if (type == 1) {
          specs_[b].inputs.push_back(recordAt<zft::Input>(address, "in", cores_[b], modes[b]));
        } else {
          specs_[b].outputs.push_back(recordAt<zft::Output>(address, "out", cores_[b], modes[b]));
        }
      }
    }
  }

  // Overlapping, touching and nested private blocks in different records.
  void addPrivateRegion() {
    // A region starts with one block and gets up to two more of type 0, each in a random record.
    const uint64_t start = nextRegion();
    uint64_t end = start + size();
    put(anyRecord(anyBundle()), start, end - start, 0);
    for (uint32_t n = below(3); n > 0; --n) {
      // Form 0 touches the current end, form 1 starts inside at a 0x100 step with a random size,
      // and form 2 is a nested 0x100 block. For example, 0x110000 + 0x200 gives an end of
      // 0x110200, and a form-0 block of 0x300 then moves the end to 0x110500.
      const uint32_t form = below(3);
      const uint64_t from = form == 0 ? end : start + 0x100 * below(static_cast<uint32_t>((end - start) / 0x100));
      const uint64_t length = form == 2 ? std::min<uint64_t>(0x100, end - from) : size();
      // The end grows only when the block was kept: a duplicate start in the same record changes
      // nothing.
      if (put(anyRecord(anyBundle()), from, std::max<uint64_t>(length, 0x100), 0)) {
        end = std::max(end, from + std::max<uint64_t>(length, 0x100));
      }
    }
    // The extent covers the union of the region's blocks.
    extents_.push_back({start, end - start, true});
  }

  // A shared block at the start of a private block that it covers.
  void addSharedOverPrivate() {
    const uint64_t start = nextRegion();
    const uint64_t shared = size();
    zft::RelocationInfo& sharedRecord = anyRecord(anyBundle());
    zft::RelocationInfo& privateRecord = anyRecord(anyBundle());
    put(sharedRecord, start, shared, 3);
    // In another record only: within one record the first block of a start wins.
    if (&privateRecord != &sharedRecord) {
      // The private block runs from 0x100 up to the shared size, so the shared block always covers
      // it.
      put(privateRecord, start, 0x100 * (1 + below(static_cast<uint32_t>(shared / 0x100))), 0);
    }
    extents_.push_back({start, shared, true});
  }

  // Two type-5 blocks of one start and two sizes; addresses only in both.
  void addTypeFive() {
    // With a single record, the second put falls on the same start and is dropped, so the next
    // bundle's record receives the size-b block instead.
    const uint64_t start = nextRegion();
    const uint64_t a = size();
    const uint64_t b = size();
    const size_t first = anyBundle();
    put(specs_[first].relocation_info[0], start, a, 5);
    put(specs_[first].relocation_info.back(), start, b, 5);
    if (specs_[first].relocation_info.size() == 1) put(anyRecord((first + 1) % specs_.size()), start, b, 5);
    // The extent uses the smaller size, so every address drawn from it lies inside both blocks.
    extents_.push_back({start, std::min(a, b), true});
  }

  uint64_t anyAddress(const Extent& extent) { return extent.start + below(static_cast<uint32_t>(extent.size)); }
  // The search with mappedOnly set always ends, because generate adds at least one private region
  // and each is mapped.
  const Extent& anyExtent(bool mappedOnly) {
    for (;;) {
      const Extent& extent = extents_[below(static_cast<uint32_t>(extents_.size()))];
      if (!mappedOnly || extent.mappedSection) return extent;
    }
  }

  // Relocation addresses, sections, cache batches and image addresses.
  void addUses(const std::vector<CoreMode>& modes) {
    static const uint32_t kMapped[] = {15, 16, 17, 18, 19, 20, 30};
    static const uint32_t kLocal[] = {0, 1, 2, 3, 5, 7};
    static const Core kCores[] = {Core::Core0, Core::Core1, Core::Core2, Core::Core3, Core::GlobalCore};
    for (size_t b = 0; b < specs_.size(); ++b) {
      writer::BundleSpec& spec = specs_[b];
      for (zft::RelocationInfo& record : spec.relocation_info) {
        // Each record gets 1 to 6 addresses; a repeated address collapses into one map entry.
        for (uint32_t n = 1 + below(6); n > 0; --n) record.addresses[anyAddress(anyExtent(false))].refs0 = {below(9)};
        record.group = static_cast<uint8_t>(below(2));
        for (uint32_t n = 1 + below(2); n > 0; --n) {
          // Group 1 records take base addresses that are not checked later; other groups take a
          // block start or the record's first address, and both of these are relocated.
          if (record.group == 1) {
            record.extra_addresses.push_back(imemBase({Cluster(0x10000 * (1 + below(2))), kCores[below(5)]}));
          } else {
            const Extent& extent = anyExtent(false);
            record.extra_addresses.push_back(coin() || record.addresses.empty() ? extent.start
                                                                                : record.addresses.begin()->first);
          }
        }
      }
      // Between zero and three sections of mapped types go into mapped extents, so each lies over
      // a block.
      for (uint32_t n = below(4); n > 0; --n) {
        spec.section_binaries.push_back(sectionAt(kMapped[below(7)], anyAddress(anyExtent(true)), cores_[b], modes[b]));
      }
      // A local section sits at a fixed address; in modes other than Single it may be placed on
      // any core.
      if (coin()) {
        CoreId local = cores_[b];
        if (modes[b] != CoreMode::Single) local.core = kCores[below(5)];
        spec.section_binaries.push_back(sectionAt(kLocal[below(6)], 0x4000, local, modes[b]));
      }
      // The placement at 0x77 is not relocated and is not checked; batch placements go into mapped
      // extents.
      if (coin()) {
        zft::CacheDesignation cache;
        cache.placements = {placementAt(0x77, cores_[b], modes[b])};
        for (uint32_t n = 1 + below(2); n > 0; --n) {
          cache.batches.push_back(zft::CacheBatch{below(100), {placementAt(anyAddress(anyExtent(true)), cores_[b], modes[b])}});
        }
        spec.cache_designations.push_back(cache);
      }
    }
  }

  std::mt19937 rng_;
  std::vector<writer::BundleSpec> specs_;
  std::vector<CoreId> cores_;
  std::vector<Extent> extents_;
  uint64_t region_ = 0x100000;
};

// Rounds up to kBlockAlignment using a mask, which works only when the alignment is a power of
// two; with an alignment of 0x1000, 0x1234 rounds to 0x2000.
uint64_t rounded(uint64_t size) { return (size + kBlockAlignment - 1) & ~(kBlockAlignment - 1); }

// One core mode's targets as plan keys, and its plans.
struct ModeTargets {
  std::vector<uint32_t> keys;
  const TargetPlans* plans = nullptr;
};

// The checker holds references to the models and groups, so it must not outlive them.
struct Checker {
  const zft::ZFT& original;
  const zft::ZFT& expanded;
  const BlockMap blocks = analyzeBlocks(original);
  const std::vector<OffsetGroup>& groups;
  bool multi;
  int32_t slots;
  bool noSharing;

  // The plan entry of an address's block plus its offset, checked to lie in the copy.
  uint64_t moved(const AddressPlan& plan, uint64_t address) const {
    // For example, address 0x110040 in block 0x110000, with that block planned at 0x300000, maps
    // to 0x300040. An address that falls in no block is a failure and maps to 0.
    const std::optional<BlockExtent> block = findBlockIndex(blocks, address);
    EXPECT_TRUE(block) << std::hex << address;
    if (!block) return 0;
    return plan.at(block->start) + (address - block->start);
  }

  void placements(const std::vector<zft::Placement>& before, const std::vector<zft::Placement>& after,
                  const ModeTargets& targets, bool keptOnce = false) const {
    // Copies are laid out target by target for each original placement, so after[j * n + i] is
    // placement j for target i; a placement kept once uses the first target's plan.
    const size_t n = keptOnce ? 1 : targets.keys.size();
    ASSERT_EQ(after.size(), before.size() * n);
    for (size_t j = 0; j < before.size(); ++j) {
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(after[j * n + i].address, moved(targets.plans->at(targets.keys[i]), before[j].address));
      }
    }
  }

  void bundle(const zft::Bundle& before, const zft::Bundle& after, const ModeTargets& targets) const {
    const size_t n = targets.keys.size();
    EXPECT_EQ(after.getCores().size(), before.getCores().size() * n);
    for (size_t k = 0; k < before.getInputs().size(); ++k) {
      placements(before.getInputs()[k].placements, after.getInputs()[k].placements, targets);
    }
    for (size_t k = 0; k < before.getOutputs().size(); ++k) {
      placements(before.getOutputs()[k].placements, after.getOutputs()[k].placements, targets);
    }
    for (size_t k = 0; k < before.getSectionBinaryList().size(); ++k) {
      const zft::SectionBinary& section = before.getSectionBinaryList()[k];
      const std::vector<zft::Placement>& relocated = after.getSectionBinaryList()[k].placements;
      // Sections of unmapped types are checked only for their copy count.
      if (!isMappedSectionType(section.type)) {
        EXPECT_EQ(relocated.size(), section.placements.size() * n);
        continue;
      }
      const BlockExtent block = *findBlockIndex(blocks, section.placements[0].address);
      // Type-5 blocks are shared unless sharing is off, and then their section keeps one
      // placement.
      const bool once = block.type == 5 && !noSharing;
      placements(section.placements, relocated, targets, once);
    }
    for (size_t k = 0; k < before.getCacheDesignations().size(); ++k) {
      const auto& batches = before.getCacheDesignations()[k].batches;
      for (size_t j = 0; j < batches.size(); ++j) {
        placements(batches[j].placements, after.getCacheDesignations()[k].batches[j].placements, targets);
      }
    }
    const auto& records = before.getRelocationInfo();
    // Records are copied in the same order as placements: record k for target i is at k * n + i.
    ASSERT_EQ(after.getRelocationInfo().size(), records.size() * n);
    for (size_t k = 0; k < records.size(); ++k) {
      for (size_t i = 0; i < n; ++i) {
        const AddressPlan& plan = targets.plans->at(targets.keys[i]);
        const zft::RelocationInfo& record = after.getRelocationInfo()[k * n + i];
        std::set<uint64_t> expected;
        for (const auto& entry : records[k].addresses) expected.insert(moved(plan, entry.first));
        std::set<uint64_t> got;
        for (const auto& entry : record.addresses) got.insert(entry.first);
        EXPECT_EQ(got, expected);
        // Extra addresses in group 1 stay unrelocated, so only the other groups are compared, as a
        // sorted list.
        if (records[k].group != 1) {
          std::vector<uint64_t> images;
          for (const uint64_t image : records[k].extra_addresses) images.push_back(moved(plan, image));
          std::sort(images.begin(), images.end());
          EXPECT_EQ(record.extra_addresses, images);
        }
      }
    }
  }

  // Private copies of targets that use a block, shared blocks and slot areas
  // never overlap; a shareable block has one address in every plan.
  void layout(const std::map<uint32_t, ModeTargets>& byMode, const BlockCoreModes* users) const {
    std::set<std::pair<uint64_t, uint64_t>> areas;
    const ModeTargets& firstMode = byMode.begin()->second;
    const AddressPlan& first = firstMode.plans->at(firstMode.keys[0]);
    for (const OffsetGroup& group : groups) {
      // Each offset group reserves slots times its stride, measured from the first target's plan.
      areas.emplace(first.at(group.blocks.begin()->first), static_cast<uint64_t>(slots) * group.stride);
    }
    for (const auto& [start, block] : blocks) {
      if (block_type::isActivation(block.type)) continue;
      const bool shareable = isBlockShareable(block, multi, noSharing);
      std::set<uint64_t> starts;
      size_t userCount = 0;
      for (const auto& [mode, targets] : byMode) {
        // In mixed plans, an unshareable block counts only for the core modes whose bundles use
        // it.
        if (users != nullptr && !shareable && (!users->contains(start) || !users->at(start).contains(mode))) continue;
        for (const uint32_t key : targets.keys) starts.insert(targets.plans->at(key).at(start));
        userCount += targets.keys.size();
      }
      // One copy for all, or one per target that uses the block.
      EXPECT_EQ(starts.size(), shareable ? std::min<size_t>(userCount, 1) : userCount) << std::hex << start;
      // The areas are held in a set, so one shared copy appears only once.
      for (const uint64_t s : starts) areas.emplace(s, rounded(block.size));
    }
    uint64_t end = 0;
    // The areas are swept in start order: each one must begin at or after the furthest end seen so
    // far. For example, (0x1000, 0x200) followed by (0x1100, 0x100) fails, because 0x1100 is below
    // 0x1200.
    for (const auto& [start, length] : areas) {
      EXPECT_GE(start, end) << "overlap at 0x" << std::hex << start;
      end = std::max(end, start + length);
    }
  }

  // Every block start written into the expanded records must also be found by a fresh analysis of
  // the expanded model.
  void blockStarts() const {
    const BlockMap after = analyzeBlocks(expanded);
    for (const zft::Bundle& bundle : expanded.getBundles()) {
      for (const zft::RelocationInfo& record : bundle.getRelocationInfo()) {
        for (const auto& entry : record.blocks) EXPECT_TRUE(after.contains(entry.first)) << std::hex << entry.first;
      }
    }
  }
};

std::vector<CoreId> someCores(ModelGenerator& gen) {
  std::vector<CoreId> all;
  for (const Cluster cluster : {Cluster::Cluster0, Cluster::Cluster1}) {
    for (const Core core : {Core::Core0, Core::Core1, Core::Core2, Core::Core3}) all.push_back({cluster, core});
  }
  std::vector<CoreId> chosen;
  // Draws one to eight picks with repeats; after sorting and removing duplicates, one to eight
  // distinct cores remain.
  for (uint32_t n = 1 + gen.below(8); n > 0; --n) chosen.push_back(all[gen.below(8)]);
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  return chosen;
}

TEST(ExpansionProperties, RandomModelsOverEveryForm) {
  const std::vector<Cluster> clusters = {Cluster::Cluster0, Cluster::Cluster1};
  int successes = 0;
  for (uint32_t seed = 1; seed <= 480; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    ModelGenerator gen(seed);
    // The scenario comes from the two low bits, multi from bit 2 and noSharing from bit 3, so each
    // of the 16 combinations gets 30 seeds.
    const Scenario scenario = static_cast<Scenario>(seed % 4);
    const bool multi = (seed / 4) % 2 == 1;
    const bool noSharing = (seed / 8) % 2 == 1;
    const size_t bundleCount = 1 + gen.below(4);
    std::vector<CoreMode> modes(bundleCount, scenario == Scenario::Single    ? CoreMode::Single
                                             : scenario == Scenario::Multi   ? CoreMode::Multi
                                             : scenario == Scenario::Global8 ? CoreMode::Global8
                                                                             : CoreMode::Single);
    // A mixed model needs at least two bundles, so that both modes occur.
    if (scenario == Scenario::SingleAndMulti) {
      modes.resize(std::max<size_t>(bundleCount, 2));
      for (size_t b = 0; b < modes.size(); ++b) modes[b] = b % 2 == 0 ? CoreMode::Single : CoreMode::Multi;
    }
    const std::vector<CoreId> cores = someCores(gen);
    const zft::ZFT model = gen.generate(modes);
    ActivationManager manager;
    std::vector<OffsetGroup> groups;
    ASSERT_TRUE(manager.buildOffsetGroups(model, groups));
    const size_t targetCount = scenario == Scenario::Single ? cores.size() : 2;
    const int32_t slots = multi ? static_cast<int32_t>(1 + gen.below(3)) : static_cast<int32_t>(targetCount);

    std::vector<BundleTargets> configs;
    for (const CoreMode mode : modes) {
      configs.push_back(mode == CoreMode::Single   ? singleTargets(cores)
                        : mode == CoreMode::Multi ? clusterTargets(mode, clusters)
                                                   : clusterTargets(mode, {Cluster::Cluster0}));
    }
    Expanded e;
    ASSERT_NO_THROW(e = expand(model, configs, cores, ActivationLayout{uint8_t(multi ? 2 : 0), slots, groups},
                               hardware(), noSharing));
    // Models whose bundles use two core modes need multi-activation; the
    // generator makes every other model expandable.
    EXPECT_EQ(e.ok, scenario != Scenario::SingleAndMulti || multi);
    // A failed expansion must leave the bundles unchanged.
    if (!e.ok) {
      EXPECT_EQ(e.model.getBundles(), model.getBundles());
      continue;
    }
    ++successes;
    const BlockMap blocks = analyzeBlocks(model);
    // Global8 counts as multi for shareability even when multi is off.
    Checker check{model, e.model, blocks, groups, multi || scenario == Scenario::Global8, slots, noSharing};
    std::map<uint32_t, ModeTargets> byMode;
    std::optional<TargetPlans> single;
    std::optional<MixedPlan> mixed;
    BlockCoreModes users;
    switch (scenario) {
      case Scenario::Single:
        // The plans are rebuilt from the same inputs given to expand, so the checker can predict
        // every relocated address.
        single = planBlockLayout<CoreIdForm>(blocks, groups, cores, multi, slots, noSharing);
        for (const CoreId& id : cores) byMode[0].keys.push_back(CoreIdForm::key(id));
        break;
      case Scenario::Multi:
        single = planBlockLayout<ClusterForm>(blocks, groups, clusters, multi, slots, noSharing);
        byMode[1].keys = {0x10000, 0x20000};
        break;
      case Scenario::Global8:
        single = planBlockLayout<Global8Form>(blocks, groups, {Cluster::Cluster0}, true, slots, noSharing);
        byMode[4].keys = {0};
        break;
      case Scenario::SingleAndMulti: {
        std::vector<uint32_t> bundleModes;
        for (const CoreMode mode : modes) bundleModes.push_back(static_cast<uint32_t>(mode));
        mixed = planBlockLayoutPerCoreMode(model, blocks, groups, bundleModes, cores, clusters, multi, slots, noSharing);
        users = collectBlockCoreModes(model, bundleModes, blocks);
        for (const CoreId& id : cores) byMode[0].keys.push_back(CoreIdForm::key(id));
        byMode[1].keys = {0x10000, 0x20000};
        break;
      }
    }
    ASSERT_TRUE(single || mixed);
    // A single plan serves every mode, while a mixed plan gives each mode its own plans.
    for (auto& [mode, targets] : byMode) targets.plans = single ? &*single : &mixed->plans.at(mode);
    for (size_t b = 0; b < modes.size(); ++b) {
      SCOPED_TRACE(testing::Message() << "bundle " << b);
      check.bundle(model.getBundles()[b], e.model.getBundles()[b], byMode.at(static_cast<uint32_t>(modes[b])));
    }
    check.layout(byMode, mixed ? &users : nullptr);
    check.blockStarts();
  }
  // Only SingleAndMulti without multi fails, which is 60 of the 480 seeds and leaves 420
  // successes.
  EXPECT_EQ(successes, 420);
}

}  // namespace
}  // namespace relocation_test
