#include "vcommon/host_block.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vantorel::vcommon {

namespace {

// Read with plain system calls into the stack: the first large block may be
// asked for where the heap is exhausted, and its answer must not depend on that.
HugePages readHugePages() {
  const int fd = ::open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return HugePages::kAbsent;
  char text[128];
  ssize_t got = 0;
  do {
    got = ::read(fd, text, sizeof(text));
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  return got > 0 ? parseHugePages(std::string_view(text, static_cast<size_t>(got))) : HugePages::kAbsent;
}

bool offered() {
  const HugePages setting = hugePages();
  return setting == HugePages::kMadvise || setting == HugePages::kAlways;
}

bool onAHugePage(const void* p) { return reinterpret_cast<uintptr_t>(p) % kHugePageBytes == 0; }

// `bytes` from the first huge-page boundary inside a block of malloc's whose
// address the word just below it keeps. That block is at least 8-aligned, so
// the boundary lies at most kHugePageBytes past its start.
void* onBoundary(size_t bytes) {
  if (bytes > std::numeric_limits<size_t>::max() - kHugePageBytes) {
    errno = ENOMEM;
    return nullptr;
  }
  void* const outer = std::malloc(bytes + kHugePageBytes);
  if (outer == nullptr) return nullptr;
  const uintptr_t start =
      (reinterpret_cast<uintptr_t>(outer) + sizeof(outer) + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  std::memcpy(reinterpret_cast<void*>(start - sizeof(outer)), &outer, sizeof(outer));
  return reinterpret_cast<void*>(start);
}

}  // namespace

HugePages parseHugePages(std::string_view text) {
  const size_t open = text.find('[');
  const size_t close = open == std::string_view::npos ? open : text.find(']', open);
  if (close == std::string_view::npos) return HugePages::kAbsent;
  const std::string_view word = text.substr(open + 1, close - open - 1);
  if (word == "always") return HugePages::kAlways;
  if (word == "madvise") return HugePages::kMadvise;
  if (word == "never") return HugePages::kNever;
  return HugePages::kAbsent;
}

HugePages hugePages() {
  // No guard of a static: a child forked while another thread reads the file
  // reads it again instead of waiting for a thread it does not have. Readers
  // that race store the same value.
  static std::atomic<int> setting{-1};
  int known = setting.load(std::memory_order_relaxed);
  if (known < 0) {
    // errno is the caller's: a failed read here must not stand for a failed allocation.
    const int saved = errno;
    known = static_cast<int>(readHugePages());
    errno = saved;
    setting.store(known, std::memory_order_relaxed);
  }
  return static_cast<HugePages>(known);
}

void* allocateHostBlock(size_t bytes, size_t alignment) {
  if (alignment > kHugePageBytes || (alignment & (alignment - 1)) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (!offered()) return alignment == 0 ? std::malloc(bytes) : std::aligned_alloc(alignment, bytes);
  if (bytes < kHugePageBytes) {
    // Only blocks with a word below them lie on a boundary: that is how
    // freeHostBlock tells them apart. One that the C library puts there by
    // chance moves.
    if (alignment == kHugePageBytes) return onBoundary(bytes);
    void* const block = alignment == 0 ? std::malloc(bytes) : std::aligned_alloc(alignment, bytes);
    if (block == nullptr || !onAHugePage(block)) return block;
    void* const moved = onBoundary(bytes);
    std::free(block);
    return moved;
  }
  // Whole huge pages: a last one cut short would be faulted in 4 KiB pages.
  if (bytes > std::numeric_limits<size_t>::max() - (kHugePageBytes - 1)) {
    errno = ENOMEM;
    return nullptr;
  }
  const size_t whole = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  void* const block = onBoundary(whole);
  if (block == nullptr) return nullptr;
  // Only a hint: a kernel that refuses it leaves an ordinary block.
  const int saved = errno;
  ::madvise(block, whole, MADV_HUGEPAGE);
  errno = saved;
  return block;
}

void freeHostBlock(void* block) noexcept {
  if (block == nullptr) return;
  if (onAHugePage(block) && offered()) {
    void* outer = nullptr;
    std::memcpy(&outer, static_cast<const char*>(block) - sizeof(outer), sizeof(outer));
    std::free(outer);
    return;
  }
  std::free(block);
}

}  // namespace vantorel::vcommon
