/*
 * Holds the process-wide streaming-store cutoff in one atomic, initialised on first use from the
 * last-level cache size (L3, or L2 when L3 is unknown) divided by the cores online. Relaxed loads
 * and exchanges suffice because only the value itself is shared.
 */
#include "convert/simd/store_threshold.h"

#include <unistd.h>

#include <atomic>

namespace vantorel {
namespace {

size_t systemThreshold() {
  long lastLevel = sysconf(_SC_LEVEL3_CACHE_SIZE);
  if (lastLevel <= 0) lastLevel = sysconf(_SC_LEVEL2_CACHE_SIZE);
  return streamingStoreThresholdFrom(lastLevel, sysconf(_SC_NPROCESSORS_ONLN));
}

std::atomic<size_t>& threshold() {
  static std::atomic<size_t> bytes{systemThreshold()};
  return bytes;
}

}  // namespace

size_t streamingStoreThresholdFrom(long lastLevelCacheBytes, long coresOnline) {
  if (lastLevelCacheBytes <= 0 || coresOnline <= 0) return kFallbackStreamingStoreThreshold;
  // Example: 32 MiB over 8 cores gives 4 MiB; a cache size smaller than the core count divides to
  // 0 and takes the fallback.
  const size_t perCore = static_cast<size_t>(lastLevelCacheBytes) / static_cast<size_t>(coresOnline);
  return perCore > 0 ? perCore : kFallbackStreamingStoreThreshold;
}

size_t streamingStoreThreshold() { return threshold().load(std::memory_order_relaxed); }

bool wantsStreamingStores(size_t bytes) { return bytes >= streamingStoreThreshold(); }

size_t setStreamingStoreThreshold(size_t bytes) { return threshold().exchange(bytes, std::memory_order_relaxed); }

}  // namespace vantorel
