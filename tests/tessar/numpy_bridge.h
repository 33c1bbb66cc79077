#pragma once

// Tensors and numpy arrays as views of each other (shape, byte strides and
// first-element address kept), for the test-only oracle modules.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessar/tensor.h"

namespace numpy_bridge {

namespace py = pybind11;
using vantorel::tessar::DType;
using vantorel::tessar::Tensor;

inline DType dtypeFromName(const std::string& name) {
  for (int code = 0; code <= 8; ++code) {
    if (name == vantorel::tessar::dtypeName(static_cast<DType>(code))) return static_cast<DType>(code);
  }
  throw std::invalid_argument("unknown dtype " + name);
}

// A tensor over the array's memory that keeps the array alive.
inline Tensor wrap(py::array arr) {
  const DType dtype = dtypeFromName(py::str(arr.dtype().attr("name")));
  std::vector<int64_t> shape(arr.shape(), arr.shape() + arr.ndim());
  std::vector<int64_t> strides(arr.strides(), arr.strides() + arr.ndim());
  Tensor t;
  t.data.ptr = const_cast<void*>(arr.data());
  t.data.owner = std::shared_ptr<void>(new py::object(arr), [](void* p) {
    py::gil_scoped_acquire gil;
    delete static_cast<py::object*>(p);
  });
  t.shape = shape;
  t.strides = strides;
  t.offset = 0;
  t.dtype = dtype;
  t.elementSize = vantorel::tessar::elementSize(dtype);
  return t;
}

// An array over the tensor's memory that keeps the tensor alive; None for the undefined tensor.
inline py::object toNumpy(const Tensor& t) {
  if (!t.defined()) return py::none();
  auto* keep = new Tensor(t);
  py::capsule base(keep, [](void* p) { delete static_cast<Tensor*>(p); });
  std::vector<py::ssize_t> shape(t.shape.begin(), t.shape.end());
  std::vector<py::ssize_t> strides(t.strides.begin(), t.strides.end());
  return py::array(py::dtype(vantorel::tessar::dtypeName(t.dtype)), shape, strides, t.firstElement(), base);
}

}  // namespace numpy_bridge
