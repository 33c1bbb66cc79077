// Relocation at launch of relocatable models (block by block) and of
// fixed-address models (one region), on models assembled from bundle
// descriptions: where each kind of address goes, which tables the model keeps,
// and that every refusal (a bad mapping, a wrapping move, a displacement past
// 32 bits, a description that refuses its bundle, an exception) leaves the
// model exactly as it was.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "relocation_launch_fixture.h"
#include "nq_test/allocation_failure.h"

namespace relocation_test {
namespace {

constexpr uint64_t N = 0x900000000;
// Every block of the relocatable preset, each to a range of its own.
const BlockMapping kEveryBlock = {
    {kInput, N}, {kOutput, N + 0x10000}, {kProgram, N + 0x20000}, {kWeights, N + 0x30000}};

zft::SectionBinary& sectionOfType(zft::Bundle& bundle, uint32_t type) {
  for (zft::SectionBinary& section : bundle.getSectionBinaryList()) {
    if (section.type == type) return section;
  }
  throw std::runtime_error("no section of that type");
}
uint64_t sectionAddress(const ModelImpl& model, uint32_t type, size_t bundle = 0) {
  return sectionOfType(const_cast<zft::Bundle&>(model.mZFT.getBundles().at(bundle)), type).placements.at(0).address;
}

std::vector<uint64_t> keys(const std::map<uint64_t, zft::RelocationAddress>& addresses) {
  std::vector<uint64_t> result;
  for (const auto& entry : addresses) result.push_back(entry.first);
  return result;
}

struct LaunchRow {
  const char* name;
  std::function<void(writer::BundleSpec&)> change;
  BlockMapping mapping;
  std::vector<std::string> errors;  // empty: the relocation succeeds
  std::function<void(const ModelImpl&)> check;
};

TEST(LaunchRelocation, Rows) {
  const std::vector<LaunchRow> rows = {
      {"every block moves; core-local sections and images stay",
       nullptr,
       kEveryBlock,
       {},
       [](const ModelImpl& m) {
         const zft::Bundle& b = m.mZFT.getBundles()[0];
         EXPECT_EQ(b.getInputs()[0].placements[0].address, N);
         EXPECT_EQ(b.getOutputs()[0].placements[0].address, N + 0x10000);
         EXPECT_EQ(sectionAddress(m, 0), kImem);
         EXPECT_EQ(sectionAddress(m, 16), N + 0x20000);
         EXPECT_EQ(sectionAddress(m, 17), N + 0x30000);
         const auto& records = b.getRelocationInfo();
         ASSERT_EQ(records.size(), 2u);
         for (const zft::RelocationInfo& record : records) {
           EXPECT_EQ(keys(record.addresses), (std::vector<uint64_t>{N, N + 0x10000, N + 0x20100, N + 0x30000}));
           const std::map<uint64_t, zft::RelocationBlock> blocks = {{N, {N, 0x1000, 1}},
                                                                    {N + 0x10000, {N + 0x10000, 0x1000, 2}},
                                                                    {N + 0x20000, {N + 0x20000, 0x1000, 0}},
                                                                    {N + 0x30000, {N + 0x30000, 0x1000, 5}}};
           EXPECT_EQ(record.blocks, blocks);
         }
         EXPECT_EQ(records[0].extra_addresses, std::vector<uint64_t>{N + 0x20000});
         EXPECT_EQ(records[1].extra_addresses, std::vector<uint64_t>{kImem});
         // One table per image, in its scope's list.
         ASSERT_EQ(m.mRelocAddressMaps.size(), 1u);
         ASSERT_EQ(m.mRelocBlockMaps.size(), 1u);
         EXPECT_EQ(m.mRelocAddressMaps[0], (BundleRelocationTables{{N + 0x20000, tableOf(records[0])}}));
         EXPECT_EQ(m.mRelocBlockMaps[0], (BundleRelocationTables{{kImem, tableOf(records[1])}}));
         // The activation table: the type-1 and type-2 blocks and the image's
         // own block, with only the addresses inside them.
         ASSERT_EQ(m.mRelocDerivedMaps.size(), 1u);
         const RelocationTable& activation = m.mRelocDerivedMaps[0].at(N + 0x20000);
         std::vector<uint64_t> starts, addresses;
         for (const auto& entry : activation.blocks) starts.push_back(entry.first);
         for (const auto& entry : activation.addresses) addresses.push_back(entry.first);
         EXPECT_EQ(starts, (std::vector<uint64_t>{N, N + 0x10000, N + 0x20000}));
         EXPECT_EQ(addresses, (std::vector<uint64_t>{N, N + 0x10000, N + 0x20100}));
         EXPECT_EQ(m.mRelocDerivedMaps[0].size(), 1u);
       }},
      {"inside a 0x2000 block: offsets 0x800 and 0x1000 move, the block's end stays",
       [](writer::BundleSpec& s) {
         for (zft::RelocationInfo& record : s.relocation_info) {
           record.blocks.at(kProgram).size = 0x2000;
           record.blocks.erase(kWeights);
           record.blocks[kProgram + 0x3000] = {kProgram + 0x3000, 0x1000, 5};
           record.addresses[kProgram + 0x1000].refs0 = {2};
         }
         s.section_binaries[2].record.placements[0].address = kProgram + 0x3000;
         s.section_binaries.push_back(s.section_binaries[1]);
         s.section_binaries.back().record.type = 18;
         s.section_binaries.back().record.placements[0].address = kProgram + 0x800;
         s.section_binaries.push_back(s.section_binaries.back());
         s.section_binaries.back().record.placements[0].address = kProgram + 0x2000;
       },
       {{kProgram, N}},
       {},
       [](const ModelImpl& m) {
         const zft::Bundle& b = m.mZFT.getBundles()[0];
         EXPECT_EQ(b.getSectionBinaryList()[3].placements[0].address, N + 0x800);
         EXPECT_EQ(b.getSectionBinaryList()[4].placements[0].address, kProgram + 0x2000);
         EXPECT_EQ(keys(b.getRelocationInfo()[0].addresses),
                   (std::vector<uint64_t>{kInput, kOutput, N + 0x100, N + 0x1000}));
         // Blocks the mapping leaves out keep their addresses.
         EXPECT_EQ(b.getInputs()[0].placements[0].address, kInput);
       }},
      {"an empty mapping changes no address and builds the tables",
       nullptr,
       {},
       {},
       [](const ModelImpl& m) {
         const zft::Bundle before = nq_test::makeBundle(relocatableBundle());
         EXPECT_EQ(m.mZFT.getBundles()[0], before);
         EXPECT_EQ(m.mRelocAddressMaps[0].count(kProgram), 1u);
         EXPECT_EQ(m.mRelocBlockMaps[0].count(kImem), 1u);
       }},
      {"a key that is no block start", nullptr, {{kProgram + 0x100, N}}, kRelocationFailed, nullptr},
      {"the start of a type-0 block merged into a larger one",
       [](writer::BundleSpec& s) {
         s.relocation_info[1].blocks.erase(kProgram);
         s.relocation_info[1].blocks[kProgram + 0x800] = {kProgram + 0x800, 0x1000, 0};
       },
       {{kProgram + 0x800, N}},
       kRelocationFailed,
       nullptr},
      {"a moved relocation address that wraps",
       nullptr,
       {{kProgram, std::numeric_limits<uint64_t>::max() - 0x80}},
       kRelocationFailed,
       nullptr},
      {"a moved placement that wraps (no relocation address there)",
       [](writer::BundleSpec& s) { s.section_binaries[2].record.placements[0].address = kWeights + 0x800; },
       {{kWeights, std::numeric_limits<uint64_t>::max() - 0x400}},
       kRelocationFailed,
       nullptr},
      {"two records naming one image: the first one's table",
       [](writer::BundleSpec& s) {
         zft::RelocationInfo second = s.relocation_info[0];
         second.addresses.erase(kInput);
         s.relocation_info.push_back(second);
       },
       kEveryBlock,
       {},
       [](const ModelImpl& m) {
         const auto& records = m.mZFT.getBundles()[0].getRelocationInfo();
         ASSERT_EQ(records.size(), 3u);
         EXPECT_EQ(m.mRelocAddressMaps[0].at(N + 0x20000), tableOf(records[0]));
         EXPECT_NE(tableOf(records[2]), tableOf(records[0]));
       }},
      {"sections of types outside both tables move with their block",
       [](writer::BundleSpec& s) {
         for (const uint32_t type : {6u, 8u, 14u}) {
           s.section_binaries.push_back(s.section_binaries[2]);
           s.section_binaries.back().record.type = type;
           s.section_binaries.back().record.placements[0].address = kWeights + 0x40 * type;
         }
       },
       kEveryBlock,
       {},
       [](const ModelImpl& m) {
         const auto& sections = m.mZFT.getBundles()[0].getSectionBinaryList();
         EXPECT_EQ(sections[3].placements[0].address, N + 0x30000 + 0x40 * 6);
         EXPECT_EQ(sections[4].placements[0].address, N + 0x30000 + 0x40 * 8);
         EXPECT_EQ(sections[5].placements[0].address, N + 0x30000 + 0x40 * 14);
       }},
      {"an input without the absolute flag moves as the address it names, stored relative again",
       [](writer::BundleSpec& s) {
         // Core0 of Cluster0 has its DDR base at 0x800000000.
         s.inputs[0].placements[0].flag = 0;
         s.inputs[0].placements[0].address = kInput + 0x20 - 0x800000000;
       },
       kEveryBlock,
       {},
       [](const ModelImpl& m) {
         const zft::Placement& input = m.mZFT.getBundles()[0].getInputs()[0].placements[0];
         EXPECT_EQ(input.flag, 0);
         EXPECT_EQ(input.address, N + 0x20 - 0x800000000);
       }},
      {"a relative output moved below its core's DDR base",
       [](writer::BundleSpec& s) {
         s.outputs[0].placements[0].flag = 0;
         s.outputs[0].placements[0].address = kOutput - 0x800000000;
       },
       {{kOutput, 0x1000}},
       kRelocationFailed,
       nullptr},
      {"cache batches move",
       [](writer::BundleSpec& s) {
         zft::CacheDesignation cache;
         cache.name = "kv";
         cache.size = 0x100;
         cache.batches = {zft::CacheBatch{3, {placementAt(kWeights + 0x100)}}};
         s.cache_designations = {cache};
       },
       kEveryBlock,
       {},
       [](const ModelImpl& m) {
         const auto& cache = m.mZFT.getBundles()[0].getCacheDesignations().at(0);
         EXPECT_EQ(cache.batches.at(0).batch_index, 3u);
         EXPECT_EQ(cache.batches.at(0).placements.at(0).address, N + 0x30100);
         EXPECT_EQ(m.mNPUOpDescs[0].mCacheDesignations, m.mZFT.getBundles()[0].getCacheDesignations());
       }},
  };
  for (const LaunchRow& row : rows) {
    SCOPED_TRACE(row.name);
    writer::BundleSpec spec = relocatableBundle();
    if (row.change) row.change(spec);
    std::unique_ptr<ModelImpl> model = assembleModel({spec});
    const ModelState before(*model);
    const Relocated result = relocateLaunched(*model, row.mapping);
    EXPECT_EQ(result.ok, row.errors.empty());
    EXPECT_EQ(result.errors, row.errors);
    expectDescriptionsOnBundles(*model);
    if (!result.ok) {
      EXPECT_TRUE(ModelState(*model) == before);
      continue;
    }
    // Counts of cores, placements and records never change.
    const zft::Bundle& was = before.bundles[0];
    const zft::Bundle& is = model->mZFT.getBundles()[0];
    EXPECT_EQ(is.getCores(), was.getCores());
    EXPECT_EQ(is.getSectionBinaryList().size(), was.getSectionBinaryList().size());
    EXPECT_EQ(is.getRelocationInfo().size(), was.getRelocationInfo().size());
    EXPECT_EQ(is.getSequenceLengths(), was.getSequenceLengths());
    EXPECT_EQ(is.getRmemIds(), was.getRmemIds());
    if (row.check) row.check(*model);
  }
}

// A bundle whose KV cache the description lays between its inputs and its
// outputs: a mapping that puts the outputs first leaves no room for it.
writer::BundleSpec cachedBundle() {
  writer::BundleSpec spec = relocatableBundle();
  zft::SequenceLength s;
  s.type = 0;
  s.max_sequence_length = 8;
  s.cached = 1;
  s.max_cache_size = 64;
  s.max_batch_size = 4;
  s.cache_rmem_indexes = {0};
  zft::SequenceLengthAxis axis;
  axis.axis = 0;
  axis.factor = 1.0f;
  s.inputs[0] = {axis};
  s.outputs[0] = {axis};
  spec.sequence_lengths = {s};
  spec.inputs[0].sequence_index_height = 0;
  spec.outputs[0].sequence_index_height = 0;
  zft::RmemId cache;
  cache.type = 2;
  cache.id = 7;
  spec.rmem_ids = {cache};
  return spec;
}

TEST(LaunchRelocation, ADescriptionRefusingItsBundleLeavesTheModelAsItWas) {
  std::unique_ptr<ModelImpl> model = assembleModel({relocatableBundle(), cachedBundle()});
  ASSERT_EQ(model->mNPUOpDescs[1].mCacheDesignations.size(), 1u);
  // A first relocation succeeds, so that there are tables to keep.
  ASSERT_TRUE(relocateLaunched(*model, kEveryBlock).ok);
  const ModelState before(*model);
  const BlockMapping outputsFirst = {
      {N, 0xa00000000 + 0x10000}, {N + 0x10000, 0xa00000000}, {N + 0x20000, 0xa00020000}, {N + 0x30000, 0xa00030000}};
  const Relocated result = relocateLaunched(*model, outputsFirst);
  EXPECT_FALSE(result.ok);
  ASSERT_EQ(result.errors.size(), 2u);
  EXPECT_NE(result.errors[0].find("Invalid cache area"), std::string::npos) << result.errors[0];
  EXPECT_EQ(result.errors[1], kRelocationFailed[0]);
  EXPECT_TRUE(ModelState(*model) == before);
  expectDescriptionsOnBundles(*model);
}

// Every allocation of a relocation, made to fail in turn: each failure is
// one line with the exception's text and the failure line, and the model is
// as it was; then the relocation succeeds.
TEST(LaunchRelocation, AllocationFailuresAnywhereLeaveTheModelAsItWas) {
  std::unique_ptr<ModelImpl> model = assembleModel({relocatableBundle(), cachedBundle()});
  const ModelState before(*model);
  const std::vector<std::string> expected = {"[RELOCATION] ZFT relocation stopped: std::bad_alloc",
                                             kRelocationFailed[0]};
  size_t failures = 0;
  for (size_t skipped = 0;; ++skipped) {
    SCOPED_TRACE(skipped);
    Relocated result;
    bool happened = false;
    {
      nq_test::LogCapture log;
      {
        nq_test::AllocationFailure failure(0, skipped);
        result.ok = relocateLaunchedModel(*model, kEveryBlock);
        happened = failure.happened();
      }
      result.errors = log.messages(spdlog::level::err);
    }
    if (!happened) {
      EXPECT_TRUE(result.ok);
      break;
    }
    ++failures;
    ASSERT_FALSE(result.ok);
    ASSERT_EQ(result.errors, expected);
    ASSERT_TRUE(ModelState(*model) == before);
    expectDescriptionsOnBundles(*model);
  }
  EXPECT_GT(failures, 20u);
  EXPECT_EQ(sectionAddress(*model, 16, 1), N + 0x20000);
}

// The looked-up table of a program image: an expanded model names a core's
// IMEM base only in core-local records.
TEST(LaunchRelocation, ImageTablesAreFoundInEitherScope) {
  std::unique_ptr<ModelImpl> model = assembleModel({relocatableBundle()});
  ASSERT_TRUE(relocateLaunched(*model, kEveryBlock).ok);
  EXPECT_EQ(findImageTable(*model, 0, N + 0x20000), &model->mRelocAddressMaps[0].at(N + 0x20000));
  EXPECT_EQ(findImageTable(*model, 0, kImem), &model->mRelocBlockMaps[0].at(kImem));
  EXPECT_EQ(findImageTable(*model, 0, kProgram), nullptr);
  EXPECT_EQ(findImageTable(*model, 1, kImem), nullptr);
  // A shared-memory table at the same address comes first.
  model->mRelocAddressMaps[0][kImem] = RelocationTable{};
  EXPECT_EQ(findImageTable(*model, 0, kImem), &model->mRelocAddressMaps[0].at(kImem));
}

// A Global8 model in activation mode 0 is launched unexpanded: its two
// records hold overlapping private blocks, which move as the one block they
// form; relocated twice, everything stays inside that block.
TEST(LaunchRelocation, OverlappingPrivateBlocksOfAnUnexpandedModelMoveAsOne) {
  writer::BundleSpec spec = relocatableBundle();
  spec.relocation_info[0].blocks.at(kProgram).size = 0x1800;
  spec.relocation_info[1].blocks.erase(kProgram);
  spec.relocation_info[1].blocks[kProgram + 0x800] = {kProgram + 0x800, 0x1800, 0};
  spec.relocation_info[1].blocks.erase(kWeights);
  spec.relocation_info[0].blocks.erase(kWeights);
  spec.relocation_info[0].blocks[kWeights + 0x1000] = {kWeights + 0x1000, 0x1000, 5};
  for (zft::RelocationInfo& record : spec.relocation_info) {
    record.addresses.erase(kWeights);
    record.addresses[kProgram + 0x1f00].refs0 = {3};
  }
  spec.section_binaries[2].record.placements[0].address = kWeights + 0x1000;
  spec.section_binaries.push_back(spec.section_binaries[1]);
  spec.section_binaries.back().record.type = 18;
  spec.section_binaries.back().record.placements[0].address = kProgram + 0x1c00;
  zft::ZFT model = modelOf({spec});
  const BlockMap blocks = analyzeBlocks(model);
  ASSERT_EQ(blocks.at(kProgram).size, 0x2000u);

  uint64_t base = 0xa00000000;
  for (int launch = 0; launch < 2; ++launch) {
    SCOPED_TRACE(launch);
    // The blocks of analyzeBlocks, one range each, as setModel maps them.
    BlockMapping mapping;
    uint64_t cursor = base;
    for (const auto& [start, block] : analyzeBlocks(model)) {
      mapping[start] = cursor;
      cursor += 0x10000;
    }
    std::optional<RelocatedModel> relocated = relocateBundles(model, mapping, hardware());
    ASSERT_TRUE(relocated);
    const zft::Bundle& b = relocated->bundles[0];
    EXPECT_EQ(b.getSectionBinaryList()[3].placements[0].address, base + 0x20000 + 0x1c00);
    for (const zft::RelocationInfo& record : b.getRelocationInfo()) {
      EXPECT_TRUE(record.addresses.contains(base + 0x20000 + 0x1f00));
    }
    // The second record's block keeps its offset in the merged block.
    EXPECT_TRUE(b.getRelocationInfo()[1].blocks.contains(base + 0x20000 + 0x800));
    EXPECT_EQ(relocated->tables.ddr[0].count(base + 0x20000), 1u);
    model.setBundles(std::move(relocated->bundles));
    EXPECT_EQ(analyzeBlocks(model).at(base + 0x20000).size, 0x2000u);
    base += 0x100000000;
  }
}

// ---- One region: models that are not relocatable ----

constexpr uint64_t S = 0x800000000;
// Cluster0 Core0's DDR base on every description.
constexpr uint64_t D = 0x800000000;

// The minimal model with a 64 KiB type-8 section at S + 0x2000, a type-8
// section below S and far above it, and a core-local type-1 section above S.
writer::BundleSpec regionBundle() {
  writer::BundleSpec spec = fixedAddressBundle();
  const auto add = [&](uint32_t type, uint64_t address, uint64_t size) {
    writer::SectionBinarySpec section = spec.section_binaries[0];
    section.record.type = type;
    section.record.size = size;
    section.record.placements[0].address = address;
    spec.section_binaries.push_back(section);
  };
  add(8, S + 0x2000, 0x10000);
  add(8, S - 1, 1);
  add(8, S + 0x300000000, 0x100);
  add(1, S + 0x8000, 0x100);
  zft::CacheDesignation cache;
  cache.name = "kv";
  cache.batches = {zft::CacheBatch{0, {placementAt(S + 0x12000), placementAt(S - 0x10)}}};
  spec.cache_designations = {cache};
  return spec;
}

TEST(SingleBlockRelocation, EverythingAtOrAboveTheOldStartMovesButCoreLocalSections) {
  for (const uint64_t target : {S + 0x40000000, S - 0x1000, uint64_t{0x1000}}) {
    SCOPED_TRACE(target);
    std::unique_ptr<ModelImpl> model = assembleModel({regionBundle()});
    const ModelState before(*model);
    const Relocated result = relocateSingleBlock(*model, {{S, target}});
    // A displacement that RMEM cannot take refuses the move.
    const bool fits = target + 0x80000000 - D < 0x100000000;
    EXPECT_EQ(result.ok, fits);
    if (!fits) {
      EXPECT_TRUE(ModelState(*model) == before);
      continue;
    }
    EXPECT_TRUE(result.errors.empty());
    const zft::Bundle& b = model->mZFT.getBundles()[0];
    const auto moved = [&](uint64_t a) { return a - S + target; };
    EXPECT_EQ(b.getInputs()[0].placements[0].address, moved(0x800000000));
    EXPECT_EQ(b.getOutputs()[0].placements[0].address, moved(0x800001000));
    const auto& sections = b.getSectionBinaryList();
    EXPECT_EQ(sections[0].placements[0].address, kImem);
    EXPECT_EQ(sections[1].placements[0].address, moved(S + 0x2000));
    EXPECT_EQ(sections[2].placements[0].address, S - 1);
    EXPECT_EQ(sections[3].placements[0].address, moved(S + 0x300000000));
    // Core-local memory is not part of the region, wherever the file put it.
    EXPECT_EQ(sections[4].placements[0].address, S + 0x8000);
    EXPECT_EQ(addressesOf(b.getCacheDesignations()[0].batches[0].placements),
              (std::vector<uint64_t>{moved(S + 0x12000), S - 0x10}));
    EXPECT_EQ(b.getCores(), before.bundles[0].getCores());
    EXPECT_EQ(b.getRelocationInfo(), before.bundles[0].getRelocationInfo());
    EXPECT_EQ(model->mOldModelRegionOffset, static_cast<int32_t>(static_cast<int64_t>(target - D)));
    expectDescriptionsOnBundles(*model);
    EXPECT_EQ(model->mNPUOpDescs[0].mCacheDesignations, b.getCacheDesignations());
    EXPECT_TRUE(model->mRelocAddressMaps == before.ddr && model->mRelocDerivedMaps == before.activation);
  }
}

TEST(SingleBlockRelocation, DisplacementRows) {
  const struct {
    int64_t displacement;
    const char* refusal;  // null: accepted
  } rows[] = {
      {0x1000, nullptr},
      {-0x1000, nullptr},
      {(int64_t{1} << 31) - 1, nullptr},
      {-(int64_t{1} << 31), nullptr},
      {int64_t{1} << 31, "DDR displacement 2147483648 does not fit in 32 bits."},
      {-(int64_t{1} << 31) - 1, "DDR displacement -2147483649 does not fit in 32 bits."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.displacement);
    std::unique_ptr<ModelImpl> model = assembleModel({fixedAddressBundle()});
    const ModelState before(*model);
    const uint64_t target = D + static_cast<uint64_t>(row.displacement);
    const Relocated result = relocateSingleBlock(*model, {{S, target}});
    if (row.refusal == nullptr) {
      EXPECT_TRUE(result.ok);
      EXPECT_TRUE(result.errors.empty());
      EXPECT_EQ(model->mOldModelRegionOffset, row.displacement);
      EXPECT_EQ(model->mZFT.getBundles()[0].getInputs()[0].placements[0].address, target);
    } else {
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.errors, (std::vector<std::string>{row.refusal, kRelocationFailed[0]}));
      EXPECT_TRUE(ModelState(*model) == before);
    }
  }
}

TEST(SingleBlockRelocation, Refusals) {
  hwprof::HardwareDescription withoutCluster0 = hardware();
  withoutCluster0.getClusters().erase(static_cast<int>(Cluster::Cluster0));
  const struct {
    const char* name;
    BlockMapping mapping;
    const hwprof::HardwareDescription* hw;
    std::vector<std::string> errors;
  } rows[] = {
      {"two windows",
       {{S, N}, {S + 0x100000000, N + 0x100000000}},
       nullptr,
       {"relocateOldBlocks expects exactly 1 block, got 2", kRelocationFailed[0]}},
      {"an empty map", {}, nullptr, {"relocateOldBlocks expects exactly 1 block, got 0", kRelocationFailed[0]}},
      {"a placement far above the region moved past 64 bits",
       {{S, std::numeric_limits<uint64_t>::max() - 0xffff}},
       nullptr,
       kRelocationFailed},
      // Its input names an offset from the DDR base of a core the description lacks.
      {"a description without Cluster0", {{S, N}}, &withoutCluster0, kRelocationFailed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    writer::BundleSpec spec = regionBundle();
    spec.inputs[0].placements[0].flag = 0;
    spec.inputs[0].placements[0].address = 0;
    std::unique_ptr<ModelImpl> model = assembleModel({spec});
    if (row.hw != nullptr) model->mHwDesc = *row.hw;
    const ModelState before(*model);
    const Relocated result = relocateSingleBlock(*model, row.mapping);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.errors, row.errors);
    EXPECT_TRUE(ModelState(*model) == before);
    expectDescriptionsOnBundles(*model);
  }
}

// The displacement is how far the region moved from where the file put it,
// whatever the region's start: one that starts above Core0's DDR base (at an
// output, the input lying in Core0's SRAM) gets the new start minus its own,
// and the SRAM input stays. Moved again, as at the next launch, the distances
// add up; a sum past 32 bits is refused and changes nothing. The DDR base of
// the description plays no part: a description without Cluster0 moves the
// region all the same.
TEST(SingleBlockRelocation, TheDisplacementIsTheDistanceFromTheFilesAddresses) {
  constexpr uint64_t kSram = 0x109000000, kOld = S + 0x1000, kNew = S + 0x40000000;
  writer::BundleSpec spec = fixedAddressBundle();
  spec.inputs[0].placements[0].address = kSram;
  std::unique_ptr<ModelImpl> model = assembleModel({spec});
  const auto placed = [&] {
    const zft::Bundle& b = model->mZFT.getBundles()[0];
    return std::make_pair(b.getInputs()[0].placements[0].address, b.getOutputs()[0].placements[0].address);
  };
  ASSERT_TRUE(relocateSingleBlock(*model, {{kOld, kNew}}).ok);
  EXPECT_EQ(placed(), std::make_pair(kSram, kNew));
  EXPECT_EQ(model->mOldModelRegionOffset, static_cast<int32_t>(kNew - kOld));
  ASSERT_TRUE(relocateSingleBlock(*model, {{kNew, kNew + 0x40000}}).ok);
  EXPECT_EQ(placed(), std::make_pair(kSram, kNew + 0x40000));
  EXPECT_EQ(model->mOldModelRegionOffset, static_cast<int32_t>(kNew + 0x40000 - kOld));
  ASSERT_TRUE(relocateSingleBlock(*model, {{kNew + 0x40000, kOld}}).ok);
  EXPECT_EQ(placed(), std::make_pair(kSram, kOld));
  EXPECT_EQ(model->mOldModelRegionOffset, 0);

  // 0x7fff0000, then 0x20000 more: past 32 bits together.
  ASSERT_TRUE(relocateSingleBlock(*model, {{kOld, kOld + 0x7fff0000}}).ok);
  const ModelState before(*model);
  const Relocated refused = relocateSingleBlock(*model, {{kOld + 0x7fff0000, kOld + 0x80010000}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.errors,
            (std::vector<std::string>{"DDR displacement 2147549184 does not fit in 32 bits.", kRelocationFailed[0]}));
  EXPECT_TRUE(ModelState(*model) == before);

  hwprof::HardwareDescription withoutCluster0 = hardware();
  withoutCluster0.getClusters().erase(static_cast<int>(Cluster::Cluster0));
  std::unique_ptr<ModelImpl> elsewhere = assembleModel({fixedAddressBundle()});
  elsewhere->mHwDesc = withoutCluster0;
  ASSERT_TRUE(relocateSingleBlock(*elsewhere, {{S, kNew}}).ok);
  EXPECT_EQ(elsewhere->mOldModelRegionOffset, static_cast<int32_t>(kNew - S));
}

// An input or output without the absolute flag names its core's DDR base plus
// its offset; the named address is what lies in the region.
TEST(SingleBlockRelocation, RelativeInputsAndOutputsMoveAsTheAddressTheyName) {
  writer::BundleSpec spec = fixedAddressBundle();
  spec.inputs[0].placements[0].flag = 0;
  spec.inputs[0].placements[0].address = 0x40;
  spec.outputs[0].placements[0].flag = 0;
  spec.outputs[0].placements[0].address = 0x1000;
  std::unique_ptr<ModelImpl> model = assembleModel({spec});
  ASSERT_TRUE(relocateSingleBlock(*model, {{S + 0x20, S + 0x10000}}).ok);
  const zft::Bundle& b = model->mZFT.getBundles()[0];
  EXPECT_EQ(b.getInputs()[0].placements[0].flag, 0);
  EXPECT_EQ(b.getInputs()[0].placements[0].address, 0x10020u);
  EXPECT_EQ(b.getOutputs()[0].placements[0].address, 0x10fe0u);
  // Moved below the base it is relative to: refused.
  const ModelState before(*model);
  EXPECT_FALSE(relocateSingleBlock(*model, {{S, 0x1000}}).ok);
  EXPECT_TRUE(ModelState(*model) == before);
}

}  // namespace
}  // namespace relocation_test
