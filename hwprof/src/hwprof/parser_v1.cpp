/*
 * Reads format 1: a 216-byte fixed area, then an array of 184-byte core records, with the hardware
 * name in the blob's last bytes. populate indexes the records by the id in each record's first
 * word, then builds the single cluster 0x10000 with one core per distinct id, taken in ascending
 * order. kRecordTargets spreads each record's words over that core's regions and description-wide
 * words. The fixed area then supplies the parameters, switches and grouped values. Each value is
 * read as a 32-bit little-endian word, including values passed to 64-bit setters.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "hwprof/blob_reader.h"
#include "hwprof/older_fields.h"
#include "hwprof/parser.h"
#include "hwprof/setters.h"

namespace vantorel::hwprof {
namespace {

// Fixed-area layout: name length at byte 4, parameters from 24, switches from 132, grouped words
// from 164 and 192, record count at 212, and records from 216.
constexpr size_t kFixedSize = 216;
constexpr size_t kRecordSize = 184;
constexpr size_t kNameLengthAt = 4;
constexpr size_t kRecordCountAt = 212;

// Where each value of a core record goes: a region of the core, or a
// description-wide word. Listed in the order the values are stored.
struct RecordTarget {
  // Byte offset of the value inside the 184-byte record; the largest offset, 176, still leaves a
  // whole word.
  size_t position;
  int region;  // -1 for description-wide words
  // One destination is used per target: region when it is non-negative, otherwise wide64 when set,
  // otherwise wide32.
  U64Setter wide64;
  U32Setter wide32;
};
constexpr RecordTarget kRecordTargets[] = {
    {8, BUFFER, nullptr, nullptr},
    {16, BUFFERSE0, nullptr, nullptr},
    {24, BUFFERSE1, nullptr, nullptr},
    {32, BUFFERSE2, nullptr, nullptr},
    {40, WMEM, nullptr, nullptr},
    {48, DDR, nullptr, nullptr},
    {56, IMEM, nullptr, nullptr},
    {64, DLMEM, nullptr, nullptr},
    {72, CLMEM, nullptr, nullptr},
    {80, ALMEM, nullptr, nullptr},
    {88, DAMEM, nullptr, nullptr},
    {96, CAMEM, nullptr, nullptr},
    {112, SMEM, nullptr, nullptr},
    {120, BRAM, nullptr, nullptr},
    {128, StatusRegister, nullptr, nullptr},
    {136, ControlRegister, nullptr, nullptr},
    {144, -1, VANTOREL_HWPROF_SETTER(SystemWord2), nullptr},
    {152, -1, VANTOREL_HWPROF_SETTER(SystemWord3), nullptr},
    {160, -1, nullptr, VANTOREL_HWPROF_SETTER(GlobalWord4)},
    {168, -1, nullptr, VANTOREL_HWPROF_SETTER(GlobalWord0)},
    {176, -1, nullptr, VANTOREL_HWPROF_SETTER(GlobalWord1)},
    {104, AAMEM, nullptr, nullptr},
};

constexpr FlagSetter kSwitchSetters[] = {
    VANTOREL_HWPROF_SETTER(Switch0), VANTOREL_HWPROF_SETTER(Switch1), VANTOREL_HWPROF_SETTER(Switch2),
    VANTOREL_HWPROF_SETTER(Switch3), VANTOREL_HWPROF_SETTER(Switch4), VANTOREL_HWPROF_SETTER(Switch5),
    VANTOREL_HWPROF_SETTER(Switch6), VANTOREL_HWPROF_SETTER(Switch7),
};

constexpr U64Setter kGroup164Setters[] = {
    VANTOREL_HWPROF_SETTER(ExtraParam4),  VANTOREL_HWPROF_SETTER(VolumeParam0), VANTOREL_HWPROF_SETTER(VolumeParam1),
    VANTOREL_HWPROF_SETTER(VolumeParam2), VANTOREL_HWPROF_SETTER(VolumeParam3), VANTOREL_HWPROF_SETTER(VolumeParam4),
    VANTOREL_HWPROF_SETTER(VolumeParam5),
};

constexpr U64Setter kGroup192Setters[] = {
    VANTOREL_HWPROF_SETTER(ExtraParam8),  VANTOREL_HWPROF_SETTER(ExtraParam9),  VANTOREL_HWPROF_SETTER(ExtraParam10),
    VANTOREL_HWPROF_SETTER(ExtraParam11), VANTOREL_HWPROF_SETTER(ExtraParam12),
};

// Record 0 maps to the global core and records 1 to 4 keep their id. Every other id shares core
// 0xffff, so among several such records the last one in ascending order wins.
int coreIdOfRecord(uint32_t recordId) {
  if (recordId == 0) return 0xfffe;
  if (recordId <= 4) return static_cast<int>(recordId);
  return 0xffff;
}

}  // namespace

bool ParserV1::populate(HardwareDescription& description, const uint8_t* blob, uint32_t size) {
  BlobReader reader(blob, size);
  reader.setSection("format 1 header");
  // The fixed area is checked as a whole, so the direct loads from it below need no further
  // checks.
  if (!reader.need(kFixedSize)) return false;
  const uint32_t nameLength = loadU32(blob + kNameLengthAt);
  const uint32_t recordCount = loadU32(blob + kRecordCountAt);
  // The cursor is still at 0, so this proves nameLength is at most size, and the name's start,
  // size minus nameLength, cannot underflow.
  if (!reader.need(nameLength)) return false;
  reader.seek(kFixedSize);
  reader.setSection("format 1 record");
  // All records must fit after the fixed area. The product is computed in 64 bits, so a huge count
  // cannot wrap.
  if (!reader.need(static_cast<uint64_t>(recordCount) * kRecordSize)) return false;

  records_.clear();
  for (uint32_t r = 0; r < recordCount; ++r) {
    const size_t position = kFixedSize + kRecordSize * r;
    // A later record with the same id replaces the earlier offset, so duplicate ids yield a single
    // core.
    records_[loadU32(blob + position)] = position;
  }

  // Example: a 1000-byte blob with name length 12 takes bytes 988 to 999 as the name.
  description.setHwName(std::string(reinterpret_cast<const char*>(blob + size - nameLength), nameLength));

  ClusterDescription& cluster = description.getOrCreateCluster(0x10000);
  cluster.id = 0x10000;
  // Clearing drops cores from any earlier population, so only cores built from this blob remain.
  cluster.cores.clear();

  std::vector<uint32_t> ids;
  ids.reserve(records_.size());
  for (const auto& entry : records_) ids.push_back(entry.first);
  // Sorting fixes the order in which records apply. That order decides which record wins when
  // several map to core 0xffff or set the same description-wide word.
  std::sort(ids.begin(), ids.end());
  for (const uint32_t recordId : ids) {
    const uint8_t* record = blob + records_[recordId];
    const int coreId = coreIdOfRecord(recordId);
    // A fresh core replaces any previous one under this id before its regions are filled.
    cluster.setCore(coreId, CoreDescription(&cluster, coreId));
    for (const RecordTarget& target : kRecordTargets) {
      const uint32_t value = loadU32(record + target.position);
      if (target.region >= 0) {
        cluster.getOrCreateCore(coreId).setRegionAddress(target.region, value);
      } else if (target.wide64 != nullptr) {
        target.wide64(description, value);
      } else {
        target.wide32(description, value);
      }
    }
  }

  // The 27 parameter words occupy bytes 24 to 131, and the eight switch words follow directly at
  // 132 to 163; a switch is on for any nonzero word.
  for (size_t k = 0; k < 27; ++k) kOlderParamSetters[k](description, loadU32(blob + 24 + 4 * k));
  for (size_t k = 0; k < 8; ++k) kSwitchSetters[k](description, loadU32(blob + 132 + 4 * k) != 0);
  for (size_t k = 0; k < 7; ++k) kGroup164Setters[k](description, loadU32(blob + 164 + 4 * k));
  for (size_t k = 0; k < 5; ++k) kGroup192Setters[k](description, loadU32(blob + 192 + 4 * k));
  return true;
}

}  // namespace vantorel::hwprof
