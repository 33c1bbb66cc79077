#include "tessar/tensor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "tessar/expanding_array.h"
#include "tessar/indexing.h"
#include "tessar/loop.h"
#include "vcommon/log.h"

// Logs one error line and leaves the calling function with `ret`.
#define TESSAR_FAIL(ret, ...)  \
  do {                         \
    SPDLOG_ERROR(__VA_ARGS__); \
    return ret;                \
  } while (0)

namespace vantorel::tessar {

namespace {

constexpr int64_t kByteLimit = int64_t{1} << 31;

thread_local bool gFailNextAllocation = false;

constexpr const char* kDTypeNames[kNumDTypes + 1] = {"uint8",   "int8",    "int16", "int32",    "int64",
                                                     "float32", "float64", "bool",  "undefined"};
constexpr uint8_t kElementSizes[kNumDTypes] = {1, 1, 2, 4, 8, 4, 8, 1};

bool mulFits(int64_t a, int64_t b, int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool addFits(int64_t a, int64_t b, int64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Product of the extents, or nullopt for a negative extent or an overflowing product.
std::optional<int64_t> checkedCount(IntListRef shape) {
  int64_t n = 1;
  for (int64_t e : shape) {
    if (e < 0 || !mulFits(n, e, n)) return std::nullopt;
  }
  return n;
}

int64_t saturatedCount(IntListRef shape) {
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
bool packedStrides(IntListRef shape, int64_t elementSize, std::vector<int64_t>& strides) {
  strides.assign(static_cast<size_t>(shape.size()), 0);
  int64_t s = elementSize;
  for (int32_t d = shape.size() - 1; d >= 0; --d) {
    if (shape[d] < 0) return false;
    strides[d] = s;
    if (!mulFits(s, std::max<int64_t>(shape[d], 1), s) || s >= kByteLimit * 2) return false;
  }
  return std::all_of(strides.begin(), strides.end(), [](int64_t v) { return v < kByteLimit; });
}

// Validates a shape for a tensor of `dtype` with storage; logs and returns false when it cannot be made.
bool checkShapeForStorage(IntListRef shape, DType dtype, int64_t& bytes, std::vector<int64_t>& strides) {
  for (int64_t e : shape) {
    if (e < 0) TESSAR_FAIL(false, "Negative extent in shape {}", formatShape(shape));
  }
  const auto count = checkedCount(shape);
  const int64_t size = elementSize(dtype);
  if (!count || !mulFits(*count, size, bytes) || bytes >= kByteLimit || !packedStrides(shape, size, strides)) {
    TESSAR_FAIL(false, "Tensor of shape {} and dtype {} exceeds the limit of 2^31 bytes", formatShape(shape),
                dtypeName(dtype));
  }
  return true;
}

Tensor viewWith(const Tensor& src, std::vector<int64_t> shape, std::vector<int64_t> strides) {
  Tensor out = src;
  out.shape = std::move(shape);
  out.strides = std::move(strides);
  return out;
}

// Normalises a dimension in [-ndim, ndim); false when outside.
bool wrapDim(int64_t& dim, int64_t ndim) {
  if (dim < -ndim || dim >= ndim) return false;
  if (dim < 0) dim += ndim;
  return true;
}

// Replaces a single -1 by the extent that makes the element count `n`. Logs and returns false
// for two -1 entries, a -1 beside a 0 entry and entries below -1.
bool fillMinusOneDim(std::vector<int64_t>& shape, int64_t n) {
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
    shape[found] = n / p;
  }
  return true;
}

// Strides with which `newShape` views elements laid out by `oldShape` and `oldStrides`; empty
// when no view is possible.
std::vector<int64_t> computeViewStrides(IntListRef oldShape, IntListRef newShape, IntListRef oldStrides) {
  const int32_t n = oldShape.size();
  const int32_t m = newShape.size();
  std::vector<int64_t> out;
  if (n == 0) return out;
  // Runs as [first, last] dimension pairs, innermost first.
  std::vector<std::pair<int32_t, int32_t>> runs;
  int32_t last = n - 1;
  int64_t r = oldStrides[n - 1];
  for (int32_t i = n - 1; i >= 0; --i) {
    if (i < n - 1 && oldStrides[i] != r) {
      runs.emplace_back(i + 1, last);
      last = i;
      r = oldStrides[i];
    }
    if (!mulFits(r, oldShape[i], r)) return {};
  }
  runs.emplace_back(0, last);
  std::reverse(runs.begin(), runs.end());
  out.resize(static_cast<size_t>(m));
  int32_t j = 0;
  for (const auto& [first, lastDim] : runs) {
    int64_t c = 1;
    for (int32_t i = first; i <= lastDim; ++i) {
      if (!mulFits(c, oldShape[i], c)) return {};
    }
    const int64_t base = oldStrides[lastDim];
    const int32_t takenFrom = j;
    int64_t p = 1;
    while (j < m && (p < c || newShape[j] == 1)) {
      if (!mulFits(p, newShape[j], p)) return {};
      ++j;
    }
    if (p != c) return {};
    int64_t s = base;
    for (int32_t k = j - 1; k >= takenFrom; --k) {
      out[k] = s;
      if (!mulFits(s, newShape[k], s)) s = 0;
    }
  }
  if (j != m) return {};
  return out;
}

}  // namespace

const char* dtypeName(DType dtype) {
  const int code = static_cast<int>(dtype);
  return code >= 0 && code <= kNumDTypes ? kDTypeNames[code] : kDTypeNames[kNumDTypes];
}

uint8_t elementSize(DType dtype) { return isElementType(dtype) ? kElementSizes[static_cast<int>(dtype)] : 0; }

std::string formatShape(IntListRef shape) { return fmt::format("[{}]", fmt::join(shape.begin(), shape.end(), ", ")); }

namespace internal {

void failNextAllocationForTesting() { gFailNextAllocation = true; }

void logIterRatioMismatch(int64_t ratio, int64_t extent) {
  SPDLOG_ERROR("Both ratio ({}) and shape({}) are not 1.", ratio, extent);
}

void logExpandingArrayCount(size_t expected, int64_t got) {
  SPDLOG_ERROR("Expected {} values, but instead got {}", expected, got);
}

namespace {
template <typename V>
void assignImpl(void* dst, DType dtype, V value) {
  char* p = static_cast<char*>(dst);
  constexpr bool isFloat = std::is_floating_point_v<V>;
  auto low = [&]() -> int64_t {
    if constexpr (isFloat) {
      return truncToI32(value);
    } else {
      return static_cast<int64_t>(value);
    }
  };
  switch (dtype) {
    case DType::kU8:
      store<uint8_t>(p, static_cast<uint8_t>(low()));
      return;
    case DType::kI8:
      store<int8_t>(p, static_cast<int8_t>(low()));
      return;
    case DType::kI16:
      store<int16_t>(p, static_cast<int16_t>(low()));
      return;
    case DType::kI32:
      store<int32_t>(p, static_cast<int32_t>(low()));
      return;
    case DType::kI64:
      if constexpr (isFloat) {
        store<int64_t>(p, truncToI64(value));
      } else {
        store<int64_t>(p, static_cast<int64_t>(value));
      }
      return;
    case DType::kF32:
      store<float>(p, static_cast<float>(value));
      return;
    case DType::kF64:
      store<double>(p, static_cast<double>(value));
      return;
    case DType::kBool:
      store<uint8_t>(p, value != 0 ? 1 : 0);
      return;
    default:
      SPDLOG_ERROR("Invalid dtype");
      return;
  }
}
}  // namespace

void assignValue(void* dst, DType dtype, int value) { assignImpl(dst, dtype, value); }
void assignValue(void* dst, DType dtype, int64_t value) { assignImpl(dst, dtype, value); }
void assignValue(void* dst, DType dtype, double value) { assignImpl(dst, dtype, value); }

}  // namespace internal

using internal::load;

// ---------------------------------------------------------------------------------------------
// Construction and queries

Tensor::Tensor() = default;

Tensor::Tensor(IntListRef shape, OptionalDType dtype) {
  const DType code = dtype.value_or(DType::kUndefined);
  if (!isElementType(code)) TESSAR_FAIL(, "Invalid dtype");
  int64_t bytes = 0;
  std::vector<int64_t> packed;
  if (!checkShapeForStorage(shape, code, bytes, packed)) return;
  void* block = nullptr;
  if (gFailNextAllocation) {
    gFailNextAllocation = false;
  } else {
    block = std::malloc(static_cast<size_t>(bytes));
  }
  // A null block for 0 bytes is no failure: the tensor never addresses an element.
  if (block == nullptr && bytes > 0) TESSAR_FAIL(, "Failed to allocate memory of bytesize: {}", bytes);
  data.owner = std::shared_ptr<void>(block, [](void* p) { std::free(p); });
  data.ptr = block;
  this->shape = shape.vec();
  strides = std::move(packed);
  offset = 0;
  this->dtype = dtype;
  elementSize = tessar::elementSize(code);
}

Tensor::Tensor(void* data, IntListRef shape, OptionalDType dtype) {
  const DType code = dtype.value_or(DType::kUndefined);
  if (!isElementType(code)) TESSAR_FAIL(, "Invalid dtype");
  int64_t bytes = 0;
  std::vector<int64_t> packed;
  if (!checkShapeForStorage(shape, code, bytes, packed)) return;
  if (data == nullptr && bytes > 0) TESSAR_FAIL(, "Null data for a tensor of shape {}", formatShape(shape));
  this->data.ptr = data;
  this->shape = shape.vec();
  strides = std::move(packed);
  this->dtype = dtype;
  elementSize = tessar::elementSize(code);
}

Tensor Tensor::makeScalar(OptionalDType dtype) { return Tensor(IntListRef(), dtype); }

void Tensor::storeScalar(int value) {
  if (defined()) internal::assignValue(firstElement(), *dtype, value);
}

void Tensor::storeScalar(double value) {
  if (defined()) internal::assignValue(firstElement(), *dtype, value);
}

int64_t Tensor::numel() const { return saturatedCount(shape); }

int64_t Tensor::size(int64_t dim) const {
  const int64_t ndim = this->dim();
  if (!wrapDim(dim, ndim)) TESSAR_FAIL(0, "size: dim ({}) is out of range (ndim: {})", dim, ndim);
  return shape[static_cast<size_t>(dim)];
}

template <typename T>
T Tensor::item() const {
  const DType code = dtype.value_or(DType::kUndefined);
  if (code != DType::kI64 && code != DType::kF32 && code != DType::kBool) TESSAR_FAIL(T(0), "Not yet implemented.");
  if (numel() == 0) TESSAR_FAIL(T(0), "item: The tensor of shape {} holds no element", formatShape(shape));
  const char* p = firstElement();
  if (code == DType::kBool) return static_cast<T>(load<uint8_t>(p) != 0 ? 1 : 0);
  if (code == DType::kI64) {
    const int64_t v = load<int64_t>(p);
    if constexpr (std::is_same_v<T, int>) {
      return static_cast<int32_t>(v);
    } else {
      return static_cast<T>(v);
    }
  }
  const float v = load<float>(p);
  if constexpr (std::is_same_v<T, int>) {
    return internal::truncToI32(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return internal::truncToI64(v);
  } else {
    return static_cast<T>(v);
  }
}

template int Tensor::item<int>() const;
template float Tensor::item<float>() const;
template int64_t Tensor::item<int64_t>() const;
template double Tensor::item<double>() const;

bool Tensor::is_contiguous() const {
  int64_t expected = elementSize;
  for (size_t i = shape.size(); i-- > 0;) {
    const int64_t n = shape[i];
    if (n == 0) return true;
    if (n != 1 && strides[i] != expected) return false;
    if (!mulFits(expected, n, expected)) return false;
  }
  return true;
}

ContiguousRun Tensor::contiguousRun(bool useLastStride, const std::vector<int64_t>* ratio) const {
  const int32_t n = static_cast<int32_t>(shape.size());
  const int64_t last = n > 0 ? strides[n - 1] : 0;
  const int64_t unit = useLastStride && last != 0 ? last : elementSize;
  // 64-bit products truncated to the 32-bit fields; tensors made by the library always fit.
  int64_t e = unit;
  int32_t outer = 0;
  for (int32_t d = n - 1; d >= 0; --d) {
    if (strides[d] != e || (ratio != nullptr && (*ratio)[d] != 1)) {
      outer = d + 1;
      break;
    }
    e = static_cast<int64_t>(static_cast<uint64_t>(e) * static_cast<uint64_t>(shape[d]));
  }
  return ContiguousRun{static_cast<int32_t>(unit), outer, static_cast<int32_t>(e)};
}

Tensor Tensor::contiguous() const { return is_contiguous() ? *this : clone(); }

Tensor Tensor::clone() const {
  if (!defined()) return Tensor();
  Tensor out(shape, dtype);
  if (!out.defined()) return out;
  out.copy_(*this);
  return out;
}

Tensor& Tensor::fill_(double value) {
  if (!defined()) return *this;
  Tensor scalar(value, dtype);
  if (scalar.defined()) copy_(scalar);
  return *this;
}

Tensor& Tensor::copy_(const Tensor& src) {
  if (&src == this) return *this;
  if (src.dtype.value_or(DType::kUndefined) != dtype.value_or(DType::kUndefined)) {
    TESSAR_FAIL(*this, "copy_: Not implemented yet for the case where this tensor and src tensor have different type.");
  }
  std::vector<int64_t> ratio;
  const std::vector<int64_t> target = shape.empty() ? std::vector<int64_t>{1} : shape;
  if (!broadcastRatio(target, src.shape, ratio)) {
    TESSAR_FAIL(*this, "copy_: src tensor must be broadcastable to this tensor but it is not.");
  }
  if (!defined()) return *this;
  if (!internal::forEachRun(*this, {{&src, &ratio}}, internal::copyRunKernel(*dtype))) {
    TESSAR_FAIL(*this, "copy_: src tensor must be broadcastable to this tensor but it is not.");
  }
  return *this;
}

Tensor Tensor::to(OptionalDType target) const {
  if (!target || *target == dtype.value_or(DType::kUndefined)) return *this;
  if (!defined()) return Tensor();
  if (!isElementType(*target)) TESSAR_FAIL(Tensor(), "Invalid dtype");
  Tensor out(shape, target);
  if (!out.defined()) return out;
  if (!internal::forEachRun(out, {{this, nullptr}}, internal::convertRunKernel(*dtype, *target))) {
    TESSAR_FAIL(Tensor(), "to: Cannot walk a tensor of shape {}", formatShape(shape));
  }
  return out;
}

Tensor tensor(const std::vector<int64_t>& values) { return tensor(values, DType::kI64); }

Tensor tensor(const std::vector<int64_t>& values, OptionalDType dtype) {
  Tensor out({static_cast<int64_t>(values.size())}, dtype);
  if (!out.defined()) return out;
  for (size_t i = 0; i < values.size(); ++i) {
    internal::assignValue(out.firstElement() + static_cast<int64_t>(i) * out.elementSize, *dtype, values[i]);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Broadcasting

bool broadcastShapes(IntListRef a, IntListRef b, std::vector<int64_t>& ratioA, std::vector<int64_t>& ratioB,
                     std::vector<int64_t>& shape) {
  const int32_t n = std::min(a.size(), b.size());
  for (int32_t k = 1; k <= n; ++k) {
    const int64_t x = a[a.size() - k];
    const int64_t y = b[b.size() - k];
    if (x == y) {
      ratioA.push_back(1);
      ratioB.push_back(1);
      shape.push_back(x);
    } else if (x == 1) {
      ratioA.push_back(y);
      ratioB.push_back(1);
      shape.push_back(y);
    } else if (y == 1) {
      ratioA.push_back(1);
      ratioB.push_back(x);
      shape.push_back(x);
    } else {
      return false;
    }
  }
  std::reverse(ratioA.begin(), ratioA.end());
  std::reverse(ratioB.begin(), ratioB.end());
  std::reverse(shape.begin(), shape.end());
  return true;
}

bool broadcastShapes(IntListRef a, IntListRef b, IntListRef c, std::vector<int64_t>& ratioA,
                     std::vector<int64_t>& ratioB, std::vector<int64_t>& ratioC, std::vector<int64_t>& shape) {
  const int32_t n = std::min({a.size(), b.size(), c.size()});
  for (int32_t k = 1; k <= n; ++k) {
    const int64_t ext[3] = {a[a.size() - k], b[b.size() - k], c[c.size() - k]};
    int64_t e = 1;
    for (int64_t x : ext) {
      if (x == 1) continue;
      if (e != 1 && x != e) return false;
      e = x;
    }
    ratioA.push_back(ext[0] == e ? 1 : e);
    ratioB.push_back(ext[1] == e ? 1 : e);
    ratioC.push_back(ext[2] == e ? 1 : e);
    shape.push_back(e);
  }
  std::reverse(ratioA.begin(), ratioA.end());
  std::reverse(ratioB.begin(), ratioB.end());
  std::reverse(ratioC.begin(), ratioC.end());
  std::reverse(shape.begin(), shape.end());
  return true;
}

bool broadcastRatio(IntListRef target, IntListRef source, std::vector<int64_t>& ratio) {
  if (source.size() > target.size()) return false;
  for (int32_t k = 1; k <= source.size(); ++k) {
    const int64_t s = source[source.size() - k];
    const int64_t t = target[target.size() - k];
    if (s == t) {
      ratio.push_back(1);
    } else if (s == 1) {
      ratio.push_back(t);
    } else {
      return false;
    }
  }
  std::reverse(ratio.begin(), ratio.end());
  return true;
}

// ---------------------------------------------------------------------------------------------
// Views and shape operations

Tensor Tensor::as_strided(IntListRef newShape, IntListRef newStrides) const {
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
  if (sizes.size() != static_cast<int32_t>(shape.size()))
    TESSAR_FAIL(Tensor(), "expand: sizes don't match with shape.");
  std::vector<int64_t> newShape = shape;
  std::vector<int64_t> newStrides = strides;
  for (int32_t i = 0; i < sizes.size(); ++i) {
    const int64_t s = sizes[i];
    if (s < -1) TESSAR_FAIL(Tensor(), "expand: Invalid size {} at dimension {}", s, i);
    if (s == -1) continue;
    if (shape[i] != 1 && shape[i] != s) TESSAR_FAIL(Tensor(), "expand: Can't expand on non-1 dimension ({}th)", i);
    if (s != shape[i]) {
      newShape[i] = s;
      newStrides[i] = 0;
    }
  }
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
  if (n != targetN) {
    TESSAR_FAIL(Tensor(),
                "view: The number of elements in the target shape is not the same as in the original shape. n: {}, "
                "target_n:{}",
                n, targetN);
  }
  std::vector<int64_t> newStrides;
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
  if (ndim == 0) return reshape({1});
  if (!inRange) return Tensor();
  if (start < 0) start += ndim;
  if (end < 0) end += ndim;
  if (start == end) return *this;
  std::vector<int64_t> newShape(shape.begin(), shape.begin() + start);
  int64_t merged = 1;
  for (int64_t i = start; i <= end; ++i) {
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
  if (newShape.size() == shape.size()) return *this;
  return reshape(newShape);
}

Tensor Tensor::squeeze(int64_t d) const {
  const int64_t requested = d;
  if (!wrapDim(d, dim())) TESSAR_FAIL(*this, "Dim ({}) is out of range", requested);
  if (shape[d] != 1) return *this;
  std::vector<int64_t> newShape = shape;
  newShape.erase(newShape.begin() + d);
  return reshape(newShape);
}

Tensor Tensor::unsqueeze(int64_t d) const {
  const int64_t ndim = dim();
  if (d < -(ndim + 1) || d > ndim) TESSAR_FAIL(*this, "Dim ({}) is out of range", d);
  if (d < 0) d += ndim + 1;
  std::vector<int64_t> newShape = shape;
  newShape.insert(newShape.begin() + d, 1);
  return reshape(newShape);
}

Tensor Tensor::transpose(int64_t dim0, int64_t dim1) const {
  const int64_t ndim = dim();
  const int64_t d0 = dim0, d1 = dim1;
  if (!wrapDim(dim0, ndim)) TESSAR_FAIL(Tensor(), "transpose: dim0 ({}) is out of range (ndim: {})", d0, ndim);
  if (!wrapDim(dim1, ndim)) TESSAR_FAIL(Tensor(), "transpose: dim1 ({}) is out of range (ndim: {})", d1, ndim);
  Tensor out = *this;
  std::swap(out.shape[dim0], out.shape[dim1]);
  std::swap(out.strides[dim0], out.strides[dim1]);
  return out;
}

Tensor Tensor::permute(IntListRef dims) const {
  const int64_t ndim = dim();
  if (dims.size() != ndim) TESSAR_FAIL(Tensor(), "Ndim mismatch, {} vs. {}", ndim, dims.size());
  std::vector<int64_t> newShape(shape.size()), newStrides(shape.size());
  std::vector<bool> seen(shape.size(), false);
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
  if (shape.empty() || numel() == 1) return clone();
  const int64_t ndim = dim();
  std::vector<int64_t> newStrides = strides;
  for (int64_t d : dims) {
    const int64_t requested = d;
    if (!wrapDim(d, ndim)) TESSAR_FAIL(Tensor(), "flip: dim ({}) in dims is out of range (ndim: {})", requested, ndim);
    newStrides[d] = -newStrides[d];
  }
  Tensor v = viewWith(*this, shape, newStrides);
  for (size_t i = 0; i < shape.size(); ++i) {
    if (newStrides[i] < 0 && shape[i] > 0) v.offset += -newStrides[i] * (shape[i] - 1);
  }
  return v.clone();
}

// ---------------------------------------------------------------------------------------------
// Indexing

namespace indexing {

TensorIndex::TensorIndex(const Tensor& tensor) : tensor_(tensor), type_(TensorIndexType::Tensor) {
  if (tensor.numel() != 1 && tensor.dtype != DType::kBool) {
    SPDLOG_ERROR("Slicing with a tensor, which has other than 1 element, is only supported for bool tensor.");
  }
}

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

int64_t consumingTerms(std::span<const TensorIndex> list, size_t from) {
  int64_t n = 0;
  for (size_t i = from; i < list.size(); ++i) n += list[i].isConsuming() ? 1 : 0;
  return n;
}

// Clamped bounds of a slice term on extent e: start' and stop' within [0, e].
std::pair<int64_t, int64_t> clampSlice(const indexing::Slice& s, int64_t e) {
  int64_t stop = s.stop == std::numeric_limits<int64_t>::max() ? e : (s.stop < 0 ? s.stop + e : s.stop);
  int64_t start = s.start < 0 ? s.start + e : s.start;
  stop = std::clamp<int64_t>(stop, 0, e);
  start = std::clamp<int64_t>(start, 0, e);
  return {start, std::max(start, stop)};
}

// The byte offset at which an indexed view starts, with every position checked; false (logged)
// for a position outside its dimension.
bool indexStartOffset(const Tensor& t, std::span<const TensorIndex> list, int64_t& sum) {
  const int64_t ndim = t.dim();
  int64_t i = 0;
  sum = 0;
  for (size_t k = 0; k < list.size(); ++k) {
    const TensorIndex& term = list[k];
    if (term.type() == TensorIndexType::None) continue;
    if (term.type() == TensorIndexType::Ellipsis) {
      i = ndim - consumingTerms(list, k);
      continue;
    }
    const int64_t e = t.shape[i];
    int64_t start;
    if (term.type() == TensorIndexType::Slice) {
      start = clampSlice(term.slice(), e).first;
    } else {
      start = term.asSlice(e).start;
      if (start < 0 || start >= e) {
        const int64_t given = term.type() == TensorIndexType::Integer ? term.integer() : start;
        TESSAR_FAIL(false, "index: Position {} is out of range for dimension {} of extent {}", given, i, e);
      }
    }
    int64_t step;
    if (!mulFits(start, t.strides[i], step) || !addFits(sum, step, sum)) {
      TESSAR_FAIL(false, "index: The offset of the view overflows");
    }
    ++i;
  }
  return true;
}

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
  for (; cursor < ndim; ++cursor) {
    outShape.push_back(shape[cursor]);
    outStrides.push_back(strides[cursor]);
  }
  if (!nonePositions.empty()) {
    const std::vector<int64_t> oldShape = outShape;
    for (auto it = nonePositions.rbegin(); it != nonePositions.rend(); ++it) outShape.insert(outShape.begin() + *it, 1);
    const int64_t count = saturatedCount(oldShape);
    if (oldShape.empty() || count == 1) {
      outStrides.assign(outShape.size(), elementSize);
    } else {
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

int64_t countTrue(const Tensor& mask) {
  int64_t c = 0;
  internal::forEachRun(
      mask, {},
      [](char* const* p, const int64_t* st, int64_t n, const void* ctx) {
        int64_t& count = *static_cast<int64_t*>(const_cast<void*>(ctx));
        const char* m = p[0];
        for (int64_t i = 0; i < n; ++i, m += st[0]) count += *m != 0 ? 1 : 0;
      },
      &c);
  return c;
}

// The mask viewed with trailing extent-1 dimensions up to the rank of `self`.
Tensor maskView(const Tensor& self, const Tensor& mask) {
  std::vector<int64_t> s = mask.shape, st = mask.strides;
  s.resize(self.shape.size(), 1);
  st.resize(self.shape.size(), mask.elementSize);
  return viewWith(mask, std::move(s), std::move(st));
}

// State of a walk over a tensor and its broadcast mask: each selected element, in row-major
// order, is copied to or from the next element of a packed result, or receives the next element
// of a broadcast right-hand side.
struct MaskedWalk {
  internal::ElementCopyKernel copy;
  char* next;                      // running cursor into a packed operand
  int64_t nextStep;                // its byte step
  bool intoSelf;                   // true: next -> self; false: self -> next
  Tensor::IterImpl<uint8_t>* rhs;  // source of index_put_ broadcast to its target, walked in order
};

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

}  // namespace

Tensor Tensor::index(std::initializer_list<TensorIndex> indices) const {
  return index(std::span<const TensorIndex>(indices.begin(), indices.size()));
}

Tensor Tensor::index(std::span<const TensorIndex> list) const {
  if (!list.empty() && list[0].isMask()) return index_mask(list);
  const int64_t consuming = consumingTerms(list, 0);
  if (consuming > dim())
    TESSAR_FAIL(Tensor(), "index: Too many indices ({}) for a tensor of rank {}", consuming, dim());
  int64_t add = 0;
  if (!indexStartOffset(*this, list, add)) return Tensor();
  Tensor out = *this;
  out.offset += add;
  indexShapeAndStrides(out.shape, out.strides, list, elementSize);
  return out;
}

Tensor Tensor::index_mask(std::span<const TensorIndex> list) const {
  if (list.size() != 1) {
    TESSAR_FAIL(Tensor(), "index: Expected exactly one index when indexing with a bool tensor, but got {}.",
                list.size());
  }
  const Tensor& m = list[0].tensor();
  if (!checkMask(*this, m, "index")) return Tensor();
  const int64_t c = countTrue(m);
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
  MaskedWalk walk{internal::copyKernels[static_cast<int>(*dtype)], out.firstElement(), elementSize, false, nullptr};
  internal::forEachRun(*this, {{&mv, &ratio}}, maskedRun, &walk);
  return out;
}

Tensor& Tensor::index_put_(std::initializer_list<TensorIndex> indices, const Tensor& rhs) {
  return index_put_(std::span<const TensorIndex>(indices.begin(), indices.size()), rhs);
}

Tensor& Tensor::index_put_(std::initializer_list<TensorIndex> indices, double value) {
  return index_put_(std::span<const TensorIndex>(indices.begin(), indices.size()), Tensor(value, DType::kF32));
}

Tensor& Tensor::index_put_(std::span<const TensorIndex> list, const Tensor& rhs) {
  if (!list.empty() && list[0].isMask()) return index_put_mask(list, rhs);
  Tensor target = index(list);
  if (!target.defined()) return *this;
  target.copy_(rhs);
  return *this;
}

Tensor& Tensor::index_put_mask(std::span<const TensorIndex> list, const Tensor& rhs) {
  if (list.size() != 1) {
    TESSAR_FAIL(*this, "index_put_: Expected exactly one index when indexing with a bool tensor, but got {}.",
                list.size());
  }
  if (rhs.dtype.value_or(DType::kUndefined) != dtype.value_or(DType::kUndefined)) {
    TESSAR_FAIL(*this,
                "index_put_: Not implemented yet for the case where this tensor and rhs tensor have different type.");
  }
  const Tensor& m = list[0].tensor();
  if (!checkMask(*this, m, "index_put_")) return *this;
  std::vector<int64_t> targetShape{countTrue(m)};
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
  if (!broadcastRatio(targetShape, rhs.shape, rhsRatio)) {
    TESSAR_FAIL(*this, "index_put_: rhs tensor (shape: {}) is not broadcastable to the target shape [{}].",
                formatShape(rhs.shape), formatShape(targetShape));
  }
  if (!defined()) return *this;
  // rhs as seen over the target: leading 1s, then broadcast dimensions with stride 0.
  std::vector<int64_t> rs(targetShape.size(), 1), rst(targetShape.size(), 0);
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
  IterImpl<uint8_t> rhsIter(rhsView, true);
  MaskedWalk walk{internal::copyKernels[static_cast<int>(*dtype)], nullptr, 0, true, &rhsIter};
  internal::forEachRun(*this, {{&mv, &ratio}}, maskedRun, &walk);
  return *this;
}

Tensor Tensor::index_select(int64_t d, const Tensor& indexTensor) const {
  const int64_t ndim = dim();
  const int64_t requested = d;
  if (!wrapDim(d, ndim)) TESSAR_FAIL(Tensor(), "index_select: dim ({}) is out of range (ndim: {})", requested, ndim);
  if (indexTensor.dim() != 1) TESSAR_FAIL(Tensor(), "Index is in unexpected form, ndim is {}.", indexTensor.dim());
  const int64_t e = shape[d];
  const int64_t len = indexTensor.shape[0];
  std::vector<int64_t> positions(static_cast<size_t>(len));
  const DType code = indexTensor.dtype.value_or(DType::kUndefined);
  for (int64_t i = 0; i < len; ++i) {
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
        v = internal::truncToI64(load<float>(p));
        break;
      case DType::kF64:
        v = internal::truncToI64(load<double>(p));
        break;
      default:
        TESSAR_FAIL(Tensor(), "Invalid dtype");
    }
    const int64_t given = v;
    if (v < 0 && v != std::numeric_limits<int64_t>::min()) v += e;
    if (v < 0 || v >= e) {
      TESSAR_FAIL(Tensor(), "index_select: Index {} is out of range for dimension {} of extent {}", given, d, e);
    }
    positions[static_cast<size_t>(i)] = v;
  }
  std::vector<int64_t> outShape = shape;
  outShape[d] = len;
  Tensor out(outShape, dtype);
  if (!out.defined()) return out;
  std::vector<TensorIndex> srcList(static_cast<size_t>(ndim)), dstList(static_cast<size_t>(ndim));
  int64_t p = 0;
  size_t i = 0;
  while (i < positions.size()) {
    const int64_t runStart = positions[i];
    int64_t runEnd = runStart + 1;
    ++i;
    while (i < positions.size() && positions[i] == runEnd) {
      ++runEnd;
      ++i;
    }
    srcList[d] = indexing::Slice(runStart, runEnd);
    dstList[d] = indexing::Slice(p, p + (runEnd - runStart));
    out.index(dstList).copy_(this->index(srcList));
    p += runEnd - runStart;
  }
  return out;
}

Tensor Tensor::select(int64_t d, int64_t position) const {
  const int64_t ndim = dim();
  const int64_t requested = d;
  if (!wrapDim(d, ndim)) TESSAR_FAIL(Tensor(), "select: dim ({}) is out of range (ndim: {})", requested, ndim);
  std::vector<TensorIndex> list(static_cast<size_t>(ndim));
  list[d] = TensorIndex(position);
  return index(list);
}

Tensor Tensor::slice(int64_t d, std::optional<int64_t> start, std::optional<int64_t> end) const {
  const int64_t ndim = dim();
  const int64_t requested = d;
  if (!wrapDim(d, ndim)) TESSAR_FAIL(Tensor(), "slice: dim ({}) is out of range (ndim: {})", requested, ndim);
  std::vector<TensorIndex> list(static_cast<size_t>(ndim));
  list[d] = indexing::Slice(start, end);
  return index(list);
}

}  // namespace vantorel::tessar
