/*
 * Loads version 6 files through the shared loadBody, with descriptions that carry a sequence limit
 * and sequence lengths that carry a maximum batch size. It also holds the "@CAD" reader that
 * version 7 reuses. Each cache designation is a type, a name, a 64-bit size and its batches. Each
 * batch is a placement list, a skipped word and the batch's index.
 */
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

// Only the exact word 0x60000 is accepted.
bool acceptsVersion(uint32_t word) { return word == 0x60000; }

}  // namespace

// The shared "@SQL" reader, with the maximum batch size turned on.
bool loadSequenceLength(Bundle& bundle, Loader& loader) { return loadSequenceLengths(bundle, loader, true); }

bool loadCacheDesignation(Bundle& bundle, Loader& loader) {
  if (!expectTag(loader, tagWord("@CAD"), "Cache Designation")) return false;
  const auto count = readCount(loader, "Cache Designations", kMinCacheDesignationBytes);
  if (!count) return false;
  std::vector<CacheDesignation> designations(*count);
  for (CacheDesignation& designation : designations) {
    // Only the low four bits of the type word are kept.
    designation.cache_type = static_cast<uint8_t>(loader.readU32() & 0xf);
    if (!loader.readString(designation.name)) return false;
    designation.size = loader.readU64();
    const auto batch_count = readCount(loader, "Batches", kMinBatchBytes);
    if (!batch_count) return false;
    designation.batches.resize(*batch_count);
    for (CacheBatch& batch : designation.batches) {
      if (!readPlacementList(batch.placements, loader)) return false;
      // The word between the placements and the batch index is skipped unread.
      loader.skip(4);
      batch.batch_index = loader.readU32();
    }
    if (!expectBoundaryWithWord(loader, "Cache Designation")) return false;
  }
  if (!expectBoundary(loader, "Cache Designations")) return false;
  bundle.setCacheDesignations(std::move(designations));
  return true;
}

namespace {

bool loadBodyV6(ZFT& zft, Loader& loader, const PayloadTarget& target) {
  return loadBody(zft, loader, target, {kMinBundleBytes, true, true, loadCacheDesignation, nullptr});
}

}  // namespace

bool load(const std::string& path, ZFT& zft, bool in_place) {
  return loadModelFile(path, zft, in_place, {24, acceptsVersion, v3::loadZFTMetaData, loadBodyV6});
}

}  // namespace vantorel::zft::v6
