#pragma once

// What a request on NPU-layout buffers does before its tasks are queued: the
// launched check, the variant, the refusal of variants with host layers, the
// bundle's checks and the check of every buffer list against the bundle.

#include <cstdint>
#include <vector>

#include "model/model_impl.h"

namespace vantorel {

struct PreparedBufferRequest {
  int32_t variant = -1;
  int32_t bundle = -1;
  int32_t lastBundle = -1;
  InferInfo info;
};

// `operation` names the caller in the host-layer refusal ("inferBuffer",
// "inferBufferToFloat"). Empty `inputShapes` take variant 0 and its own input
// shapes. `outputs` is null where the call converts the outputs itself.
StatusCode prepareBufferRequest(const ModelImpl& model, const char* operation,
                                const std::vector<std::vector<Buffer>>& inputs,
                                const std::vector<std::vector<Buffer>>* outputs,
                                const std::vector<std::vector<int64_t>>& inputShapes, uint32_t cacheSize,
                                PreparedBufferRequest& request);

// A run of one variant's NPU part on what device memory holds: the launched
// check, the variant index (Model_InvalidVariantIdx) and the host-layer refusal.
StatusCode checkSpeedrunVariant(const ModelImpl& model, int variantIndex);

}  // namespace vantorel
