#include "zft/zft.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "hwprof/hardware_description.h"
#include "vcommon/fs_utils.h"
#include "vcommon/log.h"
#include "zft_v2.h"
#include "zft_v3.h"
#include "zft_v4.h"
#include "zft_v5.h"
#include "zft_v6.h"
#include "zft_v7.h"

namespace vantorel::zft {

// Removes the extraction directory with the last object that refers to it.
// Made before the directory, so that nothing can fail between its creation
// and its owner taking it.
class TempDirectoryGuard {
 public:
  TempDirectoryGuard() = default;
  TempDirectoryGuard(const TempDirectoryGuard&) = delete;
  TempDirectoryGuard& operator=(const TempDirectoryGuard&) = delete;
  ~TempDirectoryGuard() {
    if (path.empty()) return;
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) SPDLOG_WARN("Failed to remove the temp directory '{}': {}", path.native(), error.message());
  }
  void take(std::filesystem::path directory) noexcept { path = std::move(directory); }
  const std::filesystem::path& directory() const { return path; }

 private:
  std::filesystem::path path;
};

namespace {

constexpr char kBrokenFile[] = "The ZFT file may be broken or corrupeted.";

enum class Probe { Ok, Missing, Directory, Unopenable };

// Reads the magic and version word without blocking on FIFOs or devices. An
// unopenable file comes with the reason in `reason`.
Probe probeFile(const std::string& path, unsigned char (&head)[8], size_t& head_size, std::string& reason) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return Probe::Missing;
  if (error) {
    reason = error.message();
    return Probe::Unopenable;
  }
  if (status.type() == std::filesystem::file_type::directory) return Probe::Directory;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    reason = std::error_code(errno, std::generic_category()).message();
    return Probe::Unopenable;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    reason = S_ISREG(info.st_mode) ? std::error_code(errno, std::generic_category()).message() : "Not a regular file";
    ::close(fd);
    return Probe::Unopenable;
  }
  head_size = 0;
  while (head_size < sizeof(head)) {
    const ssize_t n = ::read(fd, head + head_size, sizeof(head) - head_size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head_size += static_cast<size_t>(n);
  }
  ::close(fd);
  return Probe::Ok;
}

using VersionLoader = bool (*)(const std::string&, ZFT&, bool);

}  // namespace

bool ZFT::load(const std::string& path, bool in_place) {
  // The readers bound every count and size by the file, yet a large file may
  // still need more memory than there is: that is a failed load, not an
  // exception for the caller.
  out_of_memory = false;
  try {
    return loadFile(path, in_place);
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Unable to load; Out of memory while reading '{}'", path);
    out_of_memory = true;
    return false;
  }
}

bool ZFT::loadFile(const std::string& path, bool in_place) {
  unsigned char head[8] = {};
  size_t head_size = 0;
  std::string reason;
  switch (probeFile(path, head, head_size, reason)) {
    case Probe::Missing:
      SPDLOG_ERROR("Unable to load; No such file exists:'{}'", path);
      return false;
    case Probe::Directory:
      SPDLOG_ERROR("Unable to load; Is a directory: '{}'", path);
      return false;
    case Probe::Unopenable:
      SPDLOG_ERROR("Unable to load; Cannot open a file: '{}'", path);
      SPDLOG_ERROR("Reason: {}", reason);
      return false;
    case Probe::Ok:
      break;
  }
  if (head_size < sizeof(head) || std::memcmp(head, ".ZFT", 4) != 0) {
    std::fprintf(stderr, "Unable to load; Invalid magic value detected. %s\n", kBrokenFile);
    return false;
  }
  uint32_t version = 0;
  std::memcpy(&version, head + 4, sizeof(version));

  VersionLoader version_loader = nullptr;
  switch (version) {
    case 0x20000:
    case 0x20001:
    case 0x20002:
      version_loader = v2::load;
      break;
    case 0x30000:
      version_loader = v3::load;
      break;
    case 0x40000:
      version_loader = v4::load;
      break;
    case 0x50000:
      version_loader = v5::load;
      break;
    case 0x60000:
      version_loader = v6::load;
      break;
    case 0x70000:
    case 0x70001:
      version_loader = v7::load;
      break;
    case 0x6fff0000:
    case 0x7fffffff:
      std::fprintf(stderr, "Unable to load; Invalid format version detected. %s\n", kBrokenFile);
      return false;
    default:
      std::fprintf(stderr, "Unable to load; No matching ZFT version! (detected: ZFTv%u)\n", version >> 16);
      return false;
  }

  // The file is read into a fresh object so that a failure leaves this one as
  // it was; a directory made here goes with that object unless the load succeeds.
  ZFT loaded;
  if (!in_place) {
    loaded.temp_directory_guard = std::make_shared<TempDirectoryGuard>();
    std::filesystem::path directory;
    try {
      directory = vcommon::createTempDirectory("zft_", 8);
    } catch (const std::filesystem::filesystem_error& error) {
      SPDLOG_ERROR("Failed to create a temp directory: {}", error.what());
      return false;
    }
    if (directory.empty()) return false;
    loaded.temp_directory_guard->take(std::move(directory));
    loaded.temp_directory = loaded.temp_directory_guard->directory();
  }
  if (!version_loader(path, loaded, in_place)) return false;
  *this = std::move(loaded);
  return true;
}

bool ZFT::isSupportedHardware(const hwprof::HardwareDescription& description) const {
  // Version 2 files and the 0x6fff0000 marker run on every hardware revision.
  switch (format_version) {
    case 0x20000:
    case 0x20001:
    case 0x20002:
    case 0x6fff0000:
      return true;
    case 0x7fffffff:
      SPDLOG_ERROR("ZFT contains invalid format version");
      return false;
    default:
      return target_device == description.getDeviceId();
  }
}

}  // namespace vantorel::zft
