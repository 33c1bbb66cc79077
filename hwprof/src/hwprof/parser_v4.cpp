#include <array>
#include <cstdint>

#include "hwprof/blob_reader.h"
#include "hwprof/parser.h"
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
constexpr int kTagCount = sizeof(kTags) / sizeof(kTags[0]);

constexpr int kRecordRegions[] = {
    BUFFER,          WMEM,       SRAM,       DDR,    IMEM, DLMEM, CLMEM, RMEM, StatusRegister,
    ControlRegister, GLOBALIMEM, GLOBALRMEM, L3SRAM, LMEM};

// Cluster ids are 0x10000 * (k + 1); from this count on they would reach the
// Cluster Error id and beyond.
constexpr uint32_t kMaxClusters = 0x7ffe;
// Regular core ids stop below All (0xfffc).
constexpr uint32_t kMaxRegularCores = 0xfffb;

using FlagSetter = bool (HardwareDescription::*)(bool);
using U32Setter = bool (HardwareDescription::*)(uint32_t);
using U64Setter = bool (HardwareDescription::*)(uint64_t);

constexpr FlagSetter kSwitchSetters[] = {
    &HardwareDescription::setSwitch3,  &HardwareDescription::setSwitch5,  &HardwareDescription::setSwitch2,
    &HardwareDescription::setSwitch15, &HardwareDescription::setSwitch4,  &HardwareDescription::setSwitch17,
    &HardwareDescription::setSwitch16, &HardwareDescription::setSwitch18, &HardwareDescription::setSwitch19,
    &HardwareDescription::setSwitch20, &HardwareDescription::setSwitch21, &HardwareDescription::setSwitch22,
    &HardwareDescription::setSwitch23, &HardwareDescription::setSwitch24, &HardwareDescription::setSwitch25,
};

constexpr U32Setter kGlobalSetters[] = {&HardwareDescription::setGlobalWord0, &HardwareDescription::setGlobalWord1,
                                        &HardwareDescription::setGlobalWord2, &HardwareDescription::setGlobalWord3};

constexpr U64Setter kGeneralSetters[] = {
    &HardwareDescription::setGeneralParam0,  &HardwareDescription::setGeneralParam1,
    &HardwareDescription::setGeneralParam2,  &HardwareDescription::setGeneralParam3,
    &HardwareDescription::setGeneralParam4,  &HardwareDescription::setGeneralParam5,
    &HardwareDescription::setGeneralParam6,  &HardwareDescription::setGeneralParam7,
    &HardwareDescription::setGeneralParam8,  &HardwareDescription::setGeneralParam9,
    &HardwareDescription::setGeneralParam10, &HardwareDescription::setGeneralParam11,
    &HardwareDescription::setGeneralParam12, &HardwareDescription::setGeneralParam13,
    &HardwareDescription::setGeneralParam14, &HardwareDescription::setGeneralParam15,
    &HardwareDescription::setGeneralParam16, &HardwareDescription::setGeneralParam17,
    &HardwareDescription::setGeneralParam18, &HardwareDescription::setGeneralParam19,
    &HardwareDescription::setGeneralParam20, &HardwareDescription::setGeneralParam21,
    &HardwareDescription::setGeneralParam22, &HardwareDescription::setGeneralParam23,
    &HardwareDescription::setGeneralParam24, &HardwareDescription::setGeneralParam25,
    &HardwareDescription::setGeneralParam26, &HardwareDescription::setGeneralParam27,
    &HardwareDescription::setGeneralParam28, &HardwareDescription::setGeneralParam29,
    &HardwareDescription::setGeneralParam30, &HardwareDescription::setGeneralParam31,
    &HardwareDescription::setGeneralParam32, &HardwareDescription::setGeneralParam33,
    &HardwareDescription::setGeneralParam34, &HardwareDescription::setGeneralParam35,
    &HardwareDescription::setGeneralParam36, &HardwareDescription::setGeneralParam37,
    &HardwareDescription::setGeneralParam38, &HardwareDescription::setGeneralParam39,
};

constexpr U64Setter kVolumeSetters[] = {
    &HardwareDescription::setVolumeParam0, &HardwareDescription::setVolumeParam1, &HardwareDescription::setVolumeParam2,
    &HardwareDescription::setVolumeParam3, &HardwareDescription::setVolumeParam4, &HardwareDescription::setVolumeParam5,
    &HardwareDescription::setVolumeParam6, &HardwareDescription::setVolumeParam7, &HardwareDescription::setVolumeParam8,
    &HardwareDescription::setVolumeParam9,
};

constexpr U32Setter kCswSetters[] = {&HardwareDescription::setCswValue0, &HardwareDescription::setCswValue1,
                                     &HardwareDescription::setCswValue2, &HardwareDescription::setCswValue3,
                                     &HardwareDescription::setCswValue4};

constexpr const char* kSectionNames[] = {".OVL", ".SYS", ".CFG", ".GBL", ".SWC", ".SMD", ".GNL", ".VOL", ".CSW"};

// Searches section `id` from `from` and moves the reader behind its tag.
bool goTo(BlobReader& reader, int id, size_t from) {
  const uint8_t* found = seekTaggedSection(id, reader.data() + from, reader.size() - from);
  if (found == nullptr) return false;
  reader.seek(static_cast<size_t>(found - reader.data()));
  reader.setSection(kSectionNames[id]);
  return true;
}

bool readSystem(BlobReader& reader, HardwareDescription& description, const TaggedLayout& layout) {
  uint32_t clusterCount = 0;
  if (!reader.u32(clusterCount)) return false;
  if (clusterCount > kMaxClusters) {
    SPDLOG_ERROR("Malformed hardware description: .SYS declares {} clusters (at most {})", clusterCount, kMaxClusters);
    return false;
  }
  if (!reader.need(static_cast<uint64_t>(clusterCount) * 4)) return false;
  std::vector<uint32_t> coreCounts(clusterCount);
  for (uint32_t& count : coreCounts) reader.u32(count);

  const size_t recordSize = 4 + 8 * static_cast<size_t>(layout.regionCount);
  for (uint32_t k = 0; k < clusterCount; ++k) {
    const int clusterId = static_cast<int>(0x10000ll * (static_cast<int64_t>(k) + 1));
    ClusterDescription& cluster = description.getOrCreateCluster(clusterId);
    cluster.id = clusterId;
    cluster.cores.clear();
    if (!reader.need(static_cast<uint64_t>(coreCounts[k]) * recordSize)) return false;
    uint32_t regular = 0;
    for (uint32_t r = 0; r < coreCounts[k]; ++r) {
      uint32_t kind = 0;
      reader.u32(kind);
      int coreId = 0xffff;
      if (kind == 0) {
        if (regular == kMaxRegularCores) {
          SPDLOG_ERROR("Malformed hardware description: .SYS declares more than {} regular cores in one cluster",
                       kMaxRegularCores);
          return false;
        }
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
  uint64_t word0 = 0, word1 = 0;
  if (!reader.u64(word0) || !reader.u64(word1)) return false;
  description.setSystemWord0(word0);
  description.setSystemWord1(word1);
  return true;
}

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

  if (!goTo(reader, 3, systemStart)) return false;
  const size_t globalStart = reader.pos();
  for (int i = 0; i < layout.globalCount; ++i) {
    uint32_t value = 0;
    if (!reader.u32(value)) return false;
    (description.*kGlobalSetters[i])(value);
  }

  if (!goTo(reader, 4, globalStart)) return false;
  const size_t switchStart = reader.pos();
  for (int i = 0; i < layout.switchCount; ++i) {
    bool value = false;
    if (!reader.flag(value)) return false;
    (description.*kSwitchSetters[i])(value);
  }

  if (!goTo(reader, 5, switchStart) || !readModules(reader, description)) return false;

  if (!goTo(reader, 6, reader.pos())) return false;
  const size_t generalStart = reader.pos();
  for (const U64Setter setter : kGeneralSetters) {
    uint64_t value = 0;
    if (!reader.u64(value)) return false;
    (description.*setter)(value);
  }

  if (!goTo(reader, 7, generalStart)) return false;
  const size_t volumeStart = reader.pos();
  for (int i = 0; i < layout.volumeCount; ++i) {
    uint64_t value = 0;
    if (!reader.u64(value)) return false;
    (description.*kVolumeSetters[i])(value);
  }

  if (!goTo(reader, 8, volumeStart)) return false;
  for (const U32Setter setter : kCswSetters) {
    uint32_t value = 0;
    if (!reader.u32(value)) return false;
    (description.*setter)(value);
  }
  return true;
}

bool ParserV4::populate(HardwareDescription& description, const uint8_t* blob, uint32_t size) {
  return populateTagged(description, blob, size, TaggedLayout{11, 2, 11, 8});
}

const uint8_t* ParserV4::goOffset(int id, const uint8_t* start, uint32_t remaining) {
  return seekTaggedSection(id, start, remaining);
}

}  // namespace vantorel::hwprof
