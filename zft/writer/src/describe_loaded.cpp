/*
 * Rebuilds a ModelSpec from a loaded ZFT. Header words and properties are copied. Each metadatum,
 * the GlobalCore executor and ABI, and every section binary get their payload bytes read back from
 * the path and offset the loader recorded, and those location fields are then cleared from the
 * copied records. The first payload that cannot be read makes describeLoaded return false, leaving
 * d only partly filled.
 */
#include "zft/writer/describe_loaded.h"

#include <fstream>

namespace vantorel::zft::writer {
namespace {

// Fills out with size bytes starting at offset in path. It returns false if the file cannot be
// opened or fewer than size bytes follow the offset; a size of 0 succeeds whenever the file opens.
bool readPayload(const std::string& path, uint64_t offset, uint64_t size, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(static_cast<std::streamoff>(offset));
  out.resize(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
  return in.gcount() == static_cast<std::streamsize>(size);
}

// Paths and offsets say where a payload was found, not what the model is.
template <typename Record>
void forgetWhere(Record& record) {
  record.path.clear();
  record.offset = 0;
  record.in_place = 0;
}

bool describeMetadata(const std::vector<Metadatum>& list, std::vector<MetadatumSpec>& out) {
  out.resize(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    out[i].record = list[i];
    forgetWhere(out[i].record);
    // A metadatum with bit4 set has no payload to read, so its payload stays empty while the
    // record keeps its size.
    if (!list[i].bit4 && !readPayload(list[i].path, list[i].offset, list[i].size, out[i].payload)) return false;
  }
  return true;
}

}  // namespace

bool describeLoaded(const ZFT& zft, ModelSpec& d) {
  // Starting from an empty spec means nothing from a previous use of d survives.
  d = ModelSpec{};
  d.version = zft.getFormatVersion();
  d.target_device = zft.getTargetDevice();
  d.header_word3 = zft.getHeaderWord3();
  d.header_word4 = zft.getHeaderWord4();
  d.properties.assign(zft.getProperties().begin(), zft.getProperties().end());
  // Version 2 writes no file-level metadata: it is a copy of the first bundle's.
  if ((d.version >> 16) != 2 && !describeMetadata(zft.getMetadata(), d.metadata)) return false;
  const GcExecutor& g = zft.getGcExecutor();
  d.gc_executor.properties_word = g.is_present;
  // A zero size leaves the executor, and below it the ABI, empty without opening any file.
  if (g.executor_size != 0 &&
      !readPayload(g.executor_path, g.executor_offset, g.executor_size, d.gc_executor.executor)) {
    return false;
  }
  if (g.abi_size != 0 && !readPayload(g.abi_path, g.abi_offset, g.abi_size, d.gc_executor.abi)) return false;
  for (const Bundle& bundle : zft.getBundles()) {
    BundleSpec spec;
    spec.index = bundle.getIndex();
    if (!describeMetadata(bundle.getMetadata(), spec.metadata)) return false;
    spec.cores = bundle.getCores();
    spec.inputs = bundle.getInputs();
    spec.outputs = bundle.getOutputs();
    spec.sequence_lengths = bundle.getSequenceLengths();
    spec.rmem_ids = bundle.getRmemIds();
    spec.cache_designations = bundle.getCacheDesignations();
    spec.relocation_info = bundle.getRelocationInfo();
    for (const SectionBinary& s : bundle.getSectionBinaryList()) {
      SectionBinarySpec binary;
      binary.record = s;
      forgetWhere(binary.record);
      // As bit4 does for metadata, bit0 marks a section without payload bytes.
      if (!s.bit0 && !readPayload(s.path, s.offset, s.size, binary.payload)) return false;
      spec.section_binaries.push_back(std::move(binary));
    }
    d.bundles.push_back(std::move(spec));
  }
  return true;
}

}  // namespace vantorel::zft::writer
