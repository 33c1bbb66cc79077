// Model: creation, launch and dispose, description, host buffers; the
// inference rows come from bind_model_infer.cpp in their places. Creation,
// launch, dispose and the buffer calls may block on the device or a thread,
// so they run without the interpreter lock.

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "acquired_buffer.h"
#include "acquired_list.h"
#include "bindings.h"
#include "model_bindings.h"
#include "new_object.h"
#include "runtime_error.h"
#include "variant_handle.h"

namespace vantorel::python {

namespace {

// A null config selects the runtime's create overload without a configuration; a non-null one is
// copied first.
std::unique_ptr<Model> createModel(const std::string& path, const ModelConfig* config) {
  // The path is resolved while the lock is still held.
  const std::string& file = pathArgument(path);
  // A copy: another thread may change the Python configuration meanwhile.
  const ModelConfig settings = config != nullptr ? *config : ModelConfig();
  StatusCode sc = StatusCode::OK;
  std::unique_ptr<Model> model =
      withoutGil([&] { return config != nullptr ? Model::create(file, settings, sc) : Model::create(file, sc); });
  // If sc reports failure, the throw destroys the unique_ptr, so a model whose creation failed
  // never reaches Python.
  throwIfFailed(sc);
  return model;
}

// Each shape becomes a tuple: {{1,3,224,224}} gives [(1, 3, 224, 224)], and no shapes give an
// empty list.
py::list shapesOf(const std::vector<std::vector<int64_t>>& shapes) {
  py::list result;
  for (const auto& shape : shapes) result.append(py::tuple(py::cast(shape)));
  return result;
}

void addLifecycle(ModelClass& cls) {
  // This constructor passes no configuration, so createModel uses Model::create(file, sc).
  defInit<Model, const std::string&>(cls, [](const std::string& path) { return createModel(path, nullptr); });
  defInit<Model, const std::string&, const ModelConfig&>(
      cls, [](const std::string& path, const ModelConfig& config) { return createModel(path, &config); });
  // A launched model uses its accelerator until it is disposed or destroyed,
  // so it keeps the accelerator alive.
  cls.def("launch",
          [](Model& model, Accelerator& accelerator) {
            // Both objects are cast with the reference policy so that no new owner is made. The
            // tie is made before launching, so it remains even if the launch then fails.
            keepAlive(py::cast(&model, py::return_value_policy::reference),
                      py::cast(&accelerator, py::return_value_policy::reference));
            throwIfFailed(withoutGil([&] { return model.launch(accelerator); }));
          })
      .def("dispose",
           [](Model& model) {
             beginDispose(model);
             // The status is kept rather than thrown at once, so endDispose runs after a failed
             // dispose as well.
             const StatusCode sc = withoutGil([&] { return model.dispose(); });
             endDispose(model);
             throwIfFailed(sc);
           })
      .def("is_target", &Model::isTarget)
      .def("get_core_mode", &Model::getCoreMode)
      .def_property_readonly("target_cores", &Model::getTargetCores);
}

void addDescription(ModelClass& cls) {
  cls.def("get_num_model_variants", &Model::getNumModelVariants)
      // The handle refers into its model, which it keeps alive.
      .def("get_model_variant_handle",
           [](const Model& model, int index) {
             StatusCode sc = StatusCode::OK;
             // The handle is fetched with the lock held; only a successful status lets it be
             // wrapped.
             std::unique_ptr<ModelVariantHandle> handle = model.getModelVariantHandle(index, sc);
             throwIfFailed(sc);
             // The bound handle stores the model's address next to the handle it got.
             py::object made = newObject(BoundVariantHandle{std::move(handle), &model});
             keepAlive(made, py::cast(&model, py::return_value_policy::reference));
             return Made<BoundVariantHandle>{std::move(made)};
           })
      .def("get_model_input_shape", [](const Model& model) { return shapesOf(model.getModelInputShape()); })
      .def("get_model_output_shape", [](const Model& model) { return shapesOf(model.getModelOutputShape()); })
      .def("get_input_scale", &Model::getInputScale)
      .def("get_output_scale", &Model::getOutputScale)
      .def("get_input_buffer_info", [](const Model& model) { return model.getInputBufferInfo(); })
      .def("get_output_buffer_info", [](const Model& model) { return model.getOutputBufferInfo(); })
      .def("get_model_input_data_type", &Model::getModelInputDataType)
      .def("get_model_output_data_type", &Model::getModelOutputDataType)
      .def("acquire_input_buffer",
           [](const Model& model, const std::vector<std::vector<int>>& seqlens) {
             // acquiredList is given the number of input buffer infos, the acquire call and a
             // release call that hands values back through releaseBuffer.
             return acquiredList(
                 model, model.getInputBufferInfo().size(), [&] { return model.acquireInputBuffer(seqlens); },
                 [&](std::vector<Buffer>& values) { return model.releaseBuffer(values); });
           })
      .def("acquire_output_buffer", [](const Model& model, const std::vector<std::vector<int>>& seqlens) {
        // The output row mirrors the input row with the output buffer infos and
        // acquireOutputBuffer.
        return acquiredList(
            model, model.getOutputBufferInfo().size(), [&] { return model.acquireOutputBuffer(seqlens); },
            [&](std::vector<Buffer>& values) { return model.releaseBuffer(values); });
      });
}

void addBuffersAndIdentity(ModelClass& cls) {
  // releaseBuffer is added before the identity rows.
  addReleaseBuffer(cls);
  cls.def("get_identifier", &Model::getIdentifier)
      .def("get_model_path", &Model::getModelPath)
      .def("get_device_names", &Model::getDeviceNames)
      .def("get_cache_infos", &Model::getCacheInfos);
}

}  // namespace

void registerModel(py::module_& m) {
  // In pybind11, overloads of one name are tried in the order they were defined. The sequence of
  // add calls below therefore decides which "infer", "infer_chw" or "reposition_inputs" row is
  // tried first.
  ModelClass cls(m, "Model");
  addLifecycle(cls);
  addFloatAndInt8InferRows(cls);
  addBufferInferRows(cls);
  addAsyncInferRows(cls);
  // The uint8 rows come after the float and int8 rows, so a call is matched against those first.
  addUint8InferRows(cls);
  addRepositionRows(cls);
  addDescription(cls);
  addNPUDataRows(cls);
  addBuffersAndIdentity(cls);
  addKvCacheRows(cls);
  addPinnedInferRows(cls);
}

}  // namespace vantorel::python
