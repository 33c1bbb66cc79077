#pragma once

// The __init__ of a class bound with a std::unique_ptr holder, from an
// object made beforehand. pybind11's own factory __init__ gives the instance
// its value before it registers the instance, and registering takes memory:
// when none is left, the object goes twice, once with the holder it was
// handed in and once with the instance's clean-up, which frees the value it
// was given. Here a registration that finds no memory leaves the instance
// without a value, so the object goes once, with its holder, and the call
// raises MemoryError.

#include <pybind11/pybind11.h>

#include <memory>

namespace vantorel::python {

namespace py = pybind11;

// Use as the body of .def("__init__", [](py::detail::value_and_holder& v_h,
// ...) { adoptInstance(v_h, make(...)); }, py::detail::is_new_style_constructor()).
template <typename T>
void adoptInstance(py::detail::value_and_holder& v_h, std::unique_ptr<T> made) {
  v_h.value_ptr() = made.get();
  try {
    // Moves `made` into the instance's holder once the instance is registered.
    v_h.type->init_instance(v_h.inst, &made);
  } catch (...) {
    v_h.value_ptr() = nullptr;
    throw;
  }
}

}  // namespace vantorel::python
