/*
 * Answers queries about a model's variants: a handle to one variant, the input scales of its first
 * NPU op, the output scales of its last NPU op, and a copy of the model's cache records. Each
 * variant query checks the index against mModelDescs first. An index out of range is logged and
 * gives a null handle or an empty vector.
 */
#include <memory>

#include "model/model_impl.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// Negative indices are rejected before the cast. With 3 variants, 0 to 2 pass while -1 and 3 fail.
bool isVariantIndex(int variantIndex, size_t variants) {
  return variantIndex >= 0 && static_cast<size_t>(variantIndex) < variants;
}

void logVariantOutOfRange(int variantIndex, size_t variants) {
  // The cast to int64_t keeps the upper bound at -1 when there are no variants, where size_t
  // arithmetic would wrap.
  SPDLOG_ERROR(
      "The specified model variant index ({}) is out of range. Please use a value between 0 and {} (inclusive).",
      variantIndex, static_cast<int64_t>(variants) - 1);
}

std::vector<Scale> scalesOf(const std::vector<Designation>& designations) {
  std::vector<Scale> scales;
  scales.reserve(designations.size());
  for (const Designation& designation : designations) scales.push_back(designation.scale);
  return scales;
}

}  // namespace

std::unique_ptr<ModelVariantHandle> ModelImpl::getModelVariantHandle(int variantIndex, StatusCode& status) const {
  if (!isVariantIndex(variantIndex, mModelDescs.size())) {
    logVariantOutOfRange(variantIndex, mModelDescs.size());
    status = StatusCode::Model_InvalidVariantIdx;
    return nullptr;
  }
  status = StatusCode::OK;
  // The constructor is private to the handle; make_unique cannot reach it.
  return std::unique_ptr<ModelVariantHandle>(new ModelVariantHandle(variantIndex, *this));
}

std::vector<Scale> ModelImpl::getInputScale(int variantIndex) const {
  if (!isVariantIndex(variantIndex, mModelDescs.size())) {
    logVariantOutOfRange(variantIndex, mModelDescs.size());
    return {};
  }
  // The op's bundleIndex selects its entry in mNPUOpDescs; at() throws std::out_of_range when that
  // index is past the end.
  const OpDesc* first = mModelDescs[static_cast<size_t>(variantIndex)].getFirstNPUOpDesc();
  return scalesOf(mNPUOpDescs.at(static_cast<size_t>(first->bundleIndex)).mInputDesignations);
}

std::vector<Scale> ModelImpl::getOutputScale(int variantIndex) const {
  if (!isVariantIndex(variantIndex, mModelDescs.size())) {
    logVariantOutOfRange(variantIndex, mModelDescs.size());
    return {};
  }
  const OpDesc* last = mModelDescs[static_cast<size_t>(variantIndex)].getLastNPUOpDesc();
  return scalesOf(mNPUOpDescs.at(static_cast<size_t>(last->bundleIndex)).mOutputDesignations);
}

std::vector<CacheInfo> ModelImpl::getCacheInfos() const {
  std::vector<CacheInfo> infos;
  infos.reserve(mCacheInfos.size());
  for (const CacheRecord& record : mCacheInfos) {
    // Copies each record field by field into the public CacheInfo.
    infos.push_back(CacheInfo{record.cache_type, record.name, record.layer_hash, record.size, record.num_batches});
  }
  return infos;
}

}  // namespace vantorel
