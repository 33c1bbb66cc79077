// Accelerator: three constructors over Accelerator::create, pinned memory (of
// a dtype as numpy spells it) and the device name. Opening a device and
// allocating pinned memory may block on the device, so both run without the
// interpreter lock.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "bindings.h"
#include "dtype_argument.h"
#include "nqruntime/accelerator.h"
#include "owned_init.h"
#include "runtime_error.h"

namespace vantorel::python {

namespace {

template <typename Create>
std::unique_ptr<Accelerator> openAccelerator(Create create) {
  StatusCode sc = StatusCode::OK;
  std::unique_ptr<Accelerator> accelerator = withoutGil([&] { return create(sc); });
  throwIfFailed(sc);
  return accelerator;
}

template <typename T>
py::object allocatePinned(Accelerator& accelerator, const std::vector<int64_t>& shape) {
  StatusCode sc = StatusCode::OK;
  PinnedMemory<T> memory = withoutGil([&] { return accelerator.template allocatePinnedMemory<T>(shape, sc); });
  throwIfFailed(sc);
  return py::cast(std::move(memory));
}

}  // namespace

void registerAccelerator(py::module_& m) {
  // The constructors adopt what they open (owned_init.h).
  py::class_<Accelerator>(m, "Accelerator")
      .def(
          "__init__",
          [](py::detail::value_and_holder& v_h) {
            adoptInstance(v_h, openAccelerator([](StatusCode& sc) { return Accelerator::create(sc); }));
          },
          py::detail::is_new_style_constructor())
      .def(
          "__init__",
          [](py::detail::value_and_holder& v_h, int devNo) {
            adoptInstance(v_h, openAccelerator([devNo](StatusCode& sc) { return Accelerator::create(devNo, sc); }));
          },
          py::detail::is_new_style_constructor())
      .def(
          "__init__",
          [](py::detail::value_and_holder& v_h, const std::string& deviceName, int devNo) {
            adoptInstance(v_h, openAccelerator([&deviceName, devNo](StatusCode& sc) {
                            return Accelerator::create(deviceName, devNo, sc);
                          }));
          },
          py::detail::is_new_style_constructor(), py::arg("device_name"), py::arg("dev_no") = 0)
      // The buffer lives in the accelerator's device memory: its handle keeps
      // the accelerator alive, and with it any view of the buffer.
      .def(
          "allocate_pinned_memory",
          [](Accelerator& accelerator, const std::vector<int64_t>& shape, const py::object& dtype) -> py::object {
            constexpr const char* kWhere = "Accelerator.allocate_pinned_memory";
            constexpr const char* kTakes = "float32 or uint8";
            const py::dtype descriptor = dtypeArgument(dtype, kWhere, kTakes);
            const DataType type = builtinDataType(descriptor);
            if (type == DataType::Float32) return allocatePinned<float>(accelerator, shape);
            if (type == DataType::Uint8) return allocatePinned<uint8_t>(accelerator, shape);
            refuseDtype(descriptor, kWhere, kTakes);
          },
          py::arg("shape"), py::arg("dtype"), py::keep_alive<0, 1>())
      .def("get_device_name", &Accelerator::getDeviceName);
}

}  // namespace vantorel::python
