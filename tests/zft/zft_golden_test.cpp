// Hand-assembled files of formats 3 and 4 against the values they encode, and
// against the writer, which must emit the same bytes.

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "nq_test/log_capture.h"
#include "zft/writer/model_writer.h"
#include "zft_test_util.h"

namespace {

using namespace vantorel;
namespace writer = zft::writer;
using writer::ModelSpec;

// Metadata payloads are encoded as MessagePack bytes, which the fixtures hold.
std::vector<uint8_t> msgpack(const nlohmann::json& j) { return nlohmann::json::to_msgpack(j); }

// Copies the characters without a terminating zero.
std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

// Splits a packed core word into cluster and core: 0x10001 gives cluster 0x10000 and core 1, and
// bit 31 is masked off.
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

// Only the second member varies; the others are fixed at 0, 1.0 and 0.0.
zft::SequenceLengthAxis axis(uint8_t a) { return zft::SequenceLengthAxis{0, a, 1.0f, 0.0f}; }

// Assigns the four dimension triples, each ordered height, width, channel, to any type with those
// members; it is used for both inputs and outputs.
template <typename D>
void shape(D& d, std::array<uint32_t, 3> max, std::array<uint32_t, 3> reshaped, std::array<uint32_t, 3> original,
           std::array<uint32_t, 3> npu) {
  std::tie(d.max_sequence_height, d.max_sequence_width, d.max_sequence_channel) = std::tuple(max[0], max[1], max[2]);
  std::tie(d.reshaped_height, d.reshaped_width, d.reshaped_channel) = std::tuple(reshaped[0], reshaped[1], reshaped[2]);
  std::tie(d.original_height, d.original_width, d.original_channel) = std::tuple(original[0], original[1], original[2]);
  std::tie(d.height, d.width, d.channel) = std::tuple(npu[0], npu[1], npu[2]);
}

// The values golden_v3.hex encodes.
ModelSpec goldenV3() {
  ModelSpec d;
  d.version = 0x30000;
  d.target_device = 3;
  d.header_word3 = 7;
  writer::MetadatumSpec file_meta;
  file_meta.payload = msgpack({{"name", "golden"}});
  // The file-level record sets bits 0 and 13 and type 2, with its size taken from the payload.
  file_meta.record.bit0 = 1;
  file_meta.record.bit13 = 1;
  file_meta.record.type = 2;
  file_meta.record.size = static_cast<uint32_t>(file_meta.payload.size());
  d.metadata = {file_meta};

  writer::BundleSpec b;
  b.index = 5;
  writer::MetadatumSpec m0;
  m0.payload = msgpack({{"bundle", 0}});
  m0.record.type = 0;
  m0.record.size = static_cast<uint32_t>(m0.payload.size());
  // m1 declares 1000 bytes but has no payload, so the spec records only the record fields.
  writer::MetadatumSpec m1;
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
  // The core word 0x10001 places this input on cluster 0x10000, core 1.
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
  // The tail entry's three pairs are the values the fixture encodes.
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
  // Both maps key index 0 with one axis whose second member is 1.
  sequence.inputs = {{0, {axis(1)}}};
  sequence.outputs = {{0, {axis(1)}}};
  b.sequence_lengths = {sequence};

  // s0 carries its own payload and sets its size from it; s1 declares 77 bytes without a payload.
  writer::SectionBinarySpec s0;
  s0.record.bit1 = 1;
  s0.record.type = 16;
  s0.record.flags_high = 0xa5;
  s0.record.placements = {placement(0x10001, 0, {1}, {0x10000}, 0, 0, 0x109000000)};
  s0.payload = text("FIXTURE b0 s0");
  s0.record.size = s0.payload.size();
  writer::SectionBinarySpec s1;
  s1.record.bit0 = 1;
  s1.record.type = 3;
  s1.record.flags_high = 0;
  s1.record.size = 77;
  b.section_binaries = {s0, s1};
  d.bundles = {b};
  return d;
}

// The values golden_v4.hex encodes.
ModelSpec goldenV4() {
  ModelSpec d;
  d.version = 0x40000;
  d.target_device = 3;
  d.header_word3 = 0;
  writer::BundleSpec b;
  b.index = 0;
  writer::MetadatumSpec m0;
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
  // The second core uses the cluster 1 global-core identifier with mode 4 and no cores of its own.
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
  // Both sequences point at rmem entries 0 and 1 of the three rmem_ids below.
  s0.sequence_rmem_indexes = {0};
  s0.cache_rmem_indexes = {1};
  zft::SequenceLength s1;
  s1.type = 0;
  s1.max_sequence_length = 50;
  s1.inputs = {{1, {axis(0)}}};
  s1.sequence_rmem_indexes = {0};
  s1.cache_rmem_indexes = {1};
  b.sequence_lengths = {s0, s1};

  writer::SectionBinarySpec bin;
  bin.record.type = 16;
  bin.record.flags_high = 1;
  bin.record.placements = {placement(0x10001, 0, {1}, {0x10000}, 1, 0, 0x109000000)};
  bin.payload = text("FIXTURE b0 s0FIXTURE b0 s0");
  bin.record.size = bin.payload.size();
  b.section_binaries = {bin};
  // Three rmem entries, each with scale 1.0 and offset 0.0.
  b.rmem_ids = {zft::RmemId{1, 10, 1.0f, 0.0f}, zft::RmemId{2, 11, 1.0f, 0.0f}, zft::RmemId{3, 12, 1.0f, 0.0f}};
  zft::CacheDesignation cache;
  cache.placements = {placement(0x10001, 0, {1}, {0x10000}, 0, 0, 0x800100000)};
  cache.size = 0x10000;
  cache.cache_type = 0;
  // The single batch repeats the designation's own placements.
  cache.batches = {zft::CacheBatch{0, cache.placements}};
  b.cache_designations = {cache};
  d.bundles = {b};
  return d;
}

// Spreads the low three bits of bits over bit0 to bit2: 5 sets bit0 and bit2, and 2 sets bit1
// alone.
writer::MetadatumSpec metaSpec(const std::string& payload, uint8_t bits) {
  writer::MetadatumSpec m;
  m.payload = text(payload);
  m.record.size = static_cast<uint32_t>(m.payload.size());
  m.record.bit0 = bits & 1;
  m.record.bit1 = (bits >> 1) & 1;
  m.record.bit2 = (bits >> 2) & 1;
  return m;
}

// Fills the placement fields and mirrors the core, kind and other cores into core_config, so both
// views agree on the expected values.
zft::Placement placementV2(uint32_t core_word, uint32_t kind, std::vector<uint32_t> other_cores, uint8_t flag,
                           uint64_t address) {
  zft::Placement p;
  p.core_id = CoreId{static_cast<Cluster>(core_word & 0x7fff0000), static_cast<Core>(core_word & 0xffff)};
  p.kind = kind;
  p.flag = flag;
  p.other_cores = std::move(other_cores);
  p.address = address;
  p.core_config.core_id = p.core_id;
  p.core_config.core_mode = kind;
  p.core_config.cores = p.other_cores;
  return p;
}

// Sets fields every v2 input and output shares. It sizes zero_points from scales, so it must run
// after scales are set; an entry without scales gets no zero points.
template <typename D>
void fixedV2(D& d) {
  d.byte_list = {0, 2};
  d.npu_data_type = 2;
  d.io_type = 0;
  d.zero_points.assign(d.scales.size(), 0);
}

// The values golden_v2_<minor>.hex encodes.
ModelSpec goldenV2(uint32_t minor) {
  ModelSpec d;
  d.version = 0x20000 + minor;
  d.target_device = 3;
  d.header_word3 = 0x11 + minor;
  writer::BundleSpec b;
  b.index = 0;
  zft::CoreConfig core;
  core.core_id = CoreId{Cluster::Cluster0, Core::Core0};
  core.param0 = 0x1111;
  core.param1 = 0x2222222222;
  core.param2 = 0x33;
  core.core_mode = 15;
  core.factor0 = 4;
  core.factor1 = 2;
  core.flag10 = 1;
  b.cores = {core};

  zft::Input in0;
  in0.placements = {placementV2(0x10002, 1, {1, 0xfffe}, 1, 0x800000000)};
  shape(in0, {0, 0, 0}, {1, 8, 3}, {1, 8, 3}, {1, 8, 16});
  in0.per_channel_scale = 1;
  in0.data_type = 0;
  // Minor 2 reshapes in0 to 1 x 24 x 1, which holds the same 24 elements as 1 x 8 x 3, and gives
  // it data type 2 and a tail entry.
  if (minor == 2) {
    std::tie(in0.reshaped_height, in0.reshaped_width, in0.reshaped_channel) = std::tuple(1u, 24u, 1u);
    in0.data_type = 2;
    in0.tail_entries = {zft::TailEntry{{1, 2}, {3, 4}, {5, 6}}};
  }
  in0.scales = {0.5f, 0.25f, 1.0f};
  fixedV2(in0);
  zft::Input in1;
  shape(in1, {0, 0, 0}, {2, 2, 0}, {2, 2, 0}, {2, 2, 16});
  // For minor 2, in1's reshape becomes 4 x 1 x 0.
  if (minor == 2) std::tie(in1.reshaped_height, in1.reshaped_width, in1.reshaped_channel) = std::tuple(4u, 1u, 0u);
  in1.data_type = 0;
  fixedV2(in1);
  b.inputs = {in0, in1};

  zft::Output out0;
  out0.placements = {placementV2(0x20001, 0, {}, 0, 0x880000000)};
  shape(out0, {0, 0, 0}, {1, 64, 10}, {1, 64, 10}, {1, 64, 16});
  // The output's data type is 0, 1 or 15 for minors 0, 1 and 2.
  out0.data_type = minor == 0 ? 0 : minor == 1 ? 1 : 15;
  if (minor == 1) out0.tail_entries = {zft::TailEntry{}};
  out0.scales = {2.0f};
  fixedV2(out0);
  b.outputs = {out0};

  writer::SectionBinarySpec s0;
  s0.record.bit1 = 1;
  s0.record.type = 16;
  s0.record.placements = {placementV2(0x10001, 0, {}, 0, 0x109000000)};
  s0.payload = text("FIXTURE b0 s0");
  s0.record.size = s0.payload.size();
  writer::SectionBinarySpec s1;
  s1.record.bit0 = 1;
  s1.record.type = 3;
  s1.record.size = 77;
  b.section_binaries = {s0, s1};
  b.metadata = {metaSpec("meta b0 i0", 5)};

  // The second bundle has the same index word 0 and holds only one metadatum, with bit 1 set.
  writer::BundleSpec b1;
  b1.index = 0;
  b1.metadata = {metaSpec("meta b1 i0", 2)};
  d.bundles = {b, b1};
  return d;
}

ModelSpec goldenV20() { return goldenV2(0); }
ModelSpec goldenV21() { return goldenV2(1); }
ModelSpec goldenV22() { return goldenV2(2); }

// The single-core placement and core configuration shared by the v5 and v6 specs; only the flag
// and address differ between uses.
zft::Placement placement820(uint8_t flag, uint64_t address) {
  return placement(0x10001, 0, {1}, {0x10000}, flag, 0, address);
}

zft::CoreConfig core820() {
  zft::CoreConfig c;
  c.core_id = CoreId{Cluster::Cluster0, Core::Core0};
  c.core_mode = 0;
  c.cores = {1};
  c.clusters = {0x10000};
  return c;
}

// The values golden_v5.hex encodes.
ModelSpec goldenV5() {
  ModelSpec d;
  d.version = 0x50000;
  d.target_device = 3;
  writer::MetadatumSpec file_meta;
  file_meta.payload = text("file meta");
  file_meta.record.size = 9;
  file_meta.record.bit0 = 1;
  file_meta.record.type = 1;
  d.metadata = {file_meta};
  writer::BundleSpec b;
  b.index = 9;
  b.cores = {core820()};
  zft::Input in;
  in.name = "tokens";
  in.placements = {placement(0x10001, 2, {1, 2}, {0x10000}, 1, 3, 0x800000000)};
  in.word64 = 0x0102030405060708;
  in.data_type = 2;
  in.io_type = 1;
  in.has_zero_points = 1;
  in.byte_list = {0, 2};
  in.npu_data_type = 2;
  shape(in, {0, 0, 0}, {1, 128, 1}, {1, 128, 1}, {1, 128, 16});
  in.sequence_index_width = 0;
  in.scales = {0.125f};
  in.zero_points = {5};
  b.inputs = {in};
  zft::Output out;
  out.name = "logits";
  out.word64 = 9;
  out.per_channel_scale = 1;
  out.data_type = 0;
  out.io_type = 0;
  out.byte_list = {0, 2};
  out.npu_data_type = 2;
  shape(out, {0, 0, 0}, {1, 128, 4}, {1, 128, 4}, {1, 128, 16});
  out.sequence_index_width = 0;
  out.scales = {1.0f, 2.0f, 3.0f, 4.0f};
  out.zero_points = {0, 0, 0, 0};
  b.outputs = {out};
  zft::SequenceLength q0;
  q0.name = "seq";
  q0.type = 3;
  q0.cached = 1;
  q0.max_sequence_length = 128;
  q0.max_cache_size = 256;
  q0.fourth_value = 7;
  // Input key 0 has two axes, the first with scale 0.5 and offset 1.0.
  q0.inputs = {{0, {zft::SequenceLengthAxis{1, 2, 0.5f, 1.0f}, zft::SequenceLengthAxis{0, 1, 1.0f, 0.0f}}}};
  q0.outputs = {{0, {zft::SequenceLengthAxis{1, 1, 1.0f, 0.0f}}}};
  q0.sequence_rmem_indexes = {0};
  q0.cache_rmem_indexes = {1};
  zft::SequenceLength q1;
  // q1 keeps defaults apart from type 255 and the cached flag.
  q1.type = 255;
  q1.cached = 1;
  b.sequence_lengths = {q0, q1};
  writer::SectionBinarySpec bin;
  bin.record.type = 16;
  bin.record.flags_high = 0xa5;
  bin.record.placements = {placement820(1, 0x100800000)};
  bin.payload = text("FIXTURE b0 s0FIXTURE b0 s0");
  bin.record.size = bin.payload.size();
  b.section_binaries = {bin};
  b.rmem_ids = {zft::RmemId{1, 10, 1.0f, 0.0f}, zft::RmemId{2, 11, 0.5f, -3.0f}};
  zft::CacheDesignation cache;
  cache.placements = {placement820(0, 0x800100000)};
  cache.size = 0x10000;
  cache.cache_type = 0;
  cache.batches = {zft::CacheBatch{0, cache.placements}};
  b.cache_designations = {cache};
  d.bundles = {b};
  return d;
}

// The values golden_v6.hex encodes.
ModelSpec goldenV6() {
  ModelSpec d;
  d.version = 0x60000;
  d.target_device = 3;
  d.header_word3 = 0x33;
  d.header_word4 = 0x44;
  writer::BundleSpec b;
  b.index = 0;
  b.cores = {core820()};
  // Generic lambda so one set of defaults fills both the input and the output.
  const auto fill = [](auto& io, const char* name) {
    io.name = name;
    io.data_type = 0;
    io.io_type = 0;
    io.byte_list = {0, 2};
    io.npu_data_type = 2;
    shape(io, {0, 0, 0}, {4, 4, 3}, {4, 4, 3}, {4, 4, 3});
    io.scales = {1.0f};
    io.zero_points = {0};
  };
  zft::Input in;
  fill(in, "in");
  zft::Output out;
  fill(out, "out");
  out.sequence_index_height = 0;
  out.sequence_limit = 512;
  b.inputs = {in};
  b.outputs = {out};
  zft::SequenceLength q;
  q.name = "s";
  q.type = 1;
  q.max_sequence_length = 64;
  q.max_batch_size = 4;
  q.outputs = {{0, {zft::SequenceLengthAxis{0, 0, 1.0f, 0.0f}}}};
  b.sequence_lengths = {q};
  zft::CacheDesignation kv;
  kv.cache_type = 2;
  kv.name = "kv";
  kv.size = 0x2000;
  // The second batch has no placements, and the second designation sets nothing but its cache
  // type.
  kv.batches = {zft::CacheBatch{1, {placement820(0, 0x800200000)}}, zft::CacheBatch{1, {}}};
  zft::CacheDesignation empty;
  empty.cache_type = 1;
  b.cache_designations = {kv, empty};
  d.bundles = {b};
  return d;
}

// The values golden_v7.hex encodes.
ModelSpec goldenV7() {
  ModelSpec d;
  d.version = 0x70000;
  d.target_device = 3;
  d.header_word4 = 0x55;
  // The 8-byte values are built with an explicit length so their zero bytes stay in the string.
  // alpha is listed twice, so both entries are expected in order.
  d.properties = {{"alpha", std::string("\x01\0\0\0\0\0\0\0", 8)},
                  {"beta", "ABCDEFGH"},
                  {"alpha", std::string("\x02\0\0\0\0\0\0\0", 8)}};
  writer::BundleSpec b;
  b.index = 0;
  zft::RelocationInfo r0;
  r0.blocks = {{0x800000000, zft::RelocationBlock{0x800000000, 0x1000, 5}},
               {0x800100000, zft::RelocationBlock{0x800100000, 0x200, 3}}};
  r0.addresses = {{0x800000010, zft::RelocationAddress{{3, 7}, {}, {9}}}};
  r0.extra_addresses = {0x800000020};
  r0.core_mode = 4;
  r0.group = 1;
  // r1 has no blocks or addresses, only its mode and group.
  zft::RelocationInfo r1;
  r1.core_mode = 0;
  r1.group = 0;
  b.relocation_info = {r0, r1};
  d.bundles = {b};
  return d;
}

// The values golden_v7_1.hex encodes.
ModelSpec goldenV71() {
  // This spec has no bundles; it sets only header words and the executor's properties word and two
  // byte payloads.
  ModelSpec d;
  d.version = 0x70001;
  d.target_device = 3;
  d.header_word3 = 1;
  d.header_word4 = 2;
  d.gc_executor.properties_word = 1;
  d.gc_executor.executor = text("GCX program!");
  d.gc_executor.abi = text("ABI!!");
  return d;
}

ModelSpec goldenV4Empty() {
  ModelSpec d;
  d.version = 0x40000;
  d.target_device = 3;
  return d;
}

// Pairs a hex fixture with the function that builds its expected spec and the options passed to
// ModelWriter when the bytes are compared.
struct GoldenCase {
  const char* fixture;
  ModelSpec (*description)();
  writer::WriteOptions options;
  // False for a fixture that carries encodings the writer never writes.
  bool writer_layout = true;
};

// Each of these cases runs both tests below, named by the fixture file up to its first dot.
const GoldenCase kGoldenCases[] = {
    {"golden_v3.hex", goldenV3, {0xEEEEEEEE, writer::BoundaryWords::Alternating}},
    {"golden_v4.hex", goldenV4, {0xDDDDDDDD, writer::BoundaryWords::Swapped}},
    {"golden_v4_empty.hex", goldenV4Empty, {0, writer::BoundaryWords::Standard}},
    {"golden_v2_0.hex", goldenV20, {0xEEEEEEEE, writer::BoundaryWords::Standard}},
    {"golden_v2_1.hex", goldenV21, {0xEEEEEEEE, writer::BoundaryWords::Standard}},
    // Placement bits that select the placement's own core have no writer form.
    {"golden_v2_2.hex", goldenV22, {0xEEEEEEEE, writer::BoundaryWords::Standard}, false},
    {"golden_v5.hex", goldenV5, {0xDDDDDDDD, writer::BoundaryWords::Swapped}},
    {"golden_v6.hex", goldenV6, {0xDDDDDDDD, writer::BoundaryWords::Standard}},
    // Block kind word 0x25 and the repeated set value 7 have no writer form.
    {"golden_v7.hex", goldenV7, {0xDDDDDDDD, writer::BoundaryWords::Standard}, false},
    {"golden_v7_1.hex", goldenV71, {0xDDDDDDDD, writer::BoundaryWords::Standard}},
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
    // expectMatches receives the mode and path because the loaded values depend on whether the
    // file was read in place or extracted.
    zft_test::expectMatches(zft, c.description(), in_place, path);
    EXPECT_TRUE(zft::validate(zft));
  }
}

TEST_P(GoldenTest, WriterEmitsTheSameBytes) {
  const GoldenCase& c = GetParam();
  const std::vector<uint8_t> golden = zft_test::readHexFixture(c.fixture);
  // Recomputing the checksum must leave the fixture unchanged; this runs before the skip, so even
  // fixtures the writer cannot produce have their checksums checked.
  std::vector<uint8_t> rechecked = golden;
  writer::writeChecksum(rechecked);
  EXPECT_EQ(rechecked, golden) << "literal checksum";
  if (!c.writer_layout) GTEST_SKIP() << c.fixture << " carries encodings the writer never writes";
  EXPECT_EQ(writer::ModelWriter(c.options).write(c.description()).bytes, golden);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GoldenTest, testing::ValuesIn(kGoldenCases), [](const auto& info) {
  const std::string name = info.param.fixture;
  return name.substr(0, name.find('.'));
});

TEST(GoldenDetails, MetadataPayloadsAreMessagePack) {
  zft_test::ScratchDir dir;
  const std::string path = dir.write("model.zft", zft_test::readHexFixture("golden_v3.hex"));
  zft::ZFT zft;
  // Loads extracted, so m.path names a separate file and readRange reads the payload at m.offset
  // for m.size bytes.
  ASSERT_TRUE(zft.load(path, false));
  const zft::Metadatum& m = zft.getBundles()[0].getMetadata()[0];
  EXPECT_EQ(std::filesystem::path(m.path).filename(), "model0_meta0.bin");  // named by position, not index word 5
  const auto bytes = zft_test::readRange(m.path, m.offset, m.size);
  EXPECT_EQ(nlohmann::json::from_msgpack(bytes), nlohmann::json({{"bundle", 0}}));
}

TEST(GoldenDetails, ConfigurationBitsNineAndTenAddNoCore) {
  std::vector<uint8_t> bytes = zft_test::readHexFixture("golden_v4.hex");
  const uint8_t cre[] = {'@', 'C', 'R', 'E'};
  // Finds the first @CRE tag; if it were absent, at would equal the size and the write below would
  // go out of range.
  const auto at = std::search(bytes.begin(), bytes.end(), std::begin(cre), std::end(cre)) - bytes.begin();
  // 0x06 sets bits 1 and 2 of byte 13, which are bits 9 and 10 of the little-endian word at at +
  // 12.
  bytes[at + 13] |= 0x06;  // bits 9 and 10 of core 0's configuration word
  writer::writeChecksum(bytes);
  zft_test::ScratchDir dir;
  zft::ZFT zft;
  ASSERT_TRUE(zft.load(dir.write("model.zft", bytes), true));
  // The cores must still match the spec exactly, so the two bits add no core.
  EXPECT_EQ(zft.getBundles()[0].getCores(), goldenV4().bundles[0].cores);
}

}  // namespace

namespace {

// Replaces the n-th occurrence of a 32-bit word after the given tag.
std::vector<uint8_t> patched(std::vector<uint8_t> bytes, const char (&tag)[5], uint32_t from, uint32_t to, int n = 0) {
  // If the tag is missing, at equals the size, the loop does not run, and only the checksum is
  // rewritten.
  const auto at = std::search(bytes.begin(), bytes.end(), tag, tag + 4) - bytes.begin();
  for (size_t i = static_cast<size_t>(at); i + 4 <= bytes.size(); ++i) {
    uint32_t word = 0;
    std::memcpy(&word, bytes.data() + i, 4);
    // Scans every byte offset, not only aligned ones. n counts down only on a match: with n = 1
    // the first match leaves it 0, and the second is replaced.
    if (word == from && n-- == 0) {
      std::memcpy(bytes.data() + i, &to, 4);
      break;
    }
  }
  writer::writeChecksum(bytes);
  return bytes;
}

// Loads in place from a scratch directory scoped to this call; a failed load is reported but the
// object is still returned.
zft::ZFT loadBytes(const std::vector<uint8_t>& bytes) {
  zft_test::ScratchDir dir;
  zft::ZFT zft;
  EXPECT_TRUE(zft.load(dir.write("model.zft", bytes), true));
  return zft;
}

TEST(GoldenDetails, IgnoredBitsOfAxisAndCacheWords) {
  // Axis word 0x1201: bit 12 is no part of the axis.
  const zft::ZFT v5 = loadBytes(patched(zft_test::readHexFixture("golden_v5.hex"), "@SQL", 0x0201, 0x1201));
  EXPECT_EQ(v5.getBundles().at(0).getSequenceLengths().at(0).inputs.at(0).at(0),
            (zft::SequenceLengthAxis{1, 2, 0.5f, 1.0f}));
  // Cache flags 0x12 (after the count 2): bit 4 is no part of the cache type.
  const zft::ZFT v6 = loadBytes(patched(zft_test::readHexFixture("golden_v6.hex"), "@CAD", 2, 0x12, 1));
  EXPECT_EQ(v6.getBundles().at(0).getCacheDesignations().at(0).cache_type, 2);
}

TEST(GoldenDetails, AxisKeyGivenTwiceKeepsItsLastAxes) {
  std::vector<uint8_t> bytes = zft_test::readHexFixture("golden_v5.hex");
  // Both axis lists of sequence 0 carry one entry of key 0: moving the output
  // entry into the input list gives an input list that names key 0 twice.
  const char sql[] = "@SQL";
  const auto at = static_cast<size_t>(std::search(bytes.begin(), bytes.end(), sql, sql + 4) - bytes.begin());
  // Input list: count word after name (4 + 3), type, three numbers: at + 4 + 4 + 7 + 16.
  const size_t count = at + 4 + 4 + 4 + 3 + 16;
  uint32_t entries = 0;
  std::memcpy(&entries, bytes.data() + count, 4);
  ASSERT_EQ(entries, 1u);
  // Move the output list's entry count into the input list: input entries 2, output entries 0.
  const size_t input_entry_end = count + 4 + 8 + 2 * 16 + 4;
  uint32_t output_entries = 0;
  std::memcpy(&output_entries, bytes.data() + input_entry_end, 4);
  ASSERT_EQ(output_entries, 1u);
  const uint32_t two = 2;
  std::memcpy(bytes.data() + count, &two, 4);
  // Removing the output count makes the single output entry read as a second input entry.
  bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(input_entry_end),
              bytes.begin() + static_cast<std::ptrdiff_t>(input_entry_end + 4));
  const uint32_t none = 0;
  // After the moved one-axis entry of 8 + 16 + 4 bytes, a zero output count goes in. Four bytes
  // were removed and four added, so later offsets stay the same.
  const size_t after_entry = input_entry_end + 8 + 16 + 4;
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(after_entry), reinterpret_cast<const uint8_t*>(&none),
               reinterpret_cast<const uint8_t*>(&none) + 4);
  writer::writeChecksum(bytes);
  const zft::ZFT zft = loadBytes(bytes);
  const zft::SequenceLength& q = zft.getBundles().at(0).getSequenceLengths().at(0);
  // The later key-0 entry replaces the first, so only the moved output axis remains.
  EXPECT_EQ(q.inputs,
            (std::map<int, std::vector<zft::SequenceLengthAxis>>{{0, {zft::SequenceLengthAxis{1, 1, 1.0f, 0.0f}}}}));
  EXPECT_TRUE(q.outputs.empty());
}

TEST(GoldenDetails, HeaderWordFourIsUnderTheChecksum) {
  std::vector<uint8_t> bytes = zft_test::readHexFixture("golden_v6.hex");
  // Changes byte 16 without rewriting the checksum, so the load must fail on it.
  bytes[16] += 1;
  zft_test::ScratchDir dir;
  nq_test::LogCapture log;
  zft::ZFT zft;
  EXPECT_FALSE(zft.load(dir.write("model.zft", bytes), true));
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"Validation Failed, Total Checksum Error!"});
  // The spec sets header word 4 to 0x44; after the refused load it still reads 0.
  EXPECT_EQ(zft.getHeaderWord4(), 0u);
}

}  // namespace
