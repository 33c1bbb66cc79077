#include "vcommon/file_set_manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <new>
#include <system_error>

#include "vcommon/checksum64.h"
#include "vcommon/log.h"

namespace vantorel::vcommon {

namespace {

constexpr std::string_view kHeader = "nqruntime file set 1\n";
constexpr std::string_view kEnd = "end ";
constexpr int kChecksumDigits = 16;
// A manifest is a few lines per file; anything larger is no manifest.
constexpr uint64_t kMaxManifestBytes = uint64_t{1} << 20;
// ".<8 letters or digits>.tmp", the end of a writer's temporary name.
constexpr size_t kTemporaryEnd = 13;

std::string errorText(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string hex(uint64_t value) {
  char digits[kChecksumDigits + 1];
  for (int i = kChecksumDigits - 1; i >= 0; --i, value >>= 4) digits[i] = "0123456789abcdef"[value & 15];
  digits[kChecksumDigits] = '\0';
  return digits;
}

bool parseHex(std::string_view text, uint64_t& value) {
  if (text.size() != kChecksumDigits ||
      !std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return false;
  }
  return std::from_chars(text.data(), text.data() + text.size(), value, 16).ec == std::errc();
}

bool parseSize(std::string_view text, uint64_t& value) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Whether `name` is "<base>.<8 letters or digits>.tmp" of a base that the set
// writes: a temporary file of one of its writers.
bool isTemporaryOf(std::string_view name, const std::string& manifestName,
                   const std::function<bool(std::string_view)>& ours) {
  if (name.size() <= kTemporaryEnd || !name.ends_with(".tmp")) return false;
  const std::string_view suffix = name.substr(name.size() - kTemporaryEnd);
  const auto alphanumeric = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  if (suffix[0] != '.' || !std::all_of(suffix.begin() + 1, suffix.begin() + 9, alphanumeric)) {
    return false;
  }
  const std::string_view base = name.substr(0, name.size() - kTemporaryEnd);
  return base == manifestName || ours(base);
}

// Removes the temporary files of the set's names in the directory. Only a
// holder of the directory's lock calls it: no live writer has one there.
void removeDeadTemporaries(int directoryFd, const std::string& prefix, const std::string& manifestName,
                           const std::function<bool(std::string_view)>& ours) {
  // A description of its own, which closedir closes.
  const int fd = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  try {
    while (const dirent* entry = ::readdir(listing)) {
      if (!isTemporaryOf(entry->d_name, manifestName, ours)) continue;
      fileStep(FileStep::Unlink, (prefix + entry->d_name).c_str());
      ::unlinkat(fd, entry->d_name, 0);
    }
  } catch (const std::bad_alloc&) {
    // Left for a later set.
  }
  ::closedir(listing);
}

// The directory locks this process holds, so that a forked child closes its
// copies: the lock is the open file's, shared with the child, and it must go
// when the parent goes, even while the child lives on. Lock-free, since a
// fork may come at any moment of another thread's work.
constexpr int kLockSlots = 64;
std::atomic<int> g_lockFds[kLockSlots] = {};

void closeLocksInChild() {
  for (std::atomic<int>& slot : g_lockFds) {
    const int fd = slot.exchange(0, std::memory_order_relaxed) - 1;
    if (fd >= 0) ::close(fd);
  }
}

// A slot holds fd + 1, so that a zeroed slot is free.
int rememberLock(int fd) {
  static const bool registered = ::pthread_atfork(nullptr, nullptr, closeLocksInChild) == 0;
  if (!registered) return -1;
  for (int i = 0; i < kLockSlots; ++i) {
    int expected = 0;
    if (g_lockFds[i].compare_exchange_strong(expected, fd + 1, std::memory_order_relaxed)) return i;
  }
  return -1;  // a child keeps this one: only its own exit gives it up
}

}  // namespace

FileSetManifest::State FileSetManifest::read(const std::string& path, std::string& reason) {
  entries_.clear();
  reason.clear();
  try {
    const std::string name = path.substr(path.find_last_of('/') + 1);
    BinaryFileReader file;
    int error = 0;
    if (!file.openQuietly(path, error)) {
      if (error == ENOENT) return State::Absent;
      reason = name + " cannot be read: " + errorText(error);
      return State::Unusable;
    }
    if (file.length() > kMaxManifestBytes) {
      reason = name + " is damaged (larger than " + std::to_string(kMaxManifestBytes) + " bytes)";
      return State::Unusable;
    }
    std::string text(file.length(), '\0');
    if (!file.read(text.data(), text.size())) {
      reason = name + " cannot be read";
      return State::Unusable;
    }
    std::string what;
    if (!parse(text, entries_, what)) {
      reason = name + " is damaged (" + what + ")";
      return State::Unusable;
    }
    return State::Read;
  } catch (const std::bad_alloc&) {
    entries_.clear();
    reason.clear();
    return State::Unusable;
  }
}

const ManifestEntry* FileSetManifest::find(std::string_view name) const {
  for (const ManifestEntry& entry : entries_) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

bool FileSetManifest::validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && std::all_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) > ' ' && c != '/' && c != 0x7f;
  });
}

std::string FileSetManifest::format(const std::vector<ManifestEntry>& entries) {
  std::string text(kHeader);
  for (const ManifestEntry& entry : entries) {
    text += entry.name + " " + std::to_string(entry.size) + " " + hex(entry.checksum) + "\n";
  }
  const uint64_t checksum = Checksum64::of(text.data(), text.size());
  text += std::string(kEnd) + hex(checksum) + "\n";
  return text;
}

bool FileSetManifest::parse(std::string_view text, std::vector<ManifestEntry>& entries, std::string& reason) {
  entries.clear();
  if (!text.starts_with(kHeader)) {
    reason = "no manifest of a file set, or of another version";
    return false;
  }
  size_t at = kHeader.size();
  for (size_t line = 2;; ++line) {
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      reason = "no end line";
      return false;
    }
    const std::string_view content = text.substr(at, end - at);
    if (content.starts_with(kEnd)) {
      uint64_t checksum = 0;
      if (!parseHex(content.substr(kEnd.size()), checksum) || end + 1 != text.size()) {
        reason = "line " + std::to_string(line) + " is no end line";
        return false;
      }
      if (checksum != Checksum64::of(text.data(), at)) {
        reason = "its checksum does not match its lines";
        return false;
      }
      break;
    }
    const size_t first = content.find(' ');
    const size_t second = first == std::string_view::npos ? first : content.find(' ', first + 1);
    ManifestEntry entry;
    if (second == std::string_view::npos || !validName(content.substr(0, first)) ||
        !parseSize(content.substr(first + 1, second - first - 1), entry.size) ||
        !parseHex(content.substr(second + 1), entry.checksum)) {
      reason = "line " + std::to_string(line) + " is no entry";
      return false;
    }
    entry.name = content.substr(0, first);
    entries.push_back(std::move(entry));
    at = end + 1;
  }
  std::vector<std::string_view> names;
  names.reserve(entries.size());
  for (const ManifestEntry& entry : entries) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  if (const auto twice = std::adjacent_find(names.begin(), names.end()); twice != names.end()) {
    reason = "it lists " + std::string(*twice) + " twice";
    return false;
  }
  return true;
}

bool DirectoryFileSet::Lock::take(const std::string& directory) {
  release();
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  slot_ = rememberLock(fd);
  fd_ = fd;
  int result = 0;
  do {
    result = ::flock(fd_, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return true;
  release();
  return false;
}

void DirectoryFileSet::Lock::release() {
  if (fd_ < 0) return;
  // Unlocked before the close: a forked child's copy of the descriptor must
  // not keep it.
  ::flock(fd_, LOCK_UN);
  if (slot_ >= 0) g_lockFds[slot_].store(0, std::memory_order_relaxed);
  ::close(fd_);
  fd_ = -1;
  slot_ = -1;
}

DirectoryFileSet::~DirectoryFileSet() = default;

bool DirectoryFileSet::begin(const std::string& directory, const std::string& manifestName,
                             const std::function<bool(std::string_view)>& ours) {
  std::string manifestPath;
  try {
    prefix_ = directory.empty() || directory.back() == '/' ? directory : directory + "/";
    manifestName_ = manifestName;
    manifestPath = prefix_ + manifestName;
    // Without the lock no temporary file is surely dead: none is removed.
    if (lock_.take(directory)) removeDeadTemporaries(lock_.fd(), prefix_, manifestName, ours);
    // A damaged manifest lists nothing worth keeping; one that memory fails
    // to read would lose the other sets' entries.
    FileSetManifest earlier;
    std::string reason;
    const FileSetManifest::State state = earlier.read(manifestPath, reason);
    if (state == FileSetManifest::State::Unusable && reason.empty()) throw std::bad_alloc();
    if (state == FileSetManifest::State::Read) earlier_ = earlier.entries();
  } catch (const std::bad_alloc&) {
    out_of_memory_ = true;
    const bool separated = directory.empty() || directory.back() == '/';
    SPDLOG_ERROR("Failed to open file \"{}{}{}\": Cannot allocate memory", directory, separated ? "" : "/",
                 manifestName);
    return false;
  }
  manifest_ = files_.open(manifestPath);
  return manifest_ != nullptr;
}

BinaryFileWriter* DirectoryFileSet::open(const std::string& name) {
  std::string path;
  try {
    path = prefix_ + name;
    const bool taken = name == manifestName_ || std::any_of(written_.begin(), written_.end(),
                                                            [&](const auto& file) { return file.first == name; });
    if (manifest_ == nullptr || taken || !FileSetManifest::validName(name)) {
      SPDLOG_ERROR("Failed to open file \"{}\": {}", path, errorText(taken ? EEXIST : EINVAL));
      return nullptr;
    }
    written_.reserve(written_.size() + 1);
    BinaryFileWriter* file = files_.open(path);
    if (file != nullptr) written_.emplace_back(name, file);
    return file;
  } catch (const std::bad_alloc&) {
    out_of_memory_ = true;
    SPDLOG_ERROR("Failed to open file \"{}{}\": Cannot allocate memory", prefix_, name);
    return nullptr;
  }
}

bool DirectoryFileSet::commit() {
  if (manifest_ == nullptr) return false;
  bool committed = false;
  try {
    std::vector<ManifestEntry> entries;
    for (const auto& [name, file] : written_) entries.push_back({name, file->length(), file->checksum()});
    // The files of other sets in the directory stay listed.
    for (ManifestEntry& entry : earlier_) {
      const bool replaced =
          std::any_of(written_.begin(), written_.end(), [&](const auto& file) { return file.first == entry.name; });
      if (!replaced) entries.push_back(std::move(entry));
    }
    const std::string text = FileSetManifest::format(entries);
    // A manifest that fails its write is given up, and the set's commit with it.
    manifest_->write(text.data(), text.size());
    committed = files_.commit();
  } catch (const std::bad_alloc&) {
    out_of_memory_ = true;
    SPDLOG_ERROR("Failed to write file \"{}{}\": Cannot allocate memory", prefix_, manifestName_);
    files_.discard();
  }
  manifest_ = nullptr;
  written_.clear();
  earlier_.clear();
  lock_.release();
  return committed;
}

}  // namespace vantorel::vcommon
