/*
 * Builds indexed views, bool-mask gathers and scatters, and index_select copies for Tensor.
 * index() first checks every position while summing the view's start offset (indexStartOffset). It
 * then rebuilds the shape and strides from the term list (indexShapeAndStrides), leaving the
 * elements untouched. The mask paths check the mask against this tensor's leading dimensions and
 * pad it with extent-1 dimensions. They then walk it with forEachRun and maskedRun; a MaskedWalk
 * decides whether elements are packed into a new result or taken from an rhs iterator.
 * index_select lets the loop engine walk every dimension but d, and SelectRun copies the selected
 * slices at each run, merging consecutive positions into larger copies.
 */
#include "tessar/indexing.h"

#include <cstring>

#include "tessar/kernel_util.h"
#include "tessar/loop.h"
#include "tessar/masked_walk.h"
#include "tessar/tensor_helpers.h"

namespace vantorel::tessar {

using internal::addFits;
using internal::computeViewStrides;
using internal::load;
using internal::mulFits;
using internal::packedStrides;
using internal::saturatedCount;
using internal::viewWith;
using internal::wrapDim;

namespace {

// The selection of index_select along one dimension: the positions taken, in
// order, and the byte steps of that dimension in the result and the source.
struct SelectWalk {
  // Positions already wrapped into [0, extent): either the index tensor's own int64 memory or a
  // list read in by index_select.
  const int64_t* positions;
  // Number of selections, which is also the result's extent along the selected dimension.
  int64_t count;
  int64_t outStep;
  int64_t sourceStep;
};

// Copies `n` slices of `bytes` each (S of them when S is not 0), slice j from
// source + j * sourceStep to out + j * outStep: one block where both are packed.
template <size_t S>
inline void copySlices(char* out, int64_t outStep, const char* source, int64_t sourceStep, int64_t n, int64_t bytes) {
  // S == 0 means the slice size is only known at run time and is taken from `bytes`.
  const int64_t size = S == 0 ? bytes : static_cast<int64_t>(S);
  // When both steps equal the slice size the n slices are adjacent on both sides, e.g. n = 3, size
  // 4, steps 4 gives a single 12-byte memcpy.
  if (n > 1 && outStep == size && sourceStep == size) {
    std::memcpy(out, source, static_cast<size_t>(n * size));
    return;
  }
  for (int64_t j = 0; j < n; ++j) {
    std::memcpy(out + j * outStep, source + j * sourceStep, static_cast<size_t>(S == 0 ? bytes : S));
  }
}

// Calls copy(k, first, n) for each run of n consecutive positions starting at
// selection k with position `first`.
template <typename Copy>
inline void forEachPositionRun(const SelectWalk& w, Copy&& copy) {
  // Groups consecutive positions, e.g. positions [2, 3, 4, 7] give copy(0, 2, 3) then copy(3, 7,
  // 1), so adjacent source slices can be copied together.
  for (int64_t k = 0; k < w.count;) {
    const int64_t first = w.positions[k];
    int64_t n = 1;
    while (k + n < w.count && w.positions[k + n] == first + n) ++n;
    copy(k, first, n);
    k += n;
  }
}

// One run of the walk over the other dimensions: `count` elements of the
// result and the source, each with all its selected slices. Where the run is
// packed in both, each selected slice is a block of `count` elements;
// otherwise each element takes its selections one by one. Charged here, at
// what the copies cost: the loop engine charged only the walk.
template <size_t S>
struct SelectRun {
  // p[0] and p[1] are the first result and source elements of the run, st their byte strides per
  // element, count the run length and ctx the SelectWalk.
  static void run(char* const* p, const int64_t* st, int64_t count, const void* ctx);
};

template <size_t S>
void SelectRun<S>::run(char* const* p, const int64_t* st, int64_t count, const void* ctx) {
  const auto& w = *static_cast<const SelectWalk*>(ctx);
  // Total elements this run writes, used only to size the work charge.
  const int64_t elements = count * w.count;
  // With both strides equal to the element size, the run's count elements are contiguous. Each
  // selected slice is then one block of count * S bytes, and blocks of consecutive positions merge
  // further when the dimension steps equal that block size.
  if (count > 1 && st[0] == static_cast<int64_t>(S) && st[1] == static_cast<int64_t>(S)) {
    // If the charge is refused nothing is copied for this run.
    if (!chargeWork(2 * elements + 4 * w.count)) return;
    const int64_t bytes = count * static_cast<int64_t>(S);
    forEachPositionRun(w, [&](int64_t k, int64_t first, int64_t n) {
      // The slice size is count * S here, so the runtime-size instance is used.
      copySlices<0>(p[0] + k * w.outStep, w.outStep, p[1] + first * w.sourceStep, w.sourceStep, n, bytes);
    });
    return;
  }
  // Strided run: each element is handled separately, with S known at compile time for the
  // per-slice copy.
  if (!chargeWork(3 * elements)) return;
  for (int64_t i = 0; i < count; ++i) {
    char* const out = p[0] + i * st[0];
    const char* const source = p[1] + i * st[1];
    forEachPositionRun(w, [&](int64_t k, int64_t first, int64_t n) {
      copySlices<S>(out + k * w.outStep, w.outStep, source + first * w.sourceStep, w.sourceStep, n, S);
    });
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Indexing

namespace indexing {

// A non-bool tensor with other than one element is only logged; the index is still built from it.
TensorIndex::TensorIndex(const Tensor& tensor) : tensor_(tensor), type_(TensorIndexType::Tensor) {
  if (tensor.numel() != 1 && tensor.dtype != DType::kBool) {
    SPDLOG_ERROR("Slicing with a tensor, which has other than 1 element, is only supported for bool tensor.");
  }
}

// The start comes from the integer, the slice's start, or the value of a single-element tensor. A
// negative start is counted from the end, e.g. -1 on extent 5 gives 4. The stop is always taken
// from slice_, whatever the type.
Slice TensorIndex::asSlice(int64_t extent) const {
  int64_t start = 0;
  switch (type_) {
    case TensorIndexType::Integer:
      start = integer_;
      break;
    case TensorIndexType::Slice:
      start = slice_.start;
      break;
    case TensorIndexType::Tensor:
      if (tensor_.dtype == DType::kBool) {
        TESSAR_FAIL(Slice(0),
                    "TensorIndex::asSlice() must not be called when TensorIndexType == Tensor and the tensor is of "
                    "type bool; this type does not represent a valid slice.");
      }
      start = tensor_.item<int64_t>();
      break;
    case TensorIndexType::None:
      TESSAR_FAIL(Slice(0),
                  "TensorIndex::asSlice() must not be called when TensorIndexType == None; this type does not "
                  "represent a valid slice.");
    case TensorIndexType::Ellipsis:
      TESSAR_FAIL(Slice(0),
                  "TensorIndex::asSlice() must not be called when TensorIndexType == Ellipsis; this type does not "
                  "represent a valid slice.");
    default:
      TESSAR_FAIL(Slice(0),
                  "Internal error: unreachable code path reached in TensorIndex::asSlice(). This should never happen.");
  }
  // INT64_MIN is left as it is, so it stays negative and fails the range check of
  // indexStartOffset.
  if (start < 0 && start != std::numeric_limits<int64_t>::min()) start += extent;
  Slice out;
  out.start = start;
  out.stop = slice_.stop;
  return out;
}

}  // namespace indexing

using indexing::TensorIndex;
using indexing::TensorIndexType;

namespace {

// Used by the Ellipsis handling to learn how many source dimensions the terms after it still need.
int64_t consumingTerms(std::span<const TensorIndex> list, size_t from) {
  int64_t n = 0;
  for (size_t i = from; i < list.size(); ++i) n += list[i].isConsuming() ? 1 : 0;
  return n;
}

// Clamped bounds of a slice term on extent e: start' and stop' within [0, e].
std::pair<int64_t, int64_t> clampSlice(const indexing::Slice& s, int64_t e) {
  // The INT64_MAX stop means "to the end"; negative bounds count from the end. For example start
  // -3 with the end stop on e = 10 gives {7, 10}.
  int64_t stop = s.stop == std::numeric_limits<int64_t>::max() ? e : (s.stop < 0 ? s.stop + e : s.stop);
  int64_t start = s.start < 0 ? s.start + e : s.start;
  stop = std::clamp<int64_t>(stop, 0, e);
  start = std::clamp<int64_t>(start, 0, e);
  // A start past the stop gives an empty range, e.g. {5, 2} becomes {5, 5}, so the extent computed
  // from it is never negative.
  return {start, std::max(start, stop)};
}

// The byte offset at which an indexed view starts, with every position checked; false (logged)
// for a position outside its dimension.
bool indexStartOffset(const Tensor& t, std::span<const TensorIndex> list, int64_t& sum) {
  // i is the source dimension the next consuming term applies to.
  const int64_t ndim = t.dim();
  int64_t i = 0;
  sum = 0;
  for (size_t k = 0; k < list.size(); ++k) {
    const TensorIndex& term = list[k];
    // None adds a dimension to the result but reads none of the source.
    if (term.type() == TensorIndexType::None) continue;
    if (term.type() == TensorIndexType::Ellipsis) {
      // Skips the dimensions the ellipsis stands for, leaving exactly those needed by the
      // consuming terms after it.
      i = ndim - consumingTerms(list, k);
      continue;
    }
    // Index is within range because index() rejects lists with more consuming terms than
    // dimensions.
    const int64_t e = t.shape[i];
    int64_t start;
    if (term.type() == TensorIndexType::Slice) {
      // A slice start is clamped, so it never fails the range check.
      start = clampSlice(term.slice(), e).first;
    } else {
      // Integer and tensor terms must name an existing position after negative wrapping.
      start = term.asSlice(e).start;
      if (start < 0 || start >= e) {
        // The integer is reported as written, before wrapping.
        const int64_t given = term.type() == TensorIndexType::Integer ? term.integer() : start;
        TESSAR_FAIL(false, "index: Position {} is out of range for dimension {} of extent {}", given, i, e);
      }
    }
    int64_t step;
    // Strides are in bytes, so the sum is a byte offset; both the product and the running sum are
    // checked for overflow.
    if (!mulFits(start, t.strides[i], step) || !addFits(sum, step, sum)) {
      TESSAR_FAIL(false, "index: The offset of the view overflows");
    }
    ++i;
  }
  return true;
}

// Rewrites shape and strides in place. Integer and tensor terms drop their dimension, while slices
// keep it with the clamped length and the same stride. The ellipsis and any trailing dimensions
// pass through unchanged. None terms are recorded by their position in the result for later
// extent-1 insertion, and k is the largest rank among tensor terms.
void indexShapeAndStrides(std::vector<int64_t>& shape, std::vector<int64_t>& strides, std::span<const TensorIndex> list,
                          int64_t elementSize) {
  const int64_t ndim = static_cast<int64_t>(shape.size());
  std::vector<int64_t> outShape, outStrides;
  std::vector<int64_t> nonePositions;
  int64_t cursor = 0;
  int64_t k = 0;
  for (size_t t = 0; t < list.size(); ++t) {
    const TensorIndex& term = list[t];
    switch (term.type()) {
      case TensorIndexType::None:
        // The position is the result rank reached so far, so the new dimension lands before the
        // next kept one.
        nonePositions.push_back(static_cast<int64_t>(outShape.size()));
        break;
      case TensorIndexType::Ellipsis: {
        const int64_t to = ndim - consumingTerms(list, t);
        for (; cursor < to; ++cursor) {
          outShape.push_back(shape[cursor]);
          outStrides.push_back(strides[cursor]);
        }
        break;
      }
      case TensorIndexType::Integer:
        ++cursor;
        break;
      case TensorIndexType::Tensor:
        k = std::max<int64_t>(k, term.tensor().dim());
        ++cursor;
        break;
      case TensorIndexType::Slice: {
        const auto [start, stop] = clampSlice(term.slice(), shape[cursor]);
        outShape.push_back(stop - start);
        outStrides.push_back(strides[cursor]);
        ++cursor;
        break;
      }
    }
  }
  // Dimensions not named by any term are kept as they are.
  for (; cursor < ndim; ++cursor) {
    outShape.push_back(shape[cursor]);
    outStrides.push_back(strides[cursor]);
  }
  if (!nonePositions.empty()) {
    const std::vector<int64_t> oldShape = outShape;
    // Inserting from the last recorded position keeps earlier positions valid. For example
    // outShape [5] with positions [0, 1] first becomes [5, 1], then [1, 5, 1].
    for (auto it = nonePositions.rbegin(); it != nonePositions.rend(); ++it) outShape.insert(outShape.begin() + *it, 1);
    const int64_t count = saturatedCount(oldShape);
    // With at most one element no stride is ever used to step, so element-size strides serve for
    // every dimension.
    if (oldShape.empty() || count == 1) {
      outStrides.assign(outShape.size(), elementSize);
    } else {
      // Strides for the new shape are derived from the old shape and strides, since the inserted
      // dimensions change which stride each position takes.
      std::vector<int64_t> viewStrides = computeViewStrides(oldShape, outShape, outStrides);
      if (viewStrides.empty()) {
        SPDLOG_ERROR("Implementation Error. The `strides` variable can not be empty here.");
        // No element is ever addressed: packed strides serve.
        packedStrides(outShape, elementSize, viewStrides);
        viewStrides.resize(outShape.size(), elementSize);
      }
      outStrides = std::move(viewStrides);
    }
  }
  // Each tensor term of rank r contributes up to k leading extent-1 dimensions, whose stride is
  // the saturated element count of the rest.
  if (k > 0) {
    const int64_t count = saturatedCount(outShape);
    outShape.insert(outShape.begin(), static_cast<size_t>(k), 1);
    outStrides.insert(outStrides.begin(), static_cast<size_t>(k), count);
  }
  shape = std::move(outShape);
  strides = std::move(outStrides);
}

// Checks the mask term against this tensor; logs with `op` as prefix and returns false on a mismatch.
bool checkMask(const Tensor& self, const Tensor& mask, const char* op) {
  // The mask may cover only leading dimensions, and each of them must match this tensor's extent
  // exactly.
  const int64_t r = mask.dim(), n = self.dim();
  if (r > n) {
    TESSAR_FAIL(false,
                "{}: When indexing with a bool tensor, the number of its dimensions ({}) must not exceed that of this "
                "tensor ({}).",
                op, r, n);
  }
  for (int64_t d = 0; d < r; ++d) {
    if (mask.shape[d] != self.shape[d]) {
      TESSAR_FAIL(false, "{}: bool tensor shape {} does not match this tensor shape {} at dimension {}.", op,
                  formatShape(mask.shape), formatShape(self.shape), d);
    }
  }
  return true;
}

// The mask viewed with trailing extent-1 dimensions up to the rank of `self`.
Tensor maskView(const Tensor& self, const Tensor& mask) {
  // For example a [2, 3] mask on a [2, 3, 4] tensor becomes [2, 3, 1], so it can be broadcast over
  // the last dimension.
  std::vector<int64_t> s = mask.shape, st = mask.strides;
  s.resize(self.shape.size(), 1);
  st.resize(self.shape.size(), mask.elementSize);
  return viewWith(mask, std::move(s), std::move(st));
}

}  // namespace

Tensor Tensor::index(std::initializer_list<TensorIndex> indices) const {
  return index(std::span<const TensorIndex>(indices.begin(), indices.size()));
}

Tensor Tensor::index(std::span<const TensorIndex> list) const {
  // The undefined tensor has no strides to index: it stays undefined.
  if (!defined()) return Tensor();
  // A mask is recognised only as the first term; index_mask then requires it to be the only one.
  if (!list.empty() && list[0].isMask()) return index_mask(list);
  const int64_t consuming = consumingTerms(list, 0);
  if (consuming > dim())
    TESSAR_FAIL(Tensor(), "index: Too many indices ({}) for a tensor of rank {}", consuming, dim());
  int64_t add = 0;
  // The offset is computed from this tensor's shape and strides before the copy's shape and
  // strides are rewritten.
  if (!indexStartOffset(*this, list, add)) return Tensor();
  Tensor out = *this;
  out.offset += add;
  indexShapeAndStrides(out.shape, out.strides, list, elementSize);
  return out;
}

// The result has one row per true mask element followed by the unmasked dimensions. For example a
// [2, 3] mask with four true elements on a [2, 3, 4] tensor gives shape [4, 4].
Tensor Tensor::index_mask(std::span<const TensorIndex> list) const {
  if (list.size() != 1) {
    TESSAR_FAIL(Tensor(), "index: Expected exactly one index when indexing with a bool tensor, but got {}.",
                list.size());
  }
  const Tensor& m = list[0].tensor();
  if (!checkMask(*this, m, "index")) return Tensor();
  // Walking the mask over itself with no ratio counts its non-zero elements.
  const int64_t c = internal::countSelected(m, m, nullptr);
  std::vector<int64_t> outShape{c};
  outShape.insert(outShape.end(), shape.begin() + m.dim(), shape.end());
  const Tensor mv = maskView(*this, m);
  std::vector<int64_t> ratio;
  if (!broadcastRatio(shape, mv.shape, ratio)) {
    TESSAR_FAIL(
        Tensor(),
        "index: unreachable code path — bool_tensor (shape: {}) is not broadcastable to this tensor (shape: {}).",
        formatShape(m.shape), formatShape(shape));
  }
  Tensor out(outShape, dtype);
  if (!out.defined()) return out;
  // Gather mode: each selected element of this tensor is copied to `next`, which starts at the
  // result's first element and advances one element per copy.
  internal::MaskedWalk walk{internal::copyKernels[static_cast<int>(*dtype)], out.firstElement(), elementSize, false,
                            nullptr};
  // The padded mask is broadcast over this tensor by `ratio`, so each mask element governs a whole
  // trailing row.
  internal::forEachRun(*this, {{&mv, &ratio}}, internal::maskedRun, &walk);
  return out;
}

Tensor& Tensor::index_put_(std::initializer_list<TensorIndex> indices, const Tensor& rhs) {
  return index_put_(std::span<const TensorIndex>(indices.begin(), indices.size()), rhs);
}

Tensor& Tensor::index_put_(std::initializer_list<TensorIndex> indices, double value) {
  // The scalar becomes a float32 tensor; on the mask path this only succeeds when this tensor is
  // float32, since dtypes must match there.
  return index_put_(std::span<const TensorIndex>(indices.begin(), indices.size()), Tensor(value, DType::kF32));
}

Tensor& Tensor::index_put_(std::span<const TensorIndex> list, const Tensor& rhs) {
  if (!list.empty() && list[0].isMask()) return index_put_mask(list, rhs);
  // Non-mask path: the target is the view that index() builds, and rhs is copied into it.
  Tensor target = index(list);
  // A failed index() has already logged; this tensor is returned unchanged.
  if (!target.defined()) return *this;
  target.copy_(rhs);
  return *this;
}

Tensor& Tensor::index_put_mask(std::span<const TensorIndex> list, const Tensor& rhs) {
  if (list.size() != 1) {
    TESSAR_FAIL(*this, "index_put_: Expected exactly one index when indexing with a bool tensor, but got {}.",
                list.size());
  }
  // Both dtypes must be equal, with two undefined dtypes counting as equal.
  if (rhs.dtype.value_or(DType::kUndefined) != dtype.value_or(DType::kUndefined)) {
    TESSAR_FAIL(*this,
                "index_put_: Not implemented yet for the case where this tensor and rhs tensor have different type.");
  }
  const Tensor& m = list[0].tensor();
  if (!checkMask(*this, m, "index_put_")) return *this;
  // Same target shape as index_mask would produce for this mask.
  std::vector<int64_t> targetShape{internal::countSelected(m, m, nullptr)};
  targetShape.insert(targetShape.end(), shape.begin() + m.dim(), shape.end());
  const Tensor mv = maskView(*this, m);
  std::vector<int64_t> ratio;
  if (!broadcastRatio(shape, mv.shape, ratio)) {
    TESSAR_FAIL(*this,
                "index_put_: unreachable code path — bool_tensor (shape: {}) is not broadcastable to this tensor "
                "(shape: {}).",
                formatShape(m.shape), formatShape(shape));
  }
  std::vector<int64_t> rhsRatio;
  // rhs must broadcast to that target, for example a [4] rhs over a [4, 4] target.
  if (!broadcastRatio(targetShape, rhs.shape, rhsRatio)) {
    TESSAR_FAIL(*this, "index_put_: rhs tensor (shape: {}) is not broadcastable to the target shape [{}].",
                formatShape(rhs.shape), formatShape(targetShape));
  }
  // Checked after the shape checks, so mismatches are still logged for an undefined tensor.
  if (!defined()) return *this;
  // rhs as seen over the target: leading 1s, then broadcast dimensions with stride 0.
  std::vector<int64_t> rs(targetShape.size(), 1), rst(targetShape.size(), 0);
  // For target [4, 4] and rhs [4], lead is 1, giving rs [1, 4] and rst [0, s]. The next loop
  // widens rs[0] to 4 with stride 0, so every selected row reads the same rhs row.
  const size_t lead = targetShape.size() - rhs.shape.size();
  for (size_t i = 0; i < rhs.shape.size(); ++i) {
    rs[lead + i] = rhs.shape[i];
    rst[lead + i] = rhs.strides[i];
  }
  for (size_t i = 0; i < targetShape.size(); ++i) {
    if (rs[i] != targetShape[i]) {
      rs[i] = targetShape[i];
      rst[i] = 0;
    }
  }
  const Tensor rhsView = viewWith(rhs, std::move(rs), std::move(rst));
  // Each selected element consumes the next rhs value, in the order the walk visits them.
  IterImpl<uint8_t> rhsIter(rhsView, true);
  // Scatter mode: maskedRun writes rhs values into this tensor's selected elements.
  internal::MaskedWalk walk{internal::copyKernels[static_cast<int>(*dtype)], nullptr, 0, true, &rhsIter};
  internal::forEachRun(*this, {{&mv, &ratio}}, internal::maskedRun, &walk);
  return *this;
}

Tensor Tensor::index_select(int64_t d, const Tensor& indexTensor) const {
  const int64_t ndim = dim();
  const int64_t requested = d;
  // wrapDim turns a negative dimension into one counted from the end, and the error reports the
  // value as given.
  if (!wrapDim(d, ndim)) TESSAR_FAIL(Tensor(), "index_select: dim ({}) is out of range (ndim: {})", requested, ndim);
  if (indexTensor.dim() != 1) TESSAR_FAIL(Tensor(), "Index is in unexpected form, ndim is {}.", indexTensor.dim());
  const int64_t e = shape[d];
  const int64_t len = indexTensor.shape[0];
  // Charges the range scan of the positions before any is read.
  if (!chargeWork(len)) return Tensor();
  // A packed int64 list of positions within the extent is read where it
  // lies; any other is read into a list of its own, negative positions
  // counted from the end.
  const DType code = indexTensor.dtype.value_or(DType::kUndefined);
  const int64_t* positions = nullptr;
  // The index tensor's own memory is used directly only when it is int64, packed (or of at most
  // one element) and all its values are already in [0, e). Otherwise it is read in, for example
  // int64 [0, -1] on e = 5 becomes [0, 4].
  if (code == DType::kI64 && (len <= 1 || indexTensor.strides[0] == 8)) {
    const auto* values = reinterpret_cast<const int64_t*>(indexTensor.firstElement());
    bool within = true;
    for (int64_t i = 0; i < len; ++i) within &= values[i] >= 0 && values[i] < e;
    if (within) positions = values;
  }
  const bool readIn = positions == nullptr;
  ChargedBytes listed(0);
  std::vector<int64_t> list;
  if (readIn) {
    // Charges the list's bytes, saturating at INT64_MAX rather than overflowing len * 8, plus a
    // second pass of work.
    if (!listed.add(len > INT64_MAX / 8 ? INT64_MAX : len * 8) || !chargeWork(len)) return Tensor();
    list.resize(static_cast<size_t>(len));
    positions = list.data();
  }
  // Runs only for the read-in case; the direct case already has its positions.
  for (int64_t i = 0; readIn && i < len; ++i) {
    const char* p = indexTensor.firstElement() + i * indexTensor.strides[0];
    int64_t v = 0;
    switch (code) {
      case DType::kU8:
      case DType::kBool:
        v = load<uint8_t>(p);
        break;
      case DType::kI8:
        v = load<int8_t>(p);
        break;
      case DType::kI16:
        v = load<int16_t>(p);
        break;
      case DType::kI32:
        v = load<int32_t>(p);
        break;
      case DType::kI64:
        v = load<int64_t>(p);
        break;
      case DType::kF32:
        // Floating values are truncated to integers before wrapping.
        v = internal::truncToI64(load<float>(p));
        break;
      case DType::kF64:
        v = internal::truncToI64(load<double>(p));
        break;
      default:
        TESSAR_FAIL(Tensor(), "Invalid dtype");
    }
    const int64_t given = v;
    // INT64_MIN is left unwrapped and so fails the range check.
    if (v < 0 && v != std::numeric_limits<int64_t>::min()) v += e;
    if (v < 0 || v >= e) {
      TESSAR_FAIL(Tensor(), "index_select: Index {} is out of range for dimension {} of extent {}", given, d, e);
    }
    list[static_cast<size_t>(i)] = v;
  }
  std::vector<int64_t> outShape = shape;
  // A zero-length index gives a zero extent along d.
  outShape[d] = len;
  Tensor out(outShape, dtype);
  if (!out.defined()) return out;
  // The other dimensions are walked by the loop engine, and at each of its
  // runs the selected slices are copied, position by position.
  const auto without = [d](const std::vector<int64_t>& list) {
    std::vector<int64_t> rest = list;
    rest.erase(rest.begin() + d);
    return rest;
  };
  const Tensor outRest = viewWith(out, without(out.shape), without(out.strides));
  const Tensor sourceRest = viewWith(*this, without(shape), without(strides));
  // The steps are the byte strides of dimension d in the result and in this tensor.
  const SelectWalk walk{positions, len, out.strides[d], strides[d]};
  // bySize picks the SelectRun instance matching the element size.
  internal::forEachRun(outRest, {{&sourceRest}}, internal::bySize<SelectRun>(*dtype), &walk);
  return out;
}

Tensor Tensor::select(int64_t d, int64_t position) const {
  const int64_t ndim = dim();
  const int64_t requested = d;
  // Wrapping first lets d = -1 on a rank-3 tensor mean dimension 2.
  if (!wrapDim(d, ndim)) TESSAR_FAIL(Tensor(), "select: dim ({}) is out of range (ndim: {})", requested, ndim);
  std::vector<TensorIndex> list(static_cast<size_t>(ndim));
  // Every other entry is a default-constructed TensorIndex; only dimension d receives the
  // position.
  list[d] = TensorIndex(position);
  return index(list);
}

Tensor Tensor::slice(int64_t d, std::optional<int64_t> start, std::optional<int64_t> end) const {
  const int64_t ndim = dim();
  const int64_t requested = d;
  if (!wrapDim(d, ndim)) TESSAR_FAIL(Tensor(), "slice: dim ({}) is out of range (ndim: {})", requested, ndim);
  std::vector<TensorIndex> list(static_cast<size_t>(ndim));
  // The optional bounds go to indexing::Slice as given.
  list[d] = indexing::Slice(start, end);
  return index(list);
}

namespace internal {

// Counts mask elements that are non-zero when the mask is walked over `over`, broadcast by `ratio`
// when one is given. Only the first byte of each mask element is tested.
int64_t countSelected(const Tensor& over, const Tensor& mask, const std::vector<int64_t>* ratio) {
  int64_t c = 0;
  forEachRun(
      over, {{&mask, ratio}},
      [](char* const* p, const int64_t* st, int64_t n, const void* ctx) {
        // ctx points at the local counter c, so the walker's const context is cast back to
        // writable.
        int64_t& count = *static_cast<int64_t*>(const_cast<void*>(ctx));
        const char* m = p[1];
        for (int64_t i = 0; i < n; ++i, m += st[1]) count += *m != 0 ? 1 : 0;
      },
      &c);
  return c;
}

// Three modes apply to each selected element. With rhs set, the element is overwritten from the
// rhs iterator. With intoSelf, it is overwritten from `next`. Otherwise it is copied out to
// `next`, which advances by nextStep.
void maskedRun(char* const* p, const int64_t* st, int64_t n, const void* ctx) {
  auto& w = *static_cast<MaskedWalk*>(const_cast<void*>(ctx));
  char* x = p[0];
  const char* m = p[1];
  for (int64_t i = 0; i < n; ++i, x += st[0], m += st[1]) {
    if (*m == 0) continue;
    if (w.rhs != nullptr) {
      w.copy(x, w.rhs->get());
      ++*w.rhs;
    } else if (w.intoSelf) {
      w.copy(x, w.next);
      w.next += w.nextStep;
    } else {
      w.copy(w.next, x);
      w.next += w.nextStep;
    }
  }
}

}  // namespace internal

}  // namespace vantorel::tessar
