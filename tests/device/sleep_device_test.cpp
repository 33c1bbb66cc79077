/*
 * Exercises SleepDevice, a simulated device whose runs take a sampled inference time, through its
 * public calls. The tests cover run state as seen by waitCore, model memory placed by a bump
 * address or at a wanted address, host mappings over that memory, and transfer buffers keyed by
 * exact address. They also cover core locking and the fixed answers of the driver made by create.
 * Each test builds its own device, so no run state, allocation or lock carries over between tests.
 */
#include "device/sleep_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nq_test/log_capture.h"
#include "platform/clock.h"

namespace vantorel {
namespace {

// Addresses handed out by the bump allocator start here, so the tests check placements as offsets
// from it.
constexpr uint64_t kBase = SleepDevice::kFirstModelAddress;
// Passed as the register argument to every waitCore call in this file; only the boolean result is
// checked.
constexpr uint64_t kStatusRegister = 0x1000;
// One second in nanoseconds, far above the 1000 mean used by most devices, so a wait with it
// should not time out.
constexpr uint64_t kSecondNs = 1'000'000'000;
// Two cores of one cluster; the lock tests depend on list order, with A ahead of B in the first
// list.
const CoreId kCoreA{Cluster::Cluster0, Core::Core0};
const CoreId kCoreB{Cluster::Cluster0, Core::Core1};

// One waitCore scenario: setup drives a fresh device into a state, then a wait on kCoreA with
// timeoutNs must return done.
struct WaitCase {
  std::string name;
  std::function<void(SleepDevice&)> setup;
  uint64_t timeoutNs;
  bool done;
};

// A 1 ns timeout still reports done once postInfer has started a run, so completion is expected
// not to depend on the timeout, while a device with no run gives up after 2 ms.
TEST(SleepDeviceTest, WaitCoreFollowsTheRunState) {
  const std::vector<WaitCase> cases = {
      {"fresh device times out", [](SleepDevice&) {}, 2'000'000, false},
      {"run started by postInfer completes even with 1 ns",
       [](SleepDevice& d) { ASSERT_EQ(d.postInfer({kCoreA}), StatusCode::OK); }, 1, true},
      {"postInferWithStart starts nothing on a fresh device",
       [](SleepDevice& d) { ASSERT_EQ(d.postInferWithStart({kCoreA}, 0x40), StatusCode::OK); }, 2'000'000, false},
      {"postInferWithStart after a completed run reports done at once",
       [](SleepDevice& d) {
         // A full run and a successful wait come first, so that postInferWithStart is checked
         // against a device that has already finished a run.
         ASSERT_EQ(d.postInfer({kCoreA}), StatusCode::OK);
         ASSERT_TRUE(d.waitCore(kCoreA, kSecondNs, kStatusRegister));
         ASSERT_EQ(d.postInferWithStart({kCoreA}, 0x40), StatusCode::OK);
       },
       1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device per case keeps one case's run from making a later case report done.
    SleepDevice device(1000);
    c.setup(device);
    EXPECT_EQ(device.waitCore(kCoreA, c.timeoutNs, kStatusRegister), c.done);
  }
}

TEST(SleepDeviceTest, WaitCoreDoesNotReturnBeforeTheSampledInferenceTime) {
  // Mean 20 ms, standard deviation 2 ms: 12 ms is four deviations below; a
  // microsecond/nanosecond slip would return after about 20 us.
  SleepDevice device(20000);
  // The clock is read before postInfer, so the measured span covers the whole sampled run and not
  // only the wait.
  const int64_t start = platform::monotonicNowNs();
  ASSERT_EQ(device.postInfer({kCoreA}), StatusCode::OK);
  // A 10 s timeout leaves room for the sampled time, so only an early return can fail the bound
  // below.
  ASSERT_TRUE(device.waitCore(kCoreA, 10 * kSecondNs, kStatusRegister));
  EXPECT_GE(platform::monotonicNowNs() - start, 12'000'000);
}

// Bump allocations are packed back to back: two 100-byte blocks land at kBase and kBase + 100.
TEST(SleepDeviceTest, ModelMemoryAddresses) {
  SleepDevice device(1000);
  uint64_t a = 0, b = 0, c = 0;
  ASSERT_EQ(device.allocateModelMemory(100, &a, 0), StatusCode::OK);
  ASSERT_EQ(device.allocateModelMemory(100, &b, 0), StatusCode::OK);
  EXPECT_EQ(a, kBase);
  EXPECT_EQ(b, kBase + 100);

  // A nonzero wanted address is taken as given instead of the bump address.
  const uint64_t wanted = 0x900000000;
  ASSERT_EQ(device.allocateModelMemory(32, &c, wanted), StatusCode::OK);
  EXPECT_EQ(c, wanted);
  uint64_t untouched = 7;
  // Reusing the exact start of a live block is refused with BadAlloc, and the output argument
  // keeps its 7.
  EXPECT_EQ(device.allocateModelMemory(16, &untouched, wanted), StatusCode::BadAlloc);
  EXPECT_EQ(untouched, 7u);
  // Only an exact start collides; an overlapping block is accepted.
  ASSERT_EQ(device.allocateModelMemory(16, &c, wanted + 8), StatusCode::OK);
  EXPECT_EQ(c, wanted + 8);
  // A wanted address leaves the bump address where it was.
  ASSERT_EQ(device.allocateModelMemory(1, &c, 0), StatusCode::OK);
  EXPECT_EQ(c, kBase + 200);

  // Freeing accepts only a block's start: wanted + 4 lies inside the block and fails, and so does
  // a second free of the same start.
  EXPECT_EQ(device.freeModelMemory(wanted + 4), StatusCode::Driver_FailedToFreeModelMemory);
  EXPECT_EQ(device.freeModelMemory(wanted), StatusCode::OK);
  EXPECT_EQ(device.freeModelMemory(wanted), StatusCode::Driver_FailedToFreeModelMemory);
}

// A block placed at kBase, where the bump address points, must be skipped, so the next bump of 32
// lands at kBase + 64.
TEST(SleepDeviceTest, BumpNeverLandsOnALiveBlock) {
  SleepDevice device(1000);
  uint64_t placed = 0, bumped = 0;
  // A block placed exactly where the bump address points.
  ASSERT_EQ(device.allocateModelMemory(64, &placed, kBase), StatusCode::OK);
  StatusCode sc = StatusCode::InternalError;
  auto* mapped = static_cast<uint8_t*>(device.getMappedHostAddress(placed, 64, &sc));
  ASSERT_EQ(sc, StatusCode::OK);
  ASSERT_NE(mapped, nullptr);
  std::memset(mapped, 0xab, 64);

  ASSERT_EQ(device.allocateModelMemory(32, &bumped, 0), StatusCode::OK);
  EXPECT_EQ(bumped, kBase + 64);
  // The earlier mapping still aliases live memory (ASan reports it otherwise).
  std::memset(mapped, 0xcd, 64);
  EXPECT_EQ(device.getMappedHostAddress(placed, 64, &sc), mapped);
  EXPECT_EQ(mapped[63], 0xcd);

  // Blocks of size 0 still take an address of their own.
  uint64_t empty1 = 0, empty2 = 0, next = 0;
  // Zero-size blocks each take one address: after 64 + 32 bytes they get kBase + 96 and kBase +
  // 97, and the 16-byte block follows at kBase + 98.
  ASSERT_EQ(device.allocateModelMemory(0, &empty1, 0), StatusCode::OK);
  ASSERT_EQ(device.allocateModelMemory(0, &empty2, 0), StatusCode::OK);
  ASSERT_EQ(device.allocateModelMemory(16, &next, 0), StatusCode::OK);
  EXPECT_EQ(empty1, kBase + 96);
  EXPECT_EQ(empty2, kBase + 97);
  EXPECT_EQ(next, kBase + 98);
}

// A size of 2^62 and a 16-byte block wanted at 2^64 - 5, whose end passes the top of the 64-bit
// range, must both fail with one logged error each.
TEST(SleepDeviceTest, ImpossibleModelMemoryFailsCleanly) {
  SleepDevice device(1000);
  nq_test::LogCapture log;
  uint64_t address = 0;
  EXPECT_EQ(device.allocateModelMemory(uint64_t{1} << 62, &address, 0), StatusCode::Driver_FailedToAllocateModelMemory);
  EXPECT_EQ(device.allocateModelMemory(16, &address, ~uint64_t{0} - 4), StatusCode::Driver_FailedToAllocateModelMemory);
  EXPECT_EQ(log.errors(), 2u);
  // The failed calls must not have moved the bump address, so the first good block still lands at
  // kBase.
  ASSERT_EQ(device.allocateModelMemory(16, &address, 0), StatusCode::OK);
  EXPECT_EQ(address, kBase);
}

// Mapping checks: a 16-byte block serves any range that ends at or before its end.
TEST(SleepDeviceTest, MappedRanges) {
  SleepDevice device(1000);
  uint64_t block = 0, later = 0;
  ASSERT_EQ(device.allocateModelMemory(16, &block, 0), StatusCode::OK);
  StatusCode sc = StatusCode::InternalError;
  auto* base = static_cast<uint8_t*>(device.getMappedHostAddress(block, 16, &sc));
  ASSERT_EQ(sc, StatusCode::OK);

  // block + 12 with 4 bytes ends exactly at block + 16 and is accepted, while 5 bytes runs one
  // byte past and is refused.
  EXPECT_EQ(device.getMappedHostAddress(block + 12, 4, &sc), base + 12);
  EXPECT_EQ(sc, StatusCode::OK);
  EXPECT_EQ(device.getMappedHostAddress(block + 12, 5, &sc), nullptr);
  EXPECT_EQ(sc, StatusCode::Driver_WrongBaseAddress);
  // A range starting one byte before the block and a length of all ones, whose end would wrap, are
  // both refused.
  EXPECT_EQ(device.getMappedHostAddress(block - 1, 4, &sc), nullptr);
  EXPECT_EQ(sc, StatusCode::Driver_WrongBaseAddress);
  EXPECT_EQ(device.getMappedHostAddress(block + 4, ~uint64_t{0}, &sc), nullptr);
  EXPECT_EQ(sc, StatusCode::Driver_WrongBaseAddress);

  // A later block that covers the whole range serves it.
  ASSERT_EQ(device.allocateModelMemory(8, &later, block + 12), StatusCode::OK);
  auto* laterBase = static_cast<uint8_t*>(device.getMappedHostAddress(later, 8, &sc));
  EXPECT_EQ(device.getMappedHostAddress(block + 12, 5, &sc), laterBase);
  EXPECT_EQ(sc, StatusCode::OK);

  // Mapped memory and transferred memory are separate.
  std::memset(base, 0x11, 16);
  // The read still reports 4 bytes but copies nothing, because the memset through the mapping
  // never reached the transfer buffers.
  uint8_t read[4] = {0x99, 0x99, 0x99, 0x99};
  EXPECT_EQ(device.readMemoryBuffer(block, 0, 4, read), 4u);
  EXPECT_EQ(read[0], 0x99);
}

// Writes are stored by base + offset, and a read returns only the write stored at that same
// address, cut to the read length.
TEST(SleepDeviceTest, TransfersReadBackOnlyAtTheWrittenAddress) {
  SleepDevice device(1000);
  const uint64_t b = 0x10000;
  const std::vector<uint8_t> atB4 = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint8_t> atB = {9, 9};
  ASSERT_EQ(device.writeMemoryBuffer(b + 4, 0, atB4.size(), atB4.data()), atB4.size());
  // The write at b is only 2 bytes long, so it does not reach the 8-byte write stored at b + 4.
  ASSERT_EQ(device.writeMemoryBuffer(b, 0, atB.size(), atB.data()), atB.size());

  struct ReadCase {
    std::string name;
    uint64_t base, offset, length;
    std::vector<uint8_t> expected;  // destination pre-filled with 0xee
  };
  // Every read reports its full length, even when nothing is copied, so the copied bytes can be
  // told apart only by the 0xee fill.
  const std::vector<ReadCase> cases = {
      {"B+4/0 reads its own write", b + 4, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"B/4 names the same address", b, 4, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"B/0 sees only the write at B", b, 0, 4, {9, 9, 0xee, 0xee}},
      {"a shorter read copies its length", b, 4, 3, {1, 2, 3}},
      {"an address inside a write is unwritten", b + 5, 0, 3, {0xee, 0xee, 0xee}},
      {"an unwritten address copies nothing", 0x20000, 0, 4, {0xee, 0xee, 0xee, 0xee}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> destination(c.length, 0xee);
    EXPECT_EQ(device.readMemoryBuffer(c.base, c.offset, c.length, destination.data()), c.length);
    EXPECT_EQ(destination, c.expected);
  }

  const std::vector<uint8_t> replaced = {42};
  // b with offset 4 names the stored address b + 4, and the 1-byte write replaces the whole 8-byte
  // entry rather than overlaying its first byte, so bytes 2 and 3 read back as 0xee.
  ASSERT_EQ(device.writeMemoryBuffer(b, 4, 1, replaced.data()), 1u);
  std::vector<uint8_t> destination(3, 0xee);
  device.readMemoryBuffer(b + 4, 0, 3, destination.data());
  EXPECT_EQ(destination, (std::vector<uint8_t>{42, 0xee, 0xee}));
}

// Locking walks the candidate list in order and takes the first core that is not locked.
TEST(SleepDeviceTest, LockCore) {
  SleepDevice device(1000);
  nq_test::LogCapture log;
  CoreId locked;
  // An empty candidate list fails and logs one error; previous and sequence may be null here.
  EXPECT_EQ(device.lockCore({}, &locked, CoreMode::Single, nullptr, nullptr), StatusCode::Driver_FailedToLockCore);
  EXPECT_EQ(log.errors(), 1u);

  uint64_t previous = 0, sequence = 0;
  ASSERT_EQ(device.lockCore({kCoreA, kCoreB}, &locked, CoreMode::Single, &previous, &sequence), StatusCode::OK);
  EXPECT_EQ(locked, kCoreA);
  EXPECT_EQ(previous, 0u);
  EXPECT_EQ(sequence, 0u);
  // A is still held, so the same list now yields B.
  ASSERT_EQ(device.lockCore({kCoreA, kCoreB}, &locked, CoreMode::Single, nullptr, nullptr), StatusCode::OK);
  EXPECT_EQ(locked, kCoreB);
  EXPECT_EQ(device.unlockCore(kCoreA, CoreMode::Single), StatusCode::OK);
  // Unlocking a core that is not locked changes nothing.
  EXPECT_EQ(device.unlockCore(kCoreA, CoreMode::Single), StatusCode::OK);
  // With B still locked, the list {B, A} skips B and takes A again, showing the earlier unlock
  // freed it.
  ASSERT_EQ(device.lockCore({kCoreB, kCoreA}, &locked, CoreMode::Single, nullptr, nullptr), StatusCode::OK);
  EXPECT_EQ(locked, kCoreA);
}

TEST(SleepDeviceTest, FixedAnswers) {
  StatusCode sc = StatusCode::InternalError;
  // create is the factory form; its status is written through sc, which starts as InternalError so
  // the OK result must come from create.
  auto driver = SleepDevice::create(3, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->getPageSize(), 0u);
  EXPECT_FALSE(driver->isHardwareDevice());
  EXPECT_EQ(driver->syncMappedMemory(kBase, 0, 16, true), StatusCode::OK);
  EXPECT_EQ(driver->writeRegister(0x10, 5), 4);
  void* host = nullptr;
  ASSERT_EQ(driver->allocateHostMemory(&host, 100), StatusCode::OK);
  // A 100-byte host allocation is expected to start on a 4096-byte boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(host) % 4096, 0u);
  EXPECT_EQ(driver->freeHostMemory(host), StatusCode::OK);
}

}  // namespace
}  // namespace vantorel
