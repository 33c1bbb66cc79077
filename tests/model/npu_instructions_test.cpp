// NPU instruction streams: byte-exact command words, every result code of the
// stream functions, and the address patch of relocated program images.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "model/npu_instructions.h"

namespace vantorel {
namespace {

// The opcode sits in the top 6 bits. By the same reading, kFiller has opcode 25 and the value
// words 0x20... have opcode 8.
constexpr uint64_t kStart = 0x6c00000000000000;  // opcode 27
constexpr uint64_t kEnd = 0x6800000000000000;    // opcode 26
constexpr uint64_t kFiller = 0x6400004000000000;
constexpr uint64_t kOther = 0x0400000000000abc;  // opcode 1

// memcpy keeps host byte order, so the words round-trip through wordsOf unchanged.
std::vector<uint8_t> bytesOf(const std::vector<uint64_t>& words) {
  std::vector<uint8_t> bytes(words.size() * 8);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

// Trailing bytes that do not make a whole word are dropped. For example, 20 bytes give 2 words.
std::vector<uint64_t> wordsOf(const std::vector<uint8_t>& bytes) {
  std::vector<uint64_t> words(bytes.size() / 8);
  std::memcpy(words.data(), bytes.data(), words.size() * 8);
  return words;
}

TEST(NPUCommandWords, EncodingsOfTheChips) {
  // On chip code 0 the id word carries no low bits: its high half 0x146 equals 5 << 6 | 6. On
  // quendal-rb, below, id 5 sits in the low bits instead.
  EXPECT_EQ(makeNPUCommandWord({{5, 0x1234}}, 0, kNPUCommandField),
            (std::vector<uint64_t>{0x2000000600001234, 0x7500014600000000}));
  // Chip names are matched regardless of case.
  for (const char* name : {"quendal-rb", "QUENDAL-RB", "Quendal-Rb"}) {
    EXPECT_EQ(makeNPUCommandWord({{5, 0x1234}}, parseHWName(name), kNPUCommandField),
              (std::vector<uint64_t>{0x2000000600001234, 0x7480018000000005}))
        << name;
  }
  // Ascending ids, two words each.
  EXPECT_EQ(makeNPUCommandWord({{9, 1}, {2, 0xffffffff}}, 1, kNPUCommandField),
            (std::vector<uint64_t>{0x20000006ffffffff, 0x7480018000000002, 0x2000000600000001, 0x7480018000000009}));
  EXPECT_TRUE(makeNPUCommandWord({}, 0, kNPUCommandField).empty());
}

TEST(NPUCommandWords, ChipNames) {
  EXPECT_EQ(parseHWName("quendal-ra"), 0);
  EXPECT_EQ(parseHWName("orvix-rb"), 1);
  EXPECT_EQ(parseHWName("quendal-rb"), 2);
  EXPECT_EQ(parseHWName("QUENDAL-RC"), 3);
  EXPECT_EQ(parseHWName("orvix-rc"), 4);
  const auto message = [](const std::string& name) {
    try {
      parseHWName(name);
    } catch (const std::runtime_error& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  // The refusal message gives the name in lower case, though it was passed as "Orvix-RA".
  EXPECT_EQ(message("Orvix-RA"), "orvix-ra is not supported");
  // The hardware name of the quendal-rb-usb kind is no chip name.
  EXPECT_EQ(message("Quendal-RB-usb"), "Unknown HW: Quendal-RB-usb");
}

TEST(NPUInstructionStreams, AppendCopiesUpToTheEndMarkerAndDropsFillers) {
  const std::vector<uint64_t> stream = {kStart, kOther, kEnd, kFiller, 0, kFiller};
  std::vector<uint8_t> out;
  // The two command pairs are inserted just before the end marker. The filler, zero and filler
  // after it are dropped. This shows that a zero word counts as a filler.
  ASSERT_EQ(appendNPUCommands(bytesOf(stream), {{5, 0x1234}, {7, 9}}, "quendal-rb", out), npu_stream::kDone);
  EXPECT_EQ(wordsOf(out), (std::vector<uint64_t>{kStart, kOther, 0x2000000600001234, 0x7480018000000005,
                                                 0x2000000600000009, 0x7480018000000007, kEnd}));
  // `out` already holds the previous result, yet it ends with just three words. A successful
  // append therefore replaces the output rather than adding to it.
  ASSERT_EQ(appendNPUCommands(bytesOf(stream), {}, "quendal-ra", out), npu_stream::kDone);
  EXPECT_EQ(wordsOf(out), (std::vector<uint64_t>{kStart, kOther, kEnd}));
}

TEST(NPUInstructionStreams, EveryResultCode) {
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    std::map<uint32_t, uint32_t> values;
    std::string chip;
    int append;
    int patch;
  };
  const std::vector<uint8_t> good = bytesOf({kStart, kOther, kEnd});
  std::vector<uint8_t> twenty = good;
  // Cut to 20 bytes from 24. Code 1 shows that the length not being a multiple of 8 is reported
  // before the too-few-words check, which would give 2.
  twenty.resize(20);
  std::vector<uint8_t> sixteen = bytesOf({kStart, kEnd});
  // An id word with no value word before it passes append but fails patch with code 4. The 18-bit
  // id limit makes append refuse 2^18 with code 6 on quendal-ra only, while patch returns 0 on
  // this stream, which has no id words.
  const Row rows[] = {
      {"a good stream", good, {{1, 2}}, "orvix-rb", 0, 0},
      {"20 bytes: the length before the word count", twenty, {}, "orvix-rb", 1, 1},
      {"two words", sixteen, {}, "orvix-rb", 2, 2},
      {"no start marker", bytesOf({kOther, kOther, kEnd}), {}, "orvix-rb", 2, 2},
      {"no end marker", bytesOf({kStart, kOther, kOther}), {}, "orvix-rb", 2, 2},
      {"fillers only after the start", bytesOf({kStart, kFiller, 0}), {}, "orvix-rb", 2, 2},
      {"an end marker before a word that is no filler", bytesOf({kStart, kEnd, kOther}), {}, "orvix-rb", 2, 2},
      {"orvix-ra", good, {}, "orvix-ra", 3, 3},
      {"the quendal-rb-usb hardware name", good, {}, "quendal-rb-usb", 3, 3},
      {"an id word first", bytesOf({0x7480018000000005, kStart, kEnd}), {}, "orvix-rb", 0, 4},
      {"an id word after another word", bytesOf({kStart, kOther, 0x7480018000000005, kEnd}), {}, "orvix-rb", 0, 4},
      {"an id of 18 bits on quendal-ra", good, {{(1u << 18) - 1, 0}}, "quendal-ra", 0, 0},
      {"an id of 2^18 on quendal-ra", good, {{1u << 18, 0}}, "quendal-ra", 6, 0},
      {"an id of 2^18 elsewhere", good, {{1u << 18, 0}}, "quendal-rb", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A sentinel byte makes it visible whether a failed append kept the output as it was.
    std::vector<uint8_t> out = {0xAB};
    EXPECT_EQ(appendNPUCommands(row.bytes, row.values, row.chip, out), row.append);
    if (row.append != 0) {
      EXPECT_EQ(out, std::vector<uint8_t>{0xAB}) << "the output is kept on failure";
    }
    std::vector<uint8_t> patched = row.bytes;
    EXPECT_EQ(patchInstructionValues(patched.data(), patched.size(), row.values, row.chip), row.patch);
    if (row.patch != 0) {
      EXPECT_EQ(patched, row.bytes) << "nothing is written on failure";
    }
  }
  // A null stream is refused with kNoStream even though the length is nonzero and there are no
  // values to write.
  EXPECT_EQ(patchInstructionValues(nullptr, 24, {}, "orvix-rb"), npu_stream::kNoStream);
}

TEST(NPUInstructionStreams, PatchWritesTheValueWordAnIdTags) {
  for (const char* chip : {"quendal-ra", "orvix-rc"}) {
    SCOPED_TRACE(chip);
    const int code = parseHWName(chip);
    std::vector<uint64_t> commands = makeNPUCommandWord({{5, 0x1234}, {9, 1}, {11, 2}}, code, kNPUCommandField);
    // Another 6-bit field in the first value word; id 11 tagged twice, the later one wins.
    commands[0] = (commands[0] & ~(0x3Full << 32)) | (0x2Bull << 32);
    std::vector<uint64_t> words = {kStart};
    words.insert(words.end(), commands.begin(), commands.end());
    words.push_back(0x2000000000000000);
    words.push_back(commands[5]);
    words.push_back(kEnd);
    std::vector<uint8_t> bytes = bytesOf(words);
    // Id 9 is absent from the map and keeps its value. Id 12 does not occur in the stream and
    // causes no error. Only the later value word tagged 11, index 7, is rewritten: index 5 stays
    // unchanged.
    ASSERT_EQ(patchInstructionValues(bytes.data(), bytes.size(), {{5, 0xcafe}, {11, 0x77}, {12, 3}}, chip),
              npu_stream::kDone);
    std::vector<uint64_t> expected = words;
    expected[1] = 0x2000002b0000cafe;
    expected[7] = 0x2000000000000077;
    EXPECT_EQ(wordsOf(bytes), expected);
  }
}

TEST(NPUInstructionStreams, PatchKeepsOnlyTheOpcodeAndFieldOfTheValueWord) {
  // A value word carrying stray bits above the field: they are cleared.
  std::vector<uint8_t> bytes = bytesOf({kStart, 0x23ff00c5ffffffff, 0x7480018000000004, kEnd});
  ASSERT_EQ(patchInstructionValues(bytes.data(), bytes.size(), {{4, 0x10}}, "orvix-rb"), npu_stream::kDone);
  // From 0x23ff00c5ffffffff, the opcode (top 6 bits, 8) and the field (0xc5 & 0x3F = 5) are kept.
  // The bits between them are cleared and the low 32 bits take 0x10.
  EXPECT_EQ(wordsOf(bytes)[1], 0x2000000500000010u);
}

TEST(ImemAddressPatch, WordsTakeTheirPartOfTheAddress) {
  // The relocation example: first set {3}, second set {5}.
  std::vector<uint64_t> words(8, 0x1111111111111111);
  // v = 0x9abcdef012. Its low 32 bits, 0xbcdef012, go into word 3's low half. Its byte above them,
  // 0x9a, goes into byte 1 of word 5.
  const uint64_t A = 0x800001000, v = 0x9abcdef012;
  std::map<uint64_t, WordIndexSets> record;
  record[A].lowWord = {3};
  record[A].byte1 = {5};
  // This address has no entry in the value map, so word 0 keeps 0x1111111111111111.
  record[0x800002000].lowWord = {0};
  std::vector<uint64_t> expected = words;
  expected[3] = 0x11111111bcdef012;
  expected[5] = 0x1111111111119a11;
  ASSERT_TRUE(patchImemAddresses(record, words, {{A, v}}));
  EXPECT_EQ(words, expected) << "an address the map does not hold changes nothing";
}

TEST(ImemAddressPatch, AnIndexInSeveralSetsIsWrittenInOrder) {
  const uint64_t A = 0x10, v = 0xab12345678;
  struct Row {
    const char* name;
    WordIndexSets sets;
    uint64_t expected;
  };
  // The sets are lowWord, highWord, byte1, lowByte, in that order, with v's bits 32..39 being
  // 0xab. highWord replaces the low half with 0x000000ab. byte1 and lowByte each set one byte to
  // 0xab. The upper half 0xffffffff is never touched.
  const Row rows[] = {
      {"low word then byte 1", {{0}, {}, {0}, {}}, 0xffffffff1234ab78},
      {"low word then high word", {{0}, {0}, {}, {}}, 0xffffffff000000ab},
      {"high word then low byte", {{}, {0}, {}, {0}}, 0xffffffff000000ab},
      {"byte 1 then low byte", {{}, {}, {0}, {0}}, 0xffffffffffffabab},
      {"every set", {{0}, {0}, {0}, {0}}, 0xffffffff0000abab},
  };
  for (const Row& row : rows) {
    std::vector<uint64_t> words = {0xffffffffffffffff, 7};
    ASSERT_TRUE(patchImemAddresses({{A, row.sets}}, words, {{A, v}})) << row.name;
    EXPECT_EQ(words[0], row.expected) << row.name;
    EXPECT_EQ(words[1], 7u) << row.name;
  }
}

TEST(ImemAddressPatch, IndexesPastTheImageAndWideAddresses) {
  std::vector<uint64_t> words = {1, 2};
  std::map<uint64_t, WordIndexSets> record;
  // Index 1 appears twice, and indexes 2 and 1000 lie past the 2-word image. Those two are skipped
  // without a failure.
  record[0x10].lowWord = {1, 2, 1000};
  record[0x20].lowByte = {0};
  ASSERT_TRUE(patchImemAddresses(record, words, {{0x10, 0xff00000042}}));
  EXPECT_EQ(words, (std::vector<uint64_t>{1, 0x42}));
  // 40 bits is all the words can take: nothing is written, not even the fitting address.
  EXPECT_FALSE(patchImemAddresses(record, words, {{0x10, 0x5}, {0x20, uint64_t{1} << 40}}));
  EXPECT_EQ(words, (std::vector<uint64_t>{1, 0x42}));
  // 2^40 - 1 just fits. Its top byte 0xff replaces byte 0 of word 0, turning 1 into 0xff.
  EXPECT_TRUE(patchImemAddresses(record, words, {{0x20, (uint64_t{1} << 40) - 1}}));
  EXPECT_EQ(words[0], 0xffu);
}

}  // namespace
}  // namespace vantorel
