#pragma once

// Writes model files of every format version (0x20000 to 0x70001) from a
// ModelSpec. It shares no code with the readers, so a reader test checks the
// file layout against an independent writer.

#include <cstdint>
#include <string>
#include <vector>

#include "zft/writer/model_spec.h"

namespace vantorel::zft::writer {

// The form of the boundary words: 0x12345678, its byte-swapped form
// 0x78563412 (which readers accept too), or the two in turn.
enum class BoundaryWords { Standard, Swapped, Alternating };

struct WriteOptions {
  uint32_t skipped_word = 0;  // value of every skipped or reserved 4-byte field
  BoundaryWords boundary = BoundaryWords::Standard;
};

// One count, length or payload size the writer wrote: where it lies in the file.
struct SizeField {
  std::string label;
  uint64_t offset = 0;
  uint32_t width = 0;
};

struct FileImage {
  std::vector<uint8_t> bytes;
  std::vector<SizeField> size_fields;  // every count, length and payload size written
};

class ModelWriter {
 public:
  explicit ModelWriter(WriteOptions options = {}) : options_(options) {}
  // Throws std::invalid_argument for a version it cannot write.
  FileImage write(const ModelSpec& model) const;

 private:
  WriteOptions options_;
};

// Recomputes the stored checksum word of a whole file (offset 16, or 20 for
// versions 6 and 7); a file too short to hold it is left alone.
void writeChecksum(std::vector<uint8_t>& file);

}  // namespace vantorel::zft::writer
