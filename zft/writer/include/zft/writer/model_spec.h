#pragma once

// What the model-file writer writes: every stored field and payload of a model
// file, with records given as the reader returns them.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "zft/zft.h"

namespace vantorel::zft::writer {

// Every format version word the writer writes.
inline constexpr uint32_t kFormatVersions[] = {0x20000, 0x20001, 0x20002, 0x30000, 0x40000,
                                               0x50000, 0x60000, 0x70000, 0x70001};

inline bool isWritableVersion(uint32_t version) {
  return std::find(std::begin(kFormatVersions), std::end(kFormatVersions), version) != std::end(kFormatVersions);
}

struct MetadatumSpec {
  Metadatum record;              // flag bits, type and the size word written
  std::vector<uint8_t> payload;  // written unless bit4 is set
};

struct SectionBinarySpec {
  SectionBinary record;          // flags, placements and the size word written
  std::vector<uint8_t> payload;  // written unless bit0 is set
};

// Sequence lengths and the sequence indexes of inputs and outputs are not
// written by versions 3 and 4: they hold what the reader should derive.
// Version 2 writes no index, names or sequences; its placements are written
// from core_id, kind, flag and other_cores.
struct BundleSpec {
  uint32_t index = 0;
  std::vector<MetadatumSpec> metadata;
  std::vector<CoreConfig> cores;
  std::vector<Input> inputs;
  std::vector<Output> outputs;
  std::vector<SectionBinarySpec> section_binaries;
  std::vector<RmemId> rmem_ids;                      // from version 4
  std::vector<CacheDesignation> cache_designations;  // from version 4
  std::vector<SequenceLength> sequence_lengths;      // written from version 5; else expected
  std::vector<RelocationInfo> relocation_info;       // version 7
};

struct GcExecutorSpec {
  uint32_t properties_word = 0;  // bit 0: is_present
  std::vector<uint8_t> executor;
  std::vector<uint8_t> abi;
};

struct ModelSpec {
  uint32_t version = 0x40000;
  uint32_t target_device = 0;
  uint32_t header_word3 = 0;
  uint32_t header_word4 = 0;  // versions 6 and 7
  // Version 7, in file order; a key may repeat. Values are written as 8 bytes.
  std::vector<std::pair<std::string, std::string>> properties;
  std::vector<MetadatumSpec> metadata;  // "@MMA"; version 2 has none
  GcExecutorSpec gc_executor;           // written at 0x70001
  std::vector<BundleSpec> bundles;
};

}  // namespace vantorel::zft::writer
