// Trace recording, the model summary and device listings. None reports a status; failures show
// in the result and the runtime's log. All may touch files or devices, so
// they run without the interpreter lock.

#include <pybind11/stl.h>

#include <string>

#include "bindings.h"
#include "nqruntime/accelerator.h"
#include "nqruntime/api.h"

namespace vantorel::python {

void registerTracingFunctions(py::module_& m) {
  // A std::string parameter refuses None, which would reach the recorder as a null path.
  m.def("start_tracing_events", [](const std::string& path) {
    const char* file = pathArgument(path).c_str();
    return withoutGil([&] { return startTracingEvents(file); });
  });
  m.def("stop_tracing_events", [] { return withoutGil([] { return stopTracingEvents(); }); });
  // Registered here for the module's order; a large model file loads slowly,
  // so other Python threads run meanwhile. None is refused as for the path above.
  m.def("get_model_summary", [](const std::string& path) {
    const std::string& file = pathArgument(path);
    return withoutGil([&] { return getModelSummary(file); });
  });
}

void registerDeviceListings(py::module_& m) {
  m.def("get_available_devices", [] { return withoutGil([] { return getAvailableDevices(); }); });
  m.def("get_available_device_numbers", [] { return withoutGil([] { return getAvailableDeviceNumbers(); }); });
  m.def(
      "get_available_device_numbers",
      [](const std::string& deviceName) { return withoutGil([&] { return getAvailableDeviceNumbers(deviceName); }); },
      py::arg("device_name"));
}

}  // namespace vantorel::python
