// _nqruntime_testing: what the Python tests need that the module itself does
// not offer. Public API only; the objects it returns are nqruntime's classes.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "nqruntime/nqruntime.h"

namespace py = pybind11;
using namespace vantorel;

namespace {

// Element i holds i, wrapped to T: bytes run 0, 1, ... 127, then 0x80.
template <typename T>
NDArray<T> countingArray(const std::vector<int64_t>& shape) {
  StatusCode sc = StatusCode::OK;
  NDArray<T> array(shape, sc);
  if (sc != StatusCode::OK) throw py::value_error(statusCodeToString(sc));
  for (int64_t i = 0; i < array.size(); ++i) {
    if constexpr (sizeof(T) == 1) {
      array.data()[i] = static_cast<T>(static_cast<uint8_t>(i & 0xff));
    } else {
      array.data()[i] = static_cast<T>(i);
    }
  }
  return array;
}

// Memory the application pins itself; the returned handle keeps the array alive.
template <typename T>
PinnedMemory<T> pinnedOver(py::array_t<T, py::array::c_style> array) {
  std::vector<int64_t> shape(array.shape(), array.shape() + array.ndim());
  return PinnedMemory<T>(shape, 0, array.mutable_data());
}

// A handle that no longer holds a buffer: what a handle of a released buffer looks like.
template <typename T>
PinnedMemory<T> emptyPinned() {
  T element{};
  PinnedMemory<T> handle({1}, 0, &element);
  PinnedMemory<T> taker(std::move(handle));
  return handle;
}

// The median time of `repeats` requests m.infer([x], [y]) issued from C++,
// in seconds: the cost of the runtime without the binding layer.
double medianInferSeconds(Model& model, py::array_t<float, py::array::c_style> x,
                          py::array_t<float, py::array::c_style> y, int repeats) {
  if (repeats < 1) throw py::value_error("repeats must be at least 1");
  const std::vector<NDArray<float>> inputs{
      NDArray<float>(x.mutable_data(), std::vector<int64_t>(x.shape(), x.shape() + x.ndim()))};
  std::vector<NDArray<float>> outputs{
      NDArray<float>(y.mutable_data(), std::vector<int64_t>(y.shape(), y.shape() + y.ndim()))};
  std::vector<double> seconds;
  seconds.reserve(static_cast<size_t>(repeats));
  StatusCode sc = StatusCode::OK;
  {
    py::gil_scoped_release released;
    for (int i = 0; i < repeats && sc == StatusCode::OK; ++i) {
      const auto start = std::chrono::steady_clock::now();
      sc = model.infer(inputs, outputs, 0u);
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
  if (sc != StatusCode::OK) throw py::value_error(statusCodeToString(sc));
  std::nth_element(seconds.begin(), seconds.begin() + repeats / 2, seconds.end());
  return seconds[static_cast<size_t>(repeats / 2)];
}

// The median of `repeats` timed calls of `request` (returning a status),
// without the interpreter lock; a failure raises ValueError.
template <typename Request>
double medianSeconds(int repeats, Request request) {
  if (repeats < 1) throw py::value_error("repeats must be at least 1");
  std::vector<double> seconds;
  seconds.reserve(static_cast<size_t>(repeats));
  StatusCode sc = StatusCode::OK;
  {
    py::gil_scoped_release released;
    for (int i = 0; i < repeats && sc == StatusCode::OK; ++i) {
      const auto start = std::chrono::steady_clock::now();
      sc = request();
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
  if (sc != StatusCode::OK) throw py::value_error(statusCodeToString(sc));
  std::nth_element(seconds.begin(), seconds.begin() + repeats / 2, seconds.end());
  return seconds[static_cast<size_t>(repeats / 2)];
}

// m.infer_buffer(ins, outs, [], 0) from C++, on buffers of the model's pool.
double medianInferBufferSeconds(Model& model, int repeats) {
  const std::vector<Buffer> inputs = model.acquireInputBuffer({});
  std::vector<Buffer> outputs = model.acquireOutputBuffer({});
  if (inputs.empty() || outputs.empty()) throw py::value_error("no buffers for the model");
  const double median = medianSeconds(repeats, [&] { return model.inferBuffer(inputs, outputs, {}, 0u); });
  std::vector<Buffer> taken = inputs;
  taken.insert(taken.end(), outputs.begin(), outputs.end());
  model.releaseBuffer(taken);
  return median;
}

// m.infer_npu_data(inputs, []) from C++.
double medianInferNPUDataSeconds(Model& model, std::vector<NPUData> inputs, int repeats) {
  return medianSeconds(repeats, [&] {
    StatusCode sc = StatusCode::OK;
    model.infer(inputs, sc, 0u);
    return sc;
  });
}

}  // namespace

PYBIND11_MODULE(_nqruntime_testing, m) {
  py::module_::import("nqruntime");
  m.def("ndarray_float", &countingArray<float>);
  m.def("ndarray_int8", &countingArray<int8_t>);
  m.def("ndarray_uint8", &countingArray<uint8_t>);
  m.def("pinned_float", &pinnedOver<float>, py::keep_alive<0, 1>());
  m.def("pinned_uint8", &pinnedOver<uint8_t>, py::keep_alive<0, 1>());
  m.def("empty_pinned_float", &emptyPinned<float>);
  m.def("empty_pinned_uint8", &emptyPinned<uint8_t>);
  m.def("median_infer_seconds", &medianInferSeconds);
  m.def("median_infer_buffer_seconds", &medianInferBufferSeconds);
  m.def("median_infer_npu_data_seconds", &medianInferNPUDataSeconds);
}
