#pragma once

// Writes model files of format versions 3 and 4 from a description of every
// stored field and payload. It shares no code with the readers, so a reader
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
struct ZftBundleSpec {
  uint32_t index = 0;
  std::vector<ZftMetadatumSpec> metadata;
  std::vector<vantorel::zft::CoreConfig> cores;
  std::vector<vantorel::zft::Input> inputs;
  std::vector<vantorel::zft::Output> outputs;
  std::vector<ZftSectionBinarySpec> section_binaries;
  std::vector<vantorel::zft::RmemId> rmem_ids;                      // version 4
  std::vector<vantorel::zft::CacheDesignation> cache_designations;  // version 4
  std::vector<vantorel::zft::SequenceLength> sequence_lengths;      // expected, not written
};

struct ZftDescription {
  uint32_t version = 0x40000;
  uint32_t target_device = 0;
  uint32_t header_word3 = 0;
  std::vector<ZftMetadatumSpec> metadata;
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

  ZftBuildOptions options_;
};

// Recomputes the stored checksum word (offset 16, or 20 for versions 6 and 7).
void fixChecksum(std::vector<uint8_t>& bytes);

// A small random model of version 3 or 4 with payloads, in reader terms.
ZftDescription randomModel(uint32_t seed, uint32_t version);

// "FIXTURE b<b> s<s>" repeated to the given length.
std::vector<uint8_t> fixturePayload(const std::string& tag, size_t length);

}  // namespace nq_test
