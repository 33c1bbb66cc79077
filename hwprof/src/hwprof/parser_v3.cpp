#include <cstdint>
#include <string>

#include "hwprof/blob_reader.h"
#include "hwprof/parser.h"

namespace vantorel::hwprof {
namespace {

constexpr uint32_t tagWord(const char (&tag)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(tag[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(tag[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(tag[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(tag[3])) << 24;
}

constexpr const char* kSectionNames[] = {".OVL", ".SDS", ".ABS", ".AGO", ".AGL", ".MSC",
                                         ".GBL", ".SWC", ".GNL", ".VOL", ".CSW"};
constexpr uint32_t kTags[] = {tagWord(".OVL"), tagWord(".SDS"), tagWord(".ABS"), tagWord(".AGO"),
                              tagWord(".AGL"), tagWord(".MSC"), tagWord(".GBL"), tagWord(".SWC"),
                              tagWord(".GNL"), tagWord(".VOL"), tagWord(".CSW")};
constexpr int kTagCount = sizeof(kTags) / sizeof(kTags[0]);

constexpr uint32_t kClosingWord = 0x12345678;

using TermSetter = bool (HardwareDescription::*)(int, uint64_t);
using FlagSetter = bool (HardwareDescription::*)(bool);
using U32Setter = bool (HardwareDescription::*)(uint32_t);
using U64Setter = bool (HardwareDescription::*)(uint64_t);

constexpr TermSetter kFormulaSetters[] = {
    &HardwareDescription::setBUFFERTerm,
    &HardwareDescription::setWMEMTerm,
    &HardwareDescription::setSRAMTerm,
    &HardwareDescription::setDDRTerm,
    &HardwareDescription::setIMEMTerm,
    &HardwareDescription::setDLMEMTerm,
    &HardwareDescription::setCLMEMTerm,
    &HardwareDescription::setStatusRegisterTerm,
    &HardwareDescription::setControlRegisterTerm,
    &HardwareDescription::setGLOBALIMEMTerm,
};

constexpr int kAppliedRegions[] = {StatusRegister, ControlRegister, IMEM, CLMEM, DLMEM, DDR, BUFFER, WMEM,
                                   SRAM,           GLOBALIMEM};

constexpr FlagSetter kSwitchSetters[] = {
    &HardwareDescription::setSwitch2,  &HardwareDescription::setSwitch3, &HardwareDescription::setSwitch4,
    &HardwareDescription::setSwitch14, &HardwareDescription::setSwitch5, &HardwareDescription::setSwitch6,
    &HardwareDescription::setSwitch7,  &HardwareDescription::setSwitch8, &HardwareDescription::setSwitch15,
};

constexpr U64Setter kGeneralSetters[] = {
    &HardwareDescription::setGeneralParam0,  &HardwareDescription::setGeneralParam1,
    &HardwareDescription::setGeneralParam2,  &HardwareDescription::setGeneralParam3,
    &HardwareDescription::setGeneralParam4,  &HardwareDescription::setGeneralParam5,
    &HardwareDescription::setGeneralParam6,  &HardwareDescription::setGeneralParam7,
    &HardwareDescription::setGeneralParam9,  &HardwareDescription::setGeneralParam10,
    &HardwareDescription::setGeneralParam11, &HardwareDescription::setGeneralParam12,
    &HardwareDescription::setGeneralParam13, &HardwareDescription::setGeneralParam14,
    &HardwareDescription::setGeneralParam15, &HardwareDescription::setGeneralParam16,
    &HardwareDescription::setGeneralParam19, &HardwareDescription::setGeneralParam20,
    &HardwareDescription::setGeneralParam21, &HardwareDescription::setGeneralParam22,
    &HardwareDescription::setGeneralParam23, &HardwareDescription::setGeneralParam24,
    &HardwareDescription::setGeneralParam25, &HardwareDescription::setGeneralParam34,
    &HardwareDescription::setGeneralParam35, &HardwareDescription::setGeneralParam37,
    &HardwareDescription::setGeneralParam38,
};

constexpr U64Setter kVolumeSetters[] = {
    &HardwareDescription::setVolumeParam0, &HardwareDescription::setVolumeParam1, &HardwareDescription::setVolumeParam2,
    &HardwareDescription::setVolumeParam3, &HardwareDescription::setVolumeParam4, &HardwareDescription::setVolumeParam5,
    &HardwareDescription::setVolumeParam7,
};

constexpr U32Setter kCswSetters[] = {&HardwareDescription::setCswValue0, &HardwareDescription::setCswValue1,
                                     &HardwareDescription::setCswValue2, &HardwareDescription::setCswValue3,
                                     &HardwareDescription::setCswValue4};

bool goTo(BlobReader& reader, int id, size_t from) {
  const uint8_t* found = ParserV3::goOffset(id, reader.data() + from, static_cast<uint32_t>(reader.size() - from));
  if (found == nullptr) return false;
  reader.seek(static_cast<size_t>(found - reader.data()));
  reader.setSection(kSectionNames[id]);
  return true;
}

bool readFormulaBlock(BlobReader& reader, HardwareDescription& description, int term) {
  for (const TermSetter setter : kFormulaSetters) {
    uint64_t value = 0;
    if (!reader.u64(value)) return false;
    (description.*setter)(term, value);
  }
  return true;
}

}  // namespace

const uint8_t* ParserV3::goOffset(int id, const uint8_t* start, uint32_t remaining) {
  return seekSection(kTags, kTagCount, id, start, remaining);
}

bool ParserV3::populate(HardwareDescription& description, const uint8_t* blob, uint32_t size) {
  BlobReader reader(blob, size);

  size_t headerStart = 0;
  if (!goTo(reader, 0, 0) || !readNamesAndHeader(reader, description, HeaderMode1Range::UpTo3, &headerStart)) {
    return false;
  }

  if (!goTo(reader, 1, headerStart)) return false;
  std::string systemBlock;
  if (!reader.lengthPrefixed(systemBlock)) return false;
  size_t from = reader.pos() - systemBlock.size();

  const int terms[] = {Base, CoreStride, ClusterStride};
  for (int i = 0; i < 3; ++i) {
    if (!goTo(reader, 2 + i, from)) return false;
    from = reader.pos();
    if (!readFormulaBlock(reader, description, terms[i])) return false;
  }

  if (!goTo(reader, 5, from)) return false;
  from = reader.pos();
  uint64_t word0 = 0, word1 = 0;
  if (!reader.u64(word0) || !reader.u64(word1)) return false;
  description.setSystemWord0(word0);
  description.setSystemWord1(word1);

  if (!goTo(reader, 6, from)) return false;
  from = reader.pos();
  uint32_t global0 = 0, global1 = 0;
  if (!reader.u32(global0) || !reader.u32(global1)) return false;
  description.setGlobalWord0(global0);
  description.setGlobalWord1(global1);

  if (!goTo(reader, 7, from)) return false;
  for (const FlagSetter setter : kSwitchSetters) {
    bool value = false;
    if (!reader.flag(value)) return false;
    (description.*setter)(value);
  }

  if (!goTo(reader, 8, reader.pos())) return false;
  from = reader.pos();
  for (const U64Setter setter : kGeneralSetters) {
    uint64_t value = 0;
    if (!reader.u64(value)) return false;
    (description.*setter)(value);
  }

  if (!goTo(reader, 9, from)) return false;
  from = reader.pos();
  for (const U64Setter setter : kVolumeSetters) {
    uint64_t value = 0;
    if (!reader.u64(value)) return false;
    (description.*setter)(value);
  }

  if (!goTo(reader, 10, from)) return false;
  for (const U32Setter setter : kCswSetters) {
    uint32_t value = 0;
    if (!reader.u32(value)) return false;
    (description.*setter)(value);
  }
  uint32_t closing = 0;
  if (!reader.u32(closing) || closing != kClosingWord) return false;

  return applySystemBlock(systemBlock, description, kAppliedRegions, sizeof(kAppliedRegions) / sizeof(int));
}

}  // namespace vantorel::hwprof
