#pragma once

// What a Python `Buffer` holds: the memory a model's pool handed out, the
// Model object it came from, and the lease that says whether the memory is
// still the model's. Dispose forgets the pool's buffers and the accelerator
// may unmap them afterwards, so a Buffer keeps its model (and through it the
// accelerator) alive and is refused once its lease has ended.
//
// Leases are read and changed only with the interpreter lock held.

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "nqruntime/model.h"
#include "nqruntime/types.h"
#include "variant_handle.h"

namespace vantorel::python {

namespace py = pybind11;

// The span of one launch in which buffers of a model were handed out; it ends
// when a dispose of the model begins.
struct BufferLease {
  bool live = true;
};

struct AcquiredBuffer {
  Buffer value;
  py::object model;  // empty for Buffer() and once given back
  std::shared_ptr<const BufferLease> lease;
  // Room for the one value the model's release is handed, made with the
  // buffer: giving it back then takes no memory.
  std::vector<Buffer> releaseRoom;

  // Throws NqRuntimeError (Model_NotLaunched) for memory whose model was
  // disposed since it was handed out.
  void requireLive() const;
  // Back to the state of Buffer(): no memory, no model.
  void forget();
};

// Taken before buffers are asked for, so that a dispose which begins in the
// meantime ends it. Already ended while a dispose of `model` is under way.
std::shared_ptr<const BufferLease> leaseFor(const Model& model);

std::vector<AcquiredBuffer> acquired(const Model& model, std::vector<Buffer> values,
                                     std::shared_ptr<const BufferLease> lease);

// Adds release_buffer(buffers) to the class: it gives each Buffer of the list
// back through the model's (or the variant handle's) releaseBuffer and empties
// it, so that its memory is the pool's again and set_buffer does not write
// into it. None raises TypeError, and memory of an earlier launch is refused,
// before anything goes back: the pool may have handed its address out anew.
// Giving buffers back must work when memory has run out, so the method is the
// interpreter's own kind, whose call allocates nothing, not one of pybind11's,
// whose dispatch does; and it keeps the interpreter lock, so that the list
// and its buffers stay as they are without a copy (the release never waits
// on the device).
void addReleaseBuffer(py::class_<Model, std::unique_ptr<Model>>& cls);
void addReleaseBuffer(VariantHandleClass& cls);

// Bracket Model::dispose: the first ends the model's current lease before any
// memory is given up; the second follows the call.
void beginDispose(const Model& model);
void endDispose(const Model& model);

}  // namespace vantorel::python
