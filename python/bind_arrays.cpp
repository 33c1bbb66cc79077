// Result arrays, pinned buffers and device data, exposed through the buffer
// protocol so numpy and memoryview use their memory in place.

#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bindings.h"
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

namespace {

// What one buffer request exposes: always writable and C-contiguous.
struct BufferDescription {
  void* data = nullptr;
  Py_ssize_t itemSize = 0;
  const char* format = "";
  std::vector<int64_t> shape;
};

// Kept alive by the Py_buffer until it is released.
struct BufferState {
  std::vector<Py_ssize_t> shape;
  std::vector<Py_ssize_t> strides;
  std::string format;
};

template <typename T>
struct ElementFormat;
template <>
struct ElementFormat<float> {
  static constexpr const char* kFormat = "f";
};
template <>
struct ElementFormat<int8_t> {
  static constexpr const char* kFormat = "b";
};
template <>
struct ElementFormat<uint8_t> {
  static constexpr const char* kFormat = "B";
};

// The buffer slot of a bound class. pybind11's own callback lets a C++
// exception escape into the interpreter; this one turns every failure into
// the Python exception of the request.
template <typename C, BufferDescription (*Describe)(C&)>
int getBuffer(PyObject* obj, Py_buffer* view, int flags) {
  if (view == nullptr) {
    PyErr_SetString(PyExc_BufferError, "no buffer view to fill");
    return -1;
  }
  view->obj = nullptr;
  try {
    py::detail::make_caster<C> caster;
    if (!caster.load(obj, false)) {
      PyErr_SetString(PyExc_BufferError, "the object holds no value");
      return -1;
    }
    const BufferDescription d = Describe(py::detail::cast_op<C&>(caster));
    auto* state = new BufferState{{d.shape.begin(), d.shape.end()}, {}, d.format};
    state->strides.resize(state->shape.size());
    Py_ssize_t stride = d.itemSize;
    Py_ssize_t length = d.itemSize;
    for (size_t i = state->shape.size(); i-- > 0;) {
      state->strides[i] = stride;
      stride *= state->shape[i];
      length *= state->shape[i];
    }
    const bool strided = (flags & PyBUF_STRIDES) == PyBUF_STRIDES;
    const bool scalar = state->shape.empty();
    view->buf = d.data;
    view->len = length;
    view->itemsize = d.itemSize;
    view->readonly = 0;
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? state->format.data() : nullptr;
    view->ndim = strided ? static_cast<int>(state->shape.size()) : 1;
    view->shape = strided && !scalar ? state->shape.data() : nullptr;
    view->strides = strided && !scalar ? state->strides.data() : nullptr;
    view->suboffsets = nullptr;
    view->internal = state;
    Py_INCREF(obj);
    view->obj = obj;
    return 0;
  } catch (const NqRuntimeError& e) {
    PyErr_SetString(nqRuntimeErrorType(), e.what());
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_BufferError, e.what());
  }
  return -1;
}

void releaseBuffer(PyObject*, Py_buffer* view) { delete static_cast<BufferState*>(view->internal); }

template <typename C, BufferDescription (*Describe)(C&)>
void installBuffer(const py::class_<C>& cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_as_buffer->bf_getbuffer = &getBuffer<C, Describe>;
  type->tp_as_buffer->bf_releasebuffer = &releaseBuffer;
}

template <typename T>
BufferDescription describeNDArray(NDArray<T>& array) {
  return {array.data(), sizeof(T), ElementFormat<T>::kFormat, array.shape()};
}

template <typename T>
BufferDescription describePinned(PinnedMemory<T>& memory) {
  if (!memory.isAvailable()) throw NqRuntimeError(StatusCode::PinnedMemory_NotAvailable);
  return {memory.data(), sizeof(T), ElementFormat<T>::kFormat, memory.shape()};
}

template <typename T, typename Result>
void registerNDArray(py::module_& m, const char* name) {
  py::class_<NDArray<T>> cls(m, name, py::buffer_protocol());
  installBuffer<NDArray<T>, &describeNDArray<T>>(cls);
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
}

template <typename T>
void registerPinned(py::module_& m, const char* name) {
  py::class_<PinnedMemory<T>> cls(m, name, py::buffer_protocol());
  installBuffer<PinnedMemory<T>, &describePinned<T>>(cls);
  cls.def("shape", [](const PinnedMemory<T>& memory) { return memory.shape(); })
      .def("size", &PinnedMemory<T>::size)
      .def("is_available", &PinnedMemory<T>::isAvailable);
}

// Only data in host memory has a view: its host copy is its own, while data
// on the device is not addressable from here.
BufferDescription describeNPUData(NPUData& data) {
  const std::vector<int64_t>& shape = data.shape();
  const DataType type = data.dataType();
  Py_ssize_t itemSize = 1;
  const char* format = "";
  switch (type) {
    case DataType::Float32:
      itemSize = 4;
      format = "f";
      break;
    case DataType::Int8:
      format = "b";
      break;
    case DataType::Uint8:
      format = "B";
      break;
    default:
      throw NqRuntimeError(StatusCode::Model_DtypeMismatched);
  }
  StatusCode sc = StatusCode::OK;
  void* host = internal::NPUDataAccess::rawData(data, sc);
  throwIfFailed(sc);
  return {host, itemSize, format, shape};
}

// numpy asks for this only after the buffer request failed, whose error it
// drops; without it numpy would wrap the handle in an object array.
py::object npuDataArray(const py::object& self) {
  NPUData& data = self.cast<NPUData&>();
  const int device = data.devNo();
  if (device >= 0) {
    throw py::type_error("NPUData is on the device (" + data.deviceName() + " #" + std::to_string(device) +
                         "); numpy reads host memory only: call cpu() to bring it back first.");
  }
  return py::module_::import("numpy").attr("asarray")(py::memoryview(self));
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
  py::class_<NPUData> cls(m, "NPUData", py::buffer_protocol());
  installBuffer<NPUData, &describeNPUData>(cls);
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
