#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zft/writer/model_writer.h"

namespace vantorel::zft::writer {

// Appends the little-endian words of a file image, and notes where each
// count, length and payload size lies, since inflating one of them must make
// a reader fail.
class ImageWriter {
 public:
  ImageWriter(FileImage& image, const WriteOptions& options) : image_(image), options_(options) {}

  uint64_t offset() const { return image_.bytes.size(); }
  void u8(uint8_t v) { image_.bytes.push_back(v); }
  void u32(uint32_t v) { put(&v, 4); }
  void u64(uint64_t v) { put(&v, 8); }
  void f32(float v) { put(&v, 4); }
  void bytes(const std::vector<uint8_t>& v) { image_.bytes.insert(image_.bytes.end(), v.begin(), v.end()); }
  void tag(const char (&t)[5]) { put(t, 4); }
  void skipped() { u32(options_.skipped_word); }
  void boundary() {
    const bool swapped = options_.boundary == BoundaryWords::Swapped ||
                         (options_.boundary == BoundaryWords::Alternating && (boundaries_++ % 2) == 1);
    u32(swapped ? 0x78563412u : 0x12345678u);
  }
  void size32(const std::string& label, uint32_t v) {
    image_.size_fields.push_back({label, offset(), 4});
    u32(v);
  }
  void size64(const std::string& label, uint64_t v) {
    image_.size_fields.push_back({label, offset(), 8});
    u64(v);
  }
  // A length word and the characters, without terminator.
  void string(const std::string& label, const std::string& s) {
    size32(label + " length", static_cast<uint32_t>(s.size()));
    put(s.data(), s.size());
  }

 private:
  // Resize and copy: g++ 12 reports a false overflow for a range insert into a
  // fresh vector (-Wstringop-overflow, Release).
  void put(const void* p, size_t n) {
    const size_t at = image_.bytes.size();
    image_.bytes.resize(at + n);
    std::memcpy(image_.bytes.data() + at, p, n);
  }

  FileImage& image_;
  const WriteOptions& options_;
  unsigned boundaries_ = 0;
};

}  // namespace vantorel::zft::writer
