#pragma once

// Editing NPU program images: streams of 64-bit little-endian instruction
// words whose opcode is the top 6 bits. The host appends RMEM-loading commands
// to a stream, patches the values of id-tagged commands, and rewrites the
// words that encode relocated addresses.

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace vantorel {

// Result codes of the stream functions (plain integers, not StatusCode).
namespace npu_stream {
inline constexpr int kDone = 0;
// The byte length is not a multiple of 8.
inline constexpr int kBadLength = 1;
// Fewer than 3 words, no start marker, or no end marker.
inline constexpr int kMalformed = 2;
// The chip name selects no command encoding.
inline constexpr int kUnknownHardware = 3;
// An id word that is the first word or does not follow a value word.
inline constexpr int kIdWithoutValue = 4;
// No stream (null pointer).
inline constexpr int kNoStream = 5;
// An id too wide for the chip's id field.
inline constexpr int kIdTooWide = 6;
}  // namespace npu_stream

// The 6-bit field that command words carry in bits 32 to 37.
inline constexpr uint64_t kNPUCommandField = 6;

// Copies the stream up to its end marker, appends one value word and one id
// word per (id, value) in ascending id order, then the end marker; filler words
// after the end marker are dropped. `chipName` is the device kind's chip name
// (for example "quendal-rb" for the quendal-rb-usb kind). `output` is replaced
// only on kDone.
int appendNPUCommands(std::span<const uint8_t> stream, const std::map<uint32_t, uint32_t>& values,
                      const std::string& chipName, std::vector<uint8_t>& output);

// Writes each value of `values` into the value word that the stream's id word
// for that id tags (the last such word when an id repeats), keeping the value
// word's 6-bit field. Ids the stream lacks are ignored. Nothing is written
// unless the whole stream checks out.
int patchInstructionValues(void* stream, uint64_t byteLength, const std::map<uint32_t, uint32_t>& values,
                           const std::string& chipName);

// Two words per entry in ascending id order: the value word, then the id word
// in the encoding of `hardwareCode` (code 0 keeps 18 bits of the id; callers
// check the width first).
std::vector<uint64_t> makeNPUCommandWord(const std::map<uint32_t, uint32_t>& values, int hardwareCode,
                                         uint64_t field);

// The command encoding of a chip name, in any case: "quendal-ra" 0, "orvix-rb"
// 1, "quendal-rb" 2, "quendal-rc" 3, "orvix-rc" 4. Throws std::runtime_error
// ("orvix-ra is not supported", "Unknown HW: <name>") for any other name.
int parseHWName(const std::string& name);

// The words of a program image that encode one relocated address, and which
// part of the address each takes. Applied in this order: lowWord (bits 0-31 of
// the address into the word's bits 0-31), highWord (address bits 32-39 into
// bits 0-31, zero-extended), byte1 (bits 32-39 into bits 8-15), lowByte (bits
// 32-39 into bits 0-7). From a model file's relocation address: refs0 is
// lowWord, refs1 byte1, refs2 lowByte; highWord starts empty.
struct WordIndexSets {
  std::set<uint32_t> lowWord;
  std::set<uint32_t> highWord;
  std::set<uint32_t> byte1;
  std::set<uint32_t> lowByte;

  friend bool operator==(const WordIndexSets&, const WordIndexSets&) = default;
};

// For every address of `record`, in ascending order, that `substitutes`
// holds, writes the substitute into the words its sets name; indexes past the
// image are skipped and every other bit is kept. False, with no word changed,
// when a substitute needs more than the 40 bits the words can take.
bool patchImemAddresses(const std::map<uint64_t, WordIndexSets>& record, std::span<uint64_t> words,
                        const std::map<uint64_t, uint64_t>& substitutes);

}  // namespace vantorel
