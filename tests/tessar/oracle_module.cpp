// Test-only bridge between tessar and numpy: tensors and arrays pass both ways as views
// (shape, byte strides and first-element address kept) and operations are exposed by name.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <stdexcept>

#include "core/tensor_utils.h"
#include "tessar/indexing.h"
#include "tessar/tensor.h"

namespace py = pybind11;
using vantorel::tessar::DType;
using vantorel::tessar::Tensor;
namespace ix = vantorel::tessar::indexing;

namespace {

DType dtypeFromName(const std::string& name) {
  for (int code = 0; code <= 8; ++code) {
    if (name == vantorel::tessar::dtypeName(static_cast<DType>(code))) return static_cast<DType>(code);
  }
  throw std::invalid_argument("unknown dtype " + name);
}

// A tensor over the array's memory that keeps the array alive.
Tensor wrap(py::array arr) {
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

py::object toNumpy(const Tensor& t) {
  if (!t.defined()) return py::none();
  auto* keep = new Tensor(t);
  py::capsule base(keep, [](void* p) { delete static_cast<Tensor*>(p); });
  std::vector<py::ssize_t> shape(t.shape.begin(), t.shape.end());
  std::vector<py::ssize_t> strides(t.strides.begin(), t.strides.end());
  return py::array(py::dtype(vantorel::tessar::dtypeName(t.dtype)), shape, strides, t.firstElement(), base);
}

std::vector<ix::TensorIndex> toIndices(const py::list& terms) {
  std::vector<ix::TensorIndex> out;
  for (const py::handle& h : terms) {
    if (h.is_none()) {
      out.emplace_back(ix::None);
    } else if (h.is(py::ellipsis())) {
      out.emplace_back(ix::Ellipsis);
    } else if (py::isinstance<py::slice>(h)) {
      auto start = h.attr("start"), stop = h.attr("stop");
      std::optional<int64_t> s, e;
      if (!start.is_none()) s = start.cast<int64_t>();
      if (!stop.is_none()) e = stop.cast<int64_t>();
      out.emplace_back(ix::Slice(s, e));
    } else if (py::isinstance<Tensor>(h)) {
      out.emplace_back(h.cast<Tensor>());
    } else {
      out.emplace_back(h.cast<int64_t>());
    }
  }
  return out;
}

std::optional<DType> optDtype(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return dtypeFromName(*name);
}

}  // namespace

PYBIND11_MODULE(tessar_oracle, m) {
  py::class_<Tensor>(m, "Tensor")
      .def(py::init<>())
      .def_property_readonly("shape", [](const Tensor& t) { return t.shape; })
      .def_property_readonly("strides", [](const Tensor& t) { return t.strides; })
      .def_property_readonly("offset", [](const Tensor& t) { return t.offset; })
      .def_property_readonly("dtype", [](const Tensor& t) { return std::string(vantorel::tessar::dtypeName(t.dtype)); })
      .def_property_readonly("storage", [](const Tensor& t) { return reinterpret_cast<uintptr_t>(t.data.ptr); })
      .def_property_readonly("address", [](const Tensor& t) { return reinterpret_cast<uintptr_t>(t.firstElement()); })
      .def_property_readonly("element_size", [](const Tensor& t) { return t.elementSize; })
      .def("defined", &Tensor::defined)
      .def("numpy", &toNumpy)
      .def("is_contiguous", &Tensor::is_contiguous)
      .def("contiguous", &Tensor::contiguous)
      .def("clone", &Tensor::clone)
      .def("to", [](const Tensor& t, std::optional<std::string> d) { return t.to(optDtype(d)); })
      .def("copy_", [](Tensor& t, const Tensor& src) { t.copy_(src); })
      .def("fill_", [](Tensor& t, double v) { t.fill_(v); })
      .def("as_strided",
           [](const Tensor& t, std::vector<int64_t> s, std::vector<int64_t> st) { return t.as_strided(s, st); })
      .def("expand", [](const Tensor& t, std::vector<int64_t> s) { return t.expand(s); })
      .def("view", [](const Tensor& t, std::vector<int64_t> s) { return t.view(s); })
      .def("reshape", [](const Tensor& t, std::vector<int64_t> s) { return t.reshape(s); })
      .def(
          "flatten", [](const Tensor& t, int64_t s, int64_t e) { return t.flatten(s, e); }, py::arg("start") = 0,
          py::arg("end") = -1)
      .def(
          "squeeze", [](const Tensor& t, std::optional<int64_t> d) { return d ? t.squeeze(*d) : t.squeeze(); },
          py::arg("dim") = py::none())
      .def("unsqueeze", &Tensor::unsqueeze)
      .def("transpose", &Tensor::transpose)
      .def("permute", [](const Tensor& t, std::vector<int64_t> d) { return t.permute(d); })
      .def("flip", [](const Tensor& t, std::vector<int64_t> d) { return t.flip(d); })
      .def("index", [](const Tensor& t, const py::list& terms) { return t.index(toIndices(terms)); })
      .def("index_put_",
           [](Tensor& t, const py::list& terms, const Tensor& rhs) { t.index_put_(toIndices(terms), rhs); })
      .def("index_select", &Tensor::index_select)
      .def("select", &Tensor::select)
      .def("slice", [](const Tensor& t, int64_t d, std::optional<int64_t> s, std::optional<int64_t> e) {
        return t.slice(d, s, e);
      });
  m.def("wrap", &wrap, "A tensor over the array's memory (shape and byte strides kept)");
  m.def("raw_view", [](const Tensor& t, std::vector<int64_t> shape, std::vector<int64_t> strides, int64_t offset) {
    Tensor v = t;
    v.shape = shape;
    v.strides = strides;
    v.offset = offset;
    return v;
  });
  m.def("save_tensor",
        [](const Tensor& t, const std::string& path) { return static_cast<int>(vantorel::saveTensor(t, path)); });
  m.def("to_tensor_i32", [](const std::vector<int32_t>& v) { return vantorel::toTensor(v); });
  m.def("to_tensor_f64", [](const std::vector<double>& v) { return vantorel::toTensor(v); });
  m.attr("OK") = static_cast<int>(vantorel::StatusCode::OK);
  m.attr("Model_FailedToSaveTensor") = static_cast<int>(vantorel::StatusCode::Model_FailedToSaveTensor);
}
