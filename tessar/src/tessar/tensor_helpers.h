#pragma once

// Helpers shared by the source files of the tensor value: the failure macro and the shape and
// stride arithmetic that construction, views and indexing all use.

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "tessar/tensor.h"
#include "tessar/work_meter.h"
#include "vcommon/log.h"

// Logs one error line and leaves the calling function with `ret`; an
// operation its meter ends fails without lines (work_meter.h).
#define TESSAR_FAIL(ret, ...)                                                    \
  do {                                                                           \
    if (!::vantorel::tessar::internal::meterEnded()) SPDLOG_ERROR(__VA_ARGS__); \
    return ret;                                                                  \
  } while (0)

namespace vantorel::tessar::internal {

inline bool mulFits(int64_t a, int64_t b, int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
inline bool addFits(int64_t a, int64_t b, int64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Product of the extents, or nullopt for a negative extent or an overflowing product.
inline std::optional<int64_t> checkedCount(IntListRef shape) {
  int64_t n = 1;
  for (int64_t e : shape) {
    if (e < 0 || !mulFits(n, e, n)) return std::nullopt;
  }
  return n;
}

inline int64_t saturatedCount(IntListRef shape) {
  int64_t n = 1;
  for (int64_t e : shape) {
    if (e == 0) return 0;
  }
  for (int64_t e : shape) {
    if (!mulFits(n, e, n)) return std::numeric_limits<int64_t>::max();
  }
  return n;
}

// Packed row-major strides, a zero extent counting as 1. False when a stride would reach the
// 2^31 limit or an extent is negative.
bool packedStrides(IntListRef shape, int64_t elementSize, std::vector<int64_t>& strides);

inline Tensor viewWith(const Tensor& src, std::vector<int64_t> shape, std::vector<int64_t> strides) {
  Tensor out = src;
  out.shape = std::move(shape);
  out.strides = std::move(strides);
  return out;
}

// Normalises a dimension in [-ndim, ndim); false when outside.
inline bool wrapDim(int64_t& dim, int64_t ndim) {
  if (dim < -ndim || dim >= ndim) return false;
  if (dim < 0) dim += ndim;
  return true;
}

// Strides with which `newShape` views elements laid out by `oldShape` and `oldStrides`; empty
// when no view is possible.
std::vector<int64_t> computeViewStrides(IntListRef oldShape, IntListRef newShape, IntListRef oldStrides);

// The undefined tensor has no kernel for any operator: logs the not-implemented line naming `op`.
inline bool checkDefined(const Tensor& t, const char* op) {
  if (!t.defined()) {
    TESSAR_FAIL(false, "Operator \"{}\" is not implemented for the dtype \"{}\".", op, dtypeName(t.dtype));
  }
  return true;
}

// Normalises `dim` in [-rank, rank); logs with `op` as prefix when outside.
inline bool normaliseDim(int64_t& dim, int64_t rank, const char* op) {
  const int64_t given = dim;
  if (!wrapDim(dim, rank)) TESSAR_FAIL(false, "{}: dim ({}) is out of range (ndim: {})", op, given, rank);
  return true;
}

// The permutation that moves dimension `dim` to the end, and its inverse: slices along dim become
// the rows of a packed copy.
inline void dimLastOrder(int64_t rank, int64_t dim, std::vector<int64_t>& order, std::vector<int64_t>& inverse) {
  order.resize(static_cast<size_t>(rank));
  inverse.resize(static_cast<size_t>(rank));
  for (int64_t i = 0, k = 0; i < rank; ++i) {
    if (i != dim) order[k++] = i;
  }
  order[rank - 1] = dim;
  for (int64_t i = 0; i < rank; ++i) inverse[order[i]] = i;
}

}  // namespace vantorel::tessar::internal
