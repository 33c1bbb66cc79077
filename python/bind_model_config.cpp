// ModelConfig and the process-wide log level. Refusals come back as False
// with the configuration's own log line; nothing here raises NqRuntimeError.

#include <pybind11/stl.h>

#include "bindings.h"
#include "new_object.h"
#include "nqruntime/api.h"
#include "nqruntime/model_config.h"

namespace vantorel::python {

void registerModelConfig(py::module_& m) {
  // core_ids and clusters hand out copies: elements referring into the
  // configuration would dangle once a setter replaces the list.
  py::class_<ModelConfig> cls(m, "ModelConfig");
  defConstructor<ModelConfig>(cls);
  defConstructor<ModelConfig, int>(cls);
  cls.def("set_auto_core_mode", &ModelConfig::setAutoCoreMode)
      .def("set_single_core_mode", py::overload_cast<int>(&ModelConfig::setSingleCoreMode))
      .def("set_single_core_mode", py::overload_cast<std::vector<CoreId>>(&ModelConfig::setSingleCoreMode))
      .def("set_multi_core_mode", &ModelConfig::setMultiCoreMode)
      .def("set_global_core_mode", &ModelConfig::setGlobalCoreMode)
      .def("set_global4_core_mode", &ModelConfig::setGlobal4CoreMode)
      .def("set_global8_core_mode", &ModelConfig::setGlobal8CoreMode)
      .def("get_core_mode", &ModelConfig::getCoreMode)
      .def("get_core_allocation_policy", &ModelConfig::getCoreAllocationPolicy)
      .def("get_num_cores", &ModelConfig::getNumCores)
      .def("force_single_npu_bundle", &ModelConfig::forceSingleNPUBundle)
      .def("get_forced_npu_bundle_index", &ModelConfig::getForcedNPUBundleIndex)
      .def("set_async_pipeline_enabled", &ModelConfig::setAsyncPipelineEnabled)
      .def("get_async_pipeline_enabled", &ModelConfig::getAsyncPipelineEnabled)
      .def("set_activation_slots", &ModelConfig::setActivationSlots)
      .def("get_activation_slots", &ModelConfig::getActivationSlots)
      .def_property_readonly("core_ids", [](const ModelConfig& c) { return c.getCoreIds(); })
      .def_property_readonly("clusters", [](const ModelConfig& c) { return c.getClusters(); });
}

void registerSetLogLevel(py::module_& m) { m.def("set_log_level", &setLogLevel); }

}  // namespace vantorel::python
