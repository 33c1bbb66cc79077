/*
 * Loads version 7 files, at words 0x70000 and 0x70001. A property list comes before the file
 * metadata. At 0x70001, the "@GCX" GlobalCore executor section follows, and its two payloads go
 * through keepPayload. The body then goes through loadBody with version 6's cache reader and this
 * file's "@RLC" reader, run after each bundle. Relocation records hold blocks keyed by address,
 * addresses with three reference sets, extra addresses and a packed mode word.
 */
#include "zft_v7.h"

#include "zft_v3.h"
#include "zft_v5.h"
#include "zft_v6.h"

namespace vantorel::zft::v7 {

namespace {

// Smallest encodings of version-7 records, used to bound counts before reading.
constexpr uint64_t kMinBundleBytes = 116;
constexpr uint64_t kMinPropertyBytes = 12;
constexpr uint64_t kMinRelocationBytes = 16;
constexpr uint64_t kMinBlockBytes = 24;
constexpr uint64_t kMinAddressBytes = 24;
constexpr uint64_t kMinSetValueBytes = 4;
constexpr uint64_t kMinExtraAddressBytes = 8;

// Both minor words are accepted; loadFileSections branches on the version the object holds.
bool acceptsVersion(uint32_t word) { return word == 0x70000 || word == 0x70001; }

bool loadProperties(ZFT& zft, Loader& loader) {
  const auto count = readCount(loader, "Properties", kMinPropertyBytes);
  if (!count) return false;
  std::map<std::string, std::string> properties;
  for (uint32_t i = 0; i < *count; ++i) {
    std::string key;
    if (!loader.readString(key)) return false;
    // Exactly eight bytes, NUL bytes included; missing bytes stay zero.
    std::string value(8, '\0');
    loader.peek(value.data(), value.size());
    loader.skip(value.size());
    // try_emplace keeps a repeated key's first value: ("a", x) then ("a", y) leaves x.
    properties.try_emplace(std::move(key), std::move(value));
  }
  zft.setProperties(std::move(properties));
  return true;
}

// One payload of "@GCX": referenced in the model file or copied to its own file, then skipped.
bool keepGcPayload(Loader& loader, uint32_t size, const PayloadTarget& target, const char* file_name,
                   const char* write_failure, std::string& path, uint64_t& offset) {
  // A zero size reads nothing and leaves the path and offset as they were.
  if (size == 0) return true;
  const PayloadTexts texts{write_failure, "Failed to read GC Executor payload ({} vs {})", write_failure, true};
  return keepPayload(loader, size, target, target.temp_directory / file_name, texts, path, offset);
}

bool readAddressSet(std::set<uint32_t>& values, Loader& loader) {
  const auto count = readCount(loader, "Reloc Addr Refs", kMinSetValueBytes);
  if (!count) return false;
  // The values go into a set, so duplicates collapse and file order is lost.
  for (uint32_t i = 0; i < *count; ++i) values.insert(loader.readU32());
  return true;
}

bool readRelocationRecord(RelocationInfo& record, Loader& loader) {
  const auto block_count = readCount(loader, "Blocks", kMinBlockBytes);
  if (!block_count) return false;
  for (uint32_t i = 0; i < *block_count; ++i) {
    RelocationBlock block;
    block.address = loader.readU64();
    block.size = loader.readU64();
    // Only the low five bits of the kind word are kept.
    block.kind = static_cast<uint8_t>(loader.readU32() & 0x1f);
    if (!expectBoundary(loader, "Block")) return false;
    record.blocks.try_emplace(block.address, block);  // the first entry of a key wins
  }
  const auto address_count = readCount(loader, "Reloc Addrs", kMinAddressBytes);
  if (!address_count) return false;
  for (uint32_t i = 0; i < *address_count; ++i) {
    const uint64_t address = loader.readU64();
    RelocationAddress entry;
    if (!readAddressSet(entry.refs0, loader) || !readAddressSet(entry.refs1, loader) ||
        !readAddressSet(entry.refs2, loader)) {
      return false;
    }
    if (!expectBoundary(loader, "Reloc Addrs")) return false;
    // As with blocks, a repeated address keeps its first entry, and the later one is discarded.
    record.addresses.try_emplace(address, std::move(entry));
  }
  const auto extra_count = readCount(loader, "Extra Addresses", kMinExtraAddressBytes);
  if (!extra_count) return false;
  record.extra_addresses.resize(*extra_count);
  // The extra addresses are bare 64-bit words with no boundary.
  for (uint64_t& address : record.extra_addresses) address = loader.readU64();
  const uint32_t mode = loader.readU32();
  // Bits 0-3 are the core mode and bits 4-7 the group. For example, 0x23 gives mode 3 and group 2.
  record.core_mode = mode & 0xf;
  record.group = static_cast<uint8_t>((mode >> 4) & 0xf);
  return true;
}

}  // namespace

bool loadGcExecutor(ZFT& zft, Loader& loader, const PayloadTarget& target) {
  if (!expectTag(loader, tagWord("@GCX"), "GC Executor")) return false;
  GcExecutor executor;
  // Only bit 0 of the property word counts.
  executor.is_present = loader.readU32() & 1;
  executor.in_place = target.in_place;
  executor.executor_size = loader.readU32();
  if (!keepGcPayload(loader, executor.executor_size, target, "gc_executor.bin", "Failed to write GC Executor file ({})",
                     executor.executor_path, executor.executor_offset)) {
    return false;
  }
  // A word after the executor payload is skipped unread, as is one after the ABI payload.
  loader.skip(4);
  executor.abi_size = loader.readU32();
  if (!keepGcPayload(loader, executor.abi_size, target, "abi.bin", "Failed to write ABI file ({})", executor.abi_path,
                     executor.abi_offset)) {
    return false;
  }
  loader.skip(4);
  if (!expectBoundary(loader, "GC Executor")) return false;
  const bool has_payload = executor.executor_size != 0 || executor.abi_size != 0;
  // The present flag must agree with the payload sizes. A flag of 1 with both sizes 0 fails, and
  // so does a flag of 0 with a 256-byte executor.
  if (has_payload != (executor.is_present != 0)) {
    SPDLOG_ERROR("GC Executor Property (is_present={}) does not match its payload (executor {} bytes, ABI {} bytes).",
                 executor.is_present != 0, executor.executor_size, executor.abi_size);
    return false;
  }
  // The object is changed only after the consistency check passes.
  zft.setGcExecutor(std::move(executor));
  return true;
}

bool loadRelocationInfo(Bundle& bundle, Loader& loader) {
  if (!expectTag(loader, tagWord("@RLC"), "Reloc")) return false;
  const auto count = readCount(loader, "RelocationInfos", kMinRelocationBytes);
  if (!count) return false;
  std::vector<RelocationInfo> records(*count);
  for (RelocationInfo& record : records) {
    if (!readRelocationRecord(record, loader)) return false;
  }
  if (!expectBoundary(loader, "RelocationInfos")) return false;
  // The records are set only after the list's closing boundary.
  bundle.setRelocationInfo(std::move(records));
  return true;
}

namespace {

// Properties, file-level metadata and, from 0x70001 on, the GlobalCore executor.
bool loadFileSections(ZFT& zft, Loader& loader, const PayloadTarget& target) {
  if (!loadProperties(zft, loader) || !v3::loadZFTMetaData(zft, loader, target)) return false;
  // Below 0x70001 the condition short-circuits, so no "@GCX" section is read.
  return zft.getFormatVersion() < 0x70001 || loadGcExecutor(zft, loader, target);
}

bool loadBodyV7(ZFT& zft, Loader& loader, const PayloadTarget& target) {
  // Version 7 adds the relocation reader to version 6's layout.
  return loadBody(zft, loader, target, {kMinBundleBytes, true, true, v6::loadCacheDesignation, loadRelocationInfo});
}

}  // namespace

bool load(const std::string& path, ZFT& zft, bool in_place) {
  return loadModelFile(path, zft, in_place, {24, acceptsVersion, loadFileSections, loadBodyV7});
}

}  // namespace vantorel::zft::v7
