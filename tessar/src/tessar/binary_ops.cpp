/*
 * Implements the element-wise binary operators on Tensor by way of one routine, binaryOp. It
 * promotes both operands and an optional requested type to one common type and finds that type's
 * run kernel in the operator record. It pads the shorter operand's rank with leading extent-1
 * dimensions, works out the result shape and hands a packed result with both operands to
 * forEachRun. Operators taking an int or double first turn it into a rank-0 tensor whose type
 * follows the rules in the tensor header.
 */
#include "tessar/free_functions.h"
#include "tessar/operator_records.h"
#include "tessar/tensor_helpers.h"

namespace vantorel::tessar {

// Absent types and bool give way to the other side; otherwise the higher type code wins, e.g. kI32
// (3) with kF32 (5) gives kF32, and kU8 (0) with kI8 (1) gives kI8.
OptionalDType promoteTypes(OptionalDType a, OptionalDType b) {
  if (!a) return b;
  if (!b) return a;
  if (*a == DType::kBool) return b;
  if (*b == DType::kBool) return a;
  return static_cast<int>(*b) > static_cast<int>(*a) ? b : a;
}

namespace {

// The operand with as many leading extent-1 dimensions as make it `rank` long (a view).
Tensor withRank(const Tensor& t, size_t rank) {
  if (t.shape.size() >= rank) return t;
  const size_t lead = rank - t.shape.size();
  // A padded dimension has extent 1, so its stride is never stepped over; elementSize only fills
  // the slot.
  std::vector<int64_t> shape(lead, 1), strides(lead, t.elementSize);
  shape.insert(shape.end(), t.shape.begin(), t.shape.end());
  strides.insert(strides.end(), t.strides.begin(), t.strides.end());
  return internal::viewWith(t, std::move(shape), std::move(strides));
}

// A double operand: float64 beside a float64 tensor, float32 otherwise.
OptionalDType doubleScalarType(OptionalDType left) { return left == DType::kF64 ? DType::kF64 : DType::kF32; }

}  // namespace

Tensor Tensor::binaryOp(const OperatorRecord& rec, Tensor other, OptionalDType requested, bool boolResult) const {
  // The requested type takes part in the promotion, so it only ever raises the type: for division
  // an int32 pair promotes with kF32 to float32, while a float64 pair stays float64.
  const OptionalDType common = promoteTypes(promoteTypes(dtype, other.dtype), requested);
  const internal::RunKernel kernel = rec.runKernel(common);
  // Types the operator's traits exclude have no kernel, e.g. bitwise and on floats or subtraction
  // on bool.
  if (kernel == nullptr) {
    TESSAR_FAIL(Tensor(), "Operator \"{}\" is not implemented for the dtype \"{}\".", rec.name, dtypeName(common));
  }
  Tensor a = to(common);
  Tensor b = other.to(common);
  // Conversion can fail, e.g. when storage cannot be allocated; the undefined tensor is passed
  // back.
  if (!a.defined() || !b.defined()) return Tensor();
  const size_t rank = std::max(a.shape.size(), b.shape.size());
  a = withRank(a, rank);
  b = withRank(b, rank);
  const OptionalDType outType = boolResult ? OptionalDType(DType::kBool) : common;
  std::vector<int64_t> ratioA, ratioB, shape;
  // A one-element operand repeats over the other's shape without broadcasting the shapes.
  const bool oneRight = b.numel() == 1;
  // Checking the right operand first means that when both hold one element the result takes the
  // left operand's padded shape.
  const bool oneLeft = !oneRight && a.numel() == 1;
  if (oneRight) {
    shape = a.shape;
  } else if (oneLeft) {
    shape = b.shape;
  } else if (!broadcastShapes(a.shape, b.shape, ratioA, ratioB, shape)) {
    TESSAR_FAIL(Tensor(), "Cannot broadcast");
  }
  Tensor out(shape, outType);
  if (!out.defined()) return out;
  const internal::LoopOperand left{&a, oneRight || oneLeft ? nullptr : &ratioA};
  const internal::LoopOperand right{&b, oneRight || oneLeft ? nullptr : &ratioB};
  internal::forEachRun(out, {left, right}, kernel);
  return out;
}

Tensor Tensor::operator+(const Tensor& other) const {
  return binaryOp(record(records::kAdd), other, std::nullopt, false);
}
// The int is stored in this tensor's own type, so the result keeps that type, e.g. int8 + 1 stays
// int8.
Tensor Tensor::operator+(int other) const { return *this + Tensor(other, dtype); }
// An int64 tensor plus 0.5 gets a float32 scalar and so a float32 result.
Tensor Tensor::operator+(double other) const { return *this + Tensor(other, doubleScalarType(dtype)); }
Tensor Tensor::operator-(const Tensor& other) const {
  return binaryOp(record(records::kSub), other, std::nullopt, false);
}
Tensor Tensor::operator-(int other) const { return *this - Tensor(other, dtype); }
Tensor Tensor::operator*(const Tensor& other) const {
  return binaryOp(record(records::kMul), other, std::nullopt, false);
}
Tensor Tensor::operator*(int other) const { return *this * Tensor(other, dtype); }
Tensor Tensor::operator*(double other) const { return *this * Tensor(other, doubleScalarType(dtype)); }
Tensor Tensor::operator/(const Tensor& other) const {
  return binaryOp(record(records::kDiv), other, DType::kF32, false);
}
Tensor Tensor::operator/(double other) const { return *this / Tensor(other, doubleScalarType(dtype)); }
Tensor Tensor::operator<(const Tensor& other) const {
  return binaryOp(record(records::kLess), other, std::nullopt, true);
}
Tensor Tensor::operator<(int other) const { return *this < Tensor(other, dtype); }
Tensor Tensor::operator<(double other) const { return *this < Tensor(other, doubleScalarType(dtype)); }
Tensor Tensor::operator<=(double other) const {
  return binaryOp(record(records::kLessEqual), Tensor(other, doubleScalarType(dtype)), std::nullopt, true);
}
Tensor Tensor::operator>(const Tensor& other) const {
  return binaryOp(record(records::kGreater), other, std::nullopt, true);
}
Tensor Tensor::operator>(double other) const { return *this > Tensor(other, doubleScalarType(dtype)); }
Tensor Tensor::operator>=(const Tensor& other) const {
  return binaryOp(record(records::kGreaterEqual), other, std::nullopt, true);
}
Tensor Tensor::operator>=(double other) const { return *this >= Tensor(other, doubleScalarType(dtype)); }
Tensor Tensor::operator==(const Tensor& other) const {
  return binaryOp(record(records::kEqual), other, std::nullopt, true);
}

// Two bool operands use the logical kernel and give bool; any other pair, a bool and an int one
// included, uses the bitwise kernel in the promoted type.
Tensor Tensor::operator&(const Tensor& other) const {
  if (dtype == DType::kBool && other.dtype == DType::kBool) {
    return binaryOp(record(records::kLogicalAnd), other, std::nullopt, true);
  }
  return binaryOp(record(records::kBitwiseAnd), other, std::nullopt, false);
}

Tensor Tensor::logical_and(const Tensor& other) const {
  return binaryOp(record(records::kLogicalAnd), other, std::nullopt, true);
}
Tensor Tensor::logical_or(const Tensor& other) const {
  return binaryOp(record(records::kLogicalOr), other, std::nullopt, true);
}
Tensor Tensor::logical_xor(const Tensor& other) const {
  return binaryOp(record(records::kLogicalXor), other, std::nullopt, true);
}
Tensor Tensor::maximum(const Tensor& other) const {
  return binaryOp(record(records::kMaximum), other, std::nullopt, false);
}
Tensor Tensor::clamp_min(double min) const {
  // The bound is a float scalar, so an integer tensor is promoted: int32 clamped at 0.5 gives
  // float32.
  return binaryOp(record(records::kClampMin), Tensor(min, doubleScalarType(dtype)), std::nullopt, false);
}
Tensor Tensor::clamp_max(double max) const {
  return binaryOp(record(records::kClampMax), Tensor(max, doubleScalarType(dtype)), std::nullopt, false);
}
Tensor Tensor::fmod(const Tensor& other) const { return binaryOp(record(records::kFmod), other, DType::kF32, false); }
Tensor Tensor::remainder(const Tensor& other) const {
  return binaryOp(record(records::kRemainder), other, DType::kF32, false);
}

Tensor Tensor::pow(const Tensor& exponent) const {
  // A bool exponent is refused up front, because promotion would let it give way to the base's
  // type.
  if (exponent.dtype == DType::kBool)
    TESSAR_FAIL(Tensor(), "Operator \"pow\" is not implemented for the dtype \"bool\".");
  // The power kernel has no bool entry, so a bool base is widened to int64 first; promotion with
  // an int32 exponent then stays int64.
  if (dtype == DType::kBool) {
    const Tensor wide = to(DType::kI64);
    if (!wide.defined()) return wide;
    return wide.pow(exponent);
  }
  return binaryOp(record(records::kPow), exponent, std::nullopt, false);
}

// The exponent is int64, so an int32 base promotes to int64, e.g. int32 pow 2 gives an int64
// result.
Tensor Tensor::pow(int exponent) const { return pow(Tensor(exponent, DType::kI64)); }

Tensor Tensor::relu() const {
  // A one-element zero of this type, taken as the right operand that repeats over every element;
  // the Maximum kernel keeps NaNs in this tensor.
  Tensor zero(IntListRef({1}), dtype);
  if (zero.defined()) internal::assignValue(zero.firstElement(), *dtype, 0);
  return maximum(zero);
}

}  // namespace vantorel::tessar
