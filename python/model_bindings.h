#pragma once

// The members of Model come from several files; bind_model.cpp makes the
// class and adds them in their fixed order.

#include <pybind11/pybind11.h>

#include <memory>

#include "bindings.h"
#include "nqruntime/model.h"

namespace vantorel::python {

namespace py = pybind11;

using ModelClass = py::class_<Model, std::unique_ptr<Model>>;

// bind_model_infer.cpp: float32 and int8 rows, then the uint8 rows, which
// come later in the class.
void addFloatAndInt8InferRows(ModelClass& cls);
void addUint8InferRows(ModelClass& cls);

// bind_model_buffers.cpp: infer_buffer and infer_speedrun, then (later in
// the class) the repositioning rows.
void addBufferInferRows(ModelClass& cls);
void addRepositionRows(ModelClass& cls);

// bind_model_npu_data.cpp: acquisition of and inference on NPUData.
void addNPUDataRows(ModelClass& cls);

// bind_kv_cache.cpp: dumps, loads and tail edits of the KV caches.
void addKvCacheRows(ModelClass& cls);

// bind_pinned_infer.cpp: inference on pinned buffers, the last rows.
void addPinnedInferRows(ModelClass& cls);

// bind_model_async.cpp: the asynchronous rows (float32, int8, uint8).
void addAsyncInferRows(ModelClass& cls);

}  // namespace vantorel::python
