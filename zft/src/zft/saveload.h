#pragma once

// Container level of the model file: the reader over one open file, its
// primitives and checksum, the framing shared by every version (tags, counted
// lists, boundary words) and payload keeping. The version loaders build on it.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vcommon/log.h"
#include "zft/zft.h"

namespace vantorel::zft {

constexpr uint32_t versionMajorBits(uint32_t word) { return word & 0x7fff0000u; }
constexpr uint32_t versionMinorBits(uint32_t word) { return word & 0xffffu; }
// A core id word splits like a version word: cluster in the major bits, core in the minor ones.
inline CoreId coreIdFromWord(uint32_t word) {
  return CoreId{static_cast<Cluster>(versionMajorBits(word)), static_cast<Core>(versionMinorBits(word))};
}
constexpr bool isBoundaryMarker(uint32_t word) { return word == 0x12345678u || word == 0x78563412u; }

// A tag is four ASCII characters in file order, read as one little-endian word.
constexpr uint32_t tagWord(const char (&tag)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(tag[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(tag[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(tag[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(tag[3])) << 24;
}

// Pieces of the checksum and payload copies: small enough to stay in the CPU cache
// between the read and the use of the bytes.
constexpr size_t kCopyBufferSize = 0x40000;

// The caller's file and line, taken as a default argument (clang 14 with this
// standard library has no std::source_location).
struct CallSite {
  static constexpr CallSite current(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                    const char* function = __builtin_FUNCTION()) {
    return CallSite{file, line, function};
  }
  const char* file;
  int line;
  const char* function;
};

// Logs at error level with the caller's file and line, so helpers shared by
// the readers still point at the reader that failed.
template <typename... Args>
void logErrorAt(const CallSite& where, fmt::format_string<Args...> format, Args&&... args) {
  vcommon::logAt<Args...>(vcommon::defaultLogger(), spdlog::source_loc{where.file, where.line, where.function},
                          spdlog::level::err, format, std::forward<Args>(args)...);
}

class Loader {
 public:
  explicit Loader(const std::string& path);
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  bool isOpen() const { return file != nullptr; }
  const std::string& getPath() const { return path; }
  uint64_t getSize() const { return size; }
  uint64_t getPosition() const { return position; }
  uint64_t remaining() const { return position < size ? size - position : 0; }
  // Set by any read that came up short; a load that saw one has not read the file.
  bool sawShortRead() const { return short_read; }

  // Fixed-width reads; a short read logs, yields 0 and still advances.
  uint32_t readU32() { return readValue<uint32_t>(); }
  uint64_t readU64() { return readValue<uint64_t>(); }
  float readF32() { return readValue<float>(); }
  // Reads n bytes into buffer, advancing n; a short read logs and zero-fills.
  void readBytes(void* buffer, size_t n);
  // String: u32 byte count, then the bytes. False when the count cannot fit.
  bool readString(std::string& out, const CallSite& where = CallSite::current());
  size_t peek(void* buffer, size_t n);
  void skip(uint64_t n);
  void rewind();
  // Byte sum of the whole file without the four bytes of stored; nothing when the file reads short.
  std::optional<uint32_t> getChecksumVerified(uint32_t stored);
  // The buffer of the checksum pass and of payload copies, made on first use:
  // kCopyBufferSize bytes, or the file's size when that is smaller.
  std::span<uint8_t> copyBuffer();

  // Guards every loop and allocation driven by a count from the file:
  // count entries of at least min_entry_bytes each must fit in what is left.
  bool countFits(std::string_view label, uint64_t count, uint64_t min_entry_bytes,
                 const CallSite& where = CallSite::current()) const;
  bool payloadFits(uint64_t bytes, const CallSite& where = CallSite::current()) const;

 private:
  template <typename T>
  T readValue();

  std::FILE* file = nullptr;
  std::string path;
  uint64_t size = 0;
  uint64_t position = 0;
  bool short_read = false;
  std::vector<uint8_t> copy_buffer;
};

// Reads a tag; a wrong one logs "Wrong <what> Magic (0x..)." and fails.
bool expectTag(Loader& loader, uint32_t expected, std::string_view what, const CallSite& where = CallSite::current());
// Reads a boundary word; a wrong one logs "Boundary has been compromised (<label>)." and fails.
bool expectBoundary(Loader& loader, std::string_view label, const CallSite& where = CallSite::current());
// The same with the word read in the message, as some records report it.
bool expectBoundaryWithWord(Loader& loader, std::string_view label, const CallSite& where = CallSite::current());
// Reads a u32 count and checks that count entries of min_entry_bytes fit.
std::optional<uint32_t> readCount(Loader& loader, std::string_view label, uint64_t min_entry_bytes,
                                  const CallSite& where = CallSite::current());

// Where the payloads of one load go: referenced in the model file or extracted.
struct PayloadTarget {
  std::string model_path;  // absolute
  bool in_place = false;
  std::filesystem::path temp_directory;
};

std::string absoluteModelPath(const std::string& path);

// What an extracted payload's copy logs when it fails.
struct PayloadTexts {
  const char* open_failure;   // argument: the file
  const char* read_failure;   // arguments: bytes read, bytes wanted
  const char* write_failure;  // argument: the file
  // The line of the file helper (vcommon::writeBinaryFile) comes first: the system's reason or the byte counts.
  bool file_lines;
};
// Keeps the size bytes at the loader's position: in place, path and offset
// point into the model file; extracted, the bytes are copied to `file` in
// pieces of the loader's copy buffer, so a payload never has to fit in memory.
// The loader ends after the payload.
bool keepPayload(Loader& loader, uint64_t size, const PayloadTarget& target, const std::filesystem::path& file,
                 const PayloadTexts& texts, std::string& path, uint64_t& offset);

// Metadata record of versions 3 and later; i is its position, file name "<prefix><i>.bin".
bool readMetadatum(Metadatum& record, Loader& loader, const PayloadTarget& target, const std::string& file_name);
// Keeps the payload of a metadatum (keepPayload with the metadata texts).
bool keepMetadatumPayload(Metadatum& record, Loader& loader, const PayloadTarget& target,
                          const std::filesystem::path& file);

// Tail record of inputs and outputs; read only for data types 1 to 3. Each entry
// ends with skipped_bytes skipped bytes (8 from version 3 on, 4 in version 2).
bool readTailEntries(std::vector<TailEntry>& entries, uint8_t data_type, Loader& loader, uint32_t skipped_bytes = 8);

// Scales of an input or output: none without channels, one per channel when per-channel, else one.
uint32_t scaleCount(uint8_t per_channel_scale, uint32_t original_channel);
bool readScales(std::vector<float>& scales, uint32_t count, Loader& loader);

// Sequence lengths of versions 3 and 4, derived from the per-axis maxima.
void deriveInputSequence(Input& input, int position, std::vector<SequenceLength>& sequence_lengths);
void deriveOutputSequence(Output& output, int position, const std::vector<Input>& inputs,
                          std::vector<SequenceLength>& sequence_lengths);

// Checks the stored checksum word at `stored_offset` against the sum of the
// file and rewinds; a mismatch logs "Validation Failed, Total Checksum Error!".
bool verifyChecksum(Loader& loader, uint32_t stored_offset);

// Section binaries of versions 3 to 7: the flags word, the placements, the
// size (4 or 8 bytes wide), the payload, a reserved word and the boundary.
struct SectionBinaryLayout {
  bool (*read_placements)(std::vector<Placement>& placements, Loader& loader);
  uint64_t min_record_bytes;
  bool wide_size;
  bool boundary_with_word;
};
bool loadTaggedSectionBinaries(Bundle& bundle, Loader& loader, uint32_t bundle_position, const PayloadTarget& target,
                               const SectionBinaryLayout& layout);

// Reads the header: magic (not checked again), version word, target device,
// word 3, in 24-byte headers a fourth word, then skips the stored checksum.
// A version word the predicate refuses logs "Unexpected format version, {}".
bool loadZFTHeader(ZFT& zft, Loader& loader, uint32_t header_bytes, bool (*accepts)(uint32_t));

// What the opening of a model file differs in between versions.
struct FileLayout {
  uint32_t header_bytes;  // 20 (versions 2 to 5) or 24 (6 and 7); the stored checksum is its last word
  bool (*accepts)(uint32_t);
  // The sections between the header and the body, or null (version 2 has none).
  bool (*load_file_sections)(ZFT& zft, Loader& loader, const PayloadTarget& target);
  bool (*load_body)(ZFT& zft, Loader& loader, const PayloadTarget& target);
};
// One version loader: opens the file, verifies its checksum, reads the header,
// decides where payloads go, then reads the file-level sections and the body.
bool loadModelFile(const std::string& path, ZFT& zft, bool in_place, const FileLayout& layout);

namespace v2 {
// Checksum test of the 20-byte header (versions 2 to 5).
bool verify(Loader& loader);
bool readSectionBinaryPayload(SectionBinary& record, Loader& loader, uint32_t bundle, uint32_t section,
                              const PayloadTarget& target);
}  // namespace v2

}  // namespace vantorel::zft
