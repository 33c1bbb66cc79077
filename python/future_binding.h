#pragma once

// What a FutureFloat or FutureInt8 object holds: the request's Future and
// every array the request reads. The arrays stay until the Future no longer
// needs them: get() has returned, or the pending Future has waited for its
// request when the object dies.
//
// Calls on one object take turns: a Future serves one thread at a time. Their
// waits run without the interpreter lock, in slices between which signal
// handlers run, so that Ctrl-C interrupts them at once and leaves the future
// as it was. A get() whose result is not there within one slice takes it on a
// thread of its own for that reason: a caller who gives up leaves it running,
// and the next call waits for the same result.
//
// A child of os.fork refuses calls on the objects it inherited at once,
// without their turns or collections: the threads of its parent that may
// have held them did not come along.

#include <Python.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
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
  // One Future::get, the result kept until the Python caller takes it.
  struct Collection {
    explicit Collection(Future<T> f) : future(std::move(f)) {}

    void run() {
      StatusCode taken = StatusCode::OK;
      std::vector<NDArray<T>> results = future.get(taken);
      {
        std::lock_guard lock(mutex);
        status = taken;
        outputs = std::move(results);
        done = true;
      }
      finished.notify_all();
    }

    // Whether the result is there within `timeoutMs`; waits for it whole.
    bool waitFor(int64_t timeoutMs) {
      std::unique_lock lock(mutex);
      return finished.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return done; });
    }

    Future<T> future;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    StatusCode status = StatusCode::OK;
    std::vector<NDArray<T>> outputs;
  };

  PyFuture() = default;
  PyFuture(Future<T> f, std::vector<py::object> arrays)
      : future(std::move(f)), pending(true), arguments(std::move(arrays)) {}
  PyFuture(const PyFuture&) = delete;
  PyFuture& operator=(const PyFuture&) = delete;

  // Destroyed with the interpreter lock held. A pending Future waits (up to
  // 11 s) for its request, and a get() under way is waited for: that wait
  // runs without the lock, so other Python threads go on; the arrays are
  // dropped after it, with the lock held again (or never, when the
  // interpreter ends this thread meanwhile: see GilReleased). A spent future
  // waits for nothing and keeps the lock.
  ~PyFuture() {
    if (inherited()) {
      // A thread of the parent may wait on the collection, which therefore is
      // kept for good; the Future leaves its request alone by itself.
      if (collection != nullptr) new std::shared_ptr<Collection>(std::move(collection));
      return;
    }
    std::optional<GilReleased> released;
    if ((pending || collection != nullptr) && PyGILState_Check() != 0) released.emplace();
    if (collection != nullptr) {
      std::unique_lock lock(collection->mutex);
      collection->finished.wait(lock, [this] { return collection->done; });
    } else {
      Future<T> left(std::move(future));
    }
  }

  // Whether it was made in a process this one was forked from.
  bool inherited() const { return generation != gForkGeneration.load(std::memory_order_relaxed); }
  // The Future, wherever it is held now.
  Future<T>& held() { return collection != nullptr ? collection->future : future; }

  uint64_t generation = gForkGeneration.load(std::memory_order_relaxed);
  Future<T> future;
  // Whether the request's result is still to be taken by get().
  bool pending = false;
  // The get() under way or finished and not yet taken; it holds the Future then.
  std::shared_ptr<Collection> collection;
  std::vector<py::object> arguments;
  std::timed_mutex turn;
};

}  // namespace vantorel::python
