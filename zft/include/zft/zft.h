/*
 * Declares the in-memory form of a compiled-model file: a ZFT object holds header words, string
 * properties, file-level metadata, a GC executor record and a list of Bundle objects. Each Bundle
 * in turn holds plain-value records for cores, inputs, outputs, sequence lengths, section
 * binaries, metadata, rmem ids, cache designations and relocation info. Every record type defaults
 * its equality, so two loads of the same file compare equal field by field. Payload bytes are
 * mostly referenced by path, offset and size rather than held. Copies of a ZFT share one guard
 * over the extraction directory those paths may point into.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nqruntime/types.h"

namespace vantorel::hwprof {
// Only declared here, so isSupportedHardware can take it by reference without this header pulling
// in the hardware profile's definition.
class HardwareDescription;
}

namespace vantorel::zft {

// Element types, numbered as the public DataType.
enum class DataType : uint8_t { Float32 = 0, Float16 = 1, Int8 = 2, Uint8 = 3, BInt16 = 4, Error = 15 };

// Kept per bundle and also embedded whole in every Placement, so a placement compares equal to
// another only if their full core configurations match too.
struct CoreConfig {
  CoreId core_id{};
  uint64_t param0 = 0;
  uint64_t param1 = 0;
  uint64_t param2 = 0;
  uint32_t core_mode = 15;
  uint32_t factor0 = 0;
  uint32_t factor1 = 0;
  uint8_t flag10 = 0;
  // Defaulted equality compares these lists element by element in order, so the same cores listed
  // in another order make two configurations unequal.
  std::vector<uint32_t> cores;
  std::vector<uint32_t> clusters;

  friend bool operator==(const CoreConfig&, const CoreConfig&) = default;
};

// One NPU address of a buffer or payload, valid for one core configuration.
struct Placement {
  CoreId core_id{};
  uint64_t address = 0;
  uint8_t flag = 0;
  uint32_t kind = 15;
  std::vector<uint32_t> other_cores;
  CoreConfig core_config{};
  uint32_t index = 31;

  friend bool operator==(const Placement&, const Placement&) = default;
};

struct TailEntry {
  std::vector<uint32_t> first;
  std::vector<uint32_t> second;
  std::vector<uint32_t> third;

  friend bool operator==(const TailEntry&, const TailEntry&) = default;
};

// Output carries the same fields minus extra_word0, extra_word1, extra_byte0, extra_byte1 and
// max_cache_size, so code copying between the two must drop or fill those.
struct Input {
  std::vector<Placement> placements;
  uint32_t original_height = 0;
  uint32_t original_width = 0;
  uint32_t original_channel = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  uint32_t channel = 0;
  uint32_t reshaped_height = 0;
  uint32_t reshaped_width = 0;
  uint32_t reshaped_channel = 0;
  uint32_t extra_word0 = 0;
  uint32_t extra_word1 = 0;
  uint8_t per_channel_scale = 0;
  uint8_t extra_byte0 = 0;
  uint8_t extra_byte1 = 0;
  std::vector<float> scales;
  // Held as a raw byte rather than DataType, so any value read from a file fits, including ones
  // the enum does not name.
  uint8_t data_type = 15;
  std::vector<TailEntry> tail_entries;
  uint64_t word64 = 0;
  uint32_t max_sequence_height = 0;
  uint32_t max_sequence_width = 0;
  uint32_t max_sequence_channel = 0;
  uint32_t max_cache_size = 0;
  uint8_t io_type = 255;
  std::vector<uint8_t> byte_list;
  uint8_t npu_data_type = 15;
  uint8_t has_zero_points = 0;
  std::vector<int8_t> zero_points;
  // Signed with a default of -1, unlike the unsigned fields around it, so an unset value cannot
  // collide with a real non-negative one.
  int32_t sequence_index_height = -1;
  int32_t sequence_index_width = -1;
  int32_t sequence_index_channel = -1;
  uint32_t sequence_limit = 0;
  std::string name;

  // Floats in scales compare with ==, so a record holding a NaN scale compares unequal even to
  // itself.
  friend bool operator==(const Input&, const Input&) = default;
};

struct Output {
  std::vector<Placement> placements;
  uint32_t original_height = 0;
  uint32_t original_width = 0;
  uint32_t original_channel = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  uint32_t channel = 0;
  uint32_t reshaped_height = 0;
  uint32_t reshaped_width = 0;
  uint32_t reshaped_channel = 0;
  uint8_t per_channel_scale = 0;
  std::vector<float> scales;
  uint8_t data_type = 15;
  std::vector<TailEntry> tail_entries;
  uint64_t word64 = 0;
  uint32_t max_sequence_height = 0;
  uint32_t max_sequence_width = 0;
  uint32_t max_sequence_channel = 0;
  uint8_t io_type = 255;
  std::vector<uint8_t> byte_list;
  uint8_t npu_data_type = 15;
  uint8_t has_zero_points = 0;
  std::vector<int8_t> zero_points;
  int32_t sequence_index_height = -1;
  int32_t sequence_index_width = -1;
  int32_t sequence_index_channel = -1;
  uint32_t sequence_limit = 0;
  std::string name;

  friend bool operator==(const Output&, const Output&) = default;
};

// One NPU image of a bundle; its bytes stay in the model file or in an extracted file.
struct SectionBinary {
  std::vector<Placement> placements;
  std::string path;
  uint64_t size = 0;
  uint8_t bit0 = 0;
  uint8_t bit1 = 0;
  uint32_t type = 31;
  uint8_t flags_high = 255;
  uint8_t in_place = 0;
  uint64_t offset = 0;

  friend bool operator==(const SectionBinary&, const SectionBinary&) = default;
};

// Has both an inline data buffer and a path with offset, so either the bytes or their location may
// be filled; size is 32-bit while offset is 64-bit.
struct Metadatum {
  uint32_t size = 0;
  std::string path;
  uint8_t type = 255;
  uint8_t bit0 = 0;
  uint8_t bit1 = 0;
  uint8_t bit2 = 0;
  uint8_t bit3 = 0;
  uint8_t bit13 = 0;
  uint8_t bit4 = 0;
  uint8_t in_place = 0;
  uint64_t offset = 0;
  std::vector<uint8_t> data;

  friend bool operator==(const Metadatum&, const Metadatum&) = default;
};

struct SequenceLengthAxis {
  uint8_t source = 0;
  uint8_t axis = 0;
  float factor = 0.0f;
  float offset = 0.0f;

  friend bool operator==(const SequenceLengthAxis&, const SequenceLengthAxis&) = default;
};

struct SequenceLength {
  uint8_t type = 255;
  uint8_t cached = 0;
  uint32_t max_sequence_length = 0;
  uint32_t max_cache_size = 0;
  uint32_t fourth_value = 0;
  uint32_t max_batch_size = 0;
  // std::map keeps one vector per key in ascending key order, so equality depends only on the keys
  // and their lists, not on the order they were inserted.
  std::map<int, std::vector<SequenceLengthAxis>> inputs;
  std::map<int, std::vector<SequenceLengthAxis>> outputs;
  std::vector<int> sequence_rmem_indexes;
  std::vector<int> cache_rmem_indexes;
  std::string name;

  friend bool operator==(const SequenceLength&, const SequenceLength&) = default;
};

struct RmemId {
  uint8_t type = 0;
  uint32_t id = 0;
  // factor defaults to 1 and offset to 0, unlike SequenceLengthAxis where both default to 0.
  float factor = 1.0f;
  float offset = 0.0f;

  friend bool operator==(const RmemId&, const RmemId&) = default;
};

struct CacheBatch {
  uint32_t batch_index = 0;
  std::vector<Placement> placements;

  friend bool operator==(const CacheBatch&, const CacheBatch&) = default;
};

struct CacheDesignation {
  std::vector<Placement> placements;
  uint64_t size = 0;
  uint8_t cache_type = 0;
  std::string name;
  std::vector<CacheBatch> batches;

  friend bool operator==(const CacheDesignation&, const CacheDesignation&) = default;
};

struct RelocationBlock {
  uint64_t address = 0;
  uint64_t size = 0;
  uint8_t kind = 0;

  friend bool operator==(const RelocationBlock&, const RelocationBlock&) = default;
};

struct RelocationAddress {
  // std::set drops duplicate values and keeps them sorted, so the same references read in any
  // order or repeated give equal sets.
  std::set<uint32_t> refs0;
  std::set<uint32_t> refs1;
  std::set<uint32_t> refs2;

  friend bool operator==(const RelocationAddress&, const RelocationAddress&) = default;
};

struct RelocationInfo {
  // Keyed by a 64-bit value with at most one block per key; a second entry under the same key
  // replaces or is refused rather than stored twice.
  std::map<uint64_t, RelocationBlock> blocks;
  std::map<uint64_t, RelocationAddress> addresses;
  std::vector<uint64_t> extra_addresses;
  uint32_t core_mode = 15;
  uint8_t group = 15;

  friend bool operator==(const RelocationInfo&, const RelocationInfo&) = default;
};

// Two payloads, each described by inline bytes, a path, a 32-bit size and a 64-bit offset, with
// one is_present and one in_place byte shared by both.
struct GcExecutor {
  std::vector<uint8_t> executor_data;
  std::string executor_path;
  uint32_t executor_size = 0;
  std::vector<uint8_t> abi_data;
  std::string abi_path;
  uint32_t abi_size = 0;
  uint8_t is_present = 0;
  uint8_t in_place = 0;
  uint64_t executor_offset = 0;
  uint64_t abi_offset = 0;

  friend bool operator==(const GcExecutor&, const GcExecutor&) = default;
};

// Mutable getters let a loader fill lists in place; the setters take their argument by value and
// move it, so a caller passing an rvalue avoids a copy.
class Bundle {
 public:
  uint32_t getIndex() const { return index; }
  void setIndex(uint32_t value) { index = value; }

  const std::vector<CoreConfig>& getCores() const { return cores; }
  std::vector<CoreConfig>& getCores() { return cores; }
  const std::vector<Input>& getInputs() const { return inputs; }
  std::vector<Input>& getInputs() { return inputs; }
  const std::vector<Output>& getOutputs() const { return outputs; }
  std::vector<Output>& getOutputs() { return outputs; }
  const std::vector<SequenceLength>& getSequenceLengths() const { return sequence_lengths; }
  std::vector<SequenceLength>& getSequenceLengths() { return sequence_lengths; }
  const std::vector<SectionBinary>& getSectionBinaryList() const { return section_binary_list; }
  std::vector<SectionBinary>& getSectionBinaryList() { return section_binary_list; }
  const std::vector<Metadatum>& getMetadata() const { return metadata; }
  std::vector<Metadatum>& getMetadata() { return metadata; }
  const std::vector<RmemId>& getRmemIds() const { return rmem_ids; }
  std::vector<RmemId>& getRmemIds() { return rmem_ids; }
  const std::vector<CacheDesignation>& getCacheDesignations() const { return cache_designations; }
  std::vector<CacheDesignation>& getCacheDesignations() { return cache_designations; }
  const std::vector<RelocationInfo>& getRelocationInfo() const { return relocation_info; }
  std::vector<RelocationInfo>& getRelocationInfo() { return relocation_info; }

  void setCores(std::vector<CoreConfig> value) { cores = std::move(value); }
  void setInputs(std::vector<Input> value) { inputs = std::move(value); }
  void setOutputs(std::vector<Output> value) { outputs = std::move(value); }
  void setSequenceLengths(std::vector<SequenceLength> value) { sequence_lengths = std::move(value); }
  void setSectionBinaryList(std::vector<SectionBinary> value) { section_binary_list = std::move(value); }
  void setMetadata(std::vector<Metadatum> value) { metadata = std::move(value); }
  void setRmemIds(std::vector<RmemId> value) { rmem_ids = std::move(value); }
  void setCacheDesignations(std::vector<CacheDesignation> value) { cache_designations = std::move(value); }
  void setRelocationInfo(std::vector<RelocationInfo> value) { relocation_info = std::move(value); }

  friend bool operator==(const Bundle&, const Bundle&) = default;

 private:
  // Same 0x7fffffff default as the ZFT header words, so an index never set differs from any small
  // index a file assigns.
  uint32_t index = 0x7fffffff;
  std::vector<CoreConfig> cores;
  std::vector<Input> inputs;
  std::vector<Output> outputs;
  std::vector<SequenceLength> sequence_lengths;
  std::vector<SectionBinary> section_binary_list;
  std::vector<Metadatum> metadata;
  std::vector<RmemId> rmem_ids;
  std::vector<CacheDesignation> cache_designations;
  std::vector<RelocationInfo> relocation_info;
};

// Owns an extraction directory; the last holder removes it with its payload files.
class TempDirectoryGuard;

// A compiled-model file held in memory. Payloads stay on disk: each record names
// the file, offset and size of its bytes.
class ZFT {
 public:
  ZFT() = default;
  // A copy shares temp_directory_guard with its source, so the extraction directory stays on disk
  // while any copy lives.
  ZFT(const ZFT&) = default;
  // noexcept moves let a std::vector<ZFT> move its elements instead of copying them when it grows.
  ZFT(ZFT&&) noexcept = default;
  ZFT& operator=(const ZFT&) = default;
  ZFT& operator=(ZFT&&) noexcept = default;
  ~ZFT() = default;

  // Fills the object from the file; on failure (logged, never thrown, running
  // out of memory included) the object is left as it was.
  bool load(const std::string& file_path, bool in_place);
  // Whether the last load failed for want of memory.
  bool ranOutOfMemory() const { return out_of_memory; }

  bool isSupportedHardware(const hwprof::HardwareDescription& description) const;

  uint32_t getFormatVersion() const { return format_version; }
  uint32_t getHeaderWord3() const { return header_word3; }
  uint32_t getTargetDevice() const { return target_device; }
  uint32_t getHeaderWord4() const { return header_word4; }
  const std::map<std::string, std::string>& getProperties() const { return properties; }
  const std::vector<Metadatum>& getMetadata() const { return metadata; }
  std::vector<Metadatum>& getMetadata() { return metadata; }
  const GcExecutor& getGcExecutor() const { return gc_executor; }
  const std::vector<Bundle>& getBundles() const { return bundles; }
  std::vector<Bundle>& getBundles() { return bundles; }
  const std::filesystem::path& getTempDirectory() const { return temp_directory; }

  // Sets three header words together; header_word4 is left alone and has its own setter.
  void setHeader(uint32_t format_version_word, uint32_t header_word3_value, uint32_t target_device_id) {
    format_version = format_version_word;
    header_word3 = header_word3_value;
    target_device = target_device_id;
  }
  void setHeaderWord4(uint32_t value) { header_word4 = value; }
  void setProperties(std::map<std::string, std::string> value) { properties = std::move(value); }
  // Unlike the other setters this copies from a const reference; the address check makes passing
  // the object's own list, as from getMetadata(), a no-op instead of a self-assignment.
  void setMetadata(const std::vector<Metadatum>& value) {
    if (&value != &metadata) metadata = value;
  }
  void setGcExecutor(GcExecutor value) { gc_executor = std::move(value); }
  void setBundles(std::vector<Bundle> value) { bundles = std::move(value); }

 private:
  // `load` without its guard against running out of memory.
  bool loadFile(const std::string& file_path, bool in_place);

  // Each of the three words set together by setHeader defaults to 0x7fffffff, while header_word4
  // defaults to 0.
  uint32_t format_version = 0x7fffffff;
  uint32_t header_word3 = 0x7fffffff;
  uint32_t target_device = 0x7fffffff;
  uint32_t header_word4 = 0;
  std::map<std::string, std::string> properties;
  std::vector<Metadatum> metadata;
  GcExecutor gc_executor{};
  std::vector<Bundle> bundles;
  // No public setter exists, so only load and loadFile can change it.
  std::filesystem::path temp_directory;
  // Shared by copies, so the directory outlives every object whose records point into it.
  std::shared_ptr<TempDirectoryGuard> temp_directory_guard;
  // Read through ranOutOfMemory; the copy and move members copy it along with everything else.
  bool out_of_memory = false;
};

// Checks that the indexes of a loaded file point inside their lists and that no
// relocation block wraps around the address space. load() keeps values as read;
// model creation calls this right after it. Logs one error line per violation.
bool validate(const ZFT& zft);

}  // namespace vantorel::zft
