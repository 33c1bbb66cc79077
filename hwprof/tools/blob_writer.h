#pragma once

// Writes hardware-description blobs: the generator of the embedded
// descriptions, the tests and the fuzz seed writer share it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantorel::hwprof::tools {

// Little-endian byte sink. Every write returns the offset it started at.
class BlobWriter {
 public:
  size_t u8(uint8_t value);
  size_t u32(uint32_t value);
  size_t u64(uint64_t value);
  // Four ASCII bytes such as ".OVL".
  size_t tag(const char* text);
  // A u32 byte count followed by the bytes.
  size_t lengthPrefixed(const std::string& text);
  size_t raw(const void* data, size_t size);
  void patchU32(size_t offset, uint32_t value);

  size_t size() const { return bytes_.size(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// A length or count field of a written blob, for tests that corrupt it.
struct CountField {
  std::string label;
  size_t offset;
};

struct WrittenBlob {
  std::vector<uint8_t> bytes;
  std::vector<CountField> counts;
};

// The twenty header bytes that follow the three names.
struct HeaderBytes {
  uint32_t value0 = 0;
  uint32_t deviceId = 0;
  uint8_t mode0 = 0;
  uint8_t flag0 = 0;
  uint32_t value1 = 0;
  uint32_t mode1Word = 1;
  uint8_t flag1 = 0;
  uint8_t flag2 = 0;
};

struct Names {
  std::string vendor;
  std::string spec;
  std::string hw;
};

// Formats 4 and 5.
struct TaggedContent {
  struct CoreRecord {
    uint32_t kind = 0;
    std::vector<uint64_t> addresses;  // 11 (format 4) or 14 (format 5)
  };
  struct Module {
    uint32_t index = 0;
    std::array<uint8_t, 15> flags{};
  };
  uint32_t version = 4;
  Names names;
  HeaderBytes header;
  std::vector<std::vector<CoreRecord>> clusters;
  std::array<uint64_t, 2> systemWords{};
  std::vector<uint32_t> globals;  // 2 or 4
  std::vector<uint8_t> switches;  // 11 or 15
  std::vector<Module> modules;    // 9
  std::array<uint64_t, 40> general{};
  std::vector<uint64_t> volume;  // 8 or 10
  std::array<uint32_t, 5> csw{};
  std::string trailer = "0x12345678";
  // Tags of sections to leave out, e.g. ".SWC".
  std::vector<std::string> omit;
};

// Formats 2 and 3 describe clusters and cores in a system block.
struct SystemEntry {
  uint32_t id = 0;
  uint32_t index = 0;
  std::vector<uint32_t> cores;  // written only for cluster entries (id >= 0x10000)
};

struct Format1Content {
  struct Record {
    uint32_t id = 0;
    std::array<uint32_t, 22> values{};  // at record positions 8, 16, ..., 176
  };
  std::string name;
  std::array<uint32_t, 27> params{};
  std::array<uint32_t, 8> flags{};
  std::array<uint32_t, 7> group164{};
  std::array<uint32_t, 5> group192{};
  std::vector<Record> records;
};

struct Format2Content {
  Names names;
  HeaderBytes header;
  std::vector<SystemEntry> system;
  std::array<std::array<uint64_t, 21>, 3> formula{};  // Base, CoreStride, ClusterStride
  std::array<uint64_t, 5> systemWords{};
  std::array<uint32_t, 3> globals{};
  uint8_t globalEnum = 0;
  std::array<uint8_t, 13> switches{};
  std::array<uint64_t, 27> params{};
  std::array<uint64_t, 15> trailingParams{};
  uint32_t closing = 0x12345678;
};

struct Format3Content {
  Names names;
  HeaderBytes header;
  std::vector<SystemEntry> system;
  std::array<std::array<uint64_t, 10>, 3> formula{};  // .ABS, .AGO, .AGL
  std::array<uint64_t, 2> systemWords{};
  std::array<uint32_t, 2> globals{};
  std::array<uint8_t, 9> switches{};
  std::array<uint64_t, 27> general{};
  std::array<uint64_t, 7> volume{};
  std::array<uint32_t, 5> csw{};
  uint32_t closing = 0x12345678;
};

WrittenBlob writeTagged(const TaggedContent& content);
WrittenBlob writeFormat1(const Format1Content& content);
WrittenBlob writeFormat2(const Format2Content& content);
WrittenBlob writeFormat3(const Format3Content& content);

// The project's own descriptions of the older formats: vendor "test", and
// every field a value no other field has.
Format1Content ownFormat1();
Format2Content ownFormat2();
Format3Content ownFormat3();

}  // namespace vantorel::hwprof::tools
