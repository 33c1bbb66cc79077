#pragma once

// New Python objects of the module's classes, made so that memory that runs
// out on the way raises MemoryError and frees the value once, through its
// destructor. pybind11 2.10 registers a new object in its table of instances
// (an allocation) only after giving it its value, and does not undo that
// well: py::init<>() registers past its call's exception handling, which
// ends the process; a py::init factory's std::unique_ptr and the object both
// free the value; a value it casts into an object is freed without its
// destructor, so a pinned buffer, device data or a Model object referenced
// from it stays held. Here the value stays with the binding until the object
// has taken it.

#include <Python.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include "exported_value.h"

namespace vantorel::python {

namespace py = pybind11;

// Gives the object `self` the value `holder` holds and registers it. If that
// throws, the object holds nothing and the value is still `holder`'s.
template <typename T>
void takeValue(py::detail::value_and_holder& self, HolderOf<T>& holder) {
  self.value_ptr() = holder.get();
  try {
    self.type->init_instance(self.inst, &holder);
  } catch (...) {
    self.value_ptr() = nullptr;
    throw;
  }
}

// Adds an __init__ to `cls` (a class with T's holder) that makes the value
// with `make(args...)`, a std::unique_ptr<T>, as a py::init factory would.
template <typename T, typename... Args, typename Class, typename Make, typename... Extra>
Class& defInit(Class& cls, Make make, const Extra&... extra) {
  return cls.def(
      "__init__",
      [make](py::detail::value_and_holder& self, Args... args) {
        HolderOf<T> holder(make(std::forward<Args>(args)...));
        takeValue<T>(self, holder);
      },
      py::detail::is_new_style_constructor(), extra...);
}

// py::init<Args...>(): T made from the arguments.
template <typename T, typename... Args, typename Class, typename... Extra>
Class& defConstructor(Class& cls, const Extra&... extra) {
  return defInit<T, Args...>(
      cls, [](Args... args) { return std::make_unique<T>(std::forward<Args>(args)...); }, extra...);
}

// A new object of T's class holding `value`. MemoryError leaves the value
// destroyed.
template <typename T>
py::object newObject(T value) {
  static_assert(sizeof(HolderOf<T>) <= 2 * sizeof(void*), "a holder kept inside the object");
  const py::detail::type_info* type = py::detail::get_type_info(typeid(T), true);
  // The class's entry of pybind11's cache, which the object's layout reads,
  // is made here if it is not there yet: it may throw, nothing made yet.
  py::detail::all_type_info(type->type);
  HolderOf<T> holder(std::make_unique<T>(std::move(value)));
  PyObject* made = type->type->tp_alloc(type->type, 0);
  if (made == nullptr) throw py::error_already_set();
  py::object object = py::reinterpret_steal<py::object>(made);
  auto* instance = reinterpret_cast<py::detail::instance*>(made);
  // One class and a holder of at most two pointers: a layout inside the
  // object, nothing allocated.
  instance->allocate_layout();
  py::detail::value_and_holder self = instance->get_value_and_holder(type);
  takeValue<T>(self, holder);
  return object;
}

// Keeps `patient` alive as long as `nurse`, an object of a bound class, lives
// (py::keep_alive). pybind11's own marks the nurse before it records the
// patient: one that finds no memory leaves a mark without a record, and the
// nurse's end aborts.
inline void keepAlive(py::handle nurse, py::handle patient) {
  auto& patients = py::detail::get_internals().patients;
  std::vector<PyObject*>& kept = patients[nurse.ptr()];
  try {
    kept.push_back(patient.ptr());
  } catch (...) {
    if (kept.empty()) patients.erase(nurse.ptr());
    throw;
  }
  Py_INCREF(patient.ptr());
  reinterpret_cast<py::detail::instance*>(nurse.ptr())->has_patients = true;
}

// An object made by the binding, returned as it is; signatures name it as
// T's class.
template <typename T>
struct Made {
  py::object object;
};

// A list of objects of T's class made by the binding; signatures name it as
// the list a std::vector<T> becomes.
template <typename T>
struct MadeList {
  py::list list;
};

// A list of new objects of T's class, one per value in `values`, in order.
template <typename T>
MadeList<T> newObjects(std::vector<T> values) {
  py::list list(values.size());
  for (size_t i = 0; i < values.size(); ++i) list[i] = newObject(std::move(values[i]));
  return {std::move(list)};
}

}  // namespace vantorel::python

namespace pybind11::detail {

template <typename T>
struct type_caster<vantorel::python::Made<T>> {
  static constexpr auto name = make_caster<T>::name;
  static handle cast(vantorel::python::Made<T>&& made, return_value_policy, handle) { return made.object.release(); }
};

template <typename T>
struct type_caster<vantorel::python::MadeList<T>> {
  static constexpr auto name = const_name("List[") + make_caster<T>::name + const_name("]");
  static handle cast(vantorel::python::MadeList<T>&& made, return_value_policy, handle) { return made.list.release(); }
};

}  // namespace pybind11::detail
