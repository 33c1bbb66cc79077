#pragma once

// The registration steps of the module, one function per slot of its fixed
// order (module.cpp calls them in that order), grouped by the file that
// defines them.

#include <pybind11/pybind11.h>

#include <string>

#include "gil_released.h"

namespace vantorel::python {

namespace py = pybind11;

// A path argument, refused with ValueError (as Python's own file functions
// refuse it) when it holds a NUL: the runtime would read the path only up to
// it and so reach another file.
inline const std::string& pathArgument(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
  return path;
}

// bind_enums.cpp
void registerCluster(py::module_& m);
void registerCore(py::module_& m);
void registerCoreAllocationPolicy(py::module_& m);
void registerCoreMode(py::module_& m);
void registerLogLevel(py::module_& m);
void registerCacheType(py::module_& m);
void registerDataType(py::module_& m);

// bind_value_types.cpp
void registerScale(py::module_& m);
void registerCoreId(py::module_& m);
void registerBuffer(py::module_& m);
void registerBufferInfo(py::module_& m);
void registerCacheInfo(py::module_& m);
void registerBatchParam(py::module_& m);

// bind_model_config.cpp
void registerModelConfig(py::module_& m);
void registerSetLogLevel(py::module_& m);

// bind_functions.cpp
void registerTracingFunctions(py::module_& m);
void registerDeviceListings(py::module_& m);

// bind_accelerator.cpp
void registerAccelerator(py::module_& m);

// bind_arrays.cpp
void registerNDArrays(py::module_& m);
void registerPinnedMemory(py::module_& m);
void registerNPUData(py::module_& m);

// bind_future.cpp
void registerFutures(py::module_& m);

// bind_model.cpp
void registerModel(py::module_& m);

// bind_variant_handle.cpp
void registerModelVariantHandle(py::module_& m);

// module.cpp
void registerNqRuntimeError(py::module_& m);
// The Python class of NqRuntimeError, once registered (for code that must
// set the Python error itself, such as the buffer callbacks).
PyObject* nqRuntimeErrorType();

}  // namespace vantorel::python
