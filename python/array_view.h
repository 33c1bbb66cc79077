#pragma once

// How numpy arrays reach the runtime without a copy: views built while the
// interpreter lock is held, over arrays whose elements lie densely in C order.

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nqruntime/ndarray.h"

namespace vantorel::python {

namespace py = pybind11;

template <typename T>
using ArrayList = std::vector<py::array_t<T>>;

// Raises ValueError before the runtime sees anything it would read or write
// outside the array: a read-only array ("array is not writeable"), one not
// C-contiguous, one not aligned to its element size. `argument` names the
// list in the messages.
template <typename T>
std::vector<NDArray<T>> viewsOf(const ArrayList<T>& arrays, const char* argument) {
  std::vector<NDArray<T>> views;
  views.reserve(arrays.size());
  for (size_t i = 0; i < arrays.size(); ++i) {
    const py::array_t<T>& array = arrays[i];
    if (!array.writeable()) throw std::domain_error("array is not writeable");
    const std::string where = std::string(argument) + "[" + std::to_string(i) + "]";
    if ((array.flags() & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) == 0) {
      throw py::value_error(where + ": array is not C-contiguous");
    }
    if (reinterpret_cast<uintptr_t>(array.data()) % alignof(T) != 0) {
      throw py::value_error(where + ": array is not aligned to its element size");
    }
    std::vector<int64_t> shape(array.shape(), array.shape() + array.ndim());
    views.emplace_back(const_cast<T*>(array.data()), shape);
  }
  return views;
}

}  // namespace vantorel::python
