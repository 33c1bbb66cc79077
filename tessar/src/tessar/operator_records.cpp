/*
 * Builds, at compile time, the table of operator records that callers reach by records::Id. Each
 * helper expands an index sequence over the element types and asks a kernel template for the
 * kernel of kElementTypes[I], so a record gets one entry per DType value. Run-form records fill
 * the run member of the kernel union and reduction records fill the rows member; the form tag
 * tells runKernel and rowsKernel which member is live. fillOp drives a fill record's run kernel
 * over a tensor in place.
 */
#include "tessar/operator_records.h"

#include <utility>

#include "tessar/binary_kernels.h"
#include "tessar/reduce_kernels.h"
#include "tessar/unary_kernels.h"

namespace vantorel::tessar {

namespace {

using internal::kElementTypes;
using internal::RunKernel;

// One record per operator; entry i holds the kernel for the element type of value i.
template <typename Op, size_t... I>
constexpr OperatorRecord unaryRecord(const char* name, std::index_sequence<I...>) {
  // The designated initialiser makes run the live member of each union entry, which matches
  // Form::kRun.
  return OperatorRecord{
      name, OperatorRecord::Form::kRun, {OperatorKernel{.run = internal::unary::kernel<Op, kElementTypes[I]>()}...}};
}

template <typename Op, size_t... I>
constexpr OperatorRecord binaryRecord(const char* name, std::index_sequence<I...>) {
  return OperatorRecord{
      name, OperatorRecord::Form::kRun, {OperatorKernel{.run = internal::binary::kernel<Op, kElementTypes[I]>()}...}};
}

template <typename Op, size_t... I>
constexpr OperatorRecord reduceRecord(const char* name, std::index_sequence<I...>) {
  // These records have the kRows form, so runKernel returns null for them and only rowsKernel
  // callers reach their kernels.
  return OperatorRecord{name,
                        OperatorRecord::Form::kRows,
                        {OperatorKernel{.rows = internal::reduce::rowsKernel<Op, kElementTypes[I]>()}...}};
}

template <typename Cmp, size_t... I>
constexpr OperatorRecord argRecord(const char* name, std::index_sequence<I...>) {
  // argKernel returns null for bool, which leaves that entry empty.
  return OperatorRecord{name,
                        OperatorRecord::Form::kRun,
                        {OperatorKernel{.run = internal::reduce::argKernel<Cmp, kElementTypes[I]>()}...}};
}

template <int Value, size_t... I>
constexpr OperatorRecord fillRecord(const char* name, std::index_sequence<I...>) {
  // fillRun is named by address, so every entry is non-null; Value is cast to each type's storage
  // type.
  return OperatorRecord{name,
                        OperatorRecord::Form::kRun,
                        {OperatorKernel{.run = &internal::reduce::fillRun<Value, kElementTypes[I]>}...}};
}

// Indices 0 to kNumDTypes - 1, one for each entry of a record's kernels array.
constexpr auto kSeq = std::make_index_sequence<kNumDTypes>();

}  // namespace

namespace u = internal::unary;
namespace b = internal::binary;
namespace r = internal::reduce;

// The entries must follow the order of records::Id, since record(id) indexes this array by
// position. "sum" appears twice, at kSum and kRunningSum, and each is reached by its own id.
constinit const OperatorRecord kOperatorRecords[records::kCount] = {
    unaryRecord<u::Abs>("abs", kSeq),
    unaryRecord<u::BitwiseNot>("bitwise_not", kSeq),
    unaryRecord<u::Erf>("erf", kSeq),
    unaryRecord<u::Exp>("exp", kSeq),
    unaryRecord<u::Hardswish>("hardswish", kSeq),
    unaryRecord<u::Log>("log", kSeq),
    unaryRecord<u::LogicalNot>("logical_not", kSeq),
    unaryRecord<u::Negate>("negate", kSeq),
    unaryRecord<u::Reciprocal>("reciprocal", kSeq),
    unaryRecord<u::Sigmoid>("sigmoid", kSeq),
    unaryRecord<u::Sqrt>("sqrt", kSeq),
    unaryRecord<u::Square>("square", kSeq),
    unaryRecord<u::Tanh>("tanh", kSeq),
    binaryRecord<b::BitwiseAnd>("bitwise_and", kSeq),
    binaryRecord<b::ClampMax>("clamp_max", kSeq),
    binaryRecord<b::ClampMin>("clamp_min", kSeq),
    binaryRecord<b::Fmod>("fmod", kSeq),
    binaryRecord<b::LogicalAnd>("logical_and", kSeq),
    binaryRecord<b::LogicalOr>("logical_or", kSeq),
    binaryRecord<b::LogicalXor>("logical_xor", kSeq),
    binaryRecord<b::Maximum>("maximum", kSeq),
    binaryRecord<b::Pow>("pow", kSeq),
    binaryRecord<b::Remainder>("remainder", kSeq),
    binaryRecord<b::Add>("+", kSeq),
    binaryRecord<b::Sub>("-", kSeq),
    binaryRecord<b::Mul>("*", kSeq),
    binaryRecord<b::Div>("/", kSeq),
    binaryRecord<b::Less>("<", kSeq),
    binaryRecord<b::LessEqual>("<=", kSeq),
    binaryRecord<b::Greater>(">", kSeq),
    binaryRecord<b::GreaterEqual>(">=", kSeq),
    binaryRecord<b::Equal>("==", kSeq),
    binaryRecord<b::NotEqual>("!=", kSeq),
    argRecord<r::Greater>("argmax", kSeq),
    argRecord<r::Smaller>("argmin", kSeq),
    reduceRecord<r::Max>("max", kSeq),
    reduceRecord<r::Min>("min", kSeq),
    reduceRecord<r::Sum>("sum", kSeq),
    reduceRecord<r::Prod>("prod", kSeq),
    // The running sum holds the kernels of "+".
    binaryRecord<b::Add>("sum", kSeq),
    fillRecord<1>("ones", kSeq),
    fillRecord<0>("zeros", kSeq),
};

bool fillOp(Tensor& tensor, const OperatorRecord& rec) {
  const RunKernel kernel = rec.runKernel(tensor.dtype);
  if (kernel == nullptr) return false;
  // The tensor is the loop's only operand, so the fill kernel writes through ptrs[0] at the
  // tensor's strides.
  return internal::forEachRun(tensor, {}, kernel);
}

}  // namespace vantorel::tessar
