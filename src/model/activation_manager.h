#pragma once

// Activation slots: copies of a model's intermediate NPU memory at different
// offsets, so that several requests can be in flight at once. The manager
// decides the activation mode from the model file, computes the offset of every
// bundle in every slot, and lends slots to NPU tasks.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "nqruntime/status_code.h"
#include "zft/zft.h"

namespace vantorel {

namespace hwprof {
class HardwareDescription;
}

// Bundles whose activation blocks are laid out together, one copy per slot.
struct OffsetGroup {
  // Distance in bytes between the copies of the group's memory for consecutive slots.
  uint64_t stride = 0;
  // Bundle positions, ascending.
  std::vector<int32_t> bundles;
  // The group's activation blocks by start address.
  std::map<uint64_t, zft::RelocationBlock> blocks;
  // 0: the input addresses of its bundles; 1: the output addresses; 2: both.
  uint8_t kind = 0;
};

class ActivationManager;

// Owns one lent slot and gives it back exactly once: when destroyed, reset or
// assigned over. Move-only; a guard holding -1 (none) releases nothing.
class ActivationSlotGuard {
 public:
  ActivationSlotGuard() = default;
  // Adopts `slot`, which `manager` lent.
  ActivationSlotGuard(ActivationManager& manager, int32_t slot) : mManager(&manager), mSlot(slot) {}
  ~ActivationSlotGuard() { reset(); }
  ActivationSlotGuard(const ActivationSlotGuard&) = delete;
  ActivationSlotGuard& operator=(const ActivationSlotGuard&) = delete;
  ActivationSlotGuard(ActivationSlotGuard&& other) noexcept
      : mManager(other.mManager), mSlot(other.mSlot) {
    other.mManager = nullptr;
    other.mSlot = -1;
  }
  ActivationSlotGuard& operator=(ActivationSlotGuard&& other) noexcept;

  int32_t slot() const { return mSlot; }
  bool holdsSlot() const { return mManager != nullptr && mSlot >= 0; }
  // Gives the slot back now.
  void reset();

 private:
  ActivationManager* mManager = nullptr;
  int32_t mSlot = -1;
};

class ActivationManager {
 public:
  // One slot, mode 0, no tables.
  ActivationManager();
  ActivationManager(const ActivationManager&) = delete;
  ActivationManager& operator=(const ActivationManager&) = delete;

  // Decides the mode, the slot count and the offset tables. Runs once, on the
  // creating thread, before any slot is lent. `configSlots` is the smallest
  // activation-slot count of the model's configurations.
  StatusCode initialize(const zft::ZFT& zft, bool relocatable, int32_t configSlots,
                        const hwprof::HardwareDescription& hardware);

  // Groups the bundles of a relocatable model by the activation blocks they
  // share (union-find over block starts). False after one error line when a
  // designation lies outside every block or in a block that holds no activations.
  bool buildOffsetGroups(const zft::ZFT& zft, std::vector<OffsetGroup>& groups);

  // The lowest free slot, marked in use; blocks while every slot is in use.
  // -1 once the manager is closed, also for threads already waiting.
  int32_t acquire();
  // acquire() wrapped in a guard that gives the slot back.
  ActivationSlotGuard acquireSlot();
  // Gives a slot back and wakes one waiter. An index outside the slots is
  // logged and changes nothing.
  void release(int32_t slot);

  // Makes acquire() return -1 until reopen(); wakes every waiter. Slots in
  // use stay in use until released.
  void close();
  void reopen();
  // Number of slots lent and not yet given back.
  int32_t slotsInUse() const;

  // The offset added to the activation addresses of `bundle` in `slot`; in
  // mode 2 to its input or output addresses. Out-of-range indices are logged
  // and give 0.
  uint64_t getActivationOffset(int32_t bundle, int32_t slot, bool isInput) const;

  int32_t getNumSlots() const { return mNumSlots; }
  // 0: one activation area; 1 and 2: multi-activation.
  uint8_t getMode() const { return mMode; }
  bool hasSharedGroup() const { return mHasSharedGroup; }
  const std::vector<OffsetGroup>& getOffsetGroups() const { return mOffsetGroups; }

 private:
  // Sets the lowest clear flag; -1 when every slot is in use.
  int32_t tryTakeSlot();
  void resetSlots(int32_t slots);

  int32_t mNumSlots = 1;
  std::vector<std::vector<uint64_t>> mOffsets;
  std::vector<std::vector<uint64_t>> mInputOffsets;
  std::vector<std::vector<uint64_t>> mOutputOffsets;
  // Waiting threads sleep on mSlotFreed under mMutex. Taking and giving back
  // a free slot only touches the flags: a release takes the mutex only when
  // a thread waits, and a waiter counts itself before its last look at the
  // flags, so no wake-up is lost.
  std::mutex mMutex;
  std::condition_variable mSlotFreed;
  // One in-use flag per slot, 64 to a word.
  std::unique_ptr<std::atomic<uint64_t>[]> mSlotInUse;
  size_t mSlotWords = 0;
  std::atomic<int32_t> mWaiters{0};
  std::atomic<bool> mClosed{false};
  std::vector<OffsetGroup> mOffsetGroups;
  uint8_t mMode = 0;
  bool mHasSharedGroup = false;
};

// Per bundle [0] (one area), or [0, offset] with multi-activation: slot 1
// moves each bundle's activations past the program sections and the bundles
// before it. Empty after one error line when the layout cannot be placed.
std::vector<std::vector<uint64_t>> calcActivationOffsets(const std::vector<zft::Bundle>& bundles, bool multiActivation,
                                                         const hwprof::HardwareDescription& hardware);

// The offset group whose slot areas hold each activation block, by block
// start: the last group that lists it, where the expanded layout enters it
// last. The input and the output group of one bundle may list the same block;
// it is one block all the same, with one copy per slot, and both sides of the
// bundle find that copy by the holder's stride.
std::map<uint64_t, size_t> slotAreaHolders(const std::vector<OffsetGroup>& groups);

// Offsets 0, stride, 2 x stride, ... per group, into the input and output
// tables, the stride being that of the group whose slot areas hold the group's
// blocks (slotAreaHolders). A group whose blocks lie in areas of different
// strides has no one offset per slot: refused with one error line when there
// is more than one slot.
StatusCode calcRelocatedActivationOffsets(const std::vector<OffsetGroup>& groups, size_t bundleCount, int32_t slots,
                                          std::vector<std::vector<uint64_t>>& inputOffsets,
                                          std::vector<std::vector<uint64_t>>& outputOffsets);

// Follows parents from i to an element that is its own parent.
int32_t findRoot(const std::vector<int32_t>& parents, int32_t i);

// The block with the greatest start not above `address`, when the address lies inside it.
bool findBlock(const std::map<uint64_t, zft::RelocationBlock>& blockMap, uint64_t address,
               zft::RelocationBlock& block);

}  // namespace vantorel
