#include <mutex>

#include "model/model_impl.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

std::mutex gSeamMutex;
RelocationSeam gSeam;

bool relocateThroughSeam(ModelImpl& model, const std::map<uint64_t, uint64_t>& blockMapping, bool singleBlock) {
  RelocationSeam seam;
  {
    std::lock_guard lock(gSeamMutex);
    seam = gSeam;
  }
  if (seam) return seam(model, blockMapping, singleBlock);
  SPDLOG_ERROR("[RELOCATION] ZFT relocation failed.");
  return false;
}

}  // namespace

void setRelocationSeamForTesting(RelocationSeam seam) {
  std::lock_guard lock(gSeamMutex);
  gSeam = std::move(seam);
}

bool ModelImpl::relocateModel(const std::map<uint64_t, uint64_t>& blockMapping) {
  return relocateThroughSeam(*this, blockMapping, false);
}

bool ModelImpl::relocateOldModel(const std::map<uint64_t, uint64_t>& blockMapping) {
  return relocateThroughSeam(*this, blockMapping, true);
}

}  // namespace vantorel
