#pragma once

// The threads the runtime starts (the task scheduler's, the asynchronous
// pipeline's, the trace recorder's writer, an emulated card's, a scan's)
// begin here. What a thread would otherwise set up on the heap at its first
// use is set up when it starts: in a module loaded at run time (the Python
// extension and the libraries it pulls in), each thread's share of the
// libraries' thread-local storage, the C++ library's exception state among
// it, is allocated on first touch, and the C library ends the process when
// that allocation fails. A thread whose first exception comes as memory runs
// out would otherwise never get to catch it.

#include <thread>
#include <utility>

namespace vantorel {

// Sets up the calling thread's thread-local state of the C++ library, the
// logging library and the runtime. Allocates only when first called on a
// thread; a failure there ends the process, as the first use would.
void prepareRuntimeThread() noexcept;

// A thread running `body` once its state is set up. Throws as std::thread
// does when the thread cannot be started.
template <typename Body>
std::thread startRuntimeThread(Body&& body) {
  return std::thread([body = std::forward<Body>(body)]() mutable {
    prepareRuntimeThread();
    body();
  });
}

}  // namespace vantorel
