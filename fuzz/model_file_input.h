#pragma once

// Fuzz inputs as model files: the checks and the checksum fix that let
// mutations reach the sections, an anonymous file to load them from, and
// standard output silenced while the devices they launch on open. Shared
// by the fuzz targets that start from a loaded model.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vcommon/log.h"
#include "zft/writer/model_writer.h"

namespace fuzz_support {

// Silences the log and points TMPDIR, where extracted loads write, at a
// folder of this process that is removed at exit.
inline void initModelFileFuzzing(const char* name) {
  static std::filesystem::path folder;
  spdlog::set_level(spdlog::level::off);
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "_XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) __builtin_trap();
  folder = pattern;
  ::setenv("TMPDIR", pattern.c_str(), 1);
  std::atexit([] {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
  });
}

// The input with its checksum fixed, when it starts like a model file of a
// version the writer knows and is at most `maxSize` bytes; files that never
// reach a version reader are left to the unit tests.
inline std::optional<std::vector<uint8_t>> modelFileBytes(const uint8_t* data, size_t size, size_t maxSize) {
  if (size < 8 || size > maxSize || std::memcmp(data, ".ZFT", 4) != 0) return std::nullopt;
  uint32_t version = 0;
  std::memcpy(&version, data + 4, 4);
  if (!vantorel::zft::writer::isWritableVersion(version)) return std::nullopt;
  std::vector<uint8_t> bytes(data, data + size);
  vantorel::zft::writer::writeChecksum(bytes);
  return bytes;
}

// An anonymous file that holds the bytes; loaded by its proc-fs path.
class MemoryFile {
 public:
  explicit MemoryFile(const std::vector<uint8_t>& bytes) : fd_(::memfd_create("zft", MFD_CLOEXEC)) {
    if (fd_ < 0) __builtin_trap();
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) __builtin_trap();
      done += static_cast<size_t>(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// Opening a PCIe device prints its connection details, and the PCIe client
// its errors, on standard output: silenced while this lives.
class QuietStdout {
 public:
  QuietStdout() {
    static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0) __builtin_trap();
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (saved_ < 0 || ::dup2(devNull, STDOUT_FILENO) < 0) __builtin_trap();
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace fuzz_support
