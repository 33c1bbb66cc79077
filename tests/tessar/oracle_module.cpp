// Test-only bridge between tessar and numpy: tensors and arrays pass both ways as views
// (shape, byte strides and first-element address kept) and operations are exposed by name.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <map>
#include <stdexcept>

#include "core/tensor_utils.h"
#include "numpy_bridge.h"
#include "tessar/free_functions.h"
#include "tessar/functional.h"
#include "tessar/indexing.h"
#include "tessar/tensor.h"

namespace py = pybind11;
using vantorel::tessar::DType;
using vantorel::tessar::Tensor;
namespace ix = vantorel::tessar::indexing;

namespace {

using numpy_bridge::dtypeFromName;
using numpy_bridge::toNumpy;
using numpy_bridge::wrap;

// Turns a Python list of index terms into the library's index terms, keeping their order. Each
// term is tested in a fixed order: None, Ellipsis, slice, Tensor, then anything else is cast to
// int64_t. A term that cannot be cast (for example a string) raises a pybind11 cast error.
std::vector<ix::TensorIndex> toIndices(const py::list& terms) {
  std::vector<ix::TensorIndex> out;
  for (const py::handle& h : terms) {
    // None is checked first because a None term has no attributes to test against the later cases.
    if (h.is_none()) {
      out.emplace_back(ix::None);
    } else if (h.is(py::ellipsis())) {
      out.emplace_back(ix::Ellipsis);
    } else if (py::isinstance<py::slice>(h)) {
      // Only start and stop are read; a slice step is never looked at. So x[1:] becomes Slice(1,
      // nullopt), and x[::2] becomes Slice(nullopt, nullopt).
      auto start = h.attr("start"), stop = h.attr("stop");
      std::optional<int64_t> s, e;
      if (!start.is_none()) s = start.cast<int64_t>();
      if (!stop.is_none()) e = stop.cast<int64_t>();
      out.emplace_back(ix::Slice(s, e));
    } else if (py::isinstance<Tensor>(h)) {
      // Tensors are tested before the integer fallback so that an index tensor is passed through
      // instead of being cast.
      out.emplace_back(h.cast<Tensor>());
    } else {
      out.emplace_back(h.cast<int64_t>());
    }
  }
  return out;
}

// No name gives nullopt, which Tensor::to receives as is. Otherwise the name must be one
// dtypeFromName knows, or invalid_argument is thrown.
std::optional<DType> optDtype(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return dtypeFromName(*name);
}

namespace tt = vantorel::tessar;
namespace fn = vantorel::tessar::nn::functional;

// Looks up an operation by name in a table of const, argument-free Tensor member functions and
// calls it on t. The table is static, so it is built once, on the first call. The member-pointer
// type picks the unary overload of operator- for "negate".
Tensor unary(const Tensor& t, const std::string& name) {
  static const std::map<std::string, Tensor (Tensor::*)() const> ops = {{"negate", &Tensor::operator- },
                                                                         {"bitwise_not", &Tensor::bitwise_not},
                                                                         {"abs", &Tensor::abs},
                                                                         {"erf", &Tensor::erf},
                                                                         {"exp", &Tensor::exp},
                                                                         {"hardswish", &Tensor::hardswish},
                                                                         {"log", &Tensor::log},
                                                                         {"logical_not", &Tensor::logical_not},
                                                                         {"sigmoid", &Tensor::sigmoid},
                                                                         {"sqrt", &Tensor::sqrt},
                                                                         {"square", &Tensor::square},
                                                                         {"tanh", &Tensor::tanh},
                                                                         {"relu", &Tensor::relu}};
  const auto it = ops.find(name);
  // pybind11 turns invalid_argument into a Python ValueError, so a misspelled name shows up as a
  // test error.
  if (it == ops.end()) throw std::invalid_argument("unknown unary operator " + name);
  return (t.*(it->second))();
}

// The right operand as the methods take it: a tensor, a Python int (C++ int) or a float (double).
Tensor binary(const Tensor& t, const std::string& name, const py::object& other) {
  // The operand's Python type decides the form. Because Python bool is a subclass of int, True is
  // taken as the int 1.
  const bool isTensor = py::isinstance<Tensor>(other);
  const bool isInt = !isTensor && py::isinstance<py::int_>(other);
  const Tensor o = isTensor ? other.cast<Tensor>() : Tensor();
  // A Python int outside the C++ int range raises a cast error here, before any operator is
  // chosen.
  const int i = isInt ? other.cast<int>() : 0;
  // Anything that is neither a Tensor nor an int must be convertible to float. Otherwise the cast
  // fails here.
  const double d = !isTensor && !isInt ? other.cast<double>() : 0.0;
  // Calls only the callable that matches the operand's form. So a `none` entry throws only when
  // that form was actually given.
  auto pick = [&](auto byTensor, auto byInt, auto byDouble) -> Tensor {
    if (isTensor) return byTensor(o);
    if (isInt) return byInt(i);
    return byDouble(d);
  };
  // A generic lambda, so it fits any of the three slots, and it always throws.
  auto none = [&](auto) -> Tensor { throw std::invalid_argument("operand form not offered for " + name); };
  // Each operator lists which forms it offers. The first lambda takes `auto` so that it binds to
  // the Tensor operand.
  if (name == "+")
    return pick([&](auto v) { return t + v; }, [&](int v) { return t + v; }, [&](double v) { return t + v; });
  if (name == "-") return pick([&](auto v) { return t - v; }, [&](int v) { return t - v; }, none);
  if (name == "*")
    return pick([&](auto v) { return t * v; }, [&](int v) { return t * v; }, [&](double v) { return t * v; });
  // Division rejects an int operand. For example, t.binary("/", 2) throws, while t.binary("/",
  // 2.0) divides.
  if (name == "/") return pick([&](auto v) { return t / v; }, none, [&](double v) { return t / v; });
  if (name == "<")
    return pick([&](auto v) { return t < v; }, [&](int v) { return t < v; }, [&](double v) { return t < v; });
  // "<=" accepts only a float operand; a tensor or int right-hand side throws.
  if (name == "<=") return pick(none, none, [&](double v) { return t <= v; });
  if (name == ">") return pick([&](auto v) { return t > v; }, none, [&](double v) { return t > v; });
  if (name == ">=") return pick([&](auto v) { return t >= v; }, none, [&](double v) { return t >= v; });
  // The operators from here down take only a tensor operand, except clamp_min and clamp_max, which
  // take only a float.
  if (name == "==") return pick([&](auto v) { return t == v; }, none, none);
  if (name == "&") return pick([&](auto v) { return t & v; }, none, none);
  if (name == "logical_and") return pick([&](auto v) { return t.logical_and(v); }, none, none);
  if (name == "logical_or") return pick([&](auto v) { return t.logical_or(v); }, none, none);
  if (name == "logical_xor") return pick([&](auto v) { return t.logical_xor(v); }, none, none);
  if (name == "maximum") return pick([&](auto v) { return t.maximum(v); }, none, none);
  if (name == "clamp_min") return pick(none, none, [&](double v) { return t.clamp_min(v); });
  if (name == "clamp_max") return pick(none, none, [&](double v) { return t.clamp_max(v); });
  if (name == "fmod") return pick([&](auto v) { return t.fmod(v); }, none, none);
  if (name == "remainder") return pick([&](auto v) { return t.remainder(v); }, none, none);
  // pow accepts a tensor or an int exponent, but not a float one.
  if (name == "pow") return pick([&](auto v) { return t.pow(v); }, [&](int v) { return t.pow(v); }, none);
  throw std::invalid_argument("unknown binary operator " + name);
}

// Converts a C++ pair of tensors, such as values and indices, into a Python 2-tuple. Each element
// is converted through the registered Tensor class.
py::tuple pair(const std::tuple<Tensor, Tensor>& p) { return py::make_tuple(std::get<0>(p), std::get<1>(p)); }

// Python None becomes a default-constructed Tensor. Any other object must be a registered Tensor.
Tensor optionalTensor(const py::object& o) { return o.is_none() ? Tensor() : o.cast<Tensor>(); }

}  // namespace

// Defines the tessar_oracle module: the Tensor class with its properties and methods, then free
// functions and status codes. "storage" is the base data pointer and "address" is the first
// element's address. Tests can compare the two across views to check aliasing and offsets.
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
      .def("unary", &unary)
      .def("binary", &binary)
      .def("is_dense", &Tensor::isDense)
      .def(
          "sum",
          [](const Tensor& t, const py::object& dims, bool keepdim) {
            // With no dims the whole tensor is reduced and keepdim is ignored. A single int
            // reduces one dimension, and any other sequence is cast to a list of dimensions.
            if (dims.is_none()) return t.sum();
            if (py::isinstance<py::int_>(dims)) return t.sum(dims.cast<int64_t>(), keepdim);
            return t.sum(dims.cast<std::vector<int64_t>>(), keepdim);
          },
          py::arg("dims") = py::none(), py::arg("keepdim") = false)
      .def(
          "mean",
          [](const Tensor& t, const py::object& dims, bool keepdim) {
            // Same dispatch as sum: None reduces everything, an int reduces one dimension, and a
            // sequence reduces several.
            if (dims.is_none()) return t.mean();
            if (py::isinstance<py::int_>(dims)) return t.mean(dims.cast<int64_t>(), keepdim);
            return t.mean(dims.cast<std::vector<int64_t>>(), keepdim);
          },
          py::arg("dims") = py::none(), py::arg("keepdim") = false)
      .def(
          "prod",
          [](const Tensor& t, std::optional<int64_t> d, bool keepdim) { return d ? t.prod(*d, keepdim) : t.prod(); },
          py::arg("dim") = py::none(), py::arg("keepdim") = false)
      .def("max_all", [](const Tensor& t) { return t.max(); })
      .def("min_all", [](const Tensor& t) { return t.min(); })
      .def("max_dim", [](const Tensor& t, int64_t d, bool keepdim) { return pair(t.max(d, keepdim)); })
      .def("min_dim", [](const Tensor& t, int64_t d, bool keepdim) { return pair(t.min(d, keepdim)); })
      .def("argmax", &Tensor::argmax)
      .def("cumsum", &Tensor::cumsum)
      .def("clamp", [](const Tensor& t, const Tensor& lo, const Tensor& hi) { return t.clamp(lo, hi); })
      .def("clamp_scalars", [](const Tensor& t, double lo, double hi) { return t.clamp(lo, hi); })
      .def("gather", &Tensor::gather)
      .def("masked_fill_", [](Tensor& t, const Tensor& m, double v) { t.masked_fill_(m, v); })
      .def("masked_scatter_", [](Tensor& t, const Tensor& m, const Tensor& s) { t.masked_scatter_(m, s); })
      .def("masked_select", &Tensor::masked_select)
      .def("nonzero", &Tensor::nonzero)
      .def("where", &Tensor::where)
      .def("matmul", &Tensor::matmul)
      .def("sort", [](const Tensor& t, int64_t d, bool desc) { return pair(t.sort(d, desc)); })
      .def("topk", [](const Tensor& t, int64_t k, int64_t d, bool largest,
                      bool sorted) { return pair(t.topk(k, d, largest, sorted)); })
      .def("repeat", [](const Tensor& t, std::vector<int64_t> r) { return t.repeat(r); })
      .def("slice", [](const Tensor& t, int64_t d, std::optional<int64_t> s, std::optional<int64_t> e) {
        // None for start or end is passed on as an open bound.
        return t.slice(d, s, e);
      });
  // Takes two dtype names and returns the promoted type's name, so Python can compare it with
  // numpy's promotion.
  m.def("promote_types", [](const std::string& a, const std::string& b) {
    return std::string(tt::dtypeName(tt::promoteTypes(dtypeFromName(a), dtypeFromName(b))));
  });
  // The dtype is given by name and resolved with dtypeFromName.
  m.def("zeros", [](std::vector<int64_t> s, const std::string& d) { return tt::zeros(s, dtypeFromName(d)); });
  // The fill value is received as a single-precision float and no dtype is passed.
  m.def("full", [](std::vector<int64_t> s, float v) { return tt::full(s, v); });
  m.def("arange", &tt::arange);
  m.def("cat", [](const std::vector<Tensor>& ts, int64_t d) { return tt::cat(ts, d); });
  m.def("stack", [](const std::vector<Tensor>& ts, int64_t d) { return tt::stack(ts, d); });
  m.def("split", [](const Tensor& t, std::vector<int64_t> sizes, int64_t d) { return tt::split(t, sizes, d); });
  m.def("constant_pad_nd",
        [](const Tensor& t, std::vector<int64_t> pad, double v) { return tt::constant_pad_nd(t, pad, v); });
  // Computes int minus tensor. This is the reflected subtraction that binary, with the tensor
  // always on the left, cannot express.
  m.def("rsub", [](int v, const Tensor& t) { return v - t; });
  // Weight and bias may be None; they are then passed as default-constructed tensors.
  m.def("layer_norm", [](const Tensor& x, std::vector<int64_t> shape, double eps, py::object w, py::object b) {
    fn::LayerNormFuncOptions o(shape);
    o.eps = eps;
    o.weight = optionalTensor(w);
    o.bias = optionalTensor(b);
    return fn::layer_norm(x, o);
  });
  // Builds group-norm options from the group count and eps; weight and bias may be None, as for
  // layer_norm.
  m.def("group_norm", [](const Tensor& x, int64_t groups, double eps, py::object w, py::object b) {
    fn::GroupNormFuncOptions o;
    o.num_groups = groups;
    o.eps = eps;
    o.weight = optionalTensor(w);
    o.bias = optionalTensor(b);
    return fn::group_norm(x, o);
  });
  // Instance norm takes only eps plus optional weight and bias.
  m.def("instance_norm", [](const Tensor& x, double eps, py::object w, py::object b) {
    fn::InstanceNormFuncOptions o;
    o.eps = eps;
    o.weight = optionalTensor(w);
    o.bias = optionalTensor(b);
    return fn::instance_norm(x, o);
  });
  // mode arrives as a plain int and is cast straight to the enum. Callers must use the enum's
  // numeric values.
  m.def("interpolate", [](const Tensor& x, std::vector<int64_t> size, int mode) {
    fn::InterpolateFuncOptions o;
    o.size = size;
    o.mode = static_cast<vantorel::tessar::enumtype::Mode>(mode);
    return fn::interpolate(x, o);
  });
  m.def("avg_pool2d", [](const Tensor& x, std::vector<int64_t> kernel, std::vector<int64_t> stride) {
    fn::AvgPool2dFuncOptions o;
    // Kernel and stride lists are converted to two-element ExpandingArray values.
    o.kernel_size = tt::ExpandingArray<2, int64_t>(kernel);
    o.stride = tt::ExpandingArray<2, int64_t>(stride);
    return fn::avg_pool2d(x, o);
  });
  m.def("softmax", &fn::softmax);
  m.def("softplus", &fn::softplus);
  m.def("pad", [](const Tensor& x, std::vector<int64_t> amounts, double v) {
    fn::PadFuncOptions o;
    // Padding amounts are converted to a four-element ExpandingArray; v is the constant fill
    // value.
    o.pad = tt::ExpandingArray<4, int64_t>(amounts);
    o.value = v;
    return fn::pad(x, o);
  });
  // Exposes the numpy-to-tensor direction; Tensor.numpy gives the reverse.
  m.def("wrap", &wrap, "A tensor over the array's memory (shape and byte strides kept)");
  // Copies the tensor, which shares its data handle, then overwrites shape, strides and offset.
  // Nothing here checks them against the storage, so tests can build any view over the same
  // memory.
  m.def("raw_view", [](const Tensor& t, std::vector<int64_t> shape, std::vector<int64_t> strides, int64_t offset) {
    Tensor v = t;
    v.shape = shape;
    v.strides = strides;
    v.offset = offset;
    return v;
  });
  // Returns the StatusCode as an int, to compare with the module attributes OK and
  // Model_FailedToSaveTensor.
  m.def("save_tensor",
        [](const Tensor& t, const std::string& path) { return static_cast<int>(vantorel::saveTensor(t, path)); });
  // Lists of Python ints and floats become int32 and double tensors through the two toTensor
  // overloads.
  m.def("to_tensor_i32", [](const std::vector<int32_t>& v) { return vantorel::toTensor(v); });
  m.def("to_tensor_f64", [](const std::vector<double>& v) { return vantorel::toTensor(v); });
  // Status codes exported as plain ints, matching the int returned by save_tensor.
  m.attr("OK") = static_cast<int>(vantorel::StatusCode::OK);
  m.attr("Model_FailedToSaveTensor") = static_cast<int>(vantorel::StatusCode::Model_FailedToSaveTensor);
}
