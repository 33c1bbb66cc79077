/*
 * Implements the tensor's view and shape operations. view, reshape, flatten, squeeze and unsqueeze
 * share fillMinusOneDim for a -1 extent and computeViewStrides for the strides of a new shape over
 * the same elements. When no such view exists, reshape copies through clone, while view fails.
 * as_strided, expand, transpose and permute only rewrite shape and strides on a copy of the tensor
 * value. flip builds a view with negative strides and clones it.
 */
#include "tessar/tensor_helpers.h"

namespace vantorel::tessar {

using internal::checkedCount;
using internal::computeViewStrides;
using internal::mulFits;
using internal::packedStrides;
using internal::saturatedCount;
using internal::viewWith;
using internal::wrapDim;

namespace {

// Replaces a single -1 by the extent that makes the element count `n`. Logs and returns false
// for two -1 entries, a -1 beside a 0 entry and entries below -1.
bool fillMinusOneDim(std::vector<int64_t>& shape, int64_t n) {
  // p is the product of the known positive extents, saturating at INT64_MAX on overflow.
  int64_t p = 1;
  int found = -1;
  bool zero = false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (found >= 0) TESSAR_FAIL(false, "There are 2 or more '-1's in shape.");
      found = static_cast<int>(i);
    } else if (shape[i] < -1) {
      TESSAR_FAIL(false, "Invalid extent {} in shape {}", shape[i], formatShape(shape));
    } else if (shape[i] == 0) {
      zero = true;
    } else if (!mulFits(p, shape[i], p)) {
      p = std::numeric_limits<int64_t>::max();
    }
  }
  if (found >= 0) {
    if (zero) TESSAR_FAIL(false, "Cannot infer the -1 extent of shape {}, which holds a 0", formatShape(shape));
    // Integer division: n 12 with [-1,4] gives 3. With n 10 it gives 2, a count of 8, which the
    // callers then reject as a mismatch.
    shape[found] = n / p;
  }
  return true;
}
}  // namespace

namespace internal {

// Strides with which `newShape` views elements laid out by `oldShape` and `oldStrides`; empty
// when no view is possible.
std::vector<int64_t> computeViewStrides(IntListRef oldShape, IntListRef newShape, IntListRef oldStrides) {
  const int32_t n = oldShape.size();
  const int32_t m = newShape.size();
  std::vector<int64_t> out;
  // A zero-dimensional source gives the empty result, which callers read as no view.
  if (n == 0) return out;
  // Runs as [first, last] dimension pairs, innermost first.
  std::vector<std::pair<int32_t, int32_t>> runs;
  int32_t last = n - 1;
  int64_t r = oldStrides[n - 1];
  // Groups old dimensions into runs, innermost first, in which each stride equals the next inner
  // stride times that dimension's extent. r is the stride the next outer dimension must have.
  // Example: shape [2,3,4] with strides [48,16,4]: r goes 16, then 48, and both match, giving a
  // single run over all three.
  for (int32_t i = n - 1; i >= 0; --i) {
    if (i < n - 1 && oldStrides[i] != r) {
      runs.emplace_back(i + 1, last);
      last = i;
      r = oldStrides[i];
    }
    if (!mulFits(r, oldShape[i], r)) return {};
  }
  runs.emplace_back(0, last);
  // Reversed so the runs go outermost first, in the same order as newShape.
  std::reverse(runs.begin(), runs.end());
  out.resize(static_cast<size_t>(m));
  int32_t j = 0;
  for (const auto& [first, lastDim] : runs) {
    // c is the element count of the run.
    int64_t c = 1;
    for (int32_t i = first; i <= lastDim; ++i) {
      if (!mulFits(c, oldShape[i], c)) return {};
    }
    const int64_t base = oldStrides[lastDim];
    const int32_t takenFrom = j;
    int64_t p = 1;
    // Consumes new dimensions until their product reaches c, along with any extents of 1; an
    // overshoot, or running out of dimensions, leaves p different from c, and then no view exists.
    // Example: a 12-element run and new dims [3,4]: p goes 3, then 12.
    while (j < m && (p < c || newShape[j] == 1)) {
      if (!mulFits(p, newShape[j], p)) return {};
      ++j;
    }
    if (p != c) return {};
    int64_t s = base;
    // Within a run, strides are packed outward from the run's innermost stride: base 4 with new
    // dims [3,4] gives [16,4].
    for (int32_t k = j - 1; k >= takenFrom; --k) {
      out[k] = s;
      if (!mulFits(s, newShape[k], s)) s = 0;
    }
  }
  // Every new dimension must have been consumed by some run.
  if (j != m) return {};
  return out;
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------
// Views and shape operations

Tensor Tensor::as_strided(IntListRef newShape, IntListRef newStrides) const {
  // Strides are taken as given; only the lengths and the extents are checked.
  if (newShape.size() != newStrides.size()) {
    TESSAR_FAIL(Tensor(), "as_strided: shape {} and strides {} differ in length", formatShape(newShape),
                formatShape(newStrides));
  }
  for (int64_t e : newShape) {
    if (e < 0) TESSAR_FAIL(Tensor(), "as_strided: Negative extent in shape {}", formatShape(newShape));
  }
  return viewWith(*this, newShape.vec(), newStrides.vec());
}

Tensor Tensor::expand(IntListRef sizes) const {
  // The undefined tensor has no strides to permute or scale: it stays undefined.
  if (!defined()) return Tensor();
  if (sizes.size() != static_cast<int32_t>(shape.size()))
    TESSAR_FAIL(Tensor(), "expand: sizes don't match with shape.");
  std::vector<int64_t> newShape = shape;
  std::vector<int64_t> newStrides = strides;
  for (int32_t i = 0; i < sizes.size(); ++i) {
    const int64_t s = sizes[i];
    if (s < -1) TESSAR_FAIL(Tensor(), "expand: Invalid size {} at dimension {}", s, i);
    // -1 keeps the dimension's current extent and stride.
    if (s == -1) continue;
    if (shape[i] != 1 && shape[i] != s) TESSAR_FAIL(Tensor(), "expand: Can't expand on non-1 dimension ({}th)", i);
    if (s != shape[i]) {
      newShape[i] = s;
      // Stride 0 repeats the single element along the grown dimension: [1,3] expanded to [4,3]
      // gets the strides [0, s1].
      newStrides[i] = 0;
    }
  }
  // Extents can grow without bound, so the new element count is checked for overflow.
  if (!checkedCount(newShape)) {
    TESSAR_FAIL(Tensor(), "expand: The element count of shape {} overflows", formatShape(newShape));
  }
  return viewWith(*this, std::move(newShape), std::move(newStrides));
}

Tensor Tensor::view(IntListRef target) const {
  std::vector<int64_t> newShape = target.vec();
  const int64_t n = numel();
  if (!fillMinusOneDim(newShape, n)) return Tensor();
  const int64_t targetN = saturatedCount(newShape);
  // Compared after the -1 has been filled, so a count that does not divide evenly fails here.
  if (n != targetN) {
    TESSAR_FAIL(Tensor(),
                "view: The number of elements in the target shape is not the same as in the original shape. n: {}, "
                "target_n:{}",
                n, targetN);
  }
  std::vector<int64_t> newStrides;
  // With no elements, any packed strides will do, limited only by the byte limit.
  if (n == 0) {
    if (!packedStrides(newShape, elementSize, newStrides)) {
      TESSAR_FAIL(Tensor(), "view: Shape {} exceeds the limit of 2^31 bytes", formatShape(newShape));
    }
  } else if (n == 1) {
    newStrides.assign(newShape.size(), elementSize);
  } else {
    newStrides = computeViewStrides(shape, newShape, strides);
    if (newStrides.empty()) {
      TESSAR_FAIL(Tensor(),
                  "view: Passed shape is not compatible with this tensor's size and stride. Use `reshape` instead.");
    }
  }
  return viewWith(*this, std::move(newShape), std::move(newStrides));
}

// Works like view, but when no strided view exists it reshapes a clone instead of failing.
Tensor Tensor::reshape(IntListRef target) const {
  std::vector<int64_t> newShape = target.vec();
  const int64_t n = numel();
  if (!fillMinusOneDim(newShape, n)) return Tensor();
  if (n != saturatedCount(newShape)) {
    TESSAR_FAIL(Tensor(),
                "reshape: The number of elements in the target shape is not the same as in the original shape");
  }
  std::vector<int64_t> newStrides;
  if (n == 0) {
    if (!packedStrides(newShape, elementSize, newStrides)) {
      TESSAR_FAIL(Tensor(), "reshape: Shape {} exceeds the limit of 2^31 bytes", formatShape(newShape));
    }
  } else if (n == 1) {
    newStrides.assign(newShape.size(), elementSize);
  } else {
    newStrides = computeViewStrides(shape, newShape, strides);
    if (newStrides.empty()) {
      const Tensor copy = clone();
      if (!copy.defined()) return copy;
      return copy.reshape(newShape);
    }
  }
  return viewWith(*this, std::move(newShape), std::move(newStrides));
}

Tensor Tensor::flatten(int64_t start, int64_t end) const {
  const int64_t ndim = dim();
  bool inRange = true;
  if (start < -ndim || start >= ndim) {
    SPDLOG_WARN("Start dim ({}) is out of range (ndim: {})", start, ndim);
    inRange = false;
  }
  if (end < -ndim || end >= ndim) {
    SPDLOG_WARN("End dim ({}) is out of range (ndim: {})", end, ndim);
    inRange = false;
  }
  // A zero-dimensional tensor flattens to [1] whatever start and end are, though the out-of-range
  // warnings above are still logged.
  if (ndim == 0) return reshape({1});
  if (!inRange) return Tensor();
  if (start < 0) start += ndim;
  if (end < 0) end += ndim;
  // Flattening a single dimension returns the tensor unchanged, with no reshape.
  if (start == end) return *this;
  std::vector<int64_t> newShape(shape.begin(), shape.begin() + start);
  int64_t merged = 1;
  for (int64_t i = start; i <= end; ++i) {
    // Saturates at INT64_MAX in the same way as numel.
    if (!mulFits(merged, shape[i], merged)) merged = std::numeric_limits<int64_t>::max();
  }
  newShape.push_back(merged);
  newShape.insert(newShape.end(), shape.begin() + end + 1, shape.end());
  return reshape(newShape);
}

Tensor Tensor::squeeze() const {
  std::vector<int64_t> newShape;
  for (int64_t e : shape) {
    if (e != 1) newShape.push_back(e);
  }
  // Returns the tensor itself when no extent is 1.
  if (newShape.size() == shape.size()) return *this;
  return reshape(newShape);
}

Tensor Tensor::squeeze(int64_t d) const {
  const int64_t requested = d;
  // An out-of-range dim logs and returns the tensor unchanged rather than an undefined one.
  if (!wrapDim(d, dim())) TESSAR_FAIL(*this, "Dim ({}) is out of range", requested);
  if (shape[d] != 1) return *this;
  std::vector<int64_t> newShape = shape;
  newShape.erase(newShape.begin() + d);
  return reshape(newShape);
}

Tensor Tensor::unsqueeze(int64_t d) const {
  const int64_t ndim = dim();
  // Accepts dims in [-(ndim+1), ndim]; -1 inserts at the end, so [2,3] with d -1 becomes [2,3,1].
  if (d < -(ndim + 1) || d > ndim) TESSAR_FAIL(*this, "Dim ({}) is out of range", d);
  if (d < 0) d += ndim + 1;
  std::vector<int64_t> newShape = shape;
  newShape.insert(newShape.begin() + d, 1);
  return reshape(newShape);
}

Tensor Tensor::transpose(int64_t dim0, int64_t dim1) const {
  // The undefined tensor has no strides to permute or scale: it stays undefined.
  if (!defined()) return Tensor();
  const int64_t ndim = dim();
  const int64_t d0 = dim0, d1 = dim1;
  if (!wrapDim(dim0, ndim)) TESSAR_FAIL(Tensor(), "transpose: dim0 ({}) is out of range (ndim: {})", d0, ndim);
  if (!wrapDim(dim1, ndim)) TESSAR_FAIL(Tensor(), "transpose: dim1 ({}) is out of range (ndim: {})", d1, ndim);
  // Swapping extents and strides together keeps every element at its address and changes only the
  // order of the indices; equal dims leave the tensor as it is.
  Tensor out = *this;
  std::swap(out.shape[dim0], out.shape[dim1]);
  std::swap(out.strides[dim0], out.strides[dim1]);
  return out;
}

Tensor Tensor::permute(IntListRef dims) const {
  // The undefined tensor has no strides to permute or scale: it stays undefined.
  if (!defined()) return Tensor();
  const int64_t ndim = dim();
  if (dims.size() != ndim) TESSAR_FAIL(Tensor(), "Ndim mismatch, {} vs. {}", ndim, dims.size());
  std::vector<int64_t> newShape(shape.size()), newStrides(shape.size());
  std::vector<bool> seen(shape.size(), false);
  // dims[i] names the source dimension that becomes result dimension i; entries wrap, and repeats
  // are rejected, so dims must be a permutation.
  for (int32_t i = 0; i < dims.size(); ++i) {
    int64_t d = dims[i];
    if (!wrapDim(d, ndim)) TESSAR_FAIL(Tensor(), "permute: dim ({}) is out of range (ndim: {})", dims[i], ndim);
    if (seen[d]) TESSAR_FAIL(Tensor(), "permute: dim ({}) is repeated in {}", dims[i], formatShape(dims));
    seen[d] = true;
    newShape[i] = shape[d];
    newStrides[i] = strides[d];
  }
  return viewWith(*this, std::move(newShape), std::move(newStrides));
}

Tensor Tensor::flip(IntListRef dims) const {
  // The undefined tensor has no strides to permute or scale: it stays undefined.
  if (!defined()) return Tensor();
  // With no dimensions or a single element flipping changes nothing, but a copy is still returned.
  if (shape.empty() || numel() == 1) return clone();
  const int64_t ndim = dim();
  std::vector<int64_t> newStrides = strides;
  for (int64_t d : dims) {
    const int64_t requested = d;
    if (!wrapDim(d, ndim)) TESSAR_FAIL(Tensor(), "flip: dim ({}) in dims is out of range (ndim: {})", requested, ndim);
    // A negative stride walks the dimension backwards; a dim listed twice is negated twice, so it
    // is not flipped.
    newStrides[d] = -newStrides[d];
  }
  Tensor v = viewWith(*this, shape, newStrides);
  for (size_t i = 0; i < shape.size(); ++i) {
    // Moves the offset to the last element along each flipped dimension: extent 5 with stride 4
    // becomes stride -4 with offset +16, so index 0 reads the old index 4.
    if (newStrides[i] < 0 && shape[i] > 0) v.offset += -newStrides[i] * (shape[i] - 1);
  }
  // Cloning gives the result its own storage instead of the negative-stride view.
  return v.clone();
}
}  // namespace vantorel::tessar
