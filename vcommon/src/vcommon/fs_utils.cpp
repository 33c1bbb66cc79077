#include "vcommon/fs_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#include "vcommon/log.h"

namespace vantorel::vcommon {

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kTempDirectoryAttempts = 100;

std::string errorText(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

std::filesystem::path createTempDirectory(const std::string& prefix, size_t length) {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < kTempDirectoryAttempts; ++attempt) {
    std::random_device source;
    std::mt19937 generator(source());
    std::uniform_int_distribution<int> position(0, 61);
    std::string name = prefix;
    for (size_t i = 0; i < length; ++i) name.push_back(kAlphabet[position(generator)]);
    std::filesystem::path candidate = base / name;
    // mkdir both tests and creates, so two processes never get the same directory.
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      // The umask may have narrowed the mode; the owner needs all of it.
      if (::chmod(candidate.c_str(), 0700) != 0) {
        const int error = errno;
        ::rmdir(candidate.c_str());
        throw std::filesystem::filesystem_error("chmod", candidate, std::error_code(error, std::generic_category()));
      }
      return candidate;
    }
    const int error = errno;
    if (error != EEXIST) {
      throw std::filesystem::filesystem_error("mkdir", candidate, std::error_code(error, std::generic_category()));
    }
  }
  SPDLOG_ERROR("Failed to create a temp directory.");
  return {};
}

bool writeBinaryFile(const std::string& path, const void* data, size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    SPDLOG_ERROR("Failed to open file \"{}\": {}", path, errorText(errno));
    return false;
  }
  const size_t written = size == 0 ? 0 : std::fwrite(data, 1, size, file);
  bool ok = written == size;
  if (!ok) SPDLOG_ERROR("Failed to write binary fully, {} != {}", written, size);
  // Buffered bytes reach the disk only at close; a failure there loses them.
  if (std::fclose(file) != 0 && ok) {
    SPDLOG_ERROR("Failed to close file \"{}\": {}", path, errorText(errno));
    ok = false;
  }
  return ok;
}

bool readBinaryFile(const std::string& path, std::vector<uint8_t>& out) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    SPDLOG_ERROR("Failed to open file \"{}\": {}", path, errorText(errno));
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = S_ISDIR(info.st_mode) ? EISDIR : (errno != 0 ? errno : EINVAL);
    ::close(fd);
    SPDLOG_ERROR("Failed to open file \"{}\": {}", path, errorText(error));
    return false;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done != bytes.size()) {
    SPDLOG_ERROR("Failed to read binary fully, {} != {}", done, bytes.size());
    return false;
  }
  out = std::move(bytes);
  return true;
}

}  // namespace vantorel::vcommon
