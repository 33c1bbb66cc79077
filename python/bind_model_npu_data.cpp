// Model's rows on NPUData: acquisition of data for one input or output, in
// host memory or on the model's accelerator, and inference on it. Every row
// may wait on the device, so the runtime is called without the interpreter
// lock; results become Python objects once it is held again.

#include <pybind11/stl.h>

#include <vector>

#include "dtype_argument.h"
#include "model_bindings.h"
#include "new_object.h"
#include "nqruntime/npu_data.h"
#include "runtime_error.h"

namespace vantorel::python {

namespace {

using Shape = std::vector<int64_t>;

template <typename Acquire>
Made<NPUData> acquiredNPUData(Acquire acquire) {
  StatusCode sc = StatusCode::OK;
  NPUData data = withoutGil([&] { return acquire(sc); });
  throwIfFailed(sc);
  return {newObject(std::move(data))};
}

// With no outputs the runtime makes them and they are returned; otherwise it
// writes into the caller's objects (copies of the handles share the data).
template <typename Returning, typename InPlace>
py::object inferOnNPUData(std::vector<NPUData>& inputs, std::vector<NPUData>& outputs, Returning returning,
                          InPlace inPlace) {
  if (outputs.empty()) {
    StatusCode sc = StatusCode::OK;
    std::vector<NPUData> results = withoutGil([&] { return returning(inputs, sc); });
    throwIfFailed(sc);
    return newObjects(std::move(results)).list;
  }
  throwIfFailed(withoutGil([&] { return inPlace(inputs, outputs); }));
  return py::none();
}

}  // namespace

void addNPUDataRows(ModelClass& cls) {
  cls.def(
         "acquire_input_npu_data",
         [](Model& model, const Shape& shape, int idx, bool upload) {
           return acquiredNPUData([&](StatusCode& sc) { return model.acquireInputNPUData(shape, idx, upload, sc); });
         },
         py::arg("shape"), py::arg("idx"), py::arg("upload"))
      .def(
          "acquire_input_npu_data",
          [](Model& model, const Shape& shape, int idx, bool upload, const py::object& dtype) {
            const DataType type = npuDataTypeArgument(dtype, "Model.acquire_input_npu_data");
            return acquiredNPUData(
                [&](StatusCode& sc) { return model.acquireInputNPUData(shape, idx, upload, type, sc); });
          },
          py::arg("shape"), py::arg("idx"), py::arg("upload"), py::arg("dtype"))
      .def(
          "acquire_output_npu_data",
          [](Model& model, const Shape& shape, int idx, bool upload) {
            return acquiredNPUData([&](StatusCode& sc) { return model.acquireOutputNPUData(shape, idx, upload, sc); });
          },
          py::arg("shape"), py::arg("idx"), py::arg("upload"))
      .def(
          "acquire_output_npu_data",
          [](Model& model, const Shape& shape, int idx, bool upload, const py::object& dtype) {
            const DataType type = npuDataTypeArgument(dtype, "Model.acquire_output_npu_data");
            return acquiredNPUData(
                [&](StatusCode& sc) { return model.acquireOutputNPUData(shape, idx, upload, type, sc); });
          },
          py::arg("shape"), py::arg("idx"), py::arg("upload"), py::arg("dtype"))
      .def(
          "infer_npu_data",
          [](Model& model, std::vector<NPUData> inputs, std::vector<NPUData> outputs, unsigned int cacheSize) {
            return inferOnNPUData(
                inputs, outputs,
                [&](std::vector<NPUData>& in, StatusCode& sc) { return model.infer(in, sc, cacheSize); },
                [&](std::vector<NPUData>& in, std::vector<NPUData>& out) { return model.infer(in, out, cacheSize); });
          },
          py::arg("inputs"), py::arg("outputs"), py::arg("cache_size") = 0u)
      .def(
          "infer_npu_data_chw",
          [](Model& model, std::vector<NPUData> inputs, std::vector<NPUData> outputs, unsigned int cacheSize) {
            return inferOnNPUData(
                inputs, outputs,
                [&](std::vector<NPUData>& in, StatusCode& sc) { return model.inferCHW(in, sc, cacheSize); },
                [&](std::vector<NPUData>& in, std::vector<NPUData>& out) {
                  return model.inferCHW(in, out, cacheSize);
                });
          },
          py::arg("inputs"), py::arg("outputs"), py::arg("cache_size") = 0u);
}

}  // namespace vantorel::python
