// Threads meeting on one USB device: transfers into one allocation, model
// memory changing beside them, on-chip writes of one device object and of
// two, core locks, and a service restart under them. Also run under
// ThreadSanitizer, with the simulated service in the same process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "device/quendal_device.h"
#include "nq_test/usb_service.h"
#include "usb_test_util.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1 << 20;
const CoreId kCore0{Cluster::Cluster0, Core::Core0};

// Fills `size` bytes so that seed, round and 512-byte position all change the value: for seed 1,
// round 0, byte 0 is 31 and byte 512 is 544 mod 256 = 32, while round 5 of seed 1 starts at 31 +
// 35 = 66, so a stale round or another writer's bytes differ from the expected pattern.
std::vector<uint8_t> pattern(size_t size, uint8_t seed, int round) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + round * 7 + i + (i >> 9));
  return bytes;
}

TEST(UsbThreadsTest, TransfersIntoOneAllocationKeepTheirOwnSlots) {
  nq_test::UsbService service;
  // Each transfer arrives a while after its slot was granted: a second grant
  // of the same slot in that window would mix two transfers' bytes.
  usb_sim::RequestKnobs slow;
  // Three device requests get the same 2 ms delay, so the calls of the five threads below overlap
  // for longer.
  slow.delay = 2ms;
  service->setKnobs(usb_sim::deviceRequest(4), slow);
  service->setKnobs(usb_sim::deviceRequest(5), slow);
  service->setKnobs(usb_sim::deviceRequest(6), slow);
  auto device = usb_test::openDevice(0);
  ASSERT_NE(device->client(), nullptr);
  uint64_t block = 0;
  // One 4 MiB block that the two half writers share, 2 MiB each; it must be the only allocation
  // left when all threads end.
  ASSERT_EQ(device->allocateModelMemory(4 * kMiB, &block, 0), StatusCode::OK);

  constexpr int kRounds = 6;
  // Half 0 writes seed 1 at offset 0 and half 1 writes seed 2 at offset 2 MiB (2097152), so the
  // halves never overlap but go through one allocation; a failed write skips its read-back for
  // that round.
  auto halfWriter = [&](int half) {
    std::string failures;
    for (int round = 0; round < kRounds; ++round) {
      const auto data = pattern(2 * kMiB, static_cast<uint8_t>(half + 1), round);
      const uint64_t offset = half * 2 * kMiB;
      if (device->writeMemoryBuffer(block, offset, data.size(), data.data()) != data.size()) {
        failures += "write failed in round " + std::to_string(round) + "; ";
        continue;
      }
      std::vector<uint8_t> back(data.size());
      // The read addresses the half as base plus offset with a zero offset, while the write passed
      // the offset separately, so both forms of addressing must reach the same bytes.
      if (device->readMemoryBuffer(block + offset, 0, back.size(), back.data()) != back.size()) {
        failures += "read failed in round " + std::to_string(round) + "; ";
      } else if (back != data) {
        failures += "wrong data in round " + std::to_string(round) + "; ";
      }
    }
    return failures;
  };
  auto allocator = [&] {
    std::string failures;
    for (int i = 0; i < 40; ++i) {
      uint64_t address = 0;
      // Sizes 65536 through 65575 differ by one each, and every block is freed in its own
      // iteration, so none of the 40 reaches the final allocation check.
      if (device->allocateModelMemory(64 * 1024 + i, &address, 0) != StatusCode::OK) {
        failures += "allocation failed; ";
        continue;
      }
      const uint8_t byte = static_cast<uint8_t>(i);
      if (device->writeMemoryBuffer(address, 0, 1, &byte) != 1) failures += "small write failed; ";
      if (device->freeModelMemory(address) != StatusCode::OK) failures += "free failed; ";
    }
    return failures;
  };
  // Rewrites the same 64 KiB at on-chip offset 0x100 each round; only the last round's pattern is
  // checked at the end.
  auto onChipWriter = [&] {
    std::string failures;
    for (int round = 0; round < kRounds; ++round) {
      const auto data = pattern(64 * 1024, 9, round);
      if (device->writeMemoryBuffer(0x100b00000, 0x100, data.size(), data.data()) != data.size()) {
        failures += "on-chip write failed; ";
      }
    }
    return failures;
  };
  auto locker = [&] {
    std::string failures;
    for (int round = 0; round < kRounds; ++round) {
      CoreId locked;
      uint64_t previous = 0;
      uint64_t sequence = 0;
      if (device->lockCore({kCore0}, &locked, CoreMode::Single, &previous, &sequence) != StatusCode::OK) {
        failures += "lock failed; ";
        continue;
      }
      // The previous and new sequence values from one lock must be consecutive.
      if (previous + 1 != sequence) failures += "sequence values apart; ";
      if (device->postInfer({kCore0}) != StatusCode::OK || !device->waitCore(kCore0, 5'000'000'000, 0)) {
        failures += "run failed; ";
      }
      if (device->unlockCore(locked, CoreMode::Single) != StatusCode::OK) failures += "unlock failed; ";
    }
    return failures;
  };

  // std::launch::async gives each of the five its own thread at once; a deferred launch would run
  // them one after another when awaited.
  auto first = std::async(std::launch::async, halfWriter, 0);
  auto second = std::async(std::launch::async, halfWriter, 1);
  auto third = std::async(std::launch::async, allocator);
  auto fourth = std::async(std::launch::async, onChipWriter);
  auto fifth = std::async(std::launch::async, locker);
  // Awaited in turn through getBounded, so a deadlock ends the process instead of hanging; an
  // empty string means that thread recorded no failure.
  EXPECT_EQ(usb_test::getBounded(first), "");
  EXPECT_EQ(usb_test::getBounded(second), "");
  EXPECT_EQ(usb_test::getBounded(third), "");
  EXPECT_EQ(usb_test::getBounded(fourth), "");
  EXPECT_EQ(usb_test::getBounded(fifth), "");

  EXPECT_EQ(service->slotCollisions(), 0u);
  // Only the last round (kRounds - 1 = 5) of each half may remain; bytes of an earlier round or of
  // the other half break the equality.
  EXPECT_TRUE(service->peekDdr(0, block, 2 * kMiB) == pattern(2 * kMiB, 1, kRounds - 1));
  EXPECT_TRUE(service->peekDdr(0, block + 2 * kMiB, 2 * kMiB) == pattern(2 * kMiB, 2, kRounds - 1));
  EXPECT_TRUE(service->peekOnChip(0, 4, 0x100, 64 * 1024) == pattern(64 * 1024, 9, kRounds - 1));
  EXPECT_EQ(service->allocations(0), (std::map<uint64_t, uint64_t>{{block, 4 * kMiB}}));
  // Expected to equal kRounds = 6, one per round of the locker.
  EXPECT_EQ(service->lockState(0).token, static_cast<uint64_t>(kRounds));
}

TEST(UsbThreadsTest, TwoDeviceObjectsKeepTheirOnChipWrites) {
  nq_test::UsbService service;
  // Each write's slot stays granted a while before its transfer arrives.
  usb_sim::RequestKnobs slow;
  slow.delay = 2ms;
  service->setKnobs(usb_sim::deviceRequest(6), slow);
  // Two device objects opened on device 0 write into the same on-chip memory at once.
  auto first = usb_test::openDevice(0);
  auto second = usb_test::openDevice(0);
  ASSERT_NE(first->client(), nullptr);
  ASSERT_NE(second->client(), nullptr);

  // Every write goes to a place of its own, so each one that reports success
  // can be checked afterwards.
  constexpr int kWrites = 40;
  constexpr size_t kSize = 4096;
  // Writer w, round r writes at (w * 40 + r) * 4096: writer 0 spans 0 to 159744 and writer 1
  // starts at 163840, so no two writes share bytes and each can be checked alone.
  const auto offsetOf = [](int writer, int round) { return uint64_t((writer * kWrites + round) * kSize); };
  auto writer = [&](QuendalDevice& device, int index) {
    std::vector<bool> succeeded;
    for (int round = 0; round < kWrites; ++round) {
      const auto data = pattern(kSize, static_cast<uint8_t>(index + 1), round);
      succeeded.push_back(device.writeMemoryBuffer(0x100b00000, offsetOf(index, round), kSize, data.data()) == kSize);
    }
    return succeeded;
  };
  auto one = std::async(std::launch::async, writer, std::ref(*first), 0);
  auto two = std::async(std::launch::async, writer, std::ref(*second), 1);
  // Both results are collected before any check; getBounded ends the process if either writer
  // hangs.
  const std::vector<std::vector<bool>> succeeded = {usb_test::getBounded(one), usb_test::getBounded(two)};

  for (int index = 0; index < 2; ++index) {
    int wrong = 0;
    int failed = 0;
    for (int round = 0; round < kWrites; ++round) {
      // A failed write is counted but not read back; only writes reported as successful must hold
      // their exact pattern.
      if (!succeeded[index][round]) {
        failed++;
      } else if (service->peekOnChip(0, 4, offsetOf(index, round), kSize) !=
                 pattern(kSize, static_cast<uint8_t>(index + 1), round)) {
        wrong++;
      }
    }
    EXPECT_EQ(wrong, 0) << "writes of device " << index << " reported success with other bytes";
    EXPECT_EQ(failed, 0) << "writes of device " << index << " failed";
  }
  EXPECT_EQ(service->slotCollisions(), 0u);
}

TEST(UsbThreadsTest, AServiceRestartUnderManyThreadsLeavesNoCallSucceeding) {
  nq_test::UsbService service;
  auto device = usb_test::openDevice(0);
  ASSERT_NE(device->client(), nullptr);
  uint64_t block = 0;
  ASSERT_EQ(device->allocateModelMemory(kMiB, &block, 0), StatusCode::OK);

  // Calls begun once the restart is over must all fail, however the threads
  // meet the connections it broke.
  constexpr int kThreads = 8;
  constexpr int kCallsAfter = 20;
  std::atomic<bool> restarted{false};
  // Even-indexed callers write DDR at index * 4096 of the block and odd ones on-chip memory at the
  // same offset, so both kinds of transfer are in flight when the connections break.
  auto caller = [&](int index) {
    std::string failures;
    const auto data = pattern(4096, static_cast<uint8_t>(index), 0);
    // `after` advances only for calls judged as late, so each thread keeps calling until 20 calls
    // that began after the restart are done.
    for (int after = 0; after < kCallsAfter;) {
      // Read before the call starts: a call already running when the flag turns true is not
      // judged, since it may have straddled the restart.
      const bool late = restarted;
      const bool ok =
          index % 2 == 0
              ? device->writeMemoryBuffer(block, index * 4096, data.size(), data.data()) == data.size()
              : device->writeMemoryBuffer(0x100b00000, index * 4096, data.size(), data.data()) == data.size();
      if (!late) continue;
      if (ok) failures += "a call after the restart succeeded; ";
      after++;
    }
    return failures;
  };
  std::vector<std::future<std::string>> callers;
  for (int t = 0; t < kThreads; ++t) callers.push_back(std::async(std::launch::async, caller, t));
  // Gives the eight callers time to be in the middle of calls when the restart comes.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(service->restart());
  // Set only after restart() returns, so any call that read true began once the restart was over.
  restarted = true;
  for (auto& thread : callers) EXPECT_EQ(usb_test::getBounded(thread), "");
  // The restart leaves no allocation, not even the 1 MiB block, and the 8 * 4096 = 32768 on-chip
  // bytes the callers addressed must read as zero.
  EXPECT_TRUE(service->allocations(0).empty());
  EXPECT_TRUE(service->peekOnChip(0, 4, 0, kThreads * 4096) == std::vector<uint8_t>(kThreads * 4096, 0));
}

TEST(UsbThreadsTest, ManyThreadsShareOnePool) {
  nq_test::UsbService service;
  auto device = usb_test::openDevice(0);
  ASSERT_NE(device->client(), nullptr);
  // More threads than pooled connections: leases beyond the pool open their own.
  constexpr int kThreads = 40;
  std::atomic<int> failures{0};
  std::vector<std::future<void>> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The lambda captures device and failures by reference; both outlive it because every future
    // is awaited below before the test returns.
    threads.push_back(std::async(std::launch::async, [&] {
      for (int i = 0; i < 5; ++i) {
        uint64_t address = 0;
        if (device->allocateModelMemory(4096, &address, 0) != StatusCode::OK ||
            device->freeModelMemory(address) != StatusCode::OK) {
          failures++;
        }
      }
    }));
  }
  for (auto& thread : threads) usb_test::getBounded(thread);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(service->allocations(0).empty());
  // Once all threads are done, at least kQuendalPoolHandles handles sit idle in the client, so the
  // leases returned their handles.
  EXPECT_GE(device->client()->idleHandles(), static_cast<size_t>(kQuendalPoolHandles));
}

}  // namespace
}  // namespace vantorel
