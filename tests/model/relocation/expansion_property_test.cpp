// Properties of expansion over seeded random models: where every relocated
// address lands, that the copies of different targets never overlap, and the
// counts of the rewritten lists. Failures must be plain false results.
#include <gtest/gtest.h>

#include <algorithm>

#include "model/activation_manager.h"
#include "model_generator.h"
#include "relocation_fixture.h"

namespace relocation_test {
namespace {

enum class Scenario { Single, Multi, Global8, SingleAndMulti };

// Rounds up to the next multiple of kBlockAlignment, and the mask is only correct when
// kBlockAlignment is a power of two; with an alignment of 0x1000, a size of 0x1801 becomes 0x2000
// and 0x2000 stays 0x2000.
uint64_t rounded(uint64_t size) { return (size + kBlockAlignment - 1) & ~(kBlockAlignment - 1); }

// One core mode's targets as plan keys, and its plans.
struct ModeTargets {
  // Order matters: placements() expects the copy for keys[i] at position j * n + i of each
  // rewritten list.
  std::vector<uint32_t> keys;
  // Not owned; set at the end of each test iteration to point into that iteration's single or
  // mixed plans, so it is only valid while they live.
  const TargetPlans* plans = nullptr;
};

// Holds references to both models and to the offset groups, so a Checker must not outlive the test
// iteration that built it.
struct Checker {
  const zft::ZFT& original;
  const zft::ZFT& expanded;
  // The brace initialisation in the test passes its own block map in this position, which replaces
  // this default.
  const BlockMap blocks = analyzeBlocks(original);
  const std::vector<OffsetGroup>& groups;
  // The test passes multi-activation or Global8 here, and isBlockShareable uses it to decide which
  // blocks get one shared copy.
  bool multi;
  int32_t slots;
  bool noSharing;

  // The plan entry of an address's block plus its offset, checked to lie in the copy.
  uint64_t moved(const AddressPlan& plan, uint64_t address) const {
    // A missing block records a failure and returns 0, so the caller's comparison fails too
    // instead of reading an empty optional.
    const std::optional<BlockExtent> block = findBlockIndex(blocks, address);
    EXPECT_TRUE(block) << std::hex << address;
    if (!block) return 0;
    // Keeps the offset inside the block: an address 0x40 past a block start that the plan moves to
    // P lands at P + 0x40.
    return plan.at(block->start) + (address - block->start);
  }

  void placements(const std::vector<zft::Placement>& before, const std::vector<zft::Placement>& after,
                  const ModeTargets& targets, bool keptOnce = false) const {
    // With keptOnce only the first key's copy is expected, so each source placement has exactly
    // one rewritten entry.
    const size_t n = keptOnce ? 1 : targets.keys.size();
    ASSERT_EQ(after.size(), before.size() * n);
    for (size_t j = 0; j < before.size(); ++j) {
      for (size_t i = 0; i < n; ++i) {
        // For example, with 2 source placements and 3 keys, after[4] must be placement 1 as moved
        // by keys[1]'s plan.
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
      // Placements of unmapped section types are only counted, since they have no block to be
      // moved by.
      if (!isMappedSectionType(section.type)) {
        EXPECT_EQ(relocated.size(), section.placements.size() * n);
        continue;
      }
      // Dereferenced unchecked, so every mapped section's first placement must lie inside an
      // analysed block.
      const BlockExtent block = *findBlockIndex(blocks, section.placements[0].address);
      // A type-5 block stays shared unless noSharing is set, so its section keeps one placement,
      // at the first key's copy.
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
    // Records are grouped like placements: the copy of record k for key i sits at k * n + i.
    ASSERT_EQ(after.getRelocationInfo().size(), records.size() * n);
    for (size_t k = 0; k < records.size(); ++k) {
      for (size_t i = 0; i < n; ++i) {
        const AddressPlan& plan = targets.plans->at(targets.keys[i]);
        const zft::RelocationInfo& record = after.getRelocationInfo()[k * n + i];
        // Compared as sets, so neither the order nor repeats of the address keys matter.
        std::set<uint64_t> expected;
        for (const auto& entry : records[k].addresses) expected.insert(moved(plan, entry.first));
        std::set<uint64_t> got;
        for (const auto& entry : record.addresses) got.insert(entry.first);
        EXPECT_EQ(got, expected);
        // Extra addresses of group-1 records are not checked; for other groups the expanded list
        // must equal the moved addresses in ascending order.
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
    // Ordered by start so the sweep below finds overlaps; identical (start, length) pairs
    // collapse, so a shared copy is counted once.
    std::set<std::pair<uint64_t, uint64_t>> areas;
    const ModeTargets& firstMode = byMode.begin()->second;
    const AddressPlan& first = firstMode.plans->at(firstMode.keys[0]);
    for (const OffsetGroup& group : groups) {
      // Each offset group's slot area starts at the first plan's copy of its first block and spans
      // slots times the group's stride.
      areas.emplace(first.at(group.blocks.begin()->first), static_cast<uint64_t>(slots) * group.stride);
    }
    for (const auto& [start, block] : blocks) {
      // Activation blocks are left to the slot areas added above; disjointPerTarget checks them
      // per target.
      if (block_type::isActivation(block.type)) continue;
      const bool shareable = isBlockShareable(block, multi, noSharing);
      std::set<uint64_t> starts;
      size_t userCount = 0;
      for (const auto& [mode, targets] : byMode) {
        // When users is given, a block that cannot be shared only counts the modes whose bundles
        // use it; without users every mode counts.
        if (users != nullptr && !shareable && (!users->contains(start) || !users->at(start).contains(mode))) continue;
        for (const uint32_t key : targets.keys) starts.insert(targets.plans->at(key).at(start));
        userCount += targets.keys.size();
      }
      // One copy for all, or one per target that uses the block.
      EXPECT_EQ(starts.size(), shareable ? std::min<size_t>(userCount, 1) : userCount) << std::hex << start;
      for (const uint64_t s : starts) areas.emplace(s, rounded(block.size));
    }
    // end is the furthest byte reached so far; (0x1000, 0x1000) followed by (0x1800, …) fails
    // because 0x1800 is below 0x2000.
    uint64_t end = 0;
    for (const auto& [start, length] : areas) {
      EXPECT_GE(start, end) << "overlap at 0x" << std::hex << start;
      end = std::max(end, start + length);
    }
  }

  // Within one target's plan the copies of distinct blocks never overlap,
  // activation blocks included.
  void disjointPerTarget(const std::map<uint32_t, ModeTargets>& byMode) const {
    for (const auto& [mode, targets] : byMode) {
      for (const uint32_t key : targets.keys) {
        const AddressPlan& plan = targets.plans->at(key);
        std::vector<std::pair<uint64_t, uint64_t>> copies;
        for (const auto& [start, block] : blocks) {
          // Blocks that this target's plan does not place are skipped.
          const auto entry = plan.find(start);
          if (entry != plan.end()) copies.emplace_back(entry->second, rounded(block.size));
        }
        std::sort(copies.begin(), copies.end());
        uint64_t end = 0;
        for (const auto& [start, length] : copies) {
          EXPECT_GE(start, end) << "target 0x" << std::hex << key << ": overlap at 0x" << start;
          end = std::max(end, start + length);
        }
      }
    }
  }

  void blockStarts() const {
    const BlockMap after = analyzeBlocks(expanded);
    for (const zft::Bundle& bundle : expanded.getBundles()) {
      for (const zft::RelocationInfo& record : bundle.getRelocationInfo()) {
        // Every block key in the expanded records must be the start of a block found by analysing
        // the expanded model itself.
        for (const auto& entry : record.blocks) EXPECT_TRUE(after.contains(entry.first)) << std::hex << entry.first;
      }
    }
  }
};

TEST(ExpansionProperties, RandomModelsOverEveryForm) {
  const std::vector<Cluster> clusters = {Cluster::Cluster0, Cluster::Cluster1};
  int successes = 0;
  // Seed bits pick the case: seed % 4 selects the scenario, bit 2 sets multi and bit 3 sets
  // noSharing; seed 13 gives Multi with multi and noSharing both on.
  for (uint32_t seed = 1; seed <= 480; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    ModelGenerator gen(seed);
    const Scenario scenario = static_cast<Scenario>(seed % 4);
    const bool multi = (seed / 4) % 2 == 1;
    const bool noSharing = (seed / 8) % 2 == 1;
    const size_t bundleCount = 1 + gen.below(4);
    std::vector<CoreMode> modes(bundleCount, scenario == Scenario::Single    ? CoreMode::Single
                                             : scenario == Scenario::Multi   ? CoreMode::Multi
                                             : scenario == Scenario::Global8 ? CoreMode::Global8
                                                                             : CoreMode::Single);
    if (scenario == Scenario::SingleAndMulti) {
      // A mixed model needs at least two bundles, Single on even and Multi on odd indexes.
      modes.resize(std::max<size_t>(bundleCount, 2));
      for (size_t b = 0; b < modes.size(); ++b) modes[b] = b % 2 == 0 ? CoreMode::Single : CoreMode::Multi;
    }
    const std::vector<CoreId> cores = someCores(gen);
    const zft::ZFT model = gen.generate(modes);
    ActivationManager manager;
    std::vector<OffsetGroup> groups;
    ASSERT_TRUE(manager.buildOffsetGroups(model, groups));
    const size_t targetCount = scenario == Scenario::Single ? cores.size() : 2;
    // Without multi-activation there is one slot per target; with it, 1 to 3 slots are drawn from
    // the seed.
    const int32_t slots = multi ? static_cast<int32_t>(1 + gen.below(3)) : static_cast<int32_t>(targetCount);

    std::vector<BundleTargets> configs;
    for (const CoreMode mode : modes) {
      configs.push_back(mode == CoreMode::Single  ? singleTargets(cores)
                        : mode == CoreMode::Multi ? clusterTargets(mode, clusters)
                                                  : clusterTargets(mode, {Cluster::Cluster0}));
    }
    Expanded e;
    ASSERT_NO_THROW(e = expand(model, configs, cores, ActivationLayout{uint8_t(multi ? 2 : 0), slots, groups},
                               hardware(), noSharing));
    // Models whose bundles use two core modes need multi-activation; the
    // generator makes every other model expandable.
    EXPECT_EQ(e.ok, scenario != Scenario::SingleAndMulti || multi);
    if (!e.ok) {
      // A refused expansion must leave the bundles as they were.
      EXPECT_EQ(e.model.getBundles(), model.getBundles());
      continue;
    }
    ++successes;
    const BlockMap blocks = analyzeBlocks(model);
    // Global8 is planned with multi forced on, so the Checker treats it as multi for sharing too.
    Checker check{model, e.model, blocks, groups, multi || scenario == Scenario::Global8, slots, noSharing};
    std::map<uint32_t, ModeTargets> byMode;
    std::optional<TargetPlans> single;
    std::optional<MixedPlan> mixed;
    BlockCoreModes users;
    switch (scenario) {
      case Scenario::Single:
        single = planBlockLayout<CoreIdForm>(blocks, groups, cores, multi, slots, noSharing);
        // byMode is keyed by the CoreMode value cast to uint32_t, as the bundle loop below looks
        // it up, so the keys 0, 1 and 4 must match those enum values.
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
        mixed =
            planBlockLayoutPerCoreMode(model, blocks, groups, bundleModes, cores, clusters, multi, slots, noSharing);
        // Records which core modes use each block, for the user filter in layout().
        users = collectBlockCoreModes(model, bundleModes, blocks);
        for (const CoreId& id : cores) byMode[0].keys.push_back(CoreIdForm::key(id));
        byMode[1].keys = {0x10000, 0x20000};
        break;
      }
    }
    ASSERT_TRUE(single || mixed);
    // Points into the optionals declared above, which live until the end of this iteration; single
    // wins when both are set.
    for (auto& [mode, targets] : byMode) targets.plans = single ? &*single : &mixed->plans.at(mode);
    for (size_t b = 0; b < modes.size(); ++b) {
      SCOPED_TRACE(testing::Message() << "bundle " << b);
      check.bundle(model.getBundles()[b], e.model.getBundles()[b], byMode.at(static_cast<uint32_t>(modes[b])));
    }
    // Only mixed plans pass users, since single-form plans place every block for every mode.
    check.layout(byMode, mixed ? &users : nullptr);
    check.disjointPerTarget(byMode);
    check.blockStarts();
  }
  EXPECT_EQ(successes, 420);
}

}  // namespace
}  // namespace relocation_test
