/*
 * Reads the tagged hardware-description layouts of formats 4 and 5 through populateTagged. A
 * TaggedLayout gives how many region addresses, globals, switches and volume values a format
 * carries, and the reader uses that many leading entries of each setter table. Sections are found
 * by tag, each search starting at an earlier section's payload, and .CFG is never read. .SYS
 * rebuilds the clusters and their cores, with ids taken from cluster position and core kind, and
 * .SMD fills nine module descriptions.
 */
#include <array>
#include <cstdint>

#include "hwprof/blob_reader.h"
#include "hwprof/parser.h"
#include "hwprof/setters.h"
#include "vcommon/log.h"

namespace vantorel::hwprof {
namespace {

// Section tags as little-endian words, by section id.
constexpr uint32_t kTags[] = {
    0x4c564f2e,  // .OVL
    0x5359532e,  // .SYS
    0x4746432e,  // .CFG
    0x4c42472e,  // .GBL
    0x4357532e,  // .SWC
    0x444d532e,  // .SMD
    0x4c4e472e,  // .GNL
    0x4c4f562e,  // .VOL
    0x5753432e,  // .CSW
};
// Nine tags, ids 0 to 8, in step with kSectionNames.
constexpr int kTagCount = sizeof(kTags) / sizeof(kTags[0]);

// Fourteen regions in record order: the t-th address of a core record is stored for
// kRecordRegions[t], so a layout's region count may not exceed fourteen.
constexpr int kRecordRegions[] = {
    BUFFER,          WMEM,       SRAM,       DDR,    IMEM, DLMEM, CLMEM, RMEM, StatusRegister,
    ControlRegister, GLOBALIMEM, GLOBALRMEM, L3SRAM, LMEM};

// Cluster ids are 0x10000 * (k + 1); from this count on they would reach the
// Cluster Error id and beyond.
constexpr uint32_t kMaxClusters = 0x7ffe;
// Regular core ids stop below All (0xfffc).
constexpr uint32_t kMaxRegularCores = 0xfffb;

// Switch flags in the order they appear in .SWC; the layout's switch count selects how many
// leading entries are used.
constexpr FlagSetter kSwitchSetters[] = {
    VANTOREL_HWPROF_SETTER(Switch3),  VANTOREL_HWPROF_SETTER(Switch5),  VANTOREL_HWPROF_SETTER(Switch2),
    VANTOREL_HWPROF_SETTER(Switch15), VANTOREL_HWPROF_SETTER(Switch4),  VANTOREL_HWPROF_SETTER(Switch17),
    VANTOREL_HWPROF_SETTER(Switch16), VANTOREL_HWPROF_SETTER(Switch18), VANTOREL_HWPROF_SETTER(Switch19),
    VANTOREL_HWPROF_SETTER(Switch20), VANTOREL_HWPROF_SETTER(Switch21), VANTOREL_HWPROF_SETTER(Switch22),
    VANTOREL_HWPROF_SETTER(Switch23), VANTOREL_HWPROF_SETTER(Switch24), VANTOREL_HWPROF_SETTER(Switch25),
};

constexpr U32Setter kGlobalSetters[] = {VANTOREL_HWPROF_SETTER(GlobalWord0), VANTOREL_HWPROF_SETTER(GlobalWord1),
                                        VANTOREL_HWPROF_SETTER(GlobalWord2), VANTOREL_HWPROF_SETTER(GlobalWord3)};

// Forty u64 values in .GNL, read in full by both formats.
constexpr U64Setter kGeneralSetters[] = {
    VANTOREL_HWPROF_SETTER(GeneralParam0),  VANTOREL_HWPROF_SETTER(GeneralParam1),
    VANTOREL_HWPROF_SETTER(GeneralParam2),  VANTOREL_HWPROF_SETTER(GeneralParam3),
    VANTOREL_HWPROF_SETTER(GeneralParam4),  VANTOREL_HWPROF_SETTER(GeneralParam5),
    VANTOREL_HWPROF_SETTER(GeneralParam6),  VANTOREL_HWPROF_SETTER(GeneralParam7),
    VANTOREL_HWPROF_SETTER(GeneralParam8),  VANTOREL_HWPROF_SETTER(GeneralParam9),
    VANTOREL_HWPROF_SETTER(GeneralParam10), VANTOREL_HWPROF_SETTER(GeneralParam11),
    VANTOREL_HWPROF_SETTER(GeneralParam12), VANTOREL_HWPROF_SETTER(GeneralParam13),
    VANTOREL_HWPROF_SETTER(GeneralParam14), VANTOREL_HWPROF_SETTER(GeneralParam15),
    VANTOREL_HWPROF_SETTER(GeneralParam16), VANTOREL_HWPROF_SETTER(GeneralParam17),
    VANTOREL_HWPROF_SETTER(GeneralParam18), VANTOREL_HWPROF_SETTER(GeneralParam19),
    VANTOREL_HWPROF_SETTER(GeneralParam20), VANTOREL_HWPROF_SETTER(GeneralParam21),
    VANTOREL_HWPROF_SETTER(GeneralParam22), VANTOREL_HWPROF_SETTER(GeneralParam23),
    VANTOREL_HWPROF_SETTER(GeneralParam24), VANTOREL_HWPROF_SETTER(GeneralParam25),
    VANTOREL_HWPROF_SETTER(GeneralParam26), VANTOREL_HWPROF_SETTER(GeneralParam27),
    VANTOREL_HWPROF_SETTER(GeneralParam28), VANTOREL_HWPROF_SETTER(GeneralParam29),
    VANTOREL_HWPROF_SETTER(GeneralParam30), VANTOREL_HWPROF_SETTER(GeneralParam31),
    VANTOREL_HWPROF_SETTER(GeneralParam32), VANTOREL_HWPROF_SETTER(GeneralParam33),
    VANTOREL_HWPROF_SETTER(GeneralParam34), VANTOREL_HWPROF_SETTER(GeneralParam35),
    VANTOREL_HWPROF_SETTER(GeneralParam36), VANTOREL_HWPROF_SETTER(GeneralParam37),
    VANTOREL_HWPROF_SETTER(GeneralParam38), VANTOREL_HWPROF_SETTER(GeneralParam39),
};

// Up to ten .VOL values; the layout's volume count selects how many leading entries are used.
constexpr U64Setter kVolumeSetters[] = {
    VANTOREL_HWPROF_SETTER(VolumeParam0), VANTOREL_HWPROF_SETTER(VolumeParam1), VANTOREL_HWPROF_SETTER(VolumeParam2),
    VANTOREL_HWPROF_SETTER(VolumeParam3), VANTOREL_HWPROF_SETTER(VolumeParam4), VANTOREL_HWPROF_SETTER(VolumeParam5),
    VANTOREL_HWPROF_SETTER(VolumeParam6), VANTOREL_HWPROF_SETTER(VolumeParam7), VANTOREL_HWPROF_SETTER(VolumeParam8),
    VANTOREL_HWPROF_SETTER(VolumeParam9),
};

constexpr const char* kSectionNames[] = {".OVL", ".SYS", ".CFG", ".GBL", ".SWC", ".SMD", ".GNL", ".VOL", ".CSW"};

// Searches section `id` from `from` and moves the reader behind its tag.
bool goTo(BlobReader& reader, int id, size_t from) {
  // remaining is measured from from, so from must not exceed the blob size.
  const uint8_t* found = seekTaggedSection(id, reader.data() + from, reader.size() - from);
  if (found == nullptr) return false;
  reader.seek(static_cast<size_t>(found - reader.data()));
  reader.setSection(kSectionNames[id]);
  return true;
}

// Reads .SYS as a cluster count, one core count per cluster, each cluster's core records (a u32
// kind plus regionCount u64 addresses), then two system words. Counts are bounded before any
// allocation, and need() is asked for each whole table before the reads that fill it, whose
// results are not checked.
bool readSystem(BlobReader& reader, HardwareDescription& description, const TaggedLayout& layout) {
  uint32_t clusterCount = 0;
  if (!reader.u32(clusterCount)) return false;
  if (clusterCount > kMaxClusters) {
    SPDLOG_ERROR("Malformed hardware description: .SYS declares {} clusters (at most {})", clusterCount, kMaxClusters);
    return false;
  }
  // Multiplying in 64 bits keeps a large count from wrapping before the check.
  if (!reader.need(static_cast<uint64_t>(clusterCount) * 4)) return false;
  std::vector<uint32_t> coreCounts(clusterCount);
  for (uint32_t& count : coreCounts) reader.u32(count);

  // Each core record is 4 bytes of kind plus 8 per address: 92 bytes with 11 regions, 116 with 14.
  const size_t recordSize = 4 + 8 * static_cast<size_t>(layout.regionCount);
  for (uint32_t k = 0; k < clusterCount; ++k) {
    // Cluster k gets id 0x10000 * (k + 1), so k = 0 gives 0x10000 and k = 1 gives 0x20000. The
    // cluster bound keeps the largest id, 0x7ffe0000, within int.
    const int clusterId = static_cast<int>(0x10000ll * (static_cast<int64_t>(k) + 1));
    ClusterDescription& cluster = description.getOrCreateCluster(clusterId);
    cluster.id = clusterId;
    // Cores the cluster already holds are dropped, so only this blob's records remain.
    cluster.cores.clear();
    if (!reader.need(static_cast<uint64_t>(coreCounts[k]) * recordSize)) return false;
    uint32_t regular = 0;
    for (uint32_t r = 0; r < coreCounts[k]; ++r) {
      uint32_t kind = 0;
      reader.u32(kind);
      // Kinds other than 0, 1 and 2 keep id 0xffff.
      int coreId = 0xffff;
      if (kind == 0) {
        if (regular == kMaxRegularCores) {
          SPDLOG_ERROR("Malformed hardware description: .SYS declares more than {} regular cores in one cluster",
                       kMaxRegularCores);
          return false;
        }
        // Regular cores are numbered from 1 in record order within the cluster: kinds 0, 2, 0 give
        // ids 1, 0xfffe, 2.
        coreId = static_cast<int>(++regular);
      } else if (kind == 1 || kind == 2) {
        // Kind 1 names the global core by its second id; it is kept where
        // lookups of either id find it.
        coreId = 0xfffe;
      }
      CoreDescription core(&cluster, coreId);
      for (int t = 0; t < layout.regionCount; ++t) {
        uint64_t address = 0;
        reader.u64(address);
        core.setRegionAddress(kRecordRegions[t], address);
      }
      cluster.setCore(coreId, std::move(core));
    }
  }
  // The two system words follow the last cluster's records.
  uint64_t word0 = 0, word1 = 0;
  if (!reader.u64(word0) || !reader.u64(word1)) return false;
  description.setSystemWord0(word0);
  description.setSystemWord1(word1);
  return true;
}

// Reads nine .SMD entries, each a u32 index and 15 flag bytes (19 bytes), so 171 bytes are checked
// up front. A wrong index is only logged, and the module is still stored under its position p.
bool readModules(BlobReader& reader, HardwareDescription& description) {
  if (!reader.need(9 * 19)) return false;
  for (uint32_t p = 0; p < 9; ++p) {
    uint32_t index = 0;
    reader.u32(index);
    if (index != p) SPDLOG_ERROR("Module description does not match with the spec!");
    ModuleDescription module(p);
    bool flags[15];
    for (bool& f : flags) reader.flag(f);
    int i = 0;
// Expands to one set call per flag named by VANTOREL_HWPROF_MODULE_FLAGS, with i walking the read
// flags in that list's order.
#define VANTOREL_HWPROF_READ_FLAG(name, Name) module.set##Name(flags[i++]);
    VANTOREL_HWPROF_MODULE_FLAGS(VANTOREL_HWPROF_READ_FLAG)
#undef VANTOREL_HWPROF_READ_FLAG
    description.getModuleDescriptions().emplace(static_cast<int>(p), module);
  }
  return true;
}

}  // namespace

const uint8_t* seekTaggedSection(int id, const uint8_t* start, size_t remaining) {
  return seekSection(kTags, kTagCount, id, start, remaining);
}

bool populateTagged(HardwareDescription& description, const uint8_t* blob, uint32_t size, const TaggedLayout& layout) {
  BlobReader reader(blob, size);

  size_t headerStart = 0;
  if (!goTo(reader, 0, 0) || !readNamesAndHeader(reader, description, HeaderMode1Range::UpTo4, &headerStart)) {
    return false;
  }

  if (!goTo(reader, 1, headerStart)) return false;
  const size_t systemStart = reader.pos();
  if (!readSystem(reader, description, layout)) return false;

  // .CFG (id 2) is skipped, and .GBL is searched from the start of the .SYS payload.
  if (!goTo(reader, 3, systemStart)) return false;
  const size_t globalStart = reader.pos();
  // Reads layout.globalCount words into the leading entries of kGlobalSetters; the count must not
  // exceed that table's four entries.
  for (int i = 0; i < layout.globalCount; ++i) {
    uint32_t value = 0;
    if (!reader.u32(value)) return false;
    kGlobalSetters[i](description, value);
  }

  if (!goTo(reader, 4, globalStart)) return false;
  const size_t switchStart = reader.pos();
  for (int i = 0; i < layout.switchCount; ++i) {
    bool value = false;
    if (!reader.flag(value)) return false;
    kSwitchSetters[i](description, value);
  }

  // Module entries follow the .SMD tag directly, and .GNL is then searched from where they end.
  if (!goTo(reader, 5, switchStart) || !readModules(reader, description)) return false;

  if (!goTo(reader, 6, reader.pos())) return false;
  const size_t generalStart = reader.pos();
  for (const U64Setter setter : kGeneralSetters) {
    uint64_t value = 0;
    if (!reader.u64(value)) return false;
    setter(description, value);
  }

  if (!goTo(reader, 7, generalStart)) return false;
  const size_t volumeStart = reader.pos();
  for (int i = 0; i < layout.volumeCount; ++i) {
    uint64_t value = 0;
    if (!reader.u64(value)) return false;
    kVolumeSetters[i](description, value);
  }

  // Nothing after the five .CSW values is read, whereas format 3 checks a closing word.
  if (!goTo(reader, 8, volumeStart)) return false;
  for (const U32Setter setter : kCswSetters) {
    uint32_t value = 0;
    if (!reader.u32(value)) return false;
    setter(description, value);
  }
  return true;
}

// Format 4 counts, matching TaggedContent's sizes: 11 region addresses, 2 globals, 11 switches, 8
// volume values.
bool ParserV4::populate(HardwareDescription& description, const uint8_t* blob, uint32_t size) {
  return populateTagged(description, blob, size, TaggedLayout{11, 2, 11, 8});
}

// The uint32 length widens to the size_t that the shared search takes.
const uint8_t* ParserV4::goOffset(int id, const uint8_t* start, uint32_t remaining) {
  return seekTaggedSection(id, start, remaining);
}

}  // namespace vantorel::hwprof
