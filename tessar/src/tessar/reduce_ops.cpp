#include <algorithm>

#include "tessar/free_functions.h"
#include "tessar/operator_records.h"
#include "tessar/tensor_helpers.h"

namespace vantorel::tessar {

using internal::checkDefined;
using internal::normaliseDim;
using internal::viewWith;

namespace {

// Sum and product run on int64 for bool.
Tensor widenBool(const Tensor& t) { return t.dtype == DType::kBool ? t.to(DType::kI64) : t; }

std::vector<int64_t> reducedShape(const std::vector<int64_t>& shape, int64_t dim, bool keepdim) {
  std::vector<int64_t> out = shape;
  if (keepdim) {
    out[dim] = 1;
  } else {
    out.erase(out.begin() + dim);
  }
  return out;
}

// `acc`, packed in the keepdim shape, seen over `shape` with stride 0 along dim: the walk over
// `shape` meets each accumulator once per position along dim, in increasing position.
Tensor spread(const Tensor& acc, std::vector<int64_t> shape, int64_t dim) {
  std::vector<int64_t> strides = acc.strides;
  strides[dim] = 0;
  return viewWith(acc, std::move(shape), std::move(strides));
}

// The one-element path shared by the per-dimension engines: keepdim keeps the shape, otherwise
// the reduced dimension goes.
Tensor oneElement(const Tensor& x, int64_t dim, bool keepdim) {
  const Tensor copy = x.clone();
  if (keepdim || !copy.defined()) return copy;
  return copy.reshape(reducedShape(x.shape, dim, false));
}

// Column form (n >= e * e): accumulators start from the initial value when there is one.
// Slice form (n < e * e): they start from the element at position 0. Only a float sum of values
// that are all -0.0 can tell them apart.
bool sliceForm(const Tensor& x, int64_t e) {
  int64_t square;
  if (!internal::mulFits(e, e, square)) return true;
  return x.numel() < square;
}

using namespace internal;

// How many dimensions the loop's walk keeps of x's dimensions [first, last): extent-1 ones drop
// out, and a dimension merges into the one before it where that one's stride steps over its whole
// extent.
int64_t walkedDims(const Tensor& x, int64_t first, int64_t last) {
  int64_t kept = 0;
  int64_t previous = -1;
  for (int64_t d = first; d < last; ++d) {
    if (x.shape[d] == 1) continue;
    int64_t span;
    if (previous < 0 || !mulFits(x.strides[d], x.shape[d], span) || span != x.strides[previous]) ++kept;
    previous = d;
  }
  return kept;
}

// Runs the rows kernel over `x` into the accumulators seen through `accs` (stride 0 along dim).
// The loop hands the kernel the two innermost dimensions of its merged walk: when x's dimensions
// after dim do not merge into one, dim moves next to the innermost one in both, so that the kernel
// sees every position of an accumulator in one call instead of one position per call (which
// would leave a float32 sum adding position by position).
// `held` is the number of positions the accumulators hold already (the rows kernel's context).
void reduceInto(const Tensor& accs, const Tensor& x, int64_t dim, RowsKernel kernel, int64_t held) {
  const int64_t rank = x.dim();
  if (dim + 2 < rank && walkedDims(x, dim + 1, rank) > 1) {
    std::vector<int64_t> order;
    for (int64_t d = 0; d < rank; ++d) {
      if (d != dim) order.push_back(d);
    }
    order.insert(order.end() - 1, dim);
    const Tensor moved = x.permute(order);
    forEachRows(accs.permute(order), {{&moved}}, kernel, &held);
    return;
  }
  forEachRows(accs, {{&x}}, kernel, &held);
}

// Whole-tensor reduction into a rank-0 tensor. Without an initial value the accumulator starts
// as the first element, which then is combined once more: that leaves the only users, max and
// min, unchanged. The tensor holds at least one element then.
Tensor reduceAll(const Tensor& x, const OperatorRecord& rec, std::optional<double> initial) {
  const RowsKernel kernel = rec.rowsKernel(x.dtype);
  if (kernel == nullptr) {
    TESSAR_FAIL(Tensor(), "Operator \"{}\" is not implemented for the dtype \"{}\".", rec.name, dtypeName(x.dtype));
  }
  Tensor acc(IntListRef(), x.dtype);
  if (!acc.defined()) return acc;
  if (initial) {
    assignValue(acc.firstElement(), *x.dtype, *initial);
  } else {
    copyKernels[static_cast<int>(*x.dtype)](acc.firstElement(), x.firstElement());
  }
  const Tensor all = viewWith(acc, x.shape, std::vector<int64_t>(x.shape.size(), 0));
  forEachRows(all, {{&x}}, kernel);
  return acc;
}

// One dimension (normalised), every output combining its elements in increasing position.
Tensor reduceDim(const Tensor& x, const OperatorRecord& rec, int64_t dim, bool keepdim, std::optional<double> initial) {
  const RowsKernel kernel = rec.rowsKernel(x.dtype);
  if (kernel == nullptr) {
    TESSAR_FAIL(Tensor(), "Operator \"{}\" is not implemented for the dtype \"{}\".", rec.name, dtypeName(x.dtype));
  }
  if (x.numel() == 1) return oneElement(x, dim, keepdim);
  const int64_t e = x.shape[dim];
  Tensor acc(reducedShape(x.shape, dim, true), x.dtype);
  if (!acc.defined()) return acc;
  if (initial && !sliceForm(x, e)) {
    acc.fill_(*initial);
    reduceInto(spread(acc, x.shape, dim), x, dim, kernel, 0);
  } else {
    acc.copy_(x.slice(dim, 0, 1));
    if (e > 1) {
      const Tensor rest = x.slice(dim, 1);
      reduceInto(spread(acc, rest.shape, dim), rest, dim, kernel, 1);
    }
  }
  return keepdim ? acc : acc.reshape(reducedShape(x.shape, dim, false));
}

// (values, int64 positions) along one dimension (normalised) of extent at least 1.
std::tuple<Tensor, Tensor> argReduceDim(const Tensor& x, const OperatorRecord& rec, int64_t dim, bool keepdim) {
  const RunKernel kernel = rec.runKernel(x.dtype);
  if (kernel == nullptr) {
    TESSAR_FAIL({}, "Operator \"{}\" is not implemented for the dtype \"{}\".", rec.name, dtypeName(x.dtype));
  }
  const std::vector<int64_t> keepShape = reducedShape(x.shape, dim, true);
  if (x.numel() == 1) {
    const std::vector<int64_t> shape = keepdim ? x.shape : reducedShape(x.shape, dim, false);
    return {oneElement(x, dim, keepdim), zeros(shape, DType::kI64)};
  }
  Tensor values(keepShape, x.dtype);
  Tensor indices = zeros(keepShape, DType::kI64);
  if (!values.defined() || !indices.defined()) return {};
  values.copy_(x.slice(dim, 0, 1));
  const int64_t e = x.shape[dim];
  if (e > 1) {
    // Position of each element along dim: one int64 per position, stride 0 elsewhere.
    Tensor positions({e - 1}, DType::kI64);
    if (!positions.defined() || !chargeWork(e)) return {};
    for (int64_t k = 1; k < e; ++k) store<int64_t>(positions.firstElement() + (k - 1) * 8, k);
    const Tensor rest = x.slice(dim, 1);
    std::vector<int64_t> posStrides(x.shape.size(), 0);
    posStrides[dim] = 8;
    const Tensor pos = viewWith(positions, rest.shape, std::move(posStrides));
    const Tensor idx = spread(indices, rest.shape, dim);
    forEachRun(spread(values, rest.shape, dim), {{&rest}, {&idx}, {&pos}}, kernel);
  }
  if (keepdim) return {values, indices};
  const std::vector<int64_t> shape = reducedShape(x.shape, dim, false);
  return {values.reshape(shape), indices.reshape(shape)};
}

// Running combination along one dimension (normalised): out[k] = out[k - 1] + x[k].
Tensor cumulativeDim(const Tensor& x, const OperatorRecord& rec, int64_t dim) {
  const RunKernel kernel = rec.runKernel(x.dtype);
  if (kernel == nullptr) {
    TESSAR_FAIL(Tensor(), "Operator \"{}\" is not implemented for the dtype \"{}\".", rec.name, dtypeName(x.dtype));
  }
  if (x.numel() == 1) return x.clone();
  Tensor out(x.shape, x.dtype);
  if (!out.defined()) return out;
  const int64_t e = x.shape[dim];
  if (e == 0) return out;
  out.slice(dim, 0, 1).copy_(x.slice(dim, 0, 1));
  if (e > 1) {
    // Row-major order reaches out[k - 1] before out[k] reads it.
    const Tensor previous = out.slice(dim, 0, e - 1);
    const Tensor rest = x.slice(dim, 1);
    forEachRun(out.slice(dim, 1), {{&previous}, {&rest}}, kernel);
  }
  return out;
}

// Normalises a list of dims against the rank, refuses repeats, and sorts it in descending order
// so that removing a dimension never moves one still to come.
bool normaliseDims(IntListRef dims, int64_t rank, const char* op, std::vector<int64_t>& out) {
  for (int64_t d : dims) {
    if (!normaliseDim(d, rank, op)) return false;
    if (std::find(out.begin(), out.end(), d) != out.end()) {
      TESSAR_FAIL(false, "{}: dim ({}) is repeated in {}", op, d, formatShape(dims));
    }
    out.push_back(d);
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  return true;
}

Tensor reduceOver(const Tensor& self, const OperatorRecord& rec, const char* op, int64_t dim, bool keepdim,
                  double initial) {
  if (!checkDefined(self, op) || !normaliseDim(dim, self.dim(), op)) return Tensor();
  const Tensor x = widenBool(self);
  if (!x.defined()) return x;
  return reduceDim(x, rec, dim, keepdim, initial);
}

Tensor reduceEverything(const Tensor& self, const OperatorRecord& rec, const char* op, double initial) {
  if (!checkDefined(self, op)) return Tensor();
  const Tensor x = widenBool(self);
  if (!x.defined()) return x;
  return reduceAll(x, rec, initial);
}

// A float32 sum whose walk the loop hands out in many calls would add the calls' sums one after
// another: halves of the outermost dimension are summed apart and added instead, until a part is
// walked in one call or is short.
constexpr int64_t kShortSum = 4096;

Tensor sumAllF32(const Tensor& x) {
  if (x.numel() <= kShortSum || walkedDims(x, 0, x.dim()) <= 2) return reduceAll(x, record(records::kSum), 0.0);
  int64_t d = 0;
  while (x.shape[d] == 1) ++d;
  const int64_t half = x.shape[d] / 2;
  const Tensor left = sumAllF32(x.slice(d, 0, half));
  const Tensor right = sumAllF32(x.slice(d, half));
  if (!left.defined() || !right.defined()) return Tensor();
  return left + right;
}

Tensor extreme(const Tensor& self, const OperatorRecord& rec, const char* op) {
  if (!checkDefined(self, op)) return Tensor();
  if (self.numel() == 0)
    TESSAR_FAIL(Tensor(), "{}: The tensor of shape {} holds no element", op, formatShape(self.shape));
  return reduceAll(self, rec, std::nullopt);
}

std::tuple<Tensor, Tensor> extremeAlong(const Tensor& self, const OperatorRecord& rec, const char* op, int64_t dim,
                                        bool keepdim) {
  if (!checkDefined(self, op) || !normaliseDim(dim, self.dim(), op)) return {};
  if (self.dtype == DType::kBool) TESSAR_FAIL({}, "Operator \"{}\" is not implemented for dtype \"bool\".", op);
  if (self.shape[dim] == 0) {
    TESSAR_FAIL({}, "{}: dimension {} of shape {} has no element to choose from", op, dim, formatShape(self.shape));
  }
  return argReduceDim(self, rec, dim, keepdim);
}

}  // namespace

Tensor Tensor::sum() const {
  if (dtype == DType::kF32) return sumAllF32(*this);
  return reduceEverything(*this, record(records::kSum), "sum", 0.0);
}

Tensor Tensor::sum(int64_t d, bool keepdim) const {
  return reduceOver(*this, record(records::kSum), "sum", d, keepdim, 0.0);
}

Tensor Tensor::sum(IntListRef dims, bool keepdim) const {
  std::vector<int64_t> order;
  if (!checkDefined(*this, "sum") || !normaliseDims(dims, dim(), "sum", order)) return Tensor();
  Tensor x = widenBool(*this);
  for (int64_t d : order) {
    if (!x.defined()) break;
    x = reduceDim(x, record(records::kSum), d, keepdim, 0.0);
  }
  return x;
}

Tensor Tensor::prod() const { return reduceEverything(*this, record(records::kProd), "prod", 1.0); }

Tensor Tensor::prod(int64_t d, bool keepdim) const {
  return reduceOver(*this, record(records::kProd), "prod", d, keepdim, 1.0);
}

Tensor Tensor::max() const { return extreme(*this, record(records::kMax), "max"); }
Tensor Tensor::min() const { return extreme(*this, record(records::kMin), "min"); }

std::tuple<Tensor, Tensor> Tensor::max(int64_t d, bool keepdim) const {
  return extremeAlong(*this, record(records::kArgmax), "max", d, keepdim);
}

std::tuple<Tensor, Tensor> Tensor::min(int64_t d, bool keepdim) const {
  return extremeAlong(*this, record(records::kArgmin), "min", d, keepdim);
}

Tensor Tensor::argmax(int64_t d, bool keepdim) const {
  return std::get<1>(extremeAlong(*this, record(records::kArgmax), "argmax", d, keepdim));
}

Tensor Tensor::cumsum(int64_t d) const {
  if (!checkDefined(*this, "cumsum") || !normaliseDim(d, dim(), "cumsum")) return Tensor();
  const Tensor x = widenBool(*this);
  if (!x.defined()) return x;
  return cumulativeDim(x, record(records::kRunningSum), d);
}

// The means check their arguments under their own name, then divide the sum by a double: float32
// for every type but float64.
Tensor Tensor::mean() const {
  if (!checkDefined(*this, "mean")) return Tensor();
  const Tensor s = sum();
  if (!s.defined()) return s;
  return s / static_cast<double>(numel());
}

Tensor Tensor::mean(int64_t d, bool keepdim) const {
  if (!checkDefined(*this, "mean") || !normaliseDim(d, dim(), "mean")) return Tensor();
  const Tensor s = sum(d, keepdim);
  if (!s.defined()) return s;
  return s / static_cast<double>(shape[d]);
}

Tensor Tensor::mean(IntListRef dims, bool keepdim) const {
  std::vector<int64_t> order;
  if (!checkDefined(*this, "mean") || !normaliseDims(dims, dim(), "mean", order)) return Tensor();
  const Tensor s = sum(dims, keepdim);
  if (!s.defined()) return s;
  int64_t count = 1;
  for (int64_t d : order) {
    if (!internal::mulFits(count, shape[d], count)) count = std::numeric_limits<int64_t>::max();
  }
  return s / static_cast<double>(count);
}

}  // namespace vantorel::tessar
