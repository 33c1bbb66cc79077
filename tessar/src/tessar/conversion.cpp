/*
 * Writes one scalar into an element of a given dtype, and builds a Tensor's copy and conversion on
 * the run walker. clone allocates a result of the same shape and dtype and fills it through copy_.
 * fill_ makes a scalar tensor and copies it in by broadcasting. to allocates in the target dtype
 * and walks the source with a converting kernel. copy_ checks dtype equality and broadcastability
 * before touching data, and reports failures through TESSAR_FAIL.
 */
#include "tessar/loop.h"
#include "tessar/tensor.h"
#include "tessar/tensor_helpers.h"

namespace vantorel::tessar {

namespace internal {

namespace {
template <typename V>
void assignImpl(void* dst, DType dtype, V value) {
  char* p = static_cast<char*>(dst);
  constexpr bool isFloat = std::is_floating_point_v<V>;
  // Integer dtypes narrower than 64 bits take this value: floating inputs pass through truncToI32
  // before the narrowing cast. For example, 3.7 stored as kI8 is truncated to 3.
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
    // kI64 takes its own branch so that floating inputs go through truncToI64 rather than the
    // 32-bit helper.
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
    // Any nonzero value, negative or NaN included, stores 1.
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

// ---------------------------------------------------------------------------------------------
// Copy and conversion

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
  // A missing dtype compares as kUndefined on both sides, so two tensors without a dtype pass this
  // check.
  if (src.dtype.value_or(DType::kUndefined) != dtype.value_or(DType::kUndefined)) {
    TESSAR_FAIL(*this, "copy_: Not implemented yet for the case where this tensor and src tensor have different type.");
  }
  std::vector<int64_t> ratio;
  // A rank-0 destination is matched as shape [1]. This lets a source of shape [1] copy into it;
  // without this, any source with a dimension would fail as longer than the target.
  const std::vector<int64_t> target = shape.empty() ? std::vector<int64_t>{1} : shape;
  if (!broadcastRatio(target, src.shape, ratio)) {
    TESSAR_FAIL(*this, "copy_: src tensor must be broadcastable to this tensor but it is not.");
  }
  // The shape check runs before the defined check, so an undefined destination still reports a
  // mismatch.
  if (!defined()) return *this;
  if (!internal::forEachRun(*this, {{&src, &ratio}}, internal::copyRunKernel(*dtype))) {
    TESSAR_FAIL(*this, "copy_: src tensor must be broadcastable to this tensor but it is not.");
  }
  return *this;
}

Tensor Tensor::to(OptionalDType target) const {
  // With no target, or with the same dtype, the tensor is returned as is and nothing is allocated.
  if (!target || *target == dtype.value_or(DType::kUndefined)) return *this;
  if (!defined()) return Tensor();
  if (!isElementType(*target)) TESSAR_FAIL(Tensor(), "Invalid dtype");
  Tensor out(shape, target);
  if (!out.defined()) return out;
  // A null ratio is used because out has the source's shape, so no broadcasting takes place.
  if (!internal::forEachRun(out, {{this, nullptr}}, internal::convertRunKernel(*dtype, *target))) {
    TESSAR_FAIL(Tensor(), "to: Cannot walk a tensor of shape {}", formatShape(shape));
  }
  return out;
}
}  // namespace vantorel::tessar
