// Model's inference on pinned host buffers, float32 or uint8 inputs with
// float32 outputs. The request waits on the device, so it runs without the
// interpreter lock; the outputs it makes become Python objects afterwards.

#include <pybind11/stl.h>

#include <vector>

#include "model_bindings.h"
#include "new_object.h"
#include "nqruntime/pinned_memory.h"
#include "runtime_error.h"

namespace vantorel::python {

namespace {

// Outputs the runtime allocated are mapped for the model's accelerator: each
// keeps the Model (and, through launch's keep-alive, the accelerator) alive.
template <typename T>
py::object inferPinned(Model& model, const std::vector<PinnedMemory<T>>& inputs,
                       std::vector<PinnedMemory<float>> outputs, unsigned int cacheSize) {
  const bool made = outputs.empty();
  throwIfFailed(withoutGil([&] { return model.inferPinnedMemory(inputs, outputs, cacheSize); }));
  if (!made) return py::none();
  py::object owner = py::cast(&model, py::return_value_policy::reference);
  py::list list = newObjects(std::move(outputs)).list;
  for (const py::handle item : list) keepAlive(item, owner);
  return list;
}

template <typename T>
void addPinnedRow(ModelClass& cls) {
  cls.def(
      "infer_pinned_memory",
      [](Model& model, const std::vector<PinnedMemory<T>>& inputs, std::vector<PinnedMemory<float>> outputs,
         unsigned int cacheSize) { return inferPinned(model, inputs, std::move(outputs), cacheSize); },
      py::arg("inputs"), py::arg("outputs"), py::arg("cache_size") = 0u);
}

}  // namespace

void addPinnedInferRows(ModelClass& cls) {
  addPinnedRow<float>(cls);
  addPinnedRow<uint8_t>(cls);
}

}  // namespace vantorel::python
