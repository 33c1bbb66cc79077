#pragma once

// The buffers a model or a variant handle hands out, as a list of Buffer
// objects. The objects are made before the buffers are asked for: once the
// pool has handed them out, what is left to do takes no memory, so no buffer
// ends up held by nothing when memory runs out.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "acquired_buffer.h"
#include "bindings.h"
#include "new_object.h"
#include "nqruntime/model.h"

namespace vantorel::python {

// `acquire()` asks `model` (or one of its variant handles) for buffers, one
// per entry of its buffer list of `expected` entries, and `release(values)`
// gives such buffers back; both run without the interpreter lock.
template <typename Acquire, typename Release>
MadeList<AcquiredBuffer> acquiredList(const Model& model, size_t expected, Acquire acquire, Release release) {
  std::shared_ptr<const BufferLease> lease = leaseFor(model);
  // The Python object that called in, found by its address.
  py::object owner = py::cast(&model, py::return_value_policy::reference);
  py::list list(expected);
  std::vector<AcquiredBuffer*> objects(expected);
  for (size_t i = 0; i < expected; ++i) {
    py::object made = newObject(AcquiredBuffer{});
    objects[i] = &made.cast<AcquiredBuffer&>();
    list[i] = std::move(made);
  }
  std::vector<Buffer> values = withoutGil(acquire);
  if (values.size() != expected) {
    // Another count than the list's (none, when the pool refused): objects
    // for these, made now, or the buffers go back.
    try {
      py::list resized(values.size());
      std::vector<AcquiredBuffer*> more(values.size());
      for (size_t i = 0; i < values.size(); ++i) {
        py::object made = i < expected ? py::object(list[i]) : newObject(AcquiredBuffer{});
        more[i] = &made.cast<AcquiredBuffer&>();
        resized[i] = std::move(made);
      }
      list = std::move(resized);
      objects = std::move(more);
    } catch (...) {
      withoutGil([&] { return release(values); });
      throw;
    }
  }
  for (size_t i = 0; i < values.size(); ++i) *objects[i] = AcquiredBuffer{values[i], owner, lease};
  return {std::move(list)};
}

}  // namespace vantorel::python
