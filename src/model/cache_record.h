#pragma once

// The record a model keeps for each KV cache of its NPU bundles, and the layer
// hash that names a cache in files and lookups.

#include <cstdint>
#include <string>
#include <vector>

#include "nqruntime/types.h"
#include "zft/zft.h"

namespace vantorel {

struct CacheRecord {
  CacheType cache_type = CacheType::Default;
  std::string name;
  std::string layer_hash;
  // Bytes of one batch slot's cache area.
  uint64_t size = 0;
  uint64_t num_batches = 0;
  // Entry i places batch slot (cache id) i on the NPU's cores.
  std::vector<zft::CacheBatch> batches;
};

// 64-bit FNV-1a of the name as 16 lower-case hexadecimal digits.
std::string makeLayerHash(const std::string& name);

// 64-bit FNV-1a of the bytes (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
uint64_t fnv1a64(const std::string& bytes);

// The record of one cache designation.
CacheRecord makeCacheRecord(const zft::CacheDesignation& designation);

}  // namespace vantorel
