// The members of ModelVariantHandle: each reads the model's tables at the
// handle's variant or makes one call of the model's operation with it. The
// index was checked when the handle was made and the tables never change
// after creation, so nothing here checks it again; in a forked child the
// handle of an inherited model still reads them.

#include <string>

#include "accelerator/npu_data_impl.h"
#include "core/runtime_thread.h"
#include "api/model_access.h"
#include "inference/task/request_exit_guard.h"
#include "model/model_impl.h"
#include "nqruntime/model.h"

namespace vantorel {

namespace {

// Whether `model` is a forked child's copy, whose buffers, data and device
// are the parent's: the handle's operations refuse it with the line. The
// entry of each of them: the thread is prepared here (enterRuntime).
bool refusedInChild(const ModelImpl& model, const char* member) {
  // enterRuntime runs before the inheritance test, so the thread is prepared even when the call is
  // then refused.
  enterRuntime();
  if (!model.inherited()) return false;
  platform::logInheritedUse(std::string("ModelVariantHandle::") + member, "Model");
  return true;
}

}  // namespace

// The handle keeps a reference to the model, not a copy, so it is usable only while that ModelImpl
// lives. The index is stored as given.
ModelVariantHandle::ModelVariantHandle(int variant_idx, const ModelImpl& model)
    : variant_idx_(variant_idx), model_(model) {}

// The handle owns nothing: the model and its buffers stay as they are.
ModelVariantHandle::~ModelVariantHandle() = default;

int ModelVariantHandle::getVariantIdx() const { return variant_idx_; }

// Table reads like this one neither call enterRuntime nor test for inheritance, which is why they
// keep working in a forked child. The returned reference points into the model's table and lasts
// as long as the model does.
const std::vector<std::vector<int64_t>>& ModelVariantHandle::getModelInputShape() const {
  return model_.mModelDescs[static_cast<size_t>(variant_idx_)].mInputShapes;
}

const std::vector<std::vector<int64_t>>& ModelVariantHandle::getModelOutputShape() const {
  return model_.mModelDescs[static_cast<size_t>(variant_idx_)].mOutputShapes;
}

// Buffer infos are kept per variant in their own table, indexed the same way as the model
// descriptions.
const std::vector<BufferInfo>& ModelVariantHandle::getInputBufferInfo() const {
  return model_.mInputBufferInfos[static_cast<size_t>(variant_idx_)];
}

const std::vector<BufferInfo>& ModelVariantHandle::getOutputBufferInfo() const {
  return model_.mOutputBufferInfos[static_cast<size_t>(variant_idx_)];
}

// Each variant has a single data type for all its inputs, and likewise a single one for all its
// outputs.
DataType ModelVariantHandle::getModelInputDataType() const {
  return model_.mInputDataTypes[static_cast<size_t>(variant_idx_)];
}

DataType ModelVariantHandle::getModelOutputDataType() const {
  return model_.mOutputDataTypes[static_cast<size_t>(variant_idx_)];
}

// Scales come from a model method that is given the index, not from a table read here, and they
// are returned as a copy.
std::vector<Scale> ModelVariantHandle::getInputScale() const { return model_.getInputScale(variant_idx_); }

std::vector<Scale> ModelVariantHandle::getOutputScale() const { return model_.getOutputScale(variant_idx_); }

std::vector<Buffer> ModelVariantHandle::acquireInputBuffer(const std::vector<std::vector<int>>& seqlens) const {
  // On refusal the result is an empty vector with no status. A caller learns of the refusal only
  // from the logged line and the empty result.
  if (refusedInChild(model_, "acquireInputBuffer")) return {};
  return model_.acquireInputBuffer(variant_idx_, seqlens);
}

std::vector<std::vector<Buffer>> ModelVariantHandle::acquireInputBuffers(
    int count, const std::vector<std::vector<int>>& seqlens) const {
  // The refusal works as in the single form. count and seqlens go to the model without being
  // checked here.
  if (refusedInChild(model_, "acquireInputBuffers")) return {};
  return model_.acquireInputBuffers(variant_idx_, count, seqlens);
}

std::vector<Buffer> ModelVariantHandle::acquireOutputBuffer(const std::vector<std::vector<int>>& seqlens) const {
  if (refusedInChild(model_, "acquireOutputBuffer")) return {};
  return model_.acquireOutputBuffer(variant_idx_, seqlens);
}

std::vector<std::vector<Buffer>> ModelVariantHandle::acquireOutputBuffers(
    int count, const std::vector<std::vector<int>>& seqlens) const {
  if (refusedInChild(model_, "acquireOutputBuffers")) return {};
  return model_.acquireOutputBuffers(variant_idx_, count, seqlens);
}

NPUData ModelVariantHandle::acquireInputNPUData(const std::vector<int64_t>& shape, int idx, bool upload, DataType dtype,
                                                StatusCode& sc) const {
  // Here the refusal carries a status: sc becomes Model_NotAlive and the returned NPUData wraps no
  // impl. Such a handle counts as not inherited for Model::infer, so passing it there does not
  // trip the inheritance test.
  if (refusedInChild(model_, "acquireInputNPUData")) {
    sc = StatusCode::Model_NotAlive;
    return internal::NPUDataAccess::wrap(nullptr);
  }
  return model_.acquireInputNPUData(variant_idx_, shape, idx, upload, dtype, sc);
}

NPUData ModelVariantHandle::acquireOutputNPUData(const std::vector<int64_t>& shape, int idx, bool upload,
                                                 DataType dtype, StatusCode& sc) const {
  if (refusedInChild(model_, "acquireOutputNPUData")) {
    sc = StatusCode::Model_NotAlive;
    return internal::NPUDataAccess::wrap(nullptr);
  }
  return model_.acquireOutputNPUData(variant_idx_, shape, idx, upload, dtype, sc);
}

// The pool is the model's, whatever the variant.
StatusCode ModelVariantHandle::releaseBuffer(std::vector<Buffer>& buffers) const {
  // In a child the release is refused with Model_NotAlive, so buffers acquired before a fork are
  // not handed back through a child's handle.
  if (refusedInChild(model_, "releaseBuffer")) return StatusCode::Model_NotAlive;
  return model_.releaseBuffer(buffers);
}

StatusCode ModelVariantHandle::releaseBuffers(std::vector<std::vector<Buffer>>& buffers) const {
  if (refusedInChild(model_, "releaseBuffers")) return StatusCode::Model_NotAlive;
  return model_.releaseBuffers(buffers);
}

StatusCode ModelVariantHandle::repositionInputs(const std::vector<uint8_t*>& inputs, std::vector<Buffer>& input_bufs,
                                                const std::vector<std::vector<int>>& seqlens) const {
  if (refusedInChild(model_, "repositionInputs")) return StatusCode::Model_NotAlive;
  // nestedBuffers turns the flat buffer list into the nested form the model takes. That conversion
  // and the model call run inside statusOnBadAlloc, labelled with the member name. The nested
  // overloads below call the model directly without that wrapper.
  return statusOnBadAlloc("ModelVariantHandle::repositionInputs", [&] {
    return model_.repositionInputs(variant_idx_, inputs, nestedBuffers(input_bufs), seqlens);
  });
}

StatusCode ModelVariantHandle::repositionInputs(const std::vector<uint8_t*>& inputs,
                                                std::vector<std::vector<Buffer>>& input_bufss,
                                                const std::vector<std::vector<int>>& seqlens) const {
  if (refusedInChild(model_, "repositionInputs")) return StatusCode::Model_NotAlive;
  // The caller's nested buffers go to the model as they are, with no conversion and no
  // statusOnBadAlloc wrapper.
  return model_.repositionInputs(variant_idx_, inputs, input_bufss, seqlens);
}

// The float-pointer form follows the same path as the uint8_t one. Only the pointer type selects
// the model overload.
StatusCode ModelVariantHandle::repositionInputs(const std::vector<float*>& inputs, std::vector<Buffer>& input_bufs,
                                                const std::vector<std::vector<int>>& seqlens) const {
  if (refusedInChild(model_, "repositionInputs")) return StatusCode::Model_NotAlive;
  return statusOnBadAlloc("ModelVariantHandle::repositionInputs", [&] {
    return model_.repositionInputs(variant_idx_, inputs, nestedBuffers(input_bufs), seqlens);
  });
}

StatusCode ModelVariantHandle::repositionInputs(const std::vector<float*>& inputs,
                                                std::vector<std::vector<Buffer>>& input_bufss,
                                                const std::vector<std::vector<int>>& seqlens) const {
  if (refusedInChild(model_, "repositionInputs")) return StatusCode::Model_NotAlive;
  return model_.repositionInputs(variant_idx_, inputs, input_bufss, seqlens);
}

StatusCode ModelVariantHandle::repositionOutputs(const std::vector<Buffer>& output_bufs, std::vector<float*>& outputs,
                                                 const std::vector<std::vector<int>>& seqlens) const {
  if (refusedInChild(model_, "repositionOutputs")) return StatusCode::Model_NotAlive;
  // Outputs go either to caller pointers or to float vectors. Each form has a flat and a nested
  // buffer overload, and only the flat ones convert with nestedBuffers under statusOnBadAlloc.
  return statusOnBadAlloc("ModelVariantHandle::repositionOutputs", [&] {
    return model_.repositionOutputs(variant_idx_, nestedBuffers(output_bufs), outputs, seqlens);
  });
}

StatusCode ModelVariantHandle::repositionOutputs(const std::vector<Buffer>& output_bufs,
                                                 std::vector<std::vector<float>>& outputs,
                                                 const std::vector<std::vector<int>>& seqlens) const {
  if (refusedInChild(model_, "repositionOutputs")) return StatusCode::Model_NotAlive;
  // The same conversion as above, with float vectors as the destination.
  return statusOnBadAlloc("ModelVariantHandle::repositionOutputs", [&] {
    return model_.repositionOutputs(variant_idx_, nestedBuffers(output_bufs), outputs, seqlens);
  });
}

StatusCode ModelVariantHandle::repositionOutputs(const std::vector<std::vector<Buffer>>& output_bufss,
                                                 std::vector<float*>& outputs,
                                                 const std::vector<std::vector<int>>& seqlens) const {
  if (refusedInChild(model_, "repositionOutputs")) return StatusCode::Model_NotAlive;
  // The nested output overload passes straight through to the model once the child test has
  // passed.
  return model_.repositionOutputs(variant_idx_, output_bufss, outputs, seqlens);
}

StatusCode ModelVariantHandle::repositionOutputs(const std::vector<std::vector<Buffer>>& output_bufss,
                                                 std::vector<std::vector<float>>& outputs,
                                                 const std::vector<std::vector<int>>& seqlens) const {
  if (refusedInChild(model_, "repositionOutputs")) return StatusCode::Model_NotAlive;
  return model_.repositionOutputs(variant_idx_, output_bufss, outputs, seqlens);
}

}  // namespace vantorel
