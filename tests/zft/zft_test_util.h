#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zft/writer/model_spec.h"
#include "zft/zft.h"

namespace zft_test {

// Bytes of an annotated hex fixture: byte pairs, `#` starts a comment.
std::vector<uint8_t> readHexFixture(const std::string& name);

// A directory of its own under the temporary directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const;

 private:
  std::filesystem::path path_;
};

std::vector<uint8_t> readRange(const std::string& path, uint64_t offset, uint64_t size);
std::vector<std::string> listDirectory(const std::filesystem::path& directory);

// Checks a loaded object against the description it was built from, and every
// payload read back through its record's path, offset and size.
void expectMatches(const vantorel::zft::ZFT& zft, const vantorel::zft::writer::ModelSpec& d, bool in_place,
                   const std::string& model_path);

}  // namespace zft_test

namespace zft_test {

// Keeps the console quiet during sweeps of thousands of refused loads; the
// capture still sees every line.
class QuietLog {
 public:
  QuietLog();
  ~QuietLog();
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  std::vector<std::shared_ptr<spdlog::sinks::sink>> saved_;
};

}  // namespace zft_test
