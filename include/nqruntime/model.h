#pragma once

#include <cstdint>
#include <vector>

#include "nqruntime/export.h"
#include "nqruntime/types.h"

namespace vantorel {

class ModelImpl;

// One variant of a model, chosen by index: the questions a model answers for
// its first variant, answered for this one. A handle refers to its model
// without owning it and must not outlive it; the model makes handles after
// checking the index.
class NQ_API ModelVariantHandle {
 public:
  ModelVariantHandle(const ModelVariantHandle&) = delete;
  ModelVariantHandle& operator=(const ModelVariantHandle&) = delete;
  ~ModelVariantHandle();

  int getVariantIdx() const;
  const std::vector<std::vector<int64_t>>& getModelInputShape() const;
  const std::vector<std::vector<int64_t>>& getModelOutputShape() const;
  // Of the variant's first NPU bundle's inputs and its last NPU bundle's outputs.
  const std::vector<BufferInfo>& getInputBufferInfo() const;
  const std::vector<BufferInfo>& getOutputBufferInfo() const;
  DataType getModelInputDataType() const;
  DataType getModelOutputDataType() const;
  std::vector<Scale> getInputScale() const;
  std::vector<Scale> getOutputScale() const;

 private:
  friend class ModelImpl;
  ModelVariantHandle(int variant_idx, const ModelImpl& model);

  int variant_idx_;
  const ModelImpl& model_;
};

}  // namespace vantorel
