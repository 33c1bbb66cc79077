// The model's reposition calls: pick the NPU bundle that reads the variant's
// inputs (or writes its outputs) and convert over its designations.

#include "convert/buffer_tensor_conversion.h"
#include "model/model_impl.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// The NPU op description of the variant's first (or last) NPU layer, or null
// after its error line: the index comes from the caller and the layer's
// bundle index from the model file.
const NPUOpDesc* npuOpDescOf(const std::vector<ModelDesc>& variants, const std::vector<NPUOpDesc>& descs,
                             int variant, bool first, StatusCode& status) {
  if (variant < 0 || static_cast<size_t>(variant) >= variants.size()) {
    SPDLOG_ERROR(
        "The specified model variant index ({}) is out of range. Please use a value between 0 and {} (inclusive).",
        variant, static_cast<int64_t>(variants.size()) - 1);
    status = StatusCode::Model_InvalidVariantIdx;
    return nullptr;
  }
  const ModelDesc& desc = variants[static_cast<size_t>(variant)];
  const OpDesc* layer = first ? desc.getFirstNPUOpDesc() : desc.getLastNPUOpDesc();
  if (layer == nullptr || layer->bundleIndex < 0 || static_cast<size_t>(layer->bundleIndex) >= descs.size()) {
    SPDLOG_ERROR("Model variant {} has no {} NPU layer with a bundle.", variant, first ? "first" : "last");
    status = StatusCode::InternalError;
    return nullptr;
  }
  status = StatusCode::OK;
  return &descs[static_cast<size_t>(layer->bundleIndex)];
}

}  // namespace

StatusCode ModelImpl::repositionInputs(int variant, const std::vector<float*>& inputs,
                                       const std::vector<std::vector<Buffer>>& input_bufss,
                                       const std::vector<std::vector<int>>& seqlens) const {
  StatusCode status = StatusCode::OK;
  const NPUOpDesc* desc = npuOpDescOf(mModelDescs, mNPUOpDescs, variant, true, status);
  return desc == nullptr ? status : repositionInputBuffers(*desc, inputs, input_bufss, seqlens);
}

StatusCode ModelImpl::repositionInputs(int variant, const std::vector<uint8_t*>& inputs,
                                       const std::vector<std::vector<Buffer>>& input_bufss,
                                       const std::vector<std::vector<int>>& seqlens) const {
  StatusCode status = StatusCode::OK;
  const NPUOpDesc* desc = npuOpDescOf(mModelDescs, mNPUOpDescs, variant, true, status);
  return desc == nullptr ? status : repositionInputBuffers(*desc, inputs, input_bufss, seqlens);
}

StatusCode ModelImpl::repositionOutputs(int variant, const std::vector<std::vector<Buffer>>& output_bufss,
                                        const std::vector<float*>& outputs,
                                        const std::vector<std::vector<int>>& seqlens) const {
  StatusCode status = StatusCode::OK;
  const NPUOpDesc* desc = npuOpDescOf(mModelDescs, mNPUOpDescs, variant, false, status);
  return desc == nullptr ? status : repositionOutputBuffers(*desc, output_bufss, outputs, seqlens);
}

StatusCode ModelImpl::repositionOutputs(int variant, const std::vector<std::vector<Buffer>>& output_bufss,
                                        std::vector<std::vector<float>>& outputs,
                                        const std::vector<std::vector<int>>& seqlens) const {
  StatusCode status = StatusCode::OK;
  const NPUOpDesc* desc = npuOpDescOf(mModelDescs, mNPUOpDescs, variant, false, status);
  if (desc == nullptr) return status;
  outputs.resize(mModelDescs[static_cast<size_t>(variant)].mModelOutputNames.size());
  return repositionOutputBuffers(*desc, output_bufss, outputs, seqlens);
}

}  // namespace vantorel
