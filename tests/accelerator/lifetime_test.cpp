// Lifetimes of pinned buffers and their accelerator across threads, over a
// RecordingDriver whose model memory is plain heap memory: a use after free
// shows under AddressSanitizer, an unordered access under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accelerator/acc_impl.h"
#include "accelerator/pinned_memory.h"
#include "accelerator_test_util.h"
#include "nq_test/log_capture.h"
#include "nq_test/recording_driver.h"

namespace vantorel {
namespace {

using nq_test::LogCapture;
using nq_test::RecordingDriver;
using Op = RecordingDriver::Op;
using namespace std::chrono_literals;

const std::string kOneAlive =
    "Accelerator destroyed with 1 pinned memory buffer(s) still alive; they are no longer usable.";

TEST(PinnedLifetimeTest, NoClaimOutlivesTheRelease) {
  // Four holder threads claim and release one buffer; the release on the main thread must wait out
  // any claim in progress, and no claim may succeed after it, in any of 20 rounds.
  constexpr int kRounds = 20;
  constexpr int kHolders = 4;
  constexpr size_t kBytes = 4096;
  for (int round = 0; round < kRounds; ++round) {
    RecordingDriver* driver = nullptr;
    auto accelerator = acc_test::recordingAccelerator(DeviceKind::QuendalRb, driver);
    StatusCode status = StatusCode::InternalError;
    PinnedMemory<uint8_t> pinned = accelerator->allocatePinnedMemory<uint8_t>({kBytes}, status);
    ASSERT_EQ(status, StatusCode::OK);
    const std::shared_ptr<PinnedMemoryImpl> impl = PinnedMemoryAccess::impl(pinned);
    // Saved beforehand so that the free can be found in the driver log afterwards.
    const uint64_t address = impl->deviceAddress();
    uint8_t* const host = pinned.data();

    std::atomic<bool> freed{false};
    std::atomic<bool> stop{false};
    std::atomic<int> claims{0};
    std::atomic<int> claimsAfterFree{0};
    std::atomic<int> freedSeenWhileHolding{0};
    std::vector<std::thread> holders;
    for (int h = 0; h < kHolders; ++h) {
      holders.emplace_back([&, h] {
        while (!stop.load()) {
          // Read before claiming: a claim that succeeds after freed was already set would outlive
          // the release.
          const bool wasFreed = freed.load();
          // Only the pair's second member, success, is used.
          if (!impl->tryAcquire().second) continue;
          if (wasFreed) ++claimsAfterFree;
          // The claim is exclusive: these writes never race, and the memory is still there.
          for (size_t i = static_cast<size_t>(h); i < kBytes; i += 64) host[i] = static_cast<uint8_t>(host[i] + 1);
          // Seeing freed set while still holding would mean the release did not wait.
          if (freed.load()) ++freedSeenWhileHolding;
          ++claims;
          impl->release();
        }
      });
    }
    while (claims.load() < 200) std::this_thread::yield();
    // Erases the registry entry, waits for the claim in progress, makes the
    // buffer unusable and frees its device memory.
    accelerator->releasePinnedMemory(impl.get());
    freed = true;
    // Gives the holders 2 ms to try claiming after the release.
    std::this_thread::sleep_for(2ms);
    stop = true;
    for (std::thread& holder : holders) holder.join();

    EXPECT_EQ(freedSeenWhileHolding.load(), 0);
    EXPECT_EQ(claimsAfterFree.load(), 0);
    EXPECT_FALSE(impl->tryAcquire().second);
    EXPECT_EQ(driver->log()->count(Op::FreeModel, address), 1u);
    EXPECT_EQ(accelerator->pinnedBufferCount(), 0u);
  }
}

TEST(PinnedLifetimeTest, DestructionRacesTheLastHandle) {
  // 1000 races between dropping the last handle and destroying the accelerator: the memory must be
  // freed once, with result 0, and at most one warning may appear.
  constexpr int kIterations = 1000;
  LogCapture log(spdlog::level::warn);
  int warned = 0;
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    RecordingDriver* driver = nullptr;
    auto accelerator = acc_test::recordingAccelerator(DeviceKind::QuendalRb, driver);
    // Held in a shared_ptr so the call log outlives the driver that the accelerator owns.
    const std::shared_ptr<RecordingDriver::CallLog> calls = driver->log();
    StatusCode status = StatusCode::InternalError;
    auto handle = std::make_unique<PinnedMemory<float>>(accelerator->allocatePinnedMemory<float>({16}, status));
    ASSERT_EQ(status, StatusCode::OK);
    const uint64_t address = PinnedMemoryAccess::impl(*handle)->deviceAddress();

    // A spin barrier: each thread adds one and waits for 2, so the drop and the reset start
    // together.
    std::atomic<int> ready{0};
    std::thread dropper([&] {
      ++ready;
      while (ready.load() < 2) {
      }
      handle.reset();
    });
    ++ready;
    while (ready.load() < 2) {
    }
    accelerator.reset();
    dropper.join();

    // Whoever came first freed the memory, and only once.
    const auto frees = calls->of(Op::FreeModel);
    ASSERT_EQ(frees.size(), 1u) << iteration;
    EXPECT_EQ(frees.front().address, address);
    EXPECT_EQ(frees.front().result, 0u);
    const auto warnings = log.messages(spdlog::level::warn);
    ASSERT_LE(warnings.size(), 1u) << iteration;
    if (!warnings.empty()) {
      EXPECT_EQ(warnings.front(), kOneAlive);
      ++warned;
    }
    log.clear();
  }
  // Both orders happen in practice; neither is required.
  RecordProperty("destructions_that_found_the_buffer", warned);
}

TEST(PinnedLifetimeTest, DestructionWaitsForTheHolder) {
  RecordingDriver* driver = nullptr;
  auto accelerator = acc_test::recordingAccelerator(DeviceKind::QuendalRb, driver);
  const std::shared_ptr<RecordingDriver::CallLog> calls = driver->log();
  StatusCode status = StatusCode::InternalError;
  auto pinned = std::make_unique<PinnedMemory<float>>(accelerator->allocatePinnedMemory<float>({8}, status));
  ASSERT_EQ(status, StatusCode::OK);
  std::shared_ptr<PinnedMemoryImpl> impl = PinnedMemoryAccess::impl(*pinned);
  ASSERT_TRUE(impl->tryAcquire().second);

  LogCapture log;
  // Destroys the accelerator on another thread while the main thread holds a claim.
  auto destroyed = std::async(std::launch::async, [&] { accelerator.reset(); });
  // Still running after 100 ms shows that destruction waits for the claim.
  EXPECT_EQ(destroyed.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(calls->count(Op::FreeModel), 0u);
  // The holder still reaches its memory.
  pinned->data()[7] = 1.5f;
  impl->release();
  // The 30 s bound keeps a hang from stalling the run.
  ASSERT_EQ(destroyed.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(log.messages(spdlog::level::warn), std::vector<std::string>{kOneAlive});
  EXPECT_EQ(calls->count(Op::FreeModel, impl->deviceAddress()), 1u);

  EXPECT_FALSE(pinned->isAvailable());
  EXPECT_EQ(pinned->data(), nullptr);
  // Dropping the handle and then the impl must add no driver calls to this baseline.
  const size_t before = calls->all().size();
  pinned.reset();
  impl.reset();
  EXPECT_EQ(calls->all().size(), before);
}

}  // namespace
}  // namespace vantorel
