#include "nqruntime/model.h"

#include "model/model_impl.h"

namespace vantorel {

ModelVariantHandle::ModelVariantHandle(int variant_idx, const ModelImpl& model)
    : variant_idx_(variant_idx), model_(model) {}

// The handle owns nothing: the model and its buffers stay as they are.
ModelVariantHandle::~ModelVariantHandle() = default;

// The index was checked when the handle was made; the tables never change after creation.
int ModelVariantHandle::getVariantIdx() const { return variant_idx_; }

const std::vector<std::vector<int64_t>>& ModelVariantHandle::getModelInputShape() const {
  return model_.mModelDescs[static_cast<size_t>(variant_idx_)].mInputShapes;
}

const std::vector<std::vector<int64_t>>& ModelVariantHandle::getModelOutputShape() const {
  return model_.mModelDescs[static_cast<size_t>(variant_idx_)].mOutputShapes;
}

const std::vector<BufferInfo>& ModelVariantHandle::getInputBufferInfo() const {
  return model_.mInputBufferInfos[static_cast<size_t>(variant_idx_)];
}

const std::vector<BufferInfo>& ModelVariantHandle::getOutputBufferInfo() const {
  return model_.mOutputBufferInfos[static_cast<size_t>(variant_idx_)];
}

DataType ModelVariantHandle::getModelInputDataType() const {
  return model_.mInputDataTypes[static_cast<size_t>(variant_idx_)];
}

DataType ModelVariantHandle::getModelOutputDataType() const {
  return model_.mOutputDataTypes[static_cast<size_t>(variant_idx_)];
}

std::vector<Scale> ModelVariantHandle::getInputScale() const { return model_.getInputScale(variant_idx_); }

std::vector<Scale> ModelVariantHandle::getOutputScale() const { return model_.getOutputScale(variant_idx_); }

}  // namespace vantorel
