// The user shapes of a bundle's outputs and the tensors made to receive them.
#include "model/npu_op_desc.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// None, or three factors per output.
bool outputFactorsFit(const std::vector<std::vector<int32_t>>& seqlens, size_t outputs, const char* caller) {
  if (seqlens.empty()) return true;
  // The count is compared with the bundle's outputs, so a caller cannot pass factors for only some
  // outputs.
  if (seqlens.size() != outputs) {
    SPDLOG_ERROR("{} - {} sequence factor lists for {} outputs.", caller, seqlens.size(), outputs);
    return false;
  }
  for (size_t i = 0; i < seqlens.size(); ++i) {
    if (seqlens[i].size() != 3) {
      SPDLOG_ERROR("{} - seqlens[{}] has {} values, expected 3.", caller, i, seqlens[i].size());
      return false;
    }
  }
  return true;
}

}  // namespace

// Each output designation's original height, width and channel are laid out in the requested
// order, with the batch in front for the batched form. Any other format fails at the first output,
// so with no outputs it still returns OK. Factors are checked only after the unscaled shapes are
// built, so a factor mismatch leaves both lists filled but unscaled.
StatusCode NPUOpDesc::calcUserOutputShapes(int batch, MemoryFormat format,
                                           const std::vector<std::vector<int32_t>>& seqlens,
                                           std::vector<std::vector<int64_t>>& shapes,
                                           std::vector<std::vector<int64_t>>& batchedShapes) const {
  shapes.clear();
  batchedShapes.clear();
  for (const Designation& output : mOutputDesignations) {
    const int64_t h = output.bufferInfo.original_height;
    const int64_t w = output.bufferInfo.original_width;
    const int64_t c = output.bufferInfo.original_channel;
    if (format == MemoryFormat::HWC) {
      shapes.push_back({h, w, c});
      batchedShapes.push_back({batch, h, w, c});
    } else if (format == MemoryFormat::CHW) {
      shapes.push_back({c, h, w});
      batchedShapes.push_back({batch, c, h, w});
    } else {
      SPDLOG_ERROR("Invalid memory format: 0x{:x}", static_cast<unsigned>(format));
      return StatusCode::Model_UnexpectedMemoryFormat;
    }
  }
  if (!outputFactorsFit(seqlens, mOutputDesignations.size(), "Failed to compute the output shapes")) {
    return StatusCode::Model_ShapeMismatched;
  }
  // Position of the height, width and channel entry in the unbatched shape.
  const size_t at[3] = {format == MemoryFormat::HWC ? 0u : 1u, format == MemoryFormat::HWC ? 1u : 2u,
                        format == MemoryFormat::HWC ? 2u : 0u};
  // For example, in CHW an output of height 4, width 5 and channel 8 with factors {2, 1, 1} has at
  // = {1, 2, 0}. It goes from {8, 4, 5} to {8, 8, 5}, and batched from {b, 8, 4, 5} to {b, 8, 8,
  // 5}. The +1 skips the leading batch entry.
  for (size_t i = 0; i < seqlens.size(); ++i) {
    for (size_t axis = 0; axis < 3; ++axis) {
      shapes[i][at[axis]] *= seqlens[i][axis];
      batchedShapes[i][at[axis] + 1] *= seqlens[i][axis];
    }
  }
  return StatusCode::OK;
}

// Only the number of source shapes is used; their values are never read. Output i takes its
// dimensions from the i-th output designation, so fewer source shapes than outputs give tensors
// for the leading outputs only.
std::vector<tessar::Tensor> NPUOpDesc::createOutputTensors(const std::vector<std::vector<int64_t>>& outputSrcShapes,
                                                           int batch, const std::vector<std::vector<int32_t>>& seqlens,
                                                           tessar::DType dtype, MemoryFormat format) const {
  if (outputSrcShapes.size() > mOutputDesignations.size()) {
    SPDLOG_ERROR("Failed to create the output tensors - {} source shapes for {} outputs.", outputSrcShapes.size(),
                 mOutputDesignations.size());
    return {};
  }
  if (!outputFactorsFit(seqlens, mOutputDesignations.size(), "Failed to create the output tensors")) return {};
  std::vector<tessar::Tensor> tensors;
  tensors.reserve(outputSrcShapes.size());
  for (size_t i = 0; i < outputSrcShapes.size(); ++i) {
    const BufferInfo& info = mOutputDesignations[i].bufferInfo;
    int64_t h = info.original_height, w = info.original_width, c = info.original_channel;
    // Factors are in height, width, channel order, as in calcUserOutputShapes.
    if (!seqlens.empty()) {
      h *= seqlens[i][0];
      w *= seqlens[i][1];
      c *= seqlens[i][2];
    }
    // Any format other than CHW gives the batched HWC order here, where calcUserOutputShapes
    // rejects it.
    const std::vector<int64_t> shape =
        format == MemoryFormat::CHW ? std::vector<int64_t>{batch, c, h, w} : std::vector<int64_t>{batch, h, w, c};
    tensors.emplace_back(shape, dtype);
  }
  return tensors;
}

std::vector<tessar::Tensor> NPUOpDesc::createOutputTensors(const std::vector<std::vector<int64_t>>& outputSrcShapes,
                                                           int batch, tessar::DType dtype, MemoryFormat format) const {
  // Passing no factors keeps every output at its original dimensions.
  return createOutputTensors(outputSrcShapes, batch, {}, dtype, format);
}

}  // namespace vantorel
