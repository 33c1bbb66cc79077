/*
 * Parses version-2 files into bundles: loadModelFile gets 20, acceptsVersion, no file-level
 * metadata reader and loadBody. loadBody reads each bundle as cores, inputs, outputs, section
 * binaries and metadata, in that order, since every reader continues in the stream where the
 * previous one stopped. Records end with the 0x12345678 boundary, most lists with one skipped
 * word, and each bundle with 0xDEADBEEF. Any wrong tag, count or boundary ends the load with
 * false, and the ZFT gets its bundles only after all of them have been read.
 */
#include "zft_v2.h"

#include <filesystem>
#include <system_error>

namespace vantorel::zft::v2 {

namespace {

// Smallest encodings of version-2 records, used to bound counts before reading.
constexpr uint64_t kMinBundleBytes = 44;
constexpr uint64_t kMinCoreBytes = 36;
constexpr uint64_t kMinPlacementBytes = 16;
constexpr uint64_t kMinInputBytes = 40;
constexpr uint64_t kMinInputBytesWithReshape = 52;
constexpr uint64_t kMinOutputBytes = 52;
constexpr uint64_t kMinSectionBinaryBytes = 20;
constexpr uint64_t kMinMetadatumBytes = 16;

// Word that must close every version-2 record; any other value stops the load.
constexpr uint32_t kBoundary = 0x12345678;
// Closes each bundle in place of a boundary; loadBody checks it right after the metadata list.
constexpr uint32_t kBundleEnd = 0xDEADBEEF;

// The minor bits of the accepted word later choose the description layout in loadBody.
bool acceptsVersion(uint32_t word) { return word == 0x20000 || word == 0x20001 || word == 0x20002; }

// Version 2 knows one boundary byte order only.
bool expectBoundaryV2(Loader& loader, const char* what, const CallSite& where = CallSite::current()) {
  // The word is consumed even when it does not match, but every caller returns false at once in
  // that case.
  if (loader.readU32() != kBoundary) {
    // The default argument captures the caller's site, so the message points at the reader that
    // met the bad boundary.
    logErrorAt(where, "Organizing {} : Boundary has been compromised.", what);
    return false;
  }
  return true;
}

// Configuration word of a placement: kind in bits 0-1, further cores in bits 4-9, flag in bit 10.
Placement readPlacement(Loader& loader, bool address_first) {
  Placement placement;
  // The core word always comes first; descriptions pass address_first as true and section binaries
  // as false.
  const uint32_t core_word = loader.readU32();
  uint64_t address = 0;
  uint32_t config = 0;
  if (address_first) {
    address = loader.readU64();
    config = loader.readU32();
  } else {
    config = loader.readU32();
    address = loader.readU64();
  }
  placement.core_id = coreIdFromWord(core_word);
  placement.address = address;
  placement.flag = (config >> 10) & 1;
  placement.kind = config & 0x3;
  // Bit 4+i selects kSelectable[i], except a core equal to the minor bits of the core word.
  // Example: config 0x430 sets bits 4, 5 and 10, giving kind 0, flag 1 and other cores 1 and 2.
  constexpr uint32_t kSelectable[] = {1, 2, 3, 4, 0xfffd, 0xfffe};
  for (uint32_t i = 0; i < 6; ++i) {
    if ((config & (1u << (4 + i))) && kSelectable[i] != versionMinorBits(core_word)) {
      placement.other_cores.push_back(kSelectable[i]);
    }
  }
  // The core config mirrors the placement, so readers of either see the same core, kind and core
  // list.
  placement.core_config.core_id = placement.core_id;
  placement.core_config.core_mode = placement.kind;
  placement.core_config.cores = placement.other_cores;
  return placement;
}

bool readPlacements(std::vector<Placement>& placements, Loader& loader, bool address_first) {
  // The count is checked against kMinPlacementBytes per record before reserve allocates room for
  // it.
  const auto count = readCount(loader, "Placements", kMinPlacementBytes);
  if (!count) return false;
  placements.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) placements.push_back(readPlacement(loader, address_first));
  return true;
}

bool loadCores(Bundle& bundle, Loader& loader) {
  const uint32_t tag = loader.readU32();
  // The tag is compared by hand here, so the log shows the raw word read.
  if (tag != tagWord("@CRE")) {
    SPDLOG_ERROR("Wrong Core Config Magic!, {}", tag);
    return false;
  }
  const auto count = readCount(loader, "Cores", kMinCoreBytes);
  if (!count) return false;
  std::vector<CoreConfig> cores(*count);
  for (CoreConfig& core : cores) {
    core.core_id = coreIdFromWord(loader.readU32());
    core.param0 = loader.readU64();
    core.param1 = loader.readU64();
    core.param2 = loader.readU64();
    // Mode 3 becomes 15 and both factors are powers of two from 4-bit exponents. Example: word
    // 0x4C5 gives mode 1, factor0 1<<1 = 2, factor1 1<<3 = 8 and flag10 1.
    const uint32_t word = loader.readU32();
    const uint32_t mode = word & 0x3;
    core.core_mode = mode == 3 ? 15 : mode;
    core.factor0 = 1u << ((word >> 2) & 0xf);
    core.factor1 = 1u << ((word >> 6) & 0xf);
    core.flag10 = (word >> 10) & 1;
    if (!expectBoundaryV2(loader, "core")) return false;
  }
  bundle.setCores(std::move(cores));
  // One word after the last core is skipped without a check.
  loader.skip(4);
  return true;
}

// Shape words, property word, tail record and scales; which of them a record
// carries depends on the minor version.
template <typename Description>
bool readDescription(Description& d, Loader& loader, bool has_reshape, bool has_data_type, const char* what) {
  if (!readPlacements(d.placements, loader, true)) return false;
  for (uint32_t* word : {&d.original_height, &d.original_width, &d.original_channel, &d.height, &d.width, &d.channel}) {
    *word = loader.readU32();
  }
  // Without reshape words the reshaped shape copies the original one, so the reshaped fields are
  // filled for every minor version.
  if (has_reshape) {
    for (uint32_t* word : {&d.reshaped_height, &d.reshaped_width, &d.reshaped_channel}) *word = loader.readU32();
  } else {
    d.reshaped_height = d.original_height;
    d.reshaped_width = d.original_width;
    d.reshaped_channel = d.original_channel;
  }
  const uint32_t properties = loader.readU32();
  d.per_channel_scale = properties & 1;
  // Layouts without a data type get 0 and read no tail entries.
  d.data_type = has_data_type ? static_cast<uint8_t>((properties >> 1) & 0x7) : 0;
  if (has_data_type && !readTailEntries(d.tail_entries, d.data_type, loader, 4)) return false;
  // scaleCount picks the number of scales from per_channel_scale and original_channel.
  if (!readScales(d.scales, scaleCount(d.per_channel_scale, d.original_channel), loader)) return false;
  loader.skip(4);
  if (!expectBoundaryV2(loader, what)) return false;
  // The 7 to 15 mapping comes after readTailEntries, which therefore saw the raw 7.
  if (d.data_type == 7) d.data_type = 15;
  // Fixed values for fields version 2 does not store; zero points get one 0 per scale.
  d.byte_list = {0, 2};
  d.npu_data_type = 2;
  d.zero_points.assign(d.scales.size(), 0);
  d.io_type = 0;
  return true;
}

bool loadSectionBinaries(Bundle& bundle, Loader& loader, uint32_t bundle_position, const PayloadTarget& target) {
  const auto count = readCount(loader, "Section Binaries", kMinSectionBinaryBytes);
  if (!count) return false;
  std::vector<SectionBinary> binaries(*count);
  for (uint32_t s = 0; s < *count; ++s) {
    SectionBinary& record = binaries[s];
    if (!readPlacements(record.placements, loader, false)) return false;
    const uint32_t flags = loader.readU32();
    record.bit0 = flags & 1;
    record.bit1 = (flags >> 1) & 1;
    record.type = (flags >> 2) & 0x1f;
    record.size = loader.readU32();
    // Set before the payload is read, so the payload reader sees the load mode on the record.
    record.in_place = target.in_place;
    if (!readSectionBinaryPayload(record, loader, bundle_position, s, target)) return false;
    loader.skip(4);
    if (!expectBoundaryV2(loader, "ZFT")) return false;
  }
  bundle.setSectionBinaryList(std::move(binaries));
  // One word after the list is skipped without a check.
  loader.skip(4);
  return true;
}

// Bundle 0 keeps "meta<i>.bin"; later bundles get a folder of their own, so
// that equal names do not overwrite the payloads of earlier bundles.
bool loadMetadata(Bundle& bundle, Loader& loader, uint32_t bundle_position, const PayloadTarget& target) {
  const auto count = readCount(loader, "Metadata", kMinMetadatumBytes);
  if (!count) return false;
  std::filesystem::path directory = target.temp_directory;
  // Only bundles after the first, outside in-place loads and with at least one record, get a
  // folder. Example: bundle 2, record 0 is written as <temp>/bundle2/meta0.bin.
  if (bundle_position > 0 && !target.in_place && *count > 0) {
    directory /= fmt::format("bundle{}", bundle_position);
    std::error_code error;
    // create_directories reports no error for a folder that already exists.
    std::filesystem::create_directories(directory, error);
    if (error) {
      SPDLOG_ERROR("Failed to create a metadata folder ({}): {}", directory.string(), error.message());
      return false;
    }
  }
  std::vector<Metadatum> metadata(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    Metadatum& record = metadata[i];
    const uint32_t flags = loader.readU32();
    record.size = loader.readU32();
    record.bit0 = flags & 1;
    record.bit1 = (flags >> 1) & 1;
    record.bit2 = (flags >> 2) & 1;
    record.in_place = target.in_place;
    if (!keepMetadatumPayload(record, loader, target, directory / fmt::format("meta{}.bin", i))) return false;
    loader.skip(4);
    if (!expectBoundaryV2(loader, "metadata")) return false;
  }
  // No word is skipped after this list: the bundle-end word follows it directly.
  bundle.setMetadata(std::move(metadata));
  return true;
}

bool loadBody(ZFT& zft, Loader& loader, const PayloadTarget& target) {
  // Minor 2 inputs carry reshape and data-type words; outputs carry reshape words always and a
  // data type from minor 1 on.
  const uint32_t minor = versionMinorBits(zft.getFormatVersion());
  const uint32_t body = loader.readU32();
  if (body != tagWord("@BDY")) {
    SPDLOG_ERROR("Wrong ZFT Body Magic, {}", body);
    return false;
  }
  const auto bundle_count = readCount(loader, "Bundles", kMinBundleBytes);
  if (!bundle_count) return false;

  std::vector<Bundle> bundles;
  bundles.reserve(*bundle_count);
  for (uint32_t b = 0; b < *bundle_count; ++b) {
    Bundle bundle;
    if (!loadCores(bundle, loader)) return false;

    // 52 is 40 plus the three 32-bit reshape words of minor 2.
    const auto input_count = readCount(loader, "Inputs", minor == 2 ? kMinInputBytesWithReshape : kMinInputBytes);
    if (!input_count) return false;
    std::vector<Input> inputs(*input_count);
    for (Input& input : inputs) {
      if (!readDescription(input, loader, minor == 2, minor == 2, "input")) return false;
      // Version 2 stores no cache size.
      input.max_cache_size = 0;
    }
    bundle.setInputs(std::move(inputs));
    loader.skip(4);

    const auto output_count = readCount(loader, "Outputs", kMinOutputBytes);
    if (!output_count) return false;
    std::vector<Output> outputs(*output_count);
    for (Output& output : outputs) {
      if (!readDescription(output, loader, true, minor >= 1, "output")) return false;
    }
    bundle.setOutputs(std::move(outputs));
    loader.skip(4);

    if (!loadSectionBinaries(bundle, loader, b, target) || !loadMetadata(bundle, loader, b, target)) return false;
    if (loader.readU32() != kBundleEnd) {
      SPDLOG_ERROR("Organizing ZFT bundle : Boundary has been compromised.");
      return false;
    }
    // Every version-2 bundle gets index 0, unlike later versions, which read it from the file.
    bundle.setIndex(0);
    bundles.push_back(std::move(bundle));
  }
  // A short read of the bundle count reads as an empty model: it is no success.
  if (loader.sawShortRead()) return false;
  // The file-level metadata of version 2 is a copy of the first bundle's; without bundles it stays empty.
  zft.setMetadata(bundles.empty() ? std::vector<Metadatum>{} : bundles.front().getMetadata());
  zft.setBundles(std::move(bundles));
  return true;
}

}  // namespace

bool load(const std::string& path, ZFT& zft, bool in_place) {
  return loadModelFile(path, zft, in_place, {20, acceptsVersion, nullptr, loadBody});
}

}  // namespace vantorel::zft::v2
