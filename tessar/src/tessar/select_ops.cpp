// Clamp, gather, masked operations, nonzero and where.

#include <array>
#include <utility>

#include "tessar/free_functions.h"
#include "tessar/kernel_util.h"
#include "tessar/masked_walk.h"
#include "tessar/run_inputs.h"
#include "tessar/tensor_helpers.h"

namespace vantorel::tessar {

using internal::bySize;
using internal::kElementTypes;
using internal::load;
using internal::RunKernel;
using internal::StorageT;
using internal::store;
using internal::viewWith;

namespace {

// ---------------------------------------------------------------------------------------------
// Kernel tables

// lo is applied first, so lo > hi gives hi everywhere; ordered comparisons let a NaN element
// through and make a NaN bound ineffective.
template <typename T>
T clampOne(T v, T l, T h) {
  // Example: v = 5, l = 7, h = 9 gives t = 7, and 9 < 7 is false, so the result is 7. With l = 7
  // and h = 2, the same t = 7 becomes 2.
  const T t = l > v ? l : v;
  return h < t ? h : t;
}

// Operands: result, x, lo, hi.
template <DType D>
void clampRun(char* const* p, const int64_t* st, int64_t n, const void*) {
  using T = StorageT<D>;
  constexpr int64_t size = sizeof(T);
  // All four operands share one element size because clamp converts x, lo and hi to the common
  // dtype first. Runs that fail this test take the stride loop below, for example when a constant
  // bound lies inside the result's bytes.
  if (internal::packedRunInputs(p, st, n, size, {size, size, size})) {
    // Each of x, lo and hi arrives as a packed or a constant RunInput, so this lambda has eight
    // instances per type. When all three are constant, the value is computed once and filled, and
    // results are stored through the caches.
    internal::withRunInputs<T, T, T>(p, st, [&](auto x, auto lo, auto hi) {
      internal::writeRun<T, internal::Stores::kCached>(
          p[0], n, [](T v, T l, T h) { return clampOne(v, l, h); }, x, lo, hi);
    });
    return;
  }
  char* d = p[0];
  const char *x = p[1], *lo = p[2], *hi = p[3];
  // Each pointer steps by its own byte stride, so a broadcast operand with step 0 rereads one
  // element.
  for (int64_t i = 0; i < n; ++i, d += st[0], x += st[1], lo += st[2], hi += st[3]) {
    store<T>(d, clampOne(load<T>(x), load<T>(lo), load<T>(hi)));
  }
}

template <size_t... I>
constexpr std::array<RunKernel, kNumDTypes> clampTable(std::index_sequence<I...>) {
  // There is one entry per element type, in kElementTypes order. clamp indexes this table by the
  // dtype's integer value and reports a null entry, which bool gets, as not implemented.
  return {[]() -> RunKernel {
    if constexpr (kElementTypes[I] == DType::kBool) {
      return nullptr;
    } else {
      return &clampRun<kElementTypes[I]>;
    }
  }()...};
}

constexpr auto clampKernels = clampTable(std::make_index_sequence<kNumDTypes>());

// Operands: result, condition (bool bytes), value where true, value where false.
template <size_t S>
struct WhereRun {
  static void run(char* const* p, const int64_t* st, int64_t n, const void*) {
    using T = internal::ElementBytes<S>;
    constexpr int64_t size = S;
    // The condition is read as single bytes, while both values and the result share the S-byte
    // size. Elements move as S-byte unsigned integers, since where only chooses between them.
    if (internal::packedRunInputs(p, st, n, size, {1, size, size})) {
      internal::withRunInputs<uint8_t, T, T>(p, st, [&](auto c, auto a, auto b) {
        internal::writeRun<T, internal::Stores::kCached>(
            p[0], n, [](uint8_t cv, T av, T bv) { return cv != 0 ? av : bv; }, c, a, b);
      });
      return;
    }
    char* d = p[0];
    const char *c = p[1], *a = p[2], *b = p[3];
    for (int64_t i = 0; i < n; ++i, d += st[0], c += st[1], a += st[2], b += st[3]) {
      // Copies S bytes from whichever value pointer the condition byte chooses.
      std::memcpy(d, *c != 0 ? a : b, S);
    }
  }
};

// Operands: result, source with stride 0 along the gathered dimension, int64 index; ctx: the
// source's byte stride along that dimension.
template <size_t S>
struct GatherRun {
  static void run(char* const* p, const int64_t* st, int64_t n, const void* ctx) {
    // gather passes the address of its stride, so ctx holds the source's byte stride along the
    // gathered dimension.
    const int64_t stride = *static_cast<const int64_t*>(ctx);
    char* d = p[0];
    const char *src = p[1], *idx = p[2];
    for (int64_t i = 0; i < n; ++i, d += st[0], src += st[1], idx += st[2]) {
      // The source pointer stays at offset 0 of the gathered dimension, so the index times the
      // byte stride reaches the chosen element. gather has already checked every index against the
      // extent.
      std::memcpy(d, src + load<int64_t>(idx) * stride, S);
    }
  }
};

// Operands: this tensor, broadcast mask; ctx: the value's bytes.
template <size_t S>
struct MaskedFillRun {
  static void run(char* const* p, const int64_t* st, int64_t n, const void* ctx) {
    char* x = p[0];
    const char* m = p[1];
    for (int64_t i = 0; i < n; ++i, x += st[0], m += st[1]) {
      // Positions whose mask byte is zero keep their bytes. The others take the S bytes of the
      // value, which masked_fill_ has converted to this tensor's dtype.
      if (*m != 0) std::memcpy(x, ctx, S);
    }
  }
};

// Non-zero test: unequal to zero, NaN included, -0.0 not.
template <DType D>
bool nonZero(const char* p) {
  return load<StorageT<D>>(p) != 0;
}

template <DType D>
void countNonZeroRun(char* const* p, const int64_t* st, int64_t n, const void* ctx) {
  // ctx is const in the RunKernel signature. nonzero passes the address of a writable count, which
  // this cast reaches so that each run adds to the same total.
  int64_t& count = *static_cast<int64_t*>(const_cast<void*>(ctx));
  const char* x = p[0];
  for (int64_t i = 0; i < n; ++i, x += st[0]) count += nonZero<D>(x) ? 1 : 0;
}

// Coordinates of the element a walk stands at, advanced once per element in row-major order;
// each non-zero element writes them as the next row of the result. Only the dimensions of
// extents other than 1 (`moving`, outermost first) ever advance, so a step costs the same
// whatever the rank.
struct CoordinateWalk {
  // Extents of the tensor walked, one per dimension.
  std::vector<int64_t> shape;
  // Indices into shape of the extents other than 1, outermost first.
  std::vector<size_t> moving;
  // Coordinates of the current element, starting all zero.
  std::vector<int64_t> coord;
  // Where the next row of coordinates goes in the result.
  char* next;
};

template <DType D>
void recordNonZeroRun(char* const* p, const int64_t* st, int64_t n, const void* ctx) {
  auto& w = *static_cast<CoordinateWalk*>(const_cast<void*>(ctx));
  const char* x = p[0];
  const size_t rank = w.shape.size();
  // The coordinates are right only if runs reach this kernel in row-major order of the tensor,
  // because coord advances by one element per iteration whatever the strides.
  for (int64_t i = 0; i < n; ++i, x += st[0]) {
    if (nonZero<D>(x)) {
      // A row is rank int64 values, copied before coord advances so that it names the current
      // element.
      std::memcpy(w.next, w.coord.data(), rank * sizeof(int64_t));
      w.next += rank * sizeof(int64_t);
    }
    // Advances like an odometer, innermost moving dimension first, carrying outward. Example:
    // shape {2, 1, 3}, moving {0, 2} and coord {0, 0, 2}: coord[2] reaches 3 and resets to 0, then
    // coord[0] becomes 1, giving {1, 0, 0}.
    for (size_t m = w.moving.size(); m-- > 0;) {
      const size_t k = w.moving[m];
      if (++w.coord[k] < w.shape[k]) break;
      w.coord[k] = 0;
    }
  }
}

template <size_t... I>
constexpr std::array<std::pair<RunKernel, RunKernel>, kNumDTypes> nonZeroTable(std::index_sequence<I...>) {
  // For every element type, bool included, the first kernel counts non-zero elements and the
  // second writes their coordinates. nonzero runs them in that order.
  return {std::pair<RunKernel, RunKernel>{&countNonZeroRun<kElementTypes[I]>, &recordNonZeroRun<kElementTypes[I]>}...};
}

constexpr auto nonZeroKernels = nonZeroTable(std::make_index_sequence<kNumDTypes>());

// ---------------------------------------------------------------------------------------------
// Shapes

// `t` with leading extent-1 dimensions up to `rank` (a view).
Tensor padRank(const Tensor& t, size_t rank) {
  // A tensor already at or above `rank` is returned unchanged.
  if (t.shape.size() >= rank) return t;
  // The added dimensions have extent 1, so their stride is never stepped and elementSize is only a
  // filler. Example: shape {3} with strides {4} at rank 3 gives shape {1, 1, 3} with strides {4,
  // 4, 4}.
  std::vector<int64_t> shape(rank - t.shape.size(), 1), strides(rank - t.shape.size(), t.elementSize);
  shape.insert(shape.end(), t.shape.begin(), t.shape.end());
  strides.insert(strides.end(), t.strides.begin(), t.strides.end());
  return viewWith(t, std::move(shape), std::move(strides));
}

// `t` (of the walk's rank) seen over `shape`: stride 0 where it is broadcast.
Tensor spreadOver(const Tensor& t, const std::vector<int64_t>& shape) {
  std::vector<int64_t> strides = t.strides;
  // `t` must already have shape.size() dimensions. Each dimension whose extent differs from the
  // target gets stride 0, so every position along it reads the same element.
  for (size_t d = 0; d < shape.size(); ++d) {
    if (t.shape[d] != shape[d]) strides[d] = 0;
  }
  return viewWith(t, shape, std::move(strides));
}

// Shared checks of masked_fill_ and masked_scatter_; fills the mask's ratio over this tensor.
bool alignMask(const Tensor& self, const Tensor& mask, const char* op, Tensor& view, std::vector<int64_t>& ratio) {
  // The checks run in order: dtype, then rank, then broadcast. The rank check comes before
  // padRank, so the padded mask has exactly this tensor's rank.
  if (mask.dtype != DType::kBool) {
    TESSAR_FAIL(false, "{}: expected `mask` tensor of type bool, but received {}.", op, dtypeName(mask.dtype));
  }
  if (mask.dim() > self.dim()) {
    TESSAR_FAIL(false,
                "{}: The number of dimensions of mask tensor ({}) must be less than or equal to that of this tensor "
                "({}).",
                op, mask.dim(), self.dim());
  }
  // Leading extent-1 dimensions line the mask up with this tensor's trailing dimensions. Example:
  // a mask of shape {3} on a tensor of shape {2, 3} becomes {1, 3}.
  view = padRank(mask, self.shape.size());
  if (!broadcastRatio(self.shape, view.shape, ratio)) {
    TESSAR_FAIL(false, "{}: shape mismatch — mask tensor (shape: {}) cannot be broadcast to this tensor (shape: {}).",
                op, formatShape(mask.shape), formatShape(self.shape));
  }
  return true;
}

}  // namespace

Tensor Tensor::clamp(const Tensor& min, const Tensor& max) const {
  // The common type comes from promoting all three dtypes. An empty or non-element result fails
  // just below.
  const OptionalDType common = promoteTypes(promoteTypes(dtype, min.dtype), max.dtype);
  if (!isElementType(common.value_or(DType::kUndefined))) {
    TESSAR_FAIL(Tensor(), "clamp: not implemented for the dtype \"{}\".", dtypeName(common));
  }
  const Tensor x0 = to(common), lo0 = min.to(common), hi0 = max.to(common);
  if (!x0.defined() || !lo0.defined() || !hi0.defined()) return Tensor();
  const size_t rank = std::max({x0.shape.size(), lo0.shape.size(), hi0.shape.size()});
  // Padding to the largest rank aligns trailing dimensions. broadcastShapes then computes the
  // output shape and fills rx, rl and rh, which forEachRun takes beside each operand.
  const Tensor x = padRank(x0, rank), lo = padRank(lo0, rank), hi = padRank(hi0, rank);
  std::vector<int64_t> rx, rl, rh, shape;
  if (!broadcastShapes(x.shape, lo.shape, hi.shape, rx, rl, rh, shape)) {
    TESSAR_FAIL(Tensor(), "clamp: `this`, `min` and `other` cannot be broadcasted together.");
  }
  const RunKernel kernel = clampKernels[static_cast<int>(*common)];
  // Bool passes the element-type test but has no clamp kernel, so it fails here.
  if (kernel == nullptr) TESSAR_FAIL(Tensor(), "clamp: not implemented for the dtype \"{}\".", dtypeName(common));
  Tensor out(shape, common);
  if (!out.defined()) return out;
  internal::forEachRun(out, {{&x, &rx}, {&lo, &rl}, {&hi, &rh}}, kernel);
  return out;
}

// Each bound becomes a one-element F32 tensor, so the common type is this tensor's dtype promoted
// with F32.
Tensor Tensor::clamp(double min, double max) const { return clamp(Tensor(min, DType::kF32), Tensor(max, DType::kF32)); }

Tensor Tensor::gather(int64_t d, const Tensor& index) const {
  if (!internal::checkDefined(*this, "gather")) return Tensor();
  if (index.dtype != DType::kI64) {
    TESSAR_FAIL(Tensor(), "gather: `index` tensor must have dtype kI64, but got {}.", dtypeName(index.dtype));
  }
  const int64_t rank = dim();
  if (index.dim() != rank) {
    TESSAR_FAIL(Tensor(),
                "this tensor (shape: {}, ndim: {}) and index tensor (shape: {}, ndim: {}) must have the same number "
                "of dimensions.",
                formatShape(shape), rank, formatShape(index.shape), index.dim());
  }
  if (!internal::normaliseDim(d, rank, "gather")) return Tensor();
  for (int64_t k = 0; k < rank; ++k) {
    // Along d the index may be longer than this tensor, since it only chooses positions. Elsewhere
    // its extent may not exceed this tensor's, which keeps the source view below inside the
    // tensor.
    if (k != d && index.shape[k] > shape[k]) {
      TESSAR_FAIL(Tensor(), "gather: index tensor (shape: {}) exceeds this tensor (shape: {}) at dimension {}",
                  formatShape(index.shape), formatShape(shape), k);
    }
  }
  // Every index value is checked before anything is allocated.
  struct Range {
    int64_t extent;
    bool bad = false;
    int64_t first = 0;
  } range{shape[d]};
  // Only the index tensor is walked. Once a bad value is found, the inner loop stops, and later
  // runs end at once because r.bad is already set. Example: extent 4 with values {2, 4, -1} in
  // walk order records 4.
  internal::forEachRun(
      index, {},
      [](char* const* p, const int64_t* st, int64_t n, const void* ctx) {
        auto& r = *static_cast<Range*>(const_cast<void*>(ctx));
        const char* x = p[0];
        for (int64_t i = 0; i < n && !r.bad; ++i, x += st[0]) {
          const int64_t v = load<int64_t>(x);
          if (v < 0 || v >= r.extent) {
            r.bad = true;
            r.first = v;
          }
        }
      },
      &range);
  if (range.bad) {
    TESSAR_FAIL(Tensor(), "gather: index {} is out of range for dimension {} of extent {}", range.first, d, shape[d]);
  }
  Tensor out(index.shape, dtype);
  if (!out.defined()) return out;
  std::vector<int64_t> srcStrides = strides;
  // The source view takes the index's shape with stride 0 along d. Example: a packed float tensor
  // of shape {2, 5} has byte strides {20, 4}; for d = 1, index value 3 at row 1 reads byte 20 + 3
  // * 4 = 32, which is element (1, 3).
  srcStrides[d] = 0;
  const Tensor src = viewWith(*this, index.shape, std::move(srcStrides));
  const int64_t stride = strides[d];
  internal::forEachRun(out, {{&src}, {&index}}, bySize<GatherRun>(*dtype), &stride);
  return out;
}

Tensor& Tensor::masked_fill_(const Tensor& mask, double value) {
  Tensor view;
  std::vector<int64_t> ratio;
  if (!alignMask(*this, mask, "masked_fill_", view, ratio) || !defined()) return *this;
  // Converting the value to this dtype gives the bytes that MaskedFillRun copies into each
  // selected position.
  const Tensor scalar(value, dtype);
  if (!scalar.defined()) return *this;
  internal::forEachRun(*this, {{&view, &ratio}}, bySize<MaskedFillRun>(*dtype), scalar.firstElement());
  return *this;
}

Tensor& Tensor::masked_scatter_(const Tensor& mask, const Tensor& source) {
  if (mask.dtype != DType::kBool) {
    TESSAR_FAIL(*this, "masked_scatter_: expected `mask` tensor of type bool, but received {}.", dtypeName(mask.dtype));
  }
  if (source.dtype != dtype) {
    TESSAR_FAIL(*this,
                "masked_scatter_: Not implemented yet for the case where this tensor and rhs tensor have different "
                "type.");
  }
  Tensor view;
  std::vector<int64_t> ratio;
  if (!alignMask(*this, mask, "masked_scatter_", view, ratio) || !defined()) return *this;
  // Counting the selection first lets the size check fail before any element of this tensor
  // changes.
  const int64_t selected = internal::countSelected(*this, view, &ratio);
  if (source.numel() < selected) {
    TESSAR_FAIL(*this, "masked_scatter_: source (shape: {}) holds fewer elements than the {} that mask selects",
                formatShape(source.shape), selected);
  }
  // The source is packed before its first element is handed to the walk, whatever its strides
  // were.
  const Tensor packed = source.contiguous();
  if (!packed.defined()) return *this;
  internal::MaskedWalk walk{internal::copyKernels[static_cast<int>(*dtype)], packed.firstElement(), elementSize, true,
                            nullptr};
  internal::forEachRun(*this, {{&view, &ratio}}, internal::maskedRun, &walk);
  return *this;
}

Tensor Tensor::masked_select(const Tensor& mask) const {
  if (mask.dtype != DType::kBool) {
    TESSAR_FAIL(Tensor(), "masked_select: expected `mask` tensor of type bool, but received {}.",
                dtypeName(mask.dtype));
  }
  if (!internal::checkDefined(*this, "masked_select")) return Tensor();
  const size_t rank = std::max(shape.size(), mask.shape.size());
  // Both operands are padded to one rank so broadcastShapes can compare dimensions pairwise. When
  // the mask is larger, the walked shape can exceed this tensor's.
  const Tensor x = padRank(*this, rank), m = padRank(mask, rank);
  std::vector<int64_t> rx, rm, broadcast;
  if (!broadcastShapes(x.shape, m.shape, rx, rm, broadcast)) {
    TESSAR_FAIL(
        Tensor(),
        "masked_select: shape mismatch — this tensor (shape: {}) and mask tensor (shape: {}) are not broadcastable.",
        formatShape(shape), formatShape(mask.shape));
  }
  // The walk runs over the broadcast shape with this tensor as its first operand.
  const Tensor over = spreadOver(x, broadcast);
  // The count sizes the one-dimensional result before the walk fills it.
  const int64_t count = internal::countSelected(over, m, &rm);
  Tensor out({count}, dtype);
  if (!out.defined()) return out;
  internal::MaskedWalk walk{internal::copyKernels[static_cast<int>(*dtype)], out.firstElement(), elementSize, false,
                            nullptr};
  internal::forEachRun(over, {{&m, &rm}}, internal::maskedRun, &walk);
  return out;
}

Tensor Tensor::nonzero() const {
  if (!internal::checkDefined(*this, "nonzero")) return Tensor();
  const auto [countKernel, recordKernel] = nonZeroKernels[static_cast<int>(*dtype)];
  int64_t n = 0;
  // The count pass sizes the {n, rank} result; the record pass later writes one row per non-zero
  // element.
  internal::forEachRun(*this, {}, countKernel, &n);
  Tensor out({n, dim()}, DType::kI64);
  // Rows of a rank-0 tensor hold no coordinate. Each row written is rank
  // elements, beside the elements walked.
  if (!out.defined() || n == 0 || dim() == 0 || !chargeWork(n * dim())) return out;
  // coord starts at zero, the first element in row-major order, and next starts at the result's
  // first element.
  CoordinateWalk walk{shape, {}, std::vector<int64_t>(shape.size(), 0), out.firstElement()};
  for (size_t k = 0; k < shape.size(); ++k) {
    // Extent-1 dimensions always stay at coordinate 0, so they are left out of moving.
    if (shape[k] != 1) walk.moving.push_back(k);
  }
  internal::forEachRun(*this, {}, recordKernel, &walk);
  return out;
}

Tensor Tensor::where(const Tensor& cond, const Tensor& other) const {
  if (cond.dtype != DType::kBool) TESSAR_FAIL(Tensor(), "where: `cond` is not boolean.");
  // The condition must already be bool; only this tensor and other are promoted to a common type.
  const OptionalDType common = promoteTypes(dtype, other.dtype);
  // The kernel depends only on the common type's element size, so both values are converted before
  // the walk. A null kernel reports the type as not implemented.
  const RunKernel kernel = bySize<WhereRun>(common.value_or(DType::kUndefined));
  if (kernel == nullptr)
    TESSAR_FAIL(Tensor(), "Operator \"where\" is not implemented for the dtype \"{}\".", dtypeName(common));
  const Tensor x0 = to(common), y0 = other.to(common);
  if (!x0.defined() || !y0.defined()) return Tensor();
  const size_t rank = std::max({cond.shape.size(), x0.shape.size(), y0.shape.size()});
  const Tensor c = padRank(cond, rank), x = padRank(x0, rank), y = padRank(y0, rank);
  std::vector<int64_t> rc, rx, ry, shape;
  if (!broadcastShapes(c.shape, x.shape, y.shape, rc, rx, ry, shape)) {
    TESSAR_FAIL(Tensor(), "where: `cond`, `this` and `other` cannot be broadcasted together.");
  }
  Tensor out(shape, common);
  if (!out.defined()) return out;
  // The output has the broadcast shape and the common type, and each operand comes with its ratio
  // to that shape.
  internal::forEachRun(out, {{&c, &rc}, {&x, &rx}, {&y, &ry}}, kernel);
  return out;
}

}  // namespace vantorel::tessar
