#pragma once

// What a forked child keeps of the runtime. fork() copies the memory of the
// process but only the thread that called it: the child's copies of open
// accelerators, models, data handles and futures point at threads that do not
// run there, locks that such threads may hold for ever, and connections and
// device files of the parent. So a child tells inherited objects apart (each
// remembers the process generation it was made in, and a child's generation
// is one more than its parent's), refuses calls on them, and never takes them
// apart. Its copies of the parent's connections are replaced by inert
// descriptors before fork() returns in the child, without a word to the other
// end, so a service sees the parent go when the parent goes. A process-wide
// lock that a child may take is either taken by the fork (ForkSafeMutex) or
// made anew in the child (PerProcess): docs/architecture.md lists which. Fork
// handlers (pthread_atfork) are registered when the runtime is loaded.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace vantorel::platform {

namespace detail {
extern std::atomic<uint64_t> gProcessGeneration;
// Keeps `object` reachable and untouched until the process ends.
void keepForGood(const void* object);
}  // namespace detail

// 0 in the process that loaded the runtime, one more in a child than in its parent.
inline uint64_t processGeneration() { return detail::gProcessGeneration.load(std::memory_order_relaxed); }

// A member (or base) of an object that a forked child may inherit: it
// remembers the process that made the object.
class ProcessBound {
 public:
  // Whether the object was made by a process this one was forked from.
  bool inherited() const { return generation_ != processGeneration(); }

 private:
  uint64_t generation_ = processGeneration();
};

// The one error line of a call refused on something inherited: `member`
// names the call ("Model::infer"), `object` what it was called on ("Model").
void logInheritedUse(std::string_view member, std::string_view object);
// The same line as a warning, for calls that only look (a wait).
void warnInheritedUse(std::string_view member, std::string_view object);

// Leaves an inherited object for good instead of destroying it: its
// destructor would wait for threads of the parent, take locks they may hold
// or speak to the parent's device. It stays reachable, so leak checkers do
// not count it.
template <typename T>
void abandon(std::unique_ptr<T> object) {
  detail::keepForGood(object.release());
}
template <typename T>
void abandon(std::shared_ptr<T> object) {
  detail::keepForGood(new std::shared_ptr<T>(std::move(object)));
}

// For owners (facades, handles): abandons what `owned` points to when it is
// inherited, leaving `owned` empty; true when it did.
template <typename Owned>
bool abandonIfInherited(Owned& owned) {
  if (owned == nullptr || !owned->inherited()) return false;
  abandon(std::move(owned));
  return true;
}

// The deleter of shared objects a forked child may inherit (the object has
// inherited()): an inherited one is abandoned, any other deleted.
struct DeleteUnlessInherited {
  template <typename T>
  void operator()(T* object) const {
    if (object->inherited()) {
      detail::keepForGood(object);
    } else {
      delete object;
    }
  }
};

// A socket(2) for a connection of this process alone: in a forked child its
// descriptor is replaced by one that connects to nothing (the number stays
// taken, so an inherited object that still holds it never reaches another
// descriptor of the child). -1 with errno set on failure.
int openPrivateSocket(int domain, int type, int protocol);
// Closes a descriptor, one of openPrivateSocket or any other; no fork comes
// between the close and forgetting it.
void closeDescriptor(int fd);

// A mutex of process-wide state that a forked child goes on using as its
// parent left it (settings a caller made: a name prefix, overrides, bounds).
// The fork takes every such mutex before it copies the process and releases
// them in parent and child, so a child never finds one held by a thread that
// did not come along. Hence: static storage only (the fork handlers keep it
// listed for good), held only briefly, and no other ForkSafeMutex is taken
// while one is held (a log line may be written). Constant-initialised.
class ForkSafeMutex {
 public:
  constexpr ForkSafeMutex() = default;
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock() {
    if (!listed_.load(std::memory_order_acquire)) [[unlikely]]
      list();
    mutex_.lock();
  }
  void unlock() { mutex_.unlock(); }

 private:
  friend struct ForkSafeMutexes;
  // Lists it for the fork handlers before its first lock.
  void list();

  std::mutex mutex_;
  std::atomic<bool> listed_{false};
  ForkSafeMutex* next_ = nullptr;
};

// One T per process: a forked child makes its own on first use, while the
// one it inherited stays as it was (its locks may be held by threads that
// were not copied) and is never destroyed. For process-wide state of the
// runtime that a child needs in working order: its registries and pools.
// Construct it constant-initialised (constinit); it is never destroyed.
template <typename T>
class PerProcess {
 public:
  constexpr PerProcess() = default;
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  T& get() {
    Instance* current = current_.load(std::memory_order_acquire);
    if (current != nullptr && current->generation == processGeneration()) [[likely]] {
      return current->value;
    }
    return renew(current);
  }

 private:
  struct Instance {
    uint64_t generation;
    Instance* inherited;  // the instance of the parent, kept reachable
    T value;
  };

  T& renew(Instance* seen) {
    const uint64_t generation = processGeneration();
    auto* fresh = new Instance{generation, seen, {}};
    while (!current_.compare_exchange_weak(seen, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (seen != nullptr && seen->generation == generation) {
        delete fresh;
        return seen->value;
      }
      fresh->inherited = seen;
    }
    return fresh->value;
  }

  std::atomic<Instance*> current_{nullptr};
};

}  // namespace vantorel::platform
