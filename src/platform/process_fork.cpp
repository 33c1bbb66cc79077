#include "platform/process_fork.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <vector>

#include "core/runtime_thread.h"
#include "core/trace.h"
#include "vcommon/log.h"

namespace vantorel::platform {

namespace detail {

std::atomic<uint64_t> gProcessGeneration{0};

namespace {

struct Kept {
  const void* object;
  Kept* next;
};
// A list without a lock: a fork can come at any point of a push.
std::atomic<Kept*> gKept{nullptr};

}  // namespace

void keepForGood(const void* object) {
  auto* node = new Kept{object, gKept.load(std::memory_order_relaxed)};
  while (!gKept.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

}  // namespace detail

namespace {

// The descriptors of openPrivateSocket. A fork holds the mutex, so the child
// finds the list whole and the mutex free.
struct PrivateDescriptors {
  std::mutex mutex;
  std::vector<int> fds;
  int inert = -1;  // a socket that connects to nothing, put in place of each in a child
};

PrivateDescriptors& privateDescriptors() {
  static auto& descriptors = *new PrivateDescriptors;
  return descriptors;
}

}  // namespace

// The ForkSafeMutexes, the last listed first. A fork holds `listing` from
// before it takes them to after it releases them, so a mutex listed meanwhile
// is listed free and stays so until the child runs.
struct ForkSafeMutexes {
  static std::mutex& listing() {
    static std::mutex mutex;
    return mutex;
  }
  static ForkSafeMutex*& first() {
    static ForkSafeMutex* listed = nullptr;
    return listed;
  }
  static void lockAll() {
    listing().lock();
    for (ForkSafeMutex* listed = first(); listed != nullptr; listed = listed->next_) listed->mutex_.lock();
  }
  static void unlockAll() {
    for (ForkSafeMutex* listed = first(); listed != nullptr; listed = listed->next_) listed->mutex_.unlock();
    listing().unlock();
  }
};

void ForkSafeMutex::list() {
  std::lock_guard lock(ForkSafeMutexes::listing());
  if (listed_.load(std::memory_order_relaxed)) return;
  next_ = ForkSafeMutexes::first();
  ForkSafeMutexes::first() = this;
  listed_.store(true, std::memory_order_release);
}

namespace {

// The locks a fork takes, in this order, and releases in parent and child:
// every ForkSafeMutex (each is a leaf: its holder takes no other of them), the
// descriptor list (whose holder takes nothing), then the log output (taken
// last: a holder of any other may write a line). Each is held briefly, so the
// fork waits at most for a line to be written or a value copied.
void beforeFork() {
  ForkSafeMutexes::lockAll();
  privateDescriptors().mutex.lock();
  vcommon::logOutputMutex().lock();
}

void afterForkInParent() {
  vcommon::logOutputMutex().unlock();
  privateDescriptors().mutex.unlock();
  ForkSafeMutexes::unlockAll();
}

// Runs in the child before fork() returns there, on its only thread: it sets
// a counter and a flag, moves descriptors and releases what beforeFork took;
// it takes no lock that a thread of the parent could hold.
void afterForkInChild() {
  detail::gProcessGeneration.fetch_add(1, std::memory_order_relaxed);
  traceEventRecorder().leaveToParent();
  forgetRuntimeThreadsInChild();
  PrivateDescriptors& descriptors = privateDescriptors();
  for (const int fd : descriptors.fds) {
    if (descriptors.inert < 0 || ::dup3(descriptors.inert, fd, O_CLOEXEC) < 0) ::close(fd);
  }
  // What stands at those numbers now is the child's own and harmless.
  descriptors.fds.clear();
  vcommon::logOutputMutex().unlock();
  descriptors.mutex.unlock();
  ForkSafeMutexes::unlockAll();
}

constexpr const char* kInheritedUseLine =
    "{}: this {} was opened by another process, of which this process is a fork; open it again in this process.";

// Before any object can be made: the runtime's statics are built when it is loaded.
const int kForkHandlers = [] {
  privateDescriptors();
  ForkSafeMutexes::listing();
  return ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
}();

}  // namespace

void logInheritedUse(std::string_view member, std::string_view object) {
  SPDLOG_ERROR(kInheritedUseLine, member, object);
}

void warnInheritedUse(std::string_view member, std::string_view object) {
  SPDLOG_WARN(kInheritedUseLine, member, object);
}

int openPrivateSocket(int domain, int type, int protocol) {
  PrivateDescriptors& descriptors = privateDescriptors();
  std::lock_guard lock(descriptors.mutex);
  if (descriptors.inert < 0) descriptors.inert = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  const int fd = ::socket(domain, type, protocol);
  if (fd < 0) return fd;
  try {
    descriptors.fds.push_back(fd);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    errno = ENOMEM;
    return -1;
  }
  return fd;
}

void closeDescriptor(int fd) {
  if (fd < 0) return;
  PrivateDescriptors& descriptors = privateDescriptors();
  std::lock_guard lock(descriptors.mutex);
  std::erase(descriptors.fds, fd);
  ::close(fd);
}

}  // namespace vantorel::platform
