/*
 * Implements the exported Model as a thin layer over a ModelImpl held in impl_. create builds the
 * implementation, launch binds it to an Accelerator, and the other members forward to it, most of
 * them with variant 0 fixed. Every member first goes through described or alive from
 * model_access.h. The description queries also answer for a Model whose implementation reports
 * inherited(), while launch, dispose, buffer and NPUData calls refuse it. When impl_ is empty,
 * queries fall back to empty values, Error, 0 or false, and actions report Model_NotAlive or
 * return empty results, so a null implementation is never dereferenced.
 */
#include "nqruntime/model.h"

#include <new>

#include "accelerator/acc_impl.h"
#include "accelerator/npu_data_impl.h"
#include "api/model_access.h"
#include "device/device_kinds.h"
#include "inference/task/request_exit_guard.h"
#include "model/model_impl.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {
// What the queries of a Model that holds nothing hand out by reference.
const std::vector<std::vector<int64_t>>& kNoShapes = *new std::vector<std::vector<int64_t>>;
// Allocated with new and never deleted, so the reference stays valid even during static
// destruction. A moved-from Model's getInputBufferInfo and getOutputBufferInfo both return this
// same empty vector.
const std::vector<BufferInfo>& kNoBufferInfos = *new std::vector<BufferInfo>;

}  // namespace

// Leaves impl_ empty, so until impl_ is assigned every member behaves as it does for a moved-from
// Model; create is the path that fills it.
Model::Model() = default;

// Takes other's impl_ and leaves other empty. Later calls on other log one error line and return
// the moved-from results.
Model::Model(Model&& other) noexcept = default;

// The model held before goes after the new one is in place.
Model& Model::operator=(Model&& other) noexcept {
  // Without this check a self-move would move impl_ into previous and then assign from the
  // now-empty impl_, dropping the model.
  if (this != &other) {
    std::unique_ptr<ModelImpl> previous = std::move(impl_);
    impl_ = std::move(other.impl_);
    // previous is handed to abandonIfInherited rather than simply reset, so an inherited model is
    // treated here the same way the destructor treats one.
    platform::abandonIfInherited(previous);
  }
  return *this;
}

// A forked child leaves its copy of the parent's model as it is: disposing of
// it would wait for the parent's threads.
Model::~Model() {
  // Prepares the calling thread before impl_ is touched, as described does at the start of every
  // other member.
  enterRuntime();
  platform::abandonIfInherited(impl_);
}

std::unique_ptr<Model> Model::create(const std::string& path, StatusCode& sc) {
  // Uses a default-constructed ModelConfig.
  return create(path, ModelConfig(), sc);
}

std::unique_ptr<Model> Model::create(const std::string& path, const ModelConfig& config, StatusCode& sc) {
  enterRuntime();
  // Uses nothrow new, so failing to allocate the Model shell is reported through sc as BadAlloc
  // instead of being thrown.
  std::unique_ptr<Model> model(new (std::nothrow) Model());
  if (model == nullptr) {
    SPDLOG_ERROR("Model \"{}\" was not created.", path);
    sc = StatusCode::BadAlloc;
    return nullptr;
  }
  // Only bad_alloc is caught. When it is, model still owns no implementation, and the nullptr
  // return below frees the shell through unique_ptr.
  try {
    // The configuration is copied on the way in.
    model->impl_ = ModelImpl::create(path, config, sc);
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Model \"{}\" was not created.", path);
    sc = StatusCode::BadAlloc;
  }
  // A failing status from ModelImpl::create is passed on unchanged. Only an OK status that comes
  // with no implementation becomes InternalError below.
  if (sc != StatusCode::OK) return nullptr;
  if (model->impl_ == nullptr) {
    SPDLOG_ERROR("Model \"{}\" was not created.", path);
    sc = StatusCode::InternalError;
    return nullptr;
  }
  return model;
}

StatusCode Model::launch(Accelerator& acc) {
  // Uses alive, not described, so neither a moved-from Model nor one that reports inherited() can
  // be launched.
  ModelImpl* impl = alive(*this, "launch");
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  AcceleratorImpl* accelerator = AcceleratorAccess::impl(acc);
  // Both Accelerator-side refusals map to Driver_NotInitialized. Only the log line tells a
  // moved-from accelerator apart from an inherited one.
  if (accelerator == nullptr) {
    SPDLOG_ERROR("Cannot launch the model on an Accelerator that was moved from; it holds no device.");
    return StatusCode::Driver_NotInitialized;
  }
  if (accelerator->inherited()) {
    platform::logInheritedUse("Model::launch", "Accelerator");
    return StatusCode::Driver_NotInitialized;
  }
  return impl->launch(*accelerator);
}

StatusCode Model::dispose() {
  ModelImpl* impl = alive(*this, "dispose");
  // A refused Model reports Model_NotAlive; everything else about disposing is up to
  // ModelImpl::dispose.
  return impl == nullptr ? StatusCode::Model_NotAlive : impl->dispose();
}

CoreMode Model::getCoreMode() const {
  // Uses described rather than alive, so this query and the description queries below also answer
  // for a Model that reports inherited().
  const ModelImpl* impl = described(*this, "getCoreMode");
  // Only the first bundle config's mode is reported. With no bundle configs the result is
  // CoreMode::Error, the same as for a moved-from Model.
  if (impl == nullptr || impl->mBundleConfigs.empty()) return CoreMode::Error;
  return impl->mBundleConfigs.front().coreMode;
}

std::vector<std::string> Model::getDeviceNames() const {
  const ModelImpl* impl = described(*this, "getDeviceNames");
  // Names come from getCompatibleDeviceNames applied to the target device recorded in mZFT. A
  // moved-from Model gives an empty list.
  return impl == nullptr ? std::vector<std::string>{} : getCompatibleDeviceNames(impl->mZFT.getTargetDevice());
}

unsigned int Model::getIdentifier() const {
  const ModelImpl* impl = described(*this, "getIdentifier");
  // Returns 0 for a moved-from Model, otherwise mModelId.
  return impl == nullptr ? 0 : impl->mModelId;
}

std::string Model::getModelPath() const {
  const ModelImpl* impl = described(*this, "getModelPath");
  // Returned by value, so the copy outlives the Model. It is empty for a moved-from Model.
  return impl == nullptr ? std::string() : impl->mModelPath;
}

int Model::getNumModelVariants() const {
  const ModelImpl* impl = described(*this, "getNumModelVariants");
  // Counts one variant per entry of mModelDescs, with the size narrowed to int.
  return impl == nullptr ? 0 : static_cast<int>(impl->mModelDescs.size());
}

// A created model has at least one variant, so variant 0's entries exist.
const std::vector<std::vector<int64_t>>& Model::getModelInputShape() const {
  const ModelImpl* impl = described(*this, "getModelInputShape");
  // The returned reference points into the ModelImpl's mModelDescs. It stays valid only while that
  // ModelImpl exists, which after a move is tied to the new owner rather than to this Model.
  return impl == nullptr ? kNoShapes : impl->mModelDescs.front().mInputShapes;
}

const std::vector<std::vector<int64_t>>& Model::getModelOutputShape() const {
  const ModelImpl* impl = described(*this, "getModelOutputShape");
  // Output shapes of variant 0, with the same kNoShapes fallback as the input query.
  return impl == nullptr ? kNoShapes : impl->mModelDescs.front().mOutputShapes;
}

const std::vector<BufferInfo>& Model::getInputBufferInfo() const {
  const ModelImpl* impl = described(*this, "getInputBufferInfo");
  // Returns the first entry of mInputBufferInfos; a moved-from Model gets the shared empty
  // kNoBufferInfos.
  return impl == nullptr ? kNoBufferInfos : impl->mInputBufferInfos.front();
}

const std::vector<BufferInfo>& Model::getOutputBufferInfo() const {
  const ModelImpl* impl = described(*this, "getOutputBufferInfo");
  return impl == nullptr ? kNoBufferInfos : impl->mOutputBufferInfos.front();
}

DataType Model::getModelInputDataType() const {
  const ModelImpl* impl = described(*this, "getModelInputDataType");
  // Only the first entry of mInputDataTypes is reported. A moved-from Model yields
  // DataType::Error.
  return impl == nullptr ? DataType::Error : impl->mInputDataTypes.front();
}

DataType Model::getModelOutputDataType() const {
  const ModelImpl* impl = described(*this, "getModelOutputDataType");
  return impl == nullptr ? DataType::Error : impl->mOutputDataTypes.front();
}

std::vector<Scale> Model::getInputScale() const {
  const ModelImpl* impl = described(*this, "getInputScale");
  // Returns the scales ModelImpl gives for variant 0, by value, or an empty list for a moved-from
  // Model.
  return impl == nullptr ? std::vector<Scale>{} : impl->getInputScale(0);
}

std::vector<Scale> Model::getOutputScale() const {
  const ModelImpl* impl = described(*this, "getOutputScale");
  return impl == nullptr ? std::vector<Scale>{} : impl->getOutputScale(0);
}

std::vector<CoreId> Model::getTargetCores() const {
  const ModelImpl* impl = described(*this, "getTargetCores");
  // Returns a copy of mTargetCoreIds, so the caller may keep it after the Model is gone.
  return impl == nullptr ? std::vector<CoreId>{} : impl->mTargetCoreIds;
}

bool Model::isTarget(CoreId core) const {
  const ModelImpl* impl = described(*this, "isTarget");
  // A moved-from Model targets no core; the && short-circuits before impl is dereferenced.
  return impl != nullptr && impl->isTarget(core);
}

std::vector<CacheInfo> Model::getCacheInfos() const {
  const ModelImpl* impl = described(*this, "getCacheInfos");
  return impl == nullptr ? std::vector<CacheInfo>{} : impl->getCacheInfos();
}

std::unique_ptr<ModelVariantHandle> Model::getModelVariantHandle(int idx, StatusCode& sc) const {
  // Uses alive, so unlike the description queries it refuses a Model that reports inherited().
  // This function passes idx through without checking it.
  const ModelImpl* impl = alive(*this, "getModelVariantHandle");
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return nullptr;
  }
  return impl->getModelVariantHandle(idx, sc);
}

std::vector<Buffer> Model::acquireInputBuffer(const std::vector<std::vector<int>>& seqlens) const {
  const ModelImpl* impl = alive(*this, "acquireInputBuffer");
  // Always uses variant 0. A refused Model gets an empty vector with no status, so an empty result
  // and the log line are the only signs of failure.
  return impl == nullptr ? std::vector<Buffer>{} : impl->acquireInputBuffer(0, seqlens);
}

std::vector<std::vector<Buffer>> Model::acquireInputBuffers(int count,
                                                            const std::vector<std::vector<int>>& seqlens) const {
  const ModelImpl* impl = alive(*this, "acquireInputBuffers");
  // Follows the same variant-0 and empty-on-refusal rules as acquireInputBuffer, with count passed
  // through.
  return impl == nullptr ? std::vector<std::vector<Buffer>>{} : impl->acquireInputBuffers(0, count, seqlens);
}

std::vector<Buffer> Model::acquireOutputBuffer(const std::vector<std::vector<int>>& seqlens) const {
  const ModelImpl* impl = alive(*this, "acquireOutputBuffer");
  return impl == nullptr ? std::vector<Buffer>{} : impl->acquireOutputBuffer(0, seqlens);
}

std::vector<std::vector<Buffer>> Model::acquireOutputBuffers(int count,
                                                             const std::vector<std::vector<int>>& seqlens) const {
  const ModelImpl* impl = alive(*this, "acquireOutputBuffers");
  return impl == nullptr ? std::vector<std::vector<Buffer>>{} : impl->acquireOutputBuffers(0, count, seqlens);
}

StatusCode Model::releaseBuffer(std::vector<Buffer>& buffers) const {
  const ModelImpl* impl = alive(*this, "releaseBuffer");
  // Release also goes through alive, so a Model that reports inherited() cannot release buffers
  // through this call.
  return impl == nullptr ? StatusCode::Model_NotAlive : impl->releaseBuffer(buffers);
}

StatusCode Model::releaseBuffers(std::vector<std::vector<Buffer>>& buffers) const {
  const ModelImpl* impl = alive(*this, "releaseBuffers");
  return impl == nullptr ? StatusCode::Model_NotAlive : impl->releaseBuffers(buffers);
}

NPUData Model::acquireInputNPUData(const std::vector<int64_t>& shape, int idx, bool upload, StatusCode& sc) {
  // On refusal sc is set and an NPUData wrapping null is returned, so callers must check sc before
  // using the result.
  const ModelImpl* impl = alive(*this, "acquireInputNPUData");
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return internal::NPUDataAccess::wrap(nullptr);
  }
  // Without an explicit dtype, the model's first input data type is used.
  return impl->acquireInputNPUData(0, shape, idx, upload, impl->mInputDataTypes.front(), sc);
}

NPUData Model::acquireInputNPUData(const std::vector<int64_t>& shape, int idx, bool upload, DataType dtype,
                                   StatusCode& sc) {
  const ModelImpl* impl = alive(*this, "acquireInputNPUData");
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return internal::NPUDataAccess::wrap(nullptr);
  }
  return impl->acquireInputNPUData(0, shape, idx, upload, dtype, sc);
}

NPUData Model::acquireOutputNPUData(const std::vector<int64_t>& shape, int idx, bool upload, StatusCode& sc) {
  const ModelImpl* impl = alive(*this, "acquireOutputNPUData");
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return internal::NPUDataAccess::wrap(nullptr);
  }
  // The output form defaults to the first output data type, mirroring the input form.
  return impl->acquireOutputNPUData(0, shape, idx, upload, impl->mOutputDataTypes.front(), sc);
}

NPUData Model::acquireOutputNPUData(const std::vector<int64_t>& shape, int idx, bool upload, DataType dtype,
                                    StatusCode& sc) {
  const ModelImpl* impl = alive(*this, "acquireOutputNPUData");
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return internal::NPUDataAccess::wrap(nullptr);
  }
  return impl->acquireOutputNPUData(0, shape, idx, upload, dtype, sc);
}

StatusCode Model::repositionInputs(const std::vector<uint8_t*>& inputs, std::vector<Buffer>& input_bufs,
                                   const std::vector<std::vector<int>>& seqlens) const {
  const ModelImpl* impl = alive(*this, "repositionInputs");
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  // Each buffer becomes a list of one; for example, {A, B} becomes {{A}, {B}}. The nesting is
  // built inside the lambda so that its allocation falls under statusOnBadAlloc along with the
  // call.
  return statusOnBadAlloc("Model::repositionInputs",
                          [&] { return impl->repositionInputs(0, inputs, nestedBuffers(input_bufs), seqlens); });
}

StatusCode Model::repositionInputs(const std::vector<uint8_t*>& inputs, std::vector<std::vector<Buffer>>& input_bufss,
                                   const std::vector<std::vector<int>>& seqlens) const {
  const ModelImpl* impl = alive(*this, "repositionInputs");
  // Already nested buffers go straight to ModelImpl, without statusOnBadAlloc around the call.
  return impl == nullptr ? StatusCode::Model_NotAlive : impl->repositionInputs(0, inputs, input_bufss, seqlens);
}

StatusCode Model::repositionInputs(const std::vector<float*>& inputs, std::vector<Buffer>& input_bufs,
                                   const std::vector<std::vector<int>>& seqlens) const {
  const ModelImpl* impl = alive(*this, "repositionInputs");
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  // Float-input form, with the same wrapping into one-buffer lists as the uint8_t* form above.
  return statusOnBadAlloc("Model::repositionInputs",
                          [&] { return impl->repositionInputs(0, inputs, nestedBuffers(input_bufs), seqlens); });
}

StatusCode Model::repositionInputs(const std::vector<float*>& inputs, std::vector<std::vector<Buffer>>& input_bufss,
                                   const std::vector<std::vector<int>>& seqlens) const {
  const ModelImpl* impl = alive(*this, "repositionInputs");
  return impl == nullptr ? StatusCode::Model_NotAlive : impl->repositionInputs(0, inputs, input_bufss, seqlens);
}

StatusCode Model::repositionOutputs(const std::vector<Buffer>& output_bufs, std::vector<float*>& outputs,
                                    const std::vector<std::vector<int>>& seqlens) const {
  const ModelImpl* impl = alive(*this, "repositionOutputs");
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  // Output buffers are wrapped the same way before the results are written through the caller's
  // float pointers.
  return statusOnBadAlloc("Model::repositionOutputs",
                          [&] { return impl->repositionOutputs(0, nestedBuffers(output_bufs), outputs, seqlens); });
}

StatusCode Model::repositionOutputs(const std::vector<Buffer>& output_bufs, std::vector<std::vector<float>>& outputs,
                                    const std::vector<std::vector<int>>& seqlens) const {
  const ModelImpl* impl = alive(*this, "repositionOutputs");
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  // Same as above, but the results land in vectors the caller passes in.
  return statusOnBadAlloc("Model::repositionOutputs",
                          [&] { return impl->repositionOutputs(0, nestedBuffers(output_bufs), outputs, seqlens); });
}

StatusCode Model::repositionOutputs(const std::vector<std::vector<Buffer>>& output_bufss, std::vector<float*>& outputs,
                                    const std::vector<std::vector<int>>& seqlens) const {
  const ModelImpl* impl = alive(*this, "repositionOutputs");
  return impl == nullptr ? StatusCode::Model_NotAlive : impl->repositionOutputs(0, output_bufss, outputs, seqlens);
}

StatusCode Model::repositionOutputs(const std::vector<std::vector<Buffer>>& output_bufss,
                                    std::vector<std::vector<float>>& outputs,
                                    const std::vector<std::vector<int>>& seqlens) const {
  const ModelImpl* impl = alive(*this, "repositionOutputs");
  return impl == nullptr ? StatusCode::Model_NotAlive : impl->repositionOutputs(0, output_bufss, outputs, seqlens);
}

}  // namespace vantorel
