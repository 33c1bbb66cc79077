// Test-only bridge between host layers and numpy: a layer record from its
// description text, and its run on numpy arrays of any element type.

#include <nlohmann/json.hpp>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "../tessar/numpy_bridge.h"
#include "cpuops/host_work.h"
#include "cpuops/op_desc.h"
#include "nqruntime/status_code.h"

namespace py = pybind11;
using vantorel::OpDesc;
using vantorel::StatusCode;

PYBIND11_MODULE(cpuops_oracle, m) {
  py::class_<OpDesc>(m, "Layer")
      .def_property_readonly("layer_type", [](const OpDesc& d) { return d.layerType; })
      .def_property_readonly("constant", [](const OpDesc& d) { return numpy_bridge::toNumpy(d.constant); })
      .def_property_readonly("constant2", [](const OpDesc& d) { return numpy_bridge::toNumpy(d.constant2); });
  // (status name, layer or None); the JSON library's errors are raised.
  m.def(
      "construct",
      [](const std::string& text, int defaultBundle) {
        StatusCode status = StatusCode::InternalError;
        auto layer = std::make_unique<OpDesc>(nlohmann::json::parse(text), defaultBundle, &status);
        py::object handle = status == StatusCode::OK ? py::cast(std::move(layer)) : py::none();
        return py::make_tuple(vantorel::statusCodeToString(status), handle);
      },
      py::arg("json_text"), py::arg("default_bundle") = 0);
  // (status name, result array or None).
  m.def("run", [](const OpDesc& layer, const std::vector<py::array>& arrays) {
    std::vector<vantorel::tessar::Tensor> inputs;
    for (const py::array& array : arrays) inputs.push_back(numpy_bridge::wrap(array));
    StatusCode status = StatusCode::InternalError;
    const vantorel::tessar::Tensor result = layer.runCPU(inputs, &status);
    return py::make_tuple(vantorel::statusCodeToString(status), numpy_bridge::toNumpy(result));
  });
  // The same as the one host layer of a request, within a request's bounds.
  m.def("run_in_request", [](const OpDesc& layer, const std::vector<py::array>& arrays) {
    std::vector<vantorel::tessar::Tensor> inputs;
    for (const py::array& array : arrays) inputs.push_back(numpy_bridge::wrap(array));
    StatusCode status = StatusCode::InternalError;
    vantorel::HostWork work(vantorel::hostRequestBounds());
    const vantorel::HostWork::Scope scope(work);
    const vantorel::tessar::Tensor result = layer.runCPU(inputs, &status);
    return py::make_tuple(vantorel::statusCodeToString(status), numpy_bridge::toNumpy(result));
  });
}
