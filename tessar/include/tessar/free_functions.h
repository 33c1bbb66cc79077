#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tessar/tensor.h"

namespace vantorel::tessar {

// The common type of two operands: an absent type loses, bool loses to any other type, otherwise
// the larger type value wins (the first on a tie). So uint8 with int8 gives int8, any integer
// with float32 gives float32, and kUndefined wins over everything.
OptionalDType promoteTypes(OptionalDType a, OptionalDType b);

// Non-owning view of a contiguous sequence of tensors; the tensors outlive the call.
class TensorListRef {
 public:
  TensorListRef() = default;
  TensorListRef(const Tensor* data, int32_t size) : data_(data), size_(size) {}
  TensorListRef(const std::vector<Tensor>& tensors)
      : data_(tensors.data()), size_(static_cast<int32_t>(tensors.size())) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
  // Braced lists live until the end of the full expression, which covers the call receiving them.
  TensorListRef(std::initializer_list<Tensor> tensors)
      : data_(tensors.begin()), size_(static_cast<int32_t>(tensors.size())) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  const Tensor* begin() const { return data_; }
  const Tensor* end() const { return data_ + size_; }
  int32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Tensor& operator[](int32_t i) const { return data_[i]; }

 private:
  const Tensor* data_ = nullptr;
  int32_t size_ = 0;
};

// A tensor of `shape` and `dtype` with every element zero.
Tensor zeros(IntListRef shape, OptionalDType dtype);
// A float32 tensor of `shape` with every element `value`.
Tensor full(IntListRef shape, float value);
// int64 [start, start + step, ...] stopping before end; step 0 is refused.
Tensor arange(int32_t start, int32_t end, int32_t step);
// The tensors joined along dim; the result has the first tensor's type, and each tensor is
// copied (broadcast) into its part. Any piece that cannot be copied refuses the whole.
Tensor cat(TensorListRef tensors, int64_t dim);
// The tensors joined along a new dimension at dim.
Tensor stack(TensorListRef tensors, int64_t dim);
// Views of consecutive pieces of the given sizes along dim, sharing the tensor's storage.
std::vector<Tensor> split(const Tensor& tensor, IntListRef sizes, int64_t dim);
// Zero padding by (before, after) pairs, the first pair for the last dimension. Only the fill
// value 0.0 is supported; another value is logged and padding stays zero.
Tensor constant_pad_nd(const Tensor& tensor, IntListRef pad, double value);
// `value` minus each element, in the tensor's type.
Tensor operator-(int value, const Tensor& tensor);

}  // namespace vantorel::tessar
