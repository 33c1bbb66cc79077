// The model-wide block map and its queries.
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "nq_test/scoped_env.h"
#include "relocation_fixture.h"

namespace relocation_test {
namespace {

using Expected = std::tuple<uint64_t, uint64_t, uint8_t, std::set<uint64_t>>;

// One table row for analyzeBlocks: the block lists of each record and the blocks expected back,
// each written as (start, size, type, relocation addresses) in ascending start order, the order in
// which the returned map is walked.
struct AnalyzeCase {
  const char* name;
  // One record per entry, each in its own bundle when `bundlePerRecord`.
  std::vector<std::vector<BlockSpec>> records;
  // Relocation addresses are given only to the first record in the loop below, so every address
  // set in `expected` comes from that one record, filtered to the block that holds each address.
  std::vector<uint64_t> addresses;
  std::vector<Expected> expected;
};

TEST(AnalyzeBlocks, MergesOverlappingPrivateBlocksAndKeepsTheFirstOfOtherTypes) {
  // Block specs read as {start, size, type}. In the first row, 0x1000 + 0x2000 ends at 0x3000 and
  // 0x2000 + 0x3000 ends at 0x5000, so the merge spans 0x1000 to 0x5000 (size 0x4000) and both
  // addresses fall inside. Addresses outside the surviving block are dropped, as 0x1900 is in the
  // shared row.
  const AnalyzeCase cases[] = {
      {"overlapping private blocks become one with both address sets",
       {{{0x1000, 0x2000, 0}}, {{0x2000, 0x3000, 0}}},
       {0x1500, 0x4800},
       {{0x1000, 0x4000, 0, {0x1500, 0x4800}}}},
      {"touching private blocks stay apart",
       {{{0x1000, 0x1000, 0}}, {{0x2000, 0x1000, 0}}},
       {0x1000, 0x2000},
       {{0x1000, 0x1000, 0, {0x1000}}, {0x2000, 0x1000, 0, {0x2000}}}},
      {"a nested private block disappears into its host",
       {{{0x1000, 0x4000, 0}}, {{0x2000, 0x100, 0}}},
       {0x2010},
       {{0x1000, 0x4000, 0, {0x2010}}}},
      {"private blocks of one start: the longer one counts",
       {{{0x1000, 0x100, 0}}, {{0x1000, 0x2000, 0}}},
       {0x1f00},
       {{0x1000, 0x2000, 0, {0x1f00}}}},
      {"a shared block keeps the start it shares with a private block",
       {{{0x1000, 0x2000, 0}}, {{0x1000, 0x800, 3}}},
       {0x1100, 0x1900},
       {{0x1000, 0x800, 3, {0x1100}}}},
      {"type 5 given twice with two sizes: the first record's block",
       {{{0x1000, 0x800, 5}}, {{0x1000, 0x3000, 5}}},
       {0x1100, 0x2000},
       {{0x1000, 0x800, 5, {0x1100}}}},
      {"blocks of type 4 are never merged",
       {{{0x1000, 0x2000, 4}}, {{0x1800, 0x2000, 4}}},
       {0x1900},
       {{0x1000, 0x2000, 4, {0x1900}}, {0x1800, 0x2000, 4, {0x1900}}}},
      {"a block running past the top of the address space merges without wrapping",
       {{{0xfffffffffffff000, 0x2000, 0}}, {{0xfffffffffffff800, 0x100, 0}}},
       {0xffffffffffffffff},
       {{0xfffffffffffff000, 0x2000, 0, {0xffffffffffffffff}}}},
  };
  for (const AnalyzeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<writer::BundleSpec> bundles;
    for (const auto& blocks : c.records) {
      writer::BundleSpec bundle;
      // Only the first bundle's record carries the case's addresses. Later records carry blocks
      // alone.
      bundle.relocation_info = {makeRecord(blocks, bundles.empty() ? c.addresses : std::vector<uint64_t>{})};
      bundles.push_back(bundle);
    }
    const BlockMap blocks = analyzeBlocks(modelOf(bundles));
    std::vector<Expected> got;
    // The map is keyed by block start, and each block must also record that start itself.
    for (const auto& [start, block] : blocks) {
      EXPECT_EQ(start, block.start);
      got.emplace_back(block.start, block.size, block.type, block.addresses);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(AnalyzeBlocks, ModelWithoutRecordsGivesAnEmptyMap) {
  // A default bundle spec has no relocation records, so there is nothing to merge.
  EXPECT_TRUE(analyzeBlocks(modelOf({writer::BundleSpec{}})).empty());
}

// Blocks are half-open [start, start + size): an address equal to the end misses unless another
// block starts there.
TEST(FindBlockIndex, HitsOnlyInsideABlock) {
  writer::BundleSpec bundle;
  // One record with three separate blocks and no relocation addresses. Lookup needs only the
  // extents.
  bundle.relocation_info = {makeRecord({{0x1000, 0x1000, 0}, {0x2000, 0x800, 3}, {0x4000, 0x100, 1}}, {})};
  const BlockMap blocks = analyzeBlocks(modelOf({bundle}));
  const struct {
    uint64_t address;
    std::optional<BlockExtent> expected;
  } rows[] = {
      {0x0fff, std::nullopt},                 // below the first block
      {0x1000, BlockExtent{0x1000, 0x1000, 0}},
      {0x1fff, BlockExtent{0x1000, 0x1000, 0}},
      {0x2000, BlockExtent{0x2000, 0x800, 3}},  // one block's end, the next one's start
      {0x2800, std::nullopt},                 // an end where nothing starts
      {0x40ff, BlockExtent{0x4000, 0x100, 1}},
      {0x4100, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(findBlockIndex(blocks, row.address), row.expected);
  }
  // An empty map has no block to hit for any address.
  EXPECT_EQ(findBlockIndex(BlockMap{}, 0x1000), std::nullopt);
}

// The rows say that type 0, 4, 6 and 31 are never shared. Type 1 is shared only with
// multi-activation. Types 3 and 5 are shared even without it, and type 2 is shared in its
// multi-activation row. Turning sharing off makes every type unshareable.
TEST(IsBlockShareable, ByTypeMultiActivationAndSharingSwitch) {
  const struct {
    uint8_t type;
    bool multi;
    bool noSharing;
    bool expected;
  } rows[] = {
      {0, true, false, false}, {1, false, false, false}, {1, true, false, true}, {2, true, false, true},
      {2, true, true, false},  {3, false, false, true},  {3, false, true, false}, {4, true, false, false},
      {5, false, false, true}, {5, true, true, false},   {6, true, false, false},  {31, true, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "type " << int(row.type) << " multi " << row.multi << " off " << row.noSharing);
    // The block's extent and address set play no part here. Only its type and the two switches
    // decide the result.
    EXPECT_EQ(isBlockShareable(Block{0x1000, 0x1000, row.type, {}}, row.multi, row.noSharing), row.expected);
  }
}

// Only a set, non-empty value other than "0" disables sharing. Unset, empty and "0" leave it on.
TEST(IsBlockShareable, SharingSwitchFollowsTheEnvironmentFlagRules) {
  const struct {
    std::optional<std::string> value;
    bool disabled;
  } rows[] = {{std::nullopt, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("(unset)"));
    // The variable holds the row's value for this iteration only. nullopt is the unset case, as
    // the trace label shows.
    nq_test::ScopedEnv env("NQRUNTIME_RELOCATION_NO_SHARING", row.value);
    EXPECT_EQ(sharingDisabledByEnvironment(), row.disabled);
  }
}

// Only a core's exact IMEM base maps back to that core; an address 0x10 past it gives nothing. A
// hardware description that lacks a core in a cluster yields no match instead of an exception.
TEST(FindCoreByLocalMemory, VisitsOnlyTheCoresEachClusterHas) {
  const struct {
    const char* hw;
    uint64_t address;
    std::optional<CoreId> expected;
  } rows[] = {
      {"orvix-rb", imemBase(kC1Core2), kC1Core2},
      {"orvix-rb", imemBase({Cluster::Cluster1, Core::GlobalCore}), CoreId{Cluster::Cluster1, Core::GlobalCore}},
      {"orvix-rb", imemBase(kC1Core2) + 0x10, std::nullopt},
      // quendal-ra has one regular core and a global core: Core1 is absent, not an error.
      {"quendal-ra", imemBase({Cluster::Cluster0, Core::GlobalCore}, "quendal-ra"),
       CoreId{Cluster::Cluster0, Core::GlobalCore}},
      {"quendal-rb-usb", imemBase(kC0Core0, "quendal-rb-usb"), kC0Core0},
      {"quendal-rb-usb", 0x100900000, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.hw << " 0x" << std::hex << row.address);
    std::optional<zft::CoreConfig> found;
    EXPECT_NO_THROW(found = findCoreByLocalMemory(row.address, hardware(row.hw)));
    ASSERT_EQ(found.has_value(), row.expected.has_value());
    if (!found) continue;
    EXPECT_EQ(found->core_id, *row.expected);
    // The found configuration carries the default core mode of a fresh CoreConfig, not a mode
    // taken from the address.
    EXPECT_EQ(found->core_mode, zft::CoreConfig{}.core_mode);
  }
}

}  // namespace
}  // namespace relocation_test
