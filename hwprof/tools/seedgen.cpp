// hwprof_seedgen: writes the fuzz corpus seeds of the hardware-description
// parser: the embedded descriptions and the project's own older-format blobs.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "blob_writer.h"
#include "hwprof/registry.h"

namespace {

// Opens the file truncated and writes the raw bytes; the stream's state afterwards reports a
// failure of either the open or the write.
bool writeFile(const std::filesystem::path& path, const uint8_t* data, size_t size) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantorel::hwprof;
  if (argc != 2) {
    std::fprintf(stderr, "usage: hwprof_seedgen <corpus folder>\n");
    return 2;
  }
  const std::filesystem::path folder(argv[1]);
  // An existing folder is accepted; a folder that cannot be made throws
  // std::filesystem::filesystem_error instead of reaching the failure message below.
  std::filesystem::create_directories(folder);
  bool ok = true;
  for (const std::string& name : listEmbeddedNames()) {
    const auto [blob, size] = findEmbeddedBlob(name);
    // writeFile comes before `&& ok` so that a failed file does not short-circuit the rest: every
    // blob is still attempted.
    ok = writeFile(folder / (name + ".bin"), blob, size) && ok;
  }
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> own = {
      {"test-v1.bin", tools::writeFormat1(tools::ownFormat1()).bytes},
      {"test-v2.bin", tools::writeFormat2(tools::ownFormat2()).bytes},
      {"test-v3.bin", tools::writeFormat3(tools::ownFormat3()).bytes},
  };
  for (const auto& [file, bytes] : own) ok = writeFile(folder / file, bytes.data(), bytes.size()) && ok;
  // One message covers every failed write, without naming which file failed.
  if (!ok) std::fprintf(stderr, "hwprof_seedgen: cannot write into %s\n", argv[1]);
  return ok ? 0 : 1;
}
