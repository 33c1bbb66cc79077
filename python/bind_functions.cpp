// Trace recording and device listings. None reports a status; failures show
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
  m.def(
      "start_tracing_events", [](const std::string& path) { return startTracingEvents(path.c_str()); },
      py::call_guard<py::gil_scoped_release>());
  m.def("stop_tracing_events", &stopTracingEvents, py::call_guard<py::gil_scoped_release>());
}

void registerDeviceListings(py::module_& m) {
  m.def("get_available_devices", &getAvailableDevices, py::call_guard<py::gil_scoped_release>());
  m.def("get_available_device_numbers", py::overload_cast<>(&getAvailableDeviceNumbers),
        py::call_guard<py::gil_scoped_release>());
  m.def("get_available_device_numbers", py::overload_cast<const std::string&>(&getAvailableDeviceNumbers),
        py::arg("device_name"), py::call_guard<py::gil_scoped_release>());
}

}  // namespace vantorel::python
