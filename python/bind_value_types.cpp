// The plain value types of the public API: a constructor without arguments,
// one attribute per field, and the few methods computed from the fields.

#include <pybind11/numpy.h>
#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include <cstring>
#include <string>

#include "acquired_buffer.h"
#include "bindings.h"
#include "new_object.h"
#include "nqruntime/types.h"

namespace vantorel::python {

void registerScale(py::module_& m) {
  py::class_<Scale> cls(m, "Scale");
  defConstructor<Scale>(cls);
  // The field attributes read and write the struct this object holds directly; __getitem__ is the
  // only computed member, reading through Scale's own index operator.
  cls.def_readwrite("scale_list", &Scale::scale_list)
      .def_readwrite("scale", &Scale::scale)
      .def_readwrite("is_uniform", &Scale::is_uniform)
      .def_readwrite("zero_points", &Scale::zero_points)
      .def_readwrite("zero_point", &Scale::zero_point)
      .def_readwrite("is_asymmetric", &Scale::is_asymmetric)
      .def("__getitem__", [](const Scale& s, int32_t index) {
        // A per-channel scale has only its list's entries; iteration ends at the first index past them.
        if (!s.is_uniform && (index < 0 || static_cast<size_t>(index) >= s.scale_list.size())) {
          // Python's iteration over __getitem__ stops on IndexError: with three entries in
          // scale_list it yields indices 0, 1 and 2 and stops at 3. A negative index is refused
          // here too, not counted from the end.
          throw py::index_error("Scale index " + std::to_string(index) + " is out of range");
        }
        // A uniform scale skips the range check, so any index reaches Scale's operator[] as given.
        return s[index];
      });
}

void registerCoreId(py::module_& m) {
  py::class_<CoreId> cls(m, "CoreId");
  defConstructor<CoreId>(cls);
  // Comparisons use CoreId's C++ == and <; sorted() on a list of CoreIds needs only __lt__, so it
  // orders them by that operator.
  cls.def_readwrite("cluster", &CoreId::cluster)
      .def_readwrite("core", &CoreId::core)
      .def(py::self == py::self)
      .def(py::self < py::self);
}

void registerBuffer(py::module_& m) {
  // `size` is read-only: it describes the memory the pool handed out, and a
  // size raised by hand would let set_buffer write past that memory.
  py::class_<AcquiredBuffer> cls(m, "Buffer");
  defConstructor<AcquiredBuffer>(cls);
  cls.def_property_readonly("size", [](const AcquiredBuffer& b) { return b.value.size; })
      .def("set_buffer",
           [](AcquiredBuffer& b, const py::array_t<int8_t, py::array::c_style | py::array::forcecast>& source) {
             // The null check comes first, so a Buffer without memory is refused with this
             // ValueError before requireLive looks at it.
             if (b.value.data == nullptr) {
               throw py::value_error("set_buffer: the Buffer has no memory (never acquired, or already released)");
             }
             b.requireLive();
             const auto have = static_cast<uint64_t>(source.nbytes());
             // Only the Buffer's size is copied: a longer source is accepted and its tail ignored,
             // so 100 bytes into a 64-byte Buffer copies the first 64, while 32 bytes are refused.
             if (have < b.value.size) {
               throw py::value_error("set_buffer: argument 0 holds " + std::to_string(have) +
                                     " bytes, fewer than the Buffer's size of " + std::to_string(b.value.size));
             }
             std::memcpy(b.value.data, source.data(), b.value.size);
           });
}

void registerBufferInfo(py::module_& m) {
  py::class_<BufferInfo> cls(m, "BufferInfo");
  defConstructor<BufferInfo>(cls);
  // Each shape pair returns the same three fields, in (height, width, channel) order in the plain
  // form and (channel, height, width) in the _chw form: height 224, width 224, channel 3 gives
  // (224, 224, 3) and (3, 224, 224). The size methods are bound straight to BufferInfo's own.
  cls.def_readwrite("original_height", &BufferInfo::original_height)
      .def_readwrite("original_width", &BufferInfo::original_width)
      .def_readwrite("original_channel", &BufferInfo::original_channel)
      .def_readwrite("reshaped_height", &BufferInfo::reshaped_height)
      .def_readwrite("reshaped_width", &BufferInfo::reshaped_width)
      .def_readwrite("reshaped_channel", &BufferInfo::reshaped_channel)
      .def_readwrite("height", &BufferInfo::height)
      .def_readwrite("width", &BufferInfo::width)
      .def_readwrite("channel", &BufferInfo::channel)
      .def_readwrite("max_height", &BufferInfo::max_height)
      .def_readwrite("max_width", &BufferInfo::max_width)
      .def_readwrite("max_channel", &BufferInfo::max_channel)
      .def_readwrite("max_cache_size", &BufferInfo::max_cache_size)
      .def("original_size", &BufferInfo::original_size)
      .def("reshaped_size", &BufferInfo::reshaped_size)
      .def("size", &BufferInfo::size)
      .def("original_shape",
           [](const BufferInfo& i) { return py::make_tuple(i.original_height, i.original_width, i.original_channel); })
      .def("original_shape_chw",
           [](const BufferInfo& i) { return py::make_tuple(i.original_channel, i.original_height, i.original_width); })
      .def("reshaped_shape",
           [](const BufferInfo& i) { return py::make_tuple(i.reshaped_height, i.reshaped_width, i.reshaped_channel); })
      .def("reshaped_shape_chw",
           [](const BufferInfo& i) { return py::make_tuple(i.reshaped_channel, i.reshaped_height, i.reshaped_width); })
      .def("shape", [](const BufferInfo& i) { return py::make_tuple(i.height, i.width, i.channel); })
      .def("shape_chw", [](const BufferInfo& i) { return py::make_tuple(i.channel, i.height, i.width); });
}

void registerCacheInfo(py::module_& m) {
  py::class_<CacheInfo> cls(m, "CacheInfo");
  defConstructor<CacheInfo>(cls);
  // Fields are plain attributes: setting one changes this object's struct and calls nothing in the
  // runtime.
  cls.def_readwrite("cache_type", &CacheInfo::cache_type)
      .def_readwrite("name", &CacheInfo::name)
      .def_readwrite("layer_hash", &CacheInfo::layer_hash)
      .def_readwrite("size", &CacheInfo::size)
      .def_readwrite("num_batches", &CacheInfo::num_batches);
}

void registerBatchParam(py::module_& m) {
  py::class_<BatchParam> cls(m, "BatchParam");
  defConstructor<BatchParam>(cls);
  cls.def_readwrite("sequence_length", &BatchParam::sequence_length)
      .def_readwrite("cache_size", &BatchParam::cache_size)
      .def_readwrite("cache_id", &BatchParam::cache_id);
}

}  // namespace vantorel::python
