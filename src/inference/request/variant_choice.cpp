// The choice of the model variant that a request's input shapes fit.

#include <cstdint>
#include <limits>
#include <string>

#include "inference/task/request_checks.h"
#include "model/model_impl.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// Dimensions travel to the NPU side as 32-bit counts; a larger one would be cut.
constexpr int64_t kMaxDimension = std::numeric_limits<int32_t>::max();

// For example, a dimension of -1 or of 2147483648 fails; an empty shape list passes.
bool dimensionsInRange(const std::vector<std::vector<int64_t>>& shapes) {
  for (const std::vector<int64_t>& shape : shapes) {
    for (const int64_t dimension : shape) {
      if (dimension < 0 || dimension > kMaxDimension) return false;
    }
  }
  return true;
}

// A shape's batch: its first dimension when it has exactly four, else 1.
int64_t batchOf(const std::vector<int64_t>& shape) { return shape.size() == 4 ? shape[0] : 1; }

// A positive expected extent asks for exactly that size, a negative one -k for
// any multiple of k, and 0 for 0 alone.
bool extentMatches(int64_t value, int64_t expected) {
  // A negative actual extent never matches, whatever is expected.
  if (value < 0) return false;
  // Expected 224 needs exactly 224, and expected 0 needs exactly 0.
  if (expected >= 0) return value == expected;
  // For example, with expected -8, 16 matches (16 % -8 == 0) and 12 does not (remainder 4); 0 also
  // matches.
  return value % expected == 0;
}

}  // namespace

// The number of inputs must equal the variant's; each expected shape lists height, width and
// channel in that order, whatever the format.
bool ModelDesc::doesInputShapeMatch(const std::vector<std::vector<int64_t>>& shapes, MemoryFormat format) const {
  if (shapes.size() != mInputShapes.size()) return false;
  for (size_t j = 0; j < shapes.size(); ++j) {
    // The shape is copied so that the padding below leaves the caller's shape untouched; a
    // three-dimensional [H,W,C] becomes [1,H,W,C].
    std::vector<int64_t> d = shapes[j];
    if (d.size() != 4) d.insert(d.begin(), 1);
    const std::vector<int64_t>& expected = mInputShapes[j];
    // A two-dimensional shape such as [5,5] becomes [1,5,5] after padding, still fewer than four,
    // so it fails here.
    if (d.size() < 4 || expected.size() < 3) return false;
    int64_t height = 0;
    int64_t width = 0;
    int64_t channel = 0;
    // The format decides which positions after the batch hold the extents: HWC reads d[1..3] as
    // H,W,C, and CHW reads them as C,H,W.
    switch (format) {
      case MemoryFormat::HWC:
        height = d[1];
        width = d[2];
        channel = d[3];
        break;
      case MemoryFormat::CHW:
        channel = d[1];
        height = d[2];
        width = d[3];
        break;
      default:
        SPDLOG_ERROR("Invalid memory format 0x{:x}", static_cast<uint32_t>(format));
        return false;
    }
    // For example, CHW [1,3,224,224] against expected {224,224,3} gives channel 3, height 224 and
    // width 224, so it matches.
    if (!extentMatches(height, expected[0]) || !extentMatches(width, expected[1]) ||
        !extentMatches(channel, expected[2])) {
      return false;
    }
  }
  return true;
}

int32_t ModelImpl::checkInputShapesAndfindMatchingVariantIndex(const std::vector<std::vector<int64_t>>& shapes,
                                                               MemoryFormat format, StatusCode& status) const {
  // The status starts as a mismatch so that every early return reports one; only a found variant
  // sets OK.
  status = StatusCode::Model_ShapeMismatched;
  if (shapes.empty()) {
    SPDLOG_ERROR("Input shape {} (empty input shape) is invalid.", shapesToString(shapes));
    return -1;
  }
  // A negative dimension would pass a wildcard, and one past 32 bits a batch or extent cut short.
  if (!dimensionsInRange(shapes)) {
    SPDLOG_ERROR("Input shape {} is invalid.", shapesToString(shapes));
    return -1;
  }
  // A shape without four dimensions counts as batch 1, so [2,224,224,3] beside [224,224,3] is
  // refused as batches 2 and 1.
  const int64_t batch = batchOf(shapes.front());
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (batchOf(shapes[i]) != batch) {
      SPDLOG_ERROR("Batch size is not the same for {}th input tensor.", i);
      return -1;
    }
  }
  // The variants are tried in order, and the first that fits wins, so an earlier variant shadows a
  // later one that also fits.
  for (size_t v = 0; v < mModelDescs.size(); ++v) {
    if (mModelDescs[v].doesInputShapeMatch(shapes, format)) {
      status = StatusCode::OK;
      return static_cast<int32_t>(v);
    }
  }
  // No variant accepts these shapes.
  SPDLOG_ERROR("Input shape {} is invalid.", shapesToString(shapes));
  return -1;
}

template <typename T>
int32_t ModelImpl::findVariantForNDArrays(const std::vector<NDArray<T>>& inputs, MemoryFormat format,
                                          StatusCode& status) const {
  std::vector<std::vector<int64_t>> shapes;
  shapes.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const NDArray<T>& input = inputs[i];
    // The request reads as many elements as the shape says: an array must hold them.
    int64_t count = 0;
    // A shape whose element count cannot be formed, or differs from the array's size, is refused
    // before its data is read.
    if (!internal::elementCountOf(input.shape(), count) || count != input.size()) {
      SPDLOG_ERROR("Input[{}] holds {} elements, which its shape {} does not describe.", i, input.size(),
                   shapeToString(input.shape()));
      status = StatusCode::Model_ShapeMismatched;
      return -1;
    }
    // A zero-element array may have no data; any other array must have some.
    if (count > 0 && input.data() == nullptr) {
      SPDLOG_ERROR("Input[{}] of shape {} has no data.", i, shapeToString(input.shape()));
      status = StatusCode::Model_ShapeMismatched;
      return -1;
    }
    shapes.push_back(input.shape());
  }
  // From here on, arrays follow the same checks and search as raw pointers with shapes.
  return checkInputShapesAndfindMatchingVariantIndex(shapes, format, status);
}

template <typename T>
int32_t ModelImpl::findVariantForPinnedMemory(const std::vector<PinnedMemory<T>>& inputs, MemoryFormat format,
                                              StatusCode& status) const {
  std::vector<std::vector<int64_t>> shapes;
  shapes.reserve(inputs.size());
  // Pinned inputs have only their shapes collected: their sizes and data are not checked here.
  for (const PinnedMemory<T>& input : inputs) shapes.push_back(input.shape());
  return checkInputShapesAndfindMatchingVariantIndex(shapes, format, status);
}

// Arrays are instantiated for int8, uint8 and float elements, pinned memory for uint8 and float
// only.
template int32_t ModelImpl::findVariantForNDArrays(const std::vector<NDArray<int8_t>>&, MemoryFormat,
                                                   StatusCode&) const;
template int32_t ModelImpl::findVariantForNDArrays(const std::vector<NDArray<uint8_t>>&, MemoryFormat,
                                                   StatusCode&) const;
template int32_t ModelImpl::findVariantForNDArrays(const std::vector<NDArray<float>>&, MemoryFormat,
                                                   StatusCode&) const;
template int32_t ModelImpl::findVariantForPinnedMemory(const std::vector<PinnedMemory<uint8_t>>&, MemoryFormat,
                                                       StatusCode&) const;
template int32_t ModelImpl::findVariantForPinnedMemory(const std::vector<PinnedMemory<float>>&, MemoryFormat,
                                                       StatusCode&) const;

}  // namespace vantorel
