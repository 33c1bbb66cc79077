/*
 * Runs the front-end checks that buffer requests share before any NPU task is queued.
 * prepareBufferRequest checks that the model is launched, picks the variant, refuses variants that
 * are not NPU-only, resolves the first and last NPU bundles and gets the request's InferInfo from
 * the first bundle. It then hands the buffer lists to checkRequestBuffers. checkSpeedrunVariant
 * does the smaller set of checks that a run without inputs needs. Both only read the model, and
 * `request` is filled step by step, so after a failure it may hold only some fields.
 */
#include "inference/request/buffer_request.h"

#include "inference/request/front_end_checks.h"
#include "vcommon/log.h"

namespace vantorel {

StatusCode prepareBufferRequest(const ModelImpl& model, const char* operation,
                                const std::vector<std::vector<Buffer>>& inputs,
                                const std::vector<std::vector<Buffer>>* outputs,
                                const std::vector<std::vector<int64_t>>& inputShapes, uint32_t cacheSize,
                                PreparedBufferRequest& request) {
  // The launched check comes first, so an unlaunched model is never searched for a variant.
  if (!model.mLaunched) return StatusCode::Model_NotLaunched;
  int32_t variant = 0;
  if (!inputShapes.empty()) {
    StatusCode status = StatusCode::OK;
    // The variant is matched on the caller's shapes in HWC order, and its status comes back
    // through the out-parameter.
    variant = model.checkInputShapesAndfindMatchingVariantIndex(inputShapes, MemoryFormat::HWC, status);
    if (status != StatusCode::OK) return status;
  }
  const ModelDesc& desc = model.mModelDescs[static_cast<size_t>(variant)];
  if (!desc.mNPUOnly) {
    SPDLOG_ERROR("{} is not supported for a model with CPU-offload.", operation);
    return StatusCode::Model_DtypeMismatched;
  }
  request.variant = variant;
  request.bundle = desc.getFirstNPUOpDesc()->bundleIndex;
  request.lastBundle = desc.getLastNPUOpDesc()->bundleIndex;
  const NPUOpDesc& first = model.mNPUOpDescs[static_cast<size_t>(request.bundle)];
  const NPUOpDesc& last = model.mNPUOpDescs[static_cast<size_t>(request.lastBundle)];
  StatusCode status = StatusCode::OK;
  // With no caller shapes, the variant's own recorded input shapes give the factors, so variant 0
  // runs at its default shape.
  request.info =
      first.acquireInferInfo(inputShapes.empty() ? desc.mInputShapes : inputShapes, false, cacheSize, status);
  if (status != StatusCode::OK) return status;
  // The tasks index the lists by the bundle's tensors and move each
  // designation's bytes: lists unlike the bundle are refused before any task.
  return checkRequestBuffers(first, last, inputs, outputs, request.info);
}

// The index is checked before mModelDescs is indexed with it, and the NPU-only test needs a valid
// index.
StatusCode checkSpeedrunVariant(const ModelImpl& model, int variantIndex) {
  if (!model.mLaunched) return StatusCode::Model_NotLaunched;
  if (const StatusCode sc = model.checkVariantIndex(variantIndex); sc != StatusCode::OK) return sc;
  if (!model.mModelDescs[static_cast<size_t>(variantIndex)].mNPUOnly) {
    SPDLOG_ERROR("inferSpeedrun is not supported for a model with CPU-offload.");
    return StatusCode::Model_DtypeMismatched;
  }
  return StatusCode::OK;
}

}  // namespace vantorel
