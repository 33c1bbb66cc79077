// Where threads meet on one device: core locks, runs, transfers and scans at
// the same time. Also run under ThreadSanitizer.
#include <array>
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "nq_test/pcie_test_util.h"

namespace vantorel::pcie_test {
namespace {

// The limit for each thread. A thread still running after this ends the process instead of hanging
// the run.
constexpr auto kBound = std::chrono::seconds(60);

// A future from std::async blocks in its destructor until its thread ends, so a stuck thread would
// hang the test. _Exit skips that wait, and the fflush beforehand saves buffered output that _Exit
// would otherwise drop.
void joinBounded(std::vector<std::future<void>>& futures) {
  for (auto& future : futures) {
    if (future.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "a thread did not finish within the bound";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    // get rethrows any exception the thread threw.
    future.get();
  }
}

TEST(PcieThreadsTest, LocksRunsTransfersAndScansMeet) {
  auto card = platform::plug(0);
  ASSERT_TRUE(card);
  auto device = openQuietly(0);
  ASSERT_NE(device, nullptr);
  std::atomic<int> runs{0};
  // Counts every run the card executes. Each locker round posts once, so the expected total is
  // kLockers * kRounds.
  card->setRunHook([&](const platform::CardRun&, platform::CardMemory&) { ++runs; });

  constexpr int kLockers = 4;
  constexpr int kRounds = 200;
  constexpr int kMovers = 2;
  constexpr uint64_t kBytes = 64 * 1024;
  // One flag per cluster-0 core. exchange returning true means a second locker was given a core
  // that was already held.
  std::array<std::atomic<bool>, 4> owner{};
  // Each lock reports `previous`, which must equal the `sequence` stored by the last successful
  // lock of the same core. A mismatch counts as a sequence break.
  std::array<std::atomic<uint64_t>, 4> lastSequence{};
  std::atomic<int> doubleHolders{0};
  std::atomic<int> sequenceBreaks{0};
  std::atomic<int> failures{0};
  std::atomic<int> corrupted{0};
  // Movers and the scanner keep going until every locker finishes, so they overlap with the whole
  // locking phase.
  std::atomic<int> lockersLeft{kLockers};

  std::vector<std::future<void>> threads;
  for (int t = 0; t < kLockers; ++t) {
    threads.push_back(std::async(std::launch::async, [&] {
      for (int round = 0; round < kRounds; ++round) {
        const auto [status, core, previous, sequence] = lockCore(*device, kCluster0Cores, CoreMode::Single);
        if (status != StatusCode::OK) {
          ++failures;
          continue;
        }
        // Converts the core to an index from 0 to 3. Any other cluster or index counts as a
        // failure and is never used to index the arrays.
        const int index = static_cast<int>(core.core) - static_cast<int>(Core::Core0);
        if (core.cluster != Cluster::Cluster0 || index < 0 || index > 3) {
          ++failures;
          continue;
        }
        if (owner[index].exchange(true)) ++doubleHolders;
        if (previous != lastSequence[index].load()) ++sequenceBreaks;
        lastSequence[index] = sequence;
        if (device->postInfer({core}) != StatusCode::OK) ++failures;
        if (!device->waitCore(core, 10 * kSecondNs, 0)) ++failures;
        // The flag is cleared before the unlock, because the next holder can only get the core
        // after the unlock. A correct handover therefore never finds it set.
        owner[index] = false;
        if (device->unlockCore(core, CoreMode::Single) != StatusCode::OK) ++failures;
      }
      --lockersLeft;
    }));
  }
  for (int t = 0; t < kMovers; ++t) {
    threads.push_back(std::async(std::launch::async, [&, t] {
      void* out = nullptr;
      void* in = nullptr;
      if (device->allocateHostMemory(&out, kBytes) != StatusCode::OK ||
          device->allocateHostMemory(&in, kBytes) != StatusCode::OK) {
        ++failures;
        return;
      }
      auto* source = static_cast<uint8_t*>(out);
      auto* target = static_cast<uint8_t*>(in);
      // Each mover gets its own region 16 MiB apart, so t = 0 uses kDdr + 0x1000000 and t = 1 uses
      // kDdr + 0x2000000. Their 64 KiB transfers never overlap.
      const uint64_t address = kDdr + (uint64_t{1} << 24) * static_cast<uint64_t>(t + 1);
      for (int round = 0; lockersLeft.load() > 0 || round < kRounds; ++round) {
        // The pattern changes with each round and each mover. Data left over from an earlier round
        // or from the other mover would therefore fail the comparison.
        std::fill(source, source + kBytes, static_cast<uint8_t>(round * 3 + t));
        if (device->writeMemoryBuffer(address, 0, kBytes, source) != kBytes ||
            device->readMemoryBuffer(address, 0, kBytes, target) != kBytes) {
          ++failures;
        } else if (!std::equal(source, source + kBytes, target)) {
          ++corrupted;
        }
      }
      if (device->freeHostMemory(out) != StatusCode::OK || device->freeHostMemory(in) != StatusCode::OK) ++failures;
    }));
  }
  // Scans while the device is open and in use. Every scan must still report exactly device number
  // 0.
  threads.push_back(std::async(std::launch::async, [&] {
    while (lockersLeft.load() > 0) {
      if (OrvixDevice::getDeviceNumbers(OrvixDevice::kSupportedRevision) != std::vector<int>{0}) ++failures;
    }
  }));
  joinBounded(threads);

  EXPECT_EQ(doubleHolders.load(), 0);
  EXPECT_EQ(sequenceBreaks.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(corrupted.load(), 0);
  EXPECT_EQ(runs.load(), kLockers * kRounds);
  // After all threads finish, the card must report no violations, grants, pending requests or
  // mappings. This shows that every lock was released and every host buffer was freed.
  EXPECT_EQ(card->violations(), 0u);
  EXPECT_TRUE(card->grants().empty());
  EXPECT_EQ(card->pendingRequests(), 0u);
  EXPECT_EQ(card->mappings(), 0u);
}

}  // namespace
}  // namespace vantorel::pcie_test
