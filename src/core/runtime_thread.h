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

#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

namespace vantorel {

// Sets up the calling thread's thread-local state of the C++ library, the
// logging library and the runtime. Allocates only when first called on a
// thread; a failure there ends the process, as the first use would.
void prepareRuntimeThread() noexcept;

// Called at the entry of the exported API: the first call on a thread
// prepares it (prepareRuntimeThread), while memory is still there, so that
// its first error line or exception later finds its state set up; every
// later call tests a thread-local flag.
void enterRuntime() noexcept;

// A thread running `body` once its state is set up. Throws as std::thread
// does when the thread cannot be started.
template <typename Body>
std::thread startRuntimeThread(Body&& body) {
  return std::thread([body = std::forward<Body>(body)]() mutable {
    prepareRuntimeThread();
    body();
  });
}

// Runtime threads joined on every way out of the scope that holds them: a
// std::thread destroyed while it still runs ends the process, and its body
// may refer to what that scope holds.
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
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace vantorel
