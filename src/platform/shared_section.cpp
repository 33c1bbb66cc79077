#include "platform/shared_section.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

namespace vantorel::platform {

namespace {

// One leading slash and no other, and no NUL: anything else is not a name of
// the shared-memory namespace (or would reach past it).
bool isSectionName(const std::string& name) {
  if (name.size() < 2 || name[0] != '/') return false;
  for (size_t i = 1; i < name.size(); ++i) {
    if (name[i] == '/' || name[i] == '\0') return false;
  }
  return true;
}

bool mapWhole(int fd, uint64_t size, uint8_t*& data, int& error) {
  if (size == 0 || size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    error = EINVAL;
    return false;
  }
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) {
    error = errno;
    return false;
  }
  data = static_cast<uint8_t*>(mapping);
  return true;
}

int createExclusive(const std::string& name, int& error) {
  const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) error = errno;
  return fd;
}

// An object already holds the name. One of this process's user is a leftover
// of an earlier run that never unlinked it (a service that died): it goes.
// Anyone else's stays and the name is refused (EEXIST), as is one we cannot
// even open to look at.
bool removeLeftover(const std::string& name, int& error) {
  const int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return true;  // gone meanwhile: the name is free
    error = EEXIST;
    return false;
  }
  SectionOwner owner;
  const bool read = readSectionOwner(fd, name, owner, error);
  ::close(fd);
  if (!read) return false;
  if (owner.uid != effectiveUid()) {
    error = EEXIST;
    return false;
  }
  if (::shm_unlink(name.c_str()) != 0 && errno != ENOENT) {
    error = errno;
    return false;
  }
  return true;
}

}  // namespace

std::string quendalSectionName(std::string_view prefix, std::string_view deviceName) {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "/" + string in Release.
  std::string name("/");
  name.append(prefix).append("QuendalSharedMem_").append(deviceName);
  return name;
}

SharedSection::~SharedSection() { close(); }

SharedSection::SharedSection(SharedSection&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SharedSection& SharedSection::operator=(SharedSection&& other) noexcept {
  if (this != &other) {
    close();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool SharedSection::create(const std::string& name, uint64_t size, SharedSection& out, int& error) {
  out.close();
  if (!isSectionName(name)) {
    error = EINVAL;
    return false;
  }
  int fd = createExclusive(name, error);
  // Once only: a name taken again right after its leftover went is not ours to fight over.
  if (fd < 0 && error == EEXIST && removeLeftover(name, error)) fd = createExclusive(name, error);
  if (fd < 0) return false;
  bool ok = size != 0 && size <= static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (!ok) error = EINVAL;
  if (ok && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    error = errno;
    ok = false;
  }
  if (ok) ok = mapWhole(fd, size, out.data_, error);
  ::close(fd);
  if (!ok) return false;
  out.size_ = size;
  return true;
}

SharedSection::Open SharedSection::open(const std::string& name, SharedSection& out, int& error) {
  SectionOwner owner;
  return open(name, out, owner, error);
}

SharedSection::Open SharedSection::open(const std::string& name, SharedSection& out, SectionOwner& owner, int& error) {
  out.close();
  if (!isSectionName(name)) {
    error = EINVAL;
    return Open::NotFound;
  }
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return Open::NotFound;
  }
  struct stat status {};
  bool ok = ::fstat(fd, &status) == 0;
  if (!ok) error = errno;
  if (ok) ok = readSectionOwner(fd, name, owner, error);
  const uint64_t size = ok ? static_cast<uint64_t>(status.st_size) : 0;
  if (ok) ok = mapWhole(fd, size, out.data_, error);
  ::close(fd);
  if (!ok) return Open::NotMapped;
  out.size_ = size;
  return Open::Mapped;
}

bool SharedSection::unlink(const std::string& name, int& error) {
  if (!isSectionName(name)) {
    error = EINVAL;
    return false;
  }
  if (::shm_unlink(name.c_str()) != 0) {
    error = errno;
    return false;
  }
  return true;
}

bool SharedSection::exists(const std::string& name) {
  if (!isSectionName(name)) return false;
  const int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool SharedSection::identify(const std::string& name, SectionIdentity& out, int& error) {
  if (!isSectionName(name)) {
    error = EINVAL;
    return false;
  }
  const int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return false;
  }
  struct stat status {};
  const bool ok = ::fstat(fd, &status) == 0;
  if (!ok) error = errno;
  ::close(fd);
  if (!ok) return false;
  out = SectionIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
  return true;
}

void SharedSection::close() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace vantorel::platform
