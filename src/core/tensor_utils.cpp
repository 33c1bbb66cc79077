/*
 * Writes a tensor with 4-byte elements to a raw file, and builds one-dimensional int32 and float64
 * tensors that own a copy of a vector's values.
 */
#include "core/tensor_utils.h"

#include <cstdio>
#include <memory>

#include "vcommon/log.h"

namespace vantorel {

StatusCode saveTensor(const tessar::Tensor& tensor, std::string path) {
  // The dump format has no header: only 4-byte element types are meaningful to its readers.
  if (tensor.elementSize != 4) {
    SPDLOG_ERROR("saveTensor: Tensors of dtype {} cannot be saved, only 4-byte element types",
                 tessar::dtypeName(tensor.dtype));
    return StatusCode::Model_FailedToSaveTensor;
  }
  // contiguous() lays the elements out in one row-major block, so a single fwrite from the first
  // element covers them all; an undefined result counts as a failure.
  const tessar::Tensor packed = tensor.contiguous();
  if (!packed.defined()) return StatusCode::Model_FailedToSaveTensor;
  path += ".bin";
  // The deleter closes the file on every early return; the success path releases it and closes it
  // by hand so that the close result can be checked.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) {
    SPDLOG_ERROR("Failed to open file, {}", path);
    return StatusCode::Model_FailedToSaveTensor;
  }
  const auto count = static_cast<size_t>(packed.numel());
  if (count > 0 && std::fwrite(packed.firstElement(), 4, count, file.get()) != count) {
    SPDLOG_ERROR("Failed to write file, {}", path);
    return StatusCode::Model_FailedToSaveTensor;
  }
  // Buffered bytes are written at close, so a failed close can mean the file is incomplete.
  if (std::fclose(file.release()) != 0) {
    SPDLOG_ERROR("Failed to write file, {}", path);
    return StatusCode::Model_FailedToSaveTensor;
  }
  return StatusCode::OK;
}

namespace {
template <typename T>
tessar::Tensor wrapAndClone(const std::vector<T>& values, tessar::DType dtype) {
  // The wrapped tensor only reads the vector; clone gives the result its own storage.
  const tessar::Tensor wrapped(const_cast<T*>(values.data()), {static_cast<int64_t>(values.size())}, dtype);
  return wrapped.clone();
}
}  // namespace

tessar::Tensor toTensor(const std::vector<int32_t>& values) { return wrapAndClone(values, tessar::DType::kI32); }

tessar::Tensor toTensor(const std::vector<double>& values) { return wrapAndClone(values, tessar::DType::kF64); }

}  // namespace vantorel
