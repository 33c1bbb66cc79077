#pragma once

// What the classes that export their memory through the buffer protocol
// (result arrays, pinned buffers, device data) hold: their value and, made
// with it when the Python object is made, how every view of it looks. A
// buffer request fills its view from these without allocating, so a view
// asked for while memory has run out is the view asked for at any other time.
// (numpy drops the error of a buffer request that fails and wraps the object
// in an array of objects instead: a write into that array reaches nothing.)

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "nqruntime/ndarray.h"
#include "nqruntime/npu_data.h"
#include "nqruntime/pinned_memory.h"
#include "nqruntime/status_code.h"

namespace vantorel::python {

// Every view of one value: writable, C-contiguous.
struct BufferLayout {
  const char* format = "";  // static text
  Py_ssize_t itemSize = 1;
  Py_ssize_t length = 0;  // bytes
  std::vector<Py_ssize_t> shape;
  std::vector<Py_ssize_t> strides;
  // What refuses every view of the value whatever becomes of it (OK: nothing).
  StatusCode refusal = StatusCode::OK;
};

// Elements of `itemSize` bytes packed in C order.
inline BufferLayout denseLayout(const std::vector<int64_t>& extents, Py_ssize_t itemSize, const char* format) {
  BufferLayout layout;
  layout.format = format;
  layout.itemSize = itemSize;
  layout.shape.assign(extents.begin(), extents.end());
  layout.strides.resize(extents.size());
  Py_ssize_t stride = itemSize;
  for (size_t i = extents.size(); i-- > 0;) {
    layout.strides[i] = stride;
    stride *= layout.shape[i];
  }
  layout.length = stride;
  return layout;
}

template <typename T>
struct ElementFormat;
template <>
struct ElementFormat<float> {
  static constexpr const char* kFormat = "f";
};
template <>
struct ElementFormat<int8_t> {
  static constexpr const char* kFormat = "b";
};
template <>
struct ElementFormat<uint8_t> {
  static constexpr const char* kFormat = "B";
};

// A shape never changes while its value lives (a released pinned buffer's
// is refused, whatever its shape then).
template <typename T>
BufferLayout layoutOf(const NDArray<T>& array) {
  return denseLayout(array.shape(), sizeof(T), ElementFormat<T>::kFormat);
}
template <typename T>
BufferLayout layoutOf(const PinnedMemory<T>& memory) {
  return denseLayout(memory.shape(), sizeof(T), ElementFormat<T>::kFormat);
}
// bind_arrays.cpp: by the data type (a member that is not const); other
// types than Float32, Int8 and Uint8 are refused (Model_DtypeMismatched).
BufferLayout layoutOf(NPUData& data);

template <typename T>
struct IsExported : std::false_type {};
template <typename T>
struct IsExported<NDArray<T>> : std::true_type {};
template <typename T>
struct IsExported<PinnedMemory<T>> : std::true_type {};
template <>
struct IsExported<NPUData> : std::true_type {};

// pybind11's holder of an exporting class: owns the value and its layout.
// Two pointers, so that pybind11 keeps it inside the Python object.
template <typename T>
class ExportedValue {
 public:
  // The module's own objects (newObject): the layout is made first, and one
  // that finds no memory throws with `value` still the caller's.
  explicit ExportedValue(std::unique_ptr<T> value)
      : layout_(std::make_unique<const BufferLayout>(layoutOf(*value))), value_(std::move(value)) {}
  // Objects pybind11 makes from a value (another module's casts): a layout
  // that finds no memory leaves the object without views (MemoryError).
  explicit ExportedValue(T* value) noexcept : layout_(layoutIfAny(*value)), value_(value) {}

  T* get() const { return value_.get(); }
  // Null when it could not be made.
  const BufferLayout* layout() const { return layout_.get(); }

 private:
  static std::unique_ptr<const BufferLayout> layoutIfAny(T& value) noexcept {
    try {
      return std::make_unique<const BufferLayout>(layoutOf(value));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  std::unique_ptr<const BufferLayout> layout_;
  std::unique_ptr<T> value_;
};

// The holder of T's objects.
template <typename T>
using HolderOf = std::conditional_t<IsExported<T>::value, ExportedValue<T>, std::unique_ptr<T>>;

}  // namespace vantorel::python

PYBIND11_DECLARE_HOLDER_TYPE(T, vantorel::python::ExportedValue<T>)
