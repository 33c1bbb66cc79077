// FutureFloat and FutureInt8: the results of asynchronous requests. get()
// and a positive wait_for() run without the interpreter lock.

#include <pybind11/stl.h>

#include <memory>
#include <vector>

#include "bindings.h"
#include "future_binding.h"
#include "nqruntime/ndarray.h"
#include "runtime_error.h"

namespace vantorel::python {

namespace {

template <typename T>
void registerFuture(py::module_& m, const char* name) {
  py::class_<PyFuture<T>, std::unique_ptr<PyFuture<T>>>(m, name)
      .def(py::init<>())
      .def("wait_for",
           [](PyFuture<T>& self, int64_t timeout) {
             // A time-out of 0 or less only looks: the lock stays.
             if (timeout <= 0) return self.future.waitFor(timeout);
             return withoutGil([&] { return self.future.waitFor(timeout); });
           })
      .def("get", [](PyFuture<T>& self) {
        StatusCode status = StatusCode::OK;
        std::vector<NDArray<T>> outputs = withoutGil([&] { return self.future.get(status); });
        // Spent either way: nothing reads the arrays any more.
        self.arguments.clear();
        throwIfFailed(status);
        return outputs;
      });
}

}  // namespace

void registerFutures(py::module_& m) {
  registerFuture<float>(m, "FutureFloat");
  registerFuture<int8_t>(m, "FutureInt8");
}

}  // namespace vantorel::python
