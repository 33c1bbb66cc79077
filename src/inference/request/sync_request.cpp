/*
 * Prepares a synchronous request on the calling thread. It checks that the model is launched,
 * picks the first variant whose input shapes fit, and then either marks the request for a
 * layer-by-layer run or readies an NPU-only run. For the NPU-only run it records the bundle range,
 * checks int8 outputs, gets the bundle's infer info and binds views over the caller's outputs. The
 * pointer and array overloads differ only in how they find the variant and build the input views,
 * passed as a lambda to the shared prepareForVariant. Four type pairs are instantiated explicitly.
 */
#include "inference/request/sync_request.h"

#include <type_traits>

#include "inference/request/front_end_checks.h"
#include "inference/request/output_data.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

template <typename T>
constexpr const char* elementName() {
  // Any type other than int8_t reads as Uint8; float never gets here, since only non-float inputs
  // are logged.
  return std::is_same_v<T, int8_t> ? "Int8" : "Uint8";
}

// The steps after the variant is known: T and O are the input and output
// element types, `outputs` the caller's arrays or vectors of O.
template <typename T, typename O, typename Outputs, typename MakeViews>
StatusCode prepareForVariant(const ModelImpl& model, int32_t variant, const RequestBatch& batch,
                             MakeViews makeViews, MemoryFormat format, uint32_t cacheSize, Outputs& outputs,
                             PreparedRequest& request) {
  // The variant index is in range here: the variant search returns an index only together with an
  // OK status.
  const ModelDesc& desc = model.mModelDescs[static_cast<size_t>(variant)];
  if (!desc.mNPUOnly) {
    // On an offload variant, int8 and uint8 inputs are refused outright, and float inputs are
    // refused only in CHW format.
    if constexpr (!std::is_same_v<T, float>) {
      SPDLOG_ERROR("{} inference is not supported for a model with CPU-offload.", elementName<T>());
      return StatusCode::Model_DtypeMismatched;
    } else if (format == MemoryFormat::CHW) {
      SPDLOG_ERROR("CHW parameter is not expected for a model with CPU-offload.");
      return StatusCode::Model_ShapeMismatched;
    }
  }
  request.variant = variant;
  request.batch = batch;
  // The views are built for the chosen variant's desc before the offload batch check, so a refused
  // batch leaves them filled, but unused.
  request.inputs = makeViews(desc);
  if (!desc.mNPUOnly) {
    // For example, four-dimensional inputs with first extent 2 are refused here, while a batch of
    // 1 goes to the layer-by-layer run.
    if (batch.batch != 1) {
      SPDLOG_ERROR("Batched inference is not implemented yet for CPU-offload");
      return StatusCode::NotImplemented;
    }
    request.offload = true;
    return StatusCode::OK;
  }

  // Both come from the variant's first and last NPU op desc, and the infer info and output checks
  // below use the first bundle.
  request.bundle = desc.getFirstNPUOpDesc()->bundleIndex;
  request.lastBundle = desc.getLastNPUOpDesc()->bundleIndex;
  const NPUOpDesc& npu = model.mNPUOpDescs[static_cast<size_t>(request.bundle)];
  // Only int8 outputs need the bundle's own check; float outputs skip it.
  if constexpr (std::is_same_v<O, int8_t>) {
    if (const StatusCode sc = checkInt8Outputs(npu); sc != StatusCode::OK) return sc;
  }
  StatusCode status = StatusCode::OK;
  // The CHW flag and cache size shape the infer info, whose outputSeqlens then size the output
  // containers below.
  request.info = npu.acquireInferInfo(request.inputs, format == MemoryFormat::CHW, cacheSize, status);
  if (status != StatusCode::OK) return status;
  // Arrays are also told whether the inputs were four-dimensional; vectors of O get only the batch
  // and format.
  if constexpr (std::is_same_v<Outputs, std::vector<NDArray<O>>>) {
    return acquireOutputData(npu, batch.batch, batch.fourDimensional, format, request.info.outputSeqlens, outputs,
                             request.outputs);
  } else {
    return acquireOutputData(npu, batch.batch, format, request.info.outputSeqlens, outputs, request.outputs);
  }
}

}  // namespace

template <typename T, typename O>
StatusCode prepareSyncRequest(const ModelImpl& model, const std::vector<T*>& inputs,
                              const std::vector<std::vector<int64_t>>& shapes, MemoryFormat format,
                              uint32_t cacheSize, std::vector<std::vector<O>>& outputs, PreparedRequest& request) {
  // Int8 outputs only with int8 inputs: the other pairs fail to compile rather than fail at run
  // time.
  static_assert(std::is_same_v<O, float> || std::is_same_v<T, int8_t>);
  if (!model.mLaunched) return StatusCode::Model_NotLaunched;
  // The input pointers must match the shapes one for one before any shape is read.
  if (const StatusCode sc = checkPointerCount(inputs.size(), shapes.size()); sc != StatusCode::OK) return sc;
  StatusCode status = StatusCode::OK;
  const int32_t variant = model.checkInputShapesAndfindMatchingVariantIndex(shapes, format, status);
  if (status != StatusCode::OK) return status;
  // The lambda captures inputs and shapes by reference; it is called inside prepareForVariant,
  // before this function returns.
  const auto views = [&](const ModelDesc& desc) { return makeInputTensors(desc, inputs, shapes); };
  return prepareForVariant<T, O>(model, variant, requestBatchOf(shapes), views, format, cacheSize, outputs, request);
}

template <typename T, typename O>
StatusCode prepareSyncRequest(const ModelImpl& model, const std::vector<NDArray<T>>& inputs, MemoryFormat format,
                              uint32_t cacheSize, std::vector<NDArray<O>>& outputs, PreparedRequest& request) {
  static_assert(std::is_same_v<O, float> || std::is_same_v<T, int8_t>);
  if (!model.mLaunched) return StatusCode::Model_NotLaunched;
  StatusCode status = StatusCode::OK;
  // This also refuses arrays whose element count does not match their shape, before any variant is
  // tried.
  const int32_t variant = model.findVariantForNDArrays(inputs, format, status);
  if (status != StatusCode::OK) return status;
  const auto views = [&](const ModelDesc& desc) { return makeInputTensors(desc, inputs); };
  return prepareForVariant<T, O>(model, variant, requestBatchOf(inputs), views, format, cacheSize, outputs, request);
}

// Each expansion instantiates both overloads for one input and output pair.
#define NQ_PREPARE_SYNC_REQUEST(T, O)                                                                               \
  template StatusCode prepareSyncRequest(const ModelImpl&, const std::vector<T*>&,                                 \
                                         const std::vector<std::vector<int64_t>>&, MemoryFormat, uint32_t,          \
                                         std::vector<std::vector<O>>&, PreparedRequest&);                            \
  template StatusCode prepareSyncRequest(const ModelImpl&, const std::vector<NDArray<T>>&, MemoryFormat, uint32_t, \
                                         std::vector<NDArray<O>>&, PreparedRequest&);
// These four pairs are exactly those the static_assert allows among the listed types.
NQ_PREPARE_SYNC_REQUEST(int8_t, int8_t)
NQ_PREPARE_SYNC_REQUEST(int8_t, float)
NQ_PREPARE_SYNC_REQUEST(uint8_t, float)
NQ_PREPARE_SYNC_REQUEST(float, float)
#undef NQ_PREPARE_SYNC_REQUEST

}  // namespace vantorel
