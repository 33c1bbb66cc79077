// Feeds arbitrary instruction streams, value maps and chip names to the
// stream functions. Input: byte 0 picks the chip name, byte 1 the number of
// (id, value) pairs (low 3 bits), then 8 bytes per pair, then the stream.
// On success the appended stream must be the old one up to its end marker,
// two words per id and the end marker; a patch may change only value words
// that an id word tags, and a refusal changes nothing.
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/npu_instructions.h"

namespace {

using namespace vantorel;

const char* const kChips[] = {"quendal-ra", "orvix-rb", "quendal-rb", "quendal-rc",
                              "orvix-rc",   "orvix-ra", "quendal-rb-usb", "Quendal-RA"};

void check(bool condition) {
  if (!condition) __builtin_trap();
}

uint64_t wordAt(const std::vector<uint8_t>& bytes, size_t i) {
  uint64_t word = 0;
  std::memcpy(&word, bytes.data() + i * 8, 8);
  return word;
}

uint32_t opcode(uint64_t word) { return static_cast<uint32_t>(word >> 58); }

// The end marker's index as the stream rules find it, or -1.
int64_t endMarker(const std::vector<uint8_t>& stream) {
  if (stream.size() % 8 != 0 || stream.size() < 24) return -1;
  size_t last = stream.size() / 8;
  while (last > 0 && (wordAt(stream, last - 1) == 0 || wordAt(stream, last - 1) == 0x6400004000000000)) --last;
  if (last == 0 || opcode(wordAt(stream, last - 1)) != 26) return -1;
  return static_cast<int64_t>(last - 1);
}

void checkAppend(const std::vector<uint8_t>& stream, const std::map<uint32_t, uint32_t>& values, bool narrowIds,
                 const std::vector<uint8_t>& out) {
  const int64_t end = endMarker(stream);
  check(end >= 0);
  const size_t e = static_cast<size_t>(end);
  check(out.size() == (e + 2 * values.size() + 1) * 8);
  check(std::memcmp(out.data(), stream.data(), e * 8) == 0);
  size_t at = e;
  for (const auto& [id, value] : values) {
    const uint64_t valueWord = wordAt(out, at++);
    const uint64_t idWord = wordAt(out, at++);
    check(valueWord == (0x2000000000000000ull | (uint64_t{6} << 32) | value));
    check(opcode(idWord) == 29);
    if (narrowIds) {
      check(((idWord >> 38) & 0x3FFFF) == id && ((idWord >> 32) & 0x3F) == 6);
    } else {
      check(static_cast<uint32_t>(idWord) == id);
    }
  }
  check(wordAt(out, at) == wordAt(stream, e));
}

void checkPatch(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                const std::map<uint32_t, uint32_t>& values) {
  for (size_t i = 0; i < before.size() / 8; ++i) {
    const uint64_t old = wordAt(before, i);
    const uint64_t now = wordAt(after, i);
    if (old == now) continue;
    // Only a value word that an id word tags, rewritten as a value word with its field kept.
    check(opcode(old) == 8 && i + 1 < before.size() / 8 && opcode(wordAt(before, i + 1)) == 29);
    check((now & ~0xFFFFFFFFull) == (0x2000000000000000ull | (old & (0x3Full << 32))));
    bool known = false;
    for (const auto& [id, value] : values) known |= static_cast<uint32_t>(now) == value;
    check(known);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string chip = kChips[data[0] % (sizeof(kChips) / sizeof(kChips[0]))];
  const size_t pairs = data[1] & 7;
  if (size < 2 + pairs * 8) return 0;
  std::map<uint32_t, uint32_t> values;
  for (size_t p = 0; p < pairs; ++p) {
    uint32_t id = 0, value = 0;
    std::memcpy(&id, data + 2 + p * 8, 4);
    std::memcpy(&value, data + 6 + p * 8, 4);
    values[id] = value;
  }
  const std::vector<uint8_t> stream(data + 2 + pairs * 8, data + size);

  std::vector<uint8_t> out = {0x5a};
  const int appended = appendNPUCommands(stream, values, chip, out);
  bool narrowIds = false;
  try {
    narrowIds = parseHWName(chip) == 0;
  } catch (const std::runtime_error&) {
  }
  if (appended == npu_stream::kDone) {
    checkAppend(stream, values, narrowIds, out);
  } else {
    check(out == std::vector<uint8_t>{0x5a});
  }

  std::vector<uint8_t> patched = stream;
  const int result = patchInstructionValues(patched.data(), patched.size(), values, chip);
  if (result == npu_stream::kDone) {
    checkPatch(stream, patched, values);
  } else {
    check(patched == stream);
  }
  // Both check the stream the same way; only their own refusals differ.
  if (appended != npu_stream::kIdTooWide && result != npu_stream::kIdWithoutValue && result != npu_stream::kNoStream) {
    check(appended == result);
  }
  return 0;
}
