/*
 * Reads format version 5 files and the bundle body that versions 5 to 7 share. loadBody checks the
 * "@BDY" tag and bounds the bundle count. It then reads each bundle in a fixed order, stopping at
 * the first failure: version 3 metadata, version 4 cores, the "@IPT"/"@OPT" descriptions, the
 * "@SQL" sequence lengths, section binaries, the "@RMI" RMEM ids, the version's cache reader, and
 * its relocation reader if it has one. A BodyLayout carries what differs between versions, and
 * v5::load hands version 5's layout to loadModelFile. Each section is parsed into local vectors,
 * and the object's bundles are replaced only after every bundle loads.
 */
#include "zft_v5.h"

#include "zft_v3.h"
#include "zft_v4.h"

namespace vantorel::zft {

namespace {

// Smallest encodings of version-5 records, used to bound counts before reading.
constexpr uint64_t kMinBundleBytes = 104;
constexpr uint64_t kMinDescriptionBytes = 84;     // 88 with the sequence limit
constexpr uint64_t kMinSequenceLengthBytes = 48;  // 52 with the maximum batch size
// An entry with no axes is its key word, its axis count and its closing boundary word.
constexpr uint64_t kMinAxisEntryBytes = 12;
// Each axis is one packed word, two floats and its boundary word.
constexpr uint64_t kMinAxisBytes = 16;
constexpr uint64_t kMinRmemIndexBytes = 4;
// Type word, id, two floats and a boundary word.
constexpr uint64_t kMinRmemIdBytes = 20;

// Only the exact word 0x50000 is accepted, with no minor revisions.
bool acceptsVersion(uint32_t word) { return word == 0x50000; }

// Reshaped shape, original shape, shape, the three sequence indexes and, from version 6, the sequence limit.
template <typename Description>
void readShapeAndIndexes(Description& d, Loader& loader, bool with_limit) {
  // Nine words in file order: the reshaped shape, then the original shape, then the shape, each as
  // height, width and channel.
  for (uint32_t* word : {&d.reshaped_height, &d.reshaped_width, &d.reshaped_channel, &d.original_height,
                         &d.original_width, &d.original_channel, &d.height, &d.width, &d.channel}) {
    *word = loader.readU32();
  }
  // The indexes are stored as unsigned words and reinterpreted as signed, so 0xFFFFFFFF reads as
  // -1.
  for (int32_t* index : {&d.sequence_index_height, &d.sequence_index_width, &d.sequence_index_channel}) {
    *index = static_cast<int32_t>(loader.readU32());
  }
  // These four bytes are read only when the layout asks for them; reading them in a version 5 file
  // would shift every later field.
  if (with_limit) d.sequence_limit = loader.readU32();
}

// Each entry is a key, an axis count and its axes, followed by a boundary. Each axis also ends
// with its own boundary.
bool readAxisList(std::map<int, std::vector<SequenceLengthAxis>>& axes, Loader& loader) {
  const auto count = readCount(loader, "SequenceLengthAxis Entries", kMinAxisEntryBytes);
  if (!count) return false;
  for (uint32_t e = 0; e < *count; ++e) {
    // The key word is reinterpreted as signed, like the sequence indexes.
    const int key = static_cast<int>(loader.readU32());
    const auto axis_count = readCount(loader, "SequenceLengthAxes", kMinAxisBytes);
    if (!axis_count) return false;
    // A key met again starts over: the last occurrence wins.
    std::vector<SequenceLengthAxis>& list = axes[key];
    list.clear();
    list.reserve(*axis_count);
    for (uint32_t a = 0; a < *axis_count; ++a) {
      const uint32_t word = loader.readU32();
      SequenceLengthAxis axis;
      // The low byte is the source and bits 8-11 are the axis; bits 12-31 are dropped. For
      // example, 0x00000302 gives source 2 and axis 3.
      axis.source = static_cast<uint8_t>(word & 0xff);
      axis.axis = static_cast<uint8_t>((word >> 8) & 0xf);
      axis.factor = loader.readF32();
      axis.offset = loader.readF32();
      if (!expectBoundary(loader, "SequenceLengthAxis")) return false;
      list.push_back(axis);
    }
    if (!expectBoundary(loader, "SequenceLengthAxis")) return false;
  }
  return true;
}

// The vector takes exactly the stored count, and a count of zero leaves it empty.
bool readIndexList(std::vector<int>& indexes, Loader& loader) {
  const auto count = readCount(loader, "Rmem Indexes", kMinRmemIndexBytes);
  if (!count) return false;
  indexes.resize(*count);
  for (int& index : indexes) index = static_cast<int>(loader.readU32());
  // No boundary is checked here: the word after the indexes is skipped unread, even when the list
  // is empty.
  loader.skip(4);
  return true;
}

}  // namespace

bool readRmemIndexLists(SequenceLength& sequence, Loader& loader) {
  // The sequence indexes come before the cache indexes; if the first list fails, the second is not
  // read.
  return readIndexList(sequence.sequence_rmem_indexes, loader) && readIndexList(sequence.cache_rmem_indexes, loader);
}

// Fields follow file order: name, placements, a raw 64-bit word, flags, shape and indexes, then
// the shared tail.
bool readInputV5(Input& input, Loader& loader, bool with_limit) {
  if (!loader.readString(input.name) || !readPlacementList(input.placements, loader)) return false;
  input.word64 = loader.readU64();
  decodeInputFlags(input, loader);
  readShapeAndIndexes(input, loader, with_limit);
  return readDescriptionTail(input, loader);
}

bool readOutputV5(Output& output, Loader& loader, bool with_limit) {
  if (!loader.readString(output.name) || !readPlacementList(output.placements, loader)) return false;
  output.word64 = loader.readU64();
  decodeOutputFlags(output, loader);
  readShapeAndIndexes(output, loader, with_limit);
  return readDescriptionTail(output, loader);
}

bool loadDescriptionsV5(Bundle& bundle, Loader& loader, bool with_limit) {
  // With a limit, each description is bounded at 88 bytes, so 3 inputs need at least 264 bytes.
  const uint64_t min_bytes = kMinDescriptionBytes + (with_limit ? 4 : 0);
  if (!expectTag(loader, tagWord("@IPT"), "Body Input")) return false;
  const auto input_count = readCount(loader, "Inputs", min_bytes);
  if (!input_count) return false;
  std::vector<Input> inputs(*input_count);
  for (Input& input : inputs) {
    if (!readInputV5(input, loader, with_limit)) return false;
  }
  if (!expectBoundary(loader, "Inputs")) return false;

  if (!expectTag(loader, tagWord("@OPT"), "Body Output")) return false;
  const auto output_count = readCount(loader, "Outputs", min_bytes);
  if (!output_count) return false;
  std::vector<Output> outputs(*output_count);
  for (Output& output : outputs) {
    if (!readOutputV5(output, loader, with_limit)) return false;
  }
  if (!expectBoundary(loader, "Outputs")) return false;
  // The bundle is changed only after both lists have passed their boundaries.
  bundle.setInputs(std::move(inputs));
  bundle.setOutputs(std::move(outputs));
  return true;
}

bool loadSequenceLengths(Bundle& bundle, Loader& loader, bool with_batch) {
  if (!expectTag(loader, tagWord("@SQL"), "SequenceLength")) return false;
  const auto count = readCount(loader, "SequenceLengths", kMinSequenceLengthBytes + (with_batch ? 4 : 0));
  if (!count) return false;
  std::vector<SequenceLength> sequences(*count);
  for (SequenceLength& sequence : sequences) {
    if (!loader.readString(sequence.name)) return false;
    const uint32_t type = loader.readU32();
    // The low byte is the type and bit 8 is the cached flag. For example, 0x102 gives type 2,
    // cached.
    sequence.type = static_cast<uint8_t>(type & 0xff);
    sequence.cached = (type >> 8) & 1;
    sequence.max_sequence_length = loader.readU32();
    sequence.max_cache_size = loader.readU32();
    sequence.fourth_value = loader.readU32();
    if (with_batch) sequence.max_batch_size = loader.readU32();
    // The per-sequence input and output axes come first, then both RMEM index lists, then the
    // sequence's boundary.
    if (!v5::loadSequenceLengthInOut(sequence, loader) || !readRmemIndexLists(sequence, loader)) return false;
    if (!expectBoundary(loader, "SequenceLength")) return false;
  }
  if (!expectBoundary(loader, "SequenceLengths")) return false;
  bundle.setSequenceLengths(std::move(sequences));
  return true;
}

bool loadBody(ZFT& zft, Loader& loader, const PayloadTarget& target, const BodyLayout& layout) {
  if (!expectTag(loader, tagWord("@BDY"), "ZFT Body")) return false;
  const auto bundle_count = readCount(loader, "Bundles", layout.min_bundle_bytes);
  if (!bundle_count) return false;

  std::vector<Bundle> bundles;
  bundles.reserve(*bundle_count);
  for (uint32_t b = 0; b < *bundle_count; ++b) {
    Bundle bundle;
    // The order is the file's order; the cache reader is always called.
    if (!v3::loadBodyMetaData(bundle, loader, b, target) || !v4::loadCores(bundle, loader) ||
        !loadDescriptionsV5(bundle, loader, layout.with_limit) ||
        !loadSequenceLengths(bundle, loader, layout.with_batch) ||
        !v4::loadSectionBinaryList(bundle, loader, b, target) || !v5::loadRmemIds(bundle, loader) ||
        !layout.load_cache(bundle, loader)) {
      return false;
    }
    // Versions 5 and 6 pass no relocation reader, so this step is skipped for them.
    if (layout.load_relocation != nullptr && !layout.load_relocation(bundle, loader)) return false;
    if (!expectBoundary(loader, "ZFT Bundle")) return false;
    bundles.push_back(std::move(bundle));
  }
  // A short read of the bundle count reads as an empty model: it is no success.
  if (loader.sawShortRead()) return false;
  // The object's bundles change only here, after every bundle and the count have been read.
  zft.setBundles(std::move(bundles));
  return true;
}

namespace v5 {

bool loadSequenceLengthInOut(SequenceLength& sequence, Loader& loader) {
  // The inputs map is read before the outputs map.
  return readAxisList(sequence.inputs, loader) && readAxisList(sequence.outputs, loader);
}

bool loadRmemIds(Bundle& bundle, Loader& loader) {
  if (!expectTag(loader, tagWord("@RMI"), "RmemId Config")) return false;
  const auto count = readCount(loader, "RmemIds", kMinRmemIdBytes);
  if (!count) return false;
  std::vector<RmemId> rmem_ids(*count);
  for (RmemId& rmem : rmem_ids) {
    // Only the low byte of the type word is kept.
    rmem.type = static_cast<uint8_t>(loader.readU32() & 0xff);
    rmem.id = loader.readU32();
    rmem.factor = loader.readF32();
    rmem.offset = loader.readF32();
    if (!expectBoundary(loader, "RmemId")) return false;
  }
  if (!expectBoundary(loader, "RmemIds")) return false;
  bundle.setRmemIds(std::move(rmem_ids));
  return true;
}

namespace {

bool loadBodyV5(ZFT& zft, Loader& loader, const PayloadTarget& target) {
  // Version 5 uses no sequence limit and no batch size, version 4's cache reader and no relocation
  // reader.
  return loadBody(zft, loader, target, {kMinBundleBytes, false, false, v4::loadCacheDesignation, nullptr});
}

}  // namespace

bool load(const std::string& path, ZFT& zft, bool in_place) {
  return loadModelFile(path, zft, in_place, {20, acceptsVersion, v3::loadZFTMetaData, loadBodyV5});
}

}  // namespace v5

}  // namespace vantorel::zft
