#include <cstdint>
#include <string>

#include "hwprof/blob_reader.h"
#include "hwprof/older_fields.h"
#include "hwprof/parser.h"

namespace vantorel::hwprof {
namespace {

constexpr uint32_t kClosingWord = 0x12345678;

using TermSetter = bool (HardwareDescription::*)(int, uint64_t);
using U32Setter = bool (HardwareDescription::*)(uint32_t);

constexpr TermSetter kFormulaSetters[] = {
    &HardwareDescription::setBUFFERTerm,         &HardwareDescription::setBUFFERSE0Term,
    &HardwareDescription::setBUFFERSE1Term,      &HardwareDescription::setBUFFERSE2Term,
    &HardwareDescription::setBUFFERJOKERTerm,    &HardwareDescription::setALMEMTerm,
    &HardwareDescription::setDAMEMTerm,          &HardwareDescription::setCAMEMTerm,
    &HardwareDescription::setAAMEMTerm,          &HardwareDescription::setSMEMTerm,
    &HardwareDescription::setWMEMTerm,           &HardwareDescription::setDDRTerm,
    &HardwareDescription::setIMEMTerm,           &HardwareDescription::setDLMEMTerm,
    &HardwareDescription::setCLMEMTerm,          &HardwareDescription::setSRAMWMEMTerm,
    &HardwareDescription::setSRAMACTTerm,        &HardwareDescription::setSRAMWEIGHTTerm,
    &HardwareDescription::setStatusRegisterTerm, &HardwareDescription::setControlRegisterTerm,
    &HardwareDescription::setGLOBALIMEMTerm,
};

constexpr int kAppliedRegions[] = {
    StatusRegister, ControlRegister, IMEM,  CLMEM, DLMEM, DDR,  BUFFER,   BUFFERSE0, BUFFERSE1,  BUFFERSE2, BUFFERJOKER,
    WMEM,           ALMEM,           DAMEM, CAMEM, AAMEM, SMEM, SRAMWMEM, SRAMACT,   SRAMWEIGHT, GLOBALIMEM};

constexpr U64Setter kSystemWordSetters[] = {&HardwareDescription::setSystemWord0, &HardwareDescription::setSystemWord1,
                                            &HardwareDescription::setSystemWord2, &HardwareDescription::setSystemWord3,
                                            &HardwareDescription::setSystemWord4};

constexpr U32Setter kGlobalSetters[] = {&HardwareDescription::setGlobalWord0, &HardwareDescription::setGlobalWord1,
                                        &HardwareDescription::setGlobalWord4};

constexpr FlagSetter kSwitchSetters[] = {
    &HardwareDescription::setSwitch1,  &HardwareDescription::setSwitch2,  &HardwareDescription::setSwitch3,
    &HardwareDescription::setSwitch4,  &HardwareDescription::setSwitch5,  &HardwareDescription::setSwitch6,
    &HardwareDescription::setSwitch7,  &HardwareDescription::setSwitch8,  &HardwareDescription::setSwitch9,
    &HardwareDescription::setSwitch10, &HardwareDescription::setSwitch11, &HardwareDescription::setSwitch12,
    &HardwareDescription::setSwitch13,
};

constexpr U64Setter kTrailingParamSetters[] = {
    &HardwareDescription::setExtraParam4,  &HardwareDescription::setVolumeParam0, &HardwareDescription::setVolumeParam1,
    &HardwareDescription::setVolumeParam2, &HardwareDescription::setVolumeParam3, &HardwareDescription::setVolumeParam4,
    &HardwareDescription::setVolumeParam5, &HardwareDescription::setExtraParam8,  &HardwareDescription::setExtraParam9,
    &HardwareDescription::setExtraParam10, &HardwareDescription::setExtraParam11, &HardwareDescription::setExtraParam12,
    &HardwareDescription::setExtraParam5,  &HardwareDescription::setExtraParam6,  &HardwareDescription::setExtraParam7,
};

bool readU64s(BlobReader& reader, HardwareDescription& description, const U64Setter* setters, int count) {
  for (int i = 0; i < count; ++i) {
    uint64_t value = 0;
    if (!reader.u64(value)) return false;
    (description.*setters[i])(value);
  }
  return true;
}

}  // namespace

bool ParserV2::populate(HardwareDescription& description, const uint8_t* blob, uint32_t size) {
  BlobReader reader(blob, size);
  reader.setSection("format 2 description");
  if (!reader.skip(4)) return false;

  size_t headerStart = 0;
  if (!readNamesAndHeader(reader, description, HeaderMode1Range::UpTo3, &headerStart)) return false;

  std::string systemBlock;
  if (!reader.lengthPrefixed(systemBlock)) return false;

  const int terms[] = {Base, CoreStride, ClusterStride};
  for (const int term : terms) {
    for (const TermSetter setter : kFormulaSetters) {
      uint64_t value = 0;
      if (!reader.u64(value)) return false;
      (description.*setter)(term, value);
    }
  }

  if (!readU64s(reader, description, kSystemWordSetters, 5)) return false;
  for (const U32Setter setter : kGlobalSetters) {
    uint32_t value = 0;
    if (!reader.u32(value)) return false;
    (description.*setter)(value);
  }
  uint8_t globalEnum = 0;
  if (!reader.u8(globalEnum)) return false;
  description.setGlobalEnum(globalEnum);
  for (const FlagSetter setter : kSwitchSetters) {
    bool value = false;
    if (!reader.flag(value)) return false;
    (description.*setter)(value);
  }
  if (!readU64s(reader, description, kOlderParamSetters, 27)) return false;
  if (!readU64s(reader, description, kTrailingParamSetters, 15)) return false;

  uint32_t closing = 0;
  if (!reader.u32(closing) || closing != kClosingWord) return false;

  return applySystemBlock(systemBlock, description, kAppliedRegions, sizeof(kAppliedRegions) / sizeof(int));
}

}  // namespace vantorel::hwprof
