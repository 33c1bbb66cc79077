#pragma once

// What a FutureFloat or FutureInt8 object holds: the request's Future and
// every array the request reads. The arrays stay until the Future no longer
// needs them: get() has returned, or the pending Future has waited for its
// request when the object dies.
//
// Calls on one object take turns: a Future serves one thread at a time. Their
// waits run without the interpreter lock, in slices between which signal
// handlers run, so that Ctrl-C interrupts them at once and leaves the future
// as it was: the next call waits for the same result, within what is left of
// the time-out that began with the first get() that waited. get() waits on
// the calling thread. (A thread of its own, started while memory has run
// out, may end the process setting up its thread-local data.) A get() that
// runs out of memory leaves the future as it found it, or holding the result
// it took: the next get() returns that result.
//
// A child of os.fork refuses calls on the objects it inherited at once,
// without their turns: the threads of its parent that may have held them did
// not come along.

#include <Python.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "gil_released.h"
#include "nqruntime/future.h"
#include "nqruntime/ndarray.h"

namespace vantorel::python {

namespace py = pybind11;

// One more in a child of os.fork than in its parent (registerFutures asks os
// to count).
inline std::atomic<uint64_t> gForkGeneration{0};

template <typename T>
struct PyFuture {
  PyFuture() = default;
  PyFuture(const PyFuture&) = delete;
  PyFuture& operator=(const PyFuture&) = delete;

  // Destroyed with the interpreter lock held. A pending Future waits (up to
  // 11 s) for its request: that wait runs without the lock, so other Python
  // threads go on; the arrays are dropped after it, with the lock held again
  // (or never, when the interpreter ends this thread meanwhile: see
  // GilReleased). A spent future waits for nothing and keeps the lock. An
  // inherited Future leaves its request alone by itself.
  ~PyFuture() {
    if (inherited()) return;
    std::optional<GilReleased> released;
    if (pending && PyGILState_Check() != 0) released.emplace();
    Future<T> left(std::move(future));
  }

  // Whether it was made in a process this one was forked from.
  bool inherited() const { return generation != gForkGeneration.load(std::memory_order_relaxed); }

  uint64_t generation = gForkGeneration.load(std::memory_order_relaxed);
  Future<T> future;
  // Whether the request's result is still to be taken by get().
  bool pending = false;
  // When get() stops waiting for the result, once one has waited.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // What the Future gave a get() whose Python list found no memory.
  std::optional<std::vector<NDArray<T>>> results;
  std::vector<py::object> arguments;
  std::timed_mutex turn;
};

}  // namespace vantorel::python
