/*
 * Parses version-4 files. The bundle layout follows version 3, with a wider configuration word,
 * two flag words, optional zero points, and two more sections after the section binaries: @RMI
 * rmem ids and @CAD cache designations. File and bundle metadata come from the version-3 readers.
 * The readers for placements, flags and description tails sit in vantorel::zft rather than in v4
 * or an anonymous namespace.
 */
#include "zft_v4.h"

#include "zft_v3.h"

namespace vantorel::zft {

namespace {

// Smallest encodings of version-4 records, used to bound counts before reading.
constexpr uint64_t kMinBundleBytes = 92;
constexpr uint64_t kMinCoreBytes = 12;
constexpr uint64_t kMinPlacementBytes = 24;
constexpr uint64_t kMinInputBytes = 88;
constexpr uint64_t kMinOutputBytes = 84;
constexpr uint64_t kMinSectionBinaryBytes = 24;
constexpr uint64_t kMinRmemIdBytes = 12;
constexpr uint64_t kMinCacheDesignationBytes = 20;

bool acceptsVersion(uint32_t word) { return word == 0x40000; }

// Configuration word: core mode in bits 0-3, cores in bits 5-8, clusters in bits 11-12.
void decodeConfiguration(uint32_t word, CoreConfig& config) {
  config.core_mode = word & 0xf;
  for (uint32_t i = 0; i < 4; ++i) {
    if (word & (1u << (5 + i))) config.cores.push_back(i + 1);
  }
  if (word & (1u << 11)) config.clusters.push_back(0x10000);
  if (word & (1u << 12)) config.clusters.push_back(0x20000);
}

template <typename Description>
void decodeFlags(Description& d, Loader& loader) {
  // Bit 0 is the per-channel flag, bits 1 to 4 the data type, bits 5 to 12 the io type and bit 13
  // the zero-point flag.
  const uint32_t a = loader.readU32();
  const uint32_t b = loader.readU32();
  d.per_channel_scale = a & 1;
  d.data_type = static_cast<uint8_t>((a >> 1) & 0xf);
  d.io_type = static_cast<uint8_t>((a >> 5) & 0xff);
  d.has_zero_points = (a >> 13) & 1;
  // Bits 0 to 14 of the second word each append their own index, and bits 15 to 18 hold the npu
  // data type. Example: b = 0x10005 gives byte_list {0, 2} and npu_data_type 2.
  for (uint8_t i = 0; i < 15; ++i) {
    if (b & (1u << i)) d.byte_list.push_back(i);
  }
  d.npu_data_type = static_cast<uint8_t>((b >> 15) & 0xf);
}

// Scales, reserved word, zero points, reserved word and tail record, then the boundary.
template <typename Description>
bool readTail(Description& d, Loader& loader, std::string_view label) {
  const uint32_t count = scaleCount(d.per_channel_scale, d.original_channel);
  if (!readScales(d.scales, count, loader)) return false;
  loader.skip(4);
  // The zero points start at 0, one per scale; when the flag is set, bytes from the file overwrite
  // them.
  d.zero_points.assign(d.scales.size(), 0);
  if (d.has_zero_points) {
    // The check allows one byte for each of the scales counted.
    if (!loader.countFits("Zero Points", count, 1)) return false;
    loader.readBytes(d.zero_points.data(), d.zero_points.size());
  }
  loader.skip(4);
  // The tail entries use the data type exactly as decodeFlags read it.
  if (!readTailEntries(d.tail_entries, d.data_type, loader)) return false;
  return expectBoundary(loader, label);
}

bool readInput(Input& input, Loader& loader) {
  if (!loader.readString(input.name) || !readPlacementList(input.placements, loader)) return false;
  input.word64 = loader.readU64();
  decodeInputFlags(input, loader);
  // The thirteenth word, max_cache_size, exists only on inputs, which is why kMinInputBytes is 4
  // larger than kMinOutputBytes.
  for (uint32_t* word :
       {&input.max_sequence_height, &input.max_sequence_width, &input.max_sequence_channel, &input.reshaped_height,
        &input.reshaped_width, &input.reshaped_channel, &input.original_height, &input.original_width,
        &input.original_channel, &input.height, &input.width, &input.channel, &input.max_cache_size}) {
    *word = loader.readU32();
  }
  return readDescriptionTail(input, loader);
}

bool readOutput(Output& output, Loader& loader) {
  if (!loader.readString(output.name) || !readPlacementList(output.placements, loader)) return false;
  output.word64 = loader.readU64();
  decodeOutputFlags(output, loader);
  for (uint32_t* word :
       {&output.max_sequence_height, &output.max_sequence_width, &output.max_sequence_channel, &output.reshaped_height,
        &output.reshaped_width, &output.reshaped_channel, &output.original_height, &output.original_width,
        &output.original_channel, &output.height, &output.width, &output.channel}) {
    *word = loader.readU32();
  }
  return readDescriptionTail(output, loader);
}

// Rmem ids of type 1 carry every sequence length, those of type 2 every cache.
bool loadRmemIds(Bundle& bundle, Loader& loader, std::vector<SequenceLength>& sequence_lengths) {
  if (!expectTag(loader, tagWord("@RMI"), "RmemId Config")) return false;
  const auto count = readCount(loader, "RmemIds", kMinRmemIdBytes);
  if (!count) return false;
  std::vector<RmemId> rmem_ids(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    RmemId& rmem = rmem_ids[i];
    // Only the low byte of the type word is kept.
    rmem.type = static_cast<uint8_t>(loader.readU32() & 0xff);
    rmem.id = loader.readU32();
    if (!expectBoundary(loader, "RmemId")) return false;
    // Each sequence length gets the position of every id of type 1 or 2. Example: ids typed 1, 2,
    // 1 give every sequence the sequence indexes {0, 2} and the cache index {1}.
    for (SequenceLength& sequence : sequence_lengths) {
      if (rmem.type == 1) sequence.sequence_rmem_indexes.push_back(static_cast<int>(i));
      if (rmem.type == 2) sequence.cache_rmem_indexes.push_back(static_cast<int>(i));
    }
  }
  if (!expectBoundary(loader, "RmemIds")) return false;
  bundle.setRmemIds(std::move(rmem_ids));
  return true;
}

}  // namespace

// Same record layout as version 3, but the configuration word is decoded with the version-4 bit
// layout.
bool readPlacementList(std::vector<Placement>& placements, Loader& loader) {
  const auto count = readCount(loader, "Placements", kMinPlacementBytes);
  if (!count) return false;
  placements.reserve(placements.size() + *count);
  for (uint32_t i = 0; i < *count; ++i) {
    Placement placement;
    placement.core_config.core_id = coreIdFromWord(loader.readU32());
    decodeConfiguration(loader.readU32(), placement.core_config);
    const uint32_t word = loader.readU32();
    placement.flag = word & 1;
    // Bit 0 is the flag and bits 1 to 6 are the index.
    placement.index = (word >> 1) & 0x3f;
    loader.skip(4);
    placement.address = loader.readU64();
    placements.push_back(std::move(placement));
  }
  return true;
}

// Non-template entry points over decodeFlags and readTail, overloaded for Input and Output.
void decodeInputFlags(Input& input, Loader& loader) { decodeFlags(input, loader); }
void decodeOutputFlags(Output& output, Loader& loader) { decodeFlags(output, loader); }
bool readDescriptionTail(Input& input, Loader& loader) { return readTail(input, loader, "Input"); }
bool readDescriptionTail(Output& output, Loader& loader) { return readTail(output, loader, "Output"); }

namespace v4 {

// A core holds only its id and configuration word; the version-3 parameter words are gone, which
// leaves 12 bytes per record.
bool loadCores(Bundle& bundle, Loader& loader) {
  if (!expectTag(loader, tagWord("@CRE"), "Core Config")) return false;
  const auto count = readCount(loader, "Cores", kMinCoreBytes);
  if (!count) return false;
  std::vector<CoreConfig> cores(*count);
  for (CoreConfig& core : cores) {
    core.core_id = coreIdFromWord(loader.readU32());
    decodeConfiguration(loader.readU32(), core);
    if (!expectBoundary(loader, "Core")) return false;
  }
  if (!expectBoundary(loader, "Cores")) return false;
  bundle.setCores(std::move(cores));
  return true;
}

bool loadSectionBinaryList(Bundle& bundle, Loader& loader, uint32_t bundle_position, const PayloadTarget& target) {
  // Version 4 uses wide sizes and boundaries that carry a word.
  return loadTaggedSectionBinaries(
      bundle, loader, bundle_position, target,
      {readPlacementList, kMinSectionBinaryBytes, /*wide_size=*/true, /*boundary_with_word=*/true});
}

bool loadCacheDesignation(Bundle& bundle, Loader& loader) {
  if (!expectTag(loader, tagWord("@CAD"), "Cache Designation")) return false;
  const auto count = readCount(loader, "Cache Designations", kMinCacheDesignationBytes);
  if (!count) return false;
  std::vector<CacheDesignation> designations(*count);
  for (CacheDesignation& designation : designations) {
    // One leading word of each designation is skipped without a check.
    loader.skip(4);
    if (!readPlacementList(designation.placements, loader)) return false;
    designation.size = loader.readU64();
    if (!expectBoundaryWithWord(loader, "Cache Designation")) return false;
    // Every version-4 designation becomes cache type 0 with one batch 0 that holds a copy of its
    // placements.
    designation.cache_type = 0;
    designation.batches = {CacheBatch{0, designation.placements}};
  }
  if (!expectBoundary(loader, "Cache Designations")) return false;
  bundle.setCacheDesignations(std::move(designations));
  return true;
}

namespace {

bool loadBody(ZFT& zft, Loader& loader, const PayloadTarget& target) {
  if (!expectTag(loader, tagWord("@BDY"), "ZFT Body")) return false;
  const auto bundle_count = readCount(loader, "Bundles", kMinBundleBytes);
  if (!bundle_count) return false;

  std::vector<Bundle> bundles;
  bundles.reserve(*bundle_count);
  for (uint32_t b = 0; b < *bundle_count; ++b) {
    Bundle bundle;
    std::vector<SequenceLength> sequence_lengths;
    // Bundle metadata and index use the version-3 reader.
    if (!v3::loadBodyMetaData(bundle, loader, b, target) || !loadCores(bundle, loader)) return false;

    if (!expectTag(loader, tagWord("@IPT"), "Body Input")) return false;
    const auto input_count = readCount(loader, "Inputs", kMinInputBytes);
    if (!input_count) return false;
    std::vector<Input> inputs(*input_count);
    for (uint32_t i = 0; i < *input_count; ++i) {
      if (!readInput(inputs[i], loader)) return false;
      deriveInputSequence(inputs[i], static_cast<int>(i), sequence_lengths);
    }
    if (!expectBoundary(loader, "Inputs")) return false;

    if (!expectTag(loader, tagWord("@OPT"), "Body Output")) return false;
    const auto output_count = readCount(loader, "Outputs", kMinOutputBytes);
    if (!output_count) return false;
    std::vector<Output> outputs(*output_count);
    for (uint32_t i = 0; i < *output_count; ++i) {
      if (!readOutput(outputs[i], loader)) return false;
      deriveOutputSequence(outputs[i], static_cast<int>(i), inputs, sequence_lengths);
    }
    if (!expectBoundary(loader, "Outputs")) return false;
    bundle.setInputs(std::move(inputs));
    bundle.setOutputs(std::move(outputs));

    // Rmem ids are read only after the inputs and outputs have built the sequence lengths they
    // extend; cache designations follow them.
    if (!loadSectionBinaryList(bundle, loader, b, target) || !loadRmemIds(bundle, loader, sequence_lengths) ||
        !loadCacheDesignation(bundle, loader)) {
      return false;
    }
    if (!expectBoundary(loader, "ZFT Bundle")) return false;
    bundle.setSequenceLengths(std::move(sequence_lengths));
    bundles.push_back(std::move(bundle));
  }
  // A short read of the bundle count reads as an empty model: it is no success.
  if (loader.sawShortRead()) return false;
  zft.setBundles(std::move(bundles));
  return true;
}

}  // namespace

// File-level metadata uses the version-3 @MMA reader.
bool load(const std::string& path, ZFT& zft, bool in_place) {
  return loadModelFile(path, zft, in_place, {20, acceptsVersion, v3::loadZFTMetaData, loadBody});
}

}  // namespace v4

}  // namespace vantorel::zft
