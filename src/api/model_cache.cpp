// The KV-cache members of Model: each forwards to the model behind it, and
// fails alone with BadAlloc where memory runs out.
#include <new>
#include <type_traits>

#include "api/model_access.h"
#include "inference/task/request_exit_guard.h"
#include "model/model_impl.h"
#include "nqruntime/model.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// `call()`'s result, or `failed` with `status` BadAlloc (and one line naming
// `member`) when memory runs out in it.
template <typename Call, typename Result = std::invoke_result_t<Call>>
Result valueOnBadAlloc(const char* member, StatusCode& status, Call&& call, Result failed = Result()) {
  try {
    // call may already write status itself through a captured sc. A bad_alloc thrown out of it
    // overwrites that status with BadAlloc.
    return call();
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("{} ran out of memory.", member);
    status = StatusCode::BadAlloc;
    // failed defaults to a value-initialized Result, so the vector-returning members give an empty
    // vector. The cache-tail members pass cache_size instead.
    return failed;
  }
}

}  // namespace

std::vector<std::vector<int8_t>> Model::dumpCacheMemory(StatusCode& sc) {
  // alive refuses a Model that reports inherited(), so such a Model cannot read the cache through
  // this member.
  ModelImpl* impl = alive(*this, "dumpCacheMemory");
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return {};
  }
  // This overload always dumps cache 0. impl writes sc through the same reference that
  // valueOnBadAlloc may overwrite.
  return valueOnBadAlloc("Model::dumpCacheMemory", sc, [&] { return impl->dumpCacheMemory(0, sc); });
}

std::vector<std::vector<int8_t>> Model::dumpCacheMemory(int cache_id, StatusCode& sc) {
  ModelImpl* impl = alive(*this, "dumpCacheMemory");
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return {};
  }
  // Same as the overload above, with the cache chosen by cache_id.
  return valueOnBadAlloc("Model::dumpCacheMemory", sc, [&] { return impl->dumpCacheMemory(cache_id, sc); });
}

StatusCode Model::dumpCacheMemory(std::vector<std::vector<int8_t>>& bufs, int cache_id) {
  ModelImpl* impl = alive(*this, "dumpCacheMemory");
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  // Fills the caller's bufs and returns only a status. statusOnBadAlloc guards the call here
  // because there is no value to fall back to.
  return statusOnBadAlloc("Model::dumpCacheMemory", [&] { return impl->dumpCacheMemory(bufs, cache_id); });
}

StatusCode Model::dumpCacheMemory(const std::string& directory, int cache_id) {
  ModelImpl* impl = alive(*this, "dumpCacheMemory");
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  return statusOnBadAlloc("Model::dumpCacheMemory", [&] { return impl->dumpCacheMemory(directory, cache_id); });
}

// Returns a single vector<int8_t> for layer_hash. On refusal or allocation failure the result is
// empty and sc says why.
std::vector<int8_t> Model::dumpCacheMemoryByLayerHash(const std::string& layer_hash, StatusCode& sc, int cache_id) {
  ModelImpl* impl = alive(*this, "dumpCacheMemoryByLayerHash");
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return {};
  }
  return valueOnBadAlloc("Model::dumpCacheMemoryByLayerHash", sc,
                         [&] { return impl->dumpCacheMemoryByLayerHash(layer_hash, sc, cache_id); });
}

StatusCode Model::dumpCacheMemoryByLayerHash(std::vector<int8_t>& buf, const std::string& layer_hash, int cache_id) {
  ModelImpl* impl = alive(*this, "dumpCacheMemoryByLayerHash");
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  return statusOnBadAlloc("Model::dumpCacheMemoryByLayerHash",
                          [&] { return impl->dumpCacheMemoryByLayerHash(buf, layer_hash, cache_id); });
}

// Same contract as the layer-hash lookup, but keyed by name.
std::vector<int8_t> Model::dumpCacheMemoryByName(const std::string& name, StatusCode& sc, int cache_id) {
  ModelImpl* impl = alive(*this, "dumpCacheMemoryByName");
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return {};
  }
  return valueOnBadAlloc("Model::dumpCacheMemoryByName", sc,
                         [&] { return impl->dumpCacheMemoryByName(name, sc, cache_id); });
}

StatusCode Model::dumpCacheMemoryByName(std::vector<int8_t>& buf, const std::string& name, int cache_id) {
  ModelImpl* impl = alive(*this, "dumpCacheMemoryByName");
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  return statusOnBadAlloc("Model::dumpCacheMemoryByName",
                          [&] { return impl->dumpCacheMemoryByName(buf, name, cache_id); });
}

// Loading needs a live model just as dumping does. ModelImpl's status is passed through unless
// memory runs out.
StatusCode Model::loadCacheMemory(const std::string& directory, int cache_id) {
  ModelImpl* impl = alive(*this, "loadCacheMemory");
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  return statusOnBadAlloc("Model::loadCacheMemory", [&] { return impl->loadCacheMemory(directory, cache_id); });
}

StatusCode Model::loadCacheMemory(const std::vector<std::vector<int8_t>>& bufs, int cache_id) {
  ModelImpl* impl = alive(*this, "loadCacheMemory");
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  return statusOnBadAlloc("Model::loadCacheMemory", [&] { return impl->loadCacheMemory(bufs, cache_id); });
}

StatusCode Model::loadCacheMemoryByLayerHash(const std::vector<int8_t>& buf, const std::string& layer_hash,
                                             int cache_id) {
  ModelImpl* impl = alive(*this, "loadCacheMemoryByLayerHash");
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  return statusOnBadAlloc("Model::loadCacheMemoryByLayerHash",
                          [&] { return impl->loadCacheMemoryByLayerHash(buf, layer_hash, cache_id); });
}

StatusCode Model::loadCacheMemoryByName(const std::vector<int8_t>& buf, const std::string& name, int cache_id) {
  ModelImpl* impl = alive(*this, "loadCacheMemoryByName");
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  return statusOnBadAlloc("Model::loadCacheMemoryByName",
                          [&] { return impl->loadCacheMemoryByName(buf, name, cache_id); });
}

// On refusal or allocation failure cache_size comes back unchanged, so a caller that stores the
// result keeps its old size.
int Model::filterCacheTail(int cache_size, int tail_size, const std::vector<bool>& mask, StatusCode& sc) {
  ModelImpl* impl = alive(*this, "filterCacheTail");
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return cache_size;
  }
  // cache_size is passed as failed, replacing the value-initialized default of zero.
  return valueOnBadAlloc(
      "Model::filterCacheTail", sc, [&] { return impl->filterCacheTail(cache_size, tail_size, mask, sc); }, cache_size);
}

// Same fallback as filterCacheTail: the input cache_size is returned whenever the call does not
// complete.
int Model::moveCacheTail(int num_head, int num_tail, int cache_size, StatusCode& sc) {
  ModelImpl* impl = alive(*this, "moveCacheTail");
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return cache_size;
  }
  return valueOnBadAlloc(
      "Model::moveCacheTail", sc, [&] { return impl->moveCacheTail(num_head, num_tail, cache_size, sc); }, cache_size);
}

// A refused Model leaves the fixed tail untouched and reports Model_NotAlive.
StatusCode Model::resetFixedTailCacheMemory(int cache_id) {
  ModelImpl* impl = alive(*this, "resetFixedTailCacheMemory");
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  return statusOnBadAlloc("Model::resetFixedTailCacheMemory",
                          [&] { return impl->resetFixedTailCacheMemory(cache_id); });
}

}  // namespace vantorel
