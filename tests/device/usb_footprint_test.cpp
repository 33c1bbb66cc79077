// What the simulated service process keeps in memory stays bounded by what
// its clients hold: its log of requests does not keep their payloads, and
// device memory a client gave back (or held when it died) goes back to the
// system.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "device/quendal_device.h"
#include "nq_test/sanitized.h"
#include "nq_test/usb_service.h"
#include "platform/name_prefix.h"
#include "platform/shared_section.h"
#include "usb_child_process.h"
#include "usb_raw_client.h"
#include "usb_test_util.h"

namespace vantorel {
namespace {

using usb_test::ChildProcess;
using usb_test::residentAnonBytes;
using usb_test::ServiceProcess;
using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1 << 20;

class UsbFootprintTest : public testing::Test {
 protected:
  void SetUp() override {
    previous_prefix_ = platform::setPlatformNamePrefixOverride(prefix_);
    previous_timings_ = setPipeOpenTimings(nq_test::UsbService::kFastTimings);
  }
  void TearDown() override {
    int error = 0;
    platform::SharedSection::unlink(platform::quendalSectionName(prefix_, "usb0"), error);
    setPipeOpenTimings(previous_timings_);
    platform::setPlatformNamePrefixOverride(previous_prefix_);
  }

  std::string prefix_ = nq_test::freshPlatformPrefix();
  std::optional<std::string> previous_prefix_;
  PipeOpenTimings previous_timings_;
};

// 8,000 requests of the longest payload (16 KiB) it refuses: a log of their
// payloads would hold 128 MiB.
TEST_F(UsbFootprintTest, LongRequestsLeaveOnlyTheirRecordsInTheLog) {
  ServiceProcess service(prefix_, {"0:usb0:ra"});
  ASSERT_EQ(service.firstLine(), "ready");
  usb_test::RawClient client(prefix_, "usb0");
  ASSERT_TRUE(client.connected());
  const uint64_t before = residentAnonBytes(service.pid());
  // Device request 0x7f, which no device serves, with 0x3fff bytes of payload.
  constexpr uint32_t kLongUnsupported = 0x40000000u | (0x3fffu << 16) | (uint32_t{'R'} << 8) | 0x7f;
  const std::vector<uint8_t> payload(0x3fff, 0x77);
  for (int i = 0; i < 8000; ++i) {
    ASSERT_TRUE(client.send(kLongUnsupported, payload.data(), payload.size()));
    ASSERT_EQ(client.receive().size(), 4u) << "request " << i;
  }
  const uint64_t grown = residentAnonBytes(service.pid()) - std::min(before, residentAnonBytes(service.pid()));
  EXPECT_LT(grown, 32 * kMiB) << "the service grew by " << grown / kMiB << " MiB";
}

// A client writes 256 MiB and is killed: the service's private memory falls
// back, and the next client's memory still reads zero.
TEST_F(UsbFootprintTest, MemoryOfAClientThatDiedGoesBackToTheSystem) {
  constexpr uint64_t kFilled = 256 * kMiB;
  ServiceProcess service(prefix_, {"0:usb0:ra"});
  ASSERT_EQ(service.firstLine(), "ready");
  const uint64_t idle = residentAnonBytes(service.pid());
  {
    ChildProcess filler({NQ_USB_HOLDING_CLIENT, prefix_, "fill", std::to_string(kFilled)});
    ASSERT_EQ(filler.firstLine(60s), "filled");
    EXPECT_GE(residentAnonBytes(service.pid()), idle + kFilled / 2);
    filler.stopWith(SIGKILL);
  }
  // The address sanitizer keeps an eighth of the memory mapped as its shadow.
  const uint64_t kept = 32 * kMiB + (NQ_TEST_SANITIZED ? kFilled / 8 : 0);
  EXPECT_TRUE(usb_test::waitUntil([&] { return residentAnonBytes(service.pid()) < idle + kept; }, 10'000ms))
      << "the service keeps " << (residentAnonBytes(service.pid()) - idle) / kMiB << " MiB of a client that died";

  auto device = usb_test::openDevice(0);
  uint64_t block = 0;
  ASSERT_EQ(device->allocateModelMemory(kMiB, &block, 0), StatusCode::OK);
  std::vector<uint8_t> back(kMiB, 0xff);
  ASSERT_EQ(device->readMemoryBuffer(block, 0, back.size(), back.data()), back.size());
  EXPECT_EQ(back, std::vector<uint8_t>(kMiB, 0));
}

}  // namespace
}  // namespace vantorel
