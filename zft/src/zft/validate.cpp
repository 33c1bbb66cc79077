/*
 * Checks the cross-references inside a loaded model, bundle by bundle. Inputs' and outputs'
 * sequence indexes must be -1 or name an existing sequence length, and each sequence length's
 * input and output keys and rmem indexes must fall within their lists. Relocation blocks must not
 * run past the end of the 64-bit address space. Every fault is logged, and checking goes on to the
 * end, so one call reports them all.
 */
#include <limits>

#include "vcommon/log.h"
#include "zft/zft.h"

namespace vantorel::zft {

namespace {

// Negative values fail before the cast, so -1 cannot wrap to a huge unsigned value.
bool inRange(int64_t value, size_t count) { return value >= 0 && static_cast<uint64_t>(value) < count; }

// Each of the three per-axis indexes is checked on its own and may fail separately.
template <typename Description>
bool checkSequenceIndexes(const std::vector<Description>& list, const char* kind, size_t bundle, size_t sequences) {
  bool ok = true;
  for (size_t i = 0; i < list.size(); ++i) {
    const Description& d = list[i];
    const std::pair<const char*, int32_t> fields[] = {{"sequence_index_height", d.sequence_index_height},
                                                      {"sequence_index_width", d.sequence_index_width},
                                                      {"sequence_index_channel", d.sequence_index_channel}};
    for (const auto& [field, value] : fields) {
      // -1 means that the axis has no sequence length.
      if (value == -1 || inRange(value, sequences)) continue;
      SPDLOG_ERROR("Bundle {} {} {}: {} {} is neither -1 nor below the {} sequence length(s).", bundle, kind, i, field,
                   value, sequences);
      ok = false;
    }
  }
  return ok;
}

// Keys are positions in the bundle's input or output list.
bool checkAxisKeys(const std::map<int, std::vector<SequenceLengthAxis>>& axes, const char* field, size_t bundle,
                   size_t record, size_t count) {
  bool ok = true;
  for (const auto& entry : axes) {
    if (inRange(entry.first, count)) continue;
    SPDLOG_ERROR("Bundle {} sequence length {}: {} key {} is outside [0, {}).", bundle, record, field, entry.first,
                 count);
    ok = false;
  }
  return ok;
}

// Values must index the bundle's rmem ids.
bool checkRmemIndexes(const std::vector<int>& indexes, const char* field, size_t bundle, size_t record, size_t count) {
  bool ok = true;
  for (const int index : indexes) {
    if (inRange(index, count)) continue;
    SPDLOG_ERROR("Bundle {} sequence length {}: {} value {} is outside [0, {}).", bundle, record, field, index, count);
    ok = false;
  }
  return ok;
}

}  // namespace

bool validate(const ZFT& zft) {
  bool ok = true;
  const auto& bundles = zft.getBundles();
  for (size_t b = 0; b < bundles.size(); ++b) {
    const Bundle& bundle = bundles[b];
    const auto& sequences = bundle.getSequenceLengths();
    // The combined result uses &= so that a failure in one check does not skip the later ones.
    ok &= checkSequenceIndexes(bundle.getInputs(), "input", b, sequences.size());
    ok &= checkSequenceIndexes(bundle.getOutputs(), "output", b, sequences.size());
    for (size_t k = 0; k < sequences.size(); ++k) {
      const SequenceLength& sequence = sequences[k];
      ok &= checkAxisKeys(sequence.inputs, "inputs", b, k, bundle.getInputs().size());
      ok &= checkAxisKeys(sequence.outputs, "outputs", b, k, bundle.getOutputs().size());
      ok &= checkRmemIndexes(sequence.sequence_rmem_indexes, "sequence_rmem_indexes", b, k, bundle.getRmemIds().size());
      ok &= checkRmemIndexes(sequence.cache_rmem_indexes, "cache_rmem_indexes", b, k, bundle.getRmemIds().size());
    }
    const auto& relocations = bundle.getRelocationInfo();
    for (size_t r = 0; r < relocations.size(); ++r) {
      for (const auto& [address, block] : relocations[r].blocks) {
        // Tests address + size without computing it: address 0xffffffffffffff00 with size 0x100
        // leaves only 0xff of room, so it is reported.
        if (block.size <= std::numeric_limits<uint64_t>::max() - block.address) continue;
        SPDLOG_ERROR("Bundle {} relocation record {}: block at 0x{:x} of size 0x{:x} wraps around the address space.",
                     b, r, block.address, block.size);
        ok = false;
      }
    }
  }
  return ok;
}

}  // namespace vantorel::zft
