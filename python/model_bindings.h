#pragma once

// The members of Model come from several files; bind_model.cpp makes the
// class and adds them in their fixed order.

#include <pybind11/pybind11.h>

#include <memory>
#include <shared_mutex>

#include "nqruntime/model.h"

namespace vantorel::python {

namespace py = pybind11;

// Requests and buffer calls hold their model's gate shared; launch and
// dispose hold it alone. Dispose gives the model's host buffers back to the
// device while requests of other threads may still be using them, so it
// waits for them here.
std::shared_ptr<std::shared_mutex> requestGate(const Model& model);

// Runs `body` with the model's gate shared and without the interpreter lock.
template <typename Body>
auto withModelShared(const Model& model, Body body) {
  const std::shared_ptr<std::shared_mutex> gate = requestGate(model);
  py::gil_scoped_release released;
  std::shared_lock shared(*gate);
  return body();
}

// Destroys a model and forgets its gate.
struct ModelDeleter {
  void operator()(Model* model) const;
};
using ModelHolder = std::unique_ptr<Model, ModelDeleter>;
using ModelClass = py::class_<Model, ModelHolder>;

// bind_model_infer.cpp: float32 and int8 rows, then the uint8 rows, which
// come later in the class.
void addFloatAndInt8InferRows(ModelClass& cls);
void addUint8InferRows(ModelClass& cls);

}  // namespace vantorel::python
