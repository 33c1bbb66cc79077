#include "zft_v6.h"

#include "zft_v3.h"
#include "zft_v4.h"
#include "zft_v5.h"

namespace vantorel::zft::v6 {

namespace {

// Smallest encodings of version-6 records, used to bound counts before reading.
constexpr uint64_t kMinBundleBytes = 104;
constexpr uint64_t kMinCacheDesignationBytes = 24;
constexpr uint64_t kMinBatchBytes = 12;

bool acceptsVersion(uint32_t word) { return word == 0x60000; }

}  // namespace

bool verify(Loader& loader) { return verifyChecksum(loader, 20); }

bool loadZFTHeader(ZFT& zft, Loader& loader, bool (*accepts)(uint32_t)) {
  loader.skip(4);
  const uint32_t version = loader.readU32();
  const uint32_t target_device = loader.readU32();
  const uint32_t word3 = loader.readU32();
  const uint32_t word4 = loader.readU32();
  if (!accepts(version)) {
    SPDLOG_ERROR("Unexpected format version, {}", version);
    return false;
  }
  zft.setHeader(version, word3, target_device);
  zft.setHeaderWord4(word4);
  loader.skip(4);
  return true;
}

bool loadSequenceLength(Bundle& bundle, Loader& loader) { return loadSequenceLengths(bundle, loader, true); }

bool loadCacheDesignation(Bundle& bundle, Loader& loader) {
  if (!expectTag(loader, tagWord("@CAD"), "Cache Designation")) return false;
  const auto count = readCount(loader, "Cache Designations", kMinCacheDesignationBytes);
  if (!count) return false;
  std::vector<CacheDesignation> designations(*count);
  for (CacheDesignation& designation : designations) {
    designation.cache_type = static_cast<uint8_t>(loader.readU32() & 0xf);
    if (!loader.readString(designation.name)) return false;
    designation.size = loader.readU64();
    const auto batch_count = readCount(loader, "Batches", kMinBatchBytes);
    if (!batch_count) return false;
    designation.batches.resize(*batch_count);
    for (CacheBatch& batch : designation.batches) {
      if (!readPlacementList(batch.placements, loader)) return false;
      loader.skip(4);
      batch.batch_index = loader.readU32();
    }
    if (!expectBoundaryWithWord(loader, "Cache Designation")) return false;
  }
  if (!expectBoundary(loader, "Cache Designations")) return false;
  bundle.setCacheDesignations(std::move(designations));
  return true;
}

bool load(const std::string& path, ZFT& zft, bool in_place) {
  Loader loader(path);
  if (!loader.isOpen()) return false;
  if (!verify(loader) || !loadZFTHeader(zft, loader, acceptsVersion)) return false;
  const PayloadTarget target{absoluteModelPath(path), in_place, zft.getTempDirectory()};
  if (!v3::loadZFTMetaData(zft, loader, target)) return false;
  return loadBody(zft, loader, target, {kMinBundleBytes, true, true, loadCacheDesignation, nullptr});
}

}  // namespace vantorel::zft::v6
