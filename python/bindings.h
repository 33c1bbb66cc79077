#pragma once

// The registration steps of the module, one function per slot of its fixed
// order (module.cpp calls them in that order), grouped by the file that
// defines them.

#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vantorel::python {

namespace py = pybind11;

// A path argument, refused with ValueError (as Python's own file functions
// refuse it) when it holds a NUL: the runtime would read the path only up to
// it and so reach another file.
inline const std::string& pathArgument(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
  return path;
}

// Runs `body` without the interpreter lock, for calls that may block on the
// device or on other threads (creation, launch, dispose, requests, buffers).
// A model keeps its own dispose from freeing what calls of other threads
// still use, so nothing here needs a lock of its own.
//
// The lock is taken back in normal flow, never by a destructor: while the
// interpreter finalizes, taking it ends this thread with a forced unwind,
// which aborts the process if it leaves a destructor (noexcept). The forced
// unwind passes on untouched, with the thread ending and the lock not ours.
template <typename Body>
auto withoutGil(Body body) -> decltype(body()) {
  using Result = decltype(body());
  PyThreadState* const state = PyEval_SaveThread();
  std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
  try {
    if constexpr (std::is_void_v<Result>) {
      body();
    } else {
      result.emplace(body());
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    PyEval_RestoreThread(state);
    throw;
  }
  PyEval_RestoreThread(state);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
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
