// The model's relocation entry points at launch; the steps are in
// "model/relocation/launch_relocation.h" and "model/relocation/single_block.h".

#include "model/model_impl.h"
#include "model/relocation/launch_relocation.h"
#include "model/relocation/single_block.h"

namespace vantorel {

bool ModelImpl::relocateModel(const std::map<uint64_t, uint64_t>& blockMapping) {
  return relocation::relocateLaunchedModel(*this, blockMapping);
}

bool ModelImpl::relocateOldModel(const std::map<uint64_t, uint64_t>& blockMapping) {
  return relocation::relocateSingleBlockModel(*this, blockMapping);
}

}  // namespace vantorel
