// Opening cards and scanning the device paths.
#include <cstring>

#include "nq_test/pcie_test_util.h"

namespace vantorel::pcie_test {
namespace {

using platform::CardSpec;

const std::string kDetails =
    "* PCIe Device Driver connection details.\n"
    "\t> Driver version : 1.3.0 (Revision 2)\n"
    "\t> PCIe Cards connection information.\n"
    "\t\t - Main-System(VID:0x1F6A,DID:0x0010), Sub-System(VID:0x1F6A,DID:0x1201), PCIe 4.0 - 8 Lanes\n";

CardSpec revision(uint8_t chip) {
  CardSpec spec;
  spec.revision = chip;
  return spec;
}

std::vector<platform::PluggedCard> plugAll(const std::vector<int>& paths, const CardSpec& spec = {}) {
  std::vector<platform::PluggedCard> cards;
  for (int path : paths) {
    cards.push_back(platform::plug(path, spec));
    EXPECT_TRUE(cards.back()) << "path " << path;
  }
  return cards;
}

TEST(PcieOpenTest, DevicePathsAndTheirLimits) {
  // Index 0 maps to the bare device name with no digits. Any other index has its decimal value
  // appended, so 12 ends in "12".
  EXPECT_EQ(platform::pcieDevicePath(0), R"(\\.\vantorel_pcie)");
  EXPECT_EQ(platform::pcieDevicePath(12), R"(\\.\vantorel_pcie12)");

  auto card12 = platform::plug(12);
  ASSERT_TRUE(card12);
  EXPECT_EQ(card12->path(), R"(\\.\vantorel_pcie12)");
  {
    auto client = createSystemDriver(12, false);
    ASSERT_NE(client, nullptr);
    // openFiles counts the handles held on the card. Creating one client must hold exactly one.
    EXPECT_EQ(card12->openFiles(), 1u);
    EXPECT_STREQ(client->getName(), "PCIe(WDF) driver");
  }
  EXPECT_EQ(card12->openFiles(), 0u);

  // Indexes of magnitude 64 and more are refused before any client exists.
  const int clients = DriverCommon::liveClients();
  EXPECT_EQ(createSystemDriver(64, false), nullptr);
  EXPECT_EQ(createSystemDriver(-64, true), nullptr);
  // Record the live client count before the refused calls. Comparing it afterwards shows the
  // refusal left no client object behind.
  EXPECT_EQ(DriverCommon::liveClients(), clients);
  // The platform also refuses path 64, so no card can ever be plugged at an index the driver
  // rejects.
  EXPECT_FALSE(platform::plug(64));

  // A SystemDriver built directly and never opened reports a null name, unlike an opened client.
  // DDKReleaser serves as the unique_ptr deleter that disposes of it.
  std::unique_ptr<SystemDriver, DDKReleaser> unopened(new SystemDriver);
  EXPECT_EQ(unopened->getName(), nullptr);
}

TEST(PcieOpenTest, QuietOpenSucceedsWhenTheInformationRequestIsRejected) {
  auto card = platform::plug(0);
  ASSERT_TRUE(card);
  // Make the card fail its GetInfo request. A quiet open (second argument false) must still return
  // a client, print nothing, and leave the info equal byte for byte to a default-constructed
  // PCIeDriverInfo.
  card->setKnobs(platform::CardRequest::GetInfo, {.fail = true});
  StdoutCapture out;
  auto client = createSystemDriver(0, false);
  ASSERT_NE(client, nullptr);
  const auto info = client->getInfo();
  const platform::PCIeDriverInfo zero;
  EXPECT_EQ(std::memcmp(&info, &zero, sizeof(info)), 0);
  EXPECT_EQ(out.take(), "");
}

// Each case plugs one card and does a verbose open. The expected text is kDetails with one
// substring swapped. "Revision 2" is 10 characters and "0x1201" is 6, which matches the replace
// lengths. A driver revision of 3 blames the runtime and 1 blames the driver. Card firmware 3
// blames the driver and 1 blames the firmware. The firmware value shows up inside the printed
// sub-system ID.
TEST(PcieOpenTest, VerboseOpenPrintsTheConnectionAndChecksRevisions) {
  const struct {
    std::string name;
    CardSpec spec;
    bool opens;
    std::string printed;
  } cases[] = {
      {"accepted card", {}, true, kDetails + "\n"},
      {"driver interface revision 3", {.interfaceRevision = 3}, false,
       std::string(kDetails).replace(kDetails.find("Revision 2"), 10, "Revision 3") +
           "*E: Driver revision number is not matched. (Required : 2)\n"
           "    nq Runtime is too old, please update to latest version.\n"},
      {"driver interface revision 1", {.interfaceRevision = 1}, false,
       std::string(kDetails).replace(kDetails.find("Revision 2"), 10, "Revision 1") +
           "*E: Driver revision number is not matched. (Required : 2)\n"
           "    Driver is too old, please update to latest version.\n"},
      {"card firmware 3, 2 required", {.firmware = 3}, false,
       std::string(kDetails).replace(kDetails.find("0x1201"), 6, "0x1301") +
           "*E: Firmware revision number is not matched. (Required : 2, Actual : 3)\n"
           "    Driver is too old, please update to latest version.\n"},
      {"card firmware 1, 2 required", {.firmware = 1}, false,
       std::string(kDetails).replace(kDetails.find("0x1201"), 6, "0x1101") +
           "*E: Firmware revision number is not matched. (Required : 2, Actual : 1)\n"
           "    Firmware is too old, please update to latest version.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto card = platform::plug(0, c.spec);
    ASSERT_TRUE(card);
    StdoutCapture out;
    auto client = createSystemDriver(0, true);
    // Compare presence rather than asserting it, so the printed text is still checked for the
    // cases where the open is refused.
    EXPECT_EQ(client != nullptr, c.opens);
    EXPECT_EQ(out.take(), c.printed);
    // Release the client before counting handles. For refused opens, a count of zero shows the
    // rejected open did not keep its handle.
    client.reset();
    EXPECT_EQ(card->openFiles(), 0u);
  }
}

// Nothing is plugged at path 3. Verbose mode reports the OS error and then the not-found line on
// stdout. The zero log total shows none of it goes to the log.
TEST(PcieOpenTest, VerboseOpenOfAnAbsentCardPrintsWhy) {
  StdoutCapture out;
  nq_test::LogCapture log;
  EXPECT_EQ(createSystemDriver(3, true), nullptr);
  EXPECT_EQ(out.take(),
            "*E: [SystemDriver] No such file or directory\n"
            "*E: [SystemDriver] Device driver is not found.\n\n");
  EXPECT_EQ(log.total(), 0u);
}

// Device numbers are dense ranks of the paths where a card answered, not the paths themselves. For
// example, {0,1,5} gives {0,1,2}. In {0,9}, paths 1 through 8 are eight misses in a row, so path 9
// is never reached. A lone card at path 2 is still found after two misses. A lone card at path 8
// is not found, because paths 0 through 7 already make eight misses.
TEST(PcieOpenTest, ScanNumbersTheDevicesDenselyAndStopsAfterEightMisses) {
  const struct {
    std::vector<int> paths;
    std::vector<int> numbers;
  } cases[] = {
      {{}, {}},
      {{0, 1, 5}, {0, 1, 2}},
      {{0, 9}, {0}},
      {{2}, {0}},
      {{8}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.paths));
    const auto cards = plugAll(c.paths);
    EXPECT_EQ(OrvixDevice::getDeviceNumbers(OrvixDevice::kSupportedRevision), c.numbers);
    // After a scan, no client stays alive and no card keeps an open handle.
    EXPECT_EQ(DriverCommon::liveClients(), 0);
    for (const auto& card : cards) EXPECT_EQ(card->openFiles(), 0u);
  }
}

TEST(PcieOpenTest, CreateOpensTheDeviceAtItsNumbersPath) {
  const auto cards = plugAll({0, 1, 5});
  StatusCode status = StatusCode::InternalError;
  StdoutCapture out;
  // With cards at paths 0, 1 and 5, device number 2 resolves to path 5. That is why only cards[2]
  // holds a handle afterwards.
  auto device = OrvixDevice::create(OrvixDevice::kSupportedRevision, 2, status);
  // Throw away whatever the verbose open printed; this test checks only the outcome.
  out.take();
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(cards[2]->openFiles(), 1u);
  EXPECT_EQ(cards[0]->openFiles(), 0u);
  EXPECT_TRUE(device->isHardwareDevice());
  EXPECT_EQ(device->getPageSize(), 4096u);
}

TEST(PcieOpenTest, CreateRefusesNumbersBeyondTheDevicesFound) {
  const auto cards = plugAll({0, 1});
  // Index 2 equals the number of devices found and -1 is negative. Both are refused with
  // Driver_NotInitialized and exactly one error that names the index.
  for (int index : {2, -1}) {
    SCOPED_TRACE(index);
    nq_test::LogCapture log;
    StatusCode status = StatusCode::OK;
    EXPECT_EQ(OrvixDevice::create(OrvixDevice::kSupportedRevision, index, status), nullptr);
    EXPECT_EQ(status, StatusCode::Driver_NotInitialized);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{fmt::format("Orvix device #{} not found.", index)});
  }
  nq_test::LogCapture log;
  StatusCode status = StatusCode::OK;
  // No card here has revision 0, so a revision-0 scan finds nothing and even device number 0 is
  // refused.
  EXPECT_EQ(OrvixDevice::create(0, 0, status), nullptr);
  EXPECT_EQ(status, StatusCode::Driver_NotInitialized);
}

TEST(PcieOpenTest, OnlyRevisionOneIsListedAndOpened) {
  auto ra = platform::plug(0, revision(0));
  auto unknown = platform::plug(1, revision(2));
  auto rb = platform::plug(2, revision(1));
  {
    nq_test::LogCapture log;
    // Each scan probes all three cards. The ra card warns and the unknown card errors once per
    // scan, so two scans give two of each. The revision-1 card at path 2 becomes number 0, while
    // revision 0 lists nothing, including the ra card.
    EXPECT_EQ(OrvixDevice::getDeviceNumbers(1), std::vector<int>{0});
    EXPECT_EQ(OrvixDevice::getDeviceNumbers(0), std::vector<int>{});
    EXPECT_EQ(log.messages(spdlog::level::warn),
              (std::vector<std::string>{"orvix#0 is a deprecated orvix-ra device; ignoring.",
                                        "orvix#0 is a deprecated orvix-ra device; ignoring."}));
    EXPECT_EQ(log.messages(spdlog::level::err),
              (std::vector<std::string>{"Unknown ORVIX target device 2 detected.",
                                        "Unknown ORVIX target device 2 detected."}));
  }
  const struct {
    int path;
    std::string error;
  } refused[] = {{0, "orvix-ra is not supported on this SDK."}, {1, "Unknown ORVIX target device 2 detected."}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    nq_test::LogCapture log;
    StdoutCapture out;
    // Opening by path skips the scan. The ra card and the unknown card are refused at open time
    // with different errors, and neither keeps a handle.
    OrvixDevice device(c.path);
    out.take();
    EXPECT_FALSE(device.isOpen());
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{c.error});
  }
  EXPECT_EQ(ra->openFiles() + unknown->openFiles(), 0u);
}

TEST(PcieOpenTest, AnOpenDeviceStaysInTheScanAndCannotBeOpenedTwice) {
  const auto cards = plugAll({0, 1});
  StatusCode status = StatusCode::InternalError;
  StdoutCapture details;
  // Device 0 resolves to path 0, and this client holds that card open for the rest of the test.
  auto first = OrvixDevice::create(1, 0, status);
  ASSERT_EQ(status, StatusCode::OK);
  // The scan's shared probes do not conflict with the exclusive open of device 0.
  auto second = OrvixDevice::create(1, 1, status);
  details.take();
  ASSERT_EQ(status, StatusCode::OK);
  // The second device holds exactly one handle on the card at path 1.
  EXPECT_EQ(cards[1]->openFiles(), 1u);

  nq_test::LogCapture log;
  StdoutCapture out;
  // Device 0 is still listed by the scan, so number 0 resolves to path 0. The open itself fails as
  // busy, printed on stdout only, and nothing is logged.
  EXPECT_EQ(OrvixDevice::create(1, 0, status), nullptr);
  EXPECT_EQ(status, StatusCode::Driver_NotInitialized);
  EXPECT_EQ(out.take(),
            "*E: [SystemDriver] Device or resource busy\n"
            "*E: [SystemDriver] Device driver is not found.\n\n");
  EXPECT_EQ(log.total(), 0u);
}

}  // namespace
}  // namespace vantorel::pcie_test
