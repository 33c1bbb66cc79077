// Pinned host memory: allocation by the accelerator (simulated quendal-rb
// device, or a RecordingDriver where a call must fail), buffers the
// application builds, the handle semantics, and the claim state.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <new>
#include <string>
#include <vector>

#include "accelerator/acc_impl.h"
#include "accelerator/pinned_memory.h"
#include "accelerator_test_util.h"
#include "nq_test/allocation_failure.h"
#include "nq_test/log_capture.h"
#include "nq_test/recording_driver.h"

namespace vantorel {
namespace {

using nq_test::LogCapture;
using nq_test::RecordingDriver;
using Op = RecordingDriver::Op;
using namespace std::chrono_literals;

// Builds an accelerator on the simulated device configuration of `kind`. The status starts as
// InternalError, so a create that never sets it fails the expectation instead of passing by
// default.
std::unique_ptr<AcceleratorImpl> simulated(DeviceKind kind) {
  StatusCode status = StatusCode::InternalError;
  auto accelerator = AcceleratorImpl::createWith(simulatedDeviceConfig(kind), 0, status);
  EXPECT_EQ(status, StatusCode::OK);
  return accelerator;
}

// Checks what a handle with no memory reports: not available, null data, empty shape and zero
// size. Refusals, moved-from handles and handles outliving their accelerator all end in this
// state.
template <typename T>
void expectUnusable(const PinnedMemory<T>& pinned) {
  EXPECT_FALSE(pinned.isAvailable());
  EXPECT_EQ(pinned.data(), nullptr);
  EXPECT_TRUE(pinned.shape().empty());
  EXPECT_EQ(pinned.size(), 0u);
}

// A float handle of shape {2, 3} spans 2 × 3 × 4 = 24 bytes, a uint8 one 6 bytes, and an empty
// shape counts as one element. The data pointer is the driver's own host mapping of the device
// block, so writes through it land in device memory.
TEST(PinnedMemoryTest, ASimulatedQuendalRbMapsItsModelMemory) {
  auto accelerator = simulated(DeviceKind::QuendalRb);
  EXPECT_EQ(accelerator->config.family, DeviceFamily::Sleep);
  EXPECT_EQ(accelerator->config.name, "quendal-rb");
  StatusCode status = StatusCode::InternalError;
  PinnedMemory<float> pinned = accelerator->allocatePinnedMemory<float>({2, 3}, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_TRUE(pinned.isAvailable());
  EXPECT_EQ(pinned.size(), 24u);
  EXPECT_EQ(pinned.shape(), (std::vector<int64_t>{2, 3}));
  const auto& impl = PinnedMemoryAccess::impl(pinned);
  EXPECT_EQ(impl->dataType(), DataType::Float32);
  EXPECT_NE(pinned.data(), nullptr);
  // The mapping is looked up for the same device address and the same 24 bytes, so equality shows
  // the handle holds the mapped view rather than memory of its own.
  EXPECT_EQ(static_cast<void*>(pinned.data()),
            accelerator->driver->getMappedHostAddress(impl->deviceAddress(), 24, nullptr));

  PinnedMemory<uint8_t> bytes = accelerator->allocatePinnedMemory<uint8_t>({2, 3}, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(bytes.size(), 6u);
  EXPECT_EQ(PinnedMemoryAccess::impl(bytes)->dataType(), DataType::Uint8);

  // An empty shape is a scalar: one float element, hence 4 bytes.
  PinnedMemory<float> scalar = accelerator->allocatePinnedMemory<float>({}, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(scalar.size(), 4u);
  EXPECT_TRUE(scalar.shape().empty());
  // Three handles are alive here (pinned, bytes and scalar), and the accelerator counts each of
  // them.
  EXPECT_EQ(accelerator->pinnedBufferCount(), 3u);

  // A quendal-ra accelerator also allocates, here 5 single-byte elements.
  auto ra = simulated(DeviceKind::QuendalRa);
  PinnedMemory<uint8_t> onRa = ra->allocatePinnedMemory<uint8_t>({5}, status);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(onRa.size(), 5u);
}

// Each refusal is checked in order against one fresh recording accelerator. The first refused
// check names the error, so a row whose shape is also bad shows which check runs first.
TEST(PinnedMemoryTest, RefusalsKeepTheirOrderAndLeaveAnUnusableHandle) {
  struct Row {
    std::string name;
    DeviceKind kind;
    std::vector<int64_t> shape;
    bool asFloat;
    StatusCode status;
    std::string message;
  };
  const std::string kNotSupported = "Failed to allocate pinned memory - not supported device";
  // The overflow rows: uint8 [2^62, 4] needs 2^64 bytes, and float [2^61, 4] needs 2^63 × 4 = 2^65
  // bytes. Both exceed a 64-bit size and must be refused, not wrapped.
  const std::vector<Row> rows = {
      // The kind is checked before the shape is looked at.
      {"orvix-rb", DeviceKind::OrvixRb, {0}, true, StatusCode::Model_IsNotSupportedHardware, kNotSupported},
      {"quendal-ra-usb", DeviceKind::QuendalRaUsb, {0}, false, StatusCode::Model_IsNotSupportedHardware,
       kNotSupported},
      {"quendal-rb-usb", DeviceKind::QuendalRbUsb, {2}, true, StatusCode::Model_IsNotSupportedHardware, kNotSupported},
      {"zero dimension", DeviceKind::QuendalRb, {2, 0}, true, StatusCode::Model_ShapeMismatched,
       "Failed to allocate pinned memory - shape must have positive dimensions, got 0"},
      {"negative dimension", DeviceKind::QuendalRb, {-3, 0}, false, StatusCode::Model_ShapeMismatched,
       "Failed to allocate pinned memory - shape must have positive dimensions, got -3"},
      // Byte sizes past 64 bits would wrap into a small allocation.
      {"uint8 overflow", DeviceKind::QuendalRb, {int64_t{1} << 62, 4}, false, StatusCode::Model_ShapeMismatched,
       "Failed to allocate pinned memory - the byte size of shape [4611686018427387904, 4] exceeds 64 bits"},
      {"float overflow", DeviceKind::QuendalRb, {int64_t{1} << 61, 4}, true, StatusCode::Model_ShapeMismatched,
       "Failed to allocate pinned memory - the byte size of shape [2305843009213693952, 4] exceeds 64 bits"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingDriver* driver = nullptr;
    // `driver` is filled in by the helper, so the driver's call log and block count can be read
    // directly.
    auto accelerator = acc_test::recordingAccelerator(row.kind, driver);
    LogCapture log;
    StatusCode status = StatusCode::OK;
    if (row.asFloat) {
      const PinnedMemory<float> pinned = accelerator->allocatePinnedMemory<float>(row.shape, status);
      // The handle is declared inside each branch because its element type differs: float in one
      // branch, uint8 in the other.
      expectUnusable(pinned);
    } else {
      const PinnedMemory<uint8_t> pinned = accelerator->allocatePinnedMemory<uint8_t>(row.shape, status);
      expectUnusable(pinned);
    }
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{row.message});
    // No refusal reaches the driver: no model memory is allocated, and no buffer is counted.
    EXPECT_EQ(driver->log()->count(Op::AllocateModel), 0u);
    EXPECT_EQ(accelerator->pinnedBufferCount(), 0u);
  }
}

// A failed allocation has nothing to give back, so there are zero frees. A failed mapping happens
// after the block exists, so it must free that block exactly once. In both cases no live block
// remains.
TEST(PinnedMemoryTest, DriverFailuresFreeWhatWasAllocated) {
  struct Row {
    std::string name;
    Op failing;
    StatusCode status;
    std::string message;
    size_t frees;
  };
  const std::vector<Row> rows = {
      {"allocation", Op::AllocateModel, StatusCode::Driver_FailedToAllocateModelMemory,
       "Failed to allocate pinned memory - not enough memory", 0},
      {"mapping", Op::Map, StatusCode::Driver_WrongBaseAddress, "Failed to allocate pinned memory - mmap failed", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingDriver* driver = nullptr;
    auto accelerator = acc_test::recordingAccelerator(DeviceKind::QuendalRb, driver);
    driver->failNth(row.failing, 1);
    LogCapture log;
    StatusCode status = StatusCode::OK;
    const PinnedMemory<float> pinned = accelerator->allocatePinnedMemory<float>({4, 4}, status);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{row.message});
    expectUnusable(pinned);
    EXPECT_EQ(driver->log()->count(Op::FreeModel), row.frees);
    EXPECT_EQ(driver->liveModelBlocks(), 0u);
    EXPECT_EQ(accelerator->pinnedBufferCount(), 0u);
  }
}

// Memory that runs out at any allocation of the call leaves no block behind.
TEST(PinnedMemoryTest, AnAllocationOutOfMemoryKeepsNoBlock) {
  RecordingDriver* driver = nullptr;
  auto accelerator = acc_test::recordingAccelerator(DeviceKind::QuendalRb, driver);
  bool happened = true;
  size_t failures = 0;
  // The failure point moves one allocation later each round, until a round in which no failure was
  // injected. That means every allocation of the call has been made to fail once; 200 rounds is
  // only a bound.
  for (size_t point = 0; happened && point < 200; ++point) {
    SCOPED_TRACE(point);
    {
      const nq_test::AllocationFailure failure(0, point, nq_test::AllocationFailure::Threads::This);
      StatusCode status = StatusCode::InternalError;
      try {
        // The handle goes out of scope inside the try, so after a success its block is released
        // before the checks below.
        const PinnedMemory<float> pinned = accelerator->allocatePinnedMemory<float>({4, 4}, status);
      } catch (const std::bad_alloc&) {
        ++failures;
      }
      happened = failure.happened();
    }
    // Whether the call returned or threw, no block and no registered buffer may remain.
    EXPECT_EQ(driver->liveModelBlocks(), 0u);
    EXPECT_EQ(accelerator->pinnedBufferCount(), 0u);
  }
  // The loop must have ended because the failure stopped happening, not because it hit the bound.
  // At least one injected failure must also have escaped as std::bad_alloc.
  EXPECT_FALSE(happened);
  EXPECT_GT(failures, 0u);
}

// Copies of a handle share one block. Dropping one copy frees nothing, moving leaves the source
// empty, and only the destruction of the last holder frees the block, exactly once, at its
// address.
TEST(PinnedMemoryTest, TheLastHandleGivesTheMemoryBackOnce) {
  RecordingDriver* driver = nullptr;
  auto accelerator = acc_test::recordingAccelerator(DeviceKind::QuendalRb, driver);
  StatusCode status = StatusCode::InternalError;
  auto pinned = std::make_unique<PinnedMemory<uint8_t>>(accelerator->allocatePinnedMemory<uint8_t>({64}, status));
  ASSERT_EQ(status, StatusCode::OK);
  const uint64_t address = PinnedMemoryAccess::impl(*pinned)->deviceAddress();
  PinnedMemory<uint8_t> copy = *pinned;
  EXPECT_EQ(copy.data(), pinned->data());
  pinned->data()[3] = 42;
  // The write through the host pointer is seen in device memory at the same offset, so the pointer
  // is the mapped block itself.
  EXPECT_EQ(driver->peek(address + 3, 1), std::vector<uint8_t>{42});

  pinned.reset();
  EXPECT_EQ(driver->log()->count(Op::FreeModel), 0u);
  EXPECT_TRUE(copy.isAvailable());

  {
    PinnedMemory<uint8_t> last = std::move(copy);
    expectUnusable(copy);
  }
  EXPECT_EQ(driver->log()->count(Op::FreeModel, address), 1u);
  EXPECT_EQ(driver->liveModelBlocks(), 0u);
  EXPECT_EQ(accelerator->pinnedBufferCount(), 0u);
}

// A handle built from an address and a host pointer wraps memory the application allocated. Its
// size follows the shape and element type (float {2, 3} is 24 bytes, uint8 {2, 3} is 6, and a
// uint8 scalar is 1). Destroying it frees nothing, so the block stays live afterward.
TEST(PinnedMemoryTest, ApplicationBuffersAreNeverFreedByTheRuntime) {
  RecordingDriver* driver = nullptr;
  auto accelerator = acc_test::recordingAccelerator(DeviceKind::QuendalRb, driver);
  uint64_t address = 0;
  ASSERT_EQ(driver->allocateModelMemory(24, &address, 0), StatusCode::OK);
  void* host = driver->getMappedHostAddress(address, 24, nullptr);
  {
    const PinnedMemory<float> pinned({2, 3}, address, host);
    EXPECT_TRUE(pinned.isAvailable());
    EXPECT_EQ(pinned.size(), 24u);
    EXPECT_EQ(static_cast<void*>(pinned.data()), host);
    EXPECT_EQ(pinned.shape(), (std::vector<int64_t>{2, 3}));
    EXPECT_TRUE(PinnedMemoryAccess::impl(pinned)->applicationOwnedMemory());

    const PinnedMemory<uint8_t> bytes({2, 3}, address, host);
    EXPECT_EQ(bytes.size(), 6u);
    const PinnedMemory<uint8_t> scalar({}, address, host);
    EXPECT_EQ(scalar.size(), 1u);
  }
  EXPECT_EQ(driver->log()->count(Op::FreeModel), 0u);
  EXPECT_EQ(driver->liveModelBlocks(), 1u);
}

// Both move construction and move assignment leave the source unusable. The assigned handle takes
// the moved size of 6 and drops its own single byte.
TEST(PinnedMemoryTest, AMovedFromHandleReportsNothing) {
  uint8_t host[6] = {};
  PinnedMemory<uint8_t> source({6}, 0x1000, host);
  PinnedMemory<uint8_t> target(std::move(source));
  expectUnusable(source);
  EXPECT_TRUE(target.isAvailable());

  PinnedMemory<uint8_t> assigned({1}, 0, host);
  assigned = std::move(target);
  expectUnusable(target);
  EXPECT_EQ(assigned.size(), 6u);
}

// The claim moves the state from free to in use. A second claim fails with a null pointer, so one
// buffer cannot be taken twice. Releases return whether a claim was dropped, and the user count
// never falls below zero.
TEST(PinnedMemoryTest, AClaimIsExclusiveAndReleasesAreCounted) {
  uint8_t host[4] = {};
  auto impl = PinnedMemoryImpl::applicationOwned({4}, 0x2000, host, DataType::Uint8);
  EXPECT_EQ(impl->state(), PinnedMemoryImpl::kFree);

  EXPECT_EQ(impl->tryAcquire(), std::make_pair(impl.get(), true));
  EXPECT_EQ(impl->state(), PinnedMemoryImpl::kInUse);
  // One buffer as input and output of one request would be claimed twice.
  EXPECT_EQ(impl->tryAcquire(), std::make_pair(static_cast<PinnedMemoryImpl*>(nullptr), false));
  EXPECT_EQ(impl->users(), 1u);

  EXPECT_TRUE(impl->release());
  EXPECT_EQ(impl->state(), PinnedMemoryImpl::kFree);
  // A release without a claim is ignored instead of wrapping the count.
  EXPECT_FALSE(impl->release());
  EXPECT_EQ(impl->users(), 0u);
  EXPECT_EQ(impl->state(), PinnedMemoryImpl::kFree);

  // With no claim held, invalidation finishes at once; the 10 s bound only guards against a hang.
  // Afterward the state is unusable: claims fail, data is null and releases are refused.
  auto invalidated = std::async(std::launch::async, [&] { impl->waitIdleAndInvalidate(); });
  ASSERT_EQ(invalidated.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(impl->state(), PinnedMemoryImpl::kUnusable);
  EXPECT_FALSE(impl->tryAcquire().second);
  EXPECT_EQ(impl->data(), nullptr);
  EXPECT_FALSE(impl->release());
}

// While a claim is held, the invalidation blocks: it is still pending after 50 ms and the state
// stays in use. Only the release lets it finish and mark the buffer unusable.
TEST(PinnedMemoryTest, InvalidationWaitsForTheClaim) {
  uint8_t host[4] = {};
  auto impl = PinnedMemoryImpl::applicationOwned({4}, 0x2000, host, DataType::Uint8);
  ASSERT_TRUE(impl->tryAcquire().second);
  auto invalidated = std::async(std::launch::async, [&] { impl->waitIdleAndInvalidate(); });
  EXPECT_EQ(invalidated.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(impl->state(), PinnedMemoryImpl::kInUse);
  EXPECT_TRUE(impl->release());
  ASSERT_EQ(invalidated.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(impl->state(), PinnedMemoryImpl::kUnusable);
}

TEST(PinnedMemoryTest, DestroyingTheAcceleratorLeavesHandlesUnusable) {
  RecordingDriver* driver = nullptr;
  auto accelerator = acc_test::recordingAccelerator(DeviceKind::QuendalRb, driver);
  // The call log is fetched while the accelerator, and `driver` with it, still exist, and is read
  // after the reset.
  const auto calls = driver->log();
  StatusCode status = StatusCode::InternalError;
  auto pinned = std::make_unique<PinnedMemory<float>>(accelerator->allocatePinnedMemory<float>({2, 3}, status));
  ASSERT_EQ(status, StatusCode::OK);
  const uint64_t address = PinnedMemoryAccess::impl(*pinned)->deviceAddress();
  {
    LogCapture log;
    accelerator.reset();
    EXPECT_EQ(log.messages(spdlog::level::warn),
              std::vector<std::string>{
                  "Accelerator destroyed with 1 pinned memory buffer(s) still alive; they are no longer usable."});
  }
  // Destroying the accelerator frees the block behind the live handle itself, once, and leaves the
  // handle unusable. Dropping the handle later makes no driver call at all.
  EXPECT_EQ(calls->count(Op::FreeModel, address), 1u);
  expectUnusable(*pinned);
  const size_t before = calls->all().size();
  pinned.reset();
  EXPECT_EQ(calls->all().size(), before);
}

// The handle is gone before the accelerator is destroyed, so the destruction logs nothing at any
// level.
TEST(PinnedMemoryTest, AnAcceleratorWithoutPinnedBuffersDoesNotWarn) {
  RecordingDriver* driver = nullptr;
  auto accelerator = acc_test::recordingAccelerator(DeviceKind::QuendalRb, driver);
  StatusCode status = StatusCode::InternalError;
  { const auto pinned = accelerator->allocatePinnedMemory<float>({2}, status); }
  LogCapture log;
  accelerator.reset();
  EXPECT_EQ(log.total(), 0u);
}

}  // namespace
}  // namespace vantorel
