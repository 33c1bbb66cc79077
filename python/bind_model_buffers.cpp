// The manual data path of Model on host buffers in device layout: buffer
// inference and the speed run, then repositioning between numpy arrays and
// buffers. Every row may wait on the device, so the runtime is called
// without the interpreter lock, on values taken while it was held.

#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "acquired_buffer.h"
#include "model_bindings.h"
#include "reposition_arrays.h"
#include "runtime_error.h"
#include "variant_handle.h"

namespace vantorel::python {

namespace {

using Shapes = std::vector<std::vector<int64_t>>;
using Seqlens = std::vector<std::vector<int>>;

// The runtime refuses a null Buffer (Buffer(), or one given back) before any
// access; memory of an earlier launch it cannot tell apart from a live
// buffer, so that is refused here.
std::vector<Buffer> valuesOf(const std::vector<AcquiredBuffer*>& buffers, const std::string& argument) {
  std::vector<Buffer> values;
  values.reserve(buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    if (buffers[i] == nullptr) {
      throw py::type_error(argument + "[" + std::to_string(i) + "] is None, not a Buffer");
    }
    if (buffers[i]->value.data != nullptr) buffers[i]->requireLive();
    values.push_back(buffers[i]->value);
  }
  return values;
}

std::vector<std::vector<Buffer>> valuesOf(const std::vector<std::vector<AcquiredBuffer*>>& lists,
                                          const std::string& argument) {
  std::vector<std::vector<Buffer>> values;
  values.reserve(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) values.push_back(valuesOf(lists[i], argument + "[" + std::to_string(i) + "]"));
  return values;
}

template <typename Owner, typename In>
void repositionInputs(const Owner& owner, const ArrayList<In>& input, const std::vector<AcquiredBuffer*>& inputBuf,
                      const Seqlens& seqlens) {
  const std::vector<In*> pointers = pointersOf(input, "input", owner.getInputBufferInfo(), seqlens);
  std::vector<Buffer> buffers = valuesOf(inputBuf, "input_buf");
  throwIfFailed(withoutGil([&] { return owner.repositionInputs(pointers, buffers, seqlens); }));
}

template <typename Owner>
void repositionOutputs(const Owner& owner, const std::vector<AcquiredBuffer*>& outputBuf,
                       const ArrayList<float>& output, const Seqlens& seqlens) {
  const std::vector<Buffer> buffers = valuesOf(outputBuf, "output_buf");
  std::vector<float*> pointers = pointersOf(output, "output", owner.getOutputBufferInfo(), seqlens);
  throwIfFailed(withoutGil([&] { return owner.repositionOutputs(buffers, pointers, seqlens); }));
}

}  // namespace

void addBufferInferRows(ModelClass& cls) {
  cls.def("infer_buffer",
          [](Model& model, const std::vector<AcquiredBuffer*>& inputs, const std::vector<AcquiredBuffer*>& outputs,
             const Shapes& shapes, unsigned int cacheSize) {
            const std::vector<Buffer> in = valuesOf(inputs, "arg0");
            std::vector<Buffer> out = valuesOf(outputs, "arg1");
            throwIfFailed(withoutGil([&] { return model.inferBuffer(in, out, shapes, cacheSize); }));
          })
      .def("infer_buffer",
           [](Model& model, const std::vector<std::vector<AcquiredBuffer*>>& inputs,
              const std::vector<std::vector<AcquiredBuffer*>>& outputs, const Shapes& shapes, unsigned int cacheSize) {
             const std::vector<std::vector<Buffer>> in = valuesOf(inputs, "arg0");
             std::vector<std::vector<Buffer>> out = valuesOf(outputs, "arg1");
             throwIfFailed(withoutGil([&] { return model.inferBuffer(in, out, shapes, cacheSize); }));
           })
      .def("infer_speedrun",
           [](Model& model) { throwIfFailed(withoutGil([&] { return model.inferSpeedrun(0); })); });
}

static const Model& target(const Model& model) { return model; }
static const ModelVariantHandle& target(const BoundVariantHandle& bound) { return *bound.handle; }

// Model's rows and the variant handle's are the same, each on its own
// variant's description.
template <typename Owner, typename Class>
void addRepositionRowsTo(Class& cls) {
  cls.def(
         "reposition_inputs",
         [](const Owner& owner, const ArrayList<float>& input, const std::vector<AcquiredBuffer*>& inputBuf,
            const Seqlens& seqlens) { repositionInputs(target(owner), input, inputBuf, seqlens); },
         py::arg("input").noconvert(), py::arg("input_buf").noconvert(), py::arg("seqlens").noconvert() = Seqlens())
      .def(
          "reposition_outputs",
          [](const Owner& owner, const std::vector<AcquiredBuffer*>& outputBuf, const ArrayList<float>& output,
             const Seqlens& seqlens) { repositionOutputs(target(owner), outputBuf, output, seqlens); },
          py::arg("output_buf").noconvert(), py::arg("output").noconvert(),
          py::arg("seqlens").noconvert() = Seqlens())
      .def(
          "reposition_inputs",
          [](const Owner& owner, const ArrayList<uint8_t>& input, const std::vector<AcquiredBuffer*>& inputBuf,
             const Seqlens& seqlens) { repositionInputs(target(owner), input, inputBuf, seqlens); },
          py::arg("input").noconvert(), py::arg("input_buf").noconvert(), py::arg("seqlens").noconvert() = Seqlens());
}

void addRepositionRows(ModelClass& cls) { addRepositionRowsTo<Model>(cls); }

void addRepositionRows(VariantHandleClass& cls) { addRepositionRowsTo<BoundVariantHandle>(cls); }

}  // namespace vantorel::python
