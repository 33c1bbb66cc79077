/*
 * Performs the stream edits on raw byte buffers, reading and writing each 8-byte word with memcpy
 * so the buffer needs no alignment. Both stream functions first pass checkStream, which checks the
 * length, finds a start marker and the end marker below any trailing fillers, and maps the chip
 * name to an encoding code. Nothing is written before that check succeeds. appendNPUCommands
 * builds a new stream with makeNPUCommandWord's words placed before the end marker, while
 * patchInstructionValues edits value words in place. patchImemAddresses works on words that are
 * already decoded and checks every substitute before changing any.
 */
#include "model/npu_instructions.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace vantorel {

namespace {

// Opcodes, as returned by opcode, of the marker, value and id words.
constexpr uint32_t kStartMarker = 27;
constexpr uint32_t kEndMarker = 26;
constexpr uint32_t kValueWord = 8;
constexpr uint32_t kIdWord = 29;
// Whole words that may follow the end marker; the backward search for the end marker skips them.
constexpr uint64_t kFillers[] = {0x0000000000000000ull, 0x6400004000000000ull};
constexpr uint64_t kValueOpcodeBits = 0x2000000000000000ull;
constexpr uint64_t kIdOpcodeBitsWide = 0x7500000000000000ull;
constexpr uint64_t kIdOpcodeBits = 0x7480000000000000ull;
// Bits 32 to 37: the 6-bit field that a value word keeps when patched.
constexpr uint64_t kFieldMask = 0x3Full << 32;
// Code 0 keeps the id in bits 38 to 55.
constexpr uint32_t kNarrowIdBits = 18;
constexpr int kNarrowIdCode = 0;
// Substitutes must fit in 40 bits: 32 go in the low word and 8 in the high byte.
constexpr uint64_t kAddressLimit = uint64_t{1} << 40;

// The opcode is bits 58 to 63.
uint32_t opcode(uint64_t word) { return static_cast<uint32_t>(word >> 58); }

bool isFiller(uint64_t word) { return std::find(std::begin(kFillers), std::end(kFillers), word) != std::end(kFillers); }

uint64_t wordAt(const uint8_t* bytes, size_t index) {
  uint64_t word = 0;
  std::memcpy(&word, bytes + index * 8, 8);
  return word;
}

void storeWord(uint8_t* bytes, size_t index, uint64_t word) { std::memcpy(bytes + index * 8, &word, 8); }

// The checks both stream functions share. On kDone, `end` is the index of the
// end marker and `code` the chip's encoding.
int checkStream(const uint8_t* bytes, uint64_t byteLength, const std::string& chipName, size_t& end, int& code) {
  // A 20-byte stream fails here, before the word count is checked.
  if (byteLength % 8 != 0) return npu_stream::kBadLength;
  const uint64_t count = byteLength / 8;
  if (count < 3) return npu_stream::kMalformed;
  bool started = false;
  // The start marker may be any word, not only the first; only its presence is checked.
  for (size_t i = 0; i < count && !started; ++i) started = opcode(wordAt(bytes, i)) == kStartMarker;
  if (!started) return npu_stream::kMalformed;
  // Walks back past trailing fillers; the last non-filler word must be the end marker. For
  // example, words [start, x, end, filler, filler] give end = 2.
  size_t last = count;
  while (last > 0 && isFiller(wordAt(bytes, last - 1))) --last;
  if (last == 0 || opcode(wordAt(bytes, last - 1)) != kEndMarker) return npu_stream::kMalformed;
  end = last - 1;
  // The encoding lookup comes last, so a malformed stream is reported as malformed even for an
  // unknown chip.
  try {
    code = parseHWName(chipName);
  } catch (const std::runtime_error&) {
    return npu_stream::kUnknownHardware;
  }
  return npu_stream::kDone;
}

}  // namespace

int parseHWName(const std::string& name) {
  std::string lower = name;
  // Lowering each character makes the match case-insensitive, so "Quendal-RB" gives 2.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  if (lower == "quendal-ra") return 0;
  if (lower == "orvix-rb") return 1;
  if (lower == "quendal-rb") return 2;
  if (lower == "quendal-rc") return 3;
  if (lower == "orvix-rc") return 4;
  if (lower == "orvix-ra") throw std::runtime_error("orvix-ra is not supported");
  throw std::runtime_error("Unknown HW: " + name);
}

std::vector<uint64_t> makeNPUCommandWord(const std::map<uint32_t, uint32_t>& values, int hardwareCode,
                                         uint64_t field) {
  std::vector<uint64_t> words;
  words.reserve(values.size() * 2);
  // std::map iterates in ascending id order, and that order fixes the order of the words.
  for (const auto& [id, value] : values) {
    // The value word holds the opcode bits, the field in bits 32 to 37 and the 32-bit value in
    // bits 0 to 31.
    words.push_back(kValueOpcodeBits | (field << 32) | value);
    if (hardwareCode == kNarrowIdCode) {
      // Code 0 packs the id above the field, so the id lands in bits 38 and up;
      // patchInstructionValues reads it back as 18 bits.
      words.push_back(kIdOpcodeBitsWide | (((uint64_t{id} << 6) | field) << 32));
    } else {
      // Other codes put the field in bits 38 to 43 and the id in the low 32 bits.
      words.push_back(kIdOpcodeBits | (field << 38) | id);
    }
  }
  return words;
}

int appendNPUCommands(std::span<const uint8_t> stream, const std::map<uint32_t, uint32_t>& values,
                      const std::string& chipName, std::vector<uint8_t>& output) {
  size_t end = 0;
  int code = 0;
  const int checked = checkStream(stream.data(), stream.size(), chipName, end, code);
  if (checked != npu_stream::kDone) return checked;
  // A wider id would spill into the id word's opcode byte.
  if (code == kNarrowIdCode && !values.empty() && values.rbegin()->first >= (uint32_t{1} << kNarrowIdBits)) {
    return npu_stream::kIdTooWide;
  }
  const std::vector<uint64_t> commands = makeNPUCommandWord(values, code, kNPUCommandField);
  // Words before the end marker are copied, and the end marker is stored again after the commands.
  // Anything after it is dropped.
  std::vector<uint8_t> result(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(end * 8));
  result.resize((end + commands.size() + 1) * 8);
  for (size_t i = 0; i < commands.size(); ++i) storeWord(result.data(), end + i, commands[i]);
  storeWord(result.data(), end + commands.size(), wordAt(stream.data(), end));
  output = std::move(result);
  return npu_stream::kDone;
}

int patchInstructionValues(void* stream, uint64_t byteLength, const std::map<uint32_t, uint32_t>& values,
                           const std::string& chipName) {
  if (stream == nullptr) return npu_stream::kNoStream;
  uint8_t* bytes = static_cast<uint8_t*>(stream);
  size_t end = 0;
  int code = 0;
  const int checked = checkStream(bytes, byteLength, chipName, end, code);
  if (checked != npu_stream::kDone) return checked;
  // Scans every word, including any that follow the end marker.
  const size_t count = byteLength / 8;
  std::map<uint32_t, size_t> valueWordOf;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t word = wordAt(bytes, i);
    if (opcode(word) != kIdWord) continue;
    // Each id word must directly follow a value word; a violation returns before anything is
    // written.
    if (i == 0 || opcode(wordAt(bytes, i - 1)) != kValueWord) return npu_stream::kIdWithoutValue;
    const uint32_t id = code == kNarrowIdCode ? static_cast<uint32_t>((word >> 38) & ((1u << kNarrowIdBits) - 1))
                                              : static_cast<uint32_t>(word);
    // A repeated id keeps its last position.
    valueWordOf[id] = i - 1;
  }
  for (const auto& [id, value] : values) {
    const auto found = valueWordOf.find(id);
    if (found == valueWordOf.end()) continue;
    const uint64_t old = wordAt(bytes, found->second);
    // Only the old field bits survive: the opcode bits are set again and the value is replaced.
    storeWord(bytes, found->second, kValueOpcodeBits | (old & kFieldMask) | value);
  }
  return npu_stream::kDone;
}

bool patchImemAddresses(const std::map<uint64_t, WordIndexSets>& record, std::span<uint64_t> words,
                        const std::map<uint64_t, uint64_t>& substitutes) {
  // This first pass only validates, so a substitute that is too wide leaves every word as it was.
  for (const auto& [address, sets] : record) {
    const auto found = substitutes.find(address);
    if (found != substitutes.end() && found->second >= kAddressLimit) return false;
  }
  const auto patch = [&](const std::set<uint32_t>& indexes, uint64_t keep, uint64_t bits) {
    for (const uint32_t i : indexes) {
      if (i < words.size()) words[i] = (words[i] & keep) | bits;
    }
  };
  for (const auto& [address, sets] : record) {
    const auto found = substitutes.find(address);
    if (found == substitutes.end()) continue;
    const uint64_t substitute = found->second;
    const uint64_t low = substitute & 0xFFFFFFFFull;
    // For example, substitute 0x123456789A gives low 0x3456789A and high 0x12.
    const uint64_t high = (substitute >> 32) & 0xFFull;
    patch(sets.lowWord, ~0xFFFFFFFFull, low);
    patch(sets.highWord, ~0xFFFFFFFFull, high);
    // byte1 words clear only bits 8 to 15, so the high byte is shifted into that place.
    patch(sets.byte1, ~0xFF00ull, high << 8);
    patch(sets.lowByte, ~0xFFull, high);
  }
  return true;
}

}  // namespace vantorel
