// Asynchronous inference on lists of numpy arrays. The argument may be
// converted (forced casting), so an array made by conversion is as much an
// argument as one the caller passed: the returned future keeps every one of
// them until the request no longer reads it. Views are built with the
// interpreter lock held; the submission, which may block on a full pipeline,
// runs without it. A model created without the pipeline is refused with a
// line naming the Python call and the setting it needs.

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "array_view.h"
#include "future_binding.h"
#include "model_bindings.h"
#include "new_object.h"
#include "runtime_error.h"

namespace vantorel::python {

namespace {

// A launched model without a pipeline was created without it: the refusal
// says, in Python's terms, what the runtime's log says in C++'s.
void throwIfAsyncFailed(StatusCode status, const char* name) {
  if (status == StatusCode::Model_AsyncPipelineNotAlive) {
    throw NqRuntimeError(status, std::string("Model.") + name +
                                     " needs ModelConfig.set_async_pipeline_enabled(True) at the model's creation");
  }
  throwIfFailed(status);
}

template <typename Out, typename In>
void addAsyncRow(ModelClass& cls, const char* name,
                 Future<Out> (Model::*member)(const std::vector<NDArray<In>>&, StatusCode&)) {
  cls.def(name, [member, name](Model& model, const ArrayList<In>& arrays) {
    const std::vector<NDArray<In>> views = viewsOf(arrays, "arg0");
    std::vector<py::object> arguments(arrays.begin(), arrays.end());
    // The Python object comes first, empty: once the request is submitted,
    // nothing is left that may fail for want of memory.
    py::object made = py::type::of<PyFuture<Out>>()();
    PyFuture<Out>& held = made.cast<PyFuture<Out>&>();
    StatusCode status = StatusCode::OK;
    Future<Out> future = withoutGil([&] { return (model.*member)(views, status); });
    throwIfAsyncFailed(status, name);
    held.future = std::move(future);
    held.pending = true;
    held.arguments = std::move(arguments);
    return Made<PyFuture<Out>>{std::move(made)};
  });
}

}  // namespace

void addAsyncInferRows(ModelClass& cls) {
  addAsyncRow<float, float>(cls, "infer_async", &Model::inferAsync);
  addAsyncRow<float, float>(cls, "infer_async_chw", &Model::inferAsyncCHW);
  addAsyncRow<int8_t, int8_t>(cls, "infer_async", &Model::inferAsync);
  addAsyncRow<int8_t, int8_t>(cls, "infer_async_chw", &Model::inferAsyncCHW);
  addAsyncRow<float, int8_t>(cls, "infer_async_to_float", &Model::inferAsyncToFloat);
  addAsyncRow<float, int8_t>(cls, "infer_async_chw_to_float", &Model::inferAsyncCHWToFloat);
  addAsyncRow<float, uint8_t>(cls, "infer_async", &Model::inferAsync);
  addAsyncRow<float, uint8_t>(cls, "infer_async_chw", &Model::inferAsyncCHW);
}

}  // namespace vantorel::python
