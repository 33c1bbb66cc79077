/*
 * A RecordingDriver that acts like a small device. Transfers outside backed model blocks fall
 * through to sparse_ instead of failing. Core locks wait until a requested core is free, and
 * posted runs go through an optional run hook before their cores are marked Done for waitCore.
 * mutex_ guards the blocks and injected failures, and state_mutex_ guards holders, run states,
 * hooks, freed ranges and counters; the two are never held together. state_cv_ wakes lock waiters
 * and waitCore. Counters tally accesses to freed blocks, IMEM and RMEM writes, stray unlocks,
 * posts on unlocked cores and overlapping runs.
 */
#include "nq_test/small_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

namespace nq_test {

using vantorel::CoreId;
using vantorel::CoreMode;
using vantorel::Core;
using vantorel::StatusCode;

namespace {

// Spans of the regions counted as IMEM and RMEM writes, from each core's base.
constexpr uint64_t kImemSpan = 4ull << 20;
constexpr uint64_t kRmemSpan = 64ull << 10;

bool sameCluster(CoreId a, CoreId b) { return a.cluster == b.cluster; }

// Ranges are half-open: end itself is outside.
bool inside(const std::vector<std::pair<uint64_t, uint64_t>>& regions, uint64_t address) {
  for (const auto& [start, end] : regions) {
    if (address >= start && address < end) return true;
  }
  return false;
}

}  // namespace

SmallDevice::SmallDevice(const vantorel::hwprof::HardwareDescription& hardware) {
  for (const int cluster : hardware.getClusterIds()) {
    const auto& description = hardware.getCluster(cluster);
    for (const int core : description.getCoreIds()) {
      const auto& c = description.getCore(core);
      const CoreId id{static_cast<vantorel::Cluster>(cluster), static_cast<Core>(core)};
      // Every core's entries exist from the start: a lock changes them without allocating.
      holders_[id] = Holder::None;
      last_stamp_[id] = 0;
      runs_[id] = RunState::Idle;
      // A region address of 0 is taken to mean the core has no such region.
      if (const uint64_t imem = c.getRegionAddress(vantorel::hwprof::IMEM); imem != 0) {
        imem_.emplace_back(imem, imem + kImemSpan);
      }
      if (const uint64_t rmem = c.getRegionAddress(vantorel::hwprof::RMEM); rmem != 0) {
        rmem_.emplace_back(rmem, rmem + kRmemSpan);
      }
    }
  }
}

void SmallDevice::setRunHook(RunHook hook) {
  std::lock_guard lock(state_mutex_);
  hook_ = std::move(hook);
}

void SmallDevice::setReadHook(ReadHook hook) {
  std::lock_guard lock(state_mutex_);
  readHook_ = std::move(hook);
}

// A zero-length access is treated as one byte. Each access adds at most 1, however many freed
// ranges it touches: with [0x1000, 0x1100) freed, an access at 0x10F0 of length 0x20 counts once.
void SmallDevice::countFreedAccess(uint64_t address, uint64_t length) {
  std::lock_guard lock(state_mutex_);
  const uint64_t end = address + std::max<uint64_t>(length, 1);
  for (const auto& [start, stop] : freed_) {
    if (address < stop && start < end) {
      ++counters_.freedBlockTransfers;
      return;
    }
  }
}

// The size is read before the base free erases the block. A size of 0 means no block was found,
// since every placed block has size at least 1.
StatusCode SmallDevice::freeModelMemory(uint64_t address) {
  uint64_t size = 0;
  {
    std::lock_guard lock(mutex_);
    const auto block = blocks_.find(address);
    if (block != blocks_.end()) size = block->second.size;
  }
  const StatusCode status = RecordingDriver::freeModelMemory(address);
  if (status == StatusCode::OK && size != 0) {
    std::lock_guard lock(state_mutex_);
    // Observation only: a range it has no memory for is left out.
    try {
      freed_.emplace_back(address, address + size);
    } catch (const std::bad_alloc&) {
    }
  }
  return status;
}

// Used by run hooks: no injected failure and no log entry. Ranges outside a backed block, unbacked
// blocks included, go to sparse_.
void SmallDevice::readDevice(uint64_t address, void* destination, uint64_t length) {
  countFreedAccess(address, length);
  {
    std::lock_guard lock(mutex_);
    if (const uint8_t* bytes = find(address, length)) {
      if (length > 0) std::memcpy(destination, bytes, length);
      return;
    }
  }
  sparse_.read(address, destination, length);
}

void SmallDevice::writeDevice(uint64_t address, const void* source, uint64_t length) {
  countFreedAccess(address, length);
  {
    std::lock_guard lock(mutex_);
    if (uint8_t* bytes = find(address, length)) {
      if (length > 0) std::memcpy(bytes, source, length);
      return;
    }
  }
  sparse_.write(address, source, length);
}

uint32_t SmallDevice::readWord(uint64_t address) {
  uint32_t word = 0;
  // Reads 4 bytes in host byte order; the word stays 0 only where the read leaves it untouched.
  readDevice(address, &word, sizeof word);
  return word;
}

void SmallDevice::countRegionWrite(uint64_t address) {
  std::lock_guard lock(state_mutex_);
  // An address inside both kinds of region counts in both.
  if (inside(imem_, address)) ++counters_.imemWrites;
  if (inside(rmem_, address)) ++counters_.rmemWrites;
}

// Unlike the base, a write that misses every backed block still succeeds in full through sparse_;
// only an injected failure gives a short count. Only the start address is checked against IMEM and
// RMEM.
uint64_t SmallDevice::writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, const void* source) {
  countFreedAccess(base + offset, length);
  uint64_t moved = 0;
  bool done = false;
  {
    std::lock_guard lock(mutex_);
    if (failsNow(Op::Write, &moved)) {
      done = true;
    } else if (uint8_t* bytes = find(base + offset, length)) {
      if (length > 0) std::memcpy(bytes, source, length);
      moved = length;
      done = true;
    }
  }
  if (!done) {
    sparse_.write(base + offset, source, length);
    moved = length;
  }
  if (moved == length) countRegionWrite(base + offset);
  record(Op::Write, base, offset, length, moved);
  return moved;
}

uint64_t SmallDevice::readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, void* destination) {
  ReadHook hook;
  {
    std::lock_guard lock(state_mutex_);
    hook = readHook_;
  }
  // Runs with no lock held, before the transfer and with the absolute address, so it can change
  // the memory this read then returns.
  if (hook) hook(base + offset, length);
  countFreedAccess(base + offset, length);
  uint64_t moved = 0;
  bool done = false;
  {
    std::lock_guard lock(mutex_);
    if (failsNow(Op::Read, &moved)) {
      done = true;
    } else if (const uint8_t* bytes = find(base + offset, length)) {
      if (length > 0) std::memcpy(destination, bytes, length);
      moved = length;
      done = true;
    }
  }
  if (!done) {
    sparse_.read(base + offset, destination, length);
    moved = length;
  }
  record(Op::Read, base, offset, length, moved);
  return moved;
}

// Callers hold state_mutex_. A held core blocks itself and, in the same cluster, any pairing with
// a GlobalCore: with Cluster0 Core1 held, Core1 and the Cluster0 GlobalCore are busy, but Core2 is
// free. A core not in holders_ is never free.
bool SmallDevice::isFree(CoreId core) const {
  for (const auto& [id, holder] : holders_) {
    if (holder == Holder::None || !sameCluster(id, core)) continue;
    if (id == core || id.core == Core::GlobalCore || core.core == Core::GlobalCore) return false;
  }
  return holders_.count(core) != 0;
}

// True when the core itself or its cluster's GlobalCore is locked by the runtime, not by
// holdOutside.
bool SmallDevice::heldByRuntime(CoreId core) const {
  const auto held = [&](CoreId id) {
    const auto it = holders_.find(id);
    return it != holders_.end() && it->second == Holder::Runtime;
  };
  return held(core) || held(CoreId{core.cluster, Core::GlobalCore});
}

// Each grant takes the next stamp, and previous receives the core's last stamp, 0 if it was never
// granted. Granting A, then B, then A gives stamps 1, 2, 3, with A's previous 1 on the third.
uint64_t SmallDevice::grant(CoreId core, Holder holder, uint64_t* previous) {
  holders_[core] = holder;
  if (previous != nullptr) *previous = last_stamp_[core];
  last_stamp_[core] = ++stamp_;
  return stamp_;
}

StatusCode SmallDevice::lockCore(const std::vector<CoreId>& requested, CoreId* locked, CoreMode mode,
                                 uint64_t* previous, uint64_t* sequence) {
  // Single mode locks local cores; the other modes lock whole clusters,
  // reported as their GlobalCores.
  std::vector<CoreId> candidates;
  for (const CoreId& c : requested) {
    // In other modes, Core0 and Core2 of one cluster both become that cluster's GlobalCore and are
    // kept once.
    const CoreId lockable = mode == CoreMode::Single ? c : CoreId{c.cluster, Core::GlobalCore};
    if (mode == CoreMode::Single && c.core == Core::GlobalCore) continue;
    if (std::find(candidates.begin(), candidates.end(), lockable) == candidates.end()) candidates.push_back(lockable);
  }
  {
    std::lock_guard lock(mutex_);
    if (failsNow(Op::LockCore)) {
      // record takes only the log's lock, so it can run here under mutex_.
      record(Op::LockCore, 0, 0, candidates.size(), StatusCode::Driver_FailedToLockCore);
      return StatusCode::Driver_FailedToLockCore;
    }
  }
  bool known = false;
  {
    std::unique_lock lock(state_mutex_);
    // If no candidate is a known core, the call fails at once. Otherwise it waits, with no
    // timeout, and takes the first candidate in order that is free.
    for (const CoreId& c : candidates) known = known || holders_.count(c) != 0;
    if (known) {
      CoreId chosen;
      state_cv_.wait(lock, [&] {
        for (const CoreId& c : candidates) {
          if (isFree(c)) {
            chosen = c;
            return true;
          }
        }
        return false;
      });
      *locked = chosen;
      const uint64_t stamp = grant(chosen, Holder::Runtime, previous);
      if (sequence != nullptr) *sequence = stamp;
    }
  }
  const StatusCode status = known ? StatusCode::OK : StatusCode::Driver_FailedToLockCore;
  record(Op::LockCore, 0, 0, candidates.size(), status);
  return status;
}

// An injected failure still releases the core; only the returned status reports failure. An unlock
// of a core not held by the runtime is counted as stray and still resets its run state.
StatusCode SmallDevice::unlockCore(CoreId core, CoreMode) {
  bool fails = false;
  {
    std::lock_guard lock(mutex_);
    fails = failsNow(Op::UnlockCore);
  }
  {
    std::lock_guard lock(state_mutex_);
    const auto it = holders_.find(core);
    if (it == holders_.end() || it->second != Holder::Runtime) {
      ++counters_.strayUnlocks;
    } else {
      it->second = Holder::None;
    }
    // The next holder finds the core idle, also after a run that never completed.
    runs_[core] = RunState::Idle;
  }
  state_cv_.notify_all();
  const StatusCode status = fails ? StatusCode::Driver_FailedToUnlockCore : StatusCode::OK;
  record(Op::UnlockCore, 0, 0, 0, status);
  return status;
}

// While held this way, runtime lockCore calls on the core wait, and an unlockCore for it counts as
// stray. releaseOutside clears the hold whoever had it.
void SmallDevice::holdOutside(CoreId core) {
  std::unique_lock lock(state_mutex_);
  state_cv_.wait(lock, [&] { return isFree(core); });
  grant(core, Holder::Outside, nullptr);
}

void SmallDevice::releaseOutside(CoreId core) {
  {
    std::lock_guard lock(state_mutex_);
    holders_[core] = Holder::None;
  }
  state_cv_.notify_all();
}

// An injected failure means the run never completes, so its cores stay Running until an unlock.
// The hook is called with no lock held, so it can use readDevice and writeDevice.
StatusCode SmallDevice::start(const std::vector<CoreId>& cores, std::optional<uint32_t> value, Op op) {
  bool neverDone = false;
  {
    std::lock_guard lock(mutex_);
    neverDone = failsNow(op);
  }
  RunHook hook;
  {
    std::lock_guard lock(state_mutex_);
    for (const CoreId& core : cores) {
      // A post counts against a core unless the runtime holds it directly or through its cluster's
      // GlobalCore.
      if (!heldByRuntime(core)) ++counters_.postOnUnlockedCore;
      RunState& run = runs_[core];
      if (run != RunState::Idle) ++counters_.overlappingRuns;
      run = RunState::Running;
    }
    hook = hook_;
  }
  if (!neverDone && hook) hook(Run{cores, value}, *this);
  if (!neverDone) {
    {
      std::lock_guard lock(state_mutex_);
      for (const CoreId& core : cores) runs_[core] = RunState::Done;
    }
    state_cv_.notify_all();
  }
  record(op, value.value_or(0), 0, cores.size(), StatusCode::OK);
  return StatusCode::OK;
}

StatusCode SmallDevice::postInfer(const std::vector<CoreId>& cores) { return start(cores, std::nullopt, Op::PostInfer); }

StatusCode SmallDevice::postInferWithStart(const std::vector<CoreId>& cores, uint32_t value) {
  return start(cores, value, Op::PostInferWithStart);
}

bool SmallDevice::waitCore(CoreId core, uint64_t timeoutNs, uint64_t statusRegister) {
  bool done = false;
  {
    std::unique_lock lock(state_mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeoutNs);
    // On success the core goes back to Idle, so a second wait for the same run times out.
    done = state_cv_.wait_until(lock, deadline, [&] { return runs_[core] == RunState::Done; });
    // A run that never completes stays started: the core is stuck until reset.
    if (done) runs_[core] = RunState::Idle;
  }
  record(Op::WaitCore, statusRegister, 0, 0, uint64_t{done ? 1u : 0u});
  return done;
}

SmallDevice::Counters SmallDevice::counters() const {
  std::lock_guard lock(state_mutex_);
  return counters_;
}

size_t SmallDevice::lockedCores() const {
  std::lock_guard lock(state_mutex_);
  size_t count = 0;
  // Only runtime locks are counted; holds taken by holdOutside are not.
  for (const auto& [id, holder] : holders_) count += holder == Holder::Runtime ? 1 : 0;
  return count;
}

}  // namespace nq_test
