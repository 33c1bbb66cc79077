// Result arrays, pinned buffers and device data, exposed through the buffer
// protocol so numpy and memoryview use their memory in place.

#include <pybind11/stl.h>

#include <cstdint>
#include <new>
#include <string>
#include <typeinfo>
#include <vector>

#include "bindings.h"
#include "exported_value.h"
#include "nqruntime/ndarray.h"
#include "nqruntime/npu_data.h"
#include "nqruntime/pinned_memory.h"
#include "runtime_error.h"

namespace vantorel {

// The module's way to the host copy of device data, which NPUData keeps
// private.
namespace internal {
struct NPUDataAccess {
  static void* rawData(const NPUData& handle, StatusCode& status) { return handle.rawData(status); }
};
}  // namespace internal

namespace python {

BufferLayout layoutOf(NPUData& data) {
  switch (data.dataType()) {
    case DataType::Float32:
      return denseLayout(data.shape(), 4, "f");
    case DataType::Int8:
      return denseLayout(data.shape(), 1, "b");
    case DataType::Uint8:
      return denseLayout(data.shape(), 1, "B");
    default: {
      BufferLayout refused;
      refused.refusal = StatusCode::Model_DtypeMismatched;
      return refused;
    }
  }
}

namespace {

// The bound class of C, known once it is registered: an object's value is
// found without a lookup that may allocate.
template <typename C>
const py::detail::type_info* gExportingClass = nullptr;

// The value `obj` holds with its layout; null when it holds none.
template <typename C>
const ExportedValue<C>* exportedValueOf(PyObject* obj) {
  auto* instance = reinterpret_cast<py::detail::instance*>(obj);
  const py::detail::value_and_holder held = instance->get_value_and_holder(gExportingClass<C>, false);
  if (!held || !held.holder_constructed()) return nullptr;
  return &held.template holder<ExportedValue<C>>();
}

// Where the views' memory is now, or NqRuntimeError for a value that has
// none to show.
template <typename T>
void* viewData(NDArray<T>& array) {
  return array.data();
}

template <typename T>
void* viewData(PinnedMemory<T>& memory) {
  if (!memory.isAvailable()) throw NqRuntimeError(StatusCode::PinnedMemory_NotAvailable);
  return memory.data();
}

// Only data in host memory has a view: its host copy is its own, while data
// on the device is not addressable from here.
void* viewData(NPUData& data) {
  StatusCode sc = StatusCode::OK;
  void* host = internal::NPUDataAccess::rawData(data, sc);
  throwIfFailed(sc);
  return host;
}

// The buffer slot of a bound class. pybind11's own callback lets a C++
// exception escape into the interpreter; this one turns every failure into
// the Python exception of the request: MemoryError when memory ran out (for
// the error it raises, never for the view itself), never a quiet fallback.
template <typename C>
int getBuffer(PyObject* obj, Py_buffer* view, int flags) {
  if (view == nullptr) {
    PyErr_SetString(PyExc_BufferError, "no buffer view to fill");
    return -1;
  }
  view->obj = nullptr;
  try {
    const ExportedValue<C>* held = exportedValueOf<C>(obj);
    if (held == nullptr) {
      PyErr_SetString(PyExc_BufferError, "the object holds no value");
      return -1;
    }
    const BufferLayout* layout = held->layout();
    if (layout == nullptr) throw std::bad_alloc();
    if (layout->refusal != StatusCode::OK) throw NqRuntimeError(layout->refusal);
    const bool strided = (flags & PyBUF_STRIDES) == PyBUF_STRIDES;
    const bool scalar = layout->shape.empty();
    view->buf = viewData(*held->get());
    view->len = layout->length;
    view->itemsize = layout->itemSize;
    view->readonly = 0;
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>(layout->format) : nullptr;
    view->ndim = strided ? static_cast<int>(layout->shape.size()) : 1;
    view->shape = strided && !scalar ? const_cast<Py_ssize_t*>(layout->shape.data()) : nullptr;
    view->strides = strided && !scalar ? const_cast<Py_ssize_t*>(layout->strides.data()) : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    Py_INCREF(obj);
    view->obj = obj;
    return 0;
  } catch (const NqRuntimeError& e) {
    PyErr_SetString(nqRuntimeErrorType(), e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_BufferError, e.what());
  }
  return -1;
}

template <typename C>
void installBuffer(const py::class_<C, HolderOf<C>>& cls) {
  gExportingClass<C> = py::detail::get_type_info(typeid(C), true);
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_as_buffer->bf_getbuffer = &getBuffer<C>;
  type->tp_as_buffer->bf_releasebuffer = nullptr;
}

// numpy asks for this only after its buffer request failed, whose error it
// drops (and would make an array of one object of this one, into which a
// write goes nowhere): the view is asked for again, and its error raised.
py::object arrayOfView(const py::object& self) {
  return py::module_::import("numpy").attr("asarray")(py::memoryview(self));
}

template <typename Class>
void addArrayFallback(Class& cls) {
  cls.def("__array__", [](const py::object& self, const py::args&, const py::kwargs&) { return arrayOfView(self); });
}

template <typename T, typename Result>
void registerNDArray(py::module_& m, const char* name) {
  py::class_<NDArray<T>, HolderOf<NDArray<T>>> cls(m, name, py::buffer_protocol());
  installBuffer(cls);
  cls.def("__getitem__",
          [](const NDArray<T>& array, size_t index) -> Result {
            // Iteration by index ends at the first IndexError.
            if (index >= static_cast<size_t>(array.size())) {
              throw py::index_error("index " + std::to_string(index) + " is out of range for " +
                                    std::to_string(array.size()) + " elements");
            }
            return array.data()[index];
          })
      .def("__len__", [](const NDArray<T>& array) { return array.size(); });
  addArrayFallback(cls);
}

template <typename T>
void registerPinned(py::module_& m, const char* name) {
  py::class_<PinnedMemory<T>, HolderOf<PinnedMemory<T>>> cls(m, name, py::buffer_protocol());
  installBuffer(cls);
  cls.def("shape", [](const PinnedMemory<T>& memory) { return memory.shape(); })
      .def("size", &PinnedMemory<T>::size)
      .def("is_available", &PinnedMemory<T>::isAvailable);
  addArrayFallback(cls);
}

// Data on the device says so rather than what its view's refusal says.
py::object npuDataArray(const py::object& self) {
  NPUData& data = self.cast<NPUData&>();
  const int device = data.devNo();
  if (device >= 0) {
    throw py::type_error("NPUData is on the device (" + data.deviceName() + " #" + std::to_string(device) +
                         "); numpy reads host memory only: call cpu() to bring it back first.");
  }
  return arrayOfView(self);
}

}  // namespace

void registerNDArrays(py::module_& m) {
  registerNDArray<float, double>(m, "NDArrayFloat");
  registerNDArray<int8_t, int>(m, "NDArrayInt8");
  registerNDArray<uint8_t, int>(m, "NDArrayUint8");
}

void registerPinnedMemory(py::module_& m) {
  registerPinned<float>(m, "PinnedMemoryFloat");
  registerPinned<uint8_t>(m, "PinnedMemoryUint8");
}

// Moving data between host and device waits for the device, so launch, cpu
// and copy_from run without the interpreter lock.
void registerNPUData(py::module_& m) {
  py::class_<NPUData, HolderOf<NPUData>> cls(m, "NPUData", py::buffer_protocol());
  installBuffer(cls);
  cls.def("launch",
          [](NPUData& data, Accelerator& accelerator) {
            throwIfFailed(withoutGil([&] { return data.launch(accelerator); }));
          })
      .def("cpu", [](NPUData& data) { throwIfFailed(withoutGil([&] { return data.cpu(); })); })
      .def("copy_from",
           [](NPUData& data, NPUData& source) {
             throwIfFailed(withoutGil([&] { return data.copyFrom(source); }));
           })
      .def("shape", [](const NPUData& data) { return data.shape(); })
      .def("data_type", &NPUData::dataType)
      .def("dev_no", &NPUData::devNo)
      .def("hardware_name", &NPUData::deviceName)
      .def("__array__", [](const py::object& self, const py::args&, const py::kwargs&) { return npuDataArray(self); });
}

}  // namespace python
}  // namespace vantorel
