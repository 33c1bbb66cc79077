// Opening a device of the USB host service: the revision checks against the
// NPU and host USB drivers, USB devices and cards apart, the scan by chip
// revision, device numbers and creation by index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/quendal_device.h"
#include "nq_test/log_capture.h"
#include "nq_test/usb_service.h"
#include "usb_test_util.h"

namespace vantorel {
namespace {

using usb_sim::DeviceSpec;

// Each case sets the NPU and host USB driver revisions the simulated device reports, and the NPU
// revision it requires. The errors are the exact err-level lines the open must log. An empty list
// means the open succeeds. Every failing row logs two lines: the mismatch first, then which side
// is too old. For example, npu 1 against required 2 blames the NPU driver, while npu 2 against
// required 1 blames the runtime.
struct RevisionCase {
  uint16_t npu;
  uint16_t host;
  uint16_t required;
  std::vector<std::string> errors;
};

TEST(UsbOpenTest, DriverRevisionsMustMatch) {
  const std::string tooOld = " is too old, please update to latest version.";
  const std::vector<RevisionCase> cases = {
      {1, 0, 1, {}},
      {2, 0, 1, {"Driver revision number(2) is not matched. (Required : 1)", "nq Runtime" + tooOld}},
      {0, 0, 1, {"Driver revision number(0) is not matched. (Required : 1)", "Driver" + tooOld}},
      {1, 1, 1, {"Host USB Driver revision number(1) is not matched. (Required : 0)", "nq Runtime" + tooOld}},
      {1, 0, 2, {"NPU Driver revision number(1) is not matched. (Required : 2)", "NPU Driver" + tooOld}},
      {1, 0, 0, {"NPU Driver revision number(1) is not matched. (Required : 0)", "Host USB Driver" + tooOld}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "npu " << c.npu << ", host " << c.host << ", required " << c.required);
    DeviceSpec spec = nq_test::UsbService::ra(0, "usb0");
    spec.npuDriverRevision = c.npu;
    spec.hostDriverRevision = c.host;
    spec.requiredNpuDriverRevision = c.required;
    // The service is built inside the loop, so each case starts from a fresh service holding only
    // this one device.
    nq_test::UsbService service({spec});
    {
      // The capture and the device live in an inner scope, so the device is destroyed before the
      // connection count is polled below.
      nq_test::LogCapture log;
      QuendalDevice device(0, true);
      EXPECT_EQ(log.messages(spdlog::level::err), c.errors);
      // Together with the line above, this fails if the open logs anything beyond the listed
      // errors.
      EXPECT_EQ(log.total(), c.errors.size());
      // A client, the hardware flag, the service version and the 4096-byte page all come only from
      // an open that passed every check.
      EXPECT_EQ(device.client() != nullptr, c.errors.empty());
      EXPECT_EQ(device.isHardwareDevice(), c.errors.empty());
      if (c.errors.empty()) {
        EXPECT_EQ(device.serviceVersion(), usb_sim::kServiceVersion);
        EXPECT_EQ(device.getPageSize(), 4096u);
      }
    }
    // A failed check closes every connection it opened.
    EXPECT_TRUE(usb_test::waitUntil([&] { return service->connectionCount() == 0; }));

    // Status starts as OK, so a refused create must set Driver_NotInitialized itself. Revision 0
    // is the one the ra device scans as.
    StatusCode status = StatusCode::OK;
    const auto driver = QuendalDevice::create(0, 0, true, status);
    EXPECT_EQ(driver != nullptr, c.errors.empty());
    EXPECT_EQ(status, c.errors.empty() ? StatusCode::OK : StatusCode::Driver_NotInitialized);
  }
}

// A target word the device reports, whether the constructor then has a client, and the one
// err-level line expected when it does not.
struct TargetCase {
  uint32_t targetWord;
  bool opens;
  std::string error;
};

// With bit 0 set, the bits above it give the revision: 0x3 >> 1 is 1, 0x7 >> 1 is 3 and 0x1f >> 1
// is 15. Revisions 0 and 1 open here, while 3 and 15 are refused with their number in the message.
TEST(UsbOpenTest, TargetWordsNameTheHardware) {
  const std::vector<TargetCase> cases = {
      {0x0, true, ""},                  // bit 0 clear: ra
      {0x1, true, ""},                  // revision 0
      {0x3, true, ""},                  // revision 1
      {0x7, false, "Unknown QUENDAL target device 3 detected."},
      {0x1f, false, "Unknown QUENDAL target device 15 detected."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "target word " << c.targetWord);
    DeviceSpec spec = nq_test::UsbService::ra(0, "usb0");
    spec.targetWord = c.targetWord;
    nq_test::UsbService service({spec});
    nq_test::LogCapture log;
    QuendalDevice device(0, true);
    EXPECT_EQ(device.client() != nullptr, c.opens);
    if (c.opens) {
      EXPECT_EQ(log.errors(), 0u);
    } else {
      EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{c.error});
    }
  }
}

// The same device spec, presented as a PCIe card instead of a USB device.
DeviceSpec card(DeviceSpec spec) {
  spec.attachment = usb_sim::Attachment::Pcie;
  return spec;
}

// Each block opens against the same two-device service. The flag must match the device's
// attachment, and only card 1 with the flag false opens. Index 5 is not served at all.
TEST(UsbOpenTest, OpenFailuresBeforeTheChecks) {
  nq_test::UsbService service({nq_test::UsbService::ra(0, "usb0"), card(nq_test::UsbService::rb(1, "card1"))});
  {
    nq_test::LogCapture log;
    QuendalDevice device(0, false);
    EXPECT_EQ(device.client(), nullptr);
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{"Windows OS does not support non-usb type quendal model."});
  }
  {
    nq_test::LogCapture log;
    QuendalDevice device(1, true);
    EXPECT_EQ(device.client(), nullptr);
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{"QUENDAL device #1 is a PCIe card, not a USB device."});
  }
  {
    nq_test::LogCapture log;
    QuendalDevice device(1, false);
    EXPECT_NE(device.client(), nullptr);
    EXPECT_TRUE(device.isHardwareDevice());
    EXPECT_EQ(log.total(), 0u);
  }
  {
    nq_test::LogCapture log;
    QuendalDevice device(5, true);
    EXPECT_EQ(device.client(), nullptr);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"Failed to open device file (dev_no: 5)"});
  }
  {
    usb_sim::RequestKnobs knobs;
    // Dropping the connection on this request makes the NPU driver-info query fail. Clearing the
    // knobs afterwards keeps the failure from reaching the blocks after it.
    knobs.dropConnection = true;
    service->setKnobs(usb_sim::deviceRequest(19), knobs);
    nq_test::LogCapture log;
    QuendalDevice device(0, true);
    EXPECT_EQ(device.client(), nullptr);
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{"Failed to get NPU driver info. (dev_no: 0)"});
    service->clearKnobs();
  }
  {
    usb_sim::RequestKnobs knobs;
    // Shortening this reply by two bytes leaves the host USB driver info unreadable, so the open
    // stops there.
    knobs.replyLengthDelta = -2;
    service->setKnobs(usb_sim::hostRequest(0), knobs);
    nq_test::LogCapture log;
    QuendalDevice device(0, true);
    EXPECT_EQ(device.client(), nullptr);
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{"Failed to get host USB driver info. (dev_no: 0)"});
    service->clearKnobs();
  }
}

// Device 10 (bit 0 clear) and device 11 both scan as revision 0, and 12 as revision 1. Device 13
// has word 0x7, which reads as revision 3; it is only warned about, so no error is logged. Card 14
// appears only in the scan with the flag false.
TEST(UsbOpenTest, ScanSortsDevicesByRevision) {
  DeviceSpec clear = nq_test::UsbService::ra(10, "clear");
  clear.targetWord = 0x0;
  DeviceSpec unknown = nq_test::UsbService::ra(13, "unknown");
  unknown.targetWord = 0x7;
  nq_test::UsbService service({clear, nq_test::UsbService::ra(11, "ra"), nq_test::UsbService::rb(12, "rb"), unknown,
                               card(nq_test::UsbService::rb(14, "card"))});

  nq_test::LogCapture log;
  const auto devices = QuendalDevice::scanByDeviceType(true);
  EXPECT_EQ(devices, (std::map<uint32_t, std::vector<int>>{{0, {10, 11}}, {1, {12}}}));
  EXPECT_EQ(log.messages(spdlog::level::warn),
            std::vector<std::string>{"QUENDAL device #13 is unknown QUENDAL target device; ignoring."});
  EXPECT_EQ(log.errors(), 0u);

  // Cards are listed apart from the USB devices.
  EXPECT_EQ(QuendalDevice::scanByDeviceType(false), (std::map<uint32_t, std::vector<int>>{{1, {14}}}));
  // These are positions within a revision, not the service's device numbers. Revision 0 has two
  // USB devices, so it yields {0, 1}, and a revision with none yields an empty list.
  EXPECT_EQ(QuendalDevice::getDeviceNumbers(true, 0), (std::vector<int>{0, 1}));
  EXPECT_EQ(QuendalDevice::getDeviceNumbers(true, 1), (std::vector<int>{0}));
  EXPECT_TRUE(QuendalDevice::getDeviceNumbers(true, 2).empty());
  EXPECT_TRUE(QuendalDevice::getDeviceNumbers(false, 0).empty());
  EXPECT_EQ(QuendalDevice::getDeviceNumbers(false, 1), (std::vector<int>{0}));
  // Nothing stays open after a scan.
  EXPECT_TRUE(usb_test::waitUntil([&] { return service->connectionCount() == 0; }));
}

// The listing claims a device 9 the service does not serve. The scan warns and skips it, keeping
// the two real devices.
TEST(UsbOpenTest, ScanIgnoresDevicesThatDoNotAnswer) {
  nq_test::UsbService service({nq_test::UsbService::ra(0, "usb0"), nq_test::UsbService::rb(1, "usb1")});
  usb_sim::Listing listing;
  listing.count = 3;
  listing.entries = {{0, "usb0"}, {9, "ghost"}, {1, "usb1"}};
  service->setListing(listing);
  {
    nq_test::LogCapture log;
    EXPECT_EQ(QuendalDevice::scanByDeviceType(true), (std::map<uint32_t, std::vector<int>>{{0, {0}}, {1, {1}}}));
    EXPECT_EQ(log.messages(spdlog::level::warn),
              std::vector<std::string>{"Failed to open QUENDAL device #9; ignoring."});
  }
  usb_sim::RequestKnobs knobs;
  // A reply one byte short makes the driver-info query fail on both real devices. The warnings
  // then follow the listing's order: 0, 9, 1.
  knobs.replyLengthDelta = -1;
  service->setKnobs(usb_sim::deviceRequest(19), knobs);
  {
    nq_test::LogCapture log;
    EXPECT_TRUE(QuendalDevice::scanByDeviceType(true).empty());
    EXPECT_EQ(log.messages(spdlog::level::warn),
              (std::vector<std::string>{"Failed to query driver info of QUENDAL device #0; ignoring.",
                                        "Failed to open QUENDAL device #9; ignoring.",
                                        "Failed to query driver info of QUENDAL device #1; ignoring."}));
  }
}

// The revision and index passed to create, and whether a USB device or a card is wanted. The error
// is the single err-level line expected when the create is refused.
struct CreateCase {
  uint32_t revision;
  int index;
  bool usb;
  std::string opened;  // the device's name; empty when refused
  std::string error;
};

// The index counts devices of one revision and attachment. The ra devices 4 and 6 give first-ra at
// index 0 and second-ra at index 1. Refusals name the index, not a service number, so revision 2
// at index 0 reports #0 and index -1 reports #-1. With the flag false only the card is seen, so
// revision 0 finds nothing.
TEST(UsbOpenTest, CreateOpensTheIndexthDeviceOfARevision) {
  nq_test::UsbService service({nq_test::UsbService::ra(4, "first-ra"), nq_test::UsbService::rb(5, "the-rb"),
                               card(nq_test::UsbService::rb(7, "rb-card")), nq_test::UsbService::ra(6, "second-ra")});
  const std::vector<CreateCase> cases = {
      {0, 0, true, "first-ra", ""},
      {0, 1, true, "second-ra", ""},
      {1, 0, true, "the-rb", ""},
      {1, 1, true, "", "QUENDAL device #1 not found."},
      {0, -1, true, "", "QUENDAL device #-1 not found."},
      {2, 0, true, "", "QUENDAL device #0 not found."},
      {1, 0, false, "rb-card", ""},
      {1, 1, false, "", "QUENDAL device #1 not found."},
      {0, 0, false, "", "QUENDAL device #0 not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "revision " << c.revision << ", index " << c.index << ", usb " << c.usb);
    nq_test::LogCapture log;
    StatusCode status = StatusCode::OK;
    const auto driver = QuendalDevice::create(c.revision, c.index, c.usb, status);
    if (c.opened.empty()) {
      EXPECT_EQ(driver, nullptr);
      EXPECT_EQ(status, StatusCode::Driver_NotInitialized);
      EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{c.error});
    } else {
      ASSERT_NE(driver, nullptr);
      EXPECT_EQ(status, StatusCode::OK);
      EXPECT_EQ(static_cast<QuendalDevice&>(*driver).client()->name, c.opened);
      EXPECT_TRUE(driver->isHardwareDevice());
      EXPECT_EQ(log.errors(), 0u);
    }
  }
}

}  // namespace
}  // namespace vantorel
