/*
 * Builds tensor values and answers queries about them: dtype names and sizes, shape validation and
 * packed strides, construction over owned or borrowed memory, scalar reads and writes, and layout
 * tests. Both constructors validate the shape through checkShapeForStorage, which relies on
 * packedStrides and kByteLimit. Owned memory is charged to the current WorkMeter before it is
 * allocated, and released by the shared_ptr deleter. A thread-local flag lets tests make the next
 * allocation fail. Every failure goes through TESSAR_FAIL and leaves the tensor default-built.
 */
#include "tessar/tensor.h"

#include <fmt/format.h>

#include <cstdlib>

#include "tessar/expanding_array.h"
#include "tessar/loop.h"
#include "tessar/tensor_helpers.h"
#include "tessar/work_meter.h"
#include "vcommon/host_block.h"

namespace vantorel::tessar {

using internal::checkedCount;
using internal::mulFits;
using internal::packedStrides;
using internal::saturatedCount;
using internal::wrapDim;

namespace {

// Thread-local, so arming it affects only the arming thread; the first owning construction that
// sees it clears it.
thread_local bool gFailNextAllocation = false;

// Indexed by DType code; the extra last entry serves codes at or past kNumDTypes and negative
// ones.
constexpr const char* kDTypeNames[kNumDTypes + 1] = {"uint8",   "int8",    "int16", "int32",    "int64",
                                                     "float32", "float64", "bool",  "undefined"};
// Bytes per element, in the same order as kDTypeNames.
constexpr uint8_t kElementSizes[kNumDTypes] = {1, 1, 2, 4, 8, 4, 8, 1};

// Validates a shape for a tensor of `dtype` with storage; logs and returns false when it cannot be made.
bool checkShapeForStorage(IntListRef shape, DType dtype, int64_t& bytes, std::vector<int64_t>& strides) {
  for (int64_t e : shape) {
    // Negative extents are rejected first, with their own message, so the check below fails only
    // on size.
    if (e < 0) TESSAR_FAIL(false, "Negative extent in shape {}", formatShape(shape));
  }
  const auto count = checkedCount(shape);
  const int64_t size = elementSize(dtype);
  // Fails when the element count or the byte count overflows int64, when the bytes reach
  // kByteLimit, or when a stride does.
  if (!count || !mulFits(*count, size, bytes) || bytes >= kByteLimit || !packedStrides(shape, size, strides)) {
    TESSAR_FAIL(false, "Tensor of shape {} and dtype {} exceeds the limit of 2^31 bytes", formatShape(shape),
                dtypeName(dtype));
  }
  return true;
}

}  // namespace

namespace internal {

bool packedStrides(IntListRef shape, int64_t elementSize, std::vector<int64_t>& strides) {
  // Fills strides innermost first with a running product s; each extent counts as at least 1, so a
  // zero extent does not zero the outer strides. Example: shape [2,0,3] with element size 4 gives
  // 4, then 12, then 12 again, so the strides are [12,12,4].
  strides.assign(static_cast<size_t>(shape.size()), 0);
  int64_t s = elementSize;
  for (int32_t d = shape.size() - 1; d >= 0; --d) {
    if (shape[d] < 0) return false;
    strides[d] = s;
    // After the outermost step s is the whole extent in bytes rather than a stride, so it gets the
    // looser bound; the check after the loop keeps every stride itself below kByteLimit.
    if (!mulFits(s, std::max<int64_t>(shape[d], 1), s) || s >= kByteLimit * 2) return false;
  }
  return std::all_of(strides.begin(), strides.end(), [](int64_t v) { return v < kByteLimit; });
}

}  // namespace internal

const char* dtypeName(DType dtype) {
  const int code = static_cast<int>(dtype);
  // Negative codes and codes from kNumDTypes upward all map to the final name.
  return code >= 0 && code <= kNumDTypes ? kDTypeNames[code] : kDTypeNames[kNumDTypes];
}

// Zero for any dtype that isElementType rejects; the table has no entry for such a code.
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

}  // namespace internal

using internal::load;

// ---------------------------------------------------------------------------------------------
// Construction and queries

Tensor::Tensor() = default;

Tensor::Tensor(IntListRef shape, OptionalDType dtype) {
  // An empty optional is treated as kUndefined and so goes through the same check as any other
  // code.
  const DType code = dtype.value_or(DType::kUndefined);
  if (!isElementType(code)) TESSAR_FAIL(, "Invalid dtype");
  int64_t bytes = 0;
  std::vector<int64_t> packed;
  if (!checkShapeForStorage(shape, code, bytes, packed)) return;
  // Storage a meter watches is charged before it is taken and given back
  // when its last holder lets go, on whatever thread that is.
  WorkMeter* const meter = WorkMeter::current();
  // Charged before allocating; when the meter refuses, the tensor stays default-built and this
  // constructor logs nothing.
  if (meter != nullptr && !meter->chargeBytes(bytes)) return;
  void* block = nullptr;
  // The armed flag is consumed even for zero bytes, and it leaves block null as a failed
  // allocation would.
  if (gFailNextAllocation) {
    gFailNextAllocation = false;
  } else {
    block = vcommon::allocateHostBlock(static_cast<size_t>(bytes));
  }
  // A null block for 0 bytes is no failure: the tensor never addresses an element.
  if (block == nullptr && bytes > 0) {
    // Gives back the charge taken above, so a failed allocation leaves the meter's count as it
    // was.
    if (meter != nullptr) meter->releaseBytes(bytes);
    TESSAR_FAIL(, "Failed to allocate memory of bytesize: {}", bytes);
  }
  if (meter == nullptr) {
    data.owner = std::shared_ptr<void>(block, [](void* p) { vcommon::freeHostBlock(p); });
  } else {
    // The deleter captures what heldCounter returns, not the meter, and subtracts the bytes after
    // freeing, so the release happens when the last copy of owner dies.
    data.owner = std::shared_ptr<void>(block, [held = meter->heldCounter(), bytes](void* p) {
      vcommon::freeHostBlock(p);
      held->fetch_sub(bytes, std::memory_order_relaxed);
    });
  }
  // Fields are set only after every check has passed, so any early return leaves a default-built
  // tensor.
  data.ptr = block;
  this->shape = shape.vec();
  strides = std::move(packed);
  offset = 0;
  this->dtype = dtype;
  elementSize = tessar::elementSize(code);
}

// Borrowing constructor: data.owner is left empty, so the caller keeps the memory alive and frees
// it.
Tensor::Tensor(void* data, IntListRef shape, OptionalDType dtype) {
  const DType code = dtype.value_or(DType::kUndefined);
  if (!isElementType(code)) TESSAR_FAIL(, "Invalid dtype");
  int64_t bytes = 0;
  std::vector<int64_t> packed;
  if (!checkShapeForStorage(shape, code, bytes, packed)) return;
  // A null pointer is accepted only for a shape of zero bytes, such as [0, 5].
  if (data == nullptr && bytes > 0) TESSAR_FAIL(, "Null data for a tensor of shape {}", formatShape(shape));
  this->data.ptr = data;
  this->shape = shape.vec();
  strides = std::move(packed);
  this->dtype = dtype;
  elementSize = tessar::elementSize(code);
}

// An empty shape has zero dimensions and one element, because the empty product is 1.
Tensor Tensor::makeScalar(OptionalDType dtype) { return Tensor(IntListRef(), dtype); }

void Tensor::storeScalar(int value) {
  // Writes through firstElement, so on a view it lands at the view's offset; an undefined tensor
  // is left untouched.
  if (defined()) internal::assignValue(firstElement(), *dtype, value);
}

void Tensor::storeScalar(double value) {
  if (defined()) internal::assignValue(firstElement(), *dtype, value);
}

// Saturates at INT64_MAX instead of wrapping, and returns 0 when any extent is 0, even if the
// other extents overflow.
int64_t Tensor::numel() const { return saturatedCount(shape); }

int64_t Tensor::size(int64_t dim) const {
  const int64_t ndim = this->dim();
  // Negative dims count from the end: with ndim 3, dim -1 reads shape[2].
  if (!wrapDim(dim, ndim)) TESSAR_FAIL(0, "size: dim ({}) is out of range (ndim: {})", dim, ndim);
  return shape[static_cast<size_t>(dim)];
}

template <typename T>
T Tensor::item() const {
  const DType code = dtype.value_or(DType::kUndefined);
  // Only int64, float32 and bool storage can be read; any other dtype logs and returns 0.
  if (code != DType::kI64 && code != DType::kF32 && code != DType::kBool) TESSAR_FAIL(T(0), "Not yet implemented.");
  if (numel() == 0) TESSAR_FAIL(T(0), "item: The tensor of shape {} holds no element", formatShape(shape));
  const char* p = firstElement();
  // Any nonzero byte reads as 1.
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

// item is defined in this file, so only these four instantiations exist for callers.
template int Tensor::item<int>() const;
template float Tensor::item<float>() const;
template int64_t Tensor::item<int64_t>() const;
template double Tensor::item<double>() const;

bool Tensor::is_contiguous() const {
  // Walks dimensions innermost first and expects each stride to equal the bytes spanned by the
  // dimensions inside it; a size-1 dimension may have any stride. A zero extent makes the tensor
  // count as contiguous, because no element is ever addressed. Example: float32 [2,3] needs
  // strides [12,4].
  int64_t expected = elementSize;
  for (size_t i = shape.size(); i-- > 0;) {
    const int64_t n = shape[i];
    if (n == 0) return true;
    if (n != 1 && strides[i] != expected) return false;
    // An overflowing span counts as not contiguous.
    if (!mulFits(expected, n, expected)) return false;
  }
  return true;
}

ContiguousRun Tensor::contiguousRun(bool useLastStride, const std::vector<int64_t>* ratio) const {
  const int32_t n = static_cast<int32_t>(shape.size());
  const int64_t last = n > 0 ? strides[n - 1] : 0;
  // With useLastStride the innermost stride becomes the unit, so evenly spaced elements still form
  // a run; a zero last stride falls back to the element size.
  const int64_t unit = useLastStride && last != 0 ? last : elementSize;
  // 64-bit products truncated to the 32-bit fields; tensors made by the library always fit.
  int64_t e = unit;
  int32_t outer = 0;
  for (int32_t d = n - 1; d >= 0; --d) {
    // Going outward, stops at the first dimension whose stride breaks the running product or whose
    // ratio entry is not 1; outer is the number of leading dimensions left to loop over. Example:
    // float32 [4,3,2] with strides [32,8,4]: e goes 8, then 24, then 32 differs from 24, giving
    // outer 1 and a 24-byte run.
    if (strides[d] != e || (ratio != nullptr && (*ratio)[d] != 1)) {
      outer = d + 1;
      break;
    }
    e = static_cast<int64_t>(static_cast<uint64_t>(e) * static_cast<uint64_t>(shape[d]));
  }
  return ContiguousRun{static_cast<int32_t>(unit), outer, static_cast<int32_t>(e)};
}

Tensor tensor(const std::vector<int64_t>& values) { return tensor(values, DType::kI64); }

Tensor tensor(const std::vector<int64_t>& values, OptionalDType dtype) {
  // A one-dimensional tensor of values.size() elements; if construction fails, the undefined
  // result is returned as it is.
  Tensor out({static_cast<int64_t>(values.size())}, dtype);
  if (!out.defined()) return out;
  for (size_t i = 0; i < values.size(); ++i) {
    // assignValue converts each int64 to the element type; *dtype holds a value here, because out
    // is defined.
    internal::assignValue(out.firstElement() + static_cast<int64_t>(i) * out.elementSize, *dtype, values[i]);
  }
  return out;
}
}  // namespace vantorel::tessar
