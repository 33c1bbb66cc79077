/*
 * Builds relocation test inputs, runs the expansion and checks its results. Bundle specs are
 * assembled from records, core configs, placements and sections, and modelOf turns them into a ZFT
 * through nq_test::makeBundle. expand hands that model to expandModelBundles with a cached
 * hardware description and returns the edited model together with the error lines logged during
 * the call. The block-in-two-groups cases pair a spec with the moves the tests expect, and
 * expectRelocatableGolden checks a fully expanded bundle against fixed addresses.
 */
#pragma once

// Shared fixtures of the relocation tests: hardware descriptions, bundles
// with relocation records, offset groups and the expansion entry point with
// its log captured.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hwprof/hardware_description.h"
#include "model/relocation/relocation_internal.h"
#include "nq_test/log_capture.h"
#include "nq_test/make_bundle.h"
#include "zft/writer/model_spec.h"

namespace relocation_test {

using namespace vantorel;
using namespace vantorel::relocation;
namespace writer = zft::writer;

// Short alias for kExpandedBase, the lowest address that expanded activation placements are
// expected to use.
inline constexpr uint64_t B = kExpandedBase;
inline constexpr CoreId kC0Core0{Cluster::Cluster0, Core::Core0};
inline constexpr CoreId kC0Core1{Cluster::Cluster0, Core::Core1};
inline constexpr CoreId kC0Core2{Cluster::Cluster0, Core::Core2};
inline constexpr CoreId kC1Core2{Cluster::Cluster1, Core::Core2};
inline constexpr CoreId kC1Core3{Cluster::Cluster1, Core::Core3};

// One hardware description per name, built once.
inline const hwprof::HardwareDescription& hardware(const std::string& name = "orvix-rb") {
  // Keyed by name: operator[] inserts an empty pointer on first use and the next line fills it, so
  // each name is constructed once and later calls return the same object.
  static std::map<std::string, std::unique_ptr<hwprof::HardwareDescription>> cache;
  auto& entry = cache[name];
  if (!entry) entry = std::make_unique<hwprof::HardwareDescription>(name);
  return *entry;
}

// orvix-rb without Cluster1's Core3.
inline const hwprof::HardwareDescription& orvixWithoutCluster1Core3() {
  // Built once from a copy of the cached orvix-rb description, so erasing Core3 from Cluster1
  // leaves the cached description itself untouched.
  static const hwprof::HardwareDescription copy = [] {
    hwprof::HardwareDescription description = hardware("orvix-rb");
    description.getClusters().at(static_cast<int>(Cluster::Cluster1)).cores.erase(static_cast<int>(Core::Core3));
    return description;
  }();
  return copy;
}

// Reads the core's IMEM region address from the cached description of that name; the generator
// uses it as the image address of scope-1 records.
inline uint64_t imemBase(CoreId id, const std::string& name = "orvix-rb") {
  return hardware(name).getCluster(static_cast<int>(id.cluster)).getCore(static_cast<int>(id.core)).getRegionAddress(
      hwprof::IMEM);
}

struct BlockSpec {
  uint64_t start = 0;
  uint64_t size = 0;
  uint8_t type = 0;
};

inline zft::RelocationInfo makeRecord(const std::vector<BlockSpec>& blocks, const std::vector<uint64_t>& addresses,
                                      const std::vector<uint64_t>& images = {}, uint32_t mode = 0,
                                      uint8_t scope = 0) {
  zft::RelocationInfo record;
  // emplace keeps the first block of a start, so a later BlockSpec with the same start is dropped.
  for (const BlockSpec& block : blocks) record.blocks.emplace(block.start, zft::RelocationBlock{block.start, block.size, block.type});
  for (const uint64_t address : addresses) {
    zft::RelocationAddress words;
    // Each address gets refs0 from its low byte (0x1010 gives 0x10) and a fixed refs2 of 7; a
    // repeated address keeps its first entry.
    words.refs0 = {static_cast<uint32_t>(address & 0xff)};
    words.refs2 = {7};
    record.addresses.emplace(address, words);
  }
  record.extra_addresses = images;
  // `mode` becomes core_mode and `scope` becomes group; images are copied unchanged into
  // extra_addresses.
  record.core_mode = mode;
  record.group = scope;
  return record;
}

inline zft::CoreConfig coreConfig(CoreId id, CoreMode mode = CoreMode::Single) {
  zft::CoreConfig config;
  config.core_id = id;
  config.core_mode = static_cast<uint32_t>(mode);
  // param0 is fixed, so two configs built here for the same core and mode compare equal.
  config.param0 = 0x1234;
  return config;
}

inline zft::Placement placementAt(uint64_t address, CoreId id = kC0Core0, CoreMode mode = CoreMode::Single) {
  zft::Placement placement;
  placement.core_config = coreConfig(id, mode);
  placement.address = address;
  // Flag and index are fixed, so placements differ only in address and core config.
  placement.flag = 1;
  placement.index = 0;
  return placement;
}

// Used for zft::Input and zft::Output records, each given a single placement.
template <class Record>
Record recordAt(uint64_t address, const char* name, CoreId id = kC0Core0, CoreMode mode = CoreMode::Single) {
  Record record;
  record.name = name;
  record.placements = {placementAt(address, id, mode)};
  return record;
}

inline writer::SectionBinarySpec sectionAt(uint32_t type, uint64_t address, CoreId id = kC0Core0,
                                           CoreMode mode = CoreMode::Single) {
  writer::SectionBinarySpec section;
  section.record.type = type;
  // Size is fixed at 24; only the type and the placement vary between sections.
  section.record.size = 24;
  section.record.placements = {placementAt(address, id, mode)};
  return section;
}

// Blocks are keyed by start, and a repeated start keeps its first block; the bundle list defaults
// to bundle 0 alone.
inline OffsetGroup offsetGroup(uint64_t stride, const std::vector<BlockSpec>& blocks, uint8_t kind,
                               std::vector<int32_t> bundles = {0}) {
  OffsetGroup group;
  group.stride = stride;
  group.bundles = std::move(bundles);
  group.kind = kind;
  for (const BlockSpec& block : blocks) group.blocks.emplace(block.start, zft::RelocationBlock{block.start, block.size, block.type});
  return group;
}

// Bundles are built in spec order, so bundle index b in the model is specs[b].
inline zft::ZFT modelOf(const std::vector<writer::BundleSpec>& specs) {
  std::vector<zft::Bundle> bundles;
  for (const writer::BundleSpec& spec : specs) bundles.push_back(nq_test::makeBundle(spec));
  zft::ZFT model;
  model.setBundles(std::move(bundles));
  return model;
}

// A Single bundle on (Cluster0, Core0) with an input and an output in one
// activation block, so that the block belongs to both of the bundle's offset
// groups, beside a program in a private block at 0x10000 (0x1000 bytes).
// `moves` gives how far each block's copy for the second of two targets lies
// from the first's, one slot apart without multi-activation.
struct BlockInTwoGroups {
  const char* name;
  writer::BundleSpec bundle;
  std::map<uint64_t, uint64_t> moves;
};

inline BlockInTwoGroups blockInTwoGroups(const char* name, const std::vector<BlockSpec>& activation,
                                         const std::vector<uint64_t>& inputs, const std::vector<uint64_t>& outputs,
                                         std::map<uint64_t, uint64_t> moves) {
  // One Single core and one relocation record carry every block; the section and the image address
  // both point at the program block.
  writer::BundleSpec b;
  b.cores = {coreConfig(kC0Core0)};
  for (const uint64_t address : inputs) b.inputs.push_back(recordAt<zft::Input>(address, "in"));
  for (const uint64_t address : outputs) b.outputs.push_back(recordAt<zft::Output>(address, "out"));
  b.section_binaries = {sectionAt(16, 0x10000)};
  std::vector<BlockSpec> blocks = activation;
  // The program block is appended after the activation blocks, so it comes last in the relocation
  // addresses.
  blocks.push_back({0x10000, 0x1000, 0});
  std::vector<uint64_t> addresses;
  // One relocation address sits 0x10 into each block, for example 0x1010 and 0x10010.
  for (const BlockSpec& block : blocks) addresses.push_back(block.start + 0x10);
  b.relocation_info = {makeRecord(blocks, addresses, {0x10000})};
  return {name, std::move(b), std::move(moves)};
}

// Input group first, then output group, as the activation manager builds them.
inline std::vector<BlockInTwoGroups> blocksInTwoGroups() {
  // In the first case the input 0x1100 and the output 0x1800 both lie in the 0x1000 block, and the
  // second output lies in the 0x4000 block; both activation blocks are expected to move 0x3000 and
  // the program 0x1000. In the third case only the 0x2000 block holds both an input and an output;
  // the 0x1000 block holds only an input and moves 0x3000, while the others move 0x4000.
  return {
      blockInTwoGroups("the output's other block above the shared one", {{0x1000, 0x2000, 1}, {0x4000, 0x1000, 2}},
                       {0x1100}, {0x1800, 0x4100}, {{0x1000, 0x3000}, {0x4000, 0x3000}, {0x10000, 0x1000}}),
      blockInTwoGroups("the output's other block below the shared one", {{0x1000, 0x1000, 2}, {0x4000, 0x2000, 1}},
                       {0x4100}, {0x1100, 0x4800}, {{0x1000, 0x3000}, {0x4000, 0x3000}, {0x10000, 0x1000}}),
      blockInTwoGroups("the input keeps a block of its own",
                       {{0x1000, 0x1000, 1}, {0x2000, 0x2000, 1}, {0x8000, 0x2000, 2}}, {0x1100, 0x2100},
                       {0x2800, 0x8100}, {{0x1000, 0x3000}, {0x2000, 0x4000}, {0x8000, 0x4000}, {0x10000, 0x1000}}),
  };
}

inline BundleTargets singleTargets(std::vector<CoreId> ids) {
  // Single mode names its cores and no clusters; clusterTargets does the reverse. The third member
  // is left empty in both.
  return BundleTargets{CoreMode::Single, std::move(ids), {}};
}
inline BundleTargets clusterTargets(CoreMode mode, std::vector<Cluster> clusters) {
  return BundleTargets{mode, {}, std::move(clusters)};
}

// One expansion through the entry point, with its error lines.
struct Expanded {
  bool ok = false;
  zft::ZFT model;
  std::vector<std::string> errors;
};

inline Expanded expand(zft::ZFT model, const std::vector<BundleTargets>& configs,
                       const std::vector<CoreId>& targetCoreIds, const ActivationLayout& activation,
                       const hwprof::HardwareDescription& hw = hardware(), bool noSharing = false) {
  Expanded result;
  // The capture is alive for the whole call, and only err-level lines are kept.
  nq_test::LogCapture log;
  result.ok = expandModelBundles(model, configs, targetCoreIds, activation, hw, noSharing);
  result.errors = log.messages(spdlog::level::err);
  // The call edits the model in place; the result takes that same object, now expanded.
  result.model = std::move(model);
  return result;
}

// Keeps placement order, which is the order of the expanded targets.
inline std::vector<uint64_t> addressesOf(const std::vector<zft::Placement>& placements) {
  std::vector<uint64_t> addresses;
  for (const zft::Placement& placement : placements) addresses.push_back(placement.address);
  return addresses;
}

// The relocatable preset expanded over Single {Cluster0 Core0, Cluster1 Core2}
// with four slots in activation mode 2: the addresses of the fixtures README.
inline void expectRelocatableGolden(const zft::Bundle& b) {
  std::vector<CoreId> cores;
  for (const zft::CoreConfig& core : b.getCores()) cores.push_back(core.core_id);
  EXPECT_EQ(cores, (std::vector<CoreId>{{Cluster::Cluster0, Core::Core0}, {Cluster::Cluster1, Core::Core2}}));
  EXPECT_EQ(addressesOf(b.getInputs()[0].placements), (std::vector<uint64_t>{0x800000000, 0x800000000}));
  EXPECT_EQ(addressesOf(b.getOutputs()[0].placements), (std::vector<uint64_t>{0x800004000, 0x800004000}));
  const auto& sections = b.getSectionBinaryList();
  // The first section gets one address per core, and these same two addresses are the image
  // addresses of records 2 and 3.
  EXPECT_EQ(addressesOf(sections[0].placements), (std::vector<uint64_t>{0x100800000, 0x112800000}));
  EXPECT_EQ(addressesOf(sections[1].placements), (std::vector<uint64_t>{0x800008000, 0x800009000}));
  EXPECT_EQ(addressesOf(sections[2].placements), (std::vector<uint64_t>{0x80000a000}));
  const auto& records = b.getRelocationInfo();
  ASSERT_EQ(records.size(), 4u);
  const struct {
    uint64_t program;
    uint64_t image;
  } perRecord[] = {{0x800008000, 0x800008000}, {0x800009000, 0x800009000}, {0x800008000, 0x100800000},
                   {0x800009000, 0x112800000}};
  for (size_t r = 0; r < records.size(); ++r) {
    SCOPED_TRACE(r);
    const uint64_t program = perRecord[r].program;
    // All records share the input, output and type-5 blocks and differ only in the start of their
    // 0x1000 program block.
    const std::map<uint64_t, zft::RelocationBlock> blocks = {{0x800000000, {0x800000000, 0x4000, 1}},
                                                             {0x800004000, {0x800004000, 0x4000, 2}},
                                                             {program, {program, 0x1000, 0}},
                                                             {0x80000a000, {0x80000a000, 0x1000, 5}}};
    EXPECT_EQ(records[r].blocks, blocks);
    std::vector<uint64_t> addresses;
    for (const auto& entry : records[r].addresses) addresses.push_back(entry.first);
    // Address keys come out sorted; the program's entry lies 0x100 into its block, for example
    // 0x800008100.
    EXPECT_EQ(addresses, (std::vector<uint64_t>{0x800000000, 0x800004000, program + 0x100, 0x80000a000}));
    EXPECT_EQ(records[r].extra_addresses, (std::vector<uint64_t>{perRecord[r].image}));
    // The first two records are scope 0 and the last two scope 1.
    EXPECT_EQ(records[r].group, r < 2 ? 0 : 1);
  }
}

}  // namespace relocation_test
