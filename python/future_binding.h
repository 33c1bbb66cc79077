#pragma once

// What a FutureFloat or FutureInt8 object holds: the request's Future and
// every array the request reads. The arrays stay until the Future no longer
// needs them: get() has returned, or the pending Future has waited for its
// request when the object dies.

#include <Python.h>
#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "nqruntime/future.h"

namespace vantorel::python {

namespace py = pybind11;

template <typename T>
struct PyFuture {
  PyFuture() = default;
  PyFuture(Future<T> f, std::vector<py::object> arrays) : future(std::move(f)), arguments(std::move(arrays)) {}
  PyFuture(const PyFuture&) = delete;
  PyFuture& operator=(const PyFuture&) = delete;

  // Destroyed with the interpreter lock held. A pending Future waits (up to
  // 11 s) for its request: that wait runs without the lock, so other Python
  // threads go on; the arrays are dropped after it, with the lock held again.
  // While the interpreter finalizes the lock is not given up: taking it back
  // would end this thread inside a destructor.
  ~PyFuture() {
    if (_Py_IsFinalizing() == 0 && PyGILState_Check() != 0) {
      PyThreadState* const state = PyEval_SaveThread();
      { Future<T> pending(std::move(future)); }
      PyEval_RestoreThread(state);
    } else {
      Future<T> pending(std::move(future));
    }
  }

  Future<T> future;
  std::vector<py::object> arguments;
};

}  // namespace vantorel::python
