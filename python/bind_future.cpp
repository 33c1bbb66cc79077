// FutureFloat and FutureInt8: the results of asynchronous requests. get()
// and a positive wait_for() wait on the calling thread without the
// interpreter lock, in slices, and hold the object's turn while they wait.

#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "bindings.h"
#include "future_binding.h"
#include "new_object.h"
#include "nqruntime/ndarray.h"
#include "runtime_error.h"

namespace vantorel::python {

namespace {

// The longest a Python wait goes without looking at signals.
constexpr int64_t kFutureWaitSliceMs = 100;

// How long get() waits for a result, from the first get() that waits on: the
// time-out of Future::get.
constexpr int64_t kResultTimeoutMs = 11000;

using Clock = std::chrono::steady_clock;
using Turn = std::unique_lock<std::timed_mutex>;

// What is left of `timeoutMs` since `start`; 0 or less once it ran out.
int64_t remainingMs(Clock::time_point start, int64_t timeoutMs) {
  return timeoutMs - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs the signal handlers (the interpreter lock is held): an exception of
// theirs, KeyboardInterrupt for one, is raised at once.
void raiseSignalledError() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Takes the object's turn within `timeoutMs`: at once or not at all for 0 or
// less; the lock returned owns it if it was taken. Its holder may be waiting
// for the interpreter lock, so the turn is waited for without it, in slices
// with the signal handlers run between them.
Turn takeTurn(std::timed_mutex& mutex, int64_t timeoutMs) {
  const Clock::time_point start = Clock::now();
  Turn turn(mutex, std::try_to_lock);
  while (!turn.owns_lock()) {
    const int64_t remaining = remainingMs(start, timeoutMs);
    if (remaining <= 0) break;
    const auto slice = std::chrono::milliseconds(std::min(remaining, kFutureWaitSliceMs));
    if (withoutGil(turn, [&] { return turn.try_lock_for(slice); })) break;
    raiseSignalledError();
  }
  return turn;
}

// How one slice of waiting ended: with what it waits for, before the slice
// ran out (the wait has its answer: a closed pipeline, a spent future), or
// with the slice run out.
enum class SliceEnd { kArrived, kAnswered, kRanOut };

// Waits one slice of `sliceMs` without the interpreter lock, holding `turn`.
template <typename WaitSlice>
SliceEnd waitOneSlice(Turn& turn, int64_t sliceMs, WaitSlice& waitSlice) {
  const Clock::time_point start = Clock::now();
  if (withoutGil(turn, [&] { return waitSlice(sliceMs); })) return SliceEnd::kArrived;
  return Clock::now() < start + std::chrono::milliseconds(sliceMs) ? SliceEnd::kAnswered : SliceEnd::kRanOut;
}

// How `waitSlice(ms)` ends within `timeoutMs` (above 0): kRanOut when the
// time-out runs out first. It waits in slices of at most kFutureWaitSliceMs
// with the signal handlers run between them, holding `turn`.
template <typename WaitSlice>
SliceEnd waitInSlices(Turn& turn, int64_t timeoutMs, WaitSlice waitSlice) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    const int64_t remaining = remainingMs(start, timeoutMs);
    if (remaining <= 0) return SliceEnd::kRanOut;
    const SliceEnd end = waitOneSlice(turn, std::min(remaining, kFutureWaitSliceMs), waitSlice);
    if (end != SliceEnd::kRanOut) return end;
    raiseSignalledError();
  }
}

// Waits for the result of a pending future until it is there or the pipeline
// has answered, within what is left of the time-out that began with the
// first get() that waited for it. Whether Future::get may take it now.
template <typename T>
bool awaitResult(PyFuture<T>& self, Turn& turn) {
  if (!self.deadline.has_value()) self.deadline = Clock::now() + std::chrono::milliseconds(kResultTimeoutMs);
  const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(*self.deadline - Clock::now()).count();
  if (left <= 0) return false;
  const SliceEnd end = waitInSlices(turn, left, [&](int64_t slice) { return self.future.waitFor(slice); });
  return end != SliceEnd::kRanOut;
}

template <typename T>
MadeList<NDArray<T>> getOutputs(PyFuture<T>& self) {
  // An inherited future refuses with the runtime's line, whatever it held.
  if (self.inherited()) {
    StatusCode status = StatusCode::OK;
    std::vector<NDArray<T>> outputs = withoutGil([&] { return self.future.get(status); });
    throwIfFailed(status);
    return newObjects(std::move(outputs));
  }
  Turn turn = takeTurn(self.turn, std::numeric_limits<int64_t>::max());
  if (!self.results.has_value()) {
    StatusCode status = StatusCode::OK;
    std::vector<NDArray<T>> outputs;
    if (self.pending && !awaitResult(self, turn)) {
      // As Future::get at its time-out: the request is given up.
      self.future = Future<T>();
      status = StatusCode::Model_AsyncPipelineTimeout;
    } else {
      outputs = withoutGil(turn, [&] { return self.future.get(status); });
    }
    // Spent either way: nothing reads the arrays any more.
    self.pending = false;
    self.arguments.clear();
    throwIfFailed(status);
    self.results = std::move(outputs);
  }
  // Objects of copies, which share the outputs' memory: until the list is
  // whole, the outputs stay for the next get().
  MadeList<NDArray<T>> list = newObjects(*self.results);
  self.results.reset();
  return list;
}

template <typename T>
bool waitForOutputs(PyFuture<T>& self, int64_t timeout) {
  if (self.inherited()) return self.future.waitFor(0);
  const Clock::time_point start = Clock::now();
  // The time-out bounds the wait for the turn too: another thread's get()
  // holds it through the whole run, and the result goes to that get().
  Turn turn = takeTurn(self.turn, timeout);
  if (!turn.owns_lock()) return false;
  // A time-out of 0 or less, or one spent on the turn, only looks: the lock stays.
  const int64_t left = timeout <= 0 ? timeout : std::max<int64_t>(remainingMs(start, timeout), 0);
  if (self.results.has_value()) return true;
  if (left <= 0) return self.future.waitFor(left);
  return waitInSlices(turn, left, [&](int64_t slice) { return self.future.waitFor(slice); }) == SliceEnd::kArrived;
}

template <typename T>
void registerFuture(py::module_& m, const char* name) {
  py::class_<PyFuture<T>, std::unique_ptr<PyFuture<T>>> cls(m, name);
  defConstructor<PyFuture<T>>(cls);
  cls.def("wait_for", &waitForOutputs<T>).def("get", &getOutputs<T>);
}

}  // namespace

void registerFutures(py::module_& m) {
  py::module_::import("os").attr("register_at_fork")(
      py::arg("after_in_child") = py::cpp_function([] { gForkGeneration.fetch_add(1, std::memory_order_relaxed); }));
  registerFuture<float>(m, "FutureFloat");
  registerFuture<int8_t>(m, "FutureInt8");
}

}  // namespace vantorel::python
