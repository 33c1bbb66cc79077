/*
 * Answers read-only queries about a loaded model: variant handles, the scales at a variant's first
 * and last NPU layers, cache records and first-variant input shapes. Variant-indexed queries check
 * the index with checkVariantIndex before touching mModelDescs, and scale lookups follow a layer's
 * bundle index into mNPUOpDescs.
 */
#include <fmt/format.h>

#include <memory>

#include "model/model_impl.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// Keeps designation order, so scale i belongs to tensor i.
std::vector<Scale> scalesOf(const std::vector<Designation>& designations) {
  std::vector<Scale> scales;
  scales.reserve(designations.size());
  for (const Designation& designation : designations) scales.push_back(designation.scale);
  return scales;
}

}  // namespace

StatusCode ModelImpl::checkVariantIndex(int variantIndex) const {
  if (variantIndex >= 0 && static_cast<size_t>(variantIndex) < mModelDescs.size()) return StatusCode::OK;
  // The bound is cast to int64_t so an empty model logs -1, not a wrapped unsigned value.
  SPDLOG_ERROR(
      "The specified model variant index ({}) is out of range. Please use a value between 0 and {} (inclusive).",
      variantIndex, static_cast<int64_t>(mModelDescs.size()) - 1);
  return StatusCode::Model_InvalidVariantIdx;
}

std::unique_ptr<ModelVariantHandle> ModelImpl::getModelVariantHandle(int variantIndex, StatusCode& status) const {
  status = checkVariantIndex(variantIndex);
  if (status != StatusCode::OK) return nullptr;
  // The constructor is private to the handle; make_unique cannot reach it.
  return std::unique_ptr<ModelVariantHandle>(new ModelVariantHandle(variantIndex, *this));
}

std::vector<Scale> ModelImpl::getInputScale(int variantIndex) const {
  // A bad index yields an empty list; the error is only logged.
  if (checkVariantIndex(variantIndex) != StatusCode::OK) return {};
  const OpDesc* first = mModelDescs[static_cast<size_t>(variantIndex)].getFirstNPUOpDesc();
  // at() throws std::out_of_range if the bundle index lies outside mNPUOpDescs.
  return scalesOf(mNPUOpDescs.at(static_cast<size_t>(first->bundleIndex)).mInputDesignations);
}

std::vector<Scale> ModelImpl::getOutputScale(int variantIndex) const {
  if (checkVariantIndex(variantIndex) != StatusCode::OK) return {};
  const OpDesc* last = mModelDescs[static_cast<size_t>(variantIndex)].getLastNPUOpDesc();
  return scalesOf(mNPUOpDescs.at(static_cast<size_t>(last->bundleIndex)).mOutputDesignations);
}

std::vector<CacheInfo> ModelImpl::getCacheInfos() const {
  std::vector<CacheInfo> infos;
  infos.reserve(mCacheInfos.size());
  for (const CacheRecord& record : mCacheInfos) {
    infos.push_back(CacheInfo{record.cache_type, record.name, record.layer_hash, record.size, record.num_batches});
  }
  return infos;
}

StatusCode ModelImpl::inputShapesFromModel(int64_t batch, MemoryFormat format,
                                           std::vector<std::vector<int64_t>>& shapes) const {
  shapes.clear();
  // Only the first variant's shapes are read.
  const std::vector<std::vector<int64_t>>& modelShapes = mModelDescs.front().mInputShapes;
  for (size_t i = 0; i < modelShapes.size(); ++i) {
    const std::vector<int64_t>& s = modelShapes[i];
    if (s.size() < 3) {
      SPDLOG_ERROR("Model input[{}] shape ({}) has fewer than three dimensions.", i, fmt::join(s, ", "));
      // Cleared so a failure never leaves a partial list.
      shapes.clear();
      return StatusCode::Model_ShapeMismatched;
    }
    // The batch goes in front, and CHW moves s[2] ahead: s = {224, 224, 3} with batch 4 gives {4,
    // 3, 224, 224}, otherwise {4, 224, 224, 3}. Dimensions past the third are dropped.
    shapes.push_back(format == MemoryFormat::CHW ? std::vector<int64_t>{batch, s[2], s[0], s[1]}
                                                 : std::vector<int64_t>{batch, s[0], s[1], s[2]});
  }
  return StatusCode::OK;
}

}  // namespace vantorel
