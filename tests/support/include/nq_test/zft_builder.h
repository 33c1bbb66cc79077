#pragma once

// Writes model files of every format version (0x20000 to 0x70001) from a
// description of every stored field and payload. It shares no code with the readers, so a reader
// test checks the file layout against an independent writer.

#include <cstdint>
#include <string>
#include <vector>

#include "zft/zft.h"

namespace nq_test {

// One count, length or payload size the builder wrote: where it lies in the file.
struct ZftField {
  std::string label;
  uint64_t offset = 0;
  uint32_t width = 0;
};

struct ZftMetadatumSpec {
  vantorel::zft::Metadatum record;  // flag bits, type and the size word written
  std::vector<uint8_t> payload;     // written unless bit4 is set
};

struct ZftSectionBinarySpec {
  vantorel::zft::SectionBinary record;  // flags, placements and the size word written
  std::vector<uint8_t> payload;         // written unless bit0 is set
};

// Records are given as the reader should return them; the builder encodes them.
// Sequence lengths and the sequence indexes of inputs and outputs are not
// written by versions 3 and 4: they hold what the reader should derive.
// Version 2 writes no index, names or sequences; its placements are written
// from core_id, kind, flag and other_cores.
struct ZftBundleSpec {
  uint32_t index = 0;
  std::vector<ZftMetadatumSpec> metadata;
  std::vector<vantorel::zft::CoreConfig> cores;
  std::vector<vantorel::zft::Input> inputs;
  std::vector<vantorel::zft::Output> outputs;
  std::vector<ZftSectionBinarySpec> section_binaries;
  std::vector<vantorel::zft::RmemId> rmem_ids;                      // from version 4
  std::vector<vantorel::zft::CacheDesignation> cache_designations;  // from version 4
  std::vector<vantorel::zft::SequenceLength> sequence_lengths;      // written from version 5; else expected
  std::vector<vantorel::zft::RelocationInfo> relocation_info;       // version 7
};

struct ZftGcExecutorSpec {
  uint32_t properties_word = 0;  // bit 0: is_present
  std::vector<uint8_t> executor;
  std::vector<uint8_t> abi;
};

struct ZftDescription {
  uint32_t version = 0x40000;
  uint32_t target_device = 0;
  uint32_t header_word3 = 0;
  uint32_t header_word4 = 0;  // versions 6 and 7
  // Version 7, in file order; a key may repeat. Values are written as 8 bytes.
  std::vector<std::pair<std::string, std::string>> properties;
  std::vector<ZftMetadatumSpec> metadata;  // "@MMA"; version 2 has none
  ZftGcExecutorSpec gc_executor;           // written at 0x70001
  std::vector<ZftBundleSpec> bundles;
};

enum class ZftBoundary { Standard, Swapped, Alternating };

struct ZftBuildOptions {
  uint32_t skipped = 0;  // value of every skipped or reserved 4-byte field
  ZftBoundary boundary = ZftBoundary::Standard;
};

struct ZftImage {
  std::vector<uint8_t> bytes;
  std::vector<ZftField> fields;  // every count, length and payload size written
};

class ZftBuilder {
 public:
  explicit ZftBuilder(ZftBuildOptions options = {}) : options_(options) {}
  // Throws std::invalid_argument for a version it cannot write.
  ZftImage build(const ZftDescription& description);

 private:
  class Writer;
  void writeMetadataList(Writer& w, const std::vector<ZftMetadatumSpec>& list, const std::string& label);
  void writeBundleV3(Writer& w, const ZftBundleSpec& bundle, const std::string& label);
  void writeBundleV4(Writer& w, const ZftBundleSpec& bundle, const std::string& label);
  void writeBundleV5(Writer& w, const ZftBundleSpec& bundle, const std::string& label, uint32_t version);
  void writeBundleV2(Writer& w, const ZftBundleSpec& bundle, const std::string& label, uint32_t minor);

  ZftBuildOptions options_;
};

// Recomputes the stored checksum word (offset 16, or 20 for versions 6 and 7).
void fixChecksum(std::vector<uint8_t>& bytes);

// A small random model of any version with payloads, in reader terms. Every
// index points inside its list, so the model also passes validate().
ZftDescription randomModel(uint32_t seed, uint32_t version);

// The smallest model that model creation accepts, at 0x60000, 0x70000 or 0x70001.
ZftDescription minimalModel(uint32_t version, uint32_t target_device = 3);
// Every record kind of the version once or more, every field distinct.
ZftDescription allFieldsModel(uint32_t version, uint32_t target_device = 3);

// The description that re-writes a loaded object: payloads are read back
// through their records' path, offset and size. False when a payload cannot be read.
bool describeLoaded(const vantorel::zft::ZFT& zft, ZftDescription& out);

// Every version word the builder writes.
inline constexpr uint32_t kZftVersions[] = {0x20000, 0x20001, 0x20002, 0x30000, 0x40000,
                                            0x50000, 0x60000, 0x70000, 0x70001};

// "FIXTURE b<b> s<s>" repeated to the given length.
std::vector<uint8_t> fixturePayload(const std::string& tag, size_t length);

}  // namespace nq_test
