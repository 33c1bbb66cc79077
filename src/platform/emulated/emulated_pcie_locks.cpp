// The core-lock arbiter: locks granted in arrival order, each reply naming
// the previous grant of its core, and releases that serve the waiting locks.

#include <algorithm>
#include <new>

#include "platform/emulated/emulated_pcie.h"
#include "platform/emulated/emulated_pcie_internal.h"

namespace vantorel::platform {

// Only grants of this file count. A core index splits back into cluster and bit, so core 7 is bit
// 2 of cluster 1's mask.
bool EmulatedPcieCard::heldBy(int core, uint64_t file) const {
  return std::any_of(grants_.begin(), grants_.end(), [&](const Grant& grant) {
    return grant.file == file && ((grant.masks[core / kBitsPerCluster] >> (core % kBitsPerCluster)) & 1);
  });
}

// On any result but Granted, the record is left untouched. On Granted it carries the granted
// masks, the new sequence in word16, and in word24 the sequence of the reported core's previous
// grant (0 if none since the last drop). Busy means a named core or cluster is held now; Refused
// means nothing usable was named.
EmulatedPcieCard::GrantResult EmulatedPcieCard::tryGrant(uint64_t file, PCIeRunRequest& record) {
  const std::array<uint8_t, 2> asked = {record.masks[0], record.masks[1]};
  if (!validMasks(asked)) return GrantResult::Refused;
  // Cores held by any file, not only the caller, block a grant.
  std::array<bool, kCores> held{};
  for (const Grant& grant : grants_) forEachCore(grant.masks, [&](int core) { held[core] = true; });
  const auto clusterFree = [&](int cluster) {
    for (int bit = 0; bit < kBitsPerCluster; ++bit) {
      if (held[coreIndex(cluster, bit)]) return false;
    }
    return true;
  };

  std::array<uint8_t, 2> granted{};
  int unit = -1;  // the core whose previous grant the reply reports; a group counts as its global core
  bool named = false;
  switch (record.modeOrStart & 7) {
    case kLockSingle:
      for (int cluster = 0; cluster < 2 && unit < 0; ++cluster) {
        // Single mode skips bit 4, the global core, and takes the first named core that is free. A
        // request naming only bit 4 leaves named false and is refused.
        for (int bit = 0; bit < kBitsPerCluster - 1 && unit < 0; ++bit) {
          if (((asked[cluster] >> bit) & 1) == 0) continue;
          named = true;
          if (!held[coreIndex(cluster, bit)]) {
            granted[cluster] = static_cast<uint8_t>(1u << bit);
            unit = coreIndex(cluster, bit);
          }
        }
      }
      break;
    case kLockCluster:
      // A cluster lock takes every core of the first named cluster that has none held, and reports
      // it as that cluster's global core.
      for (int cluster = 0; cluster < 2 && unit < 0; ++cluster) {
        if (asked[cluster] == 0) continue;
        named = true;
        if (clusterFree(cluster)) {
          granted[cluster] = kFullClusterMask;
          unit = coreIndex(cluster, kBitsPerCluster - 1);
        }
      }
      break;
    case kLockBoth:
      named = true;
      if (clusterFree(0) && clusterFree(1)) {
        granted = {kFullClusterMask, kFullClusterMask};
        unit = coreIndex(0, kBitsPerCluster - 1);
      }
      break;
    default:
      return GrantResult::Refused;
  }
  // Example: a single lock naming cores 0 and 1 while both are held is Busy and waits, while one
  // whose masks are all zero is Refused.
  if (unit < 0) return named ? GrantResult::Busy : GrantResult::Refused;

  const uint64_t sequence = sequence_ + 1;
  record.masks[0] = granted[0];
  record.masks[1] = granted[1];
  record.word16 = sequence;
  // Recorded first: a grant without room to record it changes nothing.
  grants_.push_back({file, granted, sequence});
  sequence_ = sequence;
  // Read before the loop below overwrites it with this grant's sequence.
  record.word24 = last_grant_[unit];
  forEachCore(granted, [&](int core) { last_grant_[core] = sequence; });
  return GrantResult::Granted;
}

void EmulatedPcieCard::lockCores(uint64_t file, const std::shared_ptr<IoRequest>& request) {
  auto record = *readRecord<PCIeRunRequest>(request->input());
  switch (tryGrant(file, record)) {
    case GrantResult::Granted:
      return replyRun(*request, record, true);
    case GrantResult::Refused:
      return replyRun(*request, record, false);
    case GrantResult::Busy:
      park(file, request, Parked::Lock);
      try {
        lock_queue_.push_back(request.get());
      } catch (const std::bad_alloc&) {
        pending_.erase(request.get());
        throw;
      }
      return;
  }
}

// A queued lock whose cores are still held keeps its place while later ones may be granted. The
// local shared pointer keeps the request alive after its pending entry is erased.
void EmulatedPcieCard::serveLockQueue() {
  for (auto it = lock_queue_.begin(); it != lock_queue_.end();) {
    const auto entry = pending_.find(*it);
    auto record = *readRecord<PCIeRunRequest>(entry->second.request->input());
    if (tryGrant(entry->second.file, record) != GrantResult::Granted) {
      ++it;
      continue;
    }
    const auto request = entry->second.request;
    pending_.erase(entry);
    it = lock_queue_.erase(it);
    replyRun(*request, record, true);
  }
}

void EmulatedPcieCard::unlockCores(uint64_t file, IoRequest& request) {
  const auto record = *readRecord<PCIeRunRequest>(request.input());
  // The grant that holds every named core goes whole: a lock of both clusters
  // may be given back naming one of them.
  const bool named = (record.masks[0] | record.masks[1]) != 0;
  const auto it = std::find_if(grants_.begin(), grants_.end(), [&](const Grant& grant) {
    return named && grant.file == file && (record.masks[0] & ~grant.masks[0]) == 0 &&
           (record.masks[1] & ~grant.masks[1]) == 0;
  });
  // Counted as a violation when no grant of this file covers the named cores, or when none were
  // named.
  if (it == grants_.end()) {
    ++violations_;
    return replyRun(request, record, false);
  }
  grants_.erase(it);
  replyRun(request, record, true);
  // The freed cores may serve locks waiting in the queue.
  serveLockQueue();
}

void EmulatedPcieCard::dropLocks() {
  Lock lock(mutex_);
  grants_.clear();
  // With the history reset, the next grant of each core reports 0 as its previous grant.
  last_grant_.fill(0);
  serveLockQueue();
}

}  // namespace vantorel::platform
