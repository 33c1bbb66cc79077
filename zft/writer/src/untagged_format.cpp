// Version 2 (0x20000 to 0x20002): one "@BDY" list of bundles whose lists
// carry no tags; records end in a fixed 0x12345678, lists in a reserved word.

#include <fmt/format.h>

#include "format_families.h"

namespace vantorel::zft::writer {
namespace {

// Placements name the other cores by bits 4 to 9 of the configuration word.
uint32_t configWord(const Placement& p) {
  // Each other core found in this table sets bit 4 plus its index; cores not listed set nothing,
  // and repeats only OR the same bit again. For example, other_cores {2, 0xfffe} sets bits 5 and
  // 9, giving 0x220.
  constexpr uint32_t kSelectable[] = {1, 2, 3, 4, 0xfffd, 0xfffe};
  // Only the low two bits of kind are kept, in bits 0 to 1; bits 2 to 3 stay zero, and flag goes
  // to bit 10.
  uint32_t word = (p.kind & 0x3) | static_cast<uint32_t>(p.flag) << 10;
  for (uint32_t core : p.other_cores) {
    for (uint32_t i = 0; i < 6; ++i) {
      if (kSelectable[i] == core) word |= 1u << (4 + i);
    }
  }
  return word;
}

// Form A (inputs, outputs) puts the address before the configuration word,
// form B (section binaries) after it.
void writePlacements(ImageWriter& w, const std::vector<Placement>& list, const std::string& label, bool form_a) {
  // The count is written before the records, so a reader knows how many fixed-size placement
  // records follow.
  w.size32(label + " placements count", static_cast<uint32_t>(list.size()));
  for (const Placement& p : list) {
    w.u32(coreIdWord(p.core_id));
    if (form_a) {
      w.u64(p.address);
      w.u32(configWord(p));
    } else {
      w.u32(configWord(p));
      w.u64(p.address);
    }
  }
}

// Minor 2 gives inputs a reshaped shape and a layout kind; minor 1 gives
// outputs the layout kind.
template <typename Description>
void writeDescription(ImageWriter& w, const Description& d, const std::string& label, bool has_reshape,
                      bool has_data_type) {
  // Input and output descriptions always use form A, with the address before the configuration
  // word.
  writePlacements(w, d.placements, label, true);
  w.u32(d.original_height);
  w.u32(d.original_width);
  writeOriginalChannel(w, d, label);
  for (uint32_t v : {d.height, d.width, d.channel}) w.u32(v);
  if (has_reshape) {
    for (uint32_t v : {d.reshaped_height, d.reshaped_width, d.reshaped_channel}) w.u32(v);
  }
  // A data type of 15 is written as 7, and any other value keeps only its low three bits, so 9
  // becomes 1. When the minor version carries no data type, zero is written.
  const uint32_t data_type = has_data_type ? (d.data_type == 15 ? 7u : (d.data_type & 0x7u)) : 0u;
  // per_channel_scale takes bit 0, and the data type sits above it from bit 1.
  w.u32(d.per_channel_scale | data_type << 1);
  // A tail is only written when the data type field is present and hasTail accepts the value.
  if (has_data_type && hasTail(d.data_type)) writeTail(w, d.tail_entries, label, 1);
  for (float s : d.scales) w.f32(s);
  w.skipped();
  w.u32(0x12345678);
}

void writeBundle(ImageWriter& w, const BundleSpec& bundle, const std::string& label, uint32_t minor) {
  w.tag("@CRE");
  w.size32(label + " cores count", static_cast<uint32_t>(bundle.cores.size()));
  for (const CoreConfig& c : bundle.cores) {
    w.u32(coreIdWord(c.core_id));
    w.u64(c.param0);
    w.u64(c.param1);
    w.u64(c.param2);
    // A core mode of 15 becomes 3, and other modes keep their low two bits. The two log2Of results
    // are shifted to bits 2 and 6, and flag10 goes to bit 10.
    const uint32_t mode = c.core_mode == 15 ? 3 : (c.core_mode & 0x3);
    w.u32(mode | log2Of(c.factor0) << 2 | log2Of(c.factor1) << 6 | static_cast<uint32_t>(c.flag10) << 10);
    w.u32(0x12345678);
  }
  w.skipped();
  w.size32(label + " inputs count", static_cast<uint32_t>(bundle.inputs.size()));
  for (size_t i = 0; i < bundle.inputs.size(); ++i) {
    // Inputs get the reshaped shape and the data type only at minor 2.
    writeDescription(w, bundle.inputs[i], label + " input " + std::to_string(i), minor == 2, minor == 2);
  }
  w.skipped();
  w.size32(label + " outputs count", static_cast<uint32_t>(bundle.outputs.size()));
  for (size_t i = 0; i < bundle.outputs.size(); ++i) {
    // Outputs always carry the reshaped shape, and carry the data type from minor 1.
    writeDescription(w, bundle.outputs[i], label + " output " + std::to_string(i), true, minor >= 1);
  }
  w.skipped();
  w.size32(label + " binaries count", static_cast<uint32_t>(bundle.section_binaries.size()));
  for (size_t s = 0; s < bundle.section_binaries.size(); ++s) {
    const SectionBinarySpec& spec = bundle.section_binaries[s];
    const std::string name = label + " binary " + std::to_string(s);
    writePlacements(w, spec.record.placements, name, false);
    w.u32(spec.record.bit0 | spec.record.bit1 << 1 | (spec.record.type & 0x1f) << 2);
    // When bit0 is set, only the size word is written and no payload follows. Otherwise a size and
    // the payload bytes are written.
    if (spec.record.bit0) {
      w.u32(static_cast<uint32_t>(spec.record.size));
    } else {
      w.size32(name + " size", static_cast<uint32_t>(spec.record.size));
      w.bytes(spec.payload);
    }
    w.skipped();
    w.u32(0x12345678);
  }
  w.skipped();
  w.size32(label + " metadata count", static_cast<uint32_t>(bundle.metadata.size()));
  for (size_t i = 0; i < bundle.metadata.size(); ++i) {
    const MetadatumSpec& m = bundle.metadata[i];
    w.u32(m.record.bit0 | m.record.bit1 << 1 | m.record.bit2 << 2);
    w.size32(label + " metadatum " + std::to_string(i) + " size", m.record.size);
    w.bytes(m.payload);
    w.skipped();
    w.u32(0x12345678);
  }
  // The reserved word closes the bundle after its last list.
  w.u32(0xDEADBEEF);
}

}  // namespace

void writeUntaggedBody(ImageWriter& w, const ModelSpec& model) {
  w.tag("@BDY");
  w.size32("bundle count", static_cast<uint32_t>(model.bundles.size()));
  for (size_t b = 0; b < model.bundles.size(); ++b) {
    // The minor number is the low 16 bits of the version, so 0x20002 gives 2.
    writeBundle(w, model.bundles[b], fmt::format("bundle {}", b), model.version & 0xffff);
  }
}

}  // namespace vantorel::zft::writer
