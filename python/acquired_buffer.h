#pragma once

// What a Python `Buffer` holds: the memory a model's pool handed out, the
// Model object it came from, and the lease that says whether the memory is
// still the model's. Dispose forgets the pool's buffers and the accelerator
// may unmap them afterwards, so a Buffer keeps its model (and through it the
// accelerator) alive and is refused once its lease has ended.
//
// Leases are read and changed only with the interpreter lock held.

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <vector>

#include "nqruntime/model.h"
#include "nqruntime/types.h"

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

// Gives `buffers` back through `release` (a model's or a variant handle's
// releaseBuffer) and empties them: their memory is the pool's again, and
// set_buffer must not write into it. None raises TypeError, and memory of an
// earlier launch is refused, before anything goes back: the pool may have
// handed its address out anew.
void releaseAcquired(const std::vector<AcquiredBuffer*>& buffers,
                     const std::function<StatusCode(std::vector<Buffer>&)>& release);

// Bracket Model::dispose: the first ends the model's current lease before any
// memory is given up; the second follows the call.
void beginDispose(const Model& model);
void endDispose(const Model& model);

}  // namespace vantorel::python
