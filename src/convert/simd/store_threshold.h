#pragma once

#include <cstddef>

namespace vantorel {

// Calls that move at least this many bytes, source and destination together,
// take streaming stores (where the level has them and the destination is
// aligned); smaller ones ordinary stores, so a result that fits the cache
// beside its source stays there for whoever reads it next. The value is the
// last-level cache size per core, read once at the first call
// (kFallbackStreamingStoreThreshold when the system does not say).
size_t streamingStoreThreshold();

// Wider than every level's stream alignment and smaller than any last-level cache in use.
constexpr size_t kFallbackStreamingStoreThreshold = size_t{4} << 20;

// The threshold from the cache sizes the system reports: the last level's
// bytes over the cores online; `fallback` when either is unknown (<= 0).
size_t streamingStoreThresholdFrom(long lastLevelCacheBytes, long coresOnline);

// Replaces the threshold for the rest of the process and returns the one before;
// tests use it to cross the threshold with small buffers.
size_t setStreamingStoreThreshold(size_t bytes);

// True when a call that moves `bytes` bytes is large enough to stream. Out of
// line: the level files call it, and an inline copy compiled with one level's
// instruction set could be the one every caller links to.
bool wantsStreamingStores(size_t bytes);

}  // namespace vantorel
