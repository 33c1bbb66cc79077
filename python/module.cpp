// The nqruntime extension module: the version submodule, then every enum,
// class and function in one fixed order, then the exception.

#include <pybind11/pybind11.h>

#include "bindings.h"
#include "nqruntime/api.h"
#include "runtime_error.h"

namespace vantorel::python {

namespace {

PyObject* g_nqRuntimeErrorType = nullptr;

void registerVersion(py::module_& m) {
  py::module_ version = m.def_submodule("version");
  version.attr("__version__") = getNqRuntimeVersion();
  version.attr("__git_version__") = getNqRuntimeGitVersion();
  version.attr("__vendor__") = getNqRuntimeVendor();
  version.attr("__product__") = getNqRuntimeProduct();
}

}  // namespace

void registerNqRuntimeError(py::module_& m) {
  // pybind11 makes the class once per process; its translator serves every module.
  py::exception<NqRuntimeError>& type = py::register_exception<NqRuntimeError>(m, "NqRuntimeError", PyExc_RuntimeError);
  g_nqRuntimeErrorType = type.ptr();
}

PyObject* nqRuntimeErrorType() { return g_nqRuntimeErrorType; }

}  // namespace vantorel::python

PYBIND11_MODULE(nqruntime, m) {
  using namespace vantorel::python;
  registerVersion(m);
  registerCluster(m);
  registerCore(m);
  registerCoreAllocationPolicy(m);
  registerScale(m);
  registerCoreId(m);
  registerBuffer(m);
  registerCoreMode(m);
  registerBufferInfo(m);
  registerModelConfig(m);
  registerLogLevel(m);
  registerSetLogLevel(m);
  registerCacheType(m);
  registerCacheInfo(m);
  registerDataType(m);
  registerBatchParam(m);
  registerTracingFunctions(m);
  registerDeviceListings(m);
  registerAccelerator(m);
  registerNDArrays(m);
  registerPinnedMemory(m);
  registerNPUData(m);
  registerFutures(m);
  registerModel(m);
  registerModelVariantHandle(m);
  registerNqRuntimeError(m);
}
