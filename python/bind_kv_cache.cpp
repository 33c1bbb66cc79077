// Model's KV-cache rows: caches dumped to int8 arrays or files, loaded from
// buffer-protocol objects or files, and their tails edited. Every row may
// wait on the device or a file, so the runtime is called without the
// interpreter lock: loads copy their bytes before, dumps become arrays after.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>
#include <string>
#include <vector>

#include "model_bindings.h"
#include "runtime_error.h"

namespace vantorel::python {

namespace {

using Bytes = std::vector<int8_t>;

// All bytes of a C-contiguous buffer. Any other layout is refused: its bytes
// do not lie in one run from its first byte.
Bytes bytesOf(const py::buffer& source) {
  // Strides are asked for so that a non-contiguous exporter still hands out a view, and the check
  // below can refuse it with its own message.
  Py_buffer view;
  if (PyObject_GetBuffer(source.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) throw py::error_already_set();
  if (PyBuffer_IsContiguous(&view, 'C') == 0) {
    // The view is released before every throw, so a refused buffer is never left held.
    PyBuffer_Release(&view);
    throw py::buffer_error("the cache contents are not C-contiguous");
  }
  const auto* first = static_cast<const int8_t*>(view.buf);
  // view.len counts bytes whatever the element format, so a float32 array of 4 elements gives 16
  // int8 values.
  Bytes bytes(first, first + view.len);
  // Once the bytes are copied the buffer is released, and later changes to the Python object no
  // longer reach the copy.
  PyBuffer_Release(&view);
  return bytes;
}

// The result is a one-dimensional int8 array of exactly bytes.size() elements.
py::array_t<int8_t> arrayOf(const Bytes& bytes) {
  py::array_t<int8_t> array(static_cast<py::ssize_t>(bytes.size()));
  // For an empty cache memcpy is skipped, so it never gets the data pointer of a zero-length
  // array.
  if (!bytes.empty()) std::memcpy(array.mutable_data(), bytes.data(), bytes.size());
  return array;
}

// dump writes its status into the StatusCode it is given and returns the bytes; the status is
// checked only after the lock is back, so a failed dump never becomes an array.
template <typename Dump>
py::array_t<int8_t> dumpedOne(Dump dump) {
  StatusCode sc = StatusCode::OK;
  const Bytes bytes = withoutGil([&] { return dump(sc); });
  throwIfFailed(sc);
  return arrayOf(bytes);
}

}  // namespace

void addKvCacheRows(ModelClass& cls) {
  // This overload takes only a cache id, with no default, and returns one int8 array for each
  // cache the runtime dumps.
  cls.def("dump_cache_memory",
          [](Model& model, int cacheId) {
            StatusCode sc = StatusCode::OK;
            const std::vector<Bytes> caches = withoutGil([&] { return model.dumpCacheMemory(cacheId, sc); });
            throwIfFailed(sc);
            std::vector<py::array_t<int8_t>> arrays;
            arrays.reserve(caches.size());
            // The arrays are built after the call returns, with the lock held again.
            for (const Bytes& cache : caches) arrays.push_back(arrayOf(cache));
            return arrays;
          })
      .def("load_cache_memory",
           [](Model& model, const std::vector<py::buffer>& sources, int cacheId) {
             std::vector<Bytes> caches;
             caches.reserve(sources.size());
             // Every source is copied before the runtime is called, so one non-contiguous source
             // refuses the whole call and nothing is loaded.
             for (const py::buffer& source : sources) caches.push_back(bytesOf(source));
             throwIfFailed(withoutGil([&] { return model.loadCacheMemory(caches, cacheId); }));
           })
      .def("dump_cache_memory",
           [](Model& model, const std::string& directory, int cacheId) {
             const std::string& path = pathArgument(directory);
             // The runtime returns a status only, so this row returns None.
             throwIfFailed(withoutGil([&] { return model.dumpCacheMemory(path, cacheId); }));
           })
      .def("load_cache_memory",
           [](Model& model, const std::string& directory, int cacheId) {
             const std::string& path = pathArgument(directory);
             throwIfFailed(withoutGil([&] { return model.loadCacheMemory(path, cacheId); }));
           })
      .def(
          "dump_cache_memory_by_name",
          [](Model& model, const std::string& name, int cacheId) {
            // name is captured by reference; it stays valid because the dump finishes before this
            // lambda returns.
            return dumpedOne([&](StatusCode& sc) { return model.dumpCacheMemoryByName(name, sc, cacheId); });
          },
          py::arg("name"), py::arg("cache_id") = 0)
      .def(
          "dump_cache_memory_by_layer_hash",
          [](Model& model, const std::string& layerHash, int cacheId) {
            return dumpedOne(
                [&](StatusCode& sc) { return model.dumpCacheMemoryByLayerHash(layerHash, sc, cacheId); });
          },
          py::arg("layer_hash"), py::arg("cache_id") = 0)
      .def(
          "load_cache_memory_by_name",
          [](Model& model, const py::buffer& buf, const std::string& name, int cacheId) {
            // The copy is made while the lock is held; the load then reads only bytes.
            const Bytes bytes = bytesOf(buf);
            throwIfFailed(withoutGil([&] { return model.loadCacheMemoryByName(bytes, name, cacheId); }));
          },
          py::arg("buf"), py::arg("name"), py::arg("cache_id") = 0)
      .def(
          "load_cache_memory_by_layer_hash",
          [](Model& model, const py::buffer& buf, const std::string& layerHash, int cacheId) {
            const Bytes bytes = bytesOf(buf);
            throwIfFailed(withoutGil([&] { return model.loadCacheMemoryByLayerHash(bytes, layerHash, cacheId); }));
          },
          py::arg("buf"), py::arg("layer_hash"), py::arg("cache_id") = 0)
      .def(
          "reset_fixed_tail_cache_memory",
          [](Model& model, int cacheId) {
            // cache_id defaults to 0 here as in the other named rows.
            throwIfFailed(withoutGil([&] { return model.resetFixedTailCacheMemory(cacheId); }));
          },
          py::arg("cache_id") = 0)
      .def("filter_cache_tail",
           [](Model& model, int cacheSize, int tailSize, const std::vector<bool>& mask) {
             StatusCode sc = StatusCode::OK;
             // The size the runtime returns reaches Python only if sc is still OK; otherwise the
             // throw below discards it.
             const int size = withoutGil([&] { return model.filterCacheTail(cacheSize, tailSize, mask, sc); });
             throwIfFailed(sc);
             return size;
           })
      .def("move_cache_tail", [](Model& model, int numHead, int numTail, int cacheSize) {
        StatusCode sc = StatusCode::OK;
        // As with filter_cache_tail, the returned size counts only when sc is OK.
        const int size = withoutGil([&] { return model.moveCacheTail(numHead, numTail, cacheSize, sc); });
        throwIfFailed(sc);
        return size;
      });
}

}  // namespace vantorel::python
