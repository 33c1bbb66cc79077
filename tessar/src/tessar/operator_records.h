#pragma once

// Operator records: the name of every element-wise operator and one kernel per element type.
// The table lies in static data in a fixed order; every user names its record by id.

#include <cstdint>

#include "tessar/loop.h"
#include "tessar/tensor.h"

namespace vantorel::tessar {

// One entry of a record. Every entry of a record has the record's form: unary, binary, fill,
// arg-reduction and running-sum records hold run kernels of the loop, reduction records hold
// rows kernels (their rows interleave independent accumulators).
union OperatorKernel {
  internal::RunKernel run;
  internal::RowsKernel rows;
};

struct OperatorRecord {
  enum class Form : uint8_t { kRun, kRows };

  const char* name;
  Form form;
  // By DType value; null: not implemented for that type.
  OperatorKernel kernels[kNumDTypes];

  // The entry for `dtype` when the record holds run kernels; null for an empty entry, a record of
  // the other form, an absent type and kUndefined.
  internal::RunKernel runKernel(OptionalDType dtype) const {
    const DType d = dtype.value_or(DType::kUndefined);
    return form == Form::kRun && isElementType(d) ? kernels[static_cast<int>(d)].run : nullptr;
  }
  internal::RowsKernel rowsKernel(OptionalDType dtype) const {
    const DType d = dtype.value_or(DType::kUndefined);
    return form == Form::kRows && isElementType(d) ? kernels[static_cast<int>(d)].rows : nullptr;
  }
  bool hasKernel(DType dtype) const {
    return form == Form::kRun ? runKernel(dtype) != nullptr : rowsKernel(dtype) != nullptr;
  }
};

namespace records {
// Positions in the table, in the order of static data.
enum Id : int {
  kAbs,
  kBitwiseNot,
  kErf,
  kExp,
  kHardswish,
  kLog,
  kLogicalNot,
  kNegate,
  kReciprocal,
  kSigmoid,
  kSqrt,
  kSquare,
  kTanh,
  kBitwiseAnd,
  kClampMax,
  kClampMin,
  kFmod,
  kLogicalAnd,
  kLogicalOr,
  kLogicalXor,
  kMaximum,
  kPow,
  kRemainder,
  kAdd,
  kSub,
  kMul,
  kDiv,
  kLess,
  kLessEqual,
  kGreater,
  kGreaterEqual,
  kEqual,
  kNotEqual,
  kArgmax,
  kArgmin,
  kMax,
  kMin,
  kSum,
  kProd,
  kRunningSum,
  kOnes,
  kZeros,
  kCount,
};
}  // namespace records

extern const OperatorRecord kOperatorRecords[records::kCount];

inline const OperatorRecord& record(records::Id id) { return kOperatorRecords[id]; }

// Calls the record's fill kernel on every element of `tensor`, in place; false when the record
// has no kernel for the tensor's type.
bool fillOp(Tensor& tensor, const OperatorRecord& record);

}  // namespace vantorel::tessar
