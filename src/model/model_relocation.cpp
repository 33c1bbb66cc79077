// The model's relocation entry points at launch.

#include "model/model_impl.h"
#include "model/relocation/relocation.h"

namespace vantorel {

bool ModelImpl::relocateModel(const std::map<uint64_t, uint64_t>& blockMapping) {
  return relocation::relocateLaunchedModel(*this, blockMapping);
}

bool ModelImpl::relocateOldModel(const std::map<uint64_t, uint64_t>& blockMapping) {
  return relocation::relocateSingleBlockModel(*this, blockMapping);
}

}  // namespace vantorel
