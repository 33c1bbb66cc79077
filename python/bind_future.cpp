// FutureFloat and FutureInt8: the results of asynchronous requests. get()
// and a positive wait_for() wait without the interpreter lock, in slices.

#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "bindings.h"
#include "future_binding.h"
#include "nqruntime/ndarray.h"
#include "runtime_error.h"

namespace vantorel::python {

namespace {

// The longest a Python wait goes without looking at signals.
constexpr int64_t kFutureWaitSliceMs = 100;

// Runs the signal handlers (the interpreter lock is held): an exception of
// theirs, KeyboardInterrupt for one, is raised at once.
void raiseSignalledError() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Takes the object's turn. Its holder may be waiting for the interpreter
// lock, so the turn is waited for without it.
std::unique_lock<std::timed_mutex> takeTurn(std::timed_mutex& turn) {
  std::unique_lock lock(turn, std::try_to_lock);
  while (!lock.owns_lock() &&
         !withoutGil([&] { return lock.try_lock_for(std::chrono::milliseconds(kFutureWaitSliceMs)); })) {
    raiseSignalledError();
  }
  return lock;
}

// How one slice of waiting ended: with what it waits for, before the slice
// ran out (the wait has its answer: a closed pipeline, a spent future), or
// with the slice run out.
enum class SliceEnd { kArrived, kAnswered, kRanOut };

// Waits one slice of `sliceMs` without the interpreter lock.
template <typename WaitSlice>
SliceEnd waitOneSlice(int64_t sliceMs, WaitSlice& waitSlice) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  if (withoutGil([&] { return waitSlice(sliceMs); })) return SliceEnd::kArrived;
  return Clock::now() < start + std::chrono::milliseconds(sliceMs) ? SliceEnd::kAnswered : SliceEnd::kRanOut;
}

// Whether `waitSlice(ms)` reports what it waits for within `timeoutMs`
// (above 0), waiting in slices of at most kFutureWaitSliceMs with the signal
// handlers run between them.
template <typename WaitSlice>
bool waitInSlices(int64_t timeoutMs, WaitSlice waitSlice) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (;;) {
    const int64_t remaining =
        timeoutMs - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (remaining <= 0) return false;
    const SliceEnd end = waitOneSlice(std::min(remaining, kFutureWaitSliceMs), waitSlice);
    if (end != SliceEnd::kRanOut) return end == SliceEnd::kArrived;
    raiseSignalledError();
  }
}

// Whether get() can take the result on the calling thread: the future is
// spent or empty, or one slice of waiting ends before it runs out (the result
// is there, or the pipeline closed). Most results are there or nearly so, and
// a thread of their own would cost them more than the wait.
template <typename T>
bool answersWithinSlice(PyFuture<T>& self) {
  if (!self.pending) return true;
  auto waitSlice = [&](int64_t slice) { return self.future.waitFor(slice); };
  if (waitOneSlice(kFutureWaitSliceMs, waitSlice) != SliceEnd::kRanOut) return true;
  raiseSignalledError();
  return false;
}

template <typename T>
std::vector<NDArray<T>> getOutputs(PyFuture<T>& self) {
  const auto turn = takeTurn(self.turn);
  StatusCode status = StatusCode::OK;
  std::vector<NDArray<T>> outputs;
  if (self.collection == nullptr && answersWithinSlice(self)) {
    outputs = withoutGil([&] { return self.future.get(status); });
  } else {
    if (self.collection == nullptr) {
      auto collection = std::make_shared<typename PyFuture<T>::Collection>(std::move(self.future));
      self.collection = collection;
      try {
        std::thread([collection] { collection->run(); }).detach();
      } catch (const std::system_error&) {
        // Without a thread of its own the result is taken here, in one wait.
        withoutGil([&] { collection->run(); });
      }
    }
    // Future::get's own time-out bounds this wait.
    auto& collection = *self.collection;
    waitInSlices(std::numeric_limits<int64_t>::max(), [&](int64_t slice) { return collection.waitFor(slice); });
    status = collection.status;
    outputs = std::move(collection.outputs);
    self.collection.reset();
  }
  // Spent either way: nothing reads the arrays any more.
  self.pending = false;
  self.arguments.clear();
  throwIfFailed(status);
  return outputs;
}

template <typename T>
bool waitForOutputs(PyFuture<T>& self, int64_t timeout) {
  const auto turn = takeTurn(self.turn);
  if (self.collection != nullptr) {
    auto& collection = *self.collection;
    if (timeout <= 0) return collection.waitFor(0);
    return waitInSlices(timeout, [&](int64_t slice) { return collection.waitFor(slice); });
  }
  // A time-out of 0 or less only looks: the lock stays.
  if (timeout <= 0) return self.future.waitFor(timeout);
  return waitInSlices(timeout, [&](int64_t slice) { return self.future.waitFor(slice); });
}

template <typename T>
void registerFuture(py::module_& m, const char* name) {
  py::class_<PyFuture<T>, std::unique_ptr<PyFuture<T>>>(m, name)
      .def(py::init<>())
      .def("wait_for", &waitForOutputs<T>)
      .def("get", &getOutputs<T>);
}

}  // namespace

void registerFutures(py::module_& m) {
  registerFuture<float>(m, "FutureFloat");
  registerFuture<int8_t>(m, "FutureInt8");
}

}  // namespace vantorel::python
