// Properties of relocation at launch over seeded random models, expanded as
// model creation expands them and then moved by random mappings that give
// every block a fresh range of its own: where every address lands, which
// tables the model keeps, and that two relocations in a row are one
// relocation by the composed mapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "relocation_launch_fixture.h"
#include "model/activation_manager.h"
#include "model_generator.h"

namespace relocation_test {
namespace {

// A generated model expanded over one core mode; none when expansion refuses it.
std::optional<zft::ZFT> expandedModel(uint32_t seed) {
  // The seed picks the core mode: seed 4 gives 4 % 3 = 1, Multi, and (4 / 3) % 2 = 1, multi
  // layout. Global8 forces the multi layout whatever the seed.
  ModelGenerator gen(seed);
  const CoreMode mode = seed % 3 == 0 ? CoreMode::Single : seed % 3 == 1 ? CoreMode::Multi : CoreMode::Global8;
  const bool multi = (seed / 3) % 2 == 1 || mode == CoreMode::Global8;
  // One plus gen.below(4) bundle modes are used, all of them the same mode.
  const std::vector<CoreMode> modes(1 + gen.below(4), mode);
  const std::vector<CoreId> cores = someCores(gen);
  const zft::ZFT model = gen.generate(modes);
  ActivationManager manager;
  std::vector<OffsetGroup> groups;
  // Offset groups come from the unexpanded model, and a refusal here skips the seed. The count
  // check at the end still requires every seed to get through.
  if (!manager.buildOffsetGroups(model, groups)) return std::nullopt;
  // Single targets every chosen core, Multi targets two clusters and Global8 targets one.
  const size_t targets = mode == CoreMode::Single ? cores.size() : mode == CoreMode::Multi ? 2 : 1;
  // A multi layout takes one plus gen.below(3) slots; otherwise there is one slot per target.
  const int32_t slots = multi ? static_cast<int32_t>(1 + gen.below(3)) : static_cast<int32_t>(targets);
  const BundleTargets config = mode == CoreMode::Single  ? singleTargets(cores)
                               : mode == CoreMode::Multi ? clusterTargets(mode, {Cluster::Cluster0, Cluster::Cluster1})
                                                         : clusterTargets(mode, {Cluster::Cluster0});
  // The layout's first field is 2 for a multi layout and 0 otherwise. All bundles share the same
  // targets.
  Expanded e = expand(model, std::vector<BundleTargets>(modes.size(), config), cores,
                      ActivationLayout{uint8_t(multi ? 2 : 0), slots, groups});
  if (!e.ok) return std::nullopt;
  return std::move(e.model);
}

// Every block to a range of its own from `base`, in random order with random gaps.
BlockMapping freshMapping(const BlockMap& blocks, std::mt19937& rng, uint64_t base) {
  // The starts are shuffled, so the new ranges come in an order unrelated to the old addresses.
  std::vector<uint64_t> starts;
  for (const auto& entry : blocks) starts.push_back(entry.first);
  std::shuffle(starts.begin(), starts.end(), rng);
  BlockMapping mapping;
  uint64_t cursor = base;
  for (const uint64_t start : starts) {
    // The gap before each block is 0 to 3 pages, since rng() % 4 is 0..3; a block can therefore
    // sit right after the previous one.
    cursor += 0x1000 * (rng() % 4);
    mapping[start] = cursor;
    // Advances by the block size rounded up to a page: a size of 0x1801 gives 0x2000 and 0x1000
    // stays 0x1000. Because the cursor only grows, the ranges never overlap.
    cursor += (blocks.at(start).size + 0xfff) & ~uint64_t{0xfff};
  }
  return mapping;
}

// Holds references only, so it must not outlive the block map and the mapping it is built from.
struct Expectation {
  const BlockMap& blocks;
  const BlockMapping& mapping;

  // Inside a block: the same offset in its new range; elsewhere unchanged.
  uint64_t moved(uint64_t address) const {
    // An address inside a block keeps its offset: with block 0x1000 mapped to 0x4000000000,
    // address 0x1234 becomes 0x4000000234. mapping.at throws for a block the mapping lacks, and
    // freshMapping gives every block an entry.
    const std::optional<BlockExtent> block = findBlockIndex(blocks, address);
    if (!block) return address;
    return mapping.at(block->start) + (address - block->start);
  }

  void placements(const std::vector<zft::Placement>& before, const std::vector<zft::Placement>& after,
                  bool stay = false) const {
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
      // Core-local sections pass stay = true and must keep their address; all other placements
      // must be moved.
      EXPECT_EQ(after[i].address, stay ? before[i].address : moved(before[i].address)) << std::hex << before[i].address;
      EXPECT_EQ(after[i].core_config, before[i].core_config);
    }
  }

  void bundle(const zft::Bundle& before, const zft::Bundle& after) const {
    EXPECT_EQ(after.getCores(), before.getCores());
    ASSERT_EQ(after.getInputs().size(), before.getInputs().size());
    for (size_t k = 0; k < before.getInputs().size(); ++k) {
      placements(before.getInputs()[k].placements, after.getInputs()[k].placements);
    }
    ASSERT_EQ(after.getOutputs().size(), before.getOutputs().size());
    for (size_t k = 0; k < before.getOutputs().size(); ++k) {
      placements(before.getOutputs()[k].placements, after.getOutputs()[k].placements);
    }
    ASSERT_EQ(after.getSectionBinaryList().size(), before.getSectionBinaryList().size());
    for (size_t k = 0; k < before.getSectionBinaryList().size(); ++k) {
      const zft::SectionBinary& section = before.getSectionBinaryList()[k];
      // A section type with a core-local region stays put; every other section moves with its
      // block.
      placements(section.placements, after.getSectionBinaryList()[k].placements,
                 coreLocalRegion(section.type).has_value());
    }
    ASSERT_EQ(after.getCacheDesignations().size(), before.getCacheDesignations().size());
    for (size_t k = 0; k < before.getCacheDesignations().size(); ++k) {
      const auto& was = before.getCacheDesignations()[k];
      const auto& is = after.getCacheDesignations()[k];
      // The designation's own placements must come through unchanged; only its batch placements
      // move.
      EXPECT_EQ(is.placements, was.placements);
      ASSERT_EQ(is.batches.size(), was.batches.size());
      for (size_t j = 0; j < was.batches.size(); ++j) placements(was.batches[j].placements, is.batches[j].placements);
    }
    const auto& records = before.getRelocationInfo();
    ASSERT_EQ(after.getRelocationInfo().size(), records.size());
    for (size_t k = 0; k < records.size(); ++k) {
      const zft::RelocationInfo& is = after.getRelocationInfo()[k];
      std::map<uint64_t, zft::RelocationAddress> addresses;
      // Each relocation address is re-keyed by where it lands, and its references must not change.
      for (const auto& [address, refs] : records[k].addresses) addresses.emplace(moved(address), refs);
      EXPECT_EQ(is.addresses, addresses);
      std::map<uint64_t, zft::RelocationBlock> recordBlocks;
      for (const auto& [start, block] : records[k].blocks) {
        // A block's key and its start move together; size and kind are kept.
        recordBlocks.emplace(moved(start), zft::RelocationBlock{moved(start), block.size, block.kind});
      }
      EXPECT_EQ(is.blocks, recordBlocks);
      std::vector<uint64_t> images;
      for (const uint64_t image : records[k].extra_addresses) images.push_back(moved(image));
      EXPECT_EQ(is.extra_addresses, images);
      EXPECT_EQ(is.group, records[k].group);
      EXPECT_EQ(is.core_mode, records[k].core_mode);
    }
  }
};

// Every image of every record has a table in its scope's list, the first
// naming record's; no other table exists.
void expectTables(const std::vector<zft::Bundle>& bundles, const RelocationTableLists& tables) {
  ASSERT_EQ(tables.ddr.size(), bundles.size());
  ASSERT_EQ(tables.local.size(), bundles.size());
  for (size_t b = 0; b < bundles.size(); ++b) {
    BundleRelocationTables ddr, local;
    for (const zft::RelocationInfo& record : bundles[b].getRelocationInfo()) {
      for (const uint64_t image : record.extra_addresses) {
        (record.group == 0 ? ddr : local).emplace(image, tableOf(record));
      }
    }
    EXPECT_EQ(tables.ddr[b], ddr);
    EXPECT_EQ(tables.local[b], local);
  }
}

// Only activation blocks and the image's own block, each with every address of
// the table that lies in it.
void expectActivationTables(const std::vector<BundleRelocationTables>& ddr,
                            const std::vector<BundleRelocationTables>& activation) {
  ASSERT_EQ(activation.size(), ddr.size());
  for (size_t b = 0; b < ddr.size(); ++b) {
    ASSERT_EQ(activation[b].size(), ddr[b].size());
    for (const auto& [image, table] : ddr[b]) {
      const RelocationTable& reduced = activation[b].at(image);
      std::set<uint64_t> inside;
      for (const auto& [start, block] : table.blocks) {
        // A block is kept when its type is 1 or 2 or it starts at the image itself; any other
        // block must be dropped.
        const bool kept = block.type == 1 || block.type == 2 || start == image;
        EXPECT_EQ(reduced.blocks.contains(start), kept) << std::hex << start;
        if (!kept) continue;
        EXPECT_EQ(reduced.blocks.at(start), block);
        for (const auto& entry : table.addresses) {
          // This checks start <= address < start + size, written as a difference so start + size
          // cannot overflow.
          if (entry.first >= start && entry.first - start < block.size) inside.insert(entry.first);
        }
      }
      std::set<uint64_t> got;
      for (const auto& [address, sets] : reduced.addresses) {
        got.insert(address);
        // at throws if the reduced table holds an address the full table lacks.
        EXPECT_EQ(sets, table.addresses.at(address));
      }
      EXPECT_EQ(got, inside);
    }
  }
}

struct Relocation {
  std::vector<zft::Bundle> bundles;
  RelocationTableLists tables;
  std::vector<BundleRelocationTables> activation;

  // The defaulted comparison checks bundles, tables and activation tables member by member; the
  // composition check below needs all three to match.
  friend bool operator==(const Relocation&, const Relocation&) = default;
};

std::optional<Relocation> relocate(const zft::ZFT& model, const BlockMapping& mapping) {
  std::optional<RelocatedModel> relocated = relocateBundles(model, mapping, hardware());
  if (!relocated) return std::nullopt;
  std::vector<BundleRelocationTables> activation = deriveActivationTables(relocated->tables.ddr);
  return Relocation{std::move(relocated->bundles), std::move(relocated->tables), std::move(activation)};
}

TEST(LaunchRelocationProperties, RandomMappingsOfExpandedModels) {
  int relocated = 0;
  // Each seed drives both the generated model and the mappings' rng, so a failing seed can be
  // replayed alone.
  for (uint32_t seed = 1; seed <= 240; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const std::optional<zft::ZFT> model = expandedModel(seed);
    if (!model) continue;
    std::mt19937 rng(seed);
    const BlockMap blocks = analyzeBlocks(*model);
    // The first mapping starts at 0x4000000000 and the second at 0x8000000000. This keeps the two
    // sets of ranges apart and means neither mapping maps a block onto itself.
    const BlockMapping first = freshMapping(blocks, rng, 0x4000000000);
    const std::optional<Relocation> once = relocate(*model, first);
    ASSERT_TRUE(once);
    ++relocated;

    const Expectation expect{blocks, first};
    ASSERT_EQ(once->bundles.size(), model->getBundles().size());
    for (size_t b = 0; b < once->bundles.size(); ++b) {
      SCOPED_TRACE(testing::Message() << "bundle " << b);
      expect.bundle(model->getBundles()[b], once->bundles[b]);
    }
    expectTables(once->bundles, once->tables);
    expectActivationTables(once->tables.ddr, once->activation);

    // The moved model's blocks are the old ones at their new starts.
    zft::ZFT moved;
    // The moved model carries only the relocated bundles, so its block analysis sees only
    // relocated addresses.
    moved.setBundles(once->bundles);
    const BlockMap movedBlocks = analyzeBlocks(moved);
    std::set<uint64_t> newStarts;
    for (const auto& entry : first) newStarts.insert(entry.second);
    std::set<uint64_t> movedStarts;
    for (const auto& entry : movedBlocks) movedStarts.insert(entry.first);
    // The composition below looks up second by first's targets, and that is only valid if this
    // check holds.
    EXPECT_EQ(movedStarts, newStarts);

    // M2 after M1 is M2 o M1.
    const BlockMapping second = freshMapping(movedBlocks, rng, 0x8000000000);
    BlockMapping composed;
    // first sends an old start to its new start, and second sends that new start onward. The
    // composed mapping sends the old start straight to the final place, for example old A to
    // 0x4000001000 to 0x8000003000 gives A to 0x8000003000.
    for (const auto& [start, to] : first) composed[start] = second.at(to);
    const std::optional<Relocation> twice = relocate(moved, second);
    const std::optional<Relocation> direct = relocate(*model, composed);
    ASSERT_TRUE(twice && direct);
    EXPECT_TRUE(*twice == *direct);
  }
  // Every generated model expands, blocks of two offset groups included.
  EXPECT_EQ(relocated, 240);
}

}  // namespace
}  // namespace relocation_test
