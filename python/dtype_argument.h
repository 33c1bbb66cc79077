#pragma once

// The dtype argument of the bindings that take an element type: whatever
// numpy.dtype() reads (numpy.float32, "float32", numpy.dtype(...)), as a
// numpy user spells it. A descriptor is told by identity: numpy hands out one
// shared descriptor per built-in type in native byte order, and one that is
// byte-swapped or carries metadata is another object.

#include <pybind11/numpy.h>

#include <string>

#include "nqruntime/types.h"

namespace vantorel::python {

namespace py = pybind11;

// numpy.dtype(value); TypeError "<where>: dtype takes <takes>, not <value>"
// when numpy makes no descriptor of it.
py::dtype dtypeArgument(py::handle value, const std::string& where, const std::string& takes);

// The element type of numpy's own descriptor of float32, float16, int8 or
// uint8; DataType::Error for any other descriptor.
DataType builtinDataType(const py::dtype& dtype);

// NqRuntimeError for Model_DtypeMismatched, its second line reading
// "<where>: dtype takes <takes> (numpy's own, ...), not <dtype>".
[[noreturn]] void refuseDtype(const py::dtype& dtype, const std::string& where, const std::string& takes);

// The dtype of the NPUData acquisitions: a DataType member, or what
// numpy.dtype() reads as float32, float16, int8 or uint8 (the refusals as
// above).
DataType npuDataTypeArgument(py::handle value, const std::string& where);

}  // namespace vantorel::python
