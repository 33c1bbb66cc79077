/*
 * Turns a cache designation into a CacheRecord and names it by the 64-bit FNV-1a hash of its name,
 * written as 16 hexadecimal digits.
 */
#include "model/cache_record.h"

#include <fmt/format.h>

namespace vantorel {

uint64_t fnv1a64(const std::string& bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Zero padding keeps every hash at 16 digits: a hash of 0xab gives 00000000000000ab.
std::string makeLayerHash(const std::string& name) { return fmt::format("{:016x}", fnv1a64(name)); }

CacheRecord makeCacheRecord(const zft::CacheDesignation& designation) {
  CacheRecord record;
  record.cache_type = static_cast<CacheType>(designation.cache_type);
  record.name = designation.name;
  record.layer_hash = makeLayerHash(designation.name);
  record.size = designation.size;
  record.num_batches = designation.batches.size();
  record.batches = designation.batches;
  return record;
}

}  // namespace vantorel
