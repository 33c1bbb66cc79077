// Address plans, called directly: the base layout, one core mode over its
// targets, and models whose bundles use different core modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "model/activation_manager.h"
#include "relocation_fixture.h"

namespace relocation_test {
namespace {

// Two activation blocks of one group at 0x1000 (0x1800 bytes) and 0x3000
// (0x1000), a private block at 0x10000 (0x1800) and a shared one at 0x20000
// (0x100), each with a relocation address inside.
BlockMap exampleBlocks(uint64_t privateStart = 0x10000) {
  // The private block's start is a parameter, so a case can put it above the layout cursor. Its
  // relocation address stays 0x100 into it.
  writer::BundleSpec bundle;
  bundle.relocation_info = {makeRecord({{0x1000, 0x1800, 1}, {0x3000, 0x1000, 1}, {privateStart, 0x1800, 0}, {0x20000, 0x100, 3}},
                                       {0x1010, 0x3020, privateStart + 0x100, 0x20010})};
  return analyzeBlocks(modelOf({bundle}));
}

// One group over both activation blocks with stride 0x3000, the distance from 0x1000 to the end of
// the block at 0x3000 (0x4000).
std::vector<OffsetGroup> exampleGroups() { return {offsetGroup(0x3000, {{0x1000, 0x1800, 1}, {0x3000, 0x1000, 1}}, 0)}; }

TEST(PlanBlockLayout, WorkedExampleOverTwoClusters) {
  // Two clusters without multi-activation and two slots, with sharing on.
  const std::optional<TargetPlans> plans =
      planBlockLayout<ClusterForm>(exampleBlocks(), exampleGroups(), {Cluster::Cluster0, Cluster::Cluster1}, false, 2, false);
  ASSERT_TRUE(plans);
  // Plans are keyed 0x10000 and 0x20000 per cluster. Slot 0 is B, slot 1 is B + 0x3000, and
  // in-group offsets are kept (0x3000 becomes B + 0x2000 or B + 0x5000). The 0x1800 private block
  // rounds to 0x2000, giving copies at B + 0x6000 and B + 0x8000. The shared block has one copy at
  // B + 0xa000 in both plans.
  const TargetPlans expected = {
      {0x10000,
       {{0x1000, B}, {0x1010, B + 0x10}, {0x3000, B + 0x2000}, {0x3020, B + 0x2020}, {0x10000, B + 0x6000},
        {0x10100, B + 0x6100}, {0x20000, B + 0xa000}, {0x20010, B + 0xa010}}},
      {0x20000,
       {{0x1000, B + 0x3000}, {0x1010, B + 0x3010}, {0x3000, B + 0x5000}, {0x3020, B + 0x5020}, {0x10000, B + 0x8000},
        {0x10100, B + 0x8100}, {0x20000, B + 0xa000}, {0x20010, B + 0xa010}}},
  };
  EXPECT_EQ(*plans, expected);
}

TEST(PlanBlockLayout, EdgeRows) {
  const std::vector<Cluster> twoClusters = {Cluster::Cluster0, Cluster::Cluster1};
  {
    SCOPED_TRACE("one slot for two targets without multi-activation");
    // Two targets without multi-activation need two slots, so one slot gives no plan.
    EXPECT_FALSE(planBlockLayout<ClusterForm>(exampleBlocks(), exampleGroups(), twoClusters, false, 1, false));
  }
  {
    SCOPED_TRACE("multi-activation: both targets share the slot areas");
    const auto plans = planBlockLayout<ClusterForm>(exampleBlocks(), exampleGroups(), twoClusters, true, 1, false);
    ASSERT_TRUE(plans);
    for (const uint64_t address : {0x1000, 0x1010, 0x3000, 0x3020}) {
      EXPECT_EQ(plans->at(0x10000).at(address), plans->at(0x20000).at(address)) << std::hex << address;
    }
    EXPECT_EQ(plans->at(0x10000).at(0x1000), B);
    // One slot of stride 0x3000, then two copies of the private block.
    EXPECT_EQ(plans->at(0x10000).at(0x10000), B + 0x3000);
    EXPECT_EQ(plans->at(0x20000).at(0x10000), B + 0x5000);
  }
  {
    SCOPED_TRACE("a private block whose own start lies above the cursor keeps it");
    // The private block at 0x900000000 lies above B + 0x6000, so its first copy stays there and
    // the second follows 0x2000 later. Its inner address keeps its offset.
    const auto plans =
        planBlockLayout<ClusterForm>(exampleBlocks(0x900000000), exampleGroups(), twoClusters, false, 2, false);
    ASSERT_TRUE(plans);
    EXPECT_EQ(plans->at(0x10000).at(0x900000000), 0x900000000u);
    EXPECT_EQ(plans->at(0x20000).at(0x900000000), 0x900002000u);
    EXPECT_EQ(plans->at(0x10000).at(0x900000100), 0x900000100u);
  }
  {
    SCOPED_TRACE("Global8: one plan under key 0, one copy of every block");
    // With two slots the slot areas end at B + 0x6000. The private block gets one 0x2000 copy
    // there, and the shared block follows at B + 0x8000.
    const auto plans = planBlockLayout<Global8Form>(exampleBlocks(), exampleGroups(), {Cluster::Cluster0}, true, 2, false);
    ASSERT_TRUE(plans);
    ASSERT_EQ(plans->size(), 1u);
    const AddressPlan& plan = plans->at(0);
    EXPECT_EQ(plan.at(0x10000), B + 0x6000);
    EXPECT_EQ(plan.at(0x20000), B + 0x8000);
  }
  {
    SCOPED_TRACE("sharing disabled: the shared block gets one copy per target");
    // The shared 0x100 block rounds to 0x1000 per copy: B + 0xa000 for the first cluster, B +
    // 0xb000 for the second.
    const auto plans = planBlockLayout<ClusterForm>(exampleBlocks(), exampleGroups(), twoClusters, false, 2, true);
    ASSERT_TRUE(plans);
    EXPECT_EQ(plans->at(0x10000).at(0x20000), B + 0xa000);
    EXPECT_EQ(plans->at(0x20000).at(0x20000), B + 0xb000);
    EXPECT_EQ(plans->at(0x20000).at(0x20010), B + 0xb010);
  }
  {
    SCOPED_TRACE("a repeated target key: the later entry's plan");
    // The same core twice yields one key. Its plan is the second target's, so slot 1 at B +
    // 0x3000.
    const auto plans = planBlockLayout<CoreIdForm>(exampleBlocks(), exampleGroups(), {kC0Core0, kC0Core0}, false, 2, false);
    ASSERT_TRUE(plans);
    ASSERT_EQ(plans->size(), 1u);
    EXPECT_EQ(plans->at(0x10001).at(0x1000), B + 0x3000);
  }
}

TEST(PlanBlockLayout, Refusals) {
  const std::vector<Cluster> one = {Cluster::Cluster0};
  writer::BundleSpec huge;
  // A size of max - 99 rounded up to 0x1000 passes 2^64.
  huge.relocation_info = {makeRecord({{0x10, std::numeric_limits<uint64_t>::max() - 99, 0}}, {0x20})};
  writer::BundleSpec farOut;
  // Two private blocks near the top of the address space: the copies for two clusters cannot all
  // fit below it.
  farOut.relocation_info = {makeRecord({{0xfffffffffffff000, 0x800, 0}, {0xffffffffff000000, 0x800, 0}}, {})};
  // A stride of half the address space over three slots exceeds it.
  const OffsetGroup wideGroup = offsetGroup(std::numeric_limits<uint64_t>::max() / 2, {{0x1000, 0x1800, 1}}, 0);
  const struct {
    const char* name;
    BlockMap blocks;
    std::vector<OffsetGroup> groups;
    std::vector<Cluster> targets;
    bool multi;
    int32_t slots;
  } rows[] = {
      {"no targets", exampleBlocks(), exampleGroups(), {}, true, 1},
      {"no slot", exampleBlocks(), exampleGroups(), one, true, 0},
      {"a group without blocks", exampleBlocks(), {offsetGroup(0x1000, {}, 1)}, one, true, 1},
      {"a group block the map lacks", exampleBlocks(), {offsetGroup(0x1000, {{0x5000, 0x1000, 1}}, 1)}, one, true, 1},
      {"a block whose rounded size wraps", analyzeBlocks(modelOf({huge})), {}, one, true, 1},
      {"slot areas past the top of the address space", exampleBlocks(), {wideGroup}, one, true, 3},
      {"copies past the top of the address space", analyzeBlocks(modelOf({farOut})), {}, {Cluster::Cluster0, Cluster::Cluster1}, true, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(planBlockLayout<ClusterForm>(row.blocks, row.groups, row.targets, row.multi, row.slots, false));
  }
}

// A block in two offset groups is one block: every target has one copy of
// it, one slot of the group that holds it apart from the next target's, and
// no two blocks of one target overlap.
TEST(PlanBlockLayout, BlockInTwoOffsetGroupsMovesOneSlotPerTarget) {
  const std::vector<Cluster> twoClusters = {Cluster::Cluster0, Cluster::Cluster1};
  for (const BlockInTwoGroups& row : blocksInTwoGroups()) {
    SCOPED_TRACE(row.name);
    const zft::ZFT model = modelOf({row.bundle});
    ActivationManager manager;
    std::vector<OffsetGroup> groups;
    ASSERT_TRUE(manager.buildOffsetGroups(model, groups));
    ASSERT_EQ(groups.size(), 2u);
    const BlockMap blocks = analyzeBlocks(model);
    const std::optional<TargetPlans> plans = planBlockLayout<ClusterForm>(blocks, groups, twoClusters, false, 2, false);
    ASSERT_TRUE(plans);
    const AddressPlan& first = plans->at(0x10000);
    const AddressPlan& second = plans->at(0x20000);
    for (const auto& [start, distance] : row.moves) {
      EXPECT_EQ(second.at(start) - first.at(start), distance) << "block 0x" << std::hex << start;
      EXPECT_EQ(second.at(start + 0x10) - first.at(start + 0x10), distance) << "block 0x" << std::hex << start;
    }
    for (const AddressPlan* plan : {&first, &second}) {
      std::vector<std::pair<uint64_t, uint64_t>> copies;
      for (const auto& [start, block] : blocks) {
        // Each copy occupies the block size rounded up to 0x1000, the extent the plans reserve.
        copies.emplace_back(plan->at(start), (block.size + 0xfff) & ~uint64_t{0xfff});
      }
      // Sorted by new start, every copy must begin at or after the end of the one before.
      std::sort(copies.begin(), copies.end());
      uint64_t end = 0;
      for (const auto& [start, length] : copies) {
        EXPECT_GE(start, end) << "overlap at 0x" << std::hex << start;
        end = start + length;
      }
    }
  }
}

TEST(PlanExpandedLayout, FailsForABlockWithoutCopyCount) {
  const BlockMap blocks = exampleBlocks();
  // One copy count per block of exampleBlocks.
  CopyCounts copies = {{0x1000, 1}, {0x3000, 1}, {0x10000, 1}, {0x20000, 1}};
  EXPECT_TRUE(planExpandedLayout(blocks, exampleGroups(), copies, 1));
  copies.erase(0x20000);
  // Without a count for the shared block at 0x20000 there is no layout.
  EXPECT_FALSE(planExpandedLayout(blocks, exampleGroups(), copies, 1));
}

// One Single bundle and one Multi bundle that both use a private block at
// 0x10000 and a shared block at 0x20000; the Multi bundle alone uses a private
// block at 0x30000; both share an activation block at 0x1000.
struct MixedModel {
  zft::ZFT model;
  // One group holding the activation block at 0x1000 that both bundles use.
  std::vector<OffsetGroup> groups = {offsetGroup(0x1000, {{0x1000, 0x1000, 1}}, 2, {0, 1})};
  std::vector<CoreId> coreIds = {kC0Core0, kC0Core2, kC1Core2};
  std::vector<Cluster> clusters = {Cluster::Cluster0, Cluster::Cluster1};

  MixedModel() {
    writer::BundleSpec single;
    single.cores = {coreConfig(kC0Core0, CoreMode::Single)};
    single.inputs = {recordAt<zft::Input>(0x1000, "in")};
    single.section_binaries = {sectionAt(16, 0x10000), sectionAt(17, 0x20000)};
    single.relocation_info = {makeRecord({{0x1000, 0x1000, 1}, {0x10000, 0x1000, 0}, {0x20000, 0x1000, 3}},
                                         {0x10010, 0x20010}, {0x10000})};
    writer::BundleSpec multi;
    multi.cores = {coreConfig({Cluster::Cluster0, Core::GlobalCore}, CoreMode::Multi)};
    // 0x1800 lies in the 0x1000 activation block, so the Multi bundle uses it too.
    multi.outputs = {recordAt<zft::Output>(0x1800, "out", {Cluster::Cluster0, Core::GlobalCore}, CoreMode::Multi)};
    multi.section_binaries = {sectionAt(16, 0x30000, {Cluster::Cluster0, Core::GlobalCore}, CoreMode::Multi)};
    multi.cache_designations = {zft::CacheDesignation{}};
    // The Multi bundle reaches the private block at 0x10000 only through this batch at 0x10800;
    // its record does not list that block.
    multi.cache_designations[0].batches = {zft::CacheBatch{3, {placementAt(0x10800)}}};
    multi.relocation_info = {makeRecord({{0x20000, 0x1000, 3}, {0x30000, 0x1000, 0}}, {0x30010}, {0x30000}, 1)};
    model = modelOf({single, multi});
  }
};

TEST(PlanBlockLayoutPerCoreMode, CopiesPerModeSingleTargetsFirst) {
  const MixedModel m;
  const BlockMap blocks = analyzeBlocks(m.model);
  // Without multi-activation, one slot cannot serve three Single cores and two clusters.
  EXPECT_FALSE(planBlockLayoutPerCoreMode(m.model, blocks, m.groups, {0, 1}, m.coreIds, m.clusters, false, 1, false));

  // Block 0x10000 counts for both modes because of the Multi bundle's cache batch. Block 0x30000
  // counts only for Multi.
  const BlockCoreModes modes = collectBlockCoreModes(m.model, {0, 1}, blocks);
  EXPECT_EQ(modes, (BlockCoreModes{{0x1000, {0, 1}}, {0x10000, {0, 1}}, {0x20000, {0, 1}}, {0x30000, {1}}}));
  // Three Single keys and two Multi keys, with multi-activation and sharing on. The private block
  // used by both modes gets 3 + 2 = 5 copies: mode 0 starts at copy 0 and mode 1 at copy 3. The
  // Multi-only block gets 2, and the activation and shared blocks get 1 each.
  const auto copies = planBlockCopies(blocks, modes, {{0, {0x10001, 0x10003, 0x20003}}, {1, {0x10000, 0x20000}}}, true, false);
  EXPECT_EQ(copies, (std::map<uint64_t, BlockCopies>{{0x1000, {1, {}}},
                                                     {0x10000, {5, {{0, 0}, {1, 3}}}},
                                                     {0x20000, {1, {}}},
                                                     {0x30000, {2, {{1, 0}}}}}));

  // With two slots of stride 0x1000 the slot areas end at B + 0x2000, where the copies begin.
  const auto plan = planBlockLayoutPerCoreMode(m.model, blocks, m.groups, {0, 1}, m.coreIds, m.clusters, true, 2, false);
  ASSERT_TRUE(plan);
  // Slot areas B .. B + 0x2000; the private block's five copies from B + 0x2000;
  // the shared block at B + 0x7000; the Multi-only block's two copies from B + 0x8000.
  const struct {
    uint32_t mode;
    uint32_t key;
    uint64_t privateBoth;
    uint64_t privateMulti;
  } rows[] = {
      {0, 0x10001, B + 0x2000, B + 0x8000}, {0, 0x10003, B + 0x3000, B + 0x8000}, {0, 0x20003, B + 0x4000, B + 0x8000},
      {1, 0x10000, B + 0x5000, B + 0x8000}, {1, 0x20000, B + 0x6000, B + 0x9000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << row.mode << " key 0x" << std::hex << row.key);
    const AddressPlan& p = plan->plans.at(row.mode).at(row.key);
    EXPECT_EQ(p.at(0x1000), B);
    EXPECT_EQ(p.at(0x10000), row.privateBoth);
    EXPECT_EQ(p.at(0x10010), row.privateBoth + 0x10);
    EXPECT_EQ(p.at(0x20000), B + 0x7000);
    EXPECT_EQ(p.at(0x30000), row.privateMulti);
  }
}

TEST(PlanBlockLayoutPerCoreMode, Refusals) {
  const MixedModel m;
  const BlockMap blocks = analyzeBlocks(m.model);
  const struct {
    const char* name;
    std::vector<uint32_t> modes;
    std::vector<CoreId> coreIds;
    std::vector<Cluster> clusters;
    int32_t slots;
    std::vector<OffsetGroup> groups;
  } rows[] = {
      {"one mode too few", {0}, m.coreIds, m.clusters, 1, m.groups},
      {"no slot", {0, 1}, m.coreIds, m.clusters, 0, m.groups},
      {"a group without blocks", {0, 1}, m.coreIds, m.clusters, 1, {offsetGroup(0x1000, {}, 2)}},
      {"the Global mode", {0, 2}, m.coreIds, m.clusters, 1, m.groups},
      {"no Single targets", {0, 1}, {}, m.clusters, 1, m.groups},
      {"a repeated cluster", {0, 1}, m.coreIds, {Cluster::Cluster0, Cluster::Cluster0}, 1, m.groups},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(planBlockLayoutPerCoreMode(m.model, blocks, row.groups, row.modes, row.coreIds, row.clusters, true,
                                            row.slots, false));
  }
}

TEST(GetBundleCoreModes, RefusesBundlesWithoutOrWithSeveralModes) {
  writer::BundleSpec mixed;
  mixed.cores = {coreConfig(kC0Core0, CoreMode::Single), coreConfig(kC0Core0, CoreMode::Multi)};
  writer::BundleSpec bare;
  writer::BundleSpec global8;
  global8.cores = {coreConfig(kC0Core0, CoreMode::Global8), coreConfig(kC0Core1, CoreMode::Global8)};
  const struct {
    const char* name;
    std::vector<writer::BundleSpec> bundles;
    std::optional<std::vector<uint32_t>> expected;
    std::vector<std::string> errors;
  } rows[] = {
      {"one mode per bundle", {global8, global8}, std::vector<uint32_t>{4, 4}, {}},
      {"two modes in one bundle", {mixed}, std::nullopt, {"Bundle 0 has multiple core modes (0, 1)."}},
      {"no core configuration", {global8, bare}, std::nullopt, {"Bundle 1 has no core information."}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    nq_test::LogCapture log;
    EXPECT_EQ(getBundleCoreModes(modelOf(row.bundles)), row.expected);
    EXPECT_EQ(log.messages(spdlog::level::err), row.errors);
  }
}

TEST(CollectTargets, SortedWithoutRepeatsGlobalCoreLeftOut) {
  const std::vector<BundleTargets> configs = {
      singleTargets({kC1Core2, kC0Core0, {Cluster::Cluster0, Core::GlobalCore}}),
      clusterTargets(CoreMode::Multi, {Cluster::Cluster1}),
      singleTargets({kC0Core0, kC0Core2}),
      clusterTargets(CoreMode::Global4, {Cluster::Cluster0, Cluster::Cluster1}),
      clusterTargets(CoreMode::Global8, {Cluster::Cluster0}),
  };
  // Single core ids come back sorted with the repeat of Cluster0 Core0 removed and the global core
  // dropped.
  EXPECT_EQ(collectSingleModeCoreIds(configs), (std::vector<CoreId>{kC0Core0, kC0Core2, kC1Core2}));
  // Cluster0 comes only from the Global4 and Global8 entries, so at least one of those counts
  // toward the cluster list. Cluster1 comes from the Multi entry, from Global4, or both.
  EXPECT_EQ(collectMultiModeClusters(configs), (std::vector<Cluster>{Cluster::Cluster0, Cluster::Cluster1}));
}

}  // namespace
}  // namespace relocation_test
