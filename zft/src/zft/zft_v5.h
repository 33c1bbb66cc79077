#pragma once

#include <string>

#include "saveload.h"

namespace vantorel::zft {

// Rmem index lists of a sequence length with their reserved words (versions 5 to 7).
bool readRmemIndexLists(SequenceLength& sequence, Loader& loader);

// Descriptions of versions 5 to 7: the stored sequence indexes replace the
// per-axis maxima; with_limit adds the sequence limit of versions 6 and 7.
bool readInputV5(Input& input, Loader& loader, bool with_limit);
bool readOutputV5(Output& output, Loader& loader, bool with_limit);
// "@IPT" and "@OPT" of versions 5 to 7.
bool loadDescriptionsV5(Bundle& bundle, Loader& loader, bool with_limit);
// "@SQL" of versions 5 to 7; with_batch reads the maximum batch size of versions 6 and 7.
bool loadSequenceLengths(Bundle& bundle, Loader& loader, bool with_batch);

// What the bundle bodies of versions 5 to 7 differ in.
struct BodyLayout {
  uint64_t min_bundle_bytes;
  bool with_limit;                            // descriptions carry a sequence limit (6, 7)
  bool with_batch;                            // sequence lengths carry a maximum batch size (6, 7)
  bool (*load_cache)(Bundle&, Loader&);       // "@CAD" reader of the version
  bool (*load_relocation)(Bundle&, Loader&);  // "@RLC" reader (7), or null
};
// "@BDY", the bundle count and every bundle; replaces the object's bundles on success.
bool loadBody(ZFT& zft, Loader& loader, const PayloadTarget& target, const BodyLayout& layout);

namespace v5 {

bool load(const std::string& path, ZFT& zft, bool in_place);
bool loadRmemIds(Bundle& bundle, Loader& loader);
bool loadSequenceLengthInOut(SequenceLength& sequence, Loader& loader);

}  // namespace v5

}  // namespace vantorel::zft
