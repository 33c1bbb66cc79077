// A host service that restarts under an open device: the device's memory,
// blocks and locks in the service are gone, so every later call on the device
// fails with one line and nothing it does reaches the restarted service. A
// service that only stops and comes back with its section keeps the device.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device/quendal_device.h"
#include "nq_test/log_capture.h"
#include "nq_test/usb_service.h"
#include "usb_test_util.h"

namespace vantorel {
namespace {

constexpr uint64_t kOnChip = 0x100b00000;  // WMEM of core 0, region tag 4
constexpr uint32_t kOnChipTag = 4;
const CoreId kCore0{Cluster::Cluster0, Core::Core0};

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 3 + (i >> 8));
  return bytes;
}

TEST(UsbRestartTest, ADeviceWhoseServiceRestartedFailsEveryCall) {
  nq_test::UsbService service;
  auto device = usb_test::openDevice(0);
  ASSERT_NE(device->client(), nullptr);
  uint64_t block = 0;
  ASSERT_EQ(device->allocateModelMemory(8192, &block, 0), StatusCode::OK);
  const auto ours = pattern(8192, 1);
  ASSERT_EQ(device->writeMemoryBuffer(block, 0, ours.size(), ours.data()), ours.size());
  ASSERT_EQ(device->writeMemoryBuffer(kOnChip, 0, 64, ours.data()), 64u);
  CoreId locked;
  ASSERT_EQ(device->lockCore({kCore0}, &locked, CoreMode::Single, nullptr, nullptr), StatusCode::OK);

  ASSERT_TRUE(service->restart());
  // Another user of the restarted service: its block lies where the lost one was.
  auto other = usb_test::openDevice(0);
  ASSERT_NE(other->client(), nullptr);
  uint64_t theirBlock = 0;
  ASSERT_EQ(other->allocateModelMemory(8192, &theirBlock, 0), StatusCode::OK);
  ASSERT_EQ(theirBlock, block);
  const auto theirs = pattern(8192, 2);
  ASSERT_EQ(other->writeMemoryBuffer(theirBlock, 0, theirs.size(), theirs.data()), theirs.size());

  // More rounds than the pool holds connections: none of them may lead anywhere.
  constexpr int kRounds = kQuendalPoolHandles + 4;
  for (int round = 0; round < kRounds; ++round) {
    for (const usb_test::DeviceCall& call : usb_test::everyDeviceCall()) {
      SCOPED_TRACE(call.name + ", round " + std::to_string(round));
      nq_test::LogCapture log;
      EXPECT_FALSE(call.succeeded(*device, block));
      EXPECT_EQ(log.messages(spdlog::level::err),
                std::vector<std::string>{call.function +
                                         ": QUENDAL device usb0 is lost: its USB host service restarted; open the "
                                         "device again."});
      EXPECT_EQ(log.total(), 1u);
    }
  }

  // Nothing reached the restarted service.
  EXPECT_TRUE(service->peekDdr(0, theirBlock, theirs.size()) == theirs);
  EXPECT_TRUE(service->peekOnChip(0, kOnChipTag, 0, 64) == std::vector<uint8_t>(64, 0));
  EXPECT_EQ(service->allocations(0), (std::map<uint64_t, uint64_t>{{theirBlock, 8192}}));
  EXPECT_FALSE(service->lockState(0).locked);
  // Opened again, the device works.
  device = usb_test::openDevice(0);
  ASSERT_NE(device->client(), nullptr);
  EXPECT_EQ(device->writeMemoryBuffer(kOnChip, 0, 64, ours.data()), 64u);
}

TEST(UsbRestartTest, AServiceBackWithItsSectionKeepsTheDevice) {
  nq_test::UsbService service;
  auto device = usb_test::openDevice(0);
  ASSERT_NE(device->client(), nullptr);
  uint64_t block = 0;
  ASSERT_EQ(device->allocateModelMemory(8192, &block, 0), StatusCode::OK);
  const auto first = pattern(8192, 3);
  ASSERT_EQ(device->writeMemoryBuffer(block, 0, first.size(), first.data()), first.size());

  // Stopped and started again, the service keeps its section and its state.
  service->stop();
  ASSERT_TRUE(service->start());
  const auto second = pattern(8192, 4);
  {
    // The call that meets a connection the stop broke fails; the pool is
    // made anew at once, so the next one goes through.
    nq_test::LogCapture log;
    EXPECT_EQ(device->writeMemoryBuffer(block, 0, second.size(), second.data()), ~uint64_t{0});
  }
  EXPECT_EQ(device->writeMemoryBuffer(block, 0, second.size(), second.data()), second.size());
  EXPECT_TRUE(service->peekDdr(0, block, second.size()) == second);
  EXPECT_EQ(device->client()->idleHandles(), static_cast<size_t>(kQuendalPoolHandles));
}

}  // namespace
}  // namespace vantorel
