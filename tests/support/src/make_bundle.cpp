/*
 * Builds a Bundle from a writer BundleSpec by passing each of its fields to the matching setter.
 * For section binaries and metadata, only the record member of each spec entry is carried over, in
 * spec order.
 */
#include "nq_test/make_bundle.h"

namespace nq_test {

namespace writer = vantorel::zft::writer;

vantorel::zft::Bundle makeBundle(const writer::BundleSpec& spec) {
  vantorel::zft::Bundle bundle;
  bundle.setIndex(spec.index);
  bundle.setCores(spec.cores);
  bundle.setInputs(spec.inputs);
  bundle.setOutputs(spec.outputs);
  bundle.setSequenceLengths(spec.sequence_lengths);
  std::vector<vantorel::zft::SectionBinary> sections;
  for (const writer::SectionBinarySpec& section : spec.section_binaries) sections.push_back(section.record);
  bundle.setSectionBinaryList(std::move(sections));
  std::vector<vantorel::zft::Metadatum> metadata;
  for (const writer::MetadatumSpec& metadatum : spec.metadata) metadata.push_back(metadatum.record);
  bundle.setMetadata(std::move(metadata));
  bundle.setRmemIds(spec.rmem_ids);
  bundle.setCacheDesignations(spec.cache_designations);
  bundle.setRelocationInfo(spec.relocation_info);
  return bundle;
}

}  // namespace nq_test
