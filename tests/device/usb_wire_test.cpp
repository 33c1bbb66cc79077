// The service client on the wire: the device listing, pipe opening with its
// retries, request and reply framing, acknowledgements and slots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/device_kinds.h"
#include "device/quendal_client.h"
#include "device/quendal_device.h"
#include "nq_test/log_capture.h"
#include "nq_test/scoped_env.h"
#include "nq_test/usb_service.h"
#include "platform/message_pipe.h"
#include "platform/name_prefix.h"
#include "platform/shared_section.h"
#include "usb_test_util.h"

namespace vantorel {
namespace {

using testing::HasSubstr;
using usb_sim::Listing;
using usb_sim::RequestKnobs;
using usb_test::ClientReports;
using namespace std::chrono_literals;

// Deleter for ClientPtr, so each test's client goes through quendal_close when it leaves scope,
// even when an ASSERT returns early.
struct ClientCloser {
  void operator()(QuendalClient* client) const { quendal_close(client); }
};
using ClientPtr = std::unique_ptr<QuendalClient, ClientCloser>;

// Builds a listing whose count header and number of entries may differ, as a reply may claim more
// devices than it carries. Entries get ids 0, 1, … and names "dev<i>" padded with 'n' up to
// nameLength. listingOf(1, 1, 70) gives "dev0" plus 66 'n', 70 characters.
Listing listingOf(uint32_t count, size_t entries, size_t nameLength = 4) {
  Listing listing;
  listing.count = count;
  for (size_t i = 0; i < entries; ++i) {
    std::string name = "dev" + std::to_string(i);
    // std::max never shortens a name. In listingOf(70, 70) the last name "dev69" has 5 characters
    // against a nameLength of 4, which is why that case expects 5.
    name.resize(std::max(nameLength, name.size()), 'n');
    listing.entries.emplace_back(static_cast<uint32_t>(i), name);
  }
  return listing;
}

struct ListingCase {
  std::string name;
  Listing listing;
  // The count the reply claimed, not the entries copied: 70 for the first case, 5 for the case
  // carrying 2 entries.
  int result;                 // of quendal_list_devices
  size_t listed;              // entries in getDeviceList
  size_t nameLength;          // of the last listed entry's name
  // True expects exactly one warning from getDeviceList; false expects none.
  bool tooManyWarning;
};

TEST(UsbWireTest, ListingKeepsToWhatTheReplyCarried) {
  const std::vector<ListingCase> cases = {
      {"count 70: 64 entries copied and a warning", listingOf(70, 70), 70, 64, 5, true},
      {"count 5 with 2 entries: 2 devices", listingOf(5, 2), 5, 2, 4, false},
      {"a name of 70 characters keeps 63", listingOf(1, 1, 70), 1, 1, 63, false},
      {"a name of exactly 64 characters keeps 63", listingOf(1, 1, 64), 1, 1, 63, false},
      {"count 0", listingOf(0, 0), 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nq_test::UsbService service;
    service->setListing(c.listing);

    // One entry past kQuendalMaxDevices is filled with 0x5a bytes, and the capacity passed
    // includes it. If the sentinel survives, the client copied at most kQuendalMaxDevices entries
    // even though more room was offered.
    QuendalDeviceEntry entries[kQuendalMaxDevices + 1] = {};
    std::memset(&entries[kQuendalMaxDevices], 0x5a, sizeof(QuendalDeviceEntry));
    EXPECT_EQ(quendal_list_devices(entries, kQuendalMaxDevices + 1), c.result);
    // Never a 65th entry, whatever the count and the array's size.
    EXPECT_EQ(entries[kQuendalMaxDevices].id, 0x5a5a5a5au);

    // The capture starts before getDeviceList so the too-many warning it logs is counted.
    nq_test::LogCapture log;
    const auto list = getDeviceList();
    ASSERT_EQ(list.size(), c.listed);
    // Ids must come back in order 0, 1, … as listingOf assigned them, so no entry was skipped or
    // reordered.
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].id, i);
    if (!list.empty()) {
      // Names of 64 or 70 characters both come back as 63, so a stored name never fills its whole
      // field.
      EXPECT_EQ(std::strlen(list.back().name), c.nameLength);
    }
    EXPECT_EQ(log.warnings(), c.tooManyWarning ? 1u : 0u);
    if (c.tooManyWarning) {
      EXPECT_EQ(log.messages(spdlog::level::warn)[0], "70 QUENDAL devices are attached; only the first 64 are visible.");
    }
  }
}

TEST(UsbWireTest, ListingAndOpeningWithoutAServiceFindNothing) {
  // Both setters return the previous value, and both are restored at the end. The EXPECTs between
  // them do not return early, so the restore always runs.
  const auto previous = platform::setPlatformNamePrefixOverride(nq_test::freshPlatformPrefix());
  const auto timings = setPipeOpenTimings(nq_test::UsbService::kFastTimings);
  // errno is cleared first, so the ENOENT seen after quendal_open was set by these calls.
  errno = 0;
  EXPECT_EQ(quendal_list_devices(nullptr, 0), -1);
  EXPECT_EQ(quendal_open(0), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // With nothing listening, both scan helpers return empty collections rather than failing.
  EXPECT_TRUE(QuendalDevice::scanByDeviceType(true).empty());
  EXPECT_TRUE(QuendalDevice::getDeviceNumbers(true, 0).empty());
  setPipeOpenTimings(timings);
  platform::setPlatformNamePrefixOverride(previous);
}

// Counts the connections to the main pipe of `prefix` and closes each one
// unanswered, as a listener on its way out does.
class RefusingMainPipe {
 public:
  // Starts the accept loop even if listen failed; listening() lets the test assert on that. Each
  // accepted connection is counted, then closed without a handshake answer.
  explicit RefusingMainPipe(const std::string& prefix) {
    int error = 0;
    listening_ = platform::MessagePipeListener::listen(platform::quendalMainPipeName(prefix), listener_, error);
    thread_ = std::thread([this] {
      platform::MessagePipe pipe;
      while (listener_.accept(pipe)) {
        tries_++;
        pipe.close();
      }
    });
  }
  // shutdown comes first: the thread leaves its loop only when accept returns false, so joining
  // before it could wait on accept indefinitely.
  ~RefusingMainPipe() {
    listener_.shutdown();
    thread_.join();
  }
  RefusingMainPipe(const RefusingMainPipe&) = delete;
  RefusingMainPipe& operator=(const RefusingMainPipe&) = delete;

  bool listening() const { return listening_; }
  int tries() const { return tries_; }

 private:
  platform::MessagePipeListener listener_;
  bool listening_ = false;
  // Atomic because the accept thread increments it while the test thread reads it.
  std::atomic<int> tries_{0};
  std::thread thread_;
};

struct NoServiceCase {
  std::string name;
  std::function<void()> scan;
};

// Each scan runs twice: once with nothing on the pipe name, once with a listener that closes every
// connection. Both runs must return within 200 ms under the default timings. With the listener,
// each scan must have connected exactly once.
TEST(UsbWireTest, WithoutAServiceEveryScanConnectsOnce) {
  // A refused connection means that no service is there, so there is
  // nothing to wait for. The default timings apply.
  const std::vector<NoServiceCase> cases = {
      {"the listing",
       [] {
         errno = 0;
         EXPECT_EQ(quendal_list_devices(nullptr, 0), -1);
         EXPECT_EQ(errno, ENOENT);
       }},
      {"opening a device", [] { EXPECT_EQ(quendal_open(0), nullptr); }},
      {"the scan of the device kinds", [] { listAvailableDeviceNames(); }},
      {"an auto open", [] {
         StatusCode status = StatusCode::OK;
         resolveDeviceConfig("auto", status);
       }},
  };
  for (const auto& c : cases) {
    for (const bool listener : {false, true}) {
      SCOPED_TRACE(c.name + (listener ? ", a listener that refuses" : ", nothing listening"));
      // The prefix reaches the library through the environment variable. The refusing listener
      // resolves the same prefix through platformNamePrefix().
      nq_test::ScopedEnv prefix("NQRUNTIME_DEV_PLATFORM_PREFIX", nq_test::freshPlatformPrefix());
      // Held in an optional so the listener exists only in the second run and is torn down at the
      // end of each iteration.
      std::optional<RefusingMainPipe> refusing;
      if (listener) {
        refusing.emplace(platform::platformNamePrefix());
        ASSERT_TRUE(refusing->listening());
      }
      const auto start = std::chrono::steady_clock::now();
      c.scan();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
      // The refusal is read after the listener counted the connection.
      if (refusing) {
        // Exactly one try: a refused connection is not retried, and the scan does not connect a
        // second time.
        EXPECT_EQ(refusing->tries(), 1);
      }
    }
  }
}

TEST(UsbWireTest, PipeInstancesBoundThePool) {
  {
    nq_test::UsbService service;
    // With a bound of 10 pipe instances, the client's pool holds 10 idle handles and the section
    // is mapped into its view.
    ClientPtr client(usb_test::openWithInstanceLimit(service.service(), 0, 10));
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->idleHandles(), 10u);
    EXPECT_NE(client->view, nullptr);
  }
  {
    // None accepted: every try is busy; the client waits 200 times, then gives up.
    nq_test::UsbService service;
    service->setInstanceLimit(0);
    // Timings are swapped for the duration of the block and restored before it ends.
    const auto timings = setPipeOpenTimings({0, 1});
    errno = 0;
    EXPECT_EQ(quendal_open(0), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // The service turned away exactly kPipeBusyWaits attempts, so the client neither stopped early
    // nor kept trying past that count.
    EXPECT_EQ(service->busyRefusals(), static_cast<uint64_t>(kPipeBusyWaits));
    setPipeOpenTimings(timings);
  }
}

TEST(UsbWireTest, AScanWaitsForABusyPipeUntilTheServiceTakesIt) {
  // A service that is starting turns connections away as busy: the wait for
  // a free instance finds it once it takes them. The default timings apply.
  nq_test::UsbService service;
  service->setInstanceLimit(0);
  // Default-constructed timings are installed, and the previous ones saved for the restore at the
  // end.
  const auto timings = setPipeOpenTimings(PipeOpenTimings{});
  // The scan runs on its own thread so the test can watch busy refusals pile up while it waits.
  auto scan = std::async(std::launch::async, [] { return QuendalDevice::scanByDeviceType(true); });
  EXPECT_TRUE(usb_test::waitUntil([&] { return service->busyRefusals() >= 2; }));
  // After at least two refusals the bound is set to -1 and the service takes connections again.
  // The waiting scan then finds device 0 under kind 0.
  service->setInstanceLimit(-1);
  EXPECT_EQ(usb_test::getBounded(scan), (std::map<uint32_t, std::vector<int>>{{0, {0}}}));
  setPipeOpenTimings(timings);
}

TEST(UsbWireTest, OpeningAnUnlistedDeviceReports) {
  nq_test::UsbService service;
  ClientReports reports;
  errno = 0;
  // The default service lists one device, so number 7 fails with ENOENT. The report names both the
  // number asked for and the count connected.
  EXPECT_EQ(quendal_open(7), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_THAT(reports.take(), HasSubstr("[CLIENT] dev_no 7 not found (1 device(s) connected) (quendal_open:"));
}

TEST(UsbWireTest, RequestsRefusedBeforeAnythingIsWritten) {
  nq_test::UsbService service;
  ClientPtr client(quendal_open(0));
  ASSERT_NE(client, nullptr);
  // Cleared after opening, so the requests made by quendal_open itself are not counted below.
  service->clearRequests();
  ClientReports reports;
  uint8_t payload[64] = {};
  EXPECT_EQ(quendal_ioctl(nullptr, quendal::IOC_VERSION, nullptr), -1);
  // Each malformed command returns its own negative code, with nothing sent. -1 is a null handle,
  // -2 a wrong type, -5 an unsupported device number, -3 an unsupported host number.
  EXPECT_EQ(quendal_ioctl(client.get(), 0x00005801, nullptr), -2);  // type 'X'
  EXPECT_EQ(quendal_ioctl(client.get(), 0x00005211, nullptr), -5);  // number 17
  EXPECT_EQ(quendal_ioctl(client.get(), 0x00005200, nullptr), -5);  // number 0
  EXPECT_EQ(quendal_ioctl(client.get(), 0x00005217, nullptr), -5);  // number 23
  // This host-style command passes through quendal_ioctl but is refused by the host path: its
  // report, checked below, is tagged quendal_host_ioctl.
  EXPECT_EQ(quendal_ioctl(client.get(), 0x80244805, payload), -3);  // host number 5
  EXPECT_EQ(quendal_host_ioctl(nullptr, quendal::IOC_HOST_DRIVER_INFO, payload), -1);
  EXPECT_EQ(get_slot_index(nullptr, 0), static_cast<uint32_t>(-1));
  EXPECT_EQ(quendal_get_buf(nullptr, 0), nullptr);
  EXPECT_EQ(quendal_close(nullptr), -1);
  // No request reached the service, so every refusal above happened before anything was written.
  EXPECT_TRUE(service->requests().empty());
  // A request whose reply fills a payload that was not given still completes.
  EXPECT_EQ(quendal_ioctl(client.get(), quendal::IOC_DRIVER_INFO, nullptr), 0);
  const std::string text = reports.take();
  EXPECT_THAT(text, HasSubstr("[CLIENT] Invalid handle! (quendal_ioctl:"));
  EXPECT_THAT(text, HasSubstr("[CLIENT] Invalid IOC_TYPE: X (quendal_ioctl:"));
  EXPECT_THAT(text, HasSubstr("[CLIENT] Unsupported ioctl command: 17 (quendal_ioctl:"));
  EXPECT_THAT(text, HasSubstr("[CLIENT] Unsupported ioctl command: 5 (quendal_host_ioctl:"));
}

TEST(UsbWireTest, ReportsAreSilentByDefault) {
  nq_test::UsbService service;
  testing::internal::CaptureStderr();
  // Without a ClientReports capture, the failed open writes nothing to stderr.
  EXPECT_EQ(quendal_open(7), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

struct ReplyCase {
  std::string name;
  // Selects which request the service alters with the knobs.
  usb_sim::RequestId knobbed;
  RequestKnobs knobs;
  uint32_t code;
  int result;
  std::string report;  // empty: none
  // Expects exactly one more accepted connection, counted from just before the request.
  bool replaced;       // the connection was closed and another opened
};

// Each case alters one reply. A wrong acknowledgement value keeps the framing intact: it gives -7
// and the connection is kept, and 0x1234 is reported in decimal as 4660. A reply that is short,
// long or dropped gives -6 on device requests and -4 on host requests, and the connection is
// replaced. Host replies may run up to 60 bytes long but not 61.
TEST(UsbWireTest, RepliesMustHaveTheirExactLength) {
  const auto ack = [](uint32_t value) {
    RequestKnobs knobs;
    knobs.acknowledgement = value;
    return knobs;
  };
  const auto delta = [](int bytes) {
    RequestKnobs knobs;
    knobs.replyLengthDelta = bytes;
    return knobs;
  };
  const std::vector<ReplyCase> cases = {
      {"acknowledgement 0x1234", usb_sim::deviceRequest(15), ack(0x1234), 0x4004520f, -7,
       "[CLIENT] IOC_SET_CLOCK_NPU Failed: 4660 (quendal_ioctl:", false},
      {"acknowledgement 0", usb_sim::deviceRequest(15), ack(0), 0x4004520f, -7,
       "[CLIENT] IOC_SET_CLOCK_NPU Failed: 0 (quendal_ioctl:", false},
      {"plain acknowledgement", usb_sim::deviceRequest(15), {}, 0x4004520f, 0, "", false},
      {"short driver information", usb_sim::deviceRequest(19), delta(-1), quendal::IOC_DRIVER_INFO, -6,
       "[CLIENT] IOC_DRIVER_INFO Failed to read response data: ", true},
      {"long driver information", usb_sim::deviceRequest(19), delta(8), quendal::IOC_DRIVER_INFO, -6,
       "[CLIENT] IOC_DRIVER_INFO Failed to read response data: ", true},
      {"short acknowledgement", usb_sim::deviceRequest(15), delta(-2), 0x4004520f, -6,
       "[CLIENT] IOC_SET_CLOCK_NPU Failed to read response data (quendal_ioctl:", true},
      {"long version", usb_sim::deviceRequest(1), delta(4), quendal::IOC_VERSION, -6,
       "[CLIENT] IOC_VERSION Failed to read response data (quendal_ioctl:", true},
      {"dropped connection", usb_sim::deviceRequest(15), [] {
         RequestKnobs knobs;
         knobs.dropConnection = true;
         return knobs;
       }(),
       0x4004520f, -6, "[CLIENT] IOC_SET_CLOCK_NPU Failed to read response data (quendal_ioctl:", true},
      {"short host reply", usb_sim::hostRequest(0), delta(-1), quendal::IOC_HOST_DRIVER_INFO, -4,
       "[CLIENT] IOC_RESET Failed to read response data: ", true},
      {"long host reply within 96 bytes", usb_sim::hostRequest(0), delta(60), quendal::IOC_HOST_DRIVER_INFO, 0, "",
       false},
      {"host reply above 96 bytes", usb_sim::hostRequest(0), delta(61), quendal::IOC_HOST_DRIVER_INFO, -4,
       "[CLIENT] IOC_RESET Failed to read response data: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nq_test::UsbService service;
    // One instance: every request travels on the same connection unless it is replaced.
    ClientPtr client(usb_test::openWithInstanceLimit(service.service(), 0, 1));
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->idleHandles(), 1u);
    // Knobs are set after opening so the open's own requests get plain replies.
    service->setKnobs(c.knobbed, c.knobs);
    const uint64_t accepted = service->acceptedConnections();
    ClientReports reports;
    uint8_t payload[128] = {};
    EXPECT_EQ(quendal_ioctl(client.get(), c.code, payload), c.result);
    const std::string text = reports.take();
    if (c.report.empty()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_THAT(text, HasSubstr(c.report));
    }
    // Still one idle handle: a broken connection's place in the pool is taken by its replacement.
    EXPECT_EQ(client->idleHandles(), 1u);
    EXPECT_EQ(service->acceptedConnections() - accepted, c.replaced ? 1u : 0u);
    // The next request gets its own reply.
    service->clearKnobs();
    service->setInstanceLimit(1);
    // The version arrives as the ioctl's return value.
    EXPECT_EQ(quendal_ioctl(client.get(), quendal::IOC_VERSION, nullptr), static_cast<int>(usb_sim::kServiceVersion));
    QuendalNpuDriverInfo info{};
    EXPECT_EQ(quendal_ioctl(client.get(), quendal::IOC_DRIVER_INFO, &info), 0);
    EXPECT_EQ(info.npuDriverRevision, 1);
    EXPECT_EQ(info.targetWord, usb_sim::kTargetRa);
    // Polled because the service drops a replaced connection on its own schedule. Only one
    // connection may remain.
    EXPECT_TRUE(usb_test::waitUntil([&] { return service->connectionCount() == 1; }));
  }
}

struct SlotCase {
  std::string name;
  uint64_t sectionSize;
  std::function<void(usb_sim::SimulatedUsbService&)> setup;
  // Byte offset from client->view; -1 expects null.
  int64_t slotOffset;  // of the returned pointer in the view; -1 for null
  std::string report;
};

// A slot index is accepted only when the whole slot lies inside the mapped view. In a two-slot
// section, slot 1 sits at one slot size and slot 2 is refused. In a section of one and a half
// slots, slot 1 would end past the view and is refused. 0xffffffff is reported as -1.
TEST(UsbWireTest, SlotsMustLieInsideTheView) {
  const uint64_t fullSection = kQuendalSlotCount * kQuendalSlotSize;
  const auto answer = [](uint32_t slot) {
    return [slot](usb_sim::SimulatedUsbService& s) { s.setSlotAnswer(slot); };
  };
  const std::vector<SlotCase> cases = {
      {"slot 0 from the service", fullSection, [](usb_sim::SimulatedUsbService&) {}, 0, ""},
      {"slot 31", fullSection, answer(31), 31 * int64_t{kQuendalSlotSize}, ""},
      {"slot 32", fullSection, answer(32), -1, "[CLIENT] Invalid slot index received: 32 (quendal_get_buf:"},
      {"slot -1", fullSection, answer(0xffffffff), -1, "[CLIENT] Invalid slot index received: -1 (quendal_get_buf:"},
      {"slot 1 of a two-slot section", 2 * kQuendalSlotSize, answer(1), int64_t{kQuendalSlotSize}, ""},
      {"slot 2 of a two-slot section", 2 * kQuendalSlotSize, answer(2), -1,
       "[CLIENT] Invalid slot index received: 2 (quendal_get_buf:"},
      {"slot 1 of a section of 3 MiB", 3 * kQuendalSlotSize / 2, answer(1), -1,
       "[CLIENT] Invalid slot index received: 1 (quendal_get_buf:"},
      {"short slot reply", fullSection,
       [](usb_sim::SimulatedUsbService& s) {
         RequestKnobs knobs;
         knobs.replyLengthDelta = -4;
         s.setKnobs(usb_sim::kSlotRequest, knobs);
       },
       -1, "[CLIENT] IOC_GET_SLOT_INDEX Failed to read response data (get_slot_index:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    usb_sim::ServiceConfig config;
    config.devices = {nq_test::UsbService::ra(0, "usb0")};
    config.sectionSize = c.sectionSize;
    nq_test::UsbService service(config);
    ClientPtr client(quendal_open(0));
    ASSERT_NE(client, nullptr);
    ASSERT_NE(client->view, nullptr);
    // The answer is altered only after opening, so the open and its mapping are unaffected.
    c.setup(service.service());
    ClientReports reports;
    const uint8_t* slot = quendal_get_buf(client.get(), 0x800000000);
    const std::string text = reports.take();
    if (c.slotOffset < 0) {
      EXPECT_EQ(slot, nullptr);
    } else {
      EXPECT_EQ(slot, client->view + c.slotOffset);
    }
    if (!c.report.empty()) {
      EXPECT_THAT(text, HasSubstr(c.report));
    }
  }
}

// A slot reply one byte short and one byte long both yield -3 from get_slot_index. Afterwards the
// pool is back to kQuendalPoolHandles idle handles, so a failed read does not shrink it.
TEST(UsbWireTest, AShortSlotReplyIsAReadFailure) {
  nq_test::UsbService service;
  ClientPtr client(quendal_open(0));
  ASSERT_NE(client, nullptr);
  RequestKnobs knobs;
  knobs.replyLengthDelta = -1;
  service->setKnobs(usb_sim::kSlotRequest, knobs);
  EXPECT_EQ(get_slot_index(client.get(), 0x800000000), static_cast<uint32_t>(-3));
  knobs.replyLengthDelta = 1;
  service->setKnobs(usb_sim::kSlotRequest, knobs);
  EXPECT_EQ(get_slot_index(client.get(), 0x800000000), static_cast<uint32_t>(-3));
  EXPECT_EQ(client->idleHandles(), static_cast<size_t>(kQuendalPoolHandles));
}

TEST(UsbWireTest, ASectionThatCannotBeMappedLeavesNoView) {
  // The service's section exists under another prefix only: the client opens
  // without a view, and every slot lookup yields null.
  nq_test::UsbService service;
  // Removing the section names makes the client's mapping fail. Opening still succeeds, but
  // without a view, and the report names the section path built from the prefix.
  service->unlinkSections();
  ClientReports reports;
  ClientPtr client(quendal_open(0));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->view, nullptr);
  EXPECT_EQ(quendal_get_buf(client.get(), 0x800000000), nullptr);
  EXPECT_THAT(reports.take(), HasSubstr("[CLIENT] Client OpenFileMapping Failed (2). Name: /" + service.prefix() +
                                        "QuendalSharedMem_usb0 (QuendalClient::QuendalClient:"));
}

TEST(UsbWireTest, PipesKeepMessageBoundaries) {
  // A peer that is gone fails a send instead of raising SIGPIPE.
  std::signal(SIGPIPE, SIG_DFL);
  const std::string name = nq_test::freshPlatformPrefix() + "boundaries";
  platform::MessagePipeListener listener;
  int error = 0;
  ASSERT_TRUE(platform::MessagePipeListener::listen(name, listener, error));
  platform::MessagePipeListener second;
  // A second listener on a name already in use fails with EADDRINUSE.
  EXPECT_FALSE(platform::MessagePipeListener::listen(name, second, error));
  EXPECT_EQ(error, EADDRINUSE);

  std::thread server([&] {
    platform::MessagePipe pipe;
    ASSERT_TRUE(listener.accept(pipe));
    ASSERT_TRUE(pipe.answerHandshake(true));
    const char longMessage[] = "0123456789";
    const char shortMessage[] = "abcd";
    int sendError = 0;
    EXPECT_TRUE(pipe.send(longMessage, 10, sendError));
    EXPECT_TRUE(pipe.send(shortMessage, 4, sendError));
  });
  platform::MessagePipe client;
  ASSERT_EQ(platform::MessagePipe::connect(name, client, error), platform::PipeConnect::Connected);
  // The server thread is joined before any read, so both messages are queued and its end of the
  // pipe is already closed.
  server.join();
  char buffer[8] = {};
  size_t received = 0;
  // A 4-byte buffer takes "0123" and reports MoreData. The next receive returns the whole "abcd"
  // as Complete, so the rest of the first message, "456789", is dropped rather than run into the
  // second.
  EXPECT_EQ(client.receive(buffer, 4, received, error), platform::PipeReceive::MoreData);
  EXPECT_EQ(std::string(buffer, received), "0123");
  EXPECT_EQ(client.receive(buffer, sizeof(buffer), received, error), platform::PipeReceive::Complete);
  EXPECT_EQ(std::string(buffer, received), "abcd");
  // The server's end is closed now.
  EXPECT_EQ(client.receive(buffer, sizeof(buffer), received, error), platform::PipeReceive::Closed);
  // Sending to a closed peer fails with EPIPE.
  EXPECT_FALSE(client.send("x", 1, error));
  EXPECT_EQ(error, EPIPE);

  // Busy and refused connections.
  std::thread refuser([&] {
    platform::MessagePipe pipe;
    ASSERT_TRUE(listener.accept(pipe));
    // The first connection is answered with a refused handshake, which the client sees as Busy.
    // The second is closed unanswered, which it sees as NotFound.
    pipe.answerHandshake(false);
    ASSERT_TRUE(listener.accept(pipe));
    pipe.close();
  });
  EXPECT_EQ(platform::MessagePipe::connect(name, client, error), platform::PipeConnect::Busy);
  EXPECT_EQ(platform::MessagePipe::connect(name, client, error), platform::PipeConnect::NotFound);
  refuser.join();
  listener.close();
  // Once the listener closes, the name is gone: NotFound. A 200-character name fails outright with
  // ENAMETOOLONG.
  EXPECT_EQ(platform::MessagePipe::connect(name, client, error), platform::PipeConnect::NotFound);
  EXPECT_EQ(platform::MessagePipe::connect(std::string(200, 'n'), client, error), platform::PipeConnect::Failed);
  EXPECT_EQ(error, ENAMETOOLONG);
}

TEST(UsbWireTest, APipeTellsWhetherItsPeerHasGone) {
  const std::string name = nq_test::freshPlatformPrefix() + "peer";
  platform::MessagePipeListener listener;
  int error = 0;
  ASSERT_TRUE(platform::MessagePipeListener::listen(name, listener, error));
  platform::MessagePipe served;
  std::thread server([&] {
    ASSERT_TRUE(listener.accept(served));
    ASSERT_TRUE(served.answerHandshake(true));
  });
  platform::MessagePipe client;
  ASSERT_EQ(platform::MessagePipe::connect(name, client, error), platform::PipeConnect::Connected);
  server.join();
  // Both ends report their peer present while both are open.
  EXPECT_FALSE(client.peerGone());
  EXPECT_FALSE(served.peerGone());
  // A message waiting to be read is not a peer that has gone.
  ASSERT_TRUE(client.send("x", 1, error));
  // An unread message does not count as the peer going away.
  EXPECT_FALSE(served.peerGone());
  client.close();
  EXPECT_TRUE(served.peerGone());
  // A pipe that was never connected reports its peer gone.
  EXPECT_TRUE(platform::MessagePipe().peerGone());
}

TEST(UsbWireTest, SectionNamesHoldNoSlashOrNul) {
  const std::string prefix = nq_test::freshPlatformPrefix();
  const std::string good = platform::quendalSectionName(prefix, "dev");
  // Section names take the form "/" + prefix + "QuendalSharedMem_" + device name.
  EXPECT_EQ(good, "/" + prefix + "QuendalSharedMem_dev");
  // Rejected names: a slash inside the device part, an embedded NUL, a bare "/", and a name
  // without its leading slash. Each fails create with EINVAL, opens as NotFound, and leaves the
  // section invalid.
  for (const std::string& bad : {platform::quendalSectionName(prefix, "a/b"),
                                 platform::quendalSectionName(prefix, std::string("a\0b", 3)), std::string("/"),
                                 std::string("noslash")}) {
    SCOPED_TRACE(bad);
    platform::SharedSection section;
    int error = 0;
    EXPECT_FALSE(platform::SharedSection::create(bad, 4096, section, error));
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(platform::SharedSection::open(bad, section, error), platform::SharedSection::Open::NotFound);
    EXPECT_FALSE(section.valid());
  }
  platform::SharedSection made;
  int error = 0;
  ASSERT_TRUE(platform::SharedSection::create(good, 3 * 4096, made, error));
  platform::SharedSection opened;
  ASSERT_EQ(platform::SharedSection::open(good, opened, error), platform::SharedSection::Open::Mapped);
  EXPECT_EQ(opened.size(), 3u * 4096);
  // Offset 5000 lies in the second 4096-byte page: a write through one mapping is seen through the
  // other.
  made.data()[5000] = 42;
  EXPECT_EQ(opened.data()[5000], 42);
  EXPECT_TRUE(platform::SharedSection::unlink(good, error));
  // Unlinking removes the name, but the open mapping stays readable.
  EXPECT_FALSE(platform::SharedSection::exists(good));
  // A mapping outlives the name.
  EXPECT_EQ(opened.data()[5000], 42);
}

TEST(UsbWireTest, NamePrefixComesFromTheEnvironmentUnlessOverridden) {
  const char* variable = "NQRUNTIME_DEV_PLATFORM_PREFIX";
  // Clearing the override makes the environment the only source of the prefix. The saved override
  // is restored at the end.
  const auto previous = platform::setPlatformNamePrefixOverride(std::nullopt);
  {
    nq_test::ScopedEnv unset(variable, std::nullopt);
    // With the variable unset, the prefix is empty.
    EXPECT_EQ(platform::platformNamePrefix(), "");
  }
  {
    nq_test::ScopedEnv set(variable, "envprefix_");
    EXPECT_EQ(platform::platformNamePrefix(), "envprefix_");
    // Pipe names are the prefix followed by "quendal", with "_" and the device name appended for a
    // device pipe.
    EXPECT_EQ(platform::quendalMainPipeName(platform::platformNamePrefix()), "envprefix_quendal");
    EXPECT_EQ(platform::quendalDevicePipeName(platform::platformNamePrefix(), "usb0"), "envprefix_quendal_usb0");
    platform::setPlatformNamePrefixOverride("override_");
    // An override wins over the environment variable.
    EXPECT_EQ(platform::platformNamePrefix(), "override_");
  }
  platform::setPlatformNamePrefixOverride(previous);
}

}  // namespace
}  // namespace vantorel
