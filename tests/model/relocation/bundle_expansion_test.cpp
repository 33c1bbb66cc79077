// Rewriting of bundles through the entry point of model creation: cores,
// placements, sections, cache designations and relocation records per target
// form, the refusals with their exact lines, and the relocatable preset.
#include <gtest/gtest.h>

#include <algorithm>

#include "model/activation_manager.h"
#include "zft/writer/presets.h"
#include "relocation_fixture.h"

namespace relocation_test {
namespace {

// The tests treat this as Cluster0 Core0's IMEM base: the expansion keeps it for that core and
// refuses an address 0x40 past it as no IMEM base.
constexpr uint64_t kImemC0Core0 = 0x100800000;

// One Single bundle on (Cluster0, Core0): input and output in activation
// blocks at 0x1000 and 0x2000, an IMEM image, a program in a private block at
// 0x10000, weights in a type-5 block at 0x20000, a cache designation with one
// batch in the private block, and two records: one for the program, one for
// the IMEM image.
writer::BundleSpec basicBundle() {
  writer::BundleSpec b;
  b.cores = {coreConfig(kC0Core0)};
  b.inputs = {recordAt<zft::Input>(0x1000, "in")};
  b.outputs = {recordAt<zft::Output>(0x2000, "out")};
  // Sections by type: 0 is the IMEM image at the core's IMEM base, 16 is the program in the
  // private block, and 17 is the weights in the type-5 block.
  b.section_binaries = {sectionAt(0, kImemC0Core0), sectionAt(16, 0x10000), sectionAt(17, 0x20000)};
  zft::CacheDesignation cache;
  cache.name = "kv";
  // 0xdead0000 lies in no block, and the expansion leaves it in place as a single placement.
  cache.placements = {placementAt(0xdead0000)};
  // 0x10400 is offset 0x400 in the private block, so each target's batch placement keeps that
  // offset in its own copy of the block.
  cache.batches = {zft::CacheBatch{7, {placementAt(0x10400)}}};
  b.cache_designations = {cache};
  // The expansion carries the RMEM ids over unchanged.
  b.rmem_ids = {zft::RmemId{16, 3, 1.0f, 0.0f}};
  // The first record lists every block and one relocation address in each, with the program block
  // start as its extra address. The second, the IMEM record, lists only the input and private
  // blocks, and its extra address is the IMEM base; after expansion its copies report group 1.
  b.relocation_info = {
      makeRecord({{0x1000, 0x1000, 1}, {0x2000, 0x1000, 2}, {0x10000, 0x800, 0}, {0x20000, 0x1000, 5}},
                 {0x1010, 0x2010, 0x10010, 0x20010}, {0x10000}),
      makeRecord({{0x1000, 0x1000, 1}, {0x10000, 0x800, 0}}, {0x10020}, {kImemC0Core0}, 0, 1),
  };
  return b;
}

// Offset groups come from the same ActivationManager call the expansion relies on. A failed build
// fails the test, but the (possibly partial) groups are still returned.
std::vector<OffsetGroup> groupsOf(const zft::ZFT& model) {
  ActivationManager manager;
  std::vector<OffsetGroup> groups;
  EXPECT_TRUE(manager.buildOffsetGroups(model, groups));
  return groups;
}

// Mode 0 is the layout without multi-activation, where each target needs its own slot. Mode 2 is
// with it, where targets share the slot areas.
ActivationLayout layout(const zft::ZFT& model, uint8_t mode, int32_t slots) {
  return ActivationLayout{mode, slots, groupsOf(model)};
}

TEST(ExpandModelBundles, SingleBundleOverTwoCoresOfOneCluster) {
  const zft::ZFT model = modelOf({basicBundle()});
  for (const uint8_t mode : {0, 2}) {
    SCOPED_TRACE(testing::Message() << "activation mode " << int(mode));
    const Expanded e =
        expand(model, {singleTargets({kC0Core0, kC0Core2})}, {kC0Core0, kC0Core2}, layout(model, mode, 2));
    ASSERT_TRUE(e.ok);
    EXPECT_TRUE(e.errors.empty());
    const zft::Bundle& b = e.model.getBundles().at(0);
    ASSERT_EQ(b.getCores().size(), 2u);
    EXPECT_EQ(b.getCores()[0].core_id, kC0Core0);
    EXPECT_EQ(b.getCores()[1].core_id, kC0Core2);
    // The added core keeps the param0 that the fixture's coreConfig gives, rather than a fresh
    // configuration.
    EXPECT_EQ(b.getCores()[1].param0, 0x1234u);
    // Without multi-activation target i uses slot i, one stride on.
    const uint64_t slotStep = mode == 0 ? 0x1000 : 0;
    EXPECT_EQ(addressesOf(b.getInputs()[0].placements), (std::vector<uint64_t>{B, B + slotStep}));
    EXPECT_EQ(addressesOf(b.getOutputs()[0].placements), (std::vector<uint64_t>{B + 0x2000, B + 0x2000 + slotStep}));
    // Each placement is rebound to its target core as well as moved.
    EXPECT_EQ(b.getInputs()[0].placements[1].core_config.core_id, kC0Core2);
    EXPECT_EQ(b.getInputs()[0].name, "in");
    const auto& sections = b.getSectionBinaryList();
    // The IMEM image is not copied into the block area. It goes to each target core's own IMEM
    // base.
    EXPECT_EQ(addressesOf(sections[0].placements), (std::vector<uint64_t>{kImemC0Core0, imemBase(kC0Core2)}));
    // One private copy per target: the 0x800 block at 0x10000 becomes B + 0x4000 and B + 0x5000.
    EXPECT_EQ(addressesOf(sections[1].placements), (std::vector<uint64_t>{B + 0x4000, B + 0x5000}));
    // Weights in a shared type-5 block are loaded once.
    EXPECT_EQ(addressesOf(sections[2].placements), (std::vector<uint64_t>{B + 0x6000}));
    const zft::CacheDesignation& cache = b.getCacheDesignations().at(0);
    // A placement outside every block keeps its address and is not multiplied per target.
    EXPECT_EQ(addressesOf(cache.placements), (std::vector<uint64_t>{0xdead0000}));
    EXPECT_EQ(cache.batches[0].batch_index, 7u);
    // 0x10400 - 0x10000 = 0x400, added to each target's private copy.
    EXPECT_EQ(addressesOf(cache.batches[0].placements), (std::vector<uint64_t>{B + 0x4400, B + 0x5400}));
    EXPECT_EQ(b.getRmemIds(), model.getBundles()[0].getRmemIds());

    // r records x n targets, grouped by record.
    const auto& records = b.getRelocationInfo();
    ASSERT_EQ(records.size(), 4u);
    // In mode 0 a target's record covers only its own slot (0x1000). In mode 2 it covers both
    // slots (0x2000), because they are shared.
    const uint64_t slots = mode == 0 ? 1 : 2;
    const std::map<uint64_t, zft::RelocationBlock> core0Blocks = {
        {B, {B, slots * 0x1000, 1}},
        {B + 0x2000, {B + 0x2000, slots * 0x1000, 2}},
        {B + 0x4000, {B + 0x4000, 0x800, 0}},
        {B + 0x6000, {B + 0x6000, 0x1000, 5}}};
    EXPECT_EQ(records[0].blocks, core0Blocks);
    // The extra address 0x10000 follows target 0's program copy; target 1's record points at B +
    // 0x5000.
    EXPECT_EQ(records[0].extra_addresses, (std::vector<uint64_t>{B + 0x4000}));
    EXPECT_EQ(records[1].extra_addresses, (std::vector<uint64_t>{B + 0x5000}));
    std::vector<uint64_t> relocated;
    for (const auto& entry : records[1].addresses) relocated.push_back(entry.first);
    // Target 1's relocation addresses in map order: the input and output move by its slot step,
    // the program address moves to its private copy, and the weights address stays in the one
    // shared copy.
    EXPECT_EQ(relocated, (std::vector<uint64_t>{B + slotStep + 0x10, B + 0x2010 + slotStep, B + 0x5010, B + 0x6010}));
    // The word-index sets travel unchanged.
    EXPECT_EQ(records[1].addresses.at(B + 0x5010), model.getBundles()[0].getRelocationInfo()[0].addresses.at(0x10010));
    EXPECT_EQ(records[1].addresses.at(B + 0x6010), model.getBundles()[0].getRelocationInfo()[0].addresses.at(0x20010));
    // The IMEM record: its own activation and private blocks give way to every group and every private block.
    EXPECT_EQ(records[2].blocks.size(), 3u);
    EXPECT_TRUE(records[2].blocks.contains(B + 0x2000));
    EXPECT_EQ(records[2].group, 1);
    // Core-local extra addresses are swapped for each target core's IMEM base, not laid out in the
    // block area.
    EXPECT_EQ(records[2].extra_addresses, (std::vector<uint64_t>{kImemC0Core0}));
    EXPECT_EQ(records[3].extra_addresses, (std::vector<uint64_t>{imemBase(kC0Core2)}));
  }
}

TEST(ExpandModelBundles, ClusterFormPlacesCoreLocalDataAtEachClustersCore) {
  writer::BundleSpec b = basicBundle();
  // A Multi bundle on Core1 expands per cluster, keeping the core index.
  b.cores = {coreConfig({Cluster::Cluster0, Core::Core1}, CoreMode::Multi)};
  // A type-2 section at 0x12345 on Core1: its address is replaced by that core's DLMEM address in
  // each cluster, including the first.
  b.section_binaries = {sectionAt(0, kImemC0Core0), sectionAt(2, 0x12345, kC0Core1)};
  // The IMEM record is pointed at Core1's IMEM base, so each cluster's copy must follow to that
  // cluster's Core1.
  b.relocation_info[1].extra_addresses = {imemBase(kC0Core1)};
  const zft::ZFT model = modelOf({b});
  const Expanded e = expand(model, {clusterTargets(CoreMode::Multi, {Cluster::Cluster0, Cluster::Cluster1})}, {},
                            layout(model, 2, 2));
  ASSERT_TRUE(e.ok);
  const zft::Bundle& x = e.model.getBundles().at(0);
  EXPECT_EQ(x.getCores()[1].core_id, (CoreId{Cluster::Cluster1, Core::Core1}));
  const auto& sections = x.getSectionBinaryList();
  // The placement's own core (Core0, then Core1 for the DLMEM section) in each cluster.
  EXPECT_EQ(addressesOf(sections[0].placements),
            (std::vector<uint64_t>{kImemC0Core0, imemBase({Cluster::Cluster1, Core::Core0})}));
  // Reads a core's DLMEM region address from the default hardware description, the value the
  // expansion is expected to use.
  const auto dlmem = [](CoreId id) {
    return hardware().getCluster(static_cast<int>(id.cluster)).getCore(static_cast<int>(id.core)).getRegionAddress(hwprof::DLMEM);
  };
  EXPECT_EQ(addressesOf(sections[1].placements),
            (std::vector<uint64_t>{dlmem(kC0Core1), dlmem({Cluster::Cluster1, Core::Core1})}));
  const auto& records = x.getRelocationInfo();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[3].extra_addresses, (std::vector<uint64_t>{imemBase({Cluster::Cluster1, Core::Core1})}));
}

TEST(ExpandModelBundles, Global8KeepsCoresAndCoreLocalAddresses) {
  writer::BundleSpec b = basicBundle();
  b.cores = {coreConfig(kC0Core0, CoreMode::Global8), coreConfig({Cluster::Cluster1, Core::GlobalCore}, CoreMode::Global8)};
  b.section_binaries = {sectionAt(0, 0x4242), sectionAt(16, 0x10000)};
  const zft::ZFT model = modelOf({b});
  // Activation mode 0: Global8 shares the slot areas all the same.
  const Expanded e = expand(model, {clusterTargets(CoreMode::Global8, {Cluster::Cluster0})}, {}, layout(model, 0, 3));
  ASSERT_TRUE(e.ok);
  const zft::Bundle& x = e.model.getBundles().at(0);
  // Global8 leaves the core list exactly as given, including the second cluster's global core.
  EXPECT_EQ(x.getCores(), b.cores);
  // 0x4242 is no IMEM base, yet it is kept: Global8 does not remap core-local addresses.
  EXPECT_EQ(addressesOf(x.getSectionBinaryList()[0].placements), (std::vector<uint64_t>{0x4242}));
  // Slot areas of 3 x 0x1000 for the input and the output group, then the program.
  EXPECT_EQ(addressesOf(x.getSectionBinaryList()[1].placements), (std::vector<uint64_t>{B + 0x6000}));
  // The input record's slot area is all three slots wide (3 x 0x1000).
  EXPECT_EQ(x.getRelocationInfo()[0].blocks.at(B).size, 0x3000u);
  EXPECT_EQ(x.getRelocationInfo()[1].extra_addresses, (std::vector<uint64_t>{kImemC0Core0}));
}

TEST(ExpandModelBundles, SharedSectionKeptOnceUnlessSharingIsOff) {
  const zft::ZFT model = modelOf({basicBundle()});
  const std::vector<CoreId> four = {kC0Core0, kC0Core1, kC0Core2, kC1Core2};
  for (const bool noSharing : {false, true}) {
    SCOPED_TRACE(noSharing ? "sharing off" : "sharing on");
    // Four Single targets with one slot in multi-activation mode; only the sharing switch differs
    // between the two passes.
    const Expanded e = expand(model, {singleTargets(four)}, four, layout(model, 2, 1), hardware(), noSharing);
    ASSERT_TRUE(e.ok);
    const std::vector<uint64_t> weights = addressesOf(e.model.getBundles()[0].getSectionBinaryList()[2].placements);
    ASSERT_EQ(weights.size(), noSharing ? 4u : 1u);
    // With or without sharing, no two weight placements share an address.
    EXPECT_EQ(std::set<uint64_t>(weights.begin(), weights.end()).size(), weights.size());
  }
}

TEST(ExpandModelBundles, RecordsCarryEveryPrivateBlockOfTheModel) {
  writer::BundleSpec first = basicBundle();
  writer::BundleSpec second;
  second.cores = {coreConfig(kC0Core0)};
  second.inputs = {recordAt<zft::Input>(0x2000, "in")};
  // The second bundle uses its own private block at 0x40000 and an input in the 0x2000 activation
  // block.
  second.relocation_info = {makeRecord({{0x2000, 0x1000, 2}, {0x40000, 0x1000, 0}}, {0x40010}, {0x40000})};
  const zft::ZFT model = modelOf({first, second});
  // Each bundle gets its own targets entry, both on Cluster0 Core0.
  const Expanded e = expand(model, {singleTargets({kC0Core0}), singleTargets({kC0Core0})}, {kC0Core0},
                            layout(model, 2, 1));
  ASSERT_TRUE(e.ok);
  // The shared group of both bundles (0x1000 and 0x2000), then the two private blocks.
  for (const zft::Bundle& bundle : e.model.getBundles()) {
    for (const zft::RelocationInfo& record : bundle.getRelocationInfo()) {
      std::vector<uint8_t> types;
      for (const auto& entry : record.blocks) types.push_back(entry.second.kind);
      // Type-5 entries are left out, so the check is on the activation area and the private blocks
      // alone.
      std::erase(types, 5);
      // Entries are in address order: one kind-1 area for the group that both bundles share, then
      // the copies of both private blocks, 0x10000 and 0x40000. This holds even in the second
      // bundle's record, which listed only 0x40000.
      EXPECT_EQ(types, (std::vector<uint8_t>{1, 0, 0}));
    }
  }
}

// Each target's placements in a block of two offset groups land in one copy
// of it, inside a slot area that the target's records carry, with and
// without multi-activation.
TEST(ExpandModelBundles, BlockInTwoOffsetGroupsLandsInOneSlotAreaPerTarget) {
  const std::vector<CoreId> targets = {kC0Core0, kC0Core2};
  for (const BlockInTwoGroups& row : blocksInTwoGroups()) {
    const zft::ZFT model = modelOf({row.bundle});
    const BlockMap blocks = analyzeBlocks(model);
    const zft::Bundle& original = model.getBundles().at(0);
    for (const uint8_t mode : {0, 2}) {
      SCOPED_TRACE(testing::Message() << row.name << ", activation mode " << int(mode));
      const Expanded e = expand(model, {singleTargets(targets)}, targets, layout(model, mode, 2));
      ASSERT_TRUE(e.ok);
      const zft::Bundle& x = e.model.getBundles().at(0);
      ASSERT_EQ(x.getRelocationInfo().size(), targets.size());
      for (size_t t = 0; t < targets.size(); ++t) {
        std::vector<std::pair<uint64_t, uint64_t>> moved;  // old address, new address
        // Pairs each input or output's original first placement with target t's placement at the
        // same index.
        const auto take = [&](const auto& before, const auto& after) {
          for (size_t k = 0; k < before.size(); ++k) {
            moved.emplace_back(before[k].placements[0].address, after[k].placements.at(t).address);
          }
        };
        take(original.getInputs(), x.getInputs());
        take(original.getOutputs(), x.getOutputs());
        // First copy start seen per original block: every later placement in the same block must
        // imply the same copy start.
        std::map<uint64_t, uint64_t> copyStart;
        for (const auto& [before, placedAt] : moved) {
          const uint64_t after = placedAt;  // clang 14 lambdas cannot capture a structured binding
          // Each placement is expected to lie in some block. The copy start is its new address
          // minus its offset in the original block, e.g. 0x1010 in the block at 0x1000 placed at B
          // + 0x10 gives B.
          const uint64_t start = findBlockIndex(blocks, before)->start;
          const uint64_t copy = after - (before - start);
          EXPECT_EQ(copyStart.emplace(start, copy).first->second, copy) << std::hex << before;
          const auto& areas = x.getRelocationInfo()[t].blocks;
          const bool inArea = std::any_of(areas.begin(), areas.end(), [&](const auto& entry) {
            const zft::RelocationBlock& area = entry.second;
            // The range check subtracts instead of adding address + size, so an area reaching the
            // top of the address space cannot wrap.
            return (area.kind == 1 || area.kind == 2) && after >= area.address && after - area.address < area.size;
          });
          EXPECT_TRUE(inArea) << "target " << t << ", 0x" << std::hex << before << " at 0x" << after;
        }
      }
    }
  }
}

// One refusal case: the model and expansion inputs, the hardware description to use, and the exact
// error lines expected, in order.
struct Refusal {
  const char* name;
  zft::ZFT model;
  std::vector<BundleTargets> configs;
  std::vector<CoreId> targets;
  ActivationLayout activation;
  const hwprof::HardwareDescription* hw;
  std::vector<std::string> errors;
};

TEST(ExpandModelBundles, RefusalsLeaveTheBundlesAsTheyWere) {
  // The closing line of every refusal, logged after any specific reason.
  const std::string failed = "[RELOCATION] ZFT expansion failed.";
  // Builds a one-bundle model from basicBundle after applying the given change.
  const auto with = [](auto change) {
    writer::BundleSpec b = basicBundle();
    change(b);
    return modelOf({b});
  };
  const zft::ZFT basic = modelOf({basicBundle()});
  // Section type 4 is refused even at an address inside the private block.
  const zft::ZFT typeFour = with([](writer::BundleSpec& b) { b.section_binaries.push_back(sectionAt(4, 0x10000)); });
  // 0x50000 lies in none of basicBundle's blocks.
  const zft::ZFT outside = with([](writer::BundleSpec& b) { b.section_binaries.push_back(sectionAt(16, 0x50000)); });
  // 0x40 past the IMEM base, so the image address matches no core's IMEM base.
  const zft::ZFT badImage =
      with([](writer::BundleSpec& b) { b.relocation_info[1].extra_addresses = {kImemC0Core0 + 0x40}; });
  // 0x10008 lies inside the private block but is neither a block start nor a relocation address,
  // so it has no entry in the address plan.
  const zft::ZFT unplannedImage = with([](writer::BundleSpec& b) { b.relocation_info[0].extra_addresses = {0x10008}; });
  // A second bundle with no cores, inputs or outputs, which triggers the "no core information"
  // refusal for bundle 1.
  writer::BundleSpec bare = basicBundle();
  bare.cores.clear();
  bare.inputs.clear();
  bare.outputs.clear();
  const zft::ZFT withBare = modelOf({basicBundle(), bare});
  // The target core is absent from the description used in its row. The lookup failure is caught
  // and logged as a stopped expansion, not thrown, as EXPECT_NO_THROW checks.
  const zft::ZFT onCore3 = with([](writer::BundleSpec& b) { b.cores = {coreConfig(kC1Core3)}; });

  const std::vector<BundleTargets> single = {singleTargets({kC0Core0})};
  Refusal rows[] = {
      {"section type 4", typeFour, single, {kC0Core0}, layout(typeFour, 2, 1), &hardware(), {failed}},
      {"an address outside every block", outside, single, {kC0Core0}, layout(outside, 2, 1), &hardware(), {failed}},
      {"the Global mode", basic, {clusterTargets(CoreMode::Global, {Cluster::Cluster0})}, {}, layout(basic, 2, 1),
       &hardware(), {"Detected a core mode 2 that does not support relocation on ZFT.", failed}},
      {"a bundle without core configurations", withBare,
       {singleTargets({kC0Core0}), clusterTargets(CoreMode::Multi, {Cluster::Cluster0})}, {kC0Core0},
       layout(withBare, 2, 1), &hardware(), {"Bundle 1 has no core information.", failed}},
      {"a target core the description lacks", onCore3, {singleTargets({kC1Core3})}, {kC1Core3},
       layout(onCore3, 2, 1), &orvixWithoutCluster1Core3(),
       {"[RELOCATION] ZFT expansion stopped: invalid map<K, T> key", failed}},
      {"a core-local image address that is no IMEM base", badImage, single, {kC0Core0}, layout(badImage, 2, 1),
       &hardware(), {failed}},
      {"an image address the plan lacks", unplannedImage, single, {kC0Core0}, layout(unplannedImage, 2, 1),
       &hardware(), {failed}},
      {"two slots for one target without multi-activation", basic, single, {kC0Core0}, layout(basic, 0, 2),
       &hardware(),
       {"[RELOCATION] Without multi-activation the expansion needs one activation slot per target: 1 target(s) "
        "(Cluster0 Core0), 2 slot(s). A single-core mode on 2 core(s), or a model with multi-activation, would serve.",
        failed}},
      {"one slot for two clusters without multi-activation", basic,
       {clusterTargets(CoreMode::Multi, {Cluster::Cluster0, Cluster::Cluster1})}, {}, layout(basic, 0, 1),
       &hardware(),
       {"[RELOCATION] Without multi-activation the expansion needs one activation slot per target: 2 target(s) "
        "(Cluster0, Cluster1), 1 slot(s). A single-core mode on 1 core(s), or a model with multi-activation, would "
        "serve.",
        failed}},
      {"mixed modes without multi-activation", withBare,
       {singleTargets({kC0Core0}), clusterTargets(CoreMode::Multi, {Cluster::Cluster0})}, {kC0Core0},
       layout(withBare, 0, 1), &hardware(), {"Bundle 1 has no core information.", failed}},
      {"fewer configurations than bundles", withBare, single, {kC0Core0}, layout(withBare, 2, 1), &hardware(),
       {failed}},
  };
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.name);
    Expanded e;
    // No refusal may escape as an exception.
    EXPECT_NO_THROW(e = expand(row.model, row.configs, row.targets, row.activation, *row.hw));
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.errors, row.errors);
    // A refused expansion leaves every bundle equal to the input model's.
    EXPECT_EQ(e.model.getBundles(), row.model.getBundles());
  }
}

// The relocatable preset over Single {Cluster0 Core0, Cluster1 Core2} with
// four slots in activation mode 2: the addresses of the fixtures README.
TEST(ExpandModelBundles, RelocatablePresetGolden) {
  const writer::ModelSpec spec = writer::relocatableModel(0x70000);
  const zft::ZFT model = modelOf(spec.bundles);
  const std::vector<CoreId> targets = {kC0Core0, kC1Core2};
  // Two Single targets in different clusters, four slots, activation mode 2.
  const Expanded e = expand(model, {singleTargets(targets)}, targets, layout(model, 2, 4));
  ASSERT_TRUE(e.ok);
  expectRelocatableGolden(e.model.getBundles().at(0));
}

}  // namespace
}  // namespace relocation_test
