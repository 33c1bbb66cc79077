#include "acquired_buffer.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "bindings.h"
#include "runtime_error.h"

namespace vantorel::python {

namespace {

struct ModelLeases {
  // Weak: the buffers hold the lease, and a model without buffers needs none.
  std::weak_ptr<BufferLease> current;
  int disposing = 0;
};

// One entry per model with buffers out or a dispose under way. A Buffer keeps
// its Model object alive, so an entry's model outlives every buffer that holds
// its lease. Guarded by the interpreter lock.
std::unordered_map<const Model*, ModelLeases>& leaseTable() {
  static std::unordered_map<const Model*, ModelLeases> table;
  return table;
}

void dropUnused() {
  std::erase_if(leaseTable(),
                [](const auto& entry) { return entry.second.disposing == 0 && entry.second.current.expired(); });
}

}  // namespace

void AcquiredBuffer::requireLive() const {
  if (lease == nullptr || !lease->live) throw NqRuntimeError(StatusCode::Model_NotLaunched);
}

void AcquiredBuffer::forget() {
  value = Buffer{};
  model = py::object();
  lease.reset();
}

std::shared_ptr<const BufferLease> leaseFor(const Model& model) {
  auto& table = leaseTable();
  auto found = table.find(&model);
  if (found != table.end()) {
    ModelLeases& leases = found->second;
    if (leases.disposing > 0) return std::make_shared<const BufferLease>(BufferLease{false});
    if (std::shared_ptr<BufferLease> current = leases.current.lock()) return current;
  } else {
    dropUnused();
  }
  auto lease = std::make_shared<BufferLease>();
  table[&model].current = lease;
  return lease;
}

std::vector<AcquiredBuffer> acquired(const Model& model, std::vector<Buffer> values,
                                     std::shared_ptr<const BufferLease> lease) {
  // The Python object that called in, found by its address.
  py::object owner = py::cast(&model, py::return_value_policy::reference);
  std::vector<AcquiredBuffer> buffers;
  buffers.reserve(values.size());
  for (const Buffer& value : values) {
    std::vector<Buffer> room;
    room.reserve(1);
    buffers.push_back(AcquiredBuffer{value, owner, lease, std::move(room)});
  }
  return buffers;
}

void beginDispose(const Model& model) {
  ModelLeases& leases = leaseTable()[&model];
  if (std::shared_ptr<BufferLease> current = leases.current.lock()) current->live = false;
  leases.current.reset();
  ++leases.disposing;
}

void endDispose(const Model& model) {
  auto& table = leaseTable();
  auto found = table.find(&model);
  if (found == table.end()) return;
  if (--found->second.disposing == 0 && found->second.current.expired()) table.erase(found);
}

namespace {

constexpr char kReleaseBufferName[] = "release_buffer";

// The TypeError pybind11 raises for arguments that fit no overload; `doc`
// begins with the method's one signature.
[[noreturn]] void incompatibleArguments(const char* doc) {
  throw py::type_error(std::string(kReleaseBufferName) +
                       "(): incompatible function arguments. The following argument types are supported:\n    1. " +
                       (doc + sizeof(kReleaseBufferName) - 1));
}

// The Python error of the exception being handled, as pybind11's dispatch sets it.
void setPythonError() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const NqRuntimeError& e) {
    PyErr_SetString(nqRuntimeErrorType(), e.what());
  } catch (const std::bad_alloc& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
}

// The buffers of `list`, checked before anything goes back, then given back
// one at a time through `release` in the room each was made with.
template <typename Release>
void releaseAcquired(py::handle list, const char* doc, Release&& release) {
  if (!PySequence_Check(list.ptr()) || PyUnicode_Check(list.ptr()) || PyBytes_Check(list.ptr())) {
    incompatibleArguments(doc);
  }
  // The list itself for a list or a tuple, without a copy.
  const auto items = py::reinterpret_steal<py::object>(PySequence_Fast(list.ptr(), ""));
  if (!items) throw py::error_already_set();
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
  PyObject** const objects = PySequence_Fast_ITEMS(items.ptr());
  bool holdsMemory = false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (objects[i] == Py_None) {
      throw py::type_error("release_buffer: argument 0[" + std::to_string(i) + "] is None, not a Buffer");
    }
    if (!py::isinstance<AcquiredBuffer>(objects[i])) incompatibleArguments(doc);
    const AcquiredBuffer& buffer = py::handle(objects[i]).cast<const AcquiredBuffer&>();
    if (buffer.value.data == nullptr) continue;
    buffer.requireLive();
    holdsMemory = true;
  }
  StatusCode status = StatusCode::OK;
  if (!holdsMemory) {
    // Nothing to give back, but the model still says whether it takes buffers.
    std::vector<Buffer> none;
    status = release(none);
  }
  for (Py_ssize_t i = 0; i < count && status == StatusCode::OK; ++i) {
    AcquiredBuffer& buffer = py::handle(objects[i]).cast<AcquiredBuffer&>();
    if (buffer.value.data == nullptr) continue;
    // In the room made at acquisition: no memory is taken.
    buffer.releaseRoom.clear();
    buffer.releaseRoom.push_back(buffer.value);
    status = release(buffer.releaseRoom);
    if (status == StatusCode::OK) buffer.forget();
  }
  throwIfFailed(status);
  for (Py_ssize_t i = 0; i < count; ++i) py::handle(objects[i]).cast<AcquiredBuffer&>().forget();
}

// release_buffer of an `Owner` (the class's C++ type), whose model's release `Release` calls.
template <typename Owner, StatusCode (*Release)(const Owner&, std::vector<Buffer>&), const char* Doc>
PyObject* releaseBufferMethod(PyObject*, PyObject* const* args, Py_ssize_t count) {
  try {
    py::detail::make_caster<Owner> owner;
    if (count != 2 || !owner.load(args[0], false)) incompatibleArguments(Doc);
    const Owner& self = py::detail::cast_op<const Owner&>(owner);
    releaseAcquired(args[1], Doc, [&](std::vector<Buffer>& values) { return Release(self, values); });
    Py_RETURN_NONE;
  } catch (...) {
    setPythonError();
    return nullptr;
  }
}

StatusCode releaseOfModel(const Model& model, std::vector<Buffer>& values) { return model.releaseBuffer(values); }
StatusCode releaseOfHandle(const BoundVariantHandle& bound, std::vector<Buffer>& values) {
  return bound.handle->releaseBuffer(values);
}

// pybind11's docstrings, which the stub's checks read.
constexpr char kModelDoc[] = "release_buffer(self: nqruntime.Model, arg0: List[nqruntime.Buffer]) -> None\n";
constexpr char kHandleDoc[] =
    "release_buffer(self: nqruntime.ModelVariantHandle, arg0: List[nqruntime.Buffer]) -> None\n";

// Adds release_buffer (its method record lives for the process) to `cls` as
// a method, as pybind11 adds its own.
template <typename Owner, StatusCode (*Release)(const Owner&, std::vector<Buffer>&), const char* Doc>
void addMethod(py::handle cls) {
  static PyMethodDef method{
      kReleaseBufferName,
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&releaseBufferMethod<Owner, Release, Doc>)),
      METH_FASTCALL, Doc};
  const auto function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&method, nullptr, nullptr));
  if (!function) throw py::error_already_set();
  const auto bound = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
  if (!bound) throw py::error_already_set();
  py::setattr(cls, kReleaseBufferName, bound);
}

}  // namespace

void addReleaseBuffer(py::class_<Model, std::unique_ptr<Model>>& cls) {
  addMethod<Model, &releaseOfModel, kModelDoc>(cls);
}

void addReleaseBuffer(VariantHandleClass& cls) { addMethod<BoundVariantHandle, &releaseOfHandle, kHandleDoc>(cls); }

}  // namespace vantorel::python
