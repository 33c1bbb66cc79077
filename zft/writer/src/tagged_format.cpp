// Versions 3 to 7: file-level sections, then per bundle "@MTA", "@CRE",
// "@IPT", "@OPT" and the sections each version adds, every record and every
// list closed by a boundary word.

#include <fmt/format.h>

#include <map>

#include "format_families.h"

namespace vantorel::zft::writer {
namespace {

// What changes from one tagged version to the next.
struct TaggedLayout {
  // Major comes from the high 16 bits, but gc_executor compares the whole word: 0x70000 gives
  // relocations without "@GCX", while 0x70001 gives both.
  explicit TaggedLayout(uint32_t version)
      : major(version >> 16),
        narrow_core_words(major == 3),
        second_flag_word(major >= 4),
        stored_sequences(major >= 5),
        batched_caches(major >= 6),
        relocations(major == 7),
        gc_executor(version >= 0x70001) {}

  uint32_t major;
  // 3: two-bit core mode, spans from bits 12 and 18, clock factors and
  // parameters in "@CRE", 4-byte section sizes.
  bool narrow_core_words;
  // From 4: flag word B, zero points, "@RMI" and "@CAD".
  bool second_flag_word;
  // From 5: "@SQL", sequence indexes in place of the maximum sequence words, RMEM factors.
  bool stored_sequences;
  // From 6: sequence limit, maximum batch size, cache designations by batch.
  bool batched_caches;
  bool relocations;  // 7: "@RLC"
  bool gc_executor;  // 0x70001: "@GCX"
};

// Core and cluster spans: cores 1..4 and clusters 0x10000, 0x20000 as bits from the given positions.
uint32_t spanBits(const CoreConfig& c, int core_bit, int cluster_bit) {
  // Core n sets bit core_bit + n - 1 and cluster 0x10000·k sets bit cluster_bit + k - 1, so core 1
  // on cluster 0x10000 at positions 5 and 11 gives 0x20 | 0x800 = 0x820; cores below 1 or clusters
  // below 0x10000 would need a negative shift.
  uint32_t word = 0;
  for (uint32_t core : c.cores) word |= 1u << (core_bit + core - 1);
  for (uint32_t cluster : c.clusters) word |= 1u << (cluster_bit + (cluster >> 16) - 1);
  return word;
}

uint32_t coreConfigWord(const TaggedLayout& layout, const CoreConfig& c) {
  // Version 3 keeps two mode bits and spans at 12 and 18 (core 1, cluster 0x10000 give 0x41000);
  // later versions keep four mode bits and spans at 5 and 11.
  if (layout.narrow_core_words) return (c.core_mode & 0x3) | spanBits(c, 12, 18);
  return (c.core_mode & 0xf) | spanBits(c, 5, 11);
}

// Five single-bit flags in bits 0 to 4, the type from bit 5, and bit13 at bit 13.
uint32_t metadatumFlags(const Metadatum& m) {
  return m.bit0 | m.bit1 << 1 | m.bit2 << 2 | m.bit3 << 3 | m.bit4 << 4 | static_cast<uint32_t>(m.type) << 5 |
         static_cast<uint32_t>(m.bit13) << 13;
}

uint32_t sectionFlags(const SectionBinary& s) {
  // The type keeps five bits in bits 2 to 6, so type 17 becomes 0x44; flags_high starts at bit 8.
  return s.bit0 | s.bit1 << 1 | (s.type & 0x1f) << 2 | static_cast<uint32_t>(s.flags_high) << 8;
}

// Emits one model's tagged body into the shared ImageWriter, consulting layout_ for every
// version-dependent field; write emits everything in file order, and the whole object lives only
// for one writeTaggedBody call.
class TaggedWriter {
 public:
  TaggedWriter(ImageWriter& w, uint32_t version) : w_(w), layout_(version) {}

  void write(const ModelSpec& model) {
    // Only major 7 starts with the property list, ahead of "@MMA".
    if (layout_.major == 7) writeProperties(model.properties);
    w_.tag("@MMA");
    w_.size32("file metadata count", static_cast<uint32_t>(model.metadata.size()));
    writeMetadataList(model.metadata, "file");
    if (layout_.gc_executor) writeGcExecutor(model.gc_executor);
    w_.tag("@BDY");
    w_.size32("bundle count", static_cast<uint32_t>(model.bundles.size()));
    for (size_t b = 0; b < model.bundles.size(); ++b) writeBundle(model.bundles[b], fmt::format("bundle {}", b));
  }

 private:
  void writeProperties(const std::vector<std::pair<std::string, std::string>>& properties) {
    w_.size32("property count", static_cast<uint32_t>(properties.size()));
    for (const auto& [key, value] : properties) {
      w_.string("property " + key + " key", key);
      // Each value takes exactly eight bytes: "abc" is followed by five zero bytes, and anything
      // longer is cut at eight.
      std::string eight = value;
      eight.resize(8, '\0');
      w_.bytes(std::vector<uint8_t>(eight.begin(), eight.end()));
    }
  }

  void writeGcExecutor(const GcExecutorSpec& g) {
    w_.tag("@GCX");
    w_.u32(g.properties_word);
    w_.size32("gc executor size", static_cast<uint32_t>(g.executor.size()));
    w_.bytes(g.executor);
    w_.skipped();
    w_.size32("gc abi size", static_cast<uint32_t>(g.abi.size()));
    w_.bytes(g.abi);
    w_.skipped();
    w_.boundary();
  }

  void writeMetadataList(const std::vector<MetadatumSpec>& list, const std::string& label) {
    for (size_t i = 0; i < list.size(); ++i) {
      const MetadatumSpec& m = list[i];
      w_.u32(metadatumFlags(m.record));
      // With bit4 set only a bare size word is written and no payload follows; otherwise a counted
      // size precedes the payload bytes.
      if (m.record.bit4) {
        w_.u32(m.record.size);
      } else {
        w_.size32(label + " metadatum " + std::to_string(i) + " size", m.record.size);
        w_.bytes(m.payload);
      }
      w_.skipped();
      w_.boundary();
    }
    // This closing boundary is written even for an empty list.
    w_.boundary();
  }

  void writeBundle(const BundleSpec& bundle, const std::string& label) {
    w_.tag("@MTA");
    w_.size32(label + " metadata count", static_cast<uint32_t>(bundle.metadata.size()));
    // The bundle index sits between the metadata count and the metadata records.
    w_.u32(bundle.index);
    writeMetadataList(bundle.metadata, label);
    writeCores(bundle.cores, label);
    w_.tag("@IPT");
    w_.size32(label + " inputs count", static_cast<uint32_t>(bundle.inputs.size()));
    for (size_t i = 0; i < bundle.inputs.size(); ++i) {
      writeDescription(bundle.inputs[i], label + " input " + std::to_string(i));
    }
    w_.boundary();
    w_.tag("@OPT");
    w_.size32(label + " outputs count", static_cast<uint32_t>(bundle.outputs.size()));
    for (size_t i = 0; i < bundle.outputs.size(); ++i) {
      writeDescription(bundle.outputs[i], label + " output " + std::to_string(i));
    }
    w_.boundary();
    // Optional lists follow in fixed order: "@SQL" from version 5, "@BIN" always, "@RMI" and
    // "@CAD" from 4, "@RLC" in 7.
    if (layout_.stored_sequences) writeSequenceLengths(bundle.sequence_lengths, label);
    writeSectionBinaries(bundle.section_binaries, label);
    if (layout_.second_flag_word) {
      writeRmemIds(bundle.rmem_ids, label);
      writeCacheDesignations(bundle.cache_designations, label);
    }
    if (layout_.relocations) writeRelocations(bundle.relocation_info, label);
    w_.boundary();
  }

  void writeCores(const std::vector<CoreConfig>& cores, const std::string& label) {
    w_.tag("@CRE");
    w_.size32(label + " cores count", static_cast<uint32_t>(cores.size()));
    for (const CoreConfig& c : cores) {
      w_.u32(coreIdWord(c.core_id));
      if (layout_.narrow_core_words) {
        // Version 3 packs log2Of of factor0 at bit 2, of factor1 at bit 6 and flag10 at bit 10
        // beside the mode and spans, then appends three 64-bit parameters.
        w_.u32(coreConfigWord(layout_, c) | log2Of(c.factor0) << 2 | log2Of(c.factor1) << 6 |
               static_cast<uint32_t>(c.flag10) << 10);
        w_.u64(c.param0);
        w_.u64(c.param1);
        w_.u64(c.param2);
      } else {
        w_.u32(coreConfigWord(layout_, c));
      }
      w_.boundary();
    }
    w_.boundary();
  }

  void writePlacements(const std::vector<Placement>& list, const std::string& label) {
    w_.size32(label + " placements count", static_cast<uint32_t>(list.size()));
    for (const Placement& p : list) {
      w_.u32(coreIdWord(p.core_config.core_id));
      w_.u32(coreConfigWord(layout_, p.core_config));
      // Flag in bit 0 and the index in six bits from bit 1, so flag 1 with index 3 gives 7.
      w_.u32(p.flag | (p.index & 0x3f) << 1);
      w_.skipped();
      w_.u64(p.address);
    }
  }

  // Inputs and outputs share one record; version 4 inputs add the maximum cache size.
  template <typename Description>
  void writeDescription(const Description& d, const std::string& label) {
    w_.string(label + " name", d.name);
    writePlacements(d.placements, label);
    w_.u64(d.word64);
    if (layout_.second_flag_word) {
      // Flag word A: per-channel scale in bit 0, data type in four bits from bit 1, io type from
      // bit 5, zero-point presence in bit 13.
      w_.u32(d.per_channel_scale | (d.data_type & 0xfu) << 1 | static_cast<uint32_t>(d.io_type) << 5 |
             static_cast<uint32_t>(d.has_zero_points) << 13);
      // Flag word B: NPU type from bit 15 plus one bit per byte_list entry, so {0, 2} with NPU
      // type 2 gives 0x10005.
      uint32_t b = (d.npu_data_type & 0xfu) << 15;
      for (uint8_t i : d.byte_list) b |= 1u << i;
      w_.u32(b);
    } else {
      // Before version 4 the data type has three bits with the io type at bit 4, so 15 is stored
      // as 7.
      const uint32_t data_type = d.data_type == 15 ? 7 : d.data_type;
      w_.u32(d.per_channel_scale | data_type << 1 | static_cast<uint32_t>(d.io_type) << 4);
    }
    // Versions 3 and 4 write the three maximum sequence words here; from 5 sequence indexes follow
    // the extents instead.
    if (!layout_.stored_sequences) {
      for (uint32_t v : {d.max_sequence_height, d.max_sequence_width, d.max_sequence_channel}) w_.u32(v);
    }
    for (uint32_t v : {d.reshaped_height, d.reshaped_width, d.reshaped_channel, d.original_height, d.original_width}) {
      w_.u32(v);
    }
    writeOriginalChannel(w_, d, label);
    for (uint32_t v : {d.height, d.width, d.channel}) w_.u32(v);
    if (layout_.stored_sequences) {
      for (int32_t v : {d.sequence_index_height, d.sequence_index_width, d.sequence_index_channel}) {
        w_.u32(static_cast<uint32_t>(v));
      }
      if (layout_.batched_caches) w_.u32(d.sequence_limit);
    } else if constexpr (std::is_same_v<Description, Input>) {
      if (layout_.second_flag_word) w_.u32(d.max_cache_size);
    }
    // No count precedes the scales.
    for (float s : d.scales) w_.f32(s);
    w_.skipped();
    if (layout_.second_flag_word) {
      if (d.has_zero_points) {
        // One byte per zero point, and none unless has_zero_points is set.
        for (int8_t z : d.zero_points) w_.u8(static_cast<uint8_t>(z));
      }
      w_.skipped();
    }
    if (hasTail(d.data_type)) writeTail(w_, d.tail_entries, label, 2);
    w_.boundary();
  }

  void writeSequenceLengths(const std::vector<SequenceLength>& list, const std::string& label) {
    w_.tag("@SQL");
    w_.size32(label + " sequence lengths count", static_cast<uint32_t>(list.size()));
    for (size_t k = 0; k < list.size(); ++k) {
      const SequenceLength& q = list[k];
      const std::string name = label + " sequence " + std::to_string(k);
      w_.string(name + " name", q.name);
      // Type in the low byte, the cached flag at bit 8.
      w_.u32(q.type | static_cast<uint32_t>(q.cached) << 8);
      w_.u32(q.max_sequence_length);
      w_.u32(q.max_cache_size);
      w_.u32(q.fourth_value);
      if (layout_.batched_caches) w_.u32(q.max_batch_size);
      writeAxisList(q.inputs, name + " inputs");
      writeAxisList(q.outputs, name + " outputs");
      writeIndexList(q.sequence_rmem_indexes, name + " rmem indexes");
      writeIndexList(q.cache_rmem_indexes, name + " cache rmem indexes");
      w_.boundary();
    }
    w_.boundary();
  }

  void writeAxisList(const std::map<int, std::vector<SequenceLengthAxis>>& axes, const std::string& label) {
    w_.size32(label + " count", static_cast<uint32_t>(axes.size()));
    // The std::map writes the axis keys in ascending order.
    for (const auto& [key, list] : axes) {
      w_.u32(static_cast<uint32_t>(key));
      w_.size32(label + " " + std::to_string(key) + " axis count", static_cast<uint32_t>(list.size()));
      for (const SequenceLengthAxis& a : list) {
        // Source in the low bits, axis in four bits from bit 8.
        w_.u32(a.source | (a.axis & 0xfu) << 8);
        w_.f32(a.factor);
        w_.f32(a.offset);
        w_.boundary();
      }
      w_.boundary();
    }
  }

  void writeIndexList(const std::vector<int>& list, const std::string& label) {
    w_.size32(label + " count", static_cast<uint32_t>(list.size()));
    for (int v : list) w_.u32(static_cast<uint32_t>(v));
    w_.skipped();
  }

  // Flags, placements, size, payload, reserved word and boundary of every record.
  void writeSectionBinaries(const std::vector<SectionBinarySpec>& list, const std::string& label) {
    // Version 3 writes four-byte sizes and later versions eight-byte sizes.
    const bool wide_sizes = !layout_.narrow_core_words;
    w_.tag("@BIN");
    w_.size32(label + " binaries count", static_cast<uint32_t>(list.size()));
    for (size_t s = 0; s < list.size(); ++s) {
      const SectionBinarySpec& spec = list[s];
      const std::string name = label + " binary " + std::to_string(s);
      w_.u32(sectionFlags(spec.record));
      writePlacements(spec.record.placements, name);
      const std::string size_label = name + " size";
      // A record with bit0 set gets a bare size word and no payload bytes; one without gets a
      // counted size followed by the payload.
      if (spec.record.bit0 && wide_sizes) {
        w_.u64(spec.record.size);
      } else if (spec.record.bit0) {
        w_.u32(static_cast<uint32_t>(spec.record.size));
      } else if (wide_sizes) {
        w_.size64(size_label, spec.record.size);
      } else {
        w_.size32(size_label, static_cast<uint32_t>(spec.record.size));
      }
      if (!spec.record.bit0) w_.bytes(spec.payload);
      w_.skipped();
      w_.boundary();
    }
    w_.boundary();
  }

  void writeRmemIds(const std::vector<RmemId>& list, const std::string& label) {
    w_.tag("@RMI");
    w_.size32(label + " rmem ids count", static_cast<uint32_t>(list.size()));
    for (const RmemId& r : list) {
      w_.u32(r.type);
      w_.u32(r.id);
      // Factor and offset floats appear from version 5 on.
      if (layout_.stored_sequences) {
        w_.f32(r.factor);
        w_.f32(r.offset);
      }
      w_.boundary();
    }
    w_.boundary();
  }

  void writeCacheDesignations(const std::vector<CacheDesignation>& list, const std::string& label) {
    w_.tag("@CAD");
    w_.size32(label + " cache designations count", static_cast<uint32_t>(list.size()));
    for (size_t i = 0; i < list.size(); ++i) {
      const CacheDesignation& c = list[i];
      const std::string name = label + " cache " + std::to_string(i);
      // From version 6 each cache holds per-batch placement lists with batch indexes; earlier
      // versions write one placement list after a skipped field, followed by the size.
      if (layout_.batched_caches) {
        w_.u32(c.cache_type & 0xfu);
        w_.string(name + " name", c.name);
        w_.u64(c.size);
        w_.size32(name + " batch count", static_cast<uint32_t>(c.batches.size()));
        for (size_t k = 0; k < c.batches.size(); ++k) {
          writePlacements(c.batches[k].placements, name + " batch " + std::to_string(k));
          w_.skipped();
          w_.u32(c.batches[k].batch_index);
        }
      } else {
        w_.skipped();
        writePlacements(c.placements, name);
        w_.u64(c.size);
      }
      w_.boundary();
    }
    w_.boundary();
  }

  void writeRelocations(const std::vector<RelocationInfo>& list, const std::string& label) {
    w_.tag("@RLC");
    w_.size32(label + " relocation count", static_cast<uint32_t>(list.size()));
    for (size_t r = 0; r < list.size(); ++r) {
      const RelocationInfo& info = list[r];
      const std::string name = label + " relocation " + std::to_string(r);
      w_.size32(name + " block count", static_cast<uint32_t>(info.blocks.size()));
      // Blocks and addresses are written in ascending address order, and the block kind keeps five
      // bits.
      for (const auto& [address, block] : info.blocks) {
        w_.u64(address);
        w_.u64(block.size);
        w_.u32(block.kind & 0x1fu);
        w_.boundary();
      }
      w_.size32(name + " address count", static_cast<uint32_t>(info.addresses.size()));
      for (const auto& [address, refs] : info.addresses) {
        w_.u64(address);
        int set = 0;
        // Each of the three reference lists carries its own count, labelled refs0 to refs2.
        for (const auto* values : {&refs.refs0, &refs.refs1, &refs.refs2}) {
          w_.size32(name + " address " + std::to_string(address) + " refs" + std::to_string(set++) + " count",
                    static_cast<uint32_t>(values->size()));
          for (uint32_t v : *values) w_.u32(v);
        }
        w_.boundary();
      }
      w_.size32(name + " extra address count", static_cast<uint32_t>(info.extra_addresses.size()));
      for (uint64_t a : info.extra_addresses) w_.u64(a);
      // Core mode in the low four bits and group in the next four, so group 1 with core mode 0
      // gives 0x10; a relocation record gets no boundary of its own, only the list does.
      w_.u32((info.core_mode & 0xfu) | (info.group & 0xfu) << 4);
    }
    w_.boundary();
  }

  ImageWriter& w_;
  const TaggedLayout layout_;
};

}  // namespace

// The layout is derived from model.version, so the header and the body always agree on the
// version.
void writeTaggedBody(ImageWriter& w, const ModelSpec& model) { TaggedWriter(w, model.version).write(model); }

}  // namespace vantorel::zft::writer
