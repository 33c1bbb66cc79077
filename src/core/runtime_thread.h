#pragma once

// The threads the runtime starts (the task scheduler's, the asynchronous
// pipeline's, the trace recorder's writer, an emulated card's, a scan's)
// begin here. What a thread would otherwise set up on the heap at its first
// use is set up when it starts: in a module loaded at run time (the Python
// extension and the libraries it pulls in), each thread's share of the
// libraries' thread-local storage, the C++ library's exception state among
// it, is allocated on first touch, and the C library ends the process when
// that allocation fails. A thread whose first exception comes as memory runs
// out would otherwise never get to catch it. Threads an application starts
// set the same up when they first call into the runtime (enterRuntime).
//
// And the operating-system threads are reused: one whose body has returned
// parks, prepared, and the next start hands its body to a parked thread; a
// new thread (and its thread-local storage) is made only when none is
// parked. So a process that once ran as many runtime threads at a time needs
// no memory of the C library to start them again, only the one allocation of
// the body. A thread parked for kRuntimeThreadKeepAliveMs without a body
// ends, and at most kMaxParkedRuntimeThreads stay parked, so that threads an
// application no longer uses go back to the system. What a body sets on its thread (a thread-local
// flag, a scheduling policy) it undoes on its way out, through a guard: the
// thread's next body is someone else's. A forked child starts with none
// parked: the parent's threads did not come along.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantorel {

inline constexpr int kRuntimeThreadKeepAliveMs = 10000;
inline constexpr size_t kMaxParkedRuntimeThreads = 64;

// Sets up the calling thread's thread-local state of the C++ library, the
// logging library and the runtime. Allocates only when first called on a
// thread; a failure there ends the process, as the first use would.
void prepareRuntimeThread() noexcept;

// Called at the entry of the exported API: the first call on a thread
// prepares it (prepareRuntimeThread), while memory is still there, so that
// its first error line or exception later finds its state set up; every
// later call tests a thread-local flag.
void enterRuntime() noexcept;

// In a forked child, from the fork handler, on its only thread: the parked
// threads of the parent did not come along, and its lock may have been held
// by one that did not. The child starts afresh; the parent's are left as
// they are. Allocates nothing.
void forgetRuntimeThreadsInChild() noexcept;

// Ends the parked threads and waits until they have: a count of the
// process's threads is then that of the runtime's running bodies and of
// threads not the runtime's. Returns how many ended. For tests that look for
// threads a call left running.
size_t endParkedRuntimeThreads() noexcept;

namespace detail {

// A body on its way to a runtime thread: made (its one allocation) before
// anything is handed over.
class ThreadBody {
 public:
  virtual ~ThreadBody() = default;
  // An exception out of a body ends the process, as out of std::thread's.
  virtual void run() noexcept = 0;
};

template <typename Callable>
class ThreadBodyOf final : public ThreadBody {
 public:
  template <typename Body>
  explicit ThreadBodyOf(Body&& body) : body_(std::forward<Body>(body)) {}
  void run() noexcept override { body_(); }

 private:
  Callable body_;
};

struct Worker;

}  // namespace detail

// A body running on a runtime thread, held like a std::thread, but joined
// by its destructor and by a move onto it (never std::terminate). join()
// returns once the body has returned and its callable (with what it
// captured) has been destroyed; the operating-system thread goes on, parked
// for the next start. A body never joins its own handle (asserted in debug).
class RuntimeThread {
 public:
  RuntimeThread() noexcept = default;
  RuntimeThread(RuntimeThread&& other) noexcept
      : worker_(std::exchange(other.worker_, nullptr)), run_(std::exchange(other.run_, 0)) {}
  RuntimeThread& operator=(RuntimeThread&& other) noexcept {
    if (this != &other) {
      join();
      worker_ = std::exchange(other.worker_, nullptr);
      run_ = std::exchange(other.run_, 0);
    }
    return *this;
  }
  ~RuntimeThread() { join(); }
  RuntimeThread(const RuntimeThread&) = delete;
  RuntimeThread& operator=(const RuntimeThread&) = delete;

  bool joinable() const noexcept { return worker_ != nullptr; }
  // Waits for the body, if the handle holds one; allocates nothing.
  void join() noexcept;
  // Lets the body go on alone (the handle of a body that ends its own owner).
  void detach() noexcept { worker_ = nullptr; }
  // Whether the calling thread is the one running this handle's body.
  bool runsOnCallingThread() const noexcept;

  // Starts `body` on a parked thread, or on a new one made and prepared
  // first. Throws std::bad_alloc when the body finds no memory, and as
  // std::thread does when a new thread cannot be made; then nothing started.
  static RuntimeThread start(std::unique_ptr<detail::ThreadBody> body);

 private:
  RuntimeThread(detail::Worker* worker, uint64_t run) noexcept : worker_(worker), run_(run) {}

  detail::Worker* worker_ = nullptr;
  uint64_t run_ = 0;  // which of the worker's runs is this handle's
};

// A runtime thread running `body` once its state is set up. Returns only
// when it is: memory that runs out after the start, on any thread, then
// never meets the thread's set-up, and neither does one that starts on a
// parked thread. Throws as RuntimeThread::start does.
template <typename Body>
RuntimeThread startRuntimeThread(Body&& body) {
  return RuntimeThread::start(std::make_unique<detail::ThreadBodyOf<std::decay_t<Body>>>(std::forward<Body>(body)));
}

// Runtime threads joined on every way out of the scope that holds them: a
// body may refer to what that scope holds.
class JoinedThreads {
 public:
  // Room for `count` threads, so that starting that many needs memory only for the threads.
  explicit JoinedThreads(size_t count = 0) { threads_.reserve(count); }
  ~JoinedThreads() { join(); }
  JoinedThreads(const JoinedThreads&) = delete;
  JoinedThreads& operator=(const JoinedThreads&) = delete;

  // Starts `body` on a runtime thread; throws as startRuntimeThread does, and then nothing was started.
  template <typename Body>
  void start(Body&& body) {
    // Room first: once started, the thread must be held.
    if (threads_.size() == threads_.capacity()) threads_.reserve(threads_.size() * 2 + 1);
    threads_.push_back(startRuntimeThread(std::forward<Body>(body)));
  }

  // Waits for every thread started so far.
  void join() noexcept {
    for (RuntimeThread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  std::vector<RuntimeThread> threads_;
};

}  // namespace vantorel
