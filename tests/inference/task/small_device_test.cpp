// The small device that the task-path tests run on: its locks, stamps, runs,
// memory and counters, which the other tests rely on.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "hwprof/hardware_description.h"
#include "nq_test/small_device.h"

namespace {

using namespace vantorel;
using Op = nq_test::RecordingDriver::Op;

// The function-local static is built once and shared by every test here.
const hwprof::HardwareDescription& orvix() {
  static const hwprof::HardwareDescription description("orvix-rb");
  return description;
}

constexpr CoreId kCore0{Cluster::Cluster0, Core::Core0};
constexpr CoreId kCore1{Cluster::Cluster0, Core::Core1};
constexpr CoreId kGlobal0{Cluster::Cluster0, Core::GlobalCore};
constexpr CoreId kGlobal1{Cluster::Cluster1, Core::GlobalCore};

// previous and stamp default to 0, so a field the lock call leaves unwritten reads 0.
struct Lock {
  StatusCode status;
  CoreId core;
  uint64_t previous = 0;
  uint64_t stamp = 0;
};

Lock lock(nq_test::SmallDevice& device, std::vector<CoreId> candidates, CoreMode mode = CoreMode::Single) {
  Lock result;
  result.status = device.lockCore(candidates, &result.core, mode, &result.previous, &result.stamp);
  return result;
}

TEST(SmallDevice, LocksByClusterWithStamps) {
  nq_test::SmallDevice device(orvix());
  const Lock first = lock(device, {kCore0});
  EXPECT_EQ(first.status, StatusCode::OK);
  EXPECT_EQ(first.core, kCore0);
  EXPECT_EQ(first.previous, 0u);
  // The very first lock of a core has no previous stamp (0) and takes stamp 1.
  EXPECT_EQ(first.stamp, 1u);
  // A held local core keeps its cluster's GlobalCore, not the other cluster's.
  const Lock other = lock(device, {kGlobal0, kGlobal1}, CoreMode::Multi);
  // Cluster0's GlobalCore is blocked by the held Core0, so Cluster1's is granted.
  EXPECT_EQ(other.core, kGlobal1);
  // Core0 is still held, so the next candidate, Core1, is chosen.
  EXPECT_EQ(lock(device, {kCore0, kCore1}).core, kCore1);

  // The waiter blocks on Cluster0's GlobalCore until both Core0 and Core1 are free. The two sleeps
  // check that it is still waiting after only Core0 is unlocked.
  std::atomic<bool> granted{false};
  std::thread waiter([&] {
    EXPECT_EQ(lock(device, {kGlobal0}, CoreMode::Multi).core, kGlobal0);
    granted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(granted);
  EXPECT_EQ(device.unlockCore(kCore0, CoreMode::Single), StatusCode::OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(granted);
  EXPECT_EQ(device.unlockCore(kCore1, CoreMode::Single), StatusCode::OK);
  waiter.join();
  EXPECT_TRUE(granted);
  // The two cores still locked are the two GlobalCores.
  EXPECT_EQ(device.lockedCores(), 2u);

  // Another process in between shows in the previous stamp.
  EXPECT_EQ(device.unlockCore(kGlobal0, CoreMode::Multi), StatusCode::OK);
  const Lock again = lock(device, {kCore0});
  // Core0's previous stamp is the one from its own earlier lock, first.stamp.
  EXPECT_EQ(again.previous, first.stamp);
  device.unlockCore(kCore0, CoreMode::Single);
  // An outside hold and release moves Core0's stamp, so the next lock sees a previous stamp one
  // below its own that differs from again.stamp.
  device.holdOutside(kCore0);
  device.releaseOutside(kCore0);
  const Lock after = lock(device, {kCore0});
  EXPECT_EQ(after.previous, after.stamp - 1);
  EXPECT_NE(after.previous, again.stamp);
  EXPECT_EQ(device.counters().strayUnlocks, 0u);
}

TEST(SmallDevice, RunsThroughTheHookAndCountsMisuse) {
  nq_test::SmallDevice device(orvix());
  std::vector<nq_test::SmallDevice::Run> runs;
  device.setRunHook([&](const nq_test::SmallDevice::Run& run, nq_test::SmallDevice& d) {
    runs.push_back(run);
    d.writeDevice(0x800000000, "done", 4);
  });
  lock(device, {kCore0});
  // The hook runs during the post, so runs already holds the Run with its start address.
  EXPECT_EQ(device.postInferWithStart({kCore0}, 0x3000), StatusCode::OK);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].start, 0x3000u);
  EXPECT_TRUE(device.waitCore(kCore0, 0, 0));
  EXPECT_EQ(device.readWord(0x800000000), 0x656e6f64u);  // "done"
  // A second wait finds nothing to wait for.
  EXPECT_FALSE(device.waitCore(kCore0, 1'000'000, 0));
  const auto counters = device.counters();
  EXPECT_EQ(counters.postOnUnlockedCore, 0u);
  EXPECT_EQ(counters.overlappingRuns, 0u);

  // A second post on busy Core0 counts as an overlapping run. The post on Core1, which was never
  // locked, counts as a post on an unlocked core, and unlocking Core1 counts as a stray unlock.
  device.postInfer({kCore0});
  device.postInfer({kCore0});
  device.postInfer({kCore1});
  device.unlockCore(kCore1, CoreMode::Single);
  EXPECT_EQ(device.counters().overlappingRuns, 1u);
  EXPECT_EQ(device.counters().postOnUnlockedCore, 1u);
  EXPECT_EQ(device.counters().strayUnlocks, 1u);
}

TEST(SmallDevice, InjectedFailuresAndRegionWrites) {
  nq_test::SmallDevice device(orvix());
  lock(device, {kCore0});
  // With the first post failing there is no run, so the wait lasts its whole 30'000'000 timeout,
  // measured here as at least 30 ms.
  device.failNth(Op::PostInfer, 1);
  device.postInfer({kCore0});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(device.waitCore(kCore0, 30'000'000, 0));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  device.unlockCore(kCore0, CoreMode::Single);
  EXPECT_EQ(lock(device, {kCore0}).status, StatusCode::OK);
  device.postInfer({kCore0});
  EXPECT_TRUE(device.waitCore(kCore0, 0, 0));
  EXPECT_EQ(device.counters().overlappingRuns, 0u);

  device.failNth(Op::LockCore, 1);
  CoreId locked;
  // Null previous and stamp pointers are accepted, and the injected failure comes back as
  // Driver_FailedToLockCore.
  EXPECT_EQ(device.lockCore({kCore1}, &locked, CoreMode::Single, nullptr, nullptr), StatusCode::Driver_FailedToLockCore);
  device.failNth(Op::UnlockCore, 1);
  EXPECT_EQ(device.unlockCore(kCore0, CoreMode::Single), StatusCode::Driver_FailedToUnlockCore);
  EXPECT_EQ(device.lockedCores(), 0u);

  const uint32_t word = 0x1234;
  EXPECT_EQ(device.writeMemoryBuffer(0x100c00000, 4, 4, &word), 4u);   // Core0's RMEM
  EXPECT_EQ(device.writeMemoryBuffer(0x110800000, 0, 4, &word), 4u);   // Core0 of Cluster1's IMEM
  // Offset 4 into the region at 0x100c00000 lands at 0x100c00004.
  EXPECT_EQ(device.readWord(0x100c00004), 0x1234u);
  EXPECT_EQ(device.counters().rmemWrites, 1u);
  EXPECT_EQ(device.counters().imemWrites, 1u);
  // The injected write failure makes the next write report 2 of its 4 bytes, and the short write
  // doesn't raise rmemWrites.
  device.failNth(Op::Write, 1, 2);
  EXPECT_EQ(device.writeMemoryBuffer(0x100c00000, 0, 4, &word), 2u);
  EXPECT_EQ(device.counters().rmemWrites, 1u);
}

}  // namespace
