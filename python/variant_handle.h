#pragma once

// What a Python ModelVariantHandle holds: the runtime's handle and the Model
// it refers into. The Python handle keeps that Model object alive, so the
// pointer stays valid, and buffers acquired through the handle are tied to
// the Model as those acquired through the Model are.

#include <pybind11/pybind11.h>

#include <memory>

#include "nqruntime/model.h"

namespace vantorel::python {

namespace py = pybind11;

struct BoundVariantHandle {
  std::unique_ptr<ModelVariantHandle> handle;
  const Model* model = nullptr;
};

using VariantHandleClass = py::class_<BoundVariantHandle, std::unique_ptr<BoundVariantHandle>>;

// bind_model_buffers.cpp: the repositioning rows, on the handle's variant.
void addRepositionRows(VariantHandleClass& cls);

}  // namespace vantorel::python
