/*
 * Reads a model file through one Loader that owns a stdio stream and keeps its own byte position.
 * Every read, skip or failed read leaves that position where the layout puts the next field. A
 * load opens the file, sums every byte to check the stored checksum word, rewinds, reads the
 * header, and then hands the file-level sections and the body to the callbacks in FileLayout.
 * Counts and payload sizes read from the file are checked against the bytes left before anything
 * is allocated or copied. Payloads are either referenced by path and offset into the model file,
 * or copied out in copy-buffer pieces to the temporary directory.
 */
#include "saveload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

// Fixed-width fields are copied straight into native integers and floats, so a big-endian host
// would read every value byte-swapped.
static_assert(std::endian::native == std::endian::little, "the model file is little-endian and read as such");

namespace vantorel::zft {

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
#define NQ_ZFT_HAVE_AVX2_SUM 1
// The checksum pass is as long as the file; with AVX2 it keeps up with the read.
// In a namespace of its own so the library's instruction check knows it runs
// only where the processor has AVX2.
namespace avx2 {
// Sums n bytes as unsigned values, 128 bytes per loop pass, and finishes the last n % 128 bytes
// one at a time.
__attribute__((target("avx2"))) uint64_t byteSum(const uint8_t* bytes, size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc[4] = {zero, zero, zero, zero};
  size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    for (int k = 0; k < 4; ++k) {
      const __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i + 32 * k));
      // Summing absolute differences against zero adds each group of eight bytes into one 64-bit
      // lane, so a lane cannot overflow for any file length this loader reads.
      acc[k] = _mm256_add_epi64(acc[k], _mm256_sad_epu8(chunk, zero));
    }
  }
  // The four accumulators and their four lanes each are folded into one scalar; the order does not
  // matter because the addition is exact.
  const __m256i lanes = _mm256_add_epi64(_mm256_add_epi64(acc[0], acc[1]), _mm256_add_epi64(acc[2], acc[3]));
  uint64_t parts[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(parts), lanes);
  uint64_t sum = parts[0] + parts[1] + parts[2] + parts[3];
  // Tail bytes after the last full 128-byte block, for example 5 bytes when n is 261.
  for (; i < n; ++i) sum += bytes[i];
  return sum;
}
}  // namespace avx2
#endif

// Gives the same result as the AVX2 version; without SSE2 it is a plain byte loop.
uint64_t byteSumPortable(const uint8_t* bytes, size_t n) {
  uint64_t sum = 0;
  size_t i = 0;
#ifdef __SSE2__
  // psadbw adds sixteen bytes at a time into two 64-bit lanes; four
  // accumulators keep the adds independent.
  const __m128i zero = _mm_setzero_si128();
  __m128i acc[4] = {zero, zero, zero, zero};
  // Each pass takes 64 bytes as four 16-byte loads; the rest of the bytes fall through to the
  // scalar loop below.
  for (; i + 64 <= n; i += 64) {
    for (int k = 0; k < 4; ++k) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + 16 * k));
      acc[k] = _mm_add_epi64(acc[k], _mm_sad_epu8(chunk, zero));
    }
  }
  const __m128i lanes = _mm_add_epi64(_mm_add_epi64(acc[0], acc[1]), _mm_add_epi64(acc[2], acc[3]));
  uint64_t parts[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(parts), lanes);
  sum = parts[0] + parts[1];
#endif
  // With SSE2 only the last n % 64 bytes remain here; without it, every byte is summed here.
  for (; i < n; ++i) sum += bytes[i];
  return sum;
}

// Chooses the wide path at run time, so one binary also runs on processors without AVX2.
uint64_t byteSum(const uint8_t* bytes, size_t n) {
#ifdef NQ_ZFT_HAVE_AVX2_SUM
  // The CPU query runs once, on the first call; later calls reuse the stored answer.
  static const bool hasAvx2 = __builtin_cpu_supports("avx2");
  if (hasAvx2) return avx2::byteSum(bytes, n);
#endif
  return byteSumPortable(bytes, n);
}

}  // namespace

// On any failure, file stays null and isOpen() reports false; the caller must check it before
// reading.
Loader::Loader(const std::string& file_path) : path(file_path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; only regular files are read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat info {};
  // Directories, devices and pipes are refused, so size always comes from a regular file's
  // st_size.
  if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // On success the stream owns fd and closes it in the destructor; on failure fd is still ours
    // and is closed below.
    file = ::fdopen(fd, "rb");
    if (file != nullptr) {
      size = static_cast<uint64_t>(info.st_size);
      return;
    }
  }
  if (fd >= 0) ::close(fd);
  SPDLOG_ERROR("open failed");
}

Loader::~Loader() {
  if (file != nullptr) std::fclose(file);
}

// Reads one T in file byte order and returns 0 (T{}) on a short read.
template <typename T>
T Loader::readValue() {
  unsigned char bytes[sizeof(T)];
  const size_t n = std::fread(bytes, sizeof(T), 1, file);
  // The position advances even on failure, so later offsets keep their places in the layout and
  // remaining() shrinks as if the field had been read.
  position += sizeof(T);
  // The short_read flag stays set for the rest of the load; callers check it with sawShortRead().
  if (n != 1) {
    short_read = true;
    SPDLOG_ERROR("Failed to read zft, {} != {}", n, 1);
    ::fseeko(file, static_cast<off_t>(position), SEEK_SET);
    return T{};
  }
  // Copying through a byte array avoids unaligned or type-punned loads.
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// Explicit instantiations for the three widths the inline readers in the header use.
template uint32_t Loader::readValue<uint32_t>();
template uint64_t Loader::readValue<uint64_t>();
template float Loader::readValue<float>();

// Like readValue, it advances by n whatever was read, and the seek below puts the stream back in
// line with position.
void Loader::readBytes(void* buffer, size_t n) {
  const size_t got = std::fread(buffer, 1, n, file);
  position += n;
  if (got != n) {
    short_read = true;
    SPDLOG_ERROR("Failed to read zft, {} != {}", got, n);
    // Only the missing tail is cleared; for example, with got 3 of n 8, bytes 3 to 7 become zero.
    std::memset(static_cast<uint8_t*>(buffer) + got, 0, n - got);
    ::fseeko(file, static_cast<off_t>(position), SEEK_SET);
  }
}

// Out is left untouched when the length check fails.
bool Loader::readString(std::string& out, const CallSite& where) {
  const uint32_t length = readU32();
  // One byte per character: a length of 4096 with 10 bytes left fails before the string is
  // allocated.
  if (!countFits("String", length, 1, where)) return false;
  std::string text(length, '\0');
  readBytes(text.data(), length);
  out = std::move(text);
  return true;
}

// Reads up to n bytes without moving position; the seek back makes the next read start where it
// did before.
size_t Loader::peek(void* buffer, size_t n) {
  const size_t got = std::fread(buffer, 1, n, file);
  ::fseeko(file, static_cast<off_t>(position), SEEK_SET);
  return got;
}

// Only moves forward from the tracked position; going past the end is allowed, and remaining()
// then reports 0.
void Loader::skip(uint64_t n) {
  position += n;
  ::fseeko(file, static_cast<off_t>(position), SEEK_SET);
}

// Used after the checksum pass so that header parsing starts at byte 0.
void Loader::rewind() {
  position = 0;
  ::fseeko(file, 0, SEEK_SET);
}

// The buffer is shared by the checksum pass and every payload copy, so the spans they get alias
// the same memory and must not be held across each other.
std::span<uint8_t> Loader::copyBuffer() {
  // A small file needs a buffer no larger than itself.
  if (copy_buffer.empty()) copy_buffer.resize(static_cast<size_t>(std::min<uint64_t>(kCopyBufferSize, size)));
  return copy_buffer;
}

// Sums from byte 0 whatever the current position is, and restores that position afterwards on both
// exits.
std::optional<uint32_t> Loader::getChecksumVerified(uint32_t stored) {
  const std::span<uint8_t> buffer = copyBuffer();
  ::fseeko(file, 0, SEEK_SET);
  uint64_t sum = 0;
  uint64_t done = 0;
  // Pieces are as large as the buffer, and the last one is shorter; a 600000-byte file reads
  // 262144, 262144 and 75656.
  while (done < size) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
    if (std::fread(buffer.data(), 1, piece, file) != piece) {
      // A short read would leave part of the file unsummed; that is no verification.
      SPDLOG_ERROR("Failed to read zft for checksum");
      ::fseeko(file, static_cast<off_t>(position), SEEK_SET);
      return std::nullopt;
    }
    sum += byteSum(buffer.data(), piece);
    done += piece;
  }
  ::fseeko(file, static_cast<off_t>(position), SEEK_SET);
  // The stored word lies inside the summed range, so its own four bytes are removed; 0x01020304
  // adds 1+2+3+4 = 10.
  const uint32_t stored_bytes = (stored >> 24) + ((stored >> 16) & 0xff) + ((stored >> 8) & 0xff) + (stored & 0xff);
  // The sum is truncated to 32 bits before the subtraction, so the arithmetic wraps modulo 2^32.
  return static_cast<uint32_t>(sum) - stored_bytes;
}

// Dividing instead of multiplying keeps count * min_entry_bytes from overflowing; with 100 bytes
// left and 12 per entry, at most 8 entries pass.
bool Loader::countFits(std::string_view label, uint64_t count, uint64_t min_entry_bytes, const CallSite& where) const {
  const uint64_t left = remaining();
  // A zero minimum size turns the check off.
  if (min_entry_bytes != 0 && count > left / min_entry_bytes) {
    logErrorAt(where, "ZFT {} count {} does not fit in the {} bytes left.", label, count, left);
    return false;
  }
  return true;
}

bool Loader::payloadFits(uint64_t bytes, const CallSite& where) const {
  const uint64_t left = remaining();
  if (bytes > left) {
    logErrorAt(where, "ZFT payload of {} bytes does not fit in the {} bytes left.", bytes, left);
    return false;
  }
  return true;
}

// The tag is consumed even when it does not match.
bool expectTag(Loader& loader, uint32_t expected, std::string_view what, const CallSite& where) {
  const uint32_t word = loader.readU32();
  if (word != expected) {
    logErrorAt(where, "Wrong {} Magic (0x{:x}).", what, word);
    return false;
  }
  return true;
}

// Either byte order of the marker word passes.
bool expectBoundary(Loader& loader, std::string_view label, const CallSite& where) {
  if (!isBoundaryMarker(loader.readU32())) {
    logErrorAt(where, "Boundary has been compromised ({}).", label);
    return false;
  }
  return true;
}

// Reads the same single word as expectBoundary; only the log line differs.
bool expectBoundaryWithWord(Loader& loader, std::string_view label, const CallSite& where) {
  const uint32_t word = loader.readU32();
  if (!isBoundaryMarker(word)) {
    logErrorAt(where, "Boundary has been compromised ({}, 0x{:x}).", label, word);
    return false;
  }
  return true;
}

// The count is consumed even when it is refused.
std::optional<uint32_t> readCount(Loader& loader, std::string_view label, uint64_t min_entry_bytes,
                                  const CallSite& where) {
  const uint32_t count = loader.readU32();
  if (!loader.countFits(label, count, min_entry_bytes, where)) return std::nullopt;
  return count;
}

// If the path cannot be made absolute, the path given is kept, so in-place records can still name
// the file.
std::string absoluteModelPath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.string();
}

namespace {

// Turns an errno value into its system message for the log.
std::string errorText(int error) { return std::error_code(error, std::generic_category()).message(); }

// Copies size bytes from the loader's position to a new file, piece by piece.
bool copyPayload(Loader& loader, uint64_t size, const std::string& path, const PayloadTexts& texts) {
  // Opening with "wb" truncates any file already at that path.
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) {
    if (texts.file_lines) SPDLOG_ERROR("Failed to open file \"{}\": {}", path, errorText(errno));
    SPDLOG_ERROR(fmt::runtime(texts.open_failure), path);
    return false;
  }
  const std::span<uint8_t> buffer = loader.copyBuffer();
  uint64_t copied = 0;
  bool ok = true;
  // Each piece is at least one byte, because keepPayload has already checked the payload against
  // the file size, so the buffer is not empty when size is nonzero.
  while (ok && copied < size) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - copied, buffer.size()));
    // Reading with peek and then skipping after the write keeps the loader at the first byte that
    // has not been copied when a piece fails.
    const size_t got = loader.peek(buffer.data(), n);
    if (got != n) {
      SPDLOG_ERROR(fmt::runtime(texts.read_failure), got, n);
      ok = false;
      break;
    }
    const size_t written = std::fwrite(buffer.data(), 1, n, out);
    if (written != n) {
      if (texts.file_lines) SPDLOG_ERROR("Failed to write binary fully, {} != {}", copied + written, size);
      SPDLOG_ERROR(fmt::runtime(texts.write_failure), path);
      ok = false;
      break;
    }
    // The position advances only once the piece has been both read and written.
    loader.skip(n);
    copied += n;
  }
  // Buffered bytes reach the file only at close.
  if (std::fclose(out) != 0 && ok) {
    if (texts.file_lines) SPDLOG_ERROR("Failed to close file \"{}\": {}", path, errorText(errno));
    SPDLOG_ERROR(fmt::runtime(texts.write_failure), path);
    ok = false;
  }
  return ok;
}

// Metadata uses the same text for open and write failures, and adds the system line first.
constexpr PayloadTexts kMetadatumTexts{"Failed to write a metadata file ({}).", "Failed to read metadata ({} vs {})",
                                       "Failed to write a metadata file ({}).", true};
constexpr PayloadTexts kSectionBinaryTexts{"Could not find {}, Abort.", "Failed to read section binary ({} vs {})",
                                           "Failed to write a section binary file, {}", false};

}  // namespace

// Fails before touching the loader when the payload is larger than the bytes left.
bool keepPayload(Loader& loader, uint64_t size, const PayloadTarget& target, const std::filesystem::path& file,
                 const PayloadTexts& texts, std::string& path, uint64_t& offset) {
  if (!loader.payloadFits(size)) return false;
  // In place, nothing is copied: offset is where the payload starts in the model file.
  if (target.in_place) {
    path = target.model_path;
    offset = loader.getPosition();
    loader.skip(size);
    return true;
  }
  // Path is set before the copy, so it is filled in even when the copy fails.
  path = file.string();
  return copyPayload(loader, size, path, texts);
}

bool keepMetadatumPayload(Metadatum& record, Loader& loader, const PayloadTarget& target,
                          const std::filesystem::path& file) {
  return keepPayload(loader, record.size, target, file, kMetadatumTexts, record.path, record.offset);
}

// Layout: flags word, u32 size, the payload unless bit 4 is set, a reserved word, then the
// boundary.
bool readMetadatum(Metadatum& record, Loader& loader, const PayloadTarget& target, const std::string& file_name) {
  const uint32_t flags = loader.readU32();
  record.size = loader.readU32();
  // Single flag bits 0 to 4 and 13, each taken as its own value.
  record.bit0 = flags & 1;
  record.bit1 = (flags >> 1) & 1;
  record.bit2 = (flags >> 2) & 1;
  record.bit3 = (flags >> 3) & 1;
  record.bit4 = (flags >> 4) & 1;
  record.bit13 = (flags >> 13) & 1;
  // Type is bits 5 to 12; for flags 0x2021, bit0 and bit13 are 1 and type is 1.
  record.type = static_cast<uint8_t>((flags >> 5) & 0xff);
  record.in_place = target.in_place;
  // With bit 4 set, no payload bytes are consumed and the reserved word follows the size directly.
  if (!record.bit4 && !keepMetadatumPayload(record, loader, target, target.temp_directory / file_name)) return false;
  // Reserved word before the boundary.
  loader.skip(4);
  return expectBoundary(loader, "Metadatum");
}

// Each entry is a u32 length, three u32 lists of that length, then skipped_bytes unread bytes.
bool readTailEntries(std::vector<TailEntry>& entries, uint8_t data_type, Loader& loader, uint32_t skipped_bytes) {
  // Other data types have no tail record, and nothing is read.
  if (data_type < 1 || data_type > 3) return true;
  // The minimum entry is the length word plus the skipped bytes: 12 bytes with the default of 8.
  const auto count = readCount(loader, "Tail Entries", 4 + skipped_bytes);
  if (!count) return false;
  entries.resize(*count);
  for (TailEntry& entry : entries) {
    const uint32_t length = loader.readU32();
    // Three lists of four-byte values: a length of 5 needs 60 bytes.
    if (!loader.countFits("Tail Entry", length, 12)) return false;
    for (std::vector<uint32_t>* list : {&entry.first, &entry.second, &entry.third}) {
      list->resize(length);
      for (uint32_t& value : *list) value = loader.readU32();
    }
    loader.skip(skipped_bytes);
  }
  return true;
}

// Examples: per-channel with 8 channels gives 8, not per-channel gives 1, and 0 channels gives 0
// either way.
uint32_t scaleCount(uint8_t per_channel_scale, uint32_t original_channel) {
  if (original_channel == 0) return 0;
  return per_channel_scale ? original_channel : 1;
}

bool readScales(std::vector<float>& scales, uint32_t count, Loader& loader) {
  // Four bytes per float.
  if (!loader.countFits("Scales", count, 4)) return false;
  scales.resize(count);
  for (float& scale : scales) scale = loader.readF32();
  return true;
}

namespace {

// The first nonzero per-axis maximum selects the sequence axis (0 height, 1 width, 2 channel).
template <typename Description>
std::optional<uint8_t> sequenceAxis(const Description& d) {
  if (d.max_sequence_height != 0) return 0;
  if (d.max_sequence_width != 0) return 1;
  if (d.max_sequence_channel != 0) return 2;
  return std::nullopt;
}

// Maps axis 0, 1 or 2 to its maximum; any other value reads the channel field.
template <typename Description>
uint32_t axisMaximum(const Description& d, uint8_t axis) {
  return axis == 0 ? d.max_sequence_height : axis == 1 ? d.max_sequence_width : d.max_sequence_channel;
}

// The nested conditional yields a reference to the chosen field, so a single assignment serves all
// three axes.
template <typename Description>
void setSequenceIndex(Description& d, uint8_t axis, int32_t index) {
  (axis == 0 ? d.sequence_index_height : axis == 1 ? d.sequence_index_width : d.sequence_index_channel) = index;
}

}  // namespace

// Each input with a nonzero maximum opens its own record; an input with none is left unchanged.
void deriveInputSequence(Input& input, int position, std::vector<SequenceLength>& sequence_lengths) {
  const auto axis = sequenceAxis(input);
  if (!axis) return;
  SequenceLength sequence;
  sequence.type = 0;
  // A nonzero cache size marks the record cached.
  sequence.cached = input.max_cache_size != 0;
  sequence.max_sequence_length = axisMaximum(input, *axis);
  sequence.max_cache_size = input.max_cache_size;
  sequence.inputs[position] = {SequenceLengthAxis{0, *axis, 1.0f, 0.0f}};
  // The index is the record's slot before the push: with 2 records already present, the input gets
  // index 2.
  setSequenceIndex(input, *axis, static_cast<int32_t>(sequence_lengths.size()));
  sequence_lengths.push_back(std::move(sequence));
}

// Joins the output to the first record, in vector order, whose lowest-keyed input has a nonzero
// maximum on the output's axis.
void deriveOutputSequence(Output& output, int position, const std::vector<Input>& inputs,
                          std::vector<SequenceLength>& sequence_lengths) {
  const auto axis = sequenceAxis(output);
  if (!axis) return;
  for (size_t i = 0; i < sequence_lengths.size(); ++i) {
    SequenceLength& sequence = sequence_lengths[i];
    if (sequence.inputs.empty()) continue;
    // The inputs member is an ordered map, so begin() is its smallest position.
    const int first_input = sequence.inputs.begin()->first;
    if (first_input < 0 || static_cast<size_t>(first_input) >= inputs.size()) continue;
    // Records whose input has no maximum on this axis are passed over; with no match the output's
    // indexes stay as they were.
    if (axisMaximum(inputs[first_input], *axis) == 0) continue;
    sequence.outputs[position] = {SequenceLengthAxis{0, *axis, 1.0f, 0.0f}};
    // The position of the matched record, where consumers look the output up.
    setSequenceIndex(output, *axis, static_cast<int32_t>(i));
    return;
  }
}

// Expects the loader at byte 0; stored_offset is then the absolute offset of the stored word.
bool verifyChecksum(Loader& loader, uint32_t stored_offset) {
  // Loader is not rewound on failure, so it is left mid-file.
  loader.skip(stored_offset);
  const uint32_t stored = loader.readU32();
  const auto sum = loader.getChecksumVerified(stored);
  if (!sum) return false;
  if (*sum != stored) {
    SPDLOG_ERROR("Validation Failed, Total Checksum Error!");
    return false;
  }
  // The header is read afterwards from byte 0.
  loader.rewind();
  return true;
}

// Layout: tag "@BIN", a count, the records, then one closing boundary.
bool loadTaggedSectionBinaries(Bundle& bundle, Loader& loader, uint32_t bundle_position, const PayloadTarget& target,
                               const SectionBinaryLayout& layout) {
  if (!expectTag(loader, tagWord("@BIN"), "Binary")) return false;
  const auto count = readCount(loader, "Section Binaries", layout.min_record_bytes);
  if (!count) return false;
  std::vector<SectionBinary> binaries(*count);
  for (uint32_t s = 0; s < *count; ++s) {
    SectionBinary& record = binaries[s];
    // Bit 0 marks a record without a payload, and readSectionBinaryPayload then keeps nothing.
    const uint32_t flags = loader.readU32();
    record.bit0 = flags & 1;
    record.bit1 = (flags >> 1) & 1;
    // Type is bits 2 to 6 and flags_high is bits 8 to 15; bit 7 and bits 16 and up are not kept.
    record.type = (flags >> 2) & 0x1f;
    record.flags_high = static_cast<uint8_t>((flags >> 8) & 0xff);
    record.in_place = target.in_place;
    if (!layout.read_placements(record.placements, loader)) return false;
    record.size = layout.wide_size ? loader.readU64() : loader.readU32();
    // Records are numbered from 0 in file order, which names each extracted file.
    if (!v2::readSectionBinaryPayload(record, loader, bundle_position, s, target)) return false;
    loader.skip(4);
    const bool boundary = layout.boundary_with_word ? expectBoundaryWithWord(loader, "Section Binary")
                                                    : expectBoundary(loader, "Section Binary");
    if (!boundary) return false;
  }
  if (!expectBoundary(loader, "Section Binaries")) return false;
  // The list reaches the bundle only when every record and the closing boundary have been read.
  bundle.setSectionBinaryList(std::move(binaries));
  return true;
}

// Expects the loader at byte 0 with the magic already checked; it skips the magic and the stored
// checksum.
bool loadZFTHeader(ZFT& zft, Loader& loader, uint32_t header_bytes, bool (*accepts)(uint32_t)) {
  loader.skip(4);
  const uint32_t version = loader.readU32();
  const uint32_t target_device = loader.readU32();
  const uint32_t word3 = loader.readU32();
  // Only a header longer than 20 bytes has the fourth word.
  const bool has_word4 = header_bytes > 20;
  const uint32_t word4 = has_word4 ? loader.readU32() : 0;
  // All the words are read before the version is tested, so on failure the position is already
  // past them.
  if (!accepts(version)) {
    SPDLOG_ERROR("Unexpected format version, {}", version);
    return false;
  }
  zft.setHeader(version, word3, target_device);
  if (has_word4) zft.setHeaderWord4(word4);
  loader.skip(4);
  return true;
}

// The Loader lives for this call only, and the file is closed when the load returns.
bool loadModelFile(const std::string& path, ZFT& zft, bool in_place, const FileLayout& layout) {
  Loader loader(path);
  if (!loader.isOpen()) return false;
  // The stored checksum is the header's last word: offset 16 for a 20-byte header, 20 for a
  // 24-byte one.
  if (!verifyChecksum(loader, layout.header_bytes - 4) ||
      !loadZFTHeader(zft, loader, layout.header_bytes, layout.accepts)) {
    return false;
  }
  const PayloadTarget target{absoluteModelPath(path), in_place, zft.getTempDirectory()};
  // A null section callback means the body follows the header directly.
  if (layout.load_file_sections != nullptr && !layout.load_file_sections(zft, loader, target)) return false;
  return layout.load_body(zft, loader, target);
}

namespace v2 {

// Offset 16 is the last word of a 20-byte header.
bool verify(Loader& loader) { return verifyChecksum(loader, 16); }

// Bit 0 set means the record carries no payload bytes.
bool readSectionBinaryPayload(SectionBinary& record, Loader& loader, uint32_t bundle, uint32_t section,
                              const PayloadTarget& target) {
  if (record.bit0) return true;
  // Extracted payloads are named by bundle and section, for example bundle0_binary3.bin for bundle
  // 0, section 3.
  return keepPayload(loader, record.size, target,
                     target.temp_directory / fmt::format("bundle{}_binary{}.bin", bundle, section),
                     kSectionBinaryTexts, record.path, record.offset);
}

}  // namespace v2

}  // namespace vantorel::zft
