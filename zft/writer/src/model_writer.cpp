/*
 * Serializes a ModelSpec into a FileImage: the ".ZFT" tag and header words, a zero checksum
 * placeholder, then an untagged body for major 2 or a tagged one otherwise. writeChecksum then
 * stores the byte sum there.
 */
#include "zft/writer/model_writer.h"

#include <cstring>
#include <stdexcept>

#include "format_families.h"

namespace vantorel::zft::writer {

FileImage ModelWriter::write(const ModelSpec& model) const {
  if (!isWritableVersion(model.version)) throw std::invalid_argument("ModelWriter: unsupported version");
  const uint32_t major = model.version >> 16;
  FileImage image;
  ImageWriter w(image, options_);
  w.tag(".ZFT");
  w.u32(model.version);
  w.u32(model.target_device);
  w.u32(model.header_word3);
  if (major >= 6) w.u32(model.header_word4);
  w.u32(0);  // checksum, set at the end
  if (major == 2) {
    writeUntaggedBody(w, model);
  } else {
    writeTaggedBody(w, model);
  }
  writeChecksum(image.bytes);
  return image;
}

void writeChecksum(std::vector<uint8_t>& file) {
  if (file.size() < 8) return;
  uint32_t version = 0;
  std::memcpy(&version, file.data() + 4, 4);
  const uint32_t major = version >> 16;
  // Tag 0, version 4, device 8, word3 12; major 6 and 7 add header_word4 at 16, pushing the
  // checksum to 20.
  const size_t at = (major == 6 || major == 7) ? 20 : 16;
  if (file.size() < at + 4) return;
  std::memset(file.data() + at, 0, 4);
  uint32_t sum = 0;
  for (uint8_t b : file) sum += b;
  std::memcpy(file.data() + at, &sum, 4);
}

}  // namespace vantorel::zft::writer
