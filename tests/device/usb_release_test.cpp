// What the simulated service gives back when a client's connections close,
// waits that end when the connection they answer closes, and what the
// backend says when the card's memory or its transfer slots run out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "device/quendal_device.h"
#include "nq_test/log_capture.h"
#include "nq_test/usb_service.h"
#include "platform/message_pipe.h"
#include "usb_test_util.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1 << 20;
const CoreId kCore0{Cluster::Cluster0, Core::Core0};
constexpr uint32_t kWmemTag = 4;

StatusCode lock(QuendalDevice& device) {
  CoreId locked;
  return device.lockCore({kCore0}, &locked, CoreMode::Single, nullptr, nullptr);
}

// Slot requests for addresses 0 .. count-1 that no transfer follows: the
// slots stay granted.
void holdSlots(QuendalClient* client, uint32_t count) {
  for (uint64_t address = 0; address < count; ++address) {
    ASSERT_LT(get_slot_index(client, address), kQuendalSlotCount) << "address " << address;
  }
}

usb_sim::ServiceConfig oneDevice() {
  usb_sim::ServiceConfig config;
  config.devices = {nq_test::UsbService::ra(0, "usb0")};
  return config;
}

TEST(UsbReleaseTest, AClientsLastConnectionTakesItsCoreMemoryAndSlotsAlong) {
  nq_test::UsbService service;
  {
    auto holder = usb_test::openDevice(0);
    uint64_t block = 0;
    ASSERT_EQ(holder->allocateModelMemory(4 * kMiB, &block, 0), StatusCode::OK);
    ASSERT_EQ(holder->allocateModelMemory(kMiB, &block, 0), StatusCode::OK);
    ASSERT_EQ(lock(*holder), StatusCode::OK);
    holdSlots(holder->client(), kQuendalSlotCount);
    EXPECT_TRUE(service->lockState(0).locked);
  }
  EXPECT_TRUE(usb_test::waitUntil([&] { return service->connectionCount() == 0; }));
  EXPECT_FALSE(service->lockState(0).locked);
  EXPECT_TRUE(service->allocations(0).empty());

  // The next client finds the core free and every slot free.
  auto next = usb_test::openDevice(0);
  auto locking = std::async(std::launch::async, [&] { return lock(*next); });
  if (locking.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the core stayed with the closed client";
    // Ends the wait.
    service->stop();
  }
  EXPECT_EQ(locking.get(), StatusCode::OK);
  holdSlots(next->client(), kQuendalSlotCount);
}

struct GoneWaiterRow {
  std::string name;
  // Makes the request wait: holds what it waits for through `device`.
  std::function<void(nq_test::UsbService&, QuendalDevice&)> hold;
  uint32_t code;
  std::vector<uint8_t> payload;
};

template <typename T>
std::vector<uint8_t> bytesOf(const T& record) {
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &record, sizeof(T));
  return bytes;
}

// A request whose client closed its connection while the service held it
// back ends there: no service thread stays behind for it.
TEST(UsbReleaseTest, AWaitEndsWhenItsConnectionCloses) {
  const std::vector<GoneWaiterRow> rows = {
      {"a lock behind a held core", [](nq_test::UsbService&, QuendalDevice& d) { ASSERT_EQ(lock(d), StatusCode::OK); },
       quendal::IOC_LOCK_CORE, bytesOf(QuendalLockRequest{0, 0, 0, 1})},
      {"a wait of an hour for a run that never ends",
       [](nq_test::UsbService& s, QuendalDevice& d) {
         ASSERT_EQ(lock(d), StatusCode::OK);
         s->setInferLatency(std::chrono::microseconds::max());
         ASSERT_EQ(d.postInfer({kCore0}), StatusCode::OK);
       },
       quendal::IOC_WAIT_DONE, bytesOf(QuendalWaitRequest{3'600'000, 0, 0})},
      {"a slot request while every slot is granted",
       [](nq_test::UsbService&, QuendalDevice& d) { holdSlots(d.client(), kQuendalSlotCount); },
       quendal::IOC_GET_SLOT_INDEX, bytesOf(QuendalSlotRequest{1ull << 40, 0})},
  };
  for (const GoneWaiterRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = oneDevice();
    config.slotWait = 3'600'000ms;
    nq_test::UsbService service(config);
    auto device = usb_test::openDevice(0);
    row.hold(service, *device);
    const size_t connections = service->connectionCount();

    platform::MessagePipe pipe;
    int error = 0;
    ASSERT_EQ(platform::MessagePipe::connect(platform::quendalDevicePipeName(service.prefix(), "usb0"), pipe, error),
              platform::PipeConnect::Connected);
    std::vector<uint8_t> message(4);
    std::memcpy(message.data(), &row.code, 4);
    message.insert(message.end(), row.payload.begin(), row.payload.end());
    ASSERT_TRUE(pipe.send(message.data(), message.size(), error));
    ASSERT_TRUE(usb_test::waitUntil([&] { return service->pendingRequests() == 1; }));
    pipe.close();
    EXPECT_TRUE(usb_test::waitUntil([&] { return service->pendingRequests() == 0; }, 5000ms))
        << "the request still waits for a client that has gone";
    EXPECT_TRUE(usb_test::waitUntil([&] { return service->connectionCount() == connections; }, 5000ms));
  }
}

TEST(UsbReleaseTest, AnAllocationTheCardCannotServeSaysHowMuchIsFree) {
  auto config = oneDevice();
  config.cmaSize = 4 * kMiB;
  nq_test::UsbService service(config);
  auto device = usb_test::openDevice(0);
  uint64_t first = 0;
  uint64_t second = 0;
  ASSERT_EQ(device->allocateModelMemory(kMiB, &first, 0), StatusCode::OK);
  ASSERT_EQ(device->allocateModelMemory(2 * kMiB, &second, 0), StatusCode::OK);
  ASSERT_EQ(device->freeModelMemory(first), StatusCode::OK);
  {
    // 2 MiB free in two pieces of 1 MiB: the larger piece is what one allocation can have.
    nq_test::LogCapture log;
    uint64_t address = 0;
    EXPECT_EQ(device->allocateModelMemory(2 * kMiB, &address, 0), StatusCode::Driver_FailedToAllocateModelMemory);
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{"allocateModelMemory: the memory of QUENDAL device usb0 is exhausted: 2097152 "
                                       "bytes asked, 1048576 bytes free"});
    EXPECT_EQ(log.total(), 1u);
  }
  ASSERT_EQ(device->freeModelMemory(second), StatusCode::OK);
  uint64_t whole = 0;
  EXPECT_EQ(device->allocateModelMemory(4 * kMiB, &whole, 0), StatusCode::OK);
}

// Every slot granted (addresses 0 to 31, the test's own requests), a DDR
// write waits in the service for one: it goes through when one frees within
// the wait, and fails after the wait, saying so, when none does.
TEST(UsbReleaseTest, AWriteWaitsForAFreeSlotWithinABound) {
  auto config = oneDevice();
  config.slotWait = 1500ms;
  nq_test::UsbService service(config);
  auto device = usb_test::openDevice(0);
  uint64_t block = 0;
  ASSERT_EQ(device->allocateModelMemory(4096, &block, 0), StatusCode::OK);
  const std::vector<uint8_t> data(4096, 0xa5);
  holdSlots(device->client(), kQuendalSlotCount);

  auto writing = std::async(std::launch::async, [&] { return device->writeMemoryBuffer(block, 0, 4096, data.data()); });
  ASSERT_TRUE(usb_test::waitUntil([&] { return service->countRequests(usb_sim::kSlotRequest) > kQuendalSlotCount; }));
  // The on-chip write the slot of address 0 was granted for arrives and frees it.
  QuendalTransferRequest onChip{0, 64, 0, uint64_t{kWmemTag} << 32};
  ASSERT_EQ(quendal_ioctl(device->client(), quendal::IOC_WRITE_MEM, &onChip), 0);
  EXPECT_EQ(usb_test::getBounded(writing), data.size());
  EXPECT_TRUE(service->peekDdr(0, block, data.size()) == data);

  ASSERT_LT(get_slot_index(device->client(), 0), kQuendalSlotCount);
  nq_test::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(device->writeMemoryBuffer(block, 0, 4096, data.data()), ~uint64_t{0});
  EXPECT_GE(std::chrono::steady_clock::now() - start, config.slotWait);
  EXPECT_EQ(log.messages(spdlog::level::err),
            (std::vector<std::string>{
                "Failed to get the shared memory! No transfer slot of QUENDAL device usb0 was free within the "
                "service's wait.",
                "Failed to writeMemoryBuffer, -1"}));
}

}  // namespace
}  // namespace vantorel
