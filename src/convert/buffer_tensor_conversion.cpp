/*
 * Moves data between user tensors and NPU-layout buffers, one batch item per buffer. On input,
 * batchItem finds an item's first element, a switch on the tensor's dtype picks the reposition
 * routine for uint8, int8 or float, and only a successful copy marks the buffer's status complete.
 * On output, each buffer's status is waited on first, and a failed buffer is refused before
 * anything is repositioned into the tensor. The whole-tensor forms walk the buffers in order and
 * stop at the first error. The raw forms take plain pointers and a DataType, and touch no tensor
 * or status.
 */
#include "convert/buffer_tensor_conversion.h"

#include <algorithm>

#include "convert/reposition.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// Only feeds log lines; an unset dtype is logged as kUndefined's value.
int dtypeNumber(const tessar::Tensor& tensor) {
  return static_cast<int>(tensor.dtype.value_or(tessar::DType::kUndefined));
}

// The first element of batch item `batch` of a tensor, once the tensor is
// known to hold that item whole.
StatusCode batchItem(const tessar::Tensor& tensor, const std::string& name, const Designation& designation, int batch,
                     const std::vector<int>& seqlens, size_t elementBytes, char*& item) {
  uint64_t count = 0;
  // count is the element count of one user item, taken from the designation and the sequence
  // factors.
  const StatusCode sc = userElementCount(designation, seqlens, count);
  if (sc != StatusCode::OK) return sc;
  // Item b occupies elements b·count up to (b+1)·count; with count 12 and batch 2 the tensor must
  // hold 36 elements. std::max stops a negative batch from turning into a huge unsigned value
  // before the check below rejects it.
  const uint64_t needed = (static_cast<uint64_t>(std::max(batch, 0)) + 1) * count;
  // Contiguity is required because the offset arithmetic below assumes the items lie back to back.
  if (batch < 0 || !tensor.is_contiguous() || tensor.numel() < 0 || static_cast<uint64_t>(tensor.numel()) < needed) {
    SPDLOG_ERROR("\"{}\": a {}tensor of shape {} holds no batch item {} of {} elements.", name,
                 tensor.is_contiguous() ? "" : "non-contiguous ", tessar::formatShape(tensor.shape), batch, count);
    return StatusCode::Model_ShapeMismatched;
  }
  // batch 2 with 12 float elements of 4 bytes puts the item 96 bytes past the first element.
  item = tensor.firstElement() + static_cast<size_t>(batch) * count * elementBytes;
  return StatusCode::OK;
}

// Converts one batch item of a tensor into a buffer, without touching its status.
StatusCode convertItemIn(const Buffer& buffer, const tessar::Tensor& tensor, const std::string& name,
                         const Designation& designation, bool channelMajor, int batch,
                         const std::vector<int>& seqlens) {
  char* item = nullptr;
  StatusCode sc = StatusCode::OK;
  // Each case passes batchItem the element size it steps by, 1 for kU8 and kI8 and 4 for kF32; any
  // other or unset dtype is rejected before an address is computed.
  switch (tensor.dtype.value_or(tessar::DType::kUndefined)) {
    case tessar::DType::kU8:
      sc = batchItem(tensor, name, designation, batch, seqlens, 1, item);
      if (sc != StatusCode::OK) return sc;
      return repositionUintInput(buffer, reinterpret_cast<const uint8_t*>(item), designation, channelMajor, seqlens);
    case tessar::DType::kI8:
      sc = batchItem(tensor, name, designation, batch, seqlens, 1, item);
      if (sc != StatusCode::OK) return sc;
      return repositionInt8Input(buffer, reinterpret_cast<const int8_t*>(item), designation, channelMajor, seqlens);
    case tessar::DType::kF32:
      sc = batchItem(tensor, name, designation, batch, seqlens, 4, item);
      if (sc != StatusCode::OK) return sc;
      return repositionInput(buffer, reinterpret_cast<const float*>(item), designation, channelMajor, seqlens);
    default:
      SPDLOG_ERROR("\"{}\": unexpected dtype, {}", name, dtypeNumber(tensor));
      return StatusCode::Model_DtypeMismatched;
  }
}

// Converts a ready buffer into one batch item of a tensor of `allowed` types.
StatusCode convertItemOut(const tessar::Tensor& tensor, const Buffer& buffer, const std::string& name,
                          const Designation& designation, bool channelMajor, int batch, const std::vector<int>& seqlens,
                          bool acceptUint8) {
  char* item = nullptr;
  StatusCode sc = StatusCode::OK;
  const tessar::DType dtype = tensor.dtype.value_or(tessar::DType::kUndefined);
  switch (dtype) {
    case tessar::DType::kU8:
      // With acceptUint8 false, a kU8 tensor falls through to the dtype error below, so
      // buffersToTensor writes only kI8 and kF32 tensors.
      if (!acceptUint8) break;
      sc = batchItem(tensor, name, designation, batch, seqlens, 1, item);
      if (sc == StatusCode::OK) {
        sc = repositionUintOutput(reinterpret_cast<uint8_t*>(item), buffer, designation, channelMajor, seqlens);
      }
      return sc;
    case tessar::DType::kI8:
      sc = batchItem(tensor, name, designation, batch, seqlens, 1, item);
      if (sc == StatusCode::OK) {
        sc = repositionInt8Output(reinterpret_cast<int8_t*>(item), buffer, designation, channelMajor, seqlens);
      }
      return sc;
    case tessar::DType::kF32:
      sc = batchItem(tensor, name, designation, batch, seqlens, 4, item);
      if (sc == StatusCode::OK) {
        sc = repositionOutput(reinterpret_cast<float*>(item), buffer, designation, channelMajor, seqlens);
      }
      return sc;
    default:
      break;
  }
  SPDLOG_ERROR("\"{}\": Unexpected dtype, {}", name, dtypeNumber(tensor));
  return StatusCode::Model_DtypeMismatched;
}

bool waitReady(const BufferWithStatus& buffer, const std::string& name) {
  // A false result from wait means the buffer failed on the NPU, and no conversion is attempted.
  if (buffer.status->wait()) return true;
  SPDLOG_ERROR("Output buffer of \"{}\" failed on the NPU; nothing converted.", name);
  return false;
}

StatusCode bufferToItem(const tessar::Tensor& tensor, const BufferWithStatus& buffer, const std::string& name,
                        const Designation& designation, bool channelMajor, int batch, const std::vector<int>& seqlens,
                        bool acceptUint8) {
  if (!waitReady(buffer, name)) return StatusCode::Driver_FailedToReadMemoryBuffer;
  const StatusCode sc = convertItemOut(tensor, buffer, name, designation, channelMajor, batch, seqlens, acceptUint8);
  // A dtype mismatch was already logged by convertItemOut, so only other failures get this second
  // line.
  if (sc != StatusCode::OK && sc != StatusCode::Model_DtypeMismatched) {
    SPDLOG_ERROR("Failed to reposition output \"{}\".", name);
  }
  return sc;
}

}  // namespace

StatusCode tensorToBuffer(const BufferWithStatus& buffer, const tessar::Tensor& tensor, const std::string& name,
                          const Designation& designation, bool channelMajor, int batch,
                          const std::vector<int>& seqlens) {
  // Holds the storage for the whole call, whatever the caller does with its tensor.
  const tessar::Tensor held = tensor;
  const StatusCode sc = convertItemIn(buffer, held, name, designation, channelMajor, batch, seqlens);
  if (sc != StatusCode::OK) {
    SPDLOG_ERROR("Failed to reposition input \"{}\".", name);
    return sc;
  }
  // The status is marked complete only after a successful copy; on failure it is left as it was.
  buffer.status->complete(true);
  return StatusCode::OK;
}

StatusCode tensorToBuffer(uint8_t* dst, uint64_t dstBytes, const void* src, const Designation& designation,
                          bool channelMajor, const std::vector<int>& seqlens, DataType type) {
  // Wrapping the raw destination and its byte size as a Buffer lets the same reposition routines
  // serve the tensor form and the raw form.
  const Buffer buffer{dst, dstBytes};
  switch (type) {
    case DataType::Float32:
      return repositionInput(buffer, static_cast<const float*>(src), designation, channelMajor, seqlens);
    case DataType::Int8:
      return repositionInt8Input(buffer, static_cast<const int8_t*>(src), designation, channelMajor, seqlens);
    case DataType::Uint8:
      return repositionUintInput(buffer, static_cast<const uint8_t*>(src), designation, channelMajor, seqlens);
    default:
      SPDLOG_ERROR("unexpected dtype, {}", static_cast<int>(type));
      return StatusCode::Model_DtypeMismatched;
  }
}

StatusCode tensorToBuffers(const std::vector<BufferWithStatus>& buffers, const tessar::Tensor& tensor,
                           const std::string& name, const Designation& designation, bool channelMajor,
                           const std::vector<int>& seqlens) {
  // A tensor with no dimensions gives -1, which never equals a buffer count, so it is rejected; a
  // first dimension of 3 needs exactly 3 buffers.
  const int64_t first = tensor.dim() > 0 ? tensor.shape[0] : -1;
  if (first != static_cast<int64_t>(buffers.size())) {
    SPDLOG_ERROR("Batch size does not match, {} vs. {}", buffers.size(), first);
    return StatusCode::Model_ShapeMismatched;
  }
  for (size_t b = 0; b < buffers.size(); ++b) {
    const StatusCode sc =
        tensorToBuffer(buffers[b], tensor, name, designation, channelMajor, static_cast<int>(b), seqlens);
    if (sc != StatusCode::OK) return sc;
  }
  return StatusCode::OK;
}

StatusCode bufferToTensor(const tessar::Tensor& tensor, const BufferWithStatus& buffer, const std::string& name,
                          const Designation& designation, bool channelMajor, int batch,
                          const std::vector<int>& seqlens) {
  // acceptUint8 is true here, so the single-buffer form also writes kU8 tensors.
  return bufferToItem(tensor, buffer, name, designation, channelMajor, batch, seqlens, true);
}

StatusCode bufferToTensor(void* dst, const uint8_t* src, uint64_t srcBytes, const Designation& designation,
                          bool channelMajor, const std::vector<int>& seqlens, DataType type) {
  // The output conversions only read the buffer.
  const Buffer buffer{const_cast<uint8_t*>(src), srcBytes};
  switch (type) {
    case DataType::Float32:
      return repositionOutput(static_cast<float*>(dst), buffer, designation, channelMajor, seqlens);
    case DataType::Int8:
      return repositionInt8Output(static_cast<int8_t*>(dst), buffer, designation, channelMajor, seqlens);
    case DataType::Uint8:
      return repositionUintOutput(static_cast<uint8_t*>(dst), buffer, designation, channelMajor, seqlens);
    default:
      SPDLOG_ERROR("Unexpected dtype, {}", static_cast<int>(type));
      return StatusCode::Model_DtypeMismatched;
  }
}

StatusCode buffersToTensor(const tessar::Tensor& tensor, const std::vector<BufferWithStatus>& buffers,
                           const std::string& name, const Designation& designation, bool channelMajor,
                           const std::vector<int>& seqlens) {
  // Only a 4-dimensional tensor counts as batched, with its first dimension giving the buffer
  // count; any other rank must come with exactly one buffer.
  if (tensor.dim() == 4 && static_cast<int64_t>(buffers.size()) != tensor.shape[0]) {
    SPDLOG_ERROR("Batch size does not match, {} vs. {}", buffers.size(), tensor.shape[0]);
    return StatusCode::Model_ShapeMismatched;
  }
  if (tensor.dim() != 4 && buffers.size() != 1) {
    SPDLOG_ERROR("Buf batch size is not 1, even though tensor shape has no batch dim");
    return StatusCode::Model_ShapeMismatched;
  }
  // Reached with no buffers only by a 4-dimensional tensor whose first dimension is 0, which the
  // two checks above let through.
  if (buffers.empty()) {
    SPDLOG_ERROR("\"{}\": no output buffers to convert.", name);
    return StatusCode::InternalError;
  }
  // The copy holds the tensor's storage for the whole loop, as in the single-item input form.
  const tessar::Tensor held = tensor;
  for (size_t b = 0; b < buffers.size(); ++b) {
    const StatusCode sc =
        bufferToItem(held, buffers[b], name, designation, channelMajor, static_cast<int>(b), seqlens, false);
    if (sc != StatusCode::OK) return sc;
  }
  return StatusCode::OK;
}

}  // namespace vantorel
