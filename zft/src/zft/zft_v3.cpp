/*
 * Parses version-3 files: loadModelFile reads the frame, loadZFTMetaData the file-level @MMA
 * section and loadBody the @BDY section. Each bundle is read as @MTA metadata, @CRE cores, @IPT
 * inputs, @OPT outputs and section binaries, in that order; each section opens with a tag and
 * closes with a boundary. Sequence lengths are built while the inputs and outputs are read. The
 * exported metadata readers are also used by version 4.
 */
#include "zft_v3.h"

namespace vantorel::zft::v3 {

namespace {

// Smallest encodings of version-3 records, used to bound counts before reading.
constexpr uint64_t kMinBundleBytes = 68;
constexpr uint64_t kMinMetadatumBytes = 16;
constexpr uint64_t kMinCoreBytes = 36;
constexpr uint64_t kMinPlacementBytes = 24;
constexpr uint64_t kMinDescriptionBytes = 76;
constexpr uint64_t kMinSectionBinaryBytes = 20;

bool acceptsVersion(uint32_t word) { return word == 0x30000; }

// Appends without clearing. Example: word 0x42000 sets bits 13 and 18, adding core 2 and cluster
// 0x10000.
void decodeSpan(uint32_t word, CoreConfig& config) {
  for (uint32_t i = 0; i < 4; ++i) {
    if (word & (1u << (12 + i))) config.cores.push_back(i + 1);
  }
  if (word & (1u << 18)) config.clusters.push_back(0x10000);
  if (word & (1u << 19)) config.clusters.push_back(0x20000);
}

bool loadCores(Bundle& bundle, Loader& loader) {
  if (!expectTag(loader, tagWord("@CRE"), "Core Config")) return false;
  const auto count = readCount(loader, "Cores", kMinCoreBytes);
  if (!count) return false;
  std::vector<CoreConfig> cores(*count);
  for (CoreConfig& core : cores) {
    core.core_id = coreIdFromWord(loader.readU32());
    // Unlike version 2, the configuration word comes before the three 64-bit parameters, and it
    // also carries the span bits.
    const uint32_t word = loader.readU32();
    core.param0 = loader.readU64();
    core.param1 = loader.readU64();
    core.param2 = loader.readU64();
    const uint32_t mode = word & 0x3;
    core.core_mode = mode == 3 ? 15 : mode;
    core.factor0 = 1u << ((word >> 2) & 0xf);
    core.factor1 = 1u << ((word >> 6) & 0xf);
    core.flag10 = (word >> 10) & 1;
    decodeSpan(word, core);
    // One boundary ends each core and a second one ends the list.
    if (!expectBoundary(loader, "Core")) return false;
  }
  if (!expectBoundary(loader, "Cores")) return false;
  bundle.setCores(std::move(cores));
  return true;
}

template <typename Description>
bool readDescription(Description& d, Loader& loader, std::string_view label) {
  // The name comes first; a failed string read ends the load.
  if (!loader.readString(d.name)) return false;
  if (!readPlacementList(d.placements, loader)) return false;
  d.word64 = loader.readU64();
  const uint32_t properties = loader.readU32();
  d.per_channel_scale = properties & 1;
  d.data_type = static_cast<uint8_t>((properties >> 1) & 0x7);
  // io_type takes bits 4 to 11, above the data type in bits 1 to 3.
  d.io_type = static_cast<uint8_t>((properties >> 4) & 0xff);
  for (uint32_t* word : {&d.max_sequence_height, &d.max_sequence_width, &d.max_sequence_channel, &d.reshaped_height,
                         &d.reshaped_width, &d.reshaped_channel, &d.original_height, &d.original_width,
                         &d.original_channel, &d.height, &d.width, &d.channel}) {
    *word = loader.readU32();
  }
  if (!readScales(d.scales, scaleCount(d.per_channel_scale, d.original_channel), loader)) return false;
  // One word between the scales and the tail entries is skipped without a check.
  loader.skip(4);
  if (!readTailEntries(d.tail_entries, d.data_type, loader)) return false;
  if (!expectBoundary(loader, label)) return false;
  // Mapped only after readTailEntries, which used the raw 7.
  if (d.data_type == 7) d.data_type = 15;
  // Fixed values for fields version 3 does not store; zero points get one 0 per scale.
  d.byte_list = {0, 2};
  d.npu_data_type = 2;
  d.zero_points.assign(d.scales.size(), 0);
  return true;
}

bool loadSectionBinaries(Bundle& bundle, Loader& loader, uint32_t bundle_position, const PayloadTarget& target) {
  // Version 3 uses its own placement reader, 32-bit sizes and plain boundaries.
  return loadTaggedSectionBinaries(
      bundle, loader, bundle_position, target,
      {readPlacementList, kMinSectionBinaryBytes, /*wide_size=*/false, /*boundary_with_word=*/false});
}

}  // namespace

bool readPlacementList(std::vector<Placement>& placements, Loader& loader) {
  const auto count = readCount(loader, "Placements", kMinPlacementBytes);
  if (!count) return false;
  // Appends to any existing entries and reserves room for them plus the new count.
  placements.reserve(placements.size() + *count);
  for (uint32_t i = 0; i < *count; ++i) {
    Placement placement;
    placement.core_config.core_id = coreIdFromWord(loader.readU32());
    // The core mode takes only bits 0 and 1; the same word also carries the span.
    const uint32_t config = loader.readU32();
    placement.core_config.core_mode = config & 0x3;
    decodeSpan(config, placement.core_config);
    const uint32_t word = loader.readU32();
    placement.flag = word & 1;
    // Bit 0 is the flag and bits 1 to 6 are the index, so the index ranges from 0 to 63.
    placement.index = (word >> 1) & 0x3f;
    // One word before the 64-bit address is skipped; together the fields take 24 bytes,
    // kMinPlacementBytes.
    loader.skip(4);
    placement.address = loader.readU64();
    placements.push_back(std::move(placement));
  }
  return true;
}

bool loadZFTMetaData(ZFT& zft, Loader& loader, const PayloadTarget& target) {
  if (!expectTag(loader, tagWord("@MMA"), "ZFT Metadata")) return false;
  const auto count = readCount(loader, "Metadata", kMinMetadatumBytes);
  if (!count) return false;
  std::vector<Metadatum> metadata(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    // File-level payloads are named model_meta<i>.bin.
    if (!readMetadatum(metadata[i], loader, target, fmt::format("model_meta{}.bin", i))) return false;
  }
  if (!expectBoundary(loader, "Metadata")) return false;
  zft.setMetadata(metadata);
  return true;
}

bool loadBodyMetaData(Bundle& bundle, Loader& loader, uint32_t bundle_position, const PayloadTarget& target) {
  if (!expectTag(loader, tagWord("@MTA"), "Body Metadata")) return false;
  // The bundle index follows the raw count, so the count is checked with countFits after both
  // words instead of with readCount.
  const uint32_t count = loader.readU32();
  const uint32_t index = loader.readU32();
  if (!loader.countFits("Metadata", count, kMinMetadatumBytes)) return false;
  std::vector<Metadatum> metadata(count);
  for (uint32_t i = 0; i < count; ++i) {
    // The bundle position in the name keeps the payloads of different bundles apart in one
    // directory.
    if (!readMetadatum(metadata[i], loader, target, fmt::format("model{}_meta{}.bin", bundle_position, i))) {
      return false;
    }
  }
  if (!expectBoundary(loader, "Metadata")) return false;
  bundle.setMetadata(std::move(metadata));
  bundle.setIndex(index);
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
    if (!loadBodyMetaData(bundle, loader, b, target) || !loadCores(bundle, loader)) return false;

    if (!expectTag(loader, tagWord("@IPT"), "Body Input")) return false;
    const auto input_count = readCount(loader, "Inputs", kMinDescriptionBytes);
    if (!input_count) return false;
    std::vector<Input> inputs(*input_count);
    for (uint32_t i = 0; i < *input_count; ++i) {
      if (!readDescription(inputs[i], loader, "Input")) return false;
      // Each input adds to the sequence lengths according to its position.
      deriveInputSequence(inputs[i], static_cast<int>(i), sequence_lengths);
    }
    if (!expectBoundary(loader, "Inputs")) return false;

    if (!expectTag(loader, tagWord("@OPT"), "Body Output")) return false;
    const auto output_count = readCount(loader, "Outputs", kMinDescriptionBytes);
    if (!output_count) return false;
    std::vector<Output> outputs(*output_count);
    for (uint32_t i = 0; i < *output_count; ++i) {
      if (!readDescription(outputs[i], loader, "Output")) return false;
      // Outputs are matched against the full input list, which is why the inputs move into the
      // bundle only afterwards.
      deriveOutputSequence(outputs[i], static_cast<int>(i), inputs, sequence_lengths);
    }
    if (!expectBoundary(loader, "Outputs")) return false;
    bundle.setInputs(std::move(inputs));
    bundle.setOutputs(std::move(outputs));

    if (!loadSectionBinaries(bundle, loader, b, target)) return false;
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

bool load(const std::string& path, ZFT& zft, bool in_place) {
  return loadModelFile(path, zft, in_place, {20, acceptsVersion, loadZFTMetaData, loadBody});
}

}  // namespace vantorel::zft::v3
