/*
 * Builds a ModelSpec for one writable format version from the values a ModelChoices hands out.
 * Generator::make draws header words, properties, file metadata and the optional GlobalCore
 * executor, then one or two bundles. For each bundle, bundle() fills cores, inputs, outputs,
 * sequence lengths, section binaries, RMEM ids, caches and relocations, each gated on the major or
 * minor version. Every field takes its value from choices_ in a fixed order, so adding, removing
 * or reordering a draw changes which model a given choice sequence produces. Where records refer
 * to each other, such as sequence indexes on tensors or RMEM indexes in sequence lengths, the
 * drawn indexes are kept inside the lists they point into.
 */
#include "zft/writer/model_generator.h"

#include <fmt/format.h>

#include <bit>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "zft/writer/presets.h"

namespace vantorel::zft::writer {
namespace {

class Generator {
 public:
  // major_ and minor_ are the version's high and low 16 bits, so 0x70001 gives 7 and 1.
  Generator(uint32_t version, ModelChoices& choices)
      : choices_(choices), version_(version), major_(version >> 16), minor_(version & 0xffff) {}

  ModelSpec make() {
    ModelSpec d;
    d.version = version_;
    d.target_device = word();
    d.header_word3 = word();
    // Header word 4 exists from major 6 on, properties only in major 7, and file-level metadata in
    // every major but 2.
    if (major_ >= 6) d.header_word4 = word();
    if (major_ == 7) {
      // The keys count down, so two properties come out as key2 then key1.
      for (uint32_t i = upTo(2); i > 0; --i) d.properties.emplace_back(fmt::format("key{}", i), bytes8());
    }
    if (major_ != 2) d.metadata = metadata("file", upTo(2));
    // The executor appears only from version 0x70001 and when the coin comes up; its properties
    // word always has bit 0 set, the executor has at least one byte, and the ABI, when drawn, may
    // be empty.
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
  uint32_t word() { return choices_.word(); }
  uint64_t word64() { return (static_cast<uint64_t>(word()) << 32) | word(); }
  uint32_t upTo(uint32_t n) { return choices_.upTo(n); }
  // upTo(n) is treated throughout as a value from 0 to n inclusive: kCores[upTo(5)] indexes six
  // entries, and indexList uses upTo(count - 1) as an index.
  bool coin() { return upTo(1) == 1; }
  std::string bytes8() {
    std::string value(8, '\0');
    // A character is zero when upTo(3) gives 0, and otherwise the low byte of a fresh word.
    for (char& c : value) c = static_cast<char>(upTo(3) == 0 ? 0 : word());
    return value;
  }

  // Any float but NaN, so the records compare with ==.
  float anyFloat() {
    for (;;) {
      const float f = std::bit_cast<float>(word());
      // Only NaN compares unequal to itself, so NaN bit patterns are drawn again.
      if (f == f) return f;
    }
  }

  std::vector<MetadatumSpec> metadata(const std::string& tag, uint32_t count) {
    std::vector<MetadatumSpec> list(count);
    for (uint32_t i = 0; i < count; ++i) {
      Metadatum& m = list[i].record;
      m.bit0 = coin();
      m.bit1 = coin();
      m.bit2 = coin();
      if (major_ != 2) {
        m.bit3 = coin();
        // Majors other than 2 also draw bit3, bit4, bit13 and the type; bit4 is set only when
        // upTo(3) gives 0.
        m.bit4 = upTo(3) == 0;
        m.bit13 = coin();
        m.type = static_cast<uint8_t>(word());
      }
      if (m.bit4) {
        m.size = word();  // no payload follows, whatever the size says
      } else {
        // Otherwise the payload is a labelled fixture and size is its exact length.
        list[i].payload = fixturePayload(fmt::format("FIXTURE {} m{}", tag, i), upTo(200));
        m.size = static_cast<uint32_t>(list[i].payload.size());
      }
    }
    return list;
  }

  void span(CoreConfig& c) {
    for (uint32_t core = 1; core <= 4; ++core) {
      if (coin()) c.cores.push_back(core);
    }
    for (uint32_t cluster : {0x10000u, 0x20000u}) {
      if (coin()) c.clusters.push_back(cluster);
    }
  }

  CoreId coreId() {
    static constexpr uint32_t kCores[] = {1, 2, 3, 4, 0xfffd, 0xfffe};
    // Version 2 picks among six core values, including 0xfffd and 0xfffe, while other majors pick
    // cores 1 to 4; the cluster is 0x10000 or 0x20000 either way.
    const uint32_t core = major_ == 2 ? kCores[upTo(5)] : 1 + upTo(3);
    return CoreId{static_cast<Cluster>(coin() ? 0x10000 : 0x20000), static_cast<Core>(core)};
  }

  Placement placementV2() {
    static constexpr uint32_t kCores[] = {1, 2, 3, 4, 0xfffd, 0xfffe};
    Placement p;
    p.core_id = coreId();
    p.kind = upTo(3);
    p.flag = coin();
    // other_cores never repeats the placement's own core, and core_config mirrors core_id, kind
    // and other_cores.
    for (uint32_t core : kCores) {
      if (core != static_cast<uint32_t>(p.core_id.core) && coin()) p.other_cores.push_back(core);
    }
    p.address = word64();
    p.core_config.core_id = p.core_id;
    p.core_config.core_mode = p.kind;
    p.core_config.cores = p.other_cores;
    return p;
  }

  std::vector<Placement> placements() {
    std::vector<Placement> list(upTo(2));
    for (Placement& p : list) {
      if (major_ == 2) {
        p = placementV2();
        continue;
      }
      p.core_config.core_id = coreId();
      // Core modes run from 0 to 15 from major 4 on, and from 0 to 3 before that.
      p.core_config.core_mode = major_ >= 4 ? upTo(15) : upTo(3);
      span(p.core_config);
      p.flag = coin();
      p.index = upTo(63);
      p.address = word64();
    }
    return list;
  }

  std::vector<TailEntry> tail() {
    std::vector<TailEntry> entries(upTo(2));
    for (TailEntry& e : entries) {
      // All three lists of an entry share one length m, since writeTail stores a single length per
      // entry, taken from the first list.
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
      // In version 2 only inputs of minor 2 and outputs of minor 1 or more draw a data type, and
      // the rest keep 0. A raw 7 becomes 15, so types are 0 to 6 or 15.
      const bool has_data_type = is_input ? minor_ == 2 : minor_ >= 1;
      const uint8_t raw = has_data_type ? static_cast<uint8_t>(upTo(7)) : 0;
      d.data_type = raw == 7 ? 15 : raw;
      d.io_type = 0;
      d.byte_list = {0, 2};
      d.npu_data_type = 2;
    } else {
      d.name = coin() ? name : std::string();
      d.word64 = word64();
      d.io_type = static_cast<uint8_t>(word());
    }
    // From major 4 the data type, zero-point flag, byte list and NPU data type are drawn freely;
    // major 3 keeps the fixed byte list and NPU type that version 2 uses.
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
    d.original_channel = upTo(4);
    // Version 2 inputs before minor 2 have their reshaped dimensions copied from the original
    // ones.
    if (major_ == 2 && is_input && minor_ < 2) {
      d.reshaped_height = d.original_height;
      d.reshaped_width = d.original_width;
      d.reshaped_channel = d.original_channel;
    }
    // The scale count is 0 for 0 channels, one per channel with per_channel_scale, and otherwise
    // one; for example, 3 channels give 3 or 1 scales.
    const uint32_t scales = d.original_channel == 0 ? 0 : (d.per_channel_scale ? d.original_channel : 1);
    for (uint32_t i = 0; i < scales; ++i) d.scales.push_back(anyFloat());
    // Zero points always match the scale count, and they stay 0 unless has_zero_points is set.
    d.zero_points.assign(scales, 0);
    if (d.has_zero_points) {
      for (int8_t& z : d.zero_points) z = static_cast<int8_t>(word());
    }
    // Tail entries exist only for data types 1 to 3, the range hasTail tests.
    if (d.data_type >= 1 && d.data_type <= 3) d.tail_entries = tail();
    if (major_ >= 6) d.sequence_limit = word();
    // Only majors 3 and 4 carry per-tensor sequence maxima. Axis 3 means none; otherwise that
    // axis's maximum is drawn, starting from 1.
    if (major_ != 3 && major_ != 4) return 3;
    const uint8_t axis = static_cast<uint8_t>(upTo(3));
    if (axis < 3) {
      uint32_t* maxima[] = {&d.max_sequence_height, &d.max_sequence_width, &d.max_sequence_channel};
      *maxima[axis] = 1 + upTo(1000);
    }
    return axis;
  }

  static void setIndex(auto& d, uint8_t axis, int32_t index) {
    // axis must be 0 to 2, and callers pass only axes below 3.
    int32_t* indexes[] = {&d.sequence_index_height, &d.sequence_index_width, &d.sequence_index_channel};
    *indexes[axis] = index;
  }

  std::map<int, std::vector<SequenceLengthAxis>> axisMap(size_t tensors) {
    std::map<int, std::vector<SequenceLengthAxis>> axes;
    for (uint32_t n = upTo(2); n > 0 && tensors > 0; --n) {
      // Tensor indexes may repeat, and a repeat clears the earlier list, so the last draw wins;
      // with no tensors the map stays empty.
      auto& list = axes[static_cast<int>(upTo(static_cast<uint32_t>(tensors - 1)))];
      list.clear();
      for (uint32_t a = upTo(2); a > 0; --a) {
        list.push_back(SequenceLengthAxis{static_cast<uint8_t>(upTo(255)), static_cast<uint8_t>(upTo(15)), anyFloat(),
                                          anyFloat()});
      }
    }
    return axes;
  }

  std::vector<int> indexList(size_t count) {
    std::vector<int> list;
    // Indexes fall inside 0 to count - 1 and may repeat; a count of 0 gives an empty list.
    for (uint32_t n = upTo(2); n > 0 && count > 0; --n) list.push_back(static_cast<int>(upTo(count - 1)));
    return list;
  }

  // Stored sequence lengths of versions 5 to 7, with indexes that point inside their lists.
  void storedSequences(BundleSpec& spec) {
    // This must run after the inputs and outputs exist, since their counts bound the axis maps and
    // every tensor receives its sequence indexes here.
    spec.rmem_ids.resize(upTo(3));
    for (RmemId& r : spec.rmem_ids) r = RmemId{static_cast<uint8_t>(word()), word(), anyFloat(), anyFloat()};
    spec.sequence_lengths.resize(upTo(2));
    for (size_t k = 0; k < spec.sequence_lengths.size(); ++k) {
      SequenceLength& q = spec.sequence_lengths[k];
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
      // pick yields -1 to size - 1: with two sequence lengths, upTo(2) gives 0 to 2 and so an
      // index of -1, 0 or 1.
      return static_cast<int32_t>(upTo(static_cast<uint32_t>(spec.sequence_lengths.size()))) - 1;
    };
    for (Input& d : spec.inputs) {
      d.sequence_index_height = pick();
      d.sequence_index_width = pick();
      d.sequence_index_channel = pick();
    }
    for (Output& d : spec.outputs) {
      d.sequence_index_height = pick();
      d.sequence_index_width = pick();
      d.sequence_index_channel = pick();
    }
  }

  std::vector<CacheDesignation> caches() {
    std::vector<CacheDesignation> list(upTo(2));
    for (size_t i = 0; i < list.size(); ++i) {
      CacheDesignation& c = list[i];
      c.size = word64();
      // From major 6 each cache has its own type, name and batches; earlier majors get type 0 and
      // a single batch 0 holding the cache's placements.
      if (major_ >= 6) {
        c.cache_type = static_cast<uint8_t>(upTo(15));
        c.name = coin() ? fmt::format("cache{}", i) : std::string();
        c.batches.resize(upTo(2));
        for (CacheBatch& batch : c.batches) {
          batch.batch_index = word();
          batch.placements = placements();
        }
      } else {
        c.placements = placements();
        c.cache_type = 0;
        c.batches = {CacheBatch{0, c.placements}};
      }
    }
    return list;
  }

  std::vector<RelocationInfo> relocations() {
    std::vector<RelocationInfo> list(upTo(2));
    for (RelocationInfo& r : list) {
      for (uint32_t n = upTo(2); n > 0; --n) {
        // The shift clears each block address's top bit before it becomes a map key, and a
        // repeated key replaces the earlier block; the second field keeps 24 bits.
        const uint64_t address = word64() >> 1;
        r.blocks[address] = RelocationBlock{address, word() & 0xffffffu, static_cast<uint8_t>(upTo(31))};
      }
      for (uint32_t n = upTo(2); n > 0; --n) {
        // A repeated address reuses its entry, adding the new references to the sets already
        // there.
        RelocationAddress& a = r.addresses[word64()];
        for (auto* set : {&a.refs0, &a.refs1, &a.refs2}) {
          for (uint32_t k = upTo(3); k > 0; --k) set->insert(upTo(50));
        }
      }
      for (uint32_t n = upTo(2); n > 0; --n) r.extra_addresses.push_back(word64());
      r.core_mode = upTo(15);
      r.group = static_cast<uint8_t>(upTo(15));
    }
    return list;
  }

  BundleSpec bundle(uint32_t b) {
    BundleSpec spec;
    // Version 2 bundles always have index 0.
    spec.index = major_ == 2 ? 0 : word();
    spec.metadata = metadata(major_ == 2 ? fmt::format("v2 b{}", b) : fmt::format("b{}", b), upTo(2));
    spec.cores.resize(1 + upTo(1));
    for (CoreConfig& c : spec.cores) {
      c.core_id = coreId();
      if (major_ >= 4) {
        span(c);
        c.core_mode = upTo(15);
      } else {
        if (major_ == 3) span(c);
        // Before major 4, cores carry mode 0 to 2 or 15, three parameters, and clock factors that
        // are powers of two from 1 to 2^15, so log2Of gives back the exponent.
        const uint32_t mode = upTo(3);
        c.core_mode = mode == 3 ? 15 : mode;
        c.param0 = word();
        c.param1 = word64();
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
      Input& input = spec.inputs[i];
      const uint8_t axis = description(input, fmt::format("in{}", i), true);
      // Only major 4 inputs carry max_cache_size, and a sequence counts as cached when it is
      // nonzero.
      if (major_ == 4) input.max_cache_size = coin() ? word() : 0;
      if (axis == 3) continue;
      SequenceLength sequence;
      sequence.type = 0;
      sequence.cached = input.max_cache_size != 0;
      sequence.max_sequence_length = axis == 0   ? input.max_sequence_height
                                     : axis == 1 ? input.max_sequence_width
                                                 : input.max_sequence_channel;
      sequence.max_cache_size = input.max_cache_size;
      sequence.inputs[static_cast<int>(i)] = {SequenceLengthAxis{0, axis, 1.0f, 0.0f}};
      // The input's index on its axis is the position the new sequence takes in sequence_lengths.
      setIndex(input, axis, static_cast<int32_t>(spec.sequence_lengths.size()));
      spec.sequence_lengths.push_back(sequence);
      sequence_axes.push_back(axis);
    }
    spec.outputs.resize(1 + upTo(1));
    for (size_t o = 0; o < spec.outputs.size(); ++o) {
      Output& output = spec.outputs[o];
      const uint8_t axis = description(output, fmt::format("out{}", o), false);
      if (axis == 3) continue;
      // An output whose axis no input used is left without a sequence.
      for (size_t k = 0; k < sequence_axes.size(); ++k) {
        if (sequence_axes[k] != axis) continue;
        spec.sequence_lengths[k].outputs[static_cast<int>(o)] = {SequenceLengthAxis{0, axis, 1.0f, 0.0f}};
        setIndex(output, axis, static_cast<int32_t>(k));
        break;
      }
    }
    if (major_ >= 5) storedSequences(spec);
    spec.section_binaries.resize(1 + upTo(2));
    for (size_t s = 0; s < spec.section_binaries.size(); ++s) {
      SectionBinarySpec& bin = spec.section_binaries[s];
      // bit0 marks a section without payload, whose size is then any word, 64 bits wide from major
      // 4 on.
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
    if (major_ == 4) {
      spec.rmem_ids.resize(upTo(3));
      for (size_t r = 0; r < spec.rmem_ids.size(); ++r) {
        spec.rmem_ids[r].type = static_cast<uint8_t>(upTo(4));
        spec.rmem_ids[r].id = word();
        for (SequenceLength& sequence : spec.sequence_lengths) {
          // Each major 4 RMEM id of type 1 is added by position to every sequence's
          // sequence_rmem_indexes, and each of type 2 to its cache_rmem_indexes.
          if (spec.rmem_ids[r].type == 1) sequence.sequence_rmem_indexes.push_back(static_cast<int>(r));
          if (spec.rmem_ids[r].type == 2) sequence.cache_rmem_indexes.push_back(static_cast<int>(r));
        }
      }
    }
    // Caches exist from major 4 on, and relocations only in major 7.
    if (major_ >= 4) spec.cache_designations = caches();
    if (major_ == 7) spec.relocation_info = relocations();
    return spec;
  }

  ModelChoices& choices_;
  uint32_t version_;
  uint32_t major_;
  uint32_t minor_;
};

}  // namespace

ModelSpec generateModel(uint32_t version, ModelChoices& choices) {
  // Unwritable versions throw before any choice is drawn.
  if (!isWritableVersion(version)) throw std::invalid_argument("generateModel: unsupported version");
  return Generator(version, choices).make();
}

}  // namespace vantorel::zft::writer
