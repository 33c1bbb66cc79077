#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "tessar/tensor.h"

namespace vantorel::tessar::indexing {

enum class TensorIndexType : int32_t { None = 0, Ellipsis = 1, Integer = 2, Slice = 3, Tensor = 4 };

struct NoneIndexType {};
struct EllipsisIndexType {};
inline constexpr NoneIndexType None{};
inline constexpr EllipsisIndexType Ellipsis{};

// A step-1 range; a missing start is 0, a missing stop (INT64_MAX) runs to the end.
struct Slice {
  Slice(std::optional<int64_t> start = std::nullopt, std::optional<int64_t> stop = std::nullopt)
      : start(start.value_or(0)), stop(stop.value_or(std::numeric_limits<int64_t>::max())) {}
  int64_t start;
  int64_t stop;
};

// One index term. Integer, Slice and Tensor terms consume a dimension; a Tensor term of bool type
// is a mask term, any other Tensor term stands for the position held by its first element.
class TensorIndex {
 public:
  TensorIndex() : type_(TensorIndexType::Slice) {}
  TensorIndex(int64_t value) : integer_(value), type_(TensorIndexType::Integer) {}
  TensorIndex(int value) : TensorIndex(static_cast<int64_t>(value)) {}
  TensorIndex(Slice slice) : slice_(slice), type_(TensorIndexType::Slice) {}
  TensorIndex(NoneIndexType) : type_(TensorIndexType::None) {}
  TensorIndex(EllipsisIndexType) : type_(TensorIndexType::Ellipsis) {}
  TensorIndex(const Tensor& tensor);

  TensorIndexType type() const { return type_; }
  int64_t integer() const { return integer_; }
  const Slice& slice() const { return slice_; }
  const Tensor& tensor() const { return tensor_; }
  bool isConsuming() const {
    return type_ == TensorIndexType::Integer || type_ == TensorIndexType::Slice || type_ == TensorIndexType::Tensor;
  }
  bool isMask() const { return type_ == TensorIndexType::Tensor && tensor_.dtype == DType::kBool; }

  // The term as a slice on a dimension of extent `extent`; only its start is used. A negative
  // start has the extent added once; nothing is clamped.
  Slice asSlice(int64_t extent) const;

 private:
  int64_t integer_ = std::numeric_limits<int64_t>::max();
  Slice slice_;
  Tensor tensor_;
  TensorIndexType type_;
};

}  // namespace vantorel::tessar::indexing
