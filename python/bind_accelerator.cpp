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
#include "new_object.h"
#include "nqruntime/accelerator.h"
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

// The buffer lives in the accelerator's device memory: its handle keeps the
// accelerator alive, and with it any view of the buffer. A handle that cannot
// be made or kept so gives the buffer back.
template <typename T>
py::object allocatePinned(Accelerator& accelerator, const std::vector<int64_t>& shape) {
  StatusCode sc = StatusCode::OK;
  PinnedMemory<T> memory = withoutGil([&] { return accelerator.template allocatePinnedMemory<T>(shape, sc); });
  throwIfFailed(sc);
  py::object made = newObject(std::move(memory));
  keepAlive(made, py::cast(&accelerator, py::return_value_policy::reference));
  return made;
}

}  // namespace

void registerAccelerator(py::module_& m) {
  py::class_<Accelerator> cls(m, "Accelerator");
  defInit<Accelerator>(cls, [] { return openAccelerator([](StatusCode& sc) { return Accelerator::create(sc); }); });
  defInit<Accelerator, int>(cls, [](int devNo) {
    return openAccelerator([devNo](StatusCode& sc) { return Accelerator::create(devNo, sc); });
  });
  defInit<Accelerator, const std::string&, int>(
      cls,
      [](const std::string& deviceName, int devNo) {
        return openAccelerator(
            [&deviceName, devNo](StatusCode& sc) { return Accelerator::create(deviceName, devNo, sc); });
      },
      py::arg("device_name"), py::arg("dev_no") = 0);
  cls.def(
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
         py::arg("shape"), py::arg("dtype"))
      .def("get_device_name", &Accelerator::getDeviceName);
}

}  // namespace vantorel::python
