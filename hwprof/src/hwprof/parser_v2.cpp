/*
 * Reads format 2 strictly in sequence with one BlobReader. The order is: version word, names and
 * header, a length-prefixed system block, the region formula, fixed runs of words, a global byte,
 * flags, parameters, and a closing word. A short read or a wrong closing word stops the parse with
 * false, and any setters that already ran keep their values. The system block is held as a string
 * and applied last, because the formula it relies on is read only after it.
 */
#include <cstdint>
#include <string>

#include "hwprof/blob_reader.h"
#include "hwprof/older_fields.h"
#include "hwprof/parser.h"
#include "hwprof/setters.h"

namespace vantorel::hwprof {
namespace {

constexpr uint32_t kClosingWord = 0x12345678;

// One setter per formula type. The blob stores all 21 values of one term before the next term,
// matching the loop below.
constexpr TermSetter kFormulaSetters[] = {
    VANTOREL_HWPROF_TERM_SETTER(BUFFER),         VANTOREL_HWPROF_TERM_SETTER(BUFFERSE0),
    VANTOREL_HWPROF_TERM_SETTER(BUFFERSE1),      VANTOREL_HWPROF_TERM_SETTER(BUFFERSE2),
    VANTOREL_HWPROF_TERM_SETTER(BUFFERJOKER),    VANTOREL_HWPROF_TERM_SETTER(ALMEM),
    VANTOREL_HWPROF_TERM_SETTER(DAMEM),          VANTOREL_HWPROF_TERM_SETTER(CAMEM),
    VANTOREL_HWPROF_TERM_SETTER(AAMEM),          VANTOREL_HWPROF_TERM_SETTER(SMEM),
    VANTOREL_HWPROF_TERM_SETTER(WMEM),           VANTOREL_HWPROF_TERM_SETTER(DDR),
    VANTOREL_HWPROF_TERM_SETTER(IMEM),           VANTOREL_HWPROF_TERM_SETTER(DLMEM),
    VANTOREL_HWPROF_TERM_SETTER(CLMEM),          VANTOREL_HWPROF_TERM_SETTER(SRAMWMEM),
    VANTOREL_HWPROF_TERM_SETTER(SRAMACT),        VANTOREL_HWPROF_TERM_SETTER(SRAMWEIGHT),
    VANTOREL_HWPROF_TERM_SETTER(StatusRegister), VANTOREL_HWPROF_TERM_SETTER(ControlRegister),
    VANTOREL_HWPROF_TERM_SETTER(GLOBALIMEM),
};

// The same 21 types as kFormulaSetters in a different order, so each type applied here has all
// three terms read from this blob and getRegionValue finds every one.
constexpr int kAppliedRegions[] = {
    StatusRegister, ControlRegister, IMEM,  CLMEM, DLMEM, DDR,  BUFFER,   BUFFERSE0, BUFFERSE1,  BUFFERSE2, BUFFERJOKER,
    WMEM,           ALMEM,           DAMEM, CAMEM, AAMEM, SMEM, SRAMWMEM, SRAMACT,   SRAMWEIGHT, GLOBALIMEM};

constexpr U64Setter kSystemWordSetters[] = {VANTOREL_HWPROF_SETTER(SystemWord0), VANTOREL_HWPROF_SETTER(SystemWord1),
                                            VANTOREL_HWPROF_SETTER(SystemWord2), VANTOREL_HWPROF_SETTER(SystemWord3),
                                            VANTOREL_HWPROF_SETTER(SystemWord4)};

constexpr U32Setter kGlobalSetters[] = {VANTOREL_HWPROF_SETTER(GlobalWord0), VANTOREL_HWPROF_SETTER(GlobalWord1),
                                        VANTOREL_HWPROF_SETTER(GlobalWord4)};

constexpr FlagSetter kSwitchSetters[] = {
    VANTOREL_HWPROF_SETTER(Switch1),  VANTOREL_HWPROF_SETTER(Switch2),  VANTOREL_HWPROF_SETTER(Switch3),
    VANTOREL_HWPROF_SETTER(Switch4),  VANTOREL_HWPROF_SETTER(Switch5),  VANTOREL_HWPROF_SETTER(Switch6),
    VANTOREL_HWPROF_SETTER(Switch7),  VANTOREL_HWPROF_SETTER(Switch8),  VANTOREL_HWPROF_SETTER(Switch9),
    VANTOREL_HWPROF_SETTER(Switch10), VANTOREL_HWPROF_SETTER(Switch11), VANTOREL_HWPROF_SETTER(Switch12),
    VANTOREL_HWPROF_SETTER(Switch13),
};

constexpr U64Setter kTrailingParamSetters[] = {
    VANTOREL_HWPROF_SETTER(ExtraParam4),  VANTOREL_HWPROF_SETTER(VolumeParam0), VANTOREL_HWPROF_SETTER(VolumeParam1),
    VANTOREL_HWPROF_SETTER(VolumeParam2), VANTOREL_HWPROF_SETTER(VolumeParam3), VANTOREL_HWPROF_SETTER(VolumeParam4),
    VANTOREL_HWPROF_SETTER(VolumeParam5), VANTOREL_HWPROF_SETTER(ExtraParam8),  VANTOREL_HWPROF_SETTER(ExtraParam9),
    VANTOREL_HWPROF_SETTER(ExtraParam10), VANTOREL_HWPROF_SETTER(ExtraParam11), VANTOREL_HWPROF_SETTER(ExtraParam12),
    VANTOREL_HWPROF_SETTER(ExtraParam5),  VANTOREL_HWPROF_SETTER(ExtraParam6),  VANTOREL_HWPROF_SETTER(ExtraParam7),
};

// Reads and applies one u64 per setter in turn; a short read returns false after the earlier
// setters have already written their values.
bool readU64s(BlobReader& reader, HardwareDescription& description, const U64Setter* setters, int count) {
  for (int i = 0; i < count; ++i) {
    uint64_t value = 0;
    if (!reader.u64(value)) return false;
    setters[i](description, value);
  }
  return true;
}

}  // namespace

bool ParserV2::populate(HardwareDescription& description, const uint8_t* blob, uint32_t size) {
  BlobReader reader(blob, size);
  reader.setSection("format 2 description");
  // parseBytes already read the version word and passes the whole blob, so it is skipped here.
  if (!reader.skip(4)) return false;

  size_t headerStart = 0;
  // Words 1 to 3 are accepted for mode1; a 4 becomes INT_MAX like any other out-of-range word.
  if (!readNamesAndHeader(reader, description, HeaderMode1Range::UpTo3, &headerStart)) return false;

  std::string systemBlock;
  // Only the block's bytes are taken here; they are parsed once the formula is known.
  if (!reader.lengthPrefixed(systemBlock)) return false;

  // Term-major order: 21 Base values, then 21 CoreStride, then 21 ClusterStride, 504 bytes in all.
  const int terms[] = {Base, CoreStride, ClusterStride};
  for (const int term : terms) {
    for (const TermSetter setter : kFormulaSetters) {
      uint64_t value = 0;
      if (!reader.u64(value)) return false;
      setter(description, term, value);
    }
  }

  // From here on the layout is a fixed 406 bytes including the closing word: five u64 system
  // words, three u32 globals, one enum byte, thirteen flag bytes, then 27 and 15 u64 parameters.
  if (!readU64s(reader, description, kSystemWordSetters, 5)) return false;
  for (const U32Setter setter : kGlobalSetters) {
    uint32_t value = 0;
    if (!reader.u32(value)) return false;
    setter(description, value);
  }
  uint8_t globalEnum = 0;
  if (!reader.u8(globalEnum)) return false;
  description.setGlobalEnum(globalEnum);
  for (const FlagSetter setter : kSwitchSetters) {
    bool value = false;
    // Each flag is one byte, with any nonzero byte meaning true.
    if (!reader.flag(value)) return false;
    setter(description, value);
  }
  if (!readU64s(reader, description, kOlderParamSetters, 27)) return false;
  if (!readU64s(reader, description, kTrailingParamSetters, 15)) return false;

  uint32_t closing = 0;
  // This is checked before the system block is applied, so a blob with a wrong closing word
  // changes no clusters or cores.
  if (!reader.u32(closing) || closing != kClosingWord) return false;

  // The type count comes from the array size, 21 here.
  return applySystemBlock(systemBlock, description, kAppliedRegions, sizeof(kAppliedRegions) / sizeof(int));
}

}  // namespace vantorel::hwprof
