/*
 * Turns a binding's dtype argument into a runtime DataType. numpy.dtype() reads the value, and the
 * descriptor it yields is matched by identity against numpy's shared descriptors of four built-in
 * types. Anything unmatched is refused with Model_DtypeMismatched. npuDataTypeArgument runs these
 * steps in that order, and a DataType member skips them all.
 */
#include "dtype_argument.h"

#include "runtime_error.h"

namespace vantorel::python {

namespace {

constexpr const char* kNpuDataTypes = "a DataType or float32, float16, int8 or uint8";

// Numpy's shared descriptor of a built-in type, compared by identity only.
bool isBuiltinDescriptor(const py::dtype& dtype, int typeNumber) {
  auto& api = py::detail::npy_api::get();
  // Only the address is compared, so the new reference returned here is dropped at once; a null
  // return carries numpy's own Python error out.
  PyObject* descriptor = api.PyArray_DescrFromType_(typeNumber);
  if (descriptor == nullptr) throw py::error_already_set();
  Py_DECREF(descriptor);
  return dtype.ptr() == descriptor;
}

}  // namespace

py::dtype dtypeArgument(py::handle value, const std::string& where, const std::string& takes) {
  try {
    return py::dtype::from_args(py::reinterpret_borrow<py::object>(value));
  } catch (py::error_already_set& error) {
    // Errors outside Exception, such as KeyboardInterrupt, propagate as they are; any other
    // failure of numpy.dtype() becomes the TypeError below.
    if (!error.matches(PyExc_Exception)) throw;
  }
  throw py::type_error(where + ": dtype takes " + takes + ", not " + py::repr(value).cast<std::string>());
}

DataType builtinDataType(const py::dtype& dtype) {
  // Numpy's type numbers: NPY_FLOAT, NPY_HALF, NPY_BYTE, NPY_UBYTE.
  constexpr struct {
    int number;
    DataType type;
  } kBuiltins[] = {{11, DataType::Float32}, {23, DataType::Float16}, {1, DataType::Int8}, {2, DataType::Uint8}};
  // The first identity match wins; a byte-swapped float32, for one, matches no entry and yields
  // DataType::Error.
  for (const auto& builtin : kBuiltins) {
    if (isBuiltinDescriptor(dtype, builtin.number)) return builtin.type;
  }
  return DataType::Error;
}

void refuseDtype(const py::dtype& dtype, const std::string& where, const std::string& takes) {
  throw NqRuntimeError(StatusCode::Model_DtypeMismatched,
                       where + ": dtype takes " + takes + " (numpy's own, in native byte order, without metadata), not " +
                           py::repr(dtype).cast<std::string>());
}

DataType npuDataTypeArgument(py::handle value, const std::string& where) {
  if (py::isinstance<DataType>(value)) return value.cast<DataType>();
  const py::dtype dtype = dtypeArgument(value, where, kNpuDataTypes);
  const DataType type = builtinDataType(dtype);
  if (type == DataType::Error) refuseDtype(dtype, where, kNpuDataTypes);
  return type;
}

}  // namespace vantorel::python
