// Construction of the NPU op description: one row per rule, refusal and
// decision over the minimal bundle, the reader's files of the minimal preset,
// the per-core address tables and the output shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "opdesc_fixture.h"
#include "zft/zft.h"

namespace opdesc_test {
namespace {

using Spec = writer::BundleSpec;

// Absolute addresses that the cache rows expect for the minimal spec's input and output placements
// on Cluster0/Core0. The input begins at that core's DDR base and the output begins 0x1000 above
// it. A synthesised cache therefore runs from the end of the 1024-element input area (0x800000400)
// up to the output, which gives 0x1000 - 1024 = 3072.
constexpr uint64_t kInputAddress = 0x800000000;
constexpr uint64_t kOutputAddress = 0x800001000;

// A type-0 record over the height of input 0 and output 0, as record `k`.
zft::SequenceLength heightRecord(float scale = 1.0f, float bias = 0.0f) {
  zft::SequenceLength s;
  s.type = 0;
  // The maxima the description derives are (max_sequence_length x scale + bias) x original size.
  // With the original height of 4, heightRecord(2, 1) gives (8 x 2 + 1) x 4 = 68, and a bias of
  // -100 gives (8 - 100) x 4 = -368, which is refused.
  s.max_sequence_length = 8;
  // Axis 0 is height. The refusal rows show that axis 1 is width, that axis 3 already lies above
  // channel, and that one axis per tensor is enough for a valid type-0 record.
  s.inputs[0] = {axisOf(0, scale, bias)};
  s.outputs[0] = {axisOf(0, scale, bias)};
  return s;
}

void useHeightRecord(Spec& spec, zft::SequenceLength record) {
  // This replaces every record in the spec, so record 0 is this one. Only the height indexes of
  // input 0 and output 0 point back at it, and the record's axis check needs that back-reference
  // to match.
  spec.sequence_lengths = {std::move(record)};
  spec.inputs[0].sequence_index_height = 0;
  spec.outputs[0].sequence_index_height = 0;
}

// A cached height record with its cache RMEM entry.
void useCachedRecord(Spec& spec) {
  zft::SequenceLength s = heightRecord();
  // A cached record needs a cache RMEM entry. Clearing cache_rmem_indexes is refused with "is
  // cached but has no cache Rmem ID".
  s.cached = 1;
  s.max_cache_size = 64;
  s.max_batch_size = 4;
  // Position 0 refers to rmem_ids[0], set below. A position outside rmem_ids is refused with a
  // range error.
  s.cache_rmem_indexes = {0};
  useHeightRecord(spec, s);
  zft::RmemId cache;
  // Type 2 is accepted as a cache-related RMEM entry. The refusal row that changes it to 12 shows
  // that other types are rejected.
  cache.type = 2;
  cache.id = 7;
  spec.rmem_ids = {cache};
}

// One table row of a construction test. The defaults describe a build of the unchanged minimal
// spec on orvix-rb that must succeed with no errors. A null change leaves the spec as it is, and a
// null check skips the inspection of the description.
struct Row {
  Row(const char* name, std::function<void(Spec&)> change, StatusCode status = StatusCode::OK,
      std::vector<std::string> errors = {}, std::function<void(const NPUOpDesc&)> check = nullptr,
      const char* hwName = "orvix-rb")
      : name(name),
        change(std::move(change)),
        status(status),
        errors(std::move(errors)),
        check(std::move(check)),
        hwName(hwName) {}

  const char* name;
  std::function<void(Spec&)> change;
  StatusCode status;
  std::vector<std::string> errors;
  std::function<void(const NPUOpDesc&)> check;
  const char* hwName;
};

// Each row builds from a fresh minimalSpec, so no change leaks into the next row. The status and
// the whole ordered error list must both match. The check sees the description only when the build
// reported OK.
void runRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Spec spec = minimalSpec();
    if (row.change) row.change(spec);
    const Built built = build(spec, row.hwName);
    EXPECT_EQ(built.status, row.status);
    EXPECT_EQ(built.errors, row.errors);
    if (row.check && built.status == StatusCode::OK) row.check(*built.desc);
  }
}

TEST(NPUOpDescConstruction, RulesOfTheDescription) {
  // Each row changes only what its name states. Any row without an explicit status and errors
  // expects a clean build.
  runRows({
      {"no sequence lengths: every maximum 0, no cache",
       [](Spec& s) { s.inputs[0].sequence_index_width = s.inputs[0].sequence_index_channel = -1; },
       StatusCode::OK,
       {},
       [](const NPUOpDesc& d) {
         // With no record referenced by any of the input's sequence indexes, every maximum and the
         // cache size stay 0, so their sum must be 0.
         const BufferInfo& in = d.mInputDesignations[0].bufferInfo;
         EXPECT_EQ(in.max_height + in.max_width + in.max_channel + in.max_cache_size, 0u);
         // The original channel count of 3 is kept beside the NPU channel of 64 that the minimal
         // spec gives the piece.
         EXPECT_EQ(in.original_channel, 3u);
         EXPECT_EQ(in.channel, 64u);
         EXPECT_TRUE(d.mCacheDesignations.empty());
         EXPECT_EQ(d.mInputDataTypes[0], (std::set<DataType>{DataType::Float32, DataType::Int8}));
         EXPECT_EQ(d.mInputDesignations[0].dataType, 2);
         EXPECT_EQ(d.mInputDesignations[0].layoutKind, 0);
       }},
      {"sequence maxima: the record's length times the original",
       [](Spec& s) {
         // For scale 2 and bias 1 over the original height 4, the height maximum is (8 x 2 + 1) x
         // 4 = 68. Width has no record, so its maximum stays 0.
         zft::SequenceLength record = heightRecord(2.0f, 1.0f);
         // The record's max_cache_size reaches the input's bufferInfo unchanged, while the
         // output's cache size stays 0, as the checks below show.
         record.max_cache_size = 77;
         useHeightRecord(s, record);
       },
       StatusCode::OK,
       {},
       [](const NPUOpDesc& d) {
         EXPECT_EQ(d.mInputDesignations[0].bufferInfo.max_height, (8u * 2 + 1) * 4);
         EXPECT_EQ(d.mInputDesignations[0].bufferInfo.max_width, 0u);
         EXPECT_EQ(d.mInputDesignations[0].bufferInfo.max_cache_size, 77u);
         EXPECT_EQ(d.mOutputDesignations[0].bufferInfo.max_height, (8u * 2 + 1) * 4);
         EXPECT_EQ(d.mOutputDesignations[0].bufferInfo.max_cache_size, 0u);
       }},
      {"uniform scale 0.5: inputs take the reciprocal, outputs keep it",
       [](Spec& s) { s.inputs[0].scales = s.outputs[0].scales = {0.5f}; },
       StatusCode::OK,
       {},
       [](const NPUOpDesc& d) {
         // Input scales are stored as reciprocals, so 1 / 0.5 = 2. Output scales are stored as
         // given. A uniform scale leaves scale_list empty.
         EXPECT_EQ(d.mInputDesignations[0].scale.scale, 2.0f);
         EXPECT_TRUE(d.mInputDesignations[0].scale.is_uniform);
         EXPECT_TRUE(d.mInputDesignations[0].scale.scale_list.empty());
         EXPECT_EQ(d.mOutputDesignations[0].scale.scale, 0.5f);
       }},
      {"per-channel asymmetric scale",
       [](Spec& s) {
         s.inputs[0].per_channel_scale = 1;
         s.inputs[0].scales = {1.0f, 2.0f, 4.0f};
         s.inputs[0].has_zero_points = 1;
         s.inputs[0].zero_points = {1, 2, 3};
       },
       StatusCode::OK,
       {},
       [](const NPUOpDesc& d) {
         const Scale& scale = d.mInputDesignations[0].scale;
         // Per-channel input scales are inverted element by element, so {1, 2, 4} becomes {1, 0.5,
         // 0.25}. Zero points are copied as given and mark the scale asymmetric.
         EXPECT_EQ(scale.scale_list, (std::vector<float>{1.0f, 0.5f, 0.25f}));
         EXPECT_TRUE(scale.is_asymmetric);
         EXPECT_EQ(scale.zero_points, (std::vector<int8_t>{1, 2, 3}));
       }},
      {"3 scales with 2 zero points",
       [](Spec& s) {
         s.inputs[0].per_channel_scale = 1;
         s.inputs[0].scales = {1.0f, 1.0f, 1.0f};
         s.inputs[0].has_zero_points = 1;
         // Two zero points against three scales are refused. The message names both counts.
         s.inputs[0].zero_points = {0, 0};
       },
       StatusCode::Model_InvalidScaleValue,
       {"Asymmetric channel-wise zero_points size (2) does not match scales size (3)."}},
      {"uniform scale with two values", [](Spec& s) { s.inputs[0].scales = {1.0f, 2.0f}; },
       StatusCode::Model_InvalidScaleValue,
       {"Input Property implies uniform scale, but the real data has more than one element."}},
      {"batch record without input axes passes",
       [](Spec& s) {
         // A batch record (type 3) may list no input axes at all, unlike the type-0 record in the
         // next row.
         zft::SequenceLength batch;
         batch.type = 3;
         s.sequence_lengths = {batch};
       }},
      {"type-0 record without input axes",
       [](Spec& s) {
         zft::SequenceLength record;
         record.type = 0;
         s.sequence_lengths = {record};
       },
       StatusCode::Model_BrokenZFT,
       {"SequenceLength[0] has no input axes."}},
      {"invalid record type",
       [](Spec& s) {
         // A default-constructed record carries a type that the builder does not accept.
         zft::SequenceLength record;
         s.sequence_lengths = {record};
       },
       StatusCode::Model_BrokenZFT,
       {"SequenceLengths[0] has Invalid SequenceLengthType."}},
      {"axis of record 0 on an axis whose id is 2",
       [](Spec& s) {
         zft::SequenceLength batch;
         batch.type = 3;
         s.sequence_lengths = {heightRecord(), batch, batch};
         // Record 0 lists input 0's height, but the input's height index names record 2, a batch
         // record. The back-reference check reports expected 2 against actual 0, and then the
         // record-level summary follows it.
         s.inputs[0].sequence_index_height = 2;
       },
       StatusCode::Model_BrokenZFT,
       {"SequenceLengthAxis is mismatched (expected: 2, actual: 0).", "SequenceLengths[0] has invalid input axes."}},
      {"an axis listed twice",
       [](Spec& s) {
         zft::SequenceLength record = heightRecord();
         // The same height axis appears twice in input 0's list. The specific fault is reported
         // first and the summary second, as in every axis refusal.
         record.inputs[0].push_back(axisOf(0));
         useHeightRecord(s, record);
       },
       StatusCode::Model_BrokenZFT,
       {"Duplicated axes are detected.", "SequenceLengths[0] has invalid input axes."}},
      {"a tensor past the outputs",
       [](Spec& s) {
         zft::SequenceLength record = heightRecord();
         // Output tensor 1 does not exist because the minimal spec has one output, so the valid
         // range is [0, 1).
         record.outputs[1] = {axisOf(0)};
         useHeightRecord(s, record);
       },
       StatusCode::Model_BrokenZFT,
       {"Index 1 out of range [0, 1).", "SequenceLengths[0] has invalid output axes."}},
      {"batch record with an ordinary axis",
       [](Spec& s) {
         zft::SequenceLength batch;
         batch.type = 3;
         // A batch record may hold only the batch axis, so an ordinary height axis is refused.
         batch.inputs[0] = {axisOf(0)};
         s.sequence_lengths = {batch};
       },
       StatusCode::Model_BrokenZFT,
       {"Batch SequenceLength should have only Batch axis.", "SequenceLengths[0] has invalid input axes."}},
      {"RMEM entry 19 turns every row pitch off",
       [](Spec& s) {
         // Both tensors get a sequence limit of 8. The next row shows that this limit alone gives
         // a row pitch of 8, so the zero here comes from the type-19 RMEM entry.
         s.inputs[0].sequence_limit = s.outputs[0].sequence_limit = 8;
         zft::RmemId total;
         total.type = 19;
         s.rmem_ids = {total};
       },
       StatusCode::OK,
       {},
       [](const NPUOpDesc& d) {
         EXPECT_EQ(d.mInputDesignations[0].rowPitch, 0u);
         EXPECT_EQ(d.mOutputDesignations[0].rowPitch, 0u);
       }},
      {"the maximum sequence length is the row pitch",
       [](Spec& s) { s.inputs[0].sequence_limit = 8; },
       StatusCode::OK,
       {},
       [](const NPUOpDesc& d) { EXPECT_EQ(d.mInputDesignations[0].rowPitch, 8u); }},
      {"cache records of the file are copied as they are",
       [](Spec& s) {
         // An explicit cache designation in the file is used as written, and nothing is
         // synthesised in its place.
         useCachedRecord(s);
         zft::CacheDesignation kv;
         kv.name = "kv";
         kv.size = 96;
         kv.batches = {zft::CacheBatch{0, {placementOn(Core::Core0, 0x123, true)}}};
         s.cache_designations = {kv};
       },
       StatusCode::OK,
       {},
       [](const NPUOpDesc& d) {
         ASSERT_EQ(d.mCacheDesignations.size(), 1u);
         EXPECT_EQ(d.mCacheDesignations[0].name, "kv");
         EXPECT_EQ(d.mCacheDesignations[0].size, 96u);
       }},
      {"a synthesised cache lies between the inputs and the outputs", useCachedRecord, StatusCode::OK, {},
       [](const NPUOpDesc& d) {
         ASSERT_EQ(d.mCacheDesignations.size(), 1u);
         const zft::CacheDesignation& cache = d.mCacheDesignations[0];
         // Without explicit cache designations, one cache is synthesised per cached record. Its
         // name is built from the record position.
         EXPECT_EQ(cache.name, "cache_0");
         EXPECT_EQ(cache.cache_type, 0);
         // The input area: 64 x 4 x 4 elements.
         EXPECT_EQ(cache.size, kOutputAddress - (kInputAddress + 1024));
         ASSERT_EQ(cache.batches.size(), 1u);
         ASSERT_EQ(cache.batches[0].placements.size(), 1u);
         const zft::Placement& area = cache.batches[0].placements[0];
         // The cache starts right after the input area (64 x 4 x 4 = 1024) and ends where the
         // output starts, so its size is 0x1000 - 1024 = 3072. Flag 1 marks the stored address as
         // absolute.
         EXPECT_EQ(area.address, kInputAddress + 1024);
         EXPECT_EQ(area.flag, 1);
         // The placement keeps an empty core_id and places its core only in core_config.
         EXPECT_EQ(area.index, 6u);
         EXPECT_EQ(area.core_id, CoreId{});
         EXPECT_EQ(area.core_config.core_id, (CoreId{Cluster::Cluster0, Core::Core0}));
       }},
      {"a cache over relative inputs stores effective addresses",
       [](Spec& s) {
         useCachedRecord(s);
         // Relative placements (flag false) are resolved against the core's DDR base. The input at
         // 0 becomes 0x800000000, so the cache begins at 0x800000400, and the output at 0x2000
         // leaves 0x2000 - 1024 = 7168.
         s.inputs[0].placements = {placementOn(Core::Core0, 0x0, false)};
         s.outputs[0].placements = {placementOn(Core::Core0, 0x2000, false)};
       },
       StatusCode::OK,
       {},
       [](const NPUOpDesc& d) {
         const zft::Placement& area = d.mCacheDesignations.at(0).batches.at(0).placements.at(0);
         EXPECT_EQ(area.address, kInputAddress + 1024) << "the DDR base of Core0 is 0x800000000";
         EXPECT_EQ(area.flag, 1);
         EXPECT_EQ(d.mCacheDesignations[0].size, 0x2000u - 1024);
       }},
      {"channel block 0 takes the hardware's 64",
       [](Spec& s) { s.cores[0].factor0 = s.cores[0].factor1 = 0; },
       StatusCode::OK,
       {},
       [](const NPUOpDesc& d) {
         // Zero block factors fall back to the hardware's channel block, which is 64 on orvix-rb,
         // for both inputs and outputs.
         EXPECT_EQ(d.mInputDesignations[0].channelBlock, 64u);
         EXPECT_EQ(d.mOutputDesignations[0].channelBlock, 64u);
       }},
      {"core registers and RMEM slots of the hardware",
       [](Spec& s) {
         // Two RMEM entries give two slots on Core0 with their types and ids kept. Slot addresses
         // follow a 4-byte stride from 0x100c00000: id 3 lands at +12 and id 10 at +40.
         zft::RmemId a, b;
         a.type = 1, a.id = 3;
         b.type = 15, b.id = 10;
         s.rmem_ids = {a, b};
       },
       StatusCode::OK,
       {},
       [](const NPUOpDesc& d) {
         const CoreId core{Cluster::Cluster0, Core::Core0};
         const CoreRegisters& registers = d.mCoreRegisters.at(core);
         // The control register lies 8 above the status register. The DDR base is the one that
         // relative placements are resolved against.
         EXPECT_EQ(registers.statusRegister, 0x10300000u);
         EXPECT_EQ(registers.controlRegister, 0x10300008u);
         EXPECT_EQ(registers.ddrBase, 0x800000000u);
         const std::vector<RmemSlot>& slots = d.mRmemSlots.at(core);
         ASSERT_EQ(slots.size(), 2u);
         EXPECT_EQ(slots[0].type, 1);
         EXPECT_EQ(slots[0].index, 3u);
         EXPECT_EQ(slots[0].address, 0x100c00000u + 12);
         EXPECT_EQ(slots[1].address, 0x100c00000u + 40);
       }},
      {"quendal-ra gives a core without RMEM entries one slot", nullptr, StatusCode::OK, {},
       [](const NPUOpDesc& d) {
         // On quendal-ra, a bundle with no RMEM entries still gets one slot of type 0 and index 0
         // at the RMEM base. The next row shows that relocation records remove that slot, and
         // orvix-rb gives none in either case. Cores not on the device are reported in hex, with
         // the cluster in the upper half and the core in the lower, so Cluster0/Core1 prints as
         // 0x10002.
         const std::vector<RmemSlot>& slots = d.mRmemSlots.at(CoreId{Cluster::Cluster0, Core::Core0});
         ASSERT_EQ(slots.size(), 1u);
         EXPECT_EQ(slots[0].type, 0);
         EXPECT_EQ(slots[0].index, 0u);
         EXPECT_EQ(slots[0].address, 0x100c00000u);
       },
       "quendal-ra"},
      {"quendal-ra with relocation records gives none",
       [](Spec& s) { s.relocation_info = {zft::RelocationInfo{}}; }, StatusCode::OK, {},
       [](const NPUOpDesc& d) { EXPECT_TRUE(d.mRmemSlots.at(CoreId{Cluster::Cluster0, Core::Core0}).empty()); },
       "quendal-ra"},
      {"orvix-rb gives none", nullptr, StatusCode::OK, {},
       [](const NPUOpDesc& d) { EXPECT_TRUE(d.mRmemSlots.at(CoreId{Cluster::Cluster0, Core::Core0}).empty()); }},
      {"a core the hardware lacks",
       [](Spec& s) { s.cores[0].core_id.core = Core::Core1; },
       StatusCode::Model_BrokenZFT,
       {"Core 0x10002 is not on the quendal-rb device."},
       nullptr,
       "quendal-rb"},
      {"a cluster the hardware lacks",
       [](Spec& s) { s.cores[0].core_id.cluster = Cluster::Cluster1; },
       StatusCode::Model_BrokenZFT,
       {"Core 0x20001 is not on the quendal-rb device."},
       nullptr,
       "quendal-rb"},
      {"the global core's second id", [](Spec& s) { s.cores[0].core_id.core = static_cast<Core>(0xfffd); },
       StatusCode::OK, {}, nullptr, "quendal-ra"},
      {"layout kind 5 copies the first run-table entry unchecked",
       [](Spec& s) {
         // With layout kind 5, no index table is built and only the first run-table entry's
         // destination offset is copied. The range check that refuses 1000 + 48 under layout kind
         // 1 below is not applied to 5000 here.
         s.inputs[0].data_type = 5;
         s.inputs[0].tail_entries = {zft::TailEntry{{0}, {48}, {5000}}, zft::TailEntry{{1}, {1}, {1}}};
       },
       StatusCode::OK,
       {},
       [](const NPUOpDesc& d) {
         const Designation& in = d.mInputDesignations[0];
         EXPECT_EQ(in.layoutKind, 5);
         EXPECT_TRUE(in.hwcIndexTable.empty());
         EXPECT_EQ(in.dstOffsets, std::vector<int32_t>{5000});
       }},
      {"layout kind 1 takes the file's run table",
       [](Spec& s) {
         // Layout kind 1 takes the source offsets and run lengths directly from the file: two runs
         // of 3 starting at 0 and 64.
         s.outputs[0].data_type = 1;
         s.outputs[0].tail_entries = {zft::TailEntry{{0, 64}, {3, 3}, {0, 3}}};
       },
       StatusCode::OK,
       {},
       [](const NPUOpDesc& d) {
         EXPECT_EQ(d.mOutputDesignations[0].srcOffsets, (std::vector<int32_t>{0, 64}));
         EXPECT_EQ(d.mOutputDesignations[0].runLengths, (std::vector<int32_t>{3, 3}));
       }},
  });
}

TEST(NPUOpDescConstruction, RefusalsOfBrokenFiles) {
  // This builds a change that gives record 0 (of the given type) a single input axis. The height
  // index still points back at record 0, so only the axis itself can cause the refusal.
  const auto withAxis = [](zft::SequenceLengthAxis axis, uint8_t type = 0) {
    return [=](Spec& s) {
      zft::SequenceLength record = heightRecord();
      record.type = type;
      record.inputs[0] = {axis};
      useHeightRecord(s, record);
    };
  };
  // Each axis refusal produces two errors, the specific fault first and then the record-level
  // summary. Scale and bias are printed in short float form, such as 0, inf and nan.
  runRows({
      {"an axis above channel", withAxis(axisOf(3)), StatusCode::Model_BrokenZFT,
       {"SequenceLength has an invalid axis.", "SequenceLengths[0] has invalid input axes."}},
      {"axis 15", withAxis(axisOf(15)), StatusCode::Model_BrokenZFT,
       {"SequenceLength has an invalid axis.", "SequenceLengths[0] has invalid input axes."}},
      {"axis kind 255", withAxis(axisOf(0, 1.0f, 0.0f, 255)), StatusCode::Model_BrokenZFT,
       {"SequenceLength has an invalid axis.", "SequenceLengths[0] has invalid input axes."}},
      {"axis scale 0", withAxis(axisOf(0, 0.0f)), StatusCode::Model_BrokenZFT,
       {"SequenceLength[0] has an axis with scale 0 and bias 0.", "SequenceLengths[0] has invalid input axes."}},
      {"axis scale infinite", withAxis(axisOf(0, INFINITY)), StatusCode::Model_BrokenZFT,
       {"SequenceLength[0] has an axis with scale inf and bias 0.", "SequenceLengths[0] has invalid input axes."}},
      {"axis bias NaN", withAxis(axisOf(0, 1.0f, NAN)), StatusCode::Model_BrokenZFT,
       {"SequenceLength[0] has an axis with scale 1 and bias nan.", "SequenceLengths[0] has invalid input axes."}},
      {"type-0 entry without axes",
       [](Spec& s) {
         // The tensor stays in the record's input map with an empty axis list, which differs from
         // the tensor not being listed at all.
         zft::SequenceLength record = heightRecord();
         record.inputs[0].clear();
         useHeightRecord(s, record);
       },
       StatusCode::Model_BrokenZFT,
       {"SequenceLength[0] lists tensor 0 without axes.", "SequenceLengths[0] has invalid input axes."}},
      {"type-2 entry without axes",
       [](Spec& s) {
         // Type 2 refuses an empty axis list just as type 0 does. Only the batch type accepts no
         // axes.
         zft::SequenceLength record;
         record.type = 2;
         record.inputs[0] = {};
         s.sequence_lengths = {record};
       },
       StatusCode::Model_BrokenZFT,
       {"SequenceLength[0] lists tensor 0 without axes.", "SequenceLengths[0] has invalid input axes."}},
      {"original height 0", [](Spec& s) { s.inputs[0].original_height = 0; }, StatusCode::Model_BrokenZFT,
       {"Original shape of inputs[0] (input_0) is (0, 4, 3): every dimension must be positive."}},
      {"original channel 0 of an output", [](Spec& s) { s.outputs[0].original_channel = 0; },
       StatusCode::Model_BrokenZFT,
       {"Original shape of outputs[0] (output_0) is (4, 4, 0): every dimension must be positive."}},
      {"sequence id below -1", [](Spec& s) { s.inputs[0].sequence_index_width = -2; }, StatusCode::Model_BrokenZFT,
       {"Failed to find target SequenceLength"}},
      {"sequence id past the records", [](Spec& s) { s.outputs[0].sequence_index_channel = 0; },
       StatusCode::Model_BrokenZFT, {"Failed to find target SequenceLength"}},
      {"an axis the record does not list",
       [](Spec& s) {
         // The record lists only axis 0 (height). Pointing the width index at it asks for axis 1,
         // which the record lacks.
         useHeightRecord(s, heightRecord());
         // Original shapes are printed as (height, width, channel). A zero in any of them is
         // refused, and so is an index below -1 or past the record list.
         s.inputs[0].sequence_index_width = 0;
       },
       StatusCode::Model_BrokenZFT, {"SequenceLengths[0] has no axis 1 for inputs[0]."}},
      {"a negative maximum", [](Spec& s) { useHeightRecord(s, heightRecord(1.0f, -100.0f)); },
       StatusCode::Model_BrokenZFT, {"Model file value out of range: -368 in inputs[0]"}},
      {"a maximum past 32 bits", [](Spec& s) { useHeightRecord(s, heightRecord(1e9f)); }, StatusCode::Model_BrokenZFT,
       {"Model file value out of range: 8000000000 in SequenceLengths[0]"}},
      {"input scale 0", [](Spec& s) { s.inputs[0].scales = {0.0f}; }, StatusCode::Model_InvalidScaleValue,
       {"Input scale 0 is not a finite non-zero value."}},
      {"input scale NaN", [](Spec& s) { s.inputs[0].scales = {NAN}; }, StatusCode::Model_InvalidScaleValue,
       {"Input scale nan is not a finite non-zero value."}},
      {"per-channel scales unlike the channels",
       [](Spec& s) {
         // Per-channel scales must have one value per original channel, which is 3 here.
         s.outputs[0].per_channel_scale = 1;
         s.outputs[0].scales = {1.0f, 1.0f};
       },
       StatusCode::Model_InvalidScaleValue, {"Channel-wise scale has 2 values for 3 channels."}},
      {"a uniform scale without a value", [](Spec& s) { s.inputs[0].scales.clear(); },
       StatusCode::Model_InvalidScaleValue, {"Uniform scale has no value."}},
      {"RMEM position out of range",
       [](Spec& s) {
         zft::SequenceLength record = heightRecord();
         // Position 3 lies outside the one-entry rmem_ids list, giving the range [0, 1).
         record.sequence_rmem_indexes = {3};
         useHeightRecord(s, record);
         s.rmem_ids = {zft::RmemId{}};
       },
       StatusCode::Model_BrokenZFT, {"SequenceLength[0] RmemId index 3 out of range [0, 1)."}},
      {"RMEM entry of another type",
       [](Spec& s) {
         zft::SequenceLength record = heightRecord();
         record.sequence_rmem_indexes = {0};
         useHeightRecord(s, record);
         zft::RmemId cache;
         // A sequence RMEM position must refer to an entry of the sequence type. A cache-type
         // entry is refused here.
         cache.type = 2;
         s.rmem_ids = {cache};
       },
       StatusCode::Model_BrokenZFT, {"Invalid RmemType - 0 th RmemId should be SequenceLength."}},
      {"cache RMEM entry of another type",
       [](Spec& s) {
         useCachedRecord(s);
         // The cache RMEM position must refer to a cache-related entry, and type 12 is rejected.
         s.rmem_ids[0].type = 12;
       },
       StatusCode::Model_BrokenZFT, {"Invalid RmemType - 0 th RmemId should be related to Cache."}},
      {"cached without a cache RMEM entry",
       [](Spec& s) {
         useCachedRecord(s);
         s.sequence_lengths[0].cache_rmem_indexes.clear();
       },
       StatusCode::Model_BrokenZFT, {"SequenceLength[0] is cached but has no cache Rmem ID."}},
      {"outputs starting where the inputs end",
       [](Spec& s) {
         useCachedRecord(s);
         // The cache area would run from 0x800000400 to 0x800000400, which is empty. An empty area
         // is refused just as an inverted one is in the next row.
         s.outputs[0].placements[0].address = kInputAddress + 1024;
       },
       StatusCode::Model_BrokenZFT,
       {"[0x10001] Failed to initialize CacheDesignation -Invalid cache area (0x800000400 ~ 0x800000400)"}},
      {"outputs below the inputs",
       [](Spec& s) {
         useCachedRecord(s);
         s.outputs[0].placements[0].address = kInputAddress;
       },
       StatusCode::Model_BrokenZFT,
       {"[0x10001] Failed to initialize CacheDesignation -Invalid cache area (0x800000400 ~ 0x800000000)"}},
      {"a cache without outputs on the core",
       [](Spec& s) {
         useCachedRecord(s);
         // With the output moved to Core1, Core0 has no output end. The error prints that end as
         // the all-ones 64-bit value. The [0x10001] prefix names Cluster0/Core0.
         s.outputs[0].placements[0].core_config.core_id.core = Core::Core1;
       },
       StatusCode::Model_BrokenZFT,
       {"[0x10001] Failed to initialize CacheDesignation -Invalid cache area (0x800000400 ~ 0xffffffffffffffff)"}},
      {"cache areas of two sizes",
       [](Spec& s) {
         useCachedRecord(s);
         zft::CoreConfig second = s.cores[0];
         second.core_id.core = Core::Core1;
         s.cores.push_back(second);
         // Core1's area runs from 0x880000400 to 0x880002000, a size of 7168. Core0's area is
         // 3072, and every core's cache area must have the same size.
         zft::Placement in = placementOn(Core::Core1, 0x880000000, true);
         zft::Placement out = placementOn(Core::Core1, 0x880002000, true);
         s.inputs[0].placements.push_back(in);
         s.outputs[0].placements.push_back(out);
       },
       StatusCode::Model_BrokenZFT, {"Failed to initialize CacheDesignation - Different size"}},
      {"a run table leaving the piece",
       [](Spec& s) {
         s.inputs[0].data_type = 1;
         // Under layout kind 1, the run covers destination positions 1000 to 1047, which passes
         // the last index 1023 of the 64 x 4 x 4 = 1024-element piece.
         s.inputs[0].tail_entries = {zft::TailEntry{{0}, {48}, {1000}}};
       },
       StatusCode::Model_BrokenZFT,
       {"Run table of inputs[0] (input_0) refused: run 0 covers positions 1000 to 1047, outside the 1024-element NPU "
        "piece."}},
      {"run tables writing one position twice",
       [](Spec& s) {
         s.inputs[0].data_type = 3;
         // The runs cover [0, 24) and [10, 34), so position 10 is the first one written twice.
         s.inputs[0].tail_entries = {zft::TailEntry{{0, 24}, {24, 24}, {0, 10}}};
       },
       StatusCode::Model_BrokenZFT,
       {"Run table of inputs[0] (input_0) refused: position 10 is taken by more than one run."}},
      {"a run-table value past int32",
       [](Spec& s) {
         s.outputs[0].data_type = 2;
         // A run length of 0x80000000 equals 2^31, one more than the largest int32.
         s.outputs[0].tail_entries = {zft::TailEntry{{0}, {0x80000000u}, {0}}};
       },
       StatusCode::Model_BrokenZFT, {"Run table of outputs[0] (output_0) refused: a value exceeds 2^31 - 1."}},
      {"an NPU piece past 64 bits",
       [](Spec& s) {
         // 0xffffffff x 0xffffffff x 0x10000 is about 2^80. The piece size overflows 64 bits and
         // is refused before any index table is built.
         s.outputs[0].height = s.outputs[0].width = 0xffffffffu;
         s.outputs[0].channel = 0x10000;
       },
       StatusCode::Model_BrokenZFT, {"Model file value out of range: 4294967295 x 4294967295 x 65536 in outputs[0]"}},
  });
}

TEST(NPUOpDescConstruction, MinimalPresetFilesLoadAndDescribe) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "opdesc_minimal_test";
  std::filesystem::create_directories(dir);
  // The same preset is written in each of three container versions. The file is loaded back
  // through the reader, so the builder sees what the reader produces rather than the in-memory
  // spec.
  for (const uint32_t version : {0x60000u, 0x70000u, 0x70001u}) {
    SCOPED_TRACE(version);
    // The preset as written (NPU channel 64), then narrowed to NPU channel 3.
    for (const bool narrowed : {false, true}) {
      writer::ModelSpec description = writer::minimalModel(version);
      if (narrowed) {
        // Narrowing the NPU channel to 3 makes the piece 4 x 4 x 3 = 48 elements. The output's
        // layout still spreads its pixels past that, so the build is refused.
        description.bundles[0].inputs[0].channel = 3;
        description.bundles[0].outputs[0].channel = 3;
      }
      const std::vector<uint8_t> bytes = writer::ModelWriter().write(description).bytes;
      const std::filesystem::path path = dir / "minimal.zft";
      // The file is rewritten at the same path on every pass before it is loaded.
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      zft::ZFT file;
      ASSERT_TRUE(file.load(path.string(), true));
      // Target device 3 is the one that build() uses by default.
      ASSERT_EQ(file.getTargetDevice(), 3u) << "orvix-rb";
      const Built built = build(file.getBundles().at(0));
      if (narrowed) {
        // The output never takes the small-channel form: A = 64 spreads its pixels past a 48-element piece.
        EXPECT_EQ(built.status, StatusCode::Model_BrokenZFT);
        EXPECT_EQ(built.errors, std::vector<std::string>{"Index table of outputs[0] (output_0) refused: the layout of "
                                                         "its 48 elements passes the end of the 48-element NPU piece."});
        continue;
      }
      ASSERT_EQ(built.status, StatusCode::OK) << ::testing::PrintToString(built.errors);
      const Designation& in = built.desc->mInputDesignations[0];
      const Designation& out = built.desc->mOutputDesignations[0];
      EXPECT_EQ(in.hwcIndexTable, out.hwcIndexTable);
      EXPECT_EQ(in.chwIndexTable, out.chwIndexTable);
      // The index table has one entry per original element, 4 x 4 x 3 = 48, and each entry must
      // fall inside the 1024-element piece. Inputs and outputs share the same tables.
      ASSERT_EQ(in.hwcIndexTable.size(), 48u);
      for (const int32_t position : in.hwcIndexTable) EXPECT_LT(position, 1024);
      EXPECT_EQ(in.channelBlock, 64u);
      // One run of 3 channels for each of the 4 x 4 = 16 pixels.
      EXPECT_EQ(in.runLengths, std::vector<int32_t>(16, 3));
    }
  }
  // The temporary directory is removed only when the loop above runs to the end.
  std::filesystem::remove_all(dir);
}

// A Multi bundle on the four cores of Cluster1 with the global core, inputs
// and outputs on each core, relative to the core's DDR base.
Spec multiSpec() {
  Spec spec = minimalSpec();
  spec.cores.clear();
  spec.inputs[0].placements.clear();
  spec.outputs[0].placements.clear();
  // The global core is listed among the cores but receives no placement. The global-mode lookup
  // below relies on this to find no tensor.
  for (const Core core : {Core::Core0, Core::Core1, Core::Core2, Core::Core3, Core::GlobalCore}) {
    zft::CoreConfig config;
    config.core_id = CoreId{Cluster::Cluster1, core};
    config.core_mode = 1;
    spec.cores.push_back(config);
    // Each placement copies its core's config. The address stays relative because no absolute flag
    // is set, so each core's DDR base is added to it.
    if (core == Core::GlobalCore) continue;
    zft::Placement in;
    in.core_config = config;
    in.address = 0x100;
    zft::Placement out = in;
    out.address = 0x2000;
    spec.inputs[0].placements.push_back(in);
    spec.outputs[0].placements.push_back(out);
  }
  return spec;
}

TEST(NPUOpDescAddresses, MultiModeExpandsOverTheClusterCandidates) {
  // The multi-core spec builds on the default device.
  const Built built = build(multiSpec());
  ASSERT_EQ(built.status, StatusCode::OK) << ::testing::PrintToString(built.errors);
  const auto c1 = [](Core core) { return CoreId{Cluster::Cluster1, core}; };
  // Cluster0/Core0 is a candidate even though the bundle has no tensors on it. The last call below
  // uses this to show that being a candidate is not enough.
  const std::vector<CoreId> candidates = {CoreId{Cluster::Cluster0, Core::Core0}, c1(Core::Core0), c1(Core::Core1),
                                          c1(Core::Core2), c1(Core::Core3), c1(Core::GlobalCore)};
  CoreAddressTables tables;
  // In Multi mode, the one requested core expands to the four ordinary cores of its cluster, in
  // core order. The registers are listed only for the requested core.
  ASSERT_EQ(built.desc->getCoreAddressTables(CoreMode::Multi, {c1(Core::Core0)}, candidates, c1(Core::GlobalCore),
                                             tables),
            StatusCode::OK);
  EXPECT_EQ(tables.controlRegisters, std::vector<uint64_t>{0x10301008});
  EXPECT_EQ(tables.statusRegisters, std::vector<uint64_t>{0x10301000});
  // DDR bases of Cluster1's cores: 0xa00000000 + n x 0x80000000.
  EXPECT_EQ(tables.inputAddresses, (std::vector<std::vector<uint64_t>>{
                                       {0xa00000100, 0xa80000100, 0xb00000100, 0xb80000100}}));
  // Each base address plus 0x2000, for example 0xa00000000 + 0x2000 = 0xa00002000.
  EXPECT_EQ(tables.outputAddresses, (std::vector<std::vector<uint64_t>>{
                                        {0xa00002000, 0xa80002000, 0xb00002000, 0xb80002000}}));

  // The same tables object is reused, and each call replaces its contents. Single mode on Core2
  // yields 0xa00000000 + 2 x 0x80000000 + 0x100 = 0xb00000100.
  ASSERT_EQ(built.desc->getCoreAddressTables(CoreMode::Single, {c1(Core::Core2)}, candidates, c1(Core::GlobalCore),
                                             tables),
            StatusCode::OK);
  EXPECT_EQ(tables.inputAddresses, (std::vector<std::vector<uint64_t>>{{0xb00000100}}));
  // The global modes look on the global core, where no tensor lies.
  ASSERT_EQ(built.desc->getCoreAddressTables(CoreMode::Global, {c1(Core::GlobalCore)}, candidates,
                                             c1(Core::GlobalCore), tables),
            StatusCode::OK);
  // One address list is produced for the requested core, and it stays empty.
  EXPECT_EQ(tables.inputAddresses, (std::vector<std::vector<uint64_t>>{{}}));

  nq_test::LogCapture log;
  // A candidate core on which the bundle has nothing is refused as an internal error. The message
  // prints the core as 0x10001, matching the earlier rows' encoding.
  EXPECT_EQ(built.desc->getCoreAddressTables(CoreMode::Single, {CoreId{Cluster::Cluster0, Core::Core0}}, candidates,
                                             c1(Core::GlobalCore), tables),
            StatusCode::InternalError);
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"Core 0x10001 is not a core of this bundle."});
}

TEST(NPUOpDescAddresses, SetBundlePointsAtTheRelocatedRecordAndRebuildsTheCache) {
  Spec spec = minimalSpec();
  useCachedRecord(spec);
  Built built = build(spec);
  ASSERT_EQ(built.status, StatusCode::OK);
  // The copy serves as the relocated bundle. setBundle keeps a pointer to it, so it must outlive
  // any further use of the description.
  zft::Bundle moved = *built.bundle;
  moved.getInputs()[0].placements[0].address += 0x10000;
  moved.getOutputs()[0].placements[0].address += 0x20000;
  // Rebinding resolves the cache from the moved placements: the start becomes 0x800010000 + 0x400
  // and the size becomes 0x800021000 - 0x800010400 = 0x10C00.
  EXPECT_EQ(built.desc->setBundle(moved), StatusCode::OK);
  EXPECT_EQ(built.desc->mBundle, &moved);
  const zft::CacheDesignation& cache = built.desc->mCacheDesignations.at(0);
  EXPECT_EQ(cache.batches[0].placements[0].address, kInputAddress + 0x10000 + 1024);
  EXPECT_EQ(cache.size, kOutputAddress + 0x20000 - (kInputAddress + 0x10000 + 1024));
  // The designations keep what they were built from.
  EXPECT_EQ(built.desc->mInputDesignations[0].hwcIndexTable.size(), 48u);

  // Moving the output below the cache start makes the rebuilt area inverted. setBundle reports
  // Model_BrokenZFT and logs exactly one error.
  moved.getOutputs()[0].placements[0].address = kInputAddress;
  nq_test::LogCapture log;
  EXPECT_EQ(built.desc->setBundle(moved), StatusCode::Model_BrokenZFT);
  EXPECT_EQ(log.errors(), 1u);
}

TEST(NPUOpDescShapes, OutputShapesAndTensors) {
  Built built = build(minimalSpec());
  ASSERT_EQ(built.status, StatusCode::OK);
  const NPUOpDesc& desc = *built.desc;
  std::vector<std::vector<int64_t>> shapes, batched;
  // With no sequence factors, the shape is the original (4, 4, 3) in HWC order. The batched form
  // puts the batch count first.
  ASSERT_EQ(desc.calcUserOutputShapes(2, MemoryFormat::HWC, {}, shapes, batched), StatusCode::OK);
  EXPECT_EQ(shapes, (std::vector<std::vector<int64_t>>{{4, 4, 3}}));
  EXPECT_EQ(batched, (std::vector<std::vector<int64_t>>{{2, 4, 4, 3}}));
  ASSERT_EQ(desc.calcUserOutputShapes(2, MemoryFormat::CHW, {{5, 1, 2}}, shapes, batched), StatusCode::OK);
  // Factors are applied in height, width, channel order and then laid out as CHW: channel 3 x 2 =
  // 6, height 4 x 5 = 20, width 4 x 1 = 4.
  EXPECT_EQ(shapes, (std::vector<std::vector<int64_t>>{{6, 20, 4}}));
  EXPECT_EQ(batched, (std::vector<std::vector<int64_t>>{{2, 6, 20, 4}}));
  {
    nq_test::LogCapture log;
    // Only HWC and CHW are accepted. Other values are logged with their hex value.
    EXPECT_EQ(desc.calcUserOutputShapes(1, static_cast<MemoryFormat>(2), {}, shapes, batched),
              StatusCode::Model_UnexpectedMemoryFormat);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"Invalid memory format: 0x2"});
  }
  {
    nq_test::LogCapture log;
    // Each factor list needs three values, and there must be exactly one list per output. Both
    // faults are logged in the order the calls were made.
    EXPECT_EQ(desc.calcUserOutputShapes(1, MemoryFormat::HWC, {{1, 1}}, shapes, batched),
              StatusCode::Model_ShapeMismatched);
    EXPECT_EQ(desc.calcUserOutputShapes(1, MemoryFormat::HWC, {{1, 1, 1}, {1, 1, 1}}, shapes, batched),
              StatusCode::Model_ShapeMismatched);
    EXPECT_EQ(log.messages(spdlog::level::err),
              (std::vector<std::string>{
                  "Failed to compute the output shapes - seqlens[0] has 2 values, expected 3.",
                  "Failed to compute the output shapes - 2 sequence factor lists for 1 outputs."}));
  }

  // With no source shapes, no tensors are created.
  EXPECT_TRUE(desc.createOutputTensors({}, 2, tessar::DType::kF32, MemoryFormat::HWC).empty()) << "no source shapes";
  const std::vector<std::vector<int64_t>> source = {{1, 4, 4, 3}};
  // The height factor 2 takes height 4 to 8. Width and channel keep 4 and 3, so the CHW result
  // with batch 2 prefixed is (2, 3, 8, 4).
  std::vector<tessar::Tensor> tensors =
      desc.createOutputTensors(source, 2, {{2, 1, 1}}, tessar::DType::kF32, MemoryFormat::CHW);
  ASSERT_EQ(tensors.size(), 1u);
  EXPECT_EQ(tensors[0].shape, (std::vector<int64_t>{2, 3, 8, 4}));
  EXPECT_EQ(tensors[0].dtype, tessar::DType::kF32);
  // The overload without factors keeps the original sizes and prefixes the batch count 3.
  tensors = desc.createOutputTensors(source, 3, tessar::DType::kI8, MemoryFormat::HWC);
  EXPECT_EQ(tensors.at(0).shape, (std::vector<int64_t>{3, 4, 4, 3}));
  nq_test::LogCapture log;
  // A two-value factor list and two source shapes for one output both give an empty result, with
  // one logged error each.
  EXPECT_TRUE(desc.createOutputTensors(source, 1, {{1, 1}}, tessar::DType::kF32, MemoryFormat::HWC).empty());
  EXPECT_TRUE(
      desc.createOutputTensors({{1, 4, 4, 3}, {1, 4, 4, 3}}, 1, tessar::DType::kF32, MemoryFormat::HWC).empty());
  EXPECT_EQ(log.errors(), 2u);
}

TEST(NPUOpDescCopies, CopiesAreDeepAndMovesLeaveEmptyLists) {
  Built built = build(minimalSpec());
  ASSERT_EQ(built.status, StatusCode::OK);
  // The copy holds index tables equal to the original's.
  NPUOpDesc copy = *built.desc;
  EXPECT_EQ(copy.mInputDesignations[0].hwcIndexTable, built.desc->mInputDesignations[0].hwcIndexTable);
  NPUOpDesc moved = std::move(copy);
  // The moved-from description is left with empty designation lists and an empty register map.
  EXPECT_TRUE(copy.mInputDesignations.empty());
  EXPECT_TRUE(copy.mCoreRegisters.empty());
  EXPECT_EQ(moved.mInputDesignations.size(), 1u);
}

// Repositioning checks each request against run-table extents measured once here.
TEST(NPUOpDescDesignations, CarryTheirMeasuredRunTableExtents) {
  const Built built = build(minimalSpec());
  ASSERT_EQ(built.status, StatusCode::OK);
  for (const auto* list : {&built.desc->mInputDesignations, &built.desc->mOutputDesignations}) {
    for (const Designation& d : *list) {
      // Every designation is marked as measured at construction. Its stored run count and end
      // extents must equal a fresh measurement of its own run table.
      EXPECT_TRUE(d.runExtents.measured);
      EXPECT_EQ(d.runExtents.runs, d.runLengths.size());
      const RunTableExtents fresh = measureRunTable(d.srcOffsets, d.runLengths, d.dstOffsets);
      EXPECT_EQ(d.runExtents.srcEnd, fresh.srcEnd);
      EXPECT_EQ(d.runExtents.dstEnd, fresh.dstEnd);
    }
  }
}

}  // namespace
}  // namespace opdesc_test
