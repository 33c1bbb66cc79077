#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantorel::hwprof {

class HardwareDescription;

// A bounded read cursor over one blob. Every read checks what remains; a
// shortfall logs one error naming the current section and fails the read.
class BlobReader {
 public:
  BlobReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  // `pos` must not lie behind the end.
  void seek(size_t pos) { pos_ = pos <= size_ ? pos : size_; }
  void setSection(const char* name) { section_ = name; }

  // Logs and fails when fewer than `count` bytes remain.
  bool need(uint64_t count);
  bool skip(uint64_t count);
  bool u8(uint8_t& value);
  bool flag(bool& value);
  bool u32(uint32_t& value);
  bool u64(uint64_t& value);
  // A u32 byte count followed by that many bytes.
  bool lengthPrefixed(std::string& value);
  bool bytes(uint64_t count, std::string& value);

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  const char* section_ = "description";
};

uint32_t loadU32(const uint8_t* p);
uint64_t loadU64(const uint8_t* p);

// The section search shared by the tagged formats: from `start`, the first
// position holding the tag of `id` or of any later id in `tags`; returns the
// position just behind that tag, or null after logging the failure.
const uint8_t* seekSection(const uint32_t* tags, int tagCount, int id, const uint8_t* start, size_t remaining);

// How the header word at byte 14 maps to headerMode1: formats 4 and 5 accept
// 1 to 4, formats 2 and 3 only 1 to 3.
enum class HeaderMode1Range { UpTo3, UpTo4 };

// The three names and the twenty header bytes that follow them.
bool readNamesAndHeader(BlobReader& reader, HardwareDescription& description, HeaderMode1Range range,
                        size_t* headerStart);

// Formats 2 and 3: builds clusters and cores from a system block and applies
// the region formula of the given types to every core.
bool applySystemBlock(const std::string& block, HardwareDescription& description, const int* formulaTypes,
                      int formulaTypeCount);

}  // namespace vantorel::hwprof
