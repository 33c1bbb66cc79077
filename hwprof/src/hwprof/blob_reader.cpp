/*
 * Provides bounds-checked little-endian reads for the format parsers, plus two shared decoding
 * steps. BlobReader moves one cursor through a blob, and each of its reads calls need first, so a
 * short blob fails with one logged error naming the section set last by setSection.
 * readNamesAndHeader consumes the three names and fixed header at the cursor, and seekSection
 * scans raw bytes for tagged sections. applySystemBlock turns a separately read system block into
 * clusters and cores, taking their region addresses from the formula already in the description,
 * so that formula must be set before it runs.
 */
#include "hwprof/blob_reader.h"

#include <climits>
#include <cstring>
#include <map>

#include "hwprof/hardware_description.h"
#include "vcommon/log.h"

namespace vantorel::hwprof {

// Assembles the four bytes least significant first, so bytes 01 02 03 04 give 0x04030201 on any
// host; the caller must guarantee four readable bytes.
uint32_t loadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The low word comes first: the eight bytes are read as two little-endian words, and the second is
// shifted into the upper half.
uint64_t loadU64(const uint8_t* p) {
  return static_cast<uint64_t>(loadU32(p)) | static_cast<uint64_t>(loadU32(p + 4)) << 32;
}

// The count is 64-bit, so a product such as a 32-bit element count times four is compared without
// wrapping.
bool BlobReader::need(uint64_t count) {
  if (count <= remaining()) return true;
  SPDLOG_ERROR("Malformed hardware description: {} ends early ({} bytes needed, {} left)", section_, count,
               remaining());
  return false;
}

bool BlobReader::skip(uint64_t count) {
  if (!need(count)) return false;
  // The cast is exact because need has just shown that the count fits in what remains.
  pos_ += static_cast<size_t>(count);
  return true;
}

bool BlobReader::u8(uint8_t& value) {
  if (!need(1)) return false;
  value = data_[pos_++];
  return true;
}

bool BlobReader::flag(bool& value) {
  uint8_t byte = 0;
  if (!u8(byte)) return false;
  value = byte != 0;
  return true;
}

bool BlobReader::u32(uint32_t& value) {
  if (!need(4)) return false;
  value = loadU32(data_ + pos_);
  pos_ += 4;
  return true;
}

bool BlobReader::u64(uint64_t& value) {
  if (!need(8)) return false;
  value = loadU64(data_ + pos_);
  pos_ += 8;
  return true;
}

bool BlobReader::bytes(uint64_t count, std::string& value) {
  if (!need(count)) return false;
  value.assign(reinterpret_cast<const char*>(data_ + pos_), static_cast<size_t>(count));
  pos_ += static_cast<size_t>(count);
  return true;
}

bool BlobReader::lengthPrefixed(std::string& value) {
  uint32_t length = 0;
  return u32(length) && bytes(length, value);
}

// Scans one byte at a time rather than per word, so a tag matches at any alignment. Any tag from
// index id onward counts, so with id 1 a blob holding tag 2 before tag 1 returns the position
// after tag 2.
const uint8_t* seekSection(const uint32_t* tags, int tagCount, int id, const uint8_t* start, size_t remaining) {
  // Positions are tried only while a whole tag fits, so short or empty ranges
  // simply find nothing.
  for (size_t i = 0; start != nullptr && id >= 0 && i + 4 <= remaining; ++i) {
    const uint32_t word = loadU32(start + i);
    for (int t = id; t < tagCount; ++t) {
      if (word == tags[t]) return start + i + 4;
    }
  }
  SPDLOG_ERROR("Failed to seek section identifier");
  return nullptr;
}

bool readNamesAndHeader(BlobReader& reader, HardwareDescription& description, HeaderMode1Range range,
                        size_t* headerStart) {
  std::string vendor, spec, name;
  if (!reader.lengthPrefixed(vendor) || !reader.lengthPrefixed(spec) || !reader.lengthPrefixed(name)) return false;
  description.setVendorName(std::move(vendor));
  description.setSpecName(std::move(spec));
  description.setHwName(std::move(name));

  *headerStart = reader.pos();
  // The header is checked once as a whole and then decoded through a raw pointer, because value1
  // and mode1 start at unaligned offsets 10 and 14.
  if (!reader.need(20)) return false;
  const uint8_t* h = reader.data() + reader.pos();
  // This cannot fail after the need above, and h still points at the header's first byte.
  reader.skip(20);

  description.setHeaderValue0(loadU32(h));
  description.setDeviceId(loadU32(h + 4));
  // Bytes 0 to 4 are kept as read; any larger byte becomes INT_MAX.
  description.setHeaderMode0(h[8] <= 4 ? h[8] : INT_MAX);
  description.setHeaderFlag0(h[9] != 0);
  description.setHeaderValue1(loadU32(h + 10));
  const uint32_t mode1 = loadU32(h + 14);
  const uint32_t highest = range == HeaderMode1Range::UpTo4 ? 4 : 3;
  // The stored word is one-based. With UpTo3 a word of 3 becomes 2 and 4 becomes INT_MAX; with
  // UpTo4 the 4 becomes 3. A 0 always becomes INT_MAX.
  description.setHeaderMode1(mode1 >= 1 && mode1 <= highest ? static_cast<int>(mode1 - 1) : INT_MAX);
  description.setHeaderFlag1(h[18] != 0);
  description.setHeaderFlag2(h[19] != 0);
  return true;
}

bool applySystemBlock(const std::string& block, HardwareDescription& description, const int* formulaTypes,
                      int formulaTypeCount) {
  BlobReader reader(reinterpret_cast<const uint8_t*>(block.data()), block.size());
  reader.setSection("system block");

  // Both maps are keyed by raw id and used in the second pass. Ids below 0x10000 are cores; the
  // rest are clusters that also carry a core list.
  std::map<uint32_t, uint64_t> coreIndex;
  std::map<int, uint64_t> clusterIndex;
  uint32_t entries = 0;
  if (!reader.u32(entries)) return false;
  // Every entry needs at least eight bytes, so a count beyond the block ends
  // at the first short read.
  for (uint32_t e = 0; e < entries; ++e) {
    uint32_t id = 0, index = 0;
    if (!reader.u32(id) || !reader.u32(index)) return false;
    if (id < 0x10000) {
      coreIndex[id] = index;
      continue;
    }
    const int clusterId = static_cast<int>(id);
    clusterIndex[clusterId] = index;
    ClusterDescription& cluster = description.getOrCreateCluster(clusterId);
    cluster.id = clusterId;
    // Clearing means a cluster that appears twice keeps only its last core list.
    cluster.cores.clear();
    uint32_t coreCount = 0;
    if (!reader.u32(coreCount)) return false;
    // One check covers the whole list, so the unchecked reads in the loop below cannot run short.
    if (!reader.need(static_cast<uint64_t>(coreCount) * 4)) return false;
    for (uint32_t c = 0; c < coreCount; ++c) {
      uint32_t coreId = 0;
      reader.u32(coreId);
      // 0xfffd names the global core; storing it under its own key would
      // leave a core that no lookup returns.
      const int key = coreId == 0xfffd ? 0xfffe : static_cast<int>(coreId);
      cluster.setCore(key, CoreDescription(&cluster, key));
    }
  }

  // Covers every cluster in the description, not only those in this block; a cluster or core with
  // no index entry uses index 0. Example: Base 0x1000, ClusterStride 0x100 and CoreStride 0x10
  // with cluster index 2 and core index 3 give 0x1000 + 0x200 + 0x30 = 0x1230.
  for (auto& [clusterId, cluster] : description.getClusters()) {
    const auto ci = clusterIndex.find(clusterId);
    const uint64_t cIndex = ci == clusterIndex.end() ? 0 : ci->second;
    for (const int coreId : cluster.getCoreIds()) {
      // Lookups use the folded core key, so the global core finds an index entry only if that
      // entry's id is 0xfffe.
      const auto ki = coreIndex.find(static_cast<uint32_t>(coreId));
      const uint64_t kIndex = ki == coreIndex.end() ? 0 : ki->second;
      CoreDescription& core = cluster.getOrCreateCore(coreId);
      for (int t = 0; t < formulaTypeCount; ++t) {
        const int type = formulaTypes[t];
        // getRegionValue throws std::out_of_range for a missing term, so every listed type needs
        // all three terms set beforehand.
        const uint64_t address = description.getRegionValue(Base, type) +
                                 cIndex * description.getRegionValue(ClusterStride, type) +
                                 kIndex * description.getRegionValue(CoreStride, type);
        core.setRegionAddress(type, address);
      }
    }
  }
  return true;
}

}  // namespace vantorel::hwprof
