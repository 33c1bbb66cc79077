#include "vcommon/fs_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <random>
#include <system_error>

#include "vcommon/log.h"

namespace vantorel::vcommon {

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kRandomNameAttempts = 100;
constexpr size_t kUnsizedReadPiece = 64 * 1024;
// Random characters in the name of the temporary file a writer fills.
constexpr size_t kTemporarySuffixLength = 8;

std::atomic<FileStepHook> g_stepHook{nullptr};

void step(FileStep what, const char* path) {
  if (const FileStepHook hook = g_stepHook.load(std::memory_order_relaxed)) hook(what, path);
}

std::string errorText(int error) { return std::error_code(error, std::generic_category()).message(); }

// errorText(ENOMEM), for lines said when memory has run out: it makes no string.
constexpr char kNoMemory[] = "Cannot allocate memory";

std::filesystem::filesystem_error fileSystemError(const char* what, const std::filesystem::path& path, int error) {
  return std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The umask may have narrowed the mode of a new directory; the owner needs all
// of it. The mode is set through a descriptor opened without following links,
// so a name that another process swapped for a link since mkdir is refused
// instead of handing the link's target to the owner alone.
void setOwnerOnlyMode(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw fileSystemError("open", directory, errno);
  struct stat info {};
  int error = 0;
  if (::fstat(fd, &info) != 0 || ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)) error = errno;
  ::close(fd);
  if (error != 0) throw fileSystemError("chmod", directory, error);
}

// Opens the path with `flags` and keeps the descriptor only for a regular file, whose status goes
// to `info`; -1 with the reason in `error` otherwise. O_NONBLOCK keeps a FIFO from blocking the
// open until a peer appears; it is refused after it.
int openRegularFileQuietly(const std::string& path, int flags, struct stat& info, int& error) {
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  const bool queried = ::fstat(fd, &info) == 0;
  if (!queried || !S_ISREG(info.st_mode)) {
    // Only a regular file has a meaningful length and keeps what is written to it.
    error = !queried ? errno : S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return -1;
  }
  return fd;
}

// The same with the open-failure line.
int openRegularFile(const std::string& path, int flags, struct stat& info) {
  int error = 0;
  const int fd = openRegularFileQuietly(path, flags, info, error);
  if (fd < 0) SPDLOG_ERROR("Failed to open file \"{}\": {}", path, errorText(error));
  return fd;
}

// `length` characters of kAlphabet drawn by a generator seeded with `seed`.
std::string randomCharacters(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> position(0, 61);
  std::string characters;
  for (size_t i = 0; i < length; ++i) characters.push_back(kAlphabet[position(generator)]);
  return characters;
}

// A seed for temporary names: any does, a taken name is only drawn again.
uint32_t temporarySeed() {
  try {
    return std::random_device()();
  } catch (const std::exception&) {
    return static_cast<uint32_t>(::getpid()) ^
           static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

// "<path>.<8 characters>.tmp", the name of a writer's temporary file.
std::string temporaryName(const std::string& path, uint32_t seed) {
  return path + "." + randomCharacters(kTemporarySuffixLength, seed) + ".tmp";
}

// Draws the characters of a temporary name afresh, in place: it allocates nothing.
void redrawTemporaryName(std::string& name, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> position(0, 61);
  const size_t first = name.size() - kTemporarySuffixLength - 4;  // before ".tmp"
  for (size_t i = 0; i < kTemporarySuffixLength; ++i) name[first + i] = kAlphabet[position(generator)];
}

// A file without a name in `directory`, -1 where the file system cannot make
// one or /proc, through which it is named later, is not there.
int openUnnamed(const std::string& directory) {
  if (::access("/proc/self/fd", X_OK) != 0) return -1;
  return ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
}

// Reads up to n bytes, fewer only at the end of the file or on an error (kept in `error`).
size_t readInto(int fd, uint8_t* buffer, size_t n, int& error) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, buffer + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

std::string directoryOf(const std::string& path) {
  const std::string directory = std::filesystem::path(path).parent_path().string();
  return directory.empty() ? "." : directory;
}

// A rename reaches the disk with its directory; the file is whole either way.
void syncDirectory(const std::string& directory) {
  step(FileStep::Sync, directory.c_str());
  const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd >= 0) {
    ::fsync(directoryFd);
    ::close(directoryFd);
  }
}

// How a file of a set took its name's place, which says how to undo it.
enum class Placed : uint8_t {
  Swapped,   // the temporary name holds what the name held
  Created,   // the name held nothing
  Replaced,  // the file system could not swap: what the name held is gone
};

// Puts the temporary file in the name's place, swapping the two where the
// file system can, so that what the name held can be put back. False with
// the reason in errno.
bool putInPlace(const std::string& temporary, const std::string& path, Placed& placed) {
  step(FileStep::Rename, path.c_str());
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    placed = Placed::Swapped;
    return true;
  }
  if (errno == ENOENT) {
    // Nothing to swap with; a temporary file that is gone fails here too.
    placed = Placed::Created;
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) return false;
    return ::rename(temporary.c_str(), path.c_str()) == 0;
  }
  // EINVAL: a file system that cannot swap names; ENOSYS: a kernel without the call.
  if (errno != EINVAL && errno != ENOSYS) return false;
  placed = Placed::Replaced;
  return ::rename(temporary.c_str(), path.c_str()) == 0;
}

// Gives the name back what it held before putInPlace; the new file goes back
// to the temporary name, where the set's discard removes it. False with the
// reason in errno.
bool putBack(const std::string& temporary, const std::string& path, Placed placed) {
  step(FileStep::Rename, path.c_str());
  switch (placed) {
    case Placed::Swapped:
      return ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0;
    case Placed::Created:
      return ::rename(path.c_str(), temporary.c_str()) == 0;
    case Placed::Replaced:
      errno = EINVAL;
      return false;
  }
  return false;
}

}  // namespace

void setFileStepHook(FileStepHook hook) { g_stepHook.store(hook, std::memory_order_relaxed); }

void fileStep(FileStep what, const char* path) { step(what, path); }

std::filesystem::path createTempDirectory(const std::string& prefix, size_t length) {
  return createTempDirectory(prefix, length, [] {
    std::random_device source;
    return source();
  });
}

std::filesystem::path createTempDirectory(const std::string& prefix, size_t length,
                                          const std::function<uint32_t()>& seed) {
  // Absolute, so that the path keeps naming the directory after a change of
  // the working directory (TMPDIR may be relative).
  const std::filesystem::path base = std::filesystem::absolute(std::filesystem::temp_directory_path());
  for (int attempt = 0; attempt < kRandomNameAttempts; ++attempt) {
    uint32_t seed_value = 0;
    try {
      seed_value = seed();
    } catch (const std::exception& error) {
      SPDLOG_ERROR("Failed to create a temp directory: no random source ({}).", error.what());
      return {};
    }
    std::filesystem::path candidate = base / (prefix + randomCharacters(length, seed_value));
    // mkdir both tests and creates, so two processes never get the same directory.
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      setOwnerOnlyMode(candidate);
      return candidate;
    }
    const int error = errno;
    if (error != EEXIST) throw fileSystemError("mkdir", candidate, error);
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
  struct stat info {};
  const int fd = openRegularFile(path, O_RDONLY, info);
  if (fd < 0) return false;
  std::vector<uint8_t> bytes;
  size_t done = 0;
  int read_error = 0;
  try {
    if (info.st_size > 0) {
      bytes.resize(static_cast<size_t>(info.st_size));
      done = readInto(fd, bytes.data(), bytes.size(), read_error);
    } else {
      // Kernel files (/proc, /sys) report a size of 0 and still have bytes: read to the end.
      for (;;) {
        bytes.resize(done + kUnsizedReadPiece);
        const size_t n = readInto(fd, bytes.data() + done, kUnsizedReadPiece, read_error);
        done += n;
        if (n < kUnsizedReadPiece) break;
      }
      bytes.resize(done);
    }
  } catch (const std::exception&) {
    // Only the buffer's allocation throws (bad_alloc, length_error): a file
    // larger than the memory there is, such as a huge sparse file.
    ::close(fd);
    SPDLOG_ERROR("Failed to open file \"{}\": {}", path, errorText(ENOMEM));
    return false;
  }
  ::close(fd);
  if (info.st_size > 0 && done != bytes.size()) {
    SPDLOG_ERROR("Failed to read binary fully, {} != {}", done, bytes.size());
    return false;
  }
  if (read_error != 0) {
    SPDLOG_ERROR("Failed to read file \"{}\": {}", path, errorText(read_error));
    return false;
  }
  out = std::move(bytes);
  return true;
}

BinaryFileReader::~BinaryFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool BinaryFileReader::open(const std::string& path) {
  int error = 0;
  if (openQuietly(path, error)) return true;
  SPDLOG_ERROR("Failed to open file \"{}\": {}", path, errorText(error));
  return false;
}

bool BinaryFileReader::openQuietly(const std::string& path, int& error) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  length_ = 0;
  checksum_ = Checksum64();
  path_ = path;
  struct stat info {};
  const int fd = openRegularFileQuietly(path, O_RDONLY, info, error);
  if (fd < 0) return false;
  fd_ = fd;
  length_ = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  return true;
}

bool BinaryFileReader::read(void* data, size_t size) {
  if (fd_ < 0) return false;
  int error = 0;
  const size_t done = readInto(fd_, static_cast<uint8_t*>(data), size, error);
  if (error != 0) {
    SPDLOG_ERROR("Failed to read file \"{}\": {}", path_, errorText(error));
    return false;
  }
  if (done != size) {
    SPDLOG_ERROR("Failed to read binary fully, {} != {}", done, size);
    return false;
  }
  checksum_.update(data, size);
  return true;
}

BinaryFileWriter::~BinaryFileWriter() { discard(); }

bool BinaryFileWriter::open(const std::string& path) {
  discard();
  path_ = path;
  length_ = 0;
  checksum_ = Checksum64();
  // The name is checked as a write in place would meet it, without changing it.
  struct stat info {};
  int error = 0;
  const int existing = openRegularFileQuietly(path, O_WRONLY | O_NOFOLLOW, info, error);
  const bool replaces = existing >= 0;
  if (replaces) {
    ::close(existing);
  } else if (error != ENOENT) {
    SPDLOG_ERROR("Failed to open file \"{}\": {}", path, errorText(error));
    return false;
  }
  const uint32_t seed = temporarySeed();
  seed_ = seed;
  // The name a file without one takes at commit is drawn now, so that the
  // commit needs no memory.
  std::string unnamedTemporary = temporaryName(path, seed);
  step(FileStep::Create, path.c_str());
  const int unnamed = openUnnamed(directoryOf(path));
  if (unnamed >= 0) {
    fd_ = unnamed;
    unnamedTemporary_ = std::move(unnamedTemporary);
  }
  for (int attempt = 0; fd_ < 0 && attempt < kRandomNameAttempts; ++attempt) {
    std::string candidate = temporaryName(path, seed + static_cast<uint32_t>(attempt));
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      SPDLOG_ERROR("Failed to open file \"{}\": {}", path, errorText(errno));
      return false;
    }
    // Moved, not copied: nothing may throw between making the file and
    // recording it, or a writer given up would leave it behind.
    fd_ = fd;
    temporary_ = std::move(candidate);
  }
  if (fd_ < 0) {
    SPDLOG_ERROR("Failed to open file \"{}\": {}", path, errorText(EEXIST));
    return false;
  }
  // A replaced file's permissions stay; a new one gets what the umask leaves of 0666.
  if (replaces && ::fchmod(fd_, info.st_mode & 07777) != 0) {
    const int chmodError = errno;
    discard();
    SPDLOG_ERROR("Failed to open file \"{}\": {}", path, errorText(chmodError));
    return false;
  }
  return true;
}

bool BinaryFileWriter::write(const void* data, size_t size) {
  if (fd_ < 0 || synced_) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t written = 0;
  while (written < size) {
    step(FileStep::Write, path_.c_str());
    const ssize_t n = ::write(fd_, bytes + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    // A regular file takes no bytes only when the disk is full.
    if (n <= 0) return fail(n < 0 ? errno : ENOSPC);
    written += static_cast<size_t>(n);
  }
  checksum_.update(data, size);
  length_ += size;
  return true;
}

bool BinaryFileWriter::flush() {
  if (synced_) return true;
  if (fd_ < 0) return false;
  step(FileStep::Sync, path_.c_str());
  if (::fsync(fd_) != 0) return fail(errno);
  synced_ = true;
  // A file without a name lives only as long as its descriptor, until commit names it.
  if (!unnamedTemporary_.empty()) return true;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(errno);
  return true;
}

bool BinaryFileWriter::takeTemporaryName() {
  if (unnamedTemporary_.empty()) return true;
  // Named through /proc: linkat of the descriptor itself takes a privilege.
  char self[32];
  std::snprintf(self, sizeof(self), "/proc/self/fd/%d", fd_);
  for (int attempt = 0; attempt < kRandomNameAttempts; ++attempt) {
    if (attempt > 0) redrawTemporaryName(unnamedTemporary_, seed_ + static_cast<uint32_t>(attempt));
    step(FileStep::Link, unnamedTemporary_.c_str());
    if (::linkat(AT_FDCWD, self, AT_FDCWD, unnamedTemporary_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temporary_ = std::move(unnamedTemporary_);
      unnamedTemporary_.clear();
      const int fd = fd_;
      fd_ = -1;
      return ::close(fd) == 0;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

bool BinaryFileWriter::commit() {
  if (!flush()) return false;
  std::string directory;
  try {
    directory = directoryOf(path_);
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Failed to write file \"{}\": {}", path_, kNoMemory);
    discard();
    return false;
  }
  if (!takeTemporaryName()) return fail(errno);
  step(FileStep::Rename, path_.c_str());
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) return fail(errno);
  temporary_.clear();
  synced_ = false;
  syncDirectory(directory);
  return true;
}

void BinaryFileWriter::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  synced_ = false;
  unnamedTemporary_.clear();
  if (!temporary_.empty()) {
    step(FileStep::Unlink, temporary_.c_str());
    ::unlink(temporary_.c_str());
  }
  temporary_.clear();
}

bool BinaryFileWriter::fail(int error) {
  SPDLOG_ERROR("Failed to write file \"{}\": {}", path_, errorText(error));
  discard();
  return false;
}

BinaryFileSet::~BinaryFileSet() { discard(); }

void BinaryFileSet::discard() {
  for (const std::unique_ptr<BinaryFileWriter>& file : files_) file->discard();
  files_.clear();
}

BinaryFileWriter* BinaryFileSet::open(const std::string& path) {
  out_of_memory_ = false;
  try {
    files_.reserve(files_.size() + 1);
    auto file = std::make_unique<BinaryFileWriter>();
    if (!file->open(path)) return nullptr;
    files_.push_back(std::move(file));
    return files_.back().get();
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Failed to open file \"{}\": {}", path, kNoMemory);
    out_of_memory_ = true;
    return nullptr;
  }
}

bool BinaryFileSet::commit() {
  out_of_memory_ = false;
  // Every file whole on the disk before any name changes.
  for (const std::unique_ptr<BinaryFileWriter>& file : files_) {
    if (!file->flush()) {
      discard();
      return false;
    }
  }
  // What the renames need is had before the first: none may fail for memory.
  std::vector<Placed> placed;
  std::vector<std::string> directories;  // each once in a row: a set's files mostly share one
  try {
    placed.assign(files_.size(), Placed::Created);
    for (const std::unique_ptr<BinaryFileWriter>& file : files_) {
      std::string directory = directoryOf(file->path_);
      if (directories.empty() || directories.back() != directory) directories.push_back(std::move(directory));
    }
  } catch (const std::bad_alloc&) {
    if (!files_.empty()) SPDLOG_ERROR("Failed to write file \"{}\": {}", files_.front()->path_, kNoMemory);
    discard();
    out_of_memory_ = true;
    return false;
  }
  for (size_t i = 0; i < files_.size(); ++i) {
    BinaryFileWriter& file = *files_[i];
    if (file.takeTemporaryName() && putInPlace(file.temporary_, file.path_, placed[i])) continue;
    SPDLOG_ERROR("Failed to write file \"{}\": {}", file.path_, errorText(errno));
    // The names renamed before it get back what they held, the last first.
    for (size_t j = i; j-- > 0;) {
      const BinaryFileWriter& done = *files_[j];
      if (putBack(done.temporary_, done.path_, placed[j])) continue;
      SPDLOG_ERROR("Failed to put back file \"{}\": {}; it holds the new file", done.path_,
                   placed[j] == Placed::Replaced ? std::string("the file system cannot swap names")
                                                 : errorText(errno));
    }
    discard();
    return false;
  }
  for (const std::string& directory : directories) syncDirectory(directory);
  // The temporary names now hold what the names held, or nothing.
  discard();
  return true;
}

}  // namespace vantorel::vcommon
