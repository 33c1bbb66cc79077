/*
 * Reads a format-3 hardware description, a chain of sections marked by four-byte tags and found by
 * forward search. Each search starts at the previous section's payload, so the sections must
 * appear in kTags order. The .OVL names and header come first, then the length-prefixed system
 * block, then three formula blocks filled term by term. System, global, switch, general, volume
 * and .CSW values follow, each stored through its own setter table. A fixed closing word must
 * follow .CSW, and only then is the saved system block applied to the description.
 */
#include <cstdint>
#include <string>

#include "hwprof/blob_reader.h"
#include "hwprof/parser.h"
#include "hwprof/setters.h"

namespace vantorel::hwprof {
namespace {

// Packs four tag characters into the word they form when read little-endian: the first character
// lands in the low byte and the fourth in the high byte.
constexpr uint32_t tagWord(const char (&tag)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(tag[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(tag[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(tag[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(tag[3])) << 24;
}

// Indexed by section id in step with kTags; goTo hands the matching name to the reader once that
// section is found.
constexpr const char* kSectionNames[] = {".OVL", ".SDS", ".ABS", ".AGO", ".AGL", ".MSC",
                                         ".GBL", ".SWC", ".GNL", ".VOL", ".CSW"};
constexpr uint32_t kTags[] = {tagWord(".OVL"), tagWord(".SDS"), tagWord(".ABS"), tagWord(".AGO"),
                              tagWord(".AGL"), tagWord(".MSC"), tagWord(".GBL"), tagWord(".SWC"),
                              tagWord(".GNL"), tagWord(".VOL"), tagWord(".CSW")};
// Eleven tags, ids 0 to 10, and populate looks each one up in turn.
constexpr int kTagCount = sizeof(kTags) / sizeof(kTags[0]);

constexpr uint32_t kClosingWord = 0x12345678;

// One u64 per entry, read in this order for each formula term, so every formula section holds ten
// u64 values.
constexpr TermSetter kFormulaSetters[] = {
    VANTOREL_HWPROF_TERM_SETTER(BUFFER),
    VANTOREL_HWPROF_TERM_SETTER(WMEM),
    VANTOREL_HWPROF_TERM_SETTER(SRAM),
    VANTOREL_HWPROF_TERM_SETTER(DDR),
    VANTOREL_HWPROF_TERM_SETTER(IMEM),
    VANTOREL_HWPROF_TERM_SETTER(DLMEM),
    VANTOREL_HWPROF_TERM_SETTER(CLMEM),
    VANTOREL_HWPROF_TERM_SETTER(StatusRegister),
    VANTOREL_HWPROF_TERM_SETTER(ControlRegister),
    VANTOREL_HWPROF_TERM_SETTER(GLOBALIMEM),
};

constexpr int kAppliedRegions[] = {StatusRegister, ControlRegister, IMEM, CLMEM, DLMEM, DDR, BUFFER, WMEM,
                                   SRAM,           GLOBALIMEM};

constexpr FlagSetter kSwitchSetters[] = {
    VANTOREL_HWPROF_SETTER(Switch2),  VANTOREL_HWPROF_SETTER(Switch3), VANTOREL_HWPROF_SETTER(Switch4),
    VANTOREL_HWPROF_SETTER(Switch14), VANTOREL_HWPROF_SETTER(Switch5), VANTOREL_HWPROF_SETTER(Switch6),
    VANTOREL_HWPROF_SETTER(Switch7),  VANTOREL_HWPROF_SETTER(Switch8), VANTOREL_HWPROF_SETTER(Switch15),
};

// Twenty-seven u64 values in .GNL; parameter numbers not listed here are never set by format 3.
constexpr U64Setter kGeneralSetters[] = {
    VANTOREL_HWPROF_SETTER(GeneralParam0),  VANTOREL_HWPROF_SETTER(GeneralParam1),
    VANTOREL_HWPROF_SETTER(GeneralParam2),  VANTOREL_HWPROF_SETTER(GeneralParam3),
    VANTOREL_HWPROF_SETTER(GeneralParam4),  VANTOREL_HWPROF_SETTER(GeneralParam5),
    VANTOREL_HWPROF_SETTER(GeneralParam6),  VANTOREL_HWPROF_SETTER(GeneralParam7),
    VANTOREL_HWPROF_SETTER(GeneralParam9),  VANTOREL_HWPROF_SETTER(GeneralParam10),
    VANTOREL_HWPROF_SETTER(GeneralParam11), VANTOREL_HWPROF_SETTER(GeneralParam12),
    VANTOREL_HWPROF_SETTER(GeneralParam13), VANTOREL_HWPROF_SETTER(GeneralParam14),
    VANTOREL_HWPROF_SETTER(GeneralParam15), VANTOREL_HWPROF_SETTER(GeneralParam16),
    VANTOREL_HWPROF_SETTER(GeneralParam19), VANTOREL_HWPROF_SETTER(GeneralParam20),
    VANTOREL_HWPROF_SETTER(GeneralParam21), VANTOREL_HWPROF_SETTER(GeneralParam22),
    VANTOREL_HWPROF_SETTER(GeneralParam23), VANTOREL_HWPROF_SETTER(GeneralParam24),
    VANTOREL_HWPROF_SETTER(GeneralParam25), VANTOREL_HWPROF_SETTER(GeneralParam34),
    VANTOREL_HWPROF_SETTER(GeneralParam35), VANTOREL_HWPROF_SETTER(GeneralParam37),
    VANTOREL_HWPROF_SETTER(GeneralParam38),
};

constexpr U64Setter kVolumeSetters[] = {
    VANTOREL_HWPROF_SETTER(VolumeParam0), VANTOREL_HWPROF_SETTER(VolumeParam1), VANTOREL_HWPROF_SETTER(VolumeParam2),
    VANTOREL_HWPROF_SETTER(VolumeParam3), VANTOREL_HWPROF_SETTER(VolumeParam4), VANTOREL_HWPROF_SETTER(VolumeParam5),
    VANTOREL_HWPROF_SETTER(VolumeParam7),
};

// Looks for section id at or after byte offset from and moves the reader to the position goOffset
// reports. from must not exceed the blob size, since the remaining length is size minus from. On a
// failed search the reader stays where it was.
bool goTo(BlobReader& reader, int id, size_t from) {
  const uint8_t* found = ParserV3::goOffset(id, reader.data() + from, static_cast<uint32_t>(reader.size() - from));
  if (found == nullptr) return false;
  reader.seek(static_cast<size_t>(found - reader.data()));
  reader.setSection(kSectionNames[id]);
  return true;
}

// Reads one u64 per formula setter and stores it under term. The first failed read stops the loop,
// and fields set earlier in this block keep their values.
bool readFormulaBlock(BlobReader& reader, HardwareDescription& description, int term) {
  for (const TermSetter setter : kFormulaSetters) {
    uint64_t value = 0;
    if (!reader.u64(value)) return false;
    setter(description, term, value);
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
  // The .OVL search starts at byte 0; readNamesAndHeader sets headerStart, where the .SDS search
  // then begins.
  if (!goTo(reader, 0, 0) || !readNamesAndHeader(reader, description, HeaderMode1Range::UpTo3, &headerStart)) {
    return false;
  }

  if (!goTo(reader, 1, headerStart)) return false;
  std::string systemBlock;
  if (!reader.lengthPrefixed(systemBlock)) return false;
  // from points at the first byte of the block's contents, so the .ABS search begins inside the
  // block, not after it.
  size_t from = reader.pos() - systemBlock.size();

  // Section ids 2, 3 and 4 (.ABS, .AGO, .AGL) fill the Base, CoreStride and ClusterStride terms in
  // that order.
  const int terms[] = {Base, CoreStride, ClusterStride};
  for (int i = 0; i < 3; ++i) {
    if (!goTo(reader, 2 + i, from)) return false;
    // The next search starts at this section's payload.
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
    setter(description, value);
  }

  // .GNL is searched from after the switch flags, not from the start of the .SWC payload.
  if (!goTo(reader, 8, reader.pos())) return false;
  from = reader.pos();
  for (const U64Setter setter : kGeneralSetters) {
    uint64_t value = 0;
    if (!reader.u64(value)) return false;
    setter(description, value);
  }

  if (!goTo(reader, 9, from)) return false;
  from = reader.pos();
  for (const U64Setter setter : kVolumeSetters) {
    uint64_t value = 0;
    if (!reader.u64(value)) return false;
    setter(description, value);
  }

  if (!goTo(reader, 10, from)) return false;
  for (const U32Setter setter : kCswSetters) {
    uint32_t value = 0;
    if (!reader.u32(value)) return false;
    setter(description, value);
  }
  uint32_t closing = 0;
  // A missing or different closing word rejects the blob, even though every field above has
  // already been stored.
  if (!reader.u32(closing) || closing != kClosingWord) return false;

  // The system block is applied last, only after every section has parsed.
  return applySystemBlock(systemBlock, description, kAppliedRegions, sizeof(kAppliedRegions) / sizeof(int));
}

}  // namespace vantorel::hwprof
