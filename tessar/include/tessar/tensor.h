#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace vantorel::tessar {

enum class DType : int8_t {
  kU8 = 0,
  kI8 = 1,
  kI16 = 2,
  kI32 = 3,
  kI64 = 4,
  kF32 = 5,
  kF64 = 6,
  kBool = 7,
  kUndefined = 8,
};

inline constexpr int kNumDTypes = 8;

// A type code with a presence flag; an absent type stands for "keep the type".
using OptionalDType = std::optional<DType>;

// One tensor's storage stays below this many bytes: a shape beyond it is refused where a
// tensor is allocated, wrapped, viewed packed or reshaped.
inline constexpr int64_t kByteLimit = int64_t{1} << 31;

// "uint8" ... "bool", "undefined"; codes outside the table read as "undefined".
const char* dtypeName(DType dtype);
inline const char* dtypeName(OptionalDType dtype) { return dtypeName(dtype.value_or(DType::kUndefined)); }
// Bytes of one element; 0 for kUndefined and codes outside the eight element types.
uint8_t elementSize(DType dtype);
inline bool isElementType(DType dtype) { return static_cast<int>(dtype) >= 0 && static_cast<int>(dtype) < kNumDTypes; }

// Non-owning view of a list of 64-bit integers; the values outlive the call that receives it.
class IntListRef {
 public:
  IntListRef() = default;
  IntListRef(const int64_t* data, int32_t size) : data_(data), size_(size) {}
  IntListRef(const std::vector<int64_t>& values) : data_(values.data()), size_(static_cast<int32_t>(values.size())) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
  // Braced lists live until the end of the full expression, which covers the call receiving them.
  IntListRef(std::initializer_list<int64_t> values)
      : data_(values.begin()), size_(static_cast<int32_t>(values.size())) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  const int64_t* data() const { return data_; }
  int32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  int64_t operator[](int32_t i) const { return data_[i]; }
  const int64_t* begin() const { return data_; }
  const int64_t* end() const { return data_ + size_; }
  std::vector<int64_t> vec() const { return std::vector<int64_t>(begin(), end()); }

 private:
  const int64_t* data_ = nullptr;
  int32_t size_ = 0;
};

// "[2, 3, 4]"; "[]" for a 0-d shape.
std::string formatShape(IntListRef shape);

// Storage handle: `owner` frees an allocated block; empty over caller memory.
struct TensorData {
  TensorData() = default;
  std::shared_ptr<void> owner;
  void* ptr = nullptr;
};

struct ContiguousRun {
  int32_t step;
  int32_t outerDims;
  int32_t runBytes;
};

namespace indexing {
class TensorIndex;
}

// Name and per-type kernels of one element-wise operator (tessar/src/tessar/operator_records.h).
struct OperatorRecord;

class Tensor {
 public:
  template <typename T>
  class IterImpl;

  // The undefined tensor.
  Tensor();
  // Allocating: packed strides, offset 0, contents uninitialised.
  Tensor(IntListRef shape, OptionalDType dtype);
  // Over caller memory, which must outlive the tensor and its views.
  Tensor(void* data, IntListRef shape, OptionalDType dtype);
  // Rank-0 tensors holding `value` stored by internal::assignValue. Templates, so that a
  // braced shape such as {5} never binds to them.
  template <typename V>
  requires std::same_as<V, int> || std::same_as<V, double> Tensor(V value, OptionalDType dtype);

  // Queries.
  template <typename T>
  T item() const;
  int64_t size(int64_t dim) const;
  int64_t dim() const { return static_cast<int64_t>(shape.size()); }
  // Product of the extents (1 for rank 0); saturates at INT64_MAX for views of absurd extent.
  int64_t numel() const;
  bool defined() const { return dtype.value_or(DType::kUndefined) != DType::kUndefined; }
  bool is_contiguous() const;
  ContiguousRun contiguousRun(bool useLastStride, const std::vector<int64_t>* ratio) const;

  Tensor contiguous() const;
  Tensor clone() const;
  Tensor& fill_(double value);
  Tensor& copy_(const Tensor& src);
  Tensor to(OptionalDType dtype) const;

  // Views and shape operations.
  Tensor as_strided(IntListRef shape, IntListRef strides) const;
  Tensor expand(IntListRef sizes) const;
  Tensor view(IntListRef shape) const;
  Tensor reshape(IntListRef shape) const;
  Tensor flatten(int64_t startDim, int64_t endDim) const;
  Tensor flatten(int64_t startDim) const { return flatten(startDim, -1); }
  Tensor flatten() const { return flatten(0, -1); }
  Tensor squeeze() const;
  Tensor squeeze(int64_t dim) const;
  Tensor unsqueeze(int64_t dim) const;
  Tensor transpose(int64_t dim0, int64_t dim1) const;
  Tensor permute(IntListRef dims) const;
  Tensor flip(IntListRef dims) const;

  // Indexing.
  Tensor index(std::span<const indexing::TensorIndex> indices) const;
  Tensor index(std::initializer_list<indexing::TensorIndex> indices) const;
  Tensor& index_put_(std::span<const indexing::TensorIndex> indices, const Tensor& rhs);
  Tensor& index_put_(std::initializer_list<indexing::TensorIndex> indices, const Tensor& rhs);
  Tensor& index_put_(std::initializer_list<indexing::TensorIndex> indices, double value);
  Tensor index_select(int64_t dim, const Tensor& index) const;
  Tensor select(int64_t dim, int64_t position) const;
  Tensor slice(int64_t dim, std::optional<int64_t> start = std::nullopt,
               std::optional<int64_t> end = std::nullopt) const;

  // Element-wise unary operators: a new tensor of this shape. Floating operators compute every
  // type but float64 in float32.
  Tensor unaryOp(const OperatorRecord& record, OptionalDType requested, bool boolResult) const;
  // True when the elements fill one gap-free block of memory in some order of the dimensions.
  bool isDense() const;
  Tensor operator-() const;
  Tensor bitwise_not() const;
  Tensor abs() const;
  Tensor erf() const;
  Tensor exp() const;
  Tensor hardswish() const;
  Tensor log() const;
  Tensor logical_not() const;
  Tensor sigmoid() const;
  Tensor sqrt() const;
  Tensor square() const;
  Tensor tanh() const;

  // Element-wise binary operators: both operands promoted to a common type and broadcast. An int
  // operand takes this tensor's type; a double one float64 for a float64 tensor, else float32.
  Tensor binaryOp(const OperatorRecord& record, Tensor other, OptionalDType requested, bool boolResult) const;
  Tensor operator+(const Tensor& other) const;
  Tensor operator+(int other) const;
  Tensor operator+(double other) const;
  Tensor operator-(const Tensor& other) const;
  Tensor operator-(int other) const;
  Tensor operator*(const Tensor& other) const;
  Tensor operator*(int other) const;
  Tensor operator*(double other) const;
  Tensor operator/(const Tensor& other) const;
  Tensor operator/(double other) const;
  Tensor operator<(const Tensor& other) const;
  Tensor operator<(int other) const;
  Tensor operator<(double other) const;
  Tensor operator<=(double other) const;
  Tensor operator>(const Tensor& other) const;
  Tensor operator>(double other) const;
  Tensor operator>=(const Tensor& other) const;
  Tensor operator>=(double other) const;
  Tensor operator==(const Tensor& other) const;
  Tensor operator&(const Tensor& other) const;
  Tensor logical_and(const Tensor& other) const;
  Tensor logical_or(const Tensor& other) const;
  Tensor logical_xor(const Tensor& other) const;
  Tensor maximum(const Tensor& other) const;
  Tensor clamp_min(double min) const;
  Tensor clamp_max(double max) const;
  Tensor fmod(const Tensor& other) const;
  Tensor remainder(const Tensor& other) const;
  Tensor pow(const Tensor& exponent) const;
  Tensor pow(int exponent) const;
  Tensor relu() const;

  // Reductions: new packed tensors. A dim lies in [-rank, rank); keepdim keeps reduced
  // dimensions with extent 1. Bool is summed and multiplied as int64.
  Tensor sum() const;
  Tensor sum(int64_t dim, bool keepdim) const;
  Tensor sum(IntListRef dims, bool keepdim) const;
  Tensor prod() const;
  Tensor prod(int64_t dim, bool keepdim) const;
  Tensor max() const;
  Tensor min() const;
  // (values, int64 positions); the first position of the extreme value wins.
  std::tuple<Tensor, Tensor> max(int64_t dim, bool keepdim) const;
  std::tuple<Tensor, Tensor> min(int64_t dim, bool keepdim) const;
  Tensor argmax(int64_t dim, bool keepdim) const;
  Tensor cumsum(int64_t dim) const;
  // At least float32: the sum divided by the number of elements reduced.
  Tensor mean() const;
  Tensor mean(int64_t dim, bool keepdim) const;
  Tensor mean(IntListRef dims, bool keepdim) const;

  // Selection.
  Tensor clamp(const Tensor& min, const Tensor& max) const;
  Tensor clamp(double min, double max) const;
  // int64 `index` of this rank: at each index position, the element at the index value along dim.
  Tensor gather(int64_t dim, const Tensor& index) const;
  // Masks are bool and aligned with this tensor from the last dimension.
  Tensor& masked_fill_(const Tensor& mask, double value);
  Tensor& masked_scatter_(const Tensor& mask, const Tensor& source);
  Tensor masked_select(const Tensor& mask) const;
  // int64 [count, rank]: the coordinates of the non-zero elements in row-major order.
  Tensor nonzero() const;
  // This tensor where `cond` holds, `other` elsewhere, promoted and broadcast.
  Tensor where(const Tensor& cond, const Tensor& other) const;

  // Float32 or float64 product: this tensor's last dimension contracted with the first of a
  // rank-1 or rank-2 `other`; every leading index of this tensor is one row.
  Tensor matmul(Tensor other) const;

  // (values, int64 positions along dim). NaN orders above every number.
  std::tuple<Tensor, Tensor> sort(int64_t dim, bool descending) const;
  std::tuple<Tensor, Tensor> topk(int64_t k, int64_t dim, bool largest, bool sorted) const;

  // A packed tensor tiled by a count per trailing dimension; a shallow copy when every count is 1.
  Tensor repeat(IntListRef repeats) const;

  // Address of the element at index (0, ..., 0).
  char* firstElement() const { return static_cast<char*>(data.ptr) + offset; }

  TensorData data;
  std::vector<int64_t> shape{0};
  std::vector<int64_t> strides;
  int64_t offset = 0;
  OptionalDType dtype = DType::kUndefined;
  uint8_t elementSize = 0;

 private:
  Tensor& index_put_mask(std::span<const indexing::TensorIndex> indices, const Tensor& rhs);
  Tensor index_mask(std::span<const indexing::TensorIndex> indices) const;
  static Tensor makeScalar(OptionalDType dtype);
  void storeScalar(int value);
  void storeScalar(double value);
};

template <typename V>
requires std::same_as<V, int> || std::same_as<V, double> Tensor::Tensor(V value, OptionalDType dtype)
    : Tensor(makeScalar(dtype)) {
  storeScalar(value);
}

extern template int Tensor::item<int>() const;
extern template float Tensor::item<float>() const;
extern template int64_t Tensor::item<int64_t>() const;
extern template double Tensor::item<double>() const;

// A packed 1-D tensor holding `values`: kI64, or `dtype` with each value stored by assignValue.
Tensor tensor(const std::vector<int64_t>& values);
Tensor tensor(const std::vector<int64_t>& values, OptionalDType dtype);

// Fills the three lists with the ratio for each operand and the broadcast shape. The shapes have
// one rank (callers pad with leading 1s). False when they do not broadcast; the lists then hold
// partial contents.
bool broadcastShapes(IntListRef a, IntListRef b, std::vector<int64_t>& ratioA, std::vector<int64_t>& ratioB,
                     std::vector<int64_t>& shape);
bool broadcastShapes(IntListRef a, IntListRef b, IntListRef c, std::vector<int64_t>& ratioA,
                     std::vector<int64_t>& ratioB, std::vector<int64_t>& ratioC, std::vector<int64_t>& shape);
// The ratio, one entry per source dimension, with which `source` covers `target`.
bool broadcastRatio(IntListRef target, IntListRef source, std::vector<int64_t>& ratio);

namespace internal {
void assignValue(void* dst, DType dtype, int value);
void assignValue(void* dst, DType dtype, int64_t value);
void assignValue(void* dst, DType dtype, double value);
// Test seam: the next storage allocation on this thread fails as if malloc returned null.
void failNextAllocationForTesting();
}  // namespace internal

// Walks a tensor in row-major order, repeating extent-1 dimensions by a ratio. T only types the
// yielded pointer; the distance moved comes from the tensor's strides. The tensor outlives the walk.
template <typename T>
class Tensor::IterImpl {
 public:
  using Byte = std::conditional_t<std::is_const_v<T>, const char, char>;

  IterImpl(const Tensor& tensor, bool begin, const std::vector<int64_t>* ratio = nullptr, int stepCount = 1)
      : shape_(tensor.shape), strides_(tensor.strides) {
    const size_t rank = tensor.shape.size();
    index_.assign(rank == 0 ? 1 : rank, 0);
    Byte* first = tensor.firstElement();
    bool empty = rank >= 1 && tensor.numel() == 0;
    if (ratio != nullptr && !ratio->empty()) {
      int64_t product = 1;
      for (int64_t r : *ratio) product *= (r == 0 ? 0 : 1);
      empty = empty || product == 0;
    }
    if (empty) {
      current_ = reinterpret_cast<T*>(first);
      return;
    }
    int32_t unit;
    if (rank >= 1) {
      const ContiguousRun run = tensor.contiguousRun(true, ratio);
      runBytes_ = run.runBytes;
      outerDims_ = run.outerDims;
      unit = run.step;
    } else {
      shape_.push_back(1);
      strides_.push_back(tensor.elementSize);
      runBytes_ = tensor.elementSize;
      outerDims_ = 0;
      unit = tensor.elementSize;
    }
    step_ = static_cast<int32_t>(static_cast<int64_t>(unit) * stepCount);
    if (ratio != nullptr) {
      for (size_t i = 0; i < ratio->size() && i < shape_.size(); ++i) {
        if ((*ratio)[i] == 1) continue;
        if (shape_[i] == 1) {
          shape_[i] = (*ratio)[i];
          strides_[i] = 0;
        } else {
          logRatioMismatch((*ratio)[i], shape_[i]);
        }
      }
    }
    if (begin) {
      current_ = reinterpret_cast<T*>(first);
      runEnd_ = first + runBytes_;
    } else {
      index_[0] = shape_[0];
    }
    if (static_cast<size_t>(outerDims_) == strides_.size()) {
      shape_.push_back(1);
      strides_.push_back(step_);
    }
  }

  T& operator*() const { return *current_; }
  T* get() const { return current_; }
  bool operator==(const IterImpl& other) const { return current_ == other.current_; }
  bool operator!=(const IterImpl& other) const { return current_ != other.current_; }

  IterImpl& operator++() {
    Byte* cur = reinterpret_cast<Byte*>(current_) + step_;
    if (cur != runEnd_) {
      current_ = reinterpret_cast<T*>(cur);
      return *this;
    }
    for (int32_t i = outerDims_ - 1; i >= 0; --i) {
      cur += strides_[i] - shape_[i + 1] * strides_[i + 1];
      if (++index_[i] < shape_[i]) {
        runEnd_ = cur + runBytes_;
        current_ = reinterpret_cast<T*>(cur);
        return *this;
      }
      index_[i] = 0;
    }
    current_ = nullptr;
    return *this;
  }

 private:
  static void logRatioMismatch(int64_t ratio, int64_t extent);

  std::vector<int64_t> shape_;
  std::vector<int64_t> strides_;
  std::vector<int64_t> index_;
  int32_t step_ = 0;
  T* current_ = nullptr;
  Byte* runEnd_ = nullptr;
  int32_t runBytes_ = 0;
  int32_t outerDims_ = 0;
};

namespace internal {
void logIterRatioMismatch(int64_t ratio, int64_t extent);
}

template <typename T>
void Tensor::IterImpl<T>::logRatioMismatch(int64_t ratio, int64_t extent) {
  internal::logIterRatioMismatch(ratio, extent);
}

}  // namespace vantorel::tessar
