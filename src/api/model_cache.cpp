// The KV-cache members of Model: each forwards to the model behind it.
#include "api/model_access.h"
#include "model/model_impl.h"
#include "nqruntime/model.h"

namespace vantorel {

std::vector<std::vector<int8_t>> Model::dumpCacheMemory(StatusCode& sc) {
  ModelImpl* impl = alive(*this, "dumpCacheMemory");
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return {};
  }
  return impl->dumpCacheMemory(0, sc);
}

std::vector<std::vector<int8_t>> Model::dumpCacheMemory(int cache_id, StatusCode& sc) {
  ModelImpl* impl = alive(*this, "dumpCacheMemory");
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return {};
  }
  return impl->dumpCacheMemory(cache_id, sc);
}

StatusCode Model::dumpCacheMemory(std::vector<std::vector<int8_t>>& bufs, int cache_id) {
  ModelImpl* impl = alive(*this, "dumpCacheMemory");
  return impl == nullptr ? StatusCode::Model_NotAlive : impl->dumpCacheMemory(bufs, cache_id);
}

StatusCode Model::dumpCacheMemory(const std::string& directory, int cache_id) {
  ModelImpl* impl = alive(*this, "dumpCacheMemory");
  return impl == nullptr ? StatusCode::Model_NotAlive : impl->dumpCacheMemory(directory, cache_id);
}

std::vector<int8_t> Model::dumpCacheMemoryByLayerHash(const std::string& layer_hash, StatusCode& sc, int cache_id) {
  ModelImpl* impl = alive(*this, "dumpCacheMemoryByLayerHash");
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return {};
  }
  return impl->dumpCacheMemoryByLayerHash(layer_hash, sc, cache_id);
}

StatusCode Model::dumpCacheMemoryByLayerHash(std::vector<int8_t>& buf, const std::string& layer_hash, int cache_id) {
  ModelImpl* impl = alive(*this, "dumpCacheMemoryByLayerHash");
  return impl == nullptr ? StatusCode::Model_NotAlive : impl->dumpCacheMemoryByLayerHash(buf, layer_hash, cache_id);
}

std::vector<int8_t> Model::dumpCacheMemoryByName(const std::string& name, StatusCode& sc, int cache_id) {
  ModelImpl* impl = alive(*this, "dumpCacheMemoryByName");
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return {};
  }
  return impl->dumpCacheMemoryByName(name, sc, cache_id);
}

StatusCode Model::dumpCacheMemoryByName(std::vector<int8_t>& buf, const std::string& name, int cache_id) {
  ModelImpl* impl = alive(*this, "dumpCacheMemoryByName");
  return impl == nullptr ? StatusCode::Model_NotAlive : impl->dumpCacheMemoryByName(buf, name, cache_id);
}

StatusCode Model::loadCacheMemory(const std::string& directory, int cache_id) {
  ModelImpl* impl = alive(*this, "loadCacheMemory");
  return impl == nullptr ? StatusCode::Model_NotAlive : impl->loadCacheMemory(directory, cache_id);
}

StatusCode Model::loadCacheMemory(const std::vector<std::vector<int8_t>>& bufs, int cache_id) {
  ModelImpl* impl = alive(*this, "loadCacheMemory");
  return impl == nullptr ? StatusCode::Model_NotAlive : impl->loadCacheMemory(bufs, cache_id);
}

StatusCode Model::loadCacheMemoryByLayerHash(const std::vector<int8_t>& buf, const std::string& layer_hash,
                                             int cache_id) {
  ModelImpl* impl = alive(*this, "loadCacheMemoryByLayerHash");
  return impl == nullptr ? StatusCode::Model_NotAlive : impl->loadCacheMemoryByLayerHash(buf, layer_hash, cache_id);
}

StatusCode Model::loadCacheMemoryByName(const std::vector<int8_t>& buf, const std::string& name, int cache_id) {
  ModelImpl* impl = alive(*this, "loadCacheMemoryByName");
  return impl == nullptr ? StatusCode::Model_NotAlive : impl->loadCacheMemoryByName(buf, name, cache_id);
}

int Model::filterCacheTail(int cache_size, int tail_size, const std::vector<bool>& mask, StatusCode& sc) {
  ModelImpl* impl = alive(*this, "filterCacheTail");
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return cache_size;
  }
  return impl->filterCacheTail(cache_size, tail_size, mask, sc);
}

int Model::moveCacheTail(int num_head, int num_tail, int cache_size, StatusCode& sc) {
  ModelImpl* impl = alive(*this, "moveCacheTail");
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return cache_size;
  }
  return impl->moveCacheTail(num_head, num_tail, cache_size, sc);
}

StatusCode Model::resetFixedTailCacheMemory(int cache_id) {
  ModelImpl* impl = alive(*this, "resetFixedTailCacheMemory");
  return impl == nullptr ? StatusCode::Model_NotAlive : impl->resetFixedTailCacheMemory(cache_id);
}

}  // namespace vantorel
