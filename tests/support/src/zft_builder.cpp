#include "nq_test/zft_builder.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <random>
#include <stdexcept>

namespace nq_test {

using namespace vantorel;

class ZftBuilder::Writer {
 public:
  Writer(ZftImage& image, const ZftBuildOptions& options) : image_(image), options_(options) {}

  uint64_t offset() const { return image_.bytes.size(); }
  void u8(uint8_t v) { image_.bytes.push_back(v); }
  void u32(uint32_t v) { put(&v, 4); }
  void u64(uint64_t v) { put(&v, 8); }
  void f32(float v) { put(&v, 4); }
  void bytes(const std::vector<uint8_t>& v) { image_.bytes.insert(image_.bytes.end(), v.begin(), v.end()); }
  void tag(const char (&t)[5]) { put(t, 4); }
  void skipped() { u32(options_.skipped); }
  void boundary() {
    const bool swapped = options_.boundary == ZftBoundary::Swapped ||
                         (options_.boundary == ZftBoundary::Alternating && (boundaries_++ % 2) == 1);
    u32(swapped ? 0x78563412u : 0x12345678u);
  }
  // A u32 or u64 whose inflation must make the reader fail: recorded in the field map.
  void field32(const std::string& label, uint32_t v) {
    image_.fields.push_back({label, offset(), 4});
    u32(v);
  }
  void field64(const std::string& label, uint64_t v) {
    image_.fields.push_back({label, offset(), 8});
    u64(v);
  }
  void string(const std::string& label, const std::string& s) {
    field32(label + " length", static_cast<uint32_t>(s.size()));
    put(s.data(), s.size());
  }

 private:
  void put(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    image_.bytes.insert(image_.bytes.end(), b, b + n);
  }

  ZftImage& image_;
  const ZftBuildOptions& options_;
  unsigned boundaries_ = 0;
};

namespace {

uint32_t coreIdWord(const CoreId& id) {
  return static_cast<uint32_t>(static_cast<int32_t>(id.cluster)) | static_cast<uint32_t>(static_cast<int32_t>(id.core));
}

// Core and cluster spans: cores 1..4 and clusters 0x10000, 0x20000 as bits from the given positions.
uint32_t spanBits(const zft::CoreConfig& c, int core_bit, int cluster_bit) {
  uint32_t word = 0;
  for (uint32_t core : c.cores) word |= 1u << (core_bit + core - 1);
  for (uint32_t cluster : c.clusters) word |= 1u << (cluster_bit + (cluster >> 16) - 1);
  return word;
}

uint32_t log2Of(uint32_t factor) { return factor == 0 ? 0 : static_cast<uint32_t>(std::countr_zero(factor)); }

uint32_t metadatumFlags(const zft::Metadatum& m) {
  return m.bit0 | m.bit1 << 1 | m.bit2 << 2 | m.bit3 << 3 | m.bit4 << 4 | static_cast<uint32_t>(m.type) << 5 |
         static_cast<uint32_t>(m.bit13) << 13;
}

uint32_t sectionFlags(const zft::SectionBinary& s) {
  return s.bit0 | s.bit1 << 1 | (s.type & 0x1f) << 2 | static_cast<uint32_t>(s.flags_high) << 8;
}

bool hasTail(uint8_t data_type) { return data_type >= 1 && data_type <= 3; }

}  // namespace

void ZftBuilder::writeMetadataList(Writer& w, const std::vector<ZftMetadatumSpec>& list, const std::string& label) {
  for (size_t i = 0; i < list.size(); ++i) {
    const ZftMetadatumSpec& m = list[i];
    w.u32(metadatumFlags(m.record));
    if (m.record.bit4) {
      w.u32(m.record.size);
    } else {
      w.field32(label + " metadatum " + std::to_string(i) + " size", m.record.size);
      w.bytes(m.payload);
    }
    w.skipped();
    w.boundary();
  }
  w.boundary();
}

namespace {

template <typename Description>
void writeShapeWords(auto& w, const Description& d, const std::string& label) {
  for (uint32_t v : {d.max_sequence_height, d.max_sequence_width, d.max_sequence_channel, d.reshaped_height,
                     d.reshaped_width, d.reshaped_channel, d.original_height, d.original_width}) {
    w.u32(v);
  }
  // With one scale per channel the channel count is a count of scales.
  if (d.per_channel_scale) {
    w.field32(label + " original_channel", d.original_channel);
  } else {
    w.u32(d.original_channel);
  }
  for (uint32_t v : {d.height, d.width, d.channel}) w.u32(v);
}

void writeTail(auto& w, const std::vector<zft::TailEntry>& entries, const std::string& label) {
  w.field32(label + " tail count", static_cast<uint32_t>(entries.size()));
  for (size_t e = 0; e < entries.size(); ++e) {
    const zft::TailEntry& entry = entries[e];
    w.field32(label + " tail entry " + std::to_string(e) + " length", static_cast<uint32_t>(entry.first.size()));
    for (const auto* list : {&entry.first, &entry.second, &entry.third}) {
      for (uint32_t v : *list) w.u32(v);
    }
    w.skipped();
    w.skipped();
  }
}

void writePlacementsV3(auto& w, const std::vector<zft::Placement>& list, const std::string& label) {
  w.field32(label + " placements count", static_cast<uint32_t>(list.size()));
  for (const zft::Placement& p : list) {
    w.u32(coreIdWord(p.core_config.core_id));
    w.u32((p.core_config.core_mode & 0x3) | spanBits(p.core_config, 12, 18));
    w.u32(p.flag | (p.index & 0x3f) << 1);
    w.skipped();
    w.u64(p.address);
  }
}

void writePlacementsV4(auto& w, const std::vector<zft::Placement>& list, const std::string& label) {
  w.field32(label + " placements count", static_cast<uint32_t>(list.size()));
  for (const zft::Placement& p : list) {
    w.u32(coreIdWord(p.core_config.core_id));
    w.u32((p.core_config.core_mode & 0xf) | spanBits(p.core_config, 5, 11));
    w.u32(p.flag | (p.index & 0x3f) << 1);
    w.skipped();
    w.u64(p.address);
  }
}

template <typename Description>
void writeDescriptionV3(auto& w, const Description& d, const std::string& label) {
  w.string(label + " name", d.name);
  writePlacementsV3(w, d.placements, label);
  w.u64(d.word64);
  const uint32_t data_type = d.data_type == 15 ? 7 : d.data_type;
  w.u32(d.per_channel_scale | data_type << 1 | static_cast<uint32_t>(d.io_type) << 4);
  writeShapeWords(w, d, label);
  for (float s : d.scales) w.f32(s);
  w.skipped();
  if (hasTail(d.data_type)) writeTail(w, d.tail_entries, label);
  w.boundary();
}

template <typename Description>
void writeDescriptionV4(auto& w, const Description& d, const std::string& label, const uint32_t* max_cache_size) {
  w.string(label + " name", d.name);
  writePlacementsV4(w, d.placements, label);
  w.u64(d.word64);
  w.u32(d.per_channel_scale | (d.data_type & 0xfu) << 1 | static_cast<uint32_t>(d.io_type) << 5 |
        static_cast<uint32_t>(d.has_zero_points) << 13);
  uint32_t b = (d.npu_data_type & 0xfu) << 15;
  for (uint8_t i : d.byte_list) b |= 1u << i;
  w.u32(b);
  writeShapeWords(w, d, label);
  if (max_cache_size != nullptr) w.u32(*max_cache_size);
  for (float s : d.scales) w.f32(s);
  w.skipped();
  if (d.has_zero_points) {
    for (int8_t z : d.zero_points) w.u8(static_cast<uint8_t>(z));
  }
  w.skipped();
  if (hasTail(d.data_type)) writeTail(w, d.tail_entries, label);
  w.boundary();
}

}  // namespace

void ZftBuilder::writeBundleV3(Writer& w, const ZftBundleSpec& bundle, const std::string& label) {
  w.tag("@CRE");
  w.field32(label + " cores count", static_cast<uint32_t>(bundle.cores.size()));
  for (const zft::CoreConfig& c : bundle.cores) {
    w.u32(coreIdWord(c.core_id));
    const uint32_t mode = c.core_mode == 15 ? 3 : (c.core_mode & 0x3);
    w.u32(mode | log2Of(c.factor0) << 2 | log2Of(c.factor1) << 6 | static_cast<uint32_t>(c.flag10) << 10 |
          spanBits(c, 12, 18));
    w.u64(c.param0);
    w.u64(c.param1);
    w.u64(c.param2);
    w.boundary();
  }
  w.boundary();
  w.tag("@IPT");
  w.field32(label + " inputs count", static_cast<uint32_t>(bundle.inputs.size()));
  for (size_t i = 0; i < bundle.inputs.size(); ++i) {
    writeDescriptionV3(w, bundle.inputs[i], label + " input " + std::to_string(i));
  }
  w.boundary();
  w.tag("@OPT");
  w.field32(label + " outputs count", static_cast<uint32_t>(bundle.outputs.size()));
  for (size_t i = 0; i < bundle.outputs.size(); ++i) {
    writeDescriptionV3(w, bundle.outputs[i], label + " output " + std::to_string(i));
  }
  w.boundary();
  w.tag("@BIN");
  w.field32(label + " binaries count", static_cast<uint32_t>(bundle.section_binaries.size()));
  for (size_t s = 0; s < bundle.section_binaries.size(); ++s) {
    const ZftSectionBinarySpec& spec = bundle.section_binaries[s];
    const std::string name = label + " binary " + std::to_string(s);
    w.u32(sectionFlags(spec.record));
    writePlacementsV3(w, spec.record.placements, name);
    if (spec.record.bit0) {
      w.u32(static_cast<uint32_t>(spec.record.size));
    } else {
      w.field32(name + " size", static_cast<uint32_t>(spec.record.size));
      w.bytes(spec.payload);
    }
    w.skipped();
    w.boundary();
  }
  w.boundary();
}

void ZftBuilder::writeBundleV4(Writer& w, const ZftBundleSpec& bundle, const std::string& label) {
  w.tag("@CRE");
  w.field32(label + " cores count", static_cast<uint32_t>(bundle.cores.size()));
  for (const zft::CoreConfig& c : bundle.cores) {
    w.u32(coreIdWord(c.core_id));
    w.u32((c.core_mode & 0xf) | spanBits(c, 5, 11));
    w.boundary();
  }
  w.boundary();
  w.tag("@IPT");
  w.field32(label + " inputs count", static_cast<uint32_t>(bundle.inputs.size()));
  for (size_t i = 0; i < bundle.inputs.size(); ++i) {
    writeDescriptionV4(w, bundle.inputs[i], label + " input " + std::to_string(i), &bundle.inputs[i].max_cache_size);
  }
  w.boundary();
  w.tag("@OPT");
  w.field32(label + " outputs count", static_cast<uint32_t>(bundle.outputs.size()));
  for (size_t i = 0; i < bundle.outputs.size(); ++i) {
    writeDescriptionV4(w, bundle.outputs[i], label + " output " + std::to_string(i), nullptr);
  }
  w.boundary();
  w.tag("@BIN");
  w.field32(label + " binaries count", static_cast<uint32_t>(bundle.section_binaries.size()));
  for (size_t s = 0; s < bundle.section_binaries.size(); ++s) {
    const ZftSectionBinarySpec& spec = bundle.section_binaries[s];
    const std::string name = label + " binary " + std::to_string(s);
    w.u32(sectionFlags(spec.record));
    writePlacementsV4(w, spec.record.placements, name);
    if (spec.record.bit0) {
      w.u64(spec.record.size);
    } else {
      w.field64(name + " size", spec.record.size);
      w.bytes(spec.payload);
    }
    w.skipped();
    w.boundary();
  }
  w.boundary();
  w.tag("@RMI");
  w.field32(label + " rmem ids count", static_cast<uint32_t>(bundle.rmem_ids.size()));
  for (const zft::RmemId& r : bundle.rmem_ids) {
    w.u32(r.type);
    w.u32(r.id);
    w.boundary();
  }
  w.boundary();
  w.tag("@CAD");
  w.field32(label + " cache designations count", static_cast<uint32_t>(bundle.cache_designations.size()));
  for (size_t i = 0; i < bundle.cache_designations.size(); ++i) {
    const zft::CacheDesignation& c = bundle.cache_designations[i];
    w.skipped();
    writePlacementsV4(w, c.placements, label + " cache " + std::to_string(i));
    w.u64(c.size);
    w.boundary();
  }
  w.boundary();
}

ZftImage ZftBuilder::build(const ZftDescription& d) {
  if (d.version != 0x30000 && d.version != 0x40000) throw std::invalid_argument("ZftBuilder: unsupported version");
  ZftImage image;
  Writer w(image, options_);
  w.tag(".ZFT");
  w.u32(d.version);
  w.u32(d.target_device);
  w.u32(d.header_word3);
  w.u32(0);  // checksum, set at the end
  w.tag("@MMA");
  w.field32("file metadata count", static_cast<uint32_t>(d.metadata.size()));
  writeMetadataList(w, d.metadata, "file");
  w.tag("@BDY");
  w.field32("bundle count", static_cast<uint32_t>(d.bundles.size()));
  for (size_t b = 0; b < d.bundles.size(); ++b) {
    const ZftBundleSpec& bundle = d.bundles[b];
    const std::string label = fmt::format("bundle {}", b);
    w.tag("@MTA");
    w.field32(label + " metadata count", static_cast<uint32_t>(bundle.metadata.size()));
    w.u32(bundle.index);
    writeMetadataList(w, bundle.metadata, label);
    if (d.version == 0x30000) {
      writeBundleV3(w, bundle, label);
    } else {
      writeBundleV4(w, bundle, label);
    }
    w.boundary();
  }
  fixChecksum(image.bytes);
  return image;
}

void fixChecksum(std::vector<uint8_t>& bytes) {
  if (bytes.size() < 8) return;
  uint32_t version = 0;
  std::memcpy(&version, bytes.data() + 4, 4);
  const uint32_t major = version >> 16;
  const size_t at = (major == 6 || major == 7) ? 20 : 16;
  if (bytes.size() < at + 4) return;
  std::memset(bytes.data() + at, 0, 4);
  uint32_t sum = 0;
  for (uint8_t b : bytes) sum += b;
  std::memcpy(bytes.data() + at, &sum, 4);
}

std::vector<uint8_t> fixturePayload(const std::string& tag, size_t length) {
  std::vector<uint8_t> out(length);
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(tag[i % tag.size()]);
  return out;
}

namespace {

class RandomModel {
 public:
  RandomModel(uint32_t seed, uint32_t version) : rng_(seed), v4_(version == 0x40000) {}

  ZftDescription make(uint32_t version) {
    ZftDescription d;
    d.version = version;
    d.target_device = word();
    d.header_word3 = word();
    d.metadata = metadata("file", upTo(2));
    const uint32_t bundles = 1 + upTo(1);
    for (uint32_t b = 0; b < bundles; ++b) d.bundles.push_back(bundle(b));
    return d;
  }

 private:
  uint32_t word() { return static_cast<uint32_t>(rng_()); }
  uint32_t upTo(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n)(rng_); }
  bool coin() { return upTo(1) == 1; }

  // Any float but NaN, so the records compare with ==.
  float anyFloat() {
    for (;;) {
      const float f = std::bit_cast<float>(word());
      if (f == f) return f;
    }
  }

  std::vector<ZftMetadatumSpec> metadata(const std::string& tag, uint32_t count) {
    std::vector<ZftMetadatumSpec> list(count);
    for (uint32_t i = 0; i < count; ++i) {
      zft::Metadatum& m = list[i].record;
      m.bit0 = coin();
      m.bit1 = coin();
      m.bit2 = coin();
      m.bit3 = coin();
      m.bit4 = upTo(3) == 0;
      m.bit13 = coin();
      m.type = static_cast<uint8_t>(word());
      if (m.bit4) {
        m.size = word();  // no payload follows, whatever the size says
      } else {
        list[i].payload = fixturePayload(fmt::format("FIXTURE {} m{}", tag, i), upTo(200));
        m.size = static_cast<uint32_t>(list[i].payload.size());
      }
    }
    return list;
  }

  void span(zft::CoreConfig& c) {
    for (uint32_t core = 1; core <= 4; ++core) {
      if (coin()) c.cores.push_back(core);
    }
    for (uint32_t cluster : {0x10000u, 0x20000u}) {
      if (coin()) c.clusters.push_back(cluster);
    }
  }

  CoreId coreId() { return CoreId{static_cast<Cluster>(coin() ? 0x10000 : 0x20000), static_cast<Core>(1 + upTo(3))}; }

  std::vector<zft::Placement> placements() {
    std::vector<zft::Placement> list(upTo(2));
    for (zft::Placement& p : list) {
      p.core_config.core_id = coreId();
      p.core_config.core_mode = v4_ ? upTo(15) : upTo(3);
      span(p.core_config);
      p.flag = coin();
      p.index = upTo(63);
      p.address = (static_cast<uint64_t>(word()) << 32) | word();
    }
    return list;
  }

  std::vector<zft::TailEntry> tail() {
    std::vector<zft::TailEntry> entries(upTo(2));
    for (zft::TailEntry& e : entries) {
      const uint32_t m = upTo(3);
      for (auto* list : {&e.first, &e.second, &e.third}) {
        for (uint32_t i = 0; i < m; ++i) list->push_back(word());
      }
    }
    return entries;
  }

  // Fills the fields shared by inputs and outputs; returns the sequence axis chosen, or 3 for none.
  template <typename Description>
  uint8_t description(Description& d, const std::string& name) {
    d.name = coin() ? name : std::string();
    d.placements = placements();
    d.word64 = (static_cast<uint64_t>(word()) << 32) | word();
    d.per_channel_scale = coin();
    d.io_type = static_cast<uint8_t>(word());
    if (v4_) {
      d.data_type = static_cast<uint8_t>(upTo(15));
      d.has_zero_points = coin();
      for (uint8_t i = 0; i < 15; ++i) {
        if (coin()) d.byte_list.push_back(i);
      }
      d.npu_data_type = static_cast<uint8_t>(upTo(15));
    } else {
      const uint8_t raw = static_cast<uint8_t>(upTo(7));
      d.data_type = raw == 7 ? 15 : raw;
      d.byte_list = {0, 2};
      d.npu_data_type = 2;
    }
    for (uint32_t* v : {&d.reshaped_height, &d.reshaped_width, &d.reshaped_channel, &d.original_height,
                        &d.original_width, &d.height, &d.width, &d.channel}) {
      *v = word();
    }
    d.original_channel = upTo(4);
    const uint32_t scales = d.original_channel == 0 ? 0 : (d.per_channel_scale ? d.original_channel : 1);
    for (uint32_t i = 0; i < scales; ++i) d.scales.push_back(anyFloat());
    d.zero_points.assign(scales, 0);
    if (d.has_zero_points) {
      for (int8_t& z : d.zero_points) z = static_cast<int8_t>(word());
    }
    if (d.data_type >= 1 && d.data_type <= 3) d.tail_entries = tail();
    const uint8_t axis = static_cast<uint8_t>(upTo(3));
    if (axis < 3) {
      uint32_t* maxima[] = {&d.max_sequence_height, &d.max_sequence_width, &d.max_sequence_channel};
      *maxima[axis] = 1 + upTo(1000);
    }
    return axis;
  }

  static void setIndex(auto& d, uint8_t axis, int32_t index) {
    int32_t* indexes[] = {&d.sequence_index_height, &d.sequence_index_width, &d.sequence_index_channel};
    *indexes[axis] = index;
  }

  ZftBundleSpec bundle(uint32_t b) {
    ZftBundleSpec spec;
    spec.index = word();
    spec.metadata = metadata(fmt::format("b{}", b), upTo(2));
    spec.cores.resize(1 + upTo(1));
    for (zft::CoreConfig& c : spec.cores) {
      c.core_id = coreId();
      span(c);
      if (v4_) {
        c.core_mode = upTo(15);
      } else {
        const uint32_t mode = upTo(3);
        c.core_mode = mode == 3 ? 15 : mode;
        c.param0 = word();
        c.param1 = (static_cast<uint64_t>(word()) << 32) | word();
        c.param2 = word();
        c.factor0 = 1u << upTo(15);
        c.factor1 = 1u << upTo(15);
        c.flag10 = coin();
      }
    }
    // Each sequence input uses one axis, so an output of axis a joins the first sequence of axis a.
    std::vector<uint8_t> sequence_axes;
    spec.inputs.resize(1 + upTo(2));
    for (size_t i = 0; i < spec.inputs.size(); ++i) {
      zft::Input& input = spec.inputs[i];
      const uint8_t axis = description(input, fmt::format("in{}", i));
      if (v4_) input.max_cache_size = coin() ? word() : 0;
      if (axis == 3) continue;
      zft::SequenceLength sequence;
      sequence.type = 0;
      sequence.cached = input.max_cache_size != 0;
      sequence.max_sequence_length = axis == 0   ? input.max_sequence_height
                                     : axis == 1 ? input.max_sequence_width
                                                 : input.max_sequence_channel;
      sequence.max_cache_size = input.max_cache_size;
      sequence.inputs[static_cast<int>(i)] = {zft::SequenceLengthAxis{0, axis, 1.0f, 0.0f}};
      setIndex(input, axis, static_cast<int32_t>(spec.sequence_lengths.size()));
      spec.sequence_lengths.push_back(sequence);
      sequence_axes.push_back(axis);
    }
    spec.outputs.resize(1 + upTo(1));
    for (size_t o = 0; o < spec.outputs.size(); ++o) {
      zft::Output& output = spec.outputs[o];
      const uint8_t axis = description(output, fmt::format("out{}", o));
      if (axis == 3) continue;
      for (size_t k = 0; k < sequence_axes.size(); ++k) {
        if (sequence_axes[k] != axis) continue;
        spec.sequence_lengths[k].outputs[static_cast<int>(o)] = {zft::SequenceLengthAxis{0, axis, 1.0f, 0.0f}};
        setIndex(output, axis, static_cast<int32_t>(k));
        break;
      }
    }
    spec.section_binaries.resize(1 + upTo(2));
    for (size_t s = 0; s < spec.section_binaries.size(); ++s) {
      ZftSectionBinarySpec& bin = spec.section_binaries[s];
      bin.record.bit0 = upTo(3) == 0;
      bin.record.bit1 = coin();
      bin.record.type = upTo(31);
      bin.record.flags_high = static_cast<uint8_t>(word());
      bin.record.placements = placements();
      if (bin.record.bit0) {
        bin.record.size = v4_ ? (static_cast<uint64_t>(word()) << 32 | word()) : word();
      } else {
        bin.payload = fixturePayload(fmt::format("FIXTURE b{} s{}", b, s), upTo(300));
        bin.record.size = bin.payload.size();
      }
    }
    if (v4_) {
      spec.rmem_ids.resize(upTo(3));
      for (size_t r = 0; r < spec.rmem_ids.size(); ++r) {
        spec.rmem_ids[r].type = static_cast<uint8_t>(upTo(4));
        spec.rmem_ids[r].id = word();
        for (zft::SequenceLength& sequence : spec.sequence_lengths) {
          if (spec.rmem_ids[r].type == 1) sequence.sequence_rmem_indexes.push_back(static_cast<int>(r));
          if (spec.rmem_ids[r].type == 2) sequence.cache_rmem_indexes.push_back(static_cast<int>(r));
        }
      }
      spec.cache_designations.resize(upTo(2));
      for (zft::CacheDesignation& c : spec.cache_designations) {
        c.placements = placements();
        c.size = (static_cast<uint64_t>(word()) << 32) | word();
        c.cache_type = 0;
        c.batches = {zft::CacheBatch{0, c.placements}};
      }
    }
    return spec;
  }

  std::mt19937 rng_;
  bool v4_;
};

}  // namespace

ZftDescription randomModel(uint32_t seed, uint32_t version) {
  if (version != 0x30000 && version != 0x40000) throw std::invalid_argument("randomModel: unsupported version");
  return RandomModel(seed, version).make(version);
}

}  // namespace nq_test
