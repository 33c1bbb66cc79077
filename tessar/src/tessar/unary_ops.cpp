/*
 * Implements the tensor's elementwise unary operators on top of the operator records. Each public
 * method picks a record and a requested result type and calls unaryOp. unaryOp looks up the run
 * kernel for this dtype, allocates the result and drives forEachRun. When isDense holds, the input
 * and the result are first reordered so that the loop can walk them as one block.
 */
#include <algorithm>
#include <numeric>

#include "tessar/free_functions.h"
#include "tessar/operator_records.h"
#include "tessar/tensor_helpers.h"

namespace vantorel::tessar {

bool Tensor::isDense() const {
  if (!defined()) return false;
  // Size-1 dimensions are dropped, because their stride never moves a pointer.
  std::vector<std::pair<int64_t, int64_t>> dims;  // (extent, stride)
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] != 1) dims.emplace_back(shape[d], strides[d]);
  }
  int64_t expected = elementSize;
  while (!dims.empty()) {
    // Strides are matched by value, not by position, so any permutation of a packed layout counts
    // as dense. Example: float32 [3,2] with strides [4,12]: 4 matches and expected becomes 12,
    // then 12 matches and the list is empty.
    const auto it = std::find_if(dims.begin(), dims.end(), [&](const auto& e) { return e.second == expected; });
    if (it == dims.end()) return false;
    if (!internal::mulFits(expected, it->first, expected)) return false;
    dims.erase(it);
  }
  return true;
}

Tensor Tensor::unaryOp(const OperatorRecord& rec, OptionalDType requested, bool boolResult) const {
  const internal::RunKernel kernel = rec.runKernel(dtype);
  if (kernel == nullptr) {
    TESSAR_FAIL(Tensor(), "Operator \"{}\" is not implemented for the dtype \"{}\".", rec.name, dtypeName(dtype));
  }
  // Logical results are always bool; otherwise promoteTypes combines the input dtype with the
  // requested one.
  const OptionalDType outType = boolResult ? OptionalDType(DType::kBool) : promoteTypes(dtype, requested);
  Tensor out(shape, outType);
  if (!out.defined()) return out;
  if (isDense()) {
    // The result takes this tensor's memory order, and both are walked as one block: the
    // dimensions go outermost first by decreasing stride, so that the loop merges them.
    for (size_t d = 0; d < shape.size(); ++d) out.strides[d] = strides[d] / elementSize * out.elementSize;
    std::vector<int64_t> order(shape.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return strides[a] > strides[b]; });
    const Tensor src = permute(order);
    const Tensor dst = out.permute(order);
    internal::forEachRun(dst, {{&src}}, kernel);
    return out;
  }
  // For a non-dense input, the freshly built result and the input are walked in shape order, each
  // with its own strides.
  internal::forEachRun(out, {{this}}, kernel);
  return out;
}

Tensor Tensor::operator-() const {
  // Bool is rejected here with its own message, before the record lookup.
  if (dtype == DType::kBool) TESSAR_FAIL(Tensor(), "Operator \"negate\" is not implemented for dtype \"bool\".");
  return unaryOp(record(records::kNegate), std::nullopt, false);
}

Tensor Tensor::bitwise_not() const {
  // On bool, bitwise_not is logical negation with a bool result.
  if (dtype == DType::kBool) return unaryOp(record(records::kLogicalNot), std::nullopt, true);
  return unaryOp(record(records::kBitwiseNot), std::nullopt, false);
}

Tensor Tensor::abs() const {
  if (dtype == DType::kBool) TESSAR_FAIL(Tensor(), "Operator \"abs\" is not implemented for dtype \"bool\".");
  return unaryOp(record(records::kAbs), std::nullopt, false);
}

Tensor Tensor::erf() const { return unaryOp(record(records::kErf), DType::kF32, false); }
Tensor Tensor::exp() const { return unaryOp(record(records::kExp), DType::kF32, false); }
Tensor Tensor::hardswish() const { return unaryOp(record(records::kHardswish), DType::kF32, false); }
Tensor Tensor::log() const { return unaryOp(record(records::kLog), DType::kF32, false); }
Tensor Tensor::logical_not() const { return unaryOp(record(records::kLogicalNot), std::nullopt, true); }
Tensor Tensor::sigmoid() const { return unaryOp(record(records::kSigmoid), DType::kF32, false); }
Tensor Tensor::sqrt() const { return unaryOp(record(records::kSqrt), DType::kF32, false); }
Tensor Tensor::tanh() const { return unaryOp(record(records::kTanh), DType::kF32, false); }

Tensor Tensor::square() const {
  if (dtype == DType::kBool) {
    // Bool input is squared as int64, so the result's dtype is int64, not bool.
    const Tensor wide = to(DType::kI64);
    if (!wide.defined()) return wide;
    return wide.square();
  }
  return unaryOp(record(records::kSquare), std::nullopt, false);
}

}  // namespace vantorel::tessar
