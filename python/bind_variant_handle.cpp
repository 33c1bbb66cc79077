// ModelVariantHandle: the description of one variant of a model and the
// buffer, device-data and repositioning members for it. Acquisitions and
// releases follow Model's rules: buffers keep the Model alive and are
// refused once its launch has ended; buffers given back are emptied.

#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "acquired_buffer.h"
#include "acquired_list.h"
#include "bindings.h"
#include "dtype_argument.h"
#include "new_object.h"
#include "runtime_error.h"
#include "variant_handle.h"

namespace vantorel::python {

namespace {

using Handle = BoundVariantHandle;
using Seqlens = std::vector<std::vector<int>>;

// Each shape becomes a tuple in a fresh list, so {{1, 224, 224, 3}} gives [(1, 224, 224, 3)], and
// an empty list of shapes gives [].
py::list shapesOf(const std::vector<std::vector<int64_t>>& shapes) {
  py::list result;
  for (const auto& shape : shapes) result.append(py::tuple(py::cast(shape)));
  return result;
}

// Hands acquiredList the Model, the expected count, the acquisition and a release callback bound
// to the same handle. Any buffers acquiredList releases therefore go back through the handle that
// acquired them.
template <typename Acquire>
MadeList<AcquiredBuffer> acquiredThrough(const Handle& bound, size_t expected, Acquire acquire) {
  const ModelVariantHandle& handle = *bound.handle;
  return acquiredList(
      *bound.model, expected, [&] { return acquire(handle); },
      [&](std::vector<Buffer>& values) { return handle.releaseBuffer(values); });
}

template <typename Acquire>
Made<NPUData> npuDataThrough(const Handle& bound, Acquire acquire) {
  // sc starts OK and is set by the acquisition inside the body that runs without the interpreter
  // lock. It is checked only after the lock is taken back, so any error is raised with the lock
  // held.
  StatusCode sc = StatusCode::OK;
  NPUData data = withoutGil([&] { return acquire(*bound.handle, sc); });
  throwIfFailed(sc);
  return {newObject(std::move(data))};
}

void addDescription(VariantHandleClass& cls) {
  // Each description member forwards one getter of the wrapped handle. Only the shapes are
  // converted by hand, into lists of tuples; the rest go through pybind11's casters.
  cls.def("get_variant_idx", [](const Handle& h) { return h.handle->getVariantIdx(); })
      .def("get_model_input_shape", [](const Handle& h) { return shapesOf(h.handle->getModelInputShape()); })
      .def("get_model_output_shape", [](const Handle& h) { return shapesOf(h.handle->getModelOutputShape()); })
      .def("get_input_buffer_info", [](const Handle& h) { return h.handle->getInputBufferInfo(); })
      .def("get_output_buffer_info", [](const Handle& h) { return h.handle->getOutputBufferInfo(); })
      .def("get_input_scale", [](const Handle& h) { return h.handle->getInputScale(); })
      .def("get_output_scale", [](const Handle& h) { return h.handle->getOutputScale(); })
      .def("get_model_input_data_type", [](const Handle& h) { return h.handle->getModelInputDataType(); })
      .def("get_model_output_data_type", [](const Handle& h) { return h.handle->getModelOutputDataType(); });
}

void addBuffersAndData(VariantHandleClass& cls) {
  cls.def("acquire_input_buffer",
          [](const Handle& h, const Seqlens& seqlens) {
            return acquiredThrough(h, h.handle->getInputBufferInfo().size(),
                                   [&](const ModelVariantHandle& v) { return v.acquireInputBuffer(seqlens); });
          })
      .def("acquire_output_buffer",
           [](const Handle& h, const Seqlens& seqlens) {
             return acquiredThrough(h, h.handle->getOutputBufferInfo().size(),
                                    [&](const ModelVariantHandle& v) { return v.acquireOutputBuffer(seqlens); });
           })
      .def(
          "acquire_input_npu_data",
          [](const Handle& h, const std::vector<int64_t>& shape, int idx, bool upload, const py::object& dtype) {
            // The dtype is read, and refused if it must be, before any acquisition and while the
            // interpreter lock is still held, since reading it calls into numpy.
            const DataType type = npuDataTypeArgument(dtype, "ModelVariantHandle.acquire_input_npu_data");
            return npuDataThrough(h, [&](const ModelVariantHandle& v, StatusCode& sc) {
              return v.acquireInputNPUData(shape, idx, upload, type, sc);
            });
          },
          py::arg("shape"), py::arg("idx"), py::arg("upload"), py::arg("dtype"))
      .def(
          "acquire_output_npu_data",
          [](const Handle& h, const std::vector<int64_t>& shape, int idx, bool upload, const py::object& dtype) {
            // The output form mirrors the input one, naming its own method in a refused dtype's
            // message.
            const DataType type = npuDataTypeArgument(dtype, "ModelVariantHandle.acquire_output_npu_data");
            return npuDataThrough(h, [&](const ModelVariantHandle& v, StatusCode& sc) {
              return v.acquireOutputNPUData(shape, idx, upload, type, sc);
            });
          },
          py::arg("shape"), py::arg("idx"), py::arg("upload"), py::arg("dtype"));
  addReleaseBuffer(cls);
}

}  // namespace

// The three steps fix the order in which members are added to the class: the description first,
// then buffers and device data, then repositioning.
void registerModelVariantHandle(py::module_& m) {
  VariantHandleClass cls(m, "ModelVariantHandle");
  addDescription(cls);
  addBuffersAndData(cls);
  addRepositionRows(cls);
}

}  // namespace vantorel::python
