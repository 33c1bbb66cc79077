/*
 * Writes byte images of the ZFT model format for tests, for major versions 2 to 7, and turns a
 * loaded file back into a description of the same shape so images can be round-tripped and
 * compared. build checks the version, then writes the header and each section through a Writer.
 * The Writer appends host-order words to ZftImage.bytes and lists each count and size field's
 * position and width in ZftImage.fields. fixChecksum then stores a byte sum in the header.
 * RandomModel makes descriptions whose values fit each version's encoding, minimalModel returns
 * one fixed small model, and describeLoaded copies parsed records and rereads their payloads.
 */
#include "nq_test/zft_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace nq_test {

using namespace vantorel;

// Holds references to the image and the options, so it must not outlive either; boundaries_ counts
// boundary() calls for the alternating mode.
class ZftBuilder::Writer {
 public:
  Writer(ZftImage& image, const ZftBuildOptions& options) : image_(image), options_(options) {}

  uint64_t offset() const { return image_.bytes.size(); }
  void u8(uint8_t v) { image_.bytes.push_back(v); }
  // put copies the value's own bytes, so multi-byte fields land in host byte order.
  void u32(uint32_t v) { put(&v, 4); }
  void u64(uint64_t v) { put(&v, 8); }
  void f32(float v) { put(&v, 4); }
  void bytes(const std::vector<uint8_t>& v) { image_.bytes.insert(image_.bytes.end(), v.begin(), v.end()); }
  void tag(const char (&t)[5]) { put(t, 4); }
  // Every reserved word carries options_.skipped, so a test chooses what reserved words contain.
  void skipped() { u32(options_.skipped); }
  void boundary() {
    // Swapped reverses every boundary word, and Alternating reverses the 2nd, 4th and later ones
    // because the count is read before it is incremented; any other option writes 0x12345678
    // unchanged.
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
    // The characters follow the length with no terminator or padding.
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
  // Cluster and core values are ORed, so cluster 0x10000 with core 1 gives 0x10001.
  return static_cast<uint32_t>(static_cast<int32_t>(id.cluster)) | static_cast<uint32_t>(static_cast<int32_t>(id.core));
}

// Core and cluster spans: cores 1..4 and clusters 0x10000, 0x20000 as bits from the given positions.
uint32_t spanBits(const zft::CoreConfig& c, int core_bit, int cluster_bit) {
  uint32_t word = 0;
  // Core n sets bit core_bit + n - 1, and cluster 0x10000 or 0x20000 sets bit cluster_bit or
  // cluster_bit + 1; with positions 5 and 11, core 1 and cluster 0x10000 give 0x820.
  for (uint32_t core : c.cores) word |= 1u << (core_bit + core - 1);
  for (uint32_t cluster : c.clusters) word |= 1u << (cluster_bit + (cluster >> 16) - 1);
  return word;
}

// The trailing-zero count is the exact base-2 logarithm of a power of two, so 8 gives 3; zero
// gives 0.
uint32_t log2Of(uint32_t factor) { return factor == 0 ? 0 : static_cast<uint32_t>(std::countr_zero(factor)); }

uint32_t metadatumFlags(const zft::Metadatum& m) {
  // bit0 to bit4 take bits 0 to 4, the type starts at bit 5, and bit13 sits at bit 13.
  return m.bit0 | m.bit1 << 1 | m.bit2 << 2 | m.bit3 << 3 | m.bit4 << 4 | static_cast<uint32_t>(m.type) << 5 |
         static_cast<uint32_t>(m.bit13) << 13;
}

uint32_t sectionFlags(const zft::SectionBinary& s) {
  // bit0 and bit1 take bits 0 and 1, the type is cut to five bits at bits 2 to 6, and flags_high
  // starts at bit 8.
  return s.bit0 | s.bit1 << 1 | (s.type & 0x1f) << 2 | static_cast<uint32_t>(s.flags_high) << 8;
}

// Descriptions with data type 1, 2 or 3 end in a tail list; no other type writes one.
bool hasTail(uint8_t data_type) { return data_type >= 1 && data_type <= 3; }

}  // namespace

// Each record is its flag word, its size, its payload unless bit4 is set, a reserved word and a
// boundary. One more boundary closes the list, and the caller writes the count before it.
void ZftBuilder::writeMetadataList(Writer& w, const std::vector<ZftMetadatumSpec>& list, const std::string& label) {
  for (size_t i = 0; i < list.size(); ++i) {
    const ZftMetadatumSpec& m = list[i];
    w.u32(metadatumFlags(m.record));
    if (m.record.bit4) {
      // With bit4 set no payload follows, so the size is a plain word and is not listed as a
      // field.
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

// Writes the three maximum sequence sizes, the reshaped shape, the original shape and the current
// shape, in that order.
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

void writeTail(auto& w, const std::vector<zft::TailEntry>& entries, const std::string& label, int skipped = 2) {
  // Only the first list's length is stored, so an entry's three lists share one length;
  // RandomModel fills them equally.
  w.field32(label + " tail count", static_cast<uint32_t>(entries.size()));
  for (size_t e = 0; e < entries.size(); ++e) {
    const zft::TailEntry& entry = entries[e];
    w.field32(label + " tail entry " + std::to_string(e) + " length", static_cast<uint32_t>(entry.first.size()));
    for (const auto* list : {&entry.first, &entry.second, &entry.third}) {
      for (uint32_t v : *list) w.u32(v);
    }
    // Each entry ends in two reserved words, or in one for version 2.
    for (int i = 0; i < skipped; ++i) w.skipped();
  }
}

void writePlacementsV3(auto& w, const std::vector<zft::Placement>& list, const std::string& label) {
  w.field32(label + " placements count", static_cast<uint32_t>(list.size()));
  for (const zft::Placement& p : list) {
    w.u32(coreIdWord(p.core_config.core_id));
    // The mode keeps two bits, with core spans from bit 12 and cluster spans from bit 18.
    w.u32((p.core_config.core_mode & 0x3) | spanBits(p.core_config, 12, 18));
    // The flag takes bit 0 and the index takes six bits from bit 1, so indexes above 63 lose their
    // high bits.
    w.u32(p.flag | (p.index & 0x3f) << 1);
    w.skipped();
    w.u64(p.address);
  }
}

void writePlacementsV4(auto& w, const std::vector<zft::Placement>& list, const std::string& label) {
  w.field32(label + " placements count", static_cast<uint32_t>(list.size()));
  for (const zft::Placement& p : list) {
    w.u32(coreIdWord(p.core_config.core_id));
    // Version 4 and later give the mode four bits, which moves the spans to bits 5 and 11.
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
  // The data type has three bits here, so 15 is written as 7; for these versions RandomModel only
  // produces 0 to 6 and 15.
  const uint32_t data_type = d.data_type == 15 ? 7 : d.data_type;
  // per_channel_scale takes bit 0, the data type bits 1 to 3, and io_type starts at bit 4.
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
  // Here the data type takes four bits from bit 1, io_type starts at bit 5, and has_zero_points
  // sits at bit 13.
  w.u32(d.per_channel_scale | (d.data_type & 0xfu) << 1 | static_cast<uint32_t>(d.io_type) << 5 |
        static_cast<uint32_t>(d.has_zero_points) << 13);
  uint32_t b = (d.npu_data_type & 0xfu) << 15;
  // The NPU data type starts at bit 15 and each byte_list entry sets its own bit: byte list {0, 2}
  // with NPU type 2 gives 0x10005.
  for (uint8_t i : d.byte_list) b |= 1u << i;
  w.u32(b);
  writeShapeWords(w, d, label);
  // Only inputs carry the cache size word; outputs pass null.
  if (max_cache_size != nullptr) w.u32(*max_cache_size);
  for (float s : d.scales) w.f32(s);
  w.skipped();
  // Zero points are single bytes and are present only when flagged, while the reserved word
  // follows either way.
  if (d.has_zero_points) {
    for (int8_t z : d.zero_points) w.u8(static_cast<uint8_t>(z));
  }
  w.skipped();
  if (hasTail(d.data_type)) writeTail(w, d.tail_entries, label);
  w.boundary();
}

// Version 2 placements: form A (inputs, outputs) puts the address before the
// configuration word, form B (section binaries) after it.
uint32_t configWordV2(const zft::Placement& p) {
  // kind takes bits 0 and 1 and the flag takes bit 10. Each other core found in the table sets bit
  // 4 plus its position, so core 3 sets bit 6 and 0xfffe sets bit 9. Values missing from the table
  // set nothing.
  constexpr uint32_t kSelectable[] = {1, 2, 3, 4, 0xfffd, 0xfffe};
  uint32_t word = (p.kind & 0x3) | static_cast<uint32_t>(p.flag) << 10;
  for (uint32_t core : p.other_cores) {
    for (uint32_t i = 0; i < 6; ++i) {
      if (kSelectable[i] == core) word |= 1u << (4 + i);
    }
  }
  return word;
}

void writePlacementsV2(auto& w, const std::vector<zft::Placement>& list, const std::string& label, bool form_a) {
  w.field32(label + " placements count", static_cast<uint32_t>(list.size()));
  for (const zft::Placement& p : list) {
    w.u32(coreIdWord(p.core_id));
    if (form_a) {
      w.u64(p.address);
      w.u32(configWordV2(p));
    } else {
      w.u32(configWordV2(p));
      w.u64(p.address);
    }
  }
}

template <typename Description>
void writeDescriptionV2(auto& w, const Description& d, const std::string& label, bool has_reshape, bool has_data_type) {
  writePlacementsV2(w, d.placements, label, true);
  w.u32(d.original_height);
  w.u32(d.original_width);
  if (d.per_channel_scale) {
    w.field32(label + " original_channel", d.original_channel);
  } else {
    w.u32(d.original_channel);
  }
  for (uint32_t v : {d.height, d.width, d.channel}) w.u32(v);
  // has_reshape adds the reshaped shape after the current one.
  if (has_reshape) {
    for (uint32_t v : {d.reshaped_height, d.reshaped_width, d.reshaped_channel}) w.u32(v);
  }
  // Without a data-type field these bits are zero; otherwise 15 becomes 7 and other values are cut
  // to three bits.
  const uint32_t data_type = has_data_type ? (d.data_type == 15 ? 7u : (d.data_type & 0x7u)) : 0u;
  w.u32(d.per_channel_scale | data_type << 1);
  // Version 2 tails come before the scales and keep one reserved word per entry.
  if (has_data_type && hasTail(d.data_type)) writeTail(w, d.tail_entries, label, 1);
  for (float s : d.scales) w.f32(s);
  w.skipped();
  w.u32(0x12345678);
}

template <typename Description>
void writeDescriptionV5(auto& w, const Description& d, const std::string& label, bool with_limit) {
  w.string(label + " name", d.name);
  writePlacementsV4(w, d.placements, label);
  w.u64(d.word64);
  w.u32(d.per_channel_scale | (d.data_type & 0xfu) << 1 | static_cast<uint32_t>(d.io_type) << 5 |
        static_cast<uint32_t>(d.has_zero_points) << 13);
  uint32_t b = (d.npu_data_type & 0xfu) << 15;
  for (uint8_t i : d.byte_list) b |= 1u << i;
  w.u32(b);
  for (uint32_t v : {d.reshaped_height, d.reshaped_width, d.reshaped_channel, d.original_height, d.original_width}) {
    w.u32(v);
  }
  if (d.per_channel_scale) {
    w.field32(label + " original_channel", d.original_channel);
  } else {
    w.u32(d.original_channel);
  }
  for (uint32_t v : {d.height, d.width, d.channel}) w.u32(v);
  for (int32_t v : {d.sequence_index_height, d.sequence_index_width, d.sequence_index_channel}) {
    // An index of -1 is stored as 0xFFFFFFFF.
    w.u32(static_cast<uint32_t>(v));
  }
  if (with_limit) w.u32(d.sequence_limit);
  for (float s : d.scales) w.f32(s);
  w.skipped();
  if (d.has_zero_points) {
    for (int8_t z : d.zero_points) w.u8(static_cast<uint8_t>(z));
  }
  w.skipped();
  if (hasTail(d.data_type)) writeTail(w, d.tail_entries, label);
  w.boundary();
}

// The map is walked in key order, so tensor indexes go out ascending. Each key is followed by its
// axis count and axes. Each axis is closed by a boundary and each key's list by another, but the
// map itself has no closing word.
void writeAxisList(auto& w, const std::map<int, std::vector<zft::SequenceLengthAxis>>& axes, const std::string& label) {
  w.field32(label + " count", static_cast<uint32_t>(axes.size()));
  for (const auto& [key, list] : axes) {
    w.u32(static_cast<uint32_t>(key));
    w.field32(label + " " + std::to_string(key) + " axis count", static_cast<uint32_t>(list.size()));
    for (const zft::SequenceLengthAxis& a : list) {
      // The source fills the low byte, and the axis takes four bits from bit 8.
      w.u32(a.source | (a.axis & 0xfu) << 8);
      w.f32(a.factor);
      w.f32(a.offset);
      w.boundary();
    }
    w.boundary();
  }
}

void writeIndexList(auto& w, const std::vector<int>& list, const std::string& label) {
  w.field32(label + " count", static_cast<uint32_t>(list.size()));
  // Indexes are cast to unsigned words, and one reserved word closes the list.
  for (int v : list) w.u32(static_cast<uint32_t>(v));
  w.skipped();
}

void writeRelocations(auto& w, const std::vector<zft::RelocationInfo>& list, const std::string& label) {
  // Each relocation holds counted lists of blocks, of addresses with three ref counts each, and of
  // extra addresses. These are followed by a word with core_mode in bits 0 to 3 and group in bits
  // 4 to 7. A boundary closes the whole section.
  w.tag("@RLC");
  w.field32(label + " relocation count", static_cast<uint32_t>(list.size()));
  for (size_t r = 0; r < list.size(); ++r) {
    const zft::RelocationInfo& info = list[r];
    const std::string name = label + " relocation " + std::to_string(r);
    w.field32(name + " block count", static_cast<uint32_t>(info.blocks.size()));
    for (const auto& [address, block] : info.blocks) {
      // The map key is written as the block's address.
      w.u64(address);
      w.u64(block.size);
      // Block kinds keep five bits.
      w.u32(block.kind & 0x1fu);
      w.boundary();
    }
    w.field32(name + " address count", static_cast<uint32_t>(info.addresses.size()));
    for (const auto& [address, refs] : info.addresses) {
      w.u64(address);
      int set = 0;
      for (const auto* values : {&refs.refs0, &refs.refs1, &refs.refs2}) {
        w.field32(name + " address " + std::to_string(address) + " refs" + std::to_string(set++) + " count",
                  static_cast<uint32_t>(values->size()));
        for (uint32_t v : *values) w.u32(v);
      }
      w.boundary();
    }
    w.field32(name + " extra address count", static_cast<uint32_t>(info.extra_addresses.size()));
    for (uint64_t a : info.extra_addresses) w.u64(a);
    w.u32((info.core_mode & 0xfu) | (info.group & 0xfu) << 4);
  }
  w.boundary();
}

// "@BIN" of versions 3 to 7: flags, placements, size (4 bytes in version 3, 8
// later), payload, reserved word and boundary of every record.
void writeSectionBinaries(auto& w, const std::vector<ZftSectionBinarySpec>& list, const std::string& label, bool wide) {
  w.tag("@BIN");
  w.field32(label + " binaries count", static_cast<uint32_t>(list.size()));
  for (size_t s = 0; s < list.size(); ++s) {
    const ZftSectionBinarySpec& spec = list[s];
    const std::string name = label + " binary " + std::to_string(s);
    w.u32(sectionFlags(spec.record));
    if (wide) {
      writePlacementsV4(w, spec.record.placements, name);
    } else {
      writePlacementsV3(w, spec.record.placements, name);
    }
    const std::string size_label = name + " size";
    // A set bit0 means no payload follows and the size is a plain word. Otherwise the size is a
    // listed field, eight bytes wide from version 4, and the payload follows it.
    if (spec.record.bit0 && wide) {
      w.u64(spec.record.size);
    } else if (spec.record.bit0) {
      // The narrow form keeps only the low 32 bits of the size.
      w.u32(static_cast<uint32_t>(spec.record.size));
    } else if (wide) {
      w.field64(size_label, spec.record.size);
    } else {
      w.field32(size_label, static_cast<uint32_t>(spec.record.size));
    }
    if (!spec.record.bit0) w.bytes(spec.payload);
    w.skipped();
    w.boundary();
  }
  w.boundary();
}

}  // namespace

// Version 3 bundles hold @CRE core records with mode, factors and three parameters, then @IPT and
// @OPT descriptions, then section binaries with 4-byte sizes.
void ZftBuilder::writeBundleV3(Writer& w, const ZftBundleSpec& bundle, const std::string& label) {
  w.tag("@CRE");
  w.field32(label + " cores count", static_cast<uint32_t>(bundle.cores.size()));
  for (const zft::CoreConfig& c : bundle.cores) {
    w.u32(coreIdWord(c.core_id));
    // Mode 15 is stored as 3 and other modes keep two bits; RandomModel reverses this mapping when
    // it turns a drawn 3 into 15.
    const uint32_t mode = c.core_mode == 15 ? 3 : (c.core_mode & 0x3);
    // Factor exponents sit at bits 2 and 6, flag10 at bit 10, and spans from bits 12 and 18.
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
  writeSectionBinaries(w, bundle.section_binaries, label, /*wide=*/false);
}

void ZftBuilder::writeBundleV4(Writer& w, const ZftBundleSpec& bundle, const std::string& label) {
  w.tag("@CRE");
  w.field32(label + " cores count", static_cast<uint32_t>(bundle.cores.size()));
  for (const zft::CoreConfig& c : bundle.cores) {
    w.u32(coreIdWord(c.core_id));
    // From version 4 a core record is just its id and one mode-and-span word.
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
  writeSectionBinaries(w, bundle.section_binaries, label, /*wide=*/true);
  // @RMI lists a type and an id per rmem id.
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
    // Version 4 cache records begin with a reserved word, followed by placements and a 64-bit
    // size.
    w.skipped();
    writePlacementsV4(w, c.placements, label + " cache " + std::to_string(i));
    w.u64(c.size);
    w.boundary();
  }
  w.boundary();
}

// Version 2 has no section tags or bundle index. Lists are separated by reserved words, records
// end in the literal boundary word, and the bundle ends in 0xDEADBEEF.
void ZftBuilder::writeBundleV2(Writer& w, const ZftBundleSpec& bundle, const std::string& label, uint32_t minor) {
  w.tag("@CRE");
  w.field32(label + " cores count", static_cast<uint32_t>(bundle.cores.size()));
  for (const zft::CoreConfig& c : bundle.cores) {
    w.u32(coreIdWord(c.core_id));
    // Here the three parameters come before the configuration word, which has no spans.
    w.u64(c.param0);
    w.u64(c.param1);
    w.u64(c.param2);
    const uint32_t mode = c.core_mode == 15 ? 3 : (c.core_mode & 0x3);
    w.u32(mode | log2Of(c.factor0) << 2 | log2Of(c.factor1) << 6 | static_cast<uint32_t>(c.flag10) << 10);
    w.u32(0x12345678);
  }
  w.skipped();
  w.field32(label + " inputs count", static_cast<uint32_t>(bundle.inputs.size()));
  for (size_t i = 0; i < bundle.inputs.size(); ++i) {
    // Inputs carry reshape and data type only in minor 2, while outputs always carry reshape and
    // carry data type from minor 1; RandomModel's description follows the same rule.
    writeDescriptionV2(w, bundle.inputs[i], label + " input " + std::to_string(i), minor == 2, minor == 2);
  }
  w.skipped();
  w.field32(label + " outputs count", static_cast<uint32_t>(bundle.outputs.size()));
  for (size_t i = 0; i < bundle.outputs.size(); ++i) {
    writeDescriptionV2(w, bundle.outputs[i], label + " output " + std::to_string(i), true, minor >= 1);
  }
  w.skipped();
  w.field32(label + " binaries count", static_cast<uint32_t>(bundle.section_binaries.size()));
  for (size_t s = 0; s < bundle.section_binaries.size(); ++s) {
    const ZftSectionBinarySpec& spec = bundle.section_binaries[s];
    const std::string name = label + " binary " + std::to_string(s);
    writePlacementsV2(w, spec.record.placements, name, false);
    // This flag word has no flags_high part.
    w.u32(spec.record.bit0 | spec.record.bit1 << 1 | (spec.record.type & 0x1f) << 2);
    if (spec.record.bit0) {
      w.u32(static_cast<uint32_t>(spec.record.size));
    } else {
      w.field32(name + " size", static_cast<uint32_t>(spec.record.size));
      w.bytes(spec.payload);
    }
    w.skipped();
    w.u32(0x12345678);
  }
  w.skipped();
  w.field32(label + " metadata count", static_cast<uint32_t>(bundle.metadata.size()));
  for (size_t i = 0; i < bundle.metadata.size(); ++i) {
    const ZftMetadatumSpec& m = bundle.metadata[i];
    // Version 2 metadata have three flags and always a size field and a payload.
    w.u32(m.record.bit0 | m.record.bit1 << 1 | m.record.bit2 << 2);
    w.field32(label + " metadatum " + std::to_string(i) + " size", m.record.size);
    w.bytes(m.payload);
    w.skipped();
    w.u32(0x12345678);
  }
  w.u32(0xDEADBEEF);
}

void ZftBuilder::writeBundleV5(Writer& w, const ZftBundleSpec& bundle, const std::string& label, uint32_t version) {
  // Version 6 and later add the sequence limit, the maximum batch size and the batched cache
  // layout.
  const bool v6 = version >= 0x60000;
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
    writeDescriptionV5(w, bundle.inputs[i], label + " input " + std::to_string(i), v6);
  }
  w.boundary();
  w.tag("@OPT");
  w.field32(label + " outputs count", static_cast<uint32_t>(bundle.outputs.size()));
  for (size_t i = 0; i < bundle.outputs.size(); ++i) {
    writeDescriptionV5(w, bundle.outputs[i], label + " output " + std::to_string(i), v6);
  }
  w.boundary();
  w.tag("@SQL");
  w.field32(label + " sequence lengths count", static_cast<uint32_t>(bundle.sequence_lengths.size()));
  for (size_t k = 0; k < bundle.sequence_lengths.size(); ++k) {
    const zft::SequenceLength& q = bundle.sequence_lengths[k];
    const std::string name = label + " sequence " + std::to_string(k);
    w.string(name + " name", q.name);
    // The type takes the low byte and cached sits at bit 8.
    w.u32(q.type | static_cast<uint32_t>(q.cached) << 8);
    w.u32(q.max_sequence_length);
    w.u32(q.max_cache_size);
    w.u32(q.fourth_value);
    if (v6) w.u32(q.max_batch_size);
    writeAxisList(w, q.inputs, name + " inputs");
    writeAxisList(w, q.outputs, name + " outputs");
    writeIndexList(w, q.sequence_rmem_indexes, name + " rmem indexes");
    writeIndexList(w, q.cache_rmem_indexes, name + " cache rmem indexes");
    w.boundary();
  }
  w.boundary();
  writeSectionBinaries(w, bundle.section_binaries, label, /*wide=*/true);
  w.tag("@RMI");
  w.field32(label + " rmem ids count", static_cast<uint32_t>(bundle.rmem_ids.size()));
  for (const zft::RmemId& r : bundle.rmem_ids) {
    w.u32(r.type);
    w.u32(r.id);
    // Version 5 rmem ids add a factor and an offset to version 4's type and id.
    w.f32(r.factor);
    w.f32(r.offset);
    w.boundary();
  }
  w.boundary();
  w.tag("@CAD");
  w.field32(label + " cache designations count", static_cast<uint32_t>(bundle.cache_designations.size()));
  for (size_t i = 0; i < bundle.cache_designations.size(); ++i) {
    const zft::CacheDesignation& c = bundle.cache_designations[i];
    const std::string name = label + " cache " + std::to_string(i);
    if (v6) {
      // Version 6 cache records hold a four-bit type, the name and the size, then counted batches,
      // each with its placements, a reserved word and its index.
      w.u32(c.cache_type & 0xfu);
      w.string(name + " name", c.name);
      w.u64(c.size);
      w.field32(name + " batch count", static_cast<uint32_t>(c.batches.size()));
      for (size_t k = 0; k < c.batches.size(); ++k) {
        writePlacementsV4(w, c.batches[k].placements, name + " batch " + std::to_string(k));
        w.skipped();
        w.u32(c.batches[k].batch_index);
      }
    } else {
      w.skipped();
      writePlacementsV4(w, c.placements, name);
      w.u64(c.size);
    }
    w.boundary();
  }
  w.boundary();
  // Relocations exist only from 0x70000.
  if (version >= 0x70000) writeRelocations(w, bundle.relocation_info, label);
}

ZftImage ZftBuilder::build(const ZftDescription& d) {
  // Versions outside kZftVersions are rejected before any byte is written.
  if (std::find(std::begin(kZftVersions), std::end(kZftVersions), d.version) == std::end(kZftVersions)) {
    throw std::invalid_argument("ZftBuilder: unsupported version");
  }
  const uint32_t major = d.version >> 16;
  ZftImage image;
  Writer w(image, options_);
  w.tag(".ZFT");
  w.u32(d.version);
  w.u32(d.target_device);
  w.u32(d.header_word3);
  if (major >= 6) w.u32(d.header_word4);
  // Tag, version, target and word 3 take 16 bytes, so the checksum slot is at offset 16. It is at
  // 20 when word 4 is present in majors 6 and 7, which is where fixChecksum looks.
  w.u32(0);  // checksum, set at the end
  // Version 2 has no properties, file metadata, executor section or per-bundle @MTA, so it returns
  // after its bundles.
  if (major == 2) {
    w.tag("@BDY");
    w.field32("bundle count", static_cast<uint32_t>(d.bundles.size()));
    for (size_t b = 0; b < d.bundles.size(); ++b) {
      // The minor version is the low 16 bits.
      writeBundleV2(w, d.bundles[b], fmt::format("bundle {}", b), d.version & 0xffff);
    }
    fixChecksum(image.bytes);
    return image;
  }
  if (major == 7) {
    w.field32("property count", static_cast<uint32_t>(d.properties.size()));
    for (const auto& [key, value] : d.properties) {
      w.string("property " + key + " key", key);
      // Values are cut or zero-padded to exactly 8 bytes.
      std::string eight = value;
      eight.resize(8, '\0');
      w.bytes(std::vector<uint8_t>(eight.begin(), eight.end()));
    }
  }
  w.tag("@MMA");
  w.field32("file metadata count", static_cast<uint32_t>(d.metadata.size()));
  writeMetadataList(w, d.metadata, "file");
  // From 0x70001 the @GCX section is always written, even with an empty executor and ABI.
  if (d.version >= 0x70001) {
    const ZftGcExecutorSpec& g = d.gc_executor;
    w.tag("@GCX");
    w.u32(g.properties_word);
    w.field32("gc executor size", static_cast<uint32_t>(g.executor.size()));
    w.bytes(g.executor);
    w.skipped();
    w.field32("gc abi size", static_cast<uint32_t>(g.abi.size()));
    w.bytes(g.abi);
    w.skipped();
    w.boundary();
  }
  w.tag("@BDY");
  w.field32("bundle count", static_cast<uint32_t>(d.bundles.size()));
  for (size_t b = 0; b < d.bundles.size(); ++b) {
    const ZftBundleSpec& bundle = d.bundles[b];
    const std::string label = fmt::format("bundle {}", b);
    w.tag("@MTA");
    // The metadata count and the bundle index come before the list itself.
    w.field32(label + " metadata count", static_cast<uint32_t>(bundle.metadata.size()));
    w.u32(bundle.index);
    writeMetadataList(w, bundle.metadata, label);
    if (major == 3) {
      writeBundleV3(w, bundle, label);
    } else if (major == 4) {
      writeBundleV4(w, bundle, label);
    } else {
      writeBundleV5(w, bundle, label, d.version);
    }
    w.boundary();
  }
  fixChecksum(image.bytes);
  return image;
}

void fixChecksum(std::vector<uint8_t>& bytes) {
  // Images too short to hold the version or the checksum slot are returned unchanged.
  if (bytes.size() < 8) return;
  uint32_t version = 0;
  std::memcpy(&version, bytes.data() + 4, 4);
  const uint32_t major = version >> 16;
  const size_t at = (major == 6 || major == 7) ? 20 : 16;
  if (bytes.size() < at + 4) return;
  // The slot is zeroed before summing, so the stored value is the 32-bit wrapping sum of every
  // other byte. Calling this again after editing the image yields a matching sum.
  std::memset(bytes.data() + at, 0, 4);
  uint32_t sum = 0;
  for (uint8_t b : bytes) sum += b;
  std::memcpy(bytes.data() + at, &sum, 4);
}

std::vector<uint8_t> fixturePayload(const std::string& tag, size_t length) {
  std::vector<uint8_t> out(length);
  // The tag repeats cyclically: tag "ab" with length 5 gives "ababa".
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(tag[i % tag.size()]);
  return out;
}

namespace {

// Generates descriptions whose values fit each version's encoding. Values come from an mt19937
// seeded by the caller or, in all-fields mode, from a counter, so that result depends only on the
// version.
class RandomModel {
 public:
  RandomModel(uint32_t seed, uint32_t version, bool all_fields = false)
      : rng_(seed), version_(version), major_(version >> 16), minor_(version & 0xffff), all_fields_(all_fields) {}

  ZftDescription make() {
    ZftDescription d;
    d.version = version_;
    d.target_device = word();
    d.header_word3 = word();
    if (major_ >= 6) d.header_word4 = word();
    if (major_ == 7) {
      for (uint32_t i = upTo(2); i > 0; --i) d.properties.emplace_back(fmt::format("key{}", i), bytes8());
    }
    if (major_ != 2) d.metadata = metadata("file", upTo(2));
    if (version_ >= 0x70001 && coin()) {
      d.gc_executor.properties_word = 1 | (word() & ~1u);
      d.gc_executor.executor = fixturePayload("FIXTURE gcx", 1 + upTo(40));
      if (coin()) d.gc_executor.abi = fixturePayload("FIXTURE abi", upTo(20));
    }
    const uint32_t bundles = 1 + upTo(1);
    for (uint32_t b = 0; b < bundles; ++b) d.bundles.push_back(bundle(b));
    return d;
  }

 private:
  // In all-fields mode every word is new, every list holds two or more entries
  // (one only where the format allows no more) and every flag is set.
  uint32_t word() {
    // The counter makes the first word 0xA0010101, the second 0xA0020202, and so on.
    if (all_fields_) return 0xA0000000u + ++counter_ * 0x00010101u;
    return static_cast<uint32_t>(rng_());
  }
  uint64_t word64() { return (static_cast<uint64_t>(word()) << 32) | word(); }
  uint32_t upTo(uint32_t n) {
    if (all_fields_) return std::min(n, 2u);
    // Random draws are uniform over 0 to n inclusive, so coin is a fair flip and upTo(3) == 0 has
    // a one-in-four chance.
    return std::uniform_int_distribution<uint32_t>(0, n)(rng_);
  }
  bool coin() { return upTo(1) == 1; }
  std::string bytes8() {
    std::string value(8, '\0');
    // Random mode makes about a quarter of the bytes zero; all-fields mode never does, since
    // upTo(3) gives 2 there.
    for (char& c : value) c = static_cast<char>(upTo(3) == 0 ? 0 : word());
    return value;
  }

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
      // Version 2 metadata carry only three flags, so the other fields keep their defaults.
      if (major_ != 2) {
        m.bit3 = coin();
        m.bit4 = upTo(3) == 0;
        m.bit13 = coin();
        m.type = static_cast<uint8_t>(word());
      }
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

  CoreId coreId() {
    static constexpr uint32_t kCores[] = {1, 2, 3, 4, 0xfffd, 0xfffe};
    // Version 2 draws from the same six core values that configWordV2's table holds; later
    // versions use cores 1 to 4.
    const uint32_t core = major_ == 2 ? kCores[upTo(5)] : 1 + upTo(3);
    return CoreId{static_cast<Cluster>(coin() ? 0x10000 : 0x20000), static_cast<Core>(core)};
  }

  zft::Placement placementV2() {
    static constexpr uint32_t kCores[] = {1, 2, 3, 4, 0xfffd, 0xfffe};
    zft::Placement p;
    p.core_id = coreId();
    p.kind = upTo(3);
    p.flag = coin();
    for (uint32_t core : kCores) {
      // A placement never lists its own core among the others.
      if (core != static_cast<uint32_t>(p.core_id.core) && coin()) p.other_cores.push_back(core);
    }
    p.address = word64();
    p.core_config.core_id = p.core_id;
    p.core_config.core_mode = p.kind;
    p.core_config.cores = p.other_cores;
    return p;
  }

  std::vector<zft::Placement> placements() {
    std::vector<zft::Placement> list(upTo(2));
    for (zft::Placement& p : list) {
      if (major_ == 2) {
        p = placementV2();
        continue;
      }
      p.core_config.core_id = coreId();
      // Mode ranges match the two-bit and four-bit mode fields of the version 3 and version 4
      // placement words, and the index fits six bits.
      p.core_config.core_mode = major_ >= 4 ? upTo(15) : upTo(3);
      span(p.core_config);
      p.flag = coin();
      p.index = upTo(63);
      p.address = word64();
    }
    return list;
  }

  std::vector<zft::TailEntry> tail() {
    std::vector<zft::TailEntry> entries(upTo(2));
    for (zft::TailEntry& e : entries) {
      // All three lists share one length m, since writeTail stores only the first list's length.
      const uint32_t m = upTo(3);
      for (auto* list : {&e.first, &e.second, &e.third}) {
        for (uint32_t i = 0; i < m; ++i) list->push_back(word());
      }
    }
    return entries;
  }

  // Fills the fields shared by inputs and outputs; returns the sequence axis chosen, or 3 for none.
  template <typename Description>
  uint8_t description(Description& d, const std::string& name, bool is_input) {
    d.placements = placements();
    d.per_channel_scale = coin();
    if (major_ == 2) {
      // The same minor-version rule as in writeBundleV2 decides whether inputs and outputs get a
      // data type.
      const bool has_data_type = is_input ? minor_ == 2 : minor_ >= 1;
      const uint8_t raw = has_data_type ? static_cast<uint8_t>(upTo(7)) : 0;
      // Raw 7 becomes 15, which the three-bit writers turn back into 7.
      d.data_type = raw == 7 ? 15 : raw;
      d.io_type = 0;
      // Versions without a second flag word get a fixed byte list and NPU type.
      d.byte_list = {0, 2};
      d.npu_data_type = 2;
    } else {
      d.name = coin() ? name : std::string();
      d.word64 = word64();
      d.io_type = static_cast<uint8_t>(word());
    }
    if (major_ >= 4) {
      d.data_type = static_cast<uint8_t>(upTo(15));
      d.has_zero_points = coin();
      for (uint8_t i = 0; i < 15; ++i) {
        if (coin()) d.byte_list.push_back(i);
      }
      d.npu_data_type = static_cast<uint8_t>(upTo(15));
    } else if (major_ == 3) {
      const uint8_t raw = static_cast<uint8_t>(upTo(7));
      d.data_type = raw == 7 ? 15 : raw;
      d.byte_list = {0, 2};
      d.npu_data_type = 2;
    }
    for (uint32_t* v : {&d.reshaped_height, &d.reshaped_width, &d.reshaped_channel, &d.original_height,
                        &d.original_width, &d.height, &d.width, &d.channel}) {
      *v = word();
    }
    // original_channel, 0 to 4, sets the scale count. 0 gives none, per-channel scaling gives one
    // scale per channel, and otherwise there is one. So 3 channels with per-channel scaling give 3
    // scales.
    d.original_channel = upTo(4);
    // Version 2 inputs before minor 2 write no reshape words, so their reshaped shape is tied to
    // the original.
    if (major_ == 2 && is_input && minor_ < 2) {
      d.reshaped_height = d.original_height;
      d.reshaped_width = d.original_width;
      d.reshaped_channel = d.original_channel;
    }
    const uint32_t scales = d.original_channel == 0 ? 0 : (d.per_channel_scale ? d.original_channel : 1);
    for (uint32_t i = 0; i < scales; ++i) d.scales.push_back(anyFloat());
    // There is one zero point per scale, and each is zero unless has_zero_points is set.
    d.zero_points.assign(scales, 0);
    if (d.has_zero_points) {
      for (int8_t& z : d.zero_points) z = static_cast<int8_t>(word());
    }
    if (d.data_type >= 1 && d.data_type <= 3) d.tail_entries = tail();
    // Only writeDescriptionV5, from version 6, writes the limit.
    if (major_ >= 6) d.sequence_limit = word();
    // Only versions 3 and 4 store maximum sequence sizes, so only they pick an axis; the others
    // return 3.
    if (major_ != 3 && major_ != 4) return 3;
    const uint8_t axis = static_cast<uint8_t>(upTo(3));
    if (axis < 3) {
      // The maximum on the chosen axis gets 1 to 1000, and the other two keep their defaults.
      uint32_t* maxima[] = {&d.max_sequence_height, &d.max_sequence_width, &d.max_sequence_channel};
      *maxima[axis] = 1 + upTo(1000);
    }
    return axis;
  }

  // axis must be 0, 1 or 2.
  static void setIndex(auto& d, uint8_t axis, int32_t index) {
    int32_t* indexes[] = {&d.sequence_index_height, &d.sequence_index_width, &d.sequence_index_channel};
    *indexes[axis] = index;
  }

  std::map<int, std::vector<zft::SequenceLengthAxis>> axisMap(size_t tensors) {
    std::map<int, std::vector<zft::SequenceLengthAxis>> axes;
    // With no tensors the map stays empty, which also keeps tensors - 1 from wrapping.
    for (uint32_t n = upTo(2); n > 0 && tensors > 0; --n) {
      // Keys are tensor indexes below the count; a key drawn twice has its list cleared and
      // refilled instead of extended.
      auto& list = axes[static_cast<int>(upTo(static_cast<uint32_t>(tensors - 1)))];
      list.clear();
      for (uint32_t a = upTo(2); a > 0; --a) {
        list.push_back(zft::SequenceLengthAxis{static_cast<uint8_t>(upTo(255)), static_cast<uint8_t>(upTo(15)),
                                               anyFloat(), anyFloat()});
      }
    }
    return axes;
  }

  std::vector<int> indexList(size_t count) {
    std::vector<int> list;
    // Each index is below count, and nothing is drawn when count is 0.
    for (uint32_t n = upTo(2); n > 0 && count > 0; --n) list.push_back(static_cast<int>(upTo(count - 1)));
    return list;
  }

  // Stored sequence lengths of versions 5 to 7, with indexes that point inside their lists.
  void storedSequences(ZftBundleSpec& spec) {
    // In versions 5 to 7 description picks no axis, so these lists start empty and are built here
    // from scratch.
    spec.rmem_ids.resize(upTo(3));
    for (zft::RmemId& r : spec.rmem_ids) r = zft::RmemId{static_cast<uint8_t>(word()), word(), anyFloat(), anyFloat()};
    spec.sequence_lengths.resize(upTo(2));
    for (size_t k = 0; k < spec.sequence_lengths.size(); ++k) {
      zft::SequenceLength& q = spec.sequence_lengths[k];
      q.name = coin() ? fmt::format("seq{}", k) : std::string();
      q.type = static_cast<uint8_t>(word());
      q.cached = coin();
      q.max_sequence_length = word();
      q.max_cache_size = word();
      q.fourth_value = word();
      if (major_ >= 6) q.max_batch_size = word();
      q.inputs = axisMap(spec.inputs.size());
      q.outputs = axisMap(spec.outputs.size());
      q.sequence_rmem_indexes = indexList(spec.rmem_ids.size());
      q.cache_rmem_indexes = indexList(spec.rmem_ids.size());
    }
    const auto pick = [&]() {
      // Values range from -1 to the count minus 1, with -1 meaning no sequence; with two sequences
      // the value is -1, 0 or 1.
      return static_cast<int32_t>(upTo(static_cast<uint32_t>(spec.sequence_lengths.size()))) - 1;
    };
    for (zft::Input& d : spec.inputs) {
      d.sequence_index_height = pick();
      d.sequence_index_width = pick();
      d.sequence_index_channel = pick();
    }
    for (zft::Output& d : spec.outputs) {
      d.sequence_index_height = pick();
      d.sequence_index_width = pick();
      d.sequence_index_channel = pick();
    }
  }

  std::vector<zft::CacheDesignation> caches() {
    std::vector<zft::CacheDesignation> list(upTo(2));
    for (size_t i = 0; i < list.size(); ++i) {
      zft::CacheDesignation& c = list[i];
      c.size = word64();
      if (major_ >= 6) {
        c.cache_type = static_cast<uint8_t>(upTo(15));
        c.name = coin() ? fmt::format("cache{}", i) : std::string();
        c.batches.resize(upTo(2));
        for (zft::CacheBatch& batch : c.batches) {
          batch.batch_index = word();
          batch.placements = placements();
        }
      } else {
        // Below version 6 the placements also appear as one batch holding the same placements.
        c.placements = placements();
        c.cache_type = 0;
        c.batches = {zft::CacheBatch{0, c.placements}};
      }
    }
    return list;
  }

  std::vector<zft::RelocationInfo> relocations() {
    std::vector<zft::RelocationInfo> list(upTo(2));
    for (zft::RelocationInfo& r : list) {
      for (uint32_t n = upTo(2); n > 0; --n) {
        // Shifting right keeps addresses below 2^63.
        const uint64_t address = word64() >> 1;
        r.blocks[address] = zft::RelocationBlock{address, word() & 0xffffffu, static_cast<uint8_t>(upTo(31))};
      }
      for (uint32_t n = upTo(2); n > 0; --n) {
        zft::RelocationAddress& a = r.addresses[word64()];
        for (auto* set : {&a.refs0, &a.refs1, &a.refs2}) {
          // Refs are drawn from 0 to 50.
          for (uint32_t k = upTo(3); k > 0; --k) set->insert(upTo(50));
        }
      }
      for (uint32_t n = upTo(2); n > 0; --n) r.extra_addresses.push_back(word64());
      r.core_mode = upTo(15);
      r.group = static_cast<uint8_t>(upTo(15));
    }
    return list;
  }

  ZftBundleSpec bundle(uint32_t b) {
    ZftBundleSpec spec;
    // Version 2 writes no bundle index, so the index is 0 there.
    spec.index = major_ == 2 ? 0 : word();
    spec.metadata = metadata(major_ == 2 ? fmt::format("v2 b{}", b) : fmt::format("b{}", b), upTo(2));
    spec.cores.resize(1 + upTo(1));
    for (zft::CoreConfig& c : spec.cores) {
      c.core_id = coreId();
      if (major_ >= 4) {
        span(c);
        c.core_mode = upTo(15);
      } else {
        if (major_ == 3) span(c);
        const uint32_t mode = upTo(3);
        // A drawn 3 becomes 15, which the version 2 and 3 writers store as 3.
        c.core_mode = mode == 3 ? 15 : mode;
        c.param0 = word();
        c.param1 = word64();
        c.param2 = word();
        // Factors are powers of two from 1 to 32768, so log2Of gives back an exponent from 0 to 15
        // that fits four bits.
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
      const uint8_t axis = description(input, fmt::format("in{}", i), true);
      // Only version 4 writes a cache size for inputs; when the size is zero the sequence below is
      // marked uncached.
      if (major_ == 4) input.max_cache_size = coin() ? word() : 0;
      if (axis == 3) continue;
      zft::SequenceLength sequence;
      sequence.type = 0;
      sequence.cached = input.max_cache_size != 0;
      sequence.max_sequence_length = axis == 0   ? input.max_sequence_height
                                     : axis == 1 ? input.max_sequence_width
                                                 : input.max_sequence_channel;
      sequence.max_cache_size = input.max_cache_size;
      sequence.inputs[static_cast<int>(i)] = {zft::SequenceLengthAxis{0, axis, 1.0f, 0.0f}};
      // The input's index on its axis names the sequence about to be appended.
      setIndex(input, axis, static_cast<int32_t>(spec.sequence_lengths.size()));
      spec.sequence_lengths.push_back(sequence);
      sequence_axes.push_back(axis);
    }
    spec.outputs.resize(1 + upTo(1));
    for (size_t o = 0; o < spec.outputs.size(); ++o) {
      zft::Output& output = spec.outputs[o];
      const uint8_t axis = description(output, fmt::format("out{}", o), false);
      if (axis == 3) continue;
      // An output joins the first sequence on its axis, and keeps no index if there is none.
      for (size_t k = 0; k < sequence_axes.size(); ++k) {
        if (sequence_axes[k] != axis) continue;
        spec.sequence_lengths[k].outputs[static_cast<int>(o)] = {zft::SequenceLengthAxis{0, axis, 1.0f, 0.0f}};
        setIndex(output, axis, static_cast<int32_t>(k));
        break;
      }
    }
    if (major_ >= 5) storedSequences(spec);
    spec.section_binaries.resize(1 + upTo(2));
    for (size_t s = 0; s < spec.section_binaries.size(); ++s) {
      ZftSectionBinarySpec& bin = spec.section_binaries[s];
      // About one binary in four has bit0 set and no payload; its size is then a bare word, 64-bit
      // from version 4.
      bin.record.bit0 = upTo(3) == 0;
      bin.record.bit1 = coin();
      bin.record.type = upTo(31);
      if (major_ != 2) bin.record.flags_high = static_cast<uint8_t>(word());
      bin.record.placements = placements();
      if (bin.record.bit0) {
        bin.record.size = major_ >= 4 ? word64() : word();
      } else {
        bin.payload = fixturePayload(fmt::format("FIXTURE b{} s{}", b, s), upTo(300));
        bin.record.size = bin.payload.size();
      }
    }
    // Version 4 stores no sequence section, so each rmem id of type 1 is listed in every
    // sequence's sequence indexes and each of type 2 in every sequence's cache indexes.
    if (major_ == 4) {
      spec.rmem_ids.resize(upTo(3));
      for (size_t r = 0; r < spec.rmem_ids.size(); ++r) {
        spec.rmem_ids[r].type = static_cast<uint8_t>(upTo(4));
        spec.rmem_ids[r].id = word();
        for (zft::SequenceLength& sequence : spec.sequence_lengths) {
          if (spec.rmem_ids[r].type == 1) sequence.sequence_rmem_indexes.push_back(static_cast<int>(r));
          if (spec.rmem_ids[r].type == 2) sequence.cache_rmem_indexes.push_back(static_cast<int>(r));
        }
      }
    }
    if (major_ >= 4) spec.cache_designations = caches();
    if (major_ == 7) spec.relocation_info = relocations();
    return spec;
  }

  std::mt19937 rng_;
  uint32_t version_;
  uint32_t major_;
  uint32_t minor_;
  bool all_fields_;
  uint32_t counter_ = 0;
};

}  // namespace

ZftDescription randomModel(uint32_t seed, uint32_t version) {
  if (std::find(std::begin(kZftVersions), std::end(kZftVersions), version) == std::end(kZftVersions)) {
    throw std::invalid_argument("randomModel: unsupported version");
  }
  return RandomModel(seed, version).make();
}

ZftDescription allFieldsModel(uint32_t version, uint32_t target_device) {
  if (std::find(std::begin(kZftVersions), std::end(kZftVersions), version) == std::end(kZftVersions)) {
    throw std::invalid_argument("allFieldsModel: unsupported version");
  }
  // All-fields mode draws nothing from the generator, so seed 0 has no effect; only the target
  // device is replaced afterwards.
  ZftDescription d = RandomModel(0, version, true).make();
  d.target_device = target_device;
  return d;
}

ZftDescription minimalModel(uint32_t version, uint32_t target_device) {
  if (version != 0x60000 && version != 0x70000 && version != 0x70001) {
    throw std::invalid_argument("minimalModel: versions 0x60000, 0x70000 and 0x70001 only");
  }
  ZftDescription d;
  d.version = version;
  d.target_device = target_device;
  ZftBundleSpec b;
  b.index = 0;
  zft::CoreConfig core;  // core word 0x10001, configuration word 0x820: Single on Core0 of Cluster0
  core.core_id = CoreId{Cluster::Cluster0, Core::Core0};
  core.core_mode = 0;
  core.cores = {1};
  core.clusters = {0x10000};
  b.cores = {core};
  const auto placement = [&](uint64_t address) {
    zft::Placement p;
    p.core_config = core;
    p.flag = 1;  // placement word 1: absolute
    p.index = 0;
    p.address = address;
    return p;
  };
  const auto fill = [&](auto& io, const char* name, uint64_t address) {
    io.name = name;
    io.placements = {placement(address)};
    io.data_type = 0;  // flag word A 0
    io.io_type = 0;
    io.byte_list = {0, 2};  // flag word B 0x10005: accepts Float32 and Int8, NPU type Int8
    io.npu_data_type = 2;
    io.original_height = io.height = io.reshaped_height = 4;
    io.original_width = io.width = io.reshaped_width = 4;
    io.original_channel = io.channel = io.reshaped_channel = 3;
    io.scales = {1.0f};
    io.zero_points = {0};
  };
  zft::Input input;
  // The input and output blocks lie 0x1000 apart.
  fill(input, "input_0", 0x800000000);
  zft::Output output;
  fill(output, "output_0", 0x800001000);
  b.inputs = {input};
  b.outputs = {output};
  ZftSectionBinarySpec binary;
  binary.record.type = 0;
  binary.record.flags_high = 0;
  binary.record.placements = {placement(0x100800000)};  // core 1's IMEM
  binary.payload = fixturePayload("FIXTURE b0 s0 ", 256);
  binary.record.size = binary.payload.size();
  b.section_binaries = {binary};
  d.bundles = {b};
  return d;
}

namespace {

// Reads exactly size bytes from offset. A file that cannot be opened or a short read gives false,
// with out already resized.
bool readPayload(const std::string& path, uint64_t offset, uint64_t size, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(static_cast<std::streamoff>(offset));
  out.resize(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
  return in.gcount() == static_cast<std::streamsize>(size);
}

// Paths and offsets say where a payload was found, not what the model is.
template <typename Record>
void forgetWhere(Record& record) {
  record.path.clear();
  record.offset = 0;
  record.in_place = 0;
}

bool describeMetadata(const std::vector<zft::Metadatum>& list, std::vector<ZftMetadatumSpec>& out) {
  out.resize(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    out[i].record = list[i];
    forgetWhere(out[i].record);
    // Records with bit4 set have no payload to read. The first unreadable payload stops the copy
    // and returns false, leaving out partly filled.
    if (!list[i].bit4 && !readPayload(list[i].path, list[i].offset, list[i].size, out[i].payload)) return false;
  }
  return true;
}

}  // namespace

bool describeLoaded(const zft::ZFT& zft, ZftDescription& d) {
  // d is reset first, so after a false return it holds only what was copied so far.
  d = ZftDescription{};
  d.version = zft.getFormatVersion();
  d.target_device = zft.getTargetDevice();
  d.header_word3 = zft.getHeaderWord3();
  d.header_word4 = zft.getHeaderWord4();
  d.properties.assign(zft.getProperties().begin(), zft.getProperties().end());
  // Version 2 writes no file-level metadata: it is a copy of the first bundle's.
  if ((d.version >> 16) != 2 && !describeMetadata(zft.getMetadata(), d.metadata)) return false;
  const zft::GcExecutor& g = zft.getGcExecutor();
  d.gc_executor.properties_word = g.is_present;
  // Payloads are read only for nonzero sizes; otherwise the vectors stay empty.
  if (g.executor_size != 0 &&
      !readPayload(g.executor_path, g.executor_offset, g.executor_size, d.gc_executor.executor)) {
    return false;
  }
  if (g.abi_size != 0 && !readPayload(g.abi_path, g.abi_offset, g.abi_size, d.gc_executor.abi)) return false;
  for (const zft::Bundle& bundle : zft.getBundles()) {
    ZftBundleSpec spec;
    spec.index = bundle.getIndex();
    if (!describeMetadata(bundle.getMetadata(), spec.metadata)) return false;
    // Parsed records are copied as they are; only section binaries need their location cleared and
    // their payloads reread.
    spec.cores = bundle.getCores();
    spec.inputs = bundle.getInputs();
    spec.outputs = bundle.getOutputs();
    spec.sequence_lengths = bundle.getSequenceLengths();
    spec.rmem_ids = bundle.getRmemIds();
    spec.cache_designations = bundle.getCacheDesignations();
    spec.relocation_info = bundle.getRelocationInfo();
    for (const zft::SectionBinary& s : bundle.getSectionBinaryList()) {
      ZftSectionBinarySpec binary;
      binary.record = s;
      forgetWhere(binary.record);
      // Binaries with bit0 set have no payload in the file.
      if (!s.bit0 && !readPayload(s.path, s.offset, s.size, binary.payload)) return false;
      spec.section_binaries.push_back(std::move(binary));
    }
    d.bundles.push_back(std::move(spec));
  }
  return true;
}

}  // namespace nq_test
