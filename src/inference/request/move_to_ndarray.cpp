#include "inference/request/move_to_ndarray.h"

#include <type_traits>
#include <utility>

#include "vcommon/log.h"

namespace vantorel {

template <typename T>
NDArray<T> moveToNDArray(tessar::Tensor&& tensor) {
  static_assert(std::is_same_v<T, int8_t> || std::is_same_v<T, float>);
  constexpr tessar::DType wanted = std::is_same_v<T, int8_t> ? tessar::DType::kI8 : tessar::DType::kF32;
  const tessar::DType dtype = tensor.dtype.value_or(tessar::DType::kUndefined);
  if (dtype != wanted) {
    SPDLOG_ERROR("Can't convert Tensor (dtype: {}) to NDArray.", static_cast<int>(dtype));
    return NDArray<T>();
  }
  const std::vector<int64_t> shape = tensor.shape;
  if (tensor.numel() == 0) return NDArray<T>(internal::NDArrayData(), shape);

  tessar::Tensor packed = std::move(tensor).contiguous();
  // A view of memory nobody hands over would leave the array without a keeper.
  if (!packed.data.owner) packed = packed.clone();
  if (!packed.defined() || !packed.data.owner) return NDArray<T>();
  // Shares the block, addressed at the first element: a slice keeps its offset.
  std::shared_ptr<void> memory(packed.data.owner, packed.firstElement());
  return NDArray<T>(internal::NDArrayData(std::move(memory)), shape);
}

template NDArray<int8_t> moveToNDArray<int8_t>(tessar::Tensor&& tensor);
template NDArray<float> moveToNDArray<float>(tessar::Tensor&& tensor);

}  // namespace vantorel
