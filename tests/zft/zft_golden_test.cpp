// Hand-assembled files of formats 3 and 4 against the values they encode, and
// against the builder, which must emit the same bytes.

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "nq_test/zft_builder.h"
#include "zft_test_util.h"

namespace {

using namespace vantorel;
using nq_test::ZftDescription;

std::vector<uint8_t> msgpack(const nlohmann::json& j) { return nlohmann::json::to_msgpack(j); }

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

zft::Placement placement(uint32_t core_word, uint32_t mode, std::vector<uint32_t> cores, std::vector<uint32_t> clusters,
                         uint8_t flag, uint32_t index, uint64_t address) {
  zft::Placement p;
  p.core_config.core_id = CoreId{static_cast<Cluster>(core_word & 0x7fff0000), static_cast<Core>(core_word & 0xffff)};
  p.core_config.core_mode = mode;
  p.core_config.cores = std::move(cores);
  p.core_config.clusters = std::move(clusters);
  p.flag = flag;
  p.index = index;
  p.address = address;
  return p;
}

zft::SequenceLengthAxis axis(uint8_t a) { return zft::SequenceLengthAxis{0, a, 1.0f, 0.0f}; }

template <typename D>
void shape(D& d, std::array<uint32_t, 3> max, std::array<uint32_t, 3> reshaped, std::array<uint32_t, 3> original,
           std::array<uint32_t, 3> npu) {
  std::tie(d.max_sequence_height, d.max_sequence_width, d.max_sequence_channel) = std::tuple(max[0], max[1], max[2]);
  std::tie(d.reshaped_height, d.reshaped_width, d.reshaped_channel) = std::tuple(reshaped[0], reshaped[1], reshaped[2]);
  std::tie(d.original_height, d.original_width, d.original_channel) = std::tuple(original[0], original[1], original[2]);
  std::tie(d.height, d.width, d.channel) = std::tuple(npu[0], npu[1], npu[2]);
}

// The values golden_v3.hex encodes.
ZftDescription goldenV3() {
  ZftDescription d;
  d.version = 0x30000;
  d.target_device = 3;
  d.header_word3 = 7;
  nq_test::ZftMetadatumSpec file_meta;
  file_meta.payload = msgpack({{"name", "golden"}});
  file_meta.record.bit0 = 1;
  file_meta.record.bit13 = 1;
  file_meta.record.type = 2;
  file_meta.record.size = static_cast<uint32_t>(file_meta.payload.size());
  d.metadata = {file_meta};

  nq_test::ZftBundleSpec b;
  b.index = 5;
  nq_test::ZftMetadatumSpec m0;
  m0.payload = msgpack({{"bundle", 0}});
  m0.record.type = 0;
  m0.record.size = static_cast<uint32_t>(m0.payload.size());
  nq_test::ZftMetadatumSpec m1;
  m1.record.bit4 = 1;
  m1.record.type = 1;
  m1.record.size = 1000;
  b.metadata = {m0, m1};

  zft::CoreConfig core;
  core.core_id = CoreId{Cluster::Cluster0, Core::Core0};
  core.param0 = 0x1111;
  core.param1 = 0x2222222222;
  core.param2 = 0x33;
  core.core_mode = 15;  // stored as 3
  core.factor0 = 4;
  core.factor1 = 2;
  core.flag10 = 1;
  core.cores = {1, 3};
  core.clusters = {0x10000, 0x20000};
  b.cores = {core};

  zft::Input in0;
  in0.name = "in0";
  in0.placements = {placement(0x10001, 3, {1}, {0x10000}, 1, 5, 0x800000000)};  // mode 3 stays 3 here
  in0.word64 = 0x0102030405060708;
  in0.per_channel_scale = 1;
  in0.data_type = 0;
  in0.io_type = 1;
  shape(in0, {0, 128, 64}, {1, 128, 3}, {1, 128, 3}, {1, 128, 16});
  in0.scales = {0.5f, 0.25f, 1.0f};
  in0.byte_list = {0, 2};
  in0.npu_data_type = 2;
  in0.zero_points = {0, 0, 0};
  in0.sequence_index_width = 0;
  zft::Input in1;
  in1.name = "in1";
  in1.word64 = 0;
  in1.data_type = 2;
  in1.io_type = 5;
  shape(in1, {0, 0, 0}, {2, 2, 1}, {2, 2, 1}, {2, 2, 16});
  in1.scales = {0.125f};
  in1.tail_entries = {zft::TailEntry{{1, 2}, {3, 4}, {5, 6}}};
  in1.byte_list = {0, 2};
  in1.npu_data_type = 2;
  in1.zero_points = {0};
  b.inputs = {in0, in1};

  zft::Output out0;
  out0.name = "out0";
  out0.placements = {placement(0x10001, 1, {2}, {0x10000}, 0, 0, 0x880000000)};
  out0.word64 = 9;
  out0.data_type = 15;  // stored as 7
  out0.io_type = 2;
  shape(out0, {0, 64, 0}, {1, 64, 10}, {1, 64, 10}, {1, 64, 16});
  out0.scales = {2.0f};
  out0.byte_list = {0, 2};
  out0.npu_data_type = 2;
  out0.zero_points = {0};
  out0.sequence_index_width = 0;
  b.outputs = {out0};

  zft::SequenceLength sequence;
  sequence.type = 0;
  sequence.max_sequence_length = 128;
  sequence.inputs = {{0, {axis(1)}}};
  sequence.outputs = {{0, {axis(1)}}};
  b.sequence_lengths = {sequence};

  nq_test::ZftSectionBinarySpec s0;
  s0.record.bit1 = 1;
  s0.record.type = 16;
  s0.record.flags_high = 0xa5;
  s0.record.placements = {placement(0x10001, 0, {1}, {0x10000}, 0, 0, 0x109000000)};
  s0.payload = text("FIXTURE b0 s0");
  s0.record.size = s0.payload.size();
  nq_test::ZftSectionBinarySpec s1;
  s1.record.bit0 = 1;
  s1.record.type = 3;
  s1.record.flags_high = 0;
  s1.record.size = 77;
  b.section_binaries = {s0, s1};
  d.bundles = {b};
  return d;
}

// The values golden_v4.hex encodes.
ZftDescription goldenV4() {
  ZftDescription d;
  d.version = 0x40000;
  d.target_device = 3;
  d.header_word3 = 0;
  nq_test::ZftBundleSpec b;
  b.index = 0;
  nq_test::ZftMetadatumSpec m0;
  m0.payload = msgpack({{"model", "v4"}});
  m0.record.type = 0;
  m0.record.size = static_cast<uint32_t>(m0.payload.size());
  b.metadata = {m0};

  zft::CoreConfig c0;
  c0.core_id = CoreId{Cluster::Cluster0, Core::Core0};
  c0.core_mode = 2;
  c0.cores = {1, 2};
  c0.clusters = {0x10000};
  zft::CoreConfig c1;
  c1.core_id = CoreId{Cluster::Cluster1, Core::GlobalCore};
  c1.core_mode = 4;
  c1.clusters = {0x20000};
  b.cores = {c0, c1};

  zft::Input a;  // flag A bits 0 2 5 13, flag B bits 0 2 15 16 18
  a.name = "a";
  a.per_channel_scale = 1;
  a.data_type = 2;
  a.io_type = 1;
  a.has_zero_points = 1;
  a.byte_list = {0, 2};
  a.npu_data_type = 11;
  shape(a, {100, 0, 0}, {100, 1, 2}, {100, 1, 2}, {100, 1, 16});
  a.max_cache_size = 256;
  a.scales = {0.5f, -1.5f};
  a.zero_points = {3, -4};
  a.sequence_index_height = 0;
  zft::Input bb;  // one scale and one zero point
  bb.name = "b";
  bb.placements = {placement(0x10001, 1, {1}, {0x10000}, 0, 2, 0x800001000)};
  bb.word64 = 0xABCDEF;
  bb.data_type = 0;
  bb.io_type = 0;
  bb.has_zero_points = 1;
  bb.npu_data_type = 0;
  shape(bb, {50, 0, 0}, {50, 4, 4}, {50, 4, 4}, {50, 4, 16});
  bb.scales = {0.75f};
  bb.zero_points = {127};
  bb.sequence_index_height = 1;
  zft::Input c;  // no channels: no scales or zero points, both reserved words still there
  c.name = "c";
  c.data_type = 1;
  c.io_type = 5;
  c.byte_list = {1};
  c.npu_data_type = 1;
  shape(c, {0, 0, 0}, {1, 1, 0}, {1, 1, 0}, {1, 1, 0});
  c.tail_entries = {zft::TailEntry{}};
  b.inputs = {a, bb, c};

  zft::Output y;
  y.name = "y";
  y.data_type = 0;
  y.io_type = 0;
  y.npu_data_type = 2;
  shape(y, {7, 0, 0}, {1, 1, 1}, {1, 1, 1}, {1, 1, 16});
  y.scales = {1.0f};
  y.zero_points = {0};
  y.sequence_index_height = 0;
  b.outputs = {y};

  zft::SequenceLength s0;
  s0.type = 0;
  s0.cached = 1;
  s0.max_sequence_length = 100;
  s0.max_cache_size = 256;
  s0.inputs = {{0, {axis(0)}}};
  s0.outputs = {{0, {axis(0)}}};
  s0.sequence_rmem_indexes = {0};
  s0.cache_rmem_indexes = {1};
  zft::SequenceLength s1;
  s1.type = 0;
  s1.max_sequence_length = 50;
  s1.inputs = {{1, {axis(0)}}};
  s1.sequence_rmem_indexes = {0};
  s1.cache_rmem_indexes = {1};
  b.sequence_lengths = {s0, s1};

  nq_test::ZftSectionBinarySpec bin;
  bin.record.type = 16;
  bin.record.flags_high = 1;
  bin.record.placements = {placement(0x10001, 0, {1}, {0x10000}, 1, 0, 0x109000000)};
  bin.payload = text("FIXTURE b0 s0FIXTURE b0 s0");
  bin.record.size = bin.payload.size();
  b.section_binaries = {bin};
  b.rmem_ids = {zft::RmemId{1, 10, 1.0f, 0.0f}, zft::RmemId{2, 11, 1.0f, 0.0f}, zft::RmemId{3, 12, 1.0f, 0.0f}};
  zft::CacheDesignation cache;
  cache.placements = {placement(0x10001, 0, {1}, {0x10000}, 0, 0, 0x800100000)};
  cache.size = 0x10000;
  cache.cache_type = 0;
  cache.batches = {zft::CacheBatch{0, cache.placements}};
  b.cache_designations = {cache};
  d.bundles = {b};
  return d;
}

ZftDescription goldenV4Empty() {
  ZftDescription d;
  d.version = 0x40000;
  d.target_device = 3;
  return d;
}

struct GoldenCase {
  const char* fixture;
  ZftDescription (*description)();
  nq_test::ZftBuildOptions options;
};

const GoldenCase kGoldenCases[] = {
    {"golden_v3.hex", goldenV3, {0xEEEEEEEE, nq_test::ZftBoundary::Alternating}},
    {"golden_v4.hex", goldenV4, {0xDDDDDDDD, nq_test::ZftBoundary::Swapped}},
    {"golden_v4_empty.hex", goldenV4Empty, {0, nq_test::ZftBoundary::Standard}},
};

class GoldenTest : public testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenTest, LoadsTheEncodedValuesInPlaceAndExtracted) {
  const GoldenCase& c = GetParam();
  zft_test::ScratchDir dir;
  const std::string path = dir.write("model.zft", zft_test::readHexFixture(c.fixture));
  for (bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "extracted");
    zft::ZFT zft;
    ASSERT_TRUE(zft.load(path, in_place));
    zft_test::expectMatches(zft, c.description(), in_place, path);
  }
}

TEST_P(GoldenTest, BuilderEmitsTheSameBytes) {
  const GoldenCase& c = GetParam();
  const std::vector<uint8_t> golden = zft_test::readHexFixture(c.fixture);
  std::vector<uint8_t> rechecked = golden;
  nq_test::fixChecksum(rechecked);
  EXPECT_EQ(rechecked, golden) << "literal checksum";
  EXPECT_EQ(nq_test::ZftBuilder(c.options).build(c.description()).bytes, golden);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GoldenTest, testing::ValuesIn(kGoldenCases), [](const auto& info) {
  const std::string name = info.param.fixture;
  return name.substr(0, name.find('.'));
});

TEST(GoldenDetails, MetadataPayloadsAreMessagePack) {
  zft_test::ScratchDir dir;
  const std::string path = dir.write("model.zft", zft_test::readHexFixture("golden_v3.hex"));
  zft::ZFT zft;
  ASSERT_TRUE(zft.load(path, false));
  const zft::Metadatum& m = zft.getBundles()[0].getMetadata()[0];
  EXPECT_EQ(std::filesystem::path(m.path).filename(), "model0_meta0.bin");  // named by position, not index word 5
  const auto bytes = zft_test::readRange(m.path, m.offset, m.size);
  EXPECT_EQ(nlohmann::json::from_msgpack(bytes), nlohmann::json({{"bundle", 0}}));
}

TEST(GoldenDetails, ConfigurationBitsNineAndTenAddNoCore) {
  std::vector<uint8_t> bytes = zft_test::readHexFixture("golden_v4.hex");
  const uint8_t cre[] = {'@', 'C', 'R', 'E'};
  const auto at = std::search(bytes.begin(), bytes.end(), std::begin(cre), std::end(cre)) - bytes.begin();
  bytes[at + 13] |= 0x06;  // bits 9 and 10 of core 0's configuration word
  nq_test::fixChecksum(bytes);
  zft_test::ScratchDir dir;
  zft::ZFT zft;
  ASSERT_TRUE(zft.load(dir.write("model.zft", bytes), true));
  EXPECT_EQ(zft.getBundles()[0].getCores(), goldenV4().bundles[0].cores);
}

}  // namespace
