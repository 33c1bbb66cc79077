/*
 * Checks request parameters against the model, converts between the library's DataType and
 * tessar::DType, decides whether a 4-D input tensor is laid out HWC or CHW, and formats shapes for
 * messages. Each check logs its own error and reports failure through a returned StatusCode or
 * bool rather than throwing. guessMemoryFormat returns its layout verdict and its status
 * separately, so a caller needs both to tell HWC from a rejected shape.
 */
#include "inference/task/request_checks.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/type.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// Names the type through zft::DataType's toString.
std::string nameOf(DataType type) { return toString(static_cast<zft::DataType>(type)); }

// x matches extent e exactly, or as a whole multiple when the axis carries a
// sequence length. Both are positive here.
bool matches(int64_t x, uint32_t extent, uint32_t marker) {
  // Without a length marker only an exact match counts. With one, 128 matches an extent of 64,
  // while 96 does not.
  if (x == extent) return true;
  return marker != 0 && x % extent == 0;
}

}  // namespace

// Refuses negative sequence lengths or cache sizes first. When any bundle has a cached
// sequence-length record, cache ids are not checked. Otherwise each cache_id must lie below the
// smallest num_batches among the caches, or below the number of params when there are no caches;
// with caches of 4 and 2 batches, only ids 0 and 1 pass.
StatusCode checkBatchParams(const std::vector<BatchParam>& params, const std::vector<NPUOpDesc>& bundles,
                            const std::vector<CacheRecord>& caches) {
  for (size_t i = 0; i < params.size(); ++i) {
    // Captures i by reference, so the message names the param being checked.
    const auto refuseNegative = [&](const char* field, int32_t value) {
      SPDLOG_ERROR("BatchParam[{}] has {} {}: it must be at least 0.", i, field, value);
      return StatusCode::Model_InvalidBatchParam;
    };
    if (params[i].sequence_length < 0) return refuseNegative("sequence_length", params[i].sequence_length);
    if (params[i].cache_size < 0) return refuseNegative("cache_size", params[i].cache_size);
  }
  const bool cachedRecord = std::any_of(bundles.begin(), bundles.end(), [](const NPUOpDesc& desc) {
    if (desc.mBundle == nullptr) return false;
    const std::vector<zft::SequenceLength>& records = desc.mBundle->getSequenceLengths();
    return std::any_of(records.begin(), records.end(), [](const zft::SequenceLength& s) { return s.cached != 0; });
  });
  if (cachedRecord) return StatusCode::OK;
  uint64_t batches = params.size();
  const char* whose = "the request's batches: the model has no KV cache";
  if (!caches.empty()) {
    batches = std::min_element(caches.begin(), caches.end(), [](const CacheRecord& a, const CacheRecord& b) {
                return a.num_batches < b.num_batches;
              })->num_batches;
    whose = "the model's cache batches";
  }
  for (size_t i = 0; i < params.size(); ++i) {
    const int32_t id = params[i].cache_id;
    if (id < 0 || static_cast<uint64_t>(id) >= batches) {
      SPDLOG_ERROR("BatchParam[{}] has cache_id {}: it must lie in [0, {}), {}.", i, id, batches, whose);
      return StatusCode::Model_InvalidBatchParam;
    }
  }
  return StatusCode::OK;
}

// Any other dtype maps to DataType::Error.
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

// The supported types are joined with '/' in set order for the error message.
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

// Unknown types are logged and fall back to kF32.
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

// Returns true only for CHW. It returns false both for HWC and for errors, so the caller must read
// status to tell them apart. HWC is tried first, so a shape that fits both orders, such as H == W
// == C, counts as HWC.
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

// For example, {{1, 2}, {3}} becomes "[(1, 2), (3)]".
std::string shapesToString(const std::vector<std::vector<int64_t>>& shapes) {
  std::string text = "[";
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (i != 0) text += ", ";
    text += shapeToString(shapes[i]);
  }
  return text + "]";
}

}  // namespace vantorel
