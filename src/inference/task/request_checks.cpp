#include "inference/task/request_checks.h"

#include <fmt/format.h>

#include "core/type.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

std::string nameOf(DataType type) { return toString(static_cast<zft::DataType>(type)); }

// x matches extent e exactly, or as a whole multiple when the axis carries a
// sequence length. Both are positive here.
bool matches(int64_t x, uint32_t extent, uint32_t marker) {
  if (x == extent) return true;
  return marker != 0 && x % extent == 0;
}

}  // namespace

DataType toDataType(tessar::DType dtype) {
  switch (dtype) {
    case tessar::DType::kU8:
      return DataType::Uint8;
    case tessar::DType::kI8:
      return DataType::Int8;
    case tessar::DType::kF32:
      return DataType::Float32;
    default:
      return DataType::Error;
  }
}

bool isDataTypeSupported(const std::set<DataType>& supported, DataType requested, const std::string& label,
                         int index) {
  if (supported.count(requested) != 0) return true;
  std::string names;
  for (const DataType type : supported) {
    if (!names.empty()) names += '/';
    names += nameOf(type);
  }
  SPDLOG_ERROR("Invalid {}[{}] data type - Requested: {}, Supported: {}", label, index, nameOf(requested), names);
  return false;
}

tessar::DType getScalarType(DataType type) {
  switch (type) {
    case DataType::Float32:
      return tessar::DType::kF32;
    case DataType::Int8:
      return tessar::DType::kI8;
    case DataType::Uint8:
      return tessar::DType::kU8;
    default:
      SPDLOG_ERROR("Unsupported DataType {} for torch::ScalarType conversion.", static_cast<int>(type));
      return tessar::DType::kF32;
  }
}

bool guessMemoryFormat(const tessar::Tensor& input, const Designation& designation, const std::string& name,
                       StatusCode& status) {
  const BufferInfo& info = designation.bufferInfo;
  const uint32_t H = info.original_height, W = info.original_width, C = info.original_channel;
  if (input.dim() != 4) {
    SPDLOG_ERROR("Shape of \"{}\" has {} dimensions; a batch and three more are expected.", name, input.dim());
    status = StatusCode::Model_ShapeMismatched;
    return false;
  }
  const int64_t d1 = input.shape[1], d2 = input.shape[2], d3 = input.shape[3];
  // A zero extent on either side would make every size a multiple of it.
  if (H == 0 || W == 0 || C == 0 || d1 <= 0 || d2 <= 0 || d3 <= 0) {
    SPDLOG_ERROR("Shape of \"{}\" has a zero extent. [{}, {}, {}] vs. [{}, {}, {}].", name, d1, d2, d3, H, W, C);
    status = StatusCode::Model_ShapeMismatched;
    return false;
  }
  if (matches(d1, H, info.max_height) && matches(d2, W, info.max_width) && matches(d3, C, info.max_channel)) {
    status = StatusCode::OK;
    return false;
  }
  if (matches(d1, C, info.max_channel) && matches(d2, H, info.max_height) && matches(d3, W, info.max_width)) {
    SPDLOG_WARN("CHW input is not expected for ZFT with CPU offloading.");
    status = StatusCode::OK;
    return true;
  }
  SPDLOG_ERROR("Shape of \"{}\" is neither HWC nor CHW. [{}, {}, {}] vs. [{}, {}, {}].", name, d1, d2, d3, H, W, C);
  status = StatusCode::Model_ShapeMismatched;
  return false;
}

std::string shapeToString(const std::vector<int64_t>& shape) { return fmt::format("({})", fmt::join(shape, ", ")); }

std::string shapesToString(const std::vector<std::vector<int64_t>>& shapes) {
  std::string text = "[";
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (i != 0) text += ", ";
    text += shapeToString(shapes[i]);
  }
  return text + "]";
}

}  // namespace vantorel
