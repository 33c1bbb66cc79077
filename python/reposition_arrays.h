#pragma once

// The repositioning members take bare data pointers: the runtime reads (or
// writes) as many elements as the variant's buffer description says, and
// nothing tells it how long the array is. So the arrays are measured here,
// with the interpreter lock held, before any pointer leaves the binding.

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>
#include <vector>

#include "array_view.h"
#include "nqruntime/types.h"

namespace vantorel::python {

namespace py = pybind11;

// The element count the runtime touches at `position`, or 0 when the request
// is one it refuses by itself before touching memory (counts unlike the
// description's, factors below 1): those are left to the runtime. Saturates
// at UINT64_MAX, which no array can hold.
inline uint64_t elementsTouched(const std::vector<BufferInfo>& infos, const std::vector<std::vector<int>>& seqlens,
                                size_t position, size_t count) {
  if (count != infos.size()) return 0;
  if (!seqlens.empty() && (seqlens.size() != count || seqlens[position].size() != 3)) return 0;
  const BufferInfo& info = infos[position];
  const uint64_t dims[3] = {info.original_height, info.original_width, info.original_channel};
  uint64_t elements = 1;
  for (int axis = 0; axis < 3; ++axis) {
    uint64_t factor = 1;
    if (!seqlens.empty()) {
      if (seqlens[position][axis] < 1) return 0;
      factor = static_cast<uint64_t>(seqlens[position][axis]);
    }
    if (__builtin_mul_overflow(elements, dims[axis], &elements) ||
        __builtin_mul_overflow(elements, factor, &elements)) {
      return UINT64_MAX;
    }
  }
  return elements;
}

// Data pointers of `arrays` (named `argument` in messages), each checked as
// viewsOf checks (writeable, C-contiguous, aligned) and to hold at least the
// elements the runtime touches at its position; else ValueError.
template <typename T>
std::vector<T*> pointersOf(const ArrayList<T>& arrays, const char* argument, const std::vector<BufferInfo>& infos,
                           const std::vector<std::vector<int>>& seqlens) {
  const std::vector<NDArray<T>> views = viewsOf(arrays, argument);
  std::vector<T*> pointers;
  pointers.reserve(views.size());
  for (size_t i = 0; i < views.size(); ++i) {
    const uint64_t needed = elementsTouched(infos, seqlens, i, views.size());
    const auto held = static_cast<uint64_t>(arrays[i].size());
    if (held < needed) {
      const std::string need = needed == UINT64_MAX ? "more than any array holds" : std::to_string(needed);
      throw py::value_error(std::string(argument) + "[" + std::to_string(i) + "]: array holds " +
                            std::to_string(held) + " elements; the model's buffer description needs " + need);
    }
    pointers.push_back(views[i].data());
  }
  return pointers;
}

}  // namespace vantorel::python
