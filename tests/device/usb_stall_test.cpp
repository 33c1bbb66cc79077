// Scans of a USB host service that stopped taking connections, answers every
// one busy, or stops answering part way: each scan ends within its bound,
// however many run in a row, and says once why it went on without the service.
// The bounds are the defaults unless a test says otherwise: a connection is
// answered within 2 s, and every wait of one scan or open ends after 5 s.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/device_kinds.h"
#include "device/driver.h"
#include "device/quendal_client.h"
#include "device/quendal_device.h"
#include "nq_test/log_capture.h"
#include "nq_test/scoped_env.h"
#include "nq_test/usb_service.h"
#include "platform/message_pipe.h"
#include "platform/name_prefix.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

// Something that listens where the service would while it lives.
struct StalledService {
  virtual ~StalledService() = default;
};

// Listens on `name` and never accepts. A backlog of 0 holds one connection;
// every later one waits for room that never comes, as at a service that hung
// with its backlog full.
class UnacceptingPipe : public StalledService {
 public:
  explicit UnacceptingPipe(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    EXPECT_TRUE(fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
                ::listen(fd_, 0) == 0)
        << std::strerror(errno);
  }
  ~UnacceptingPipe() override { ::close(fd_); }
  UnacceptingPipe(const UnacceptingPipe&) = delete;
  UnacceptingPipe& operator=(const UnacceptingPipe&) = delete;

 private:
  int fd_ = -1;
};

// Takes every connection of `name` and hands it `answer`: the busy handshake,
// or an accepted one followed by a device listing, or none. A connection
// `answer` returns true for is held open, unanswered, while the pipe lives.
class AnsweringPipe : public StalledService {
 public:
  AnsweringPipe(const std::string& name, std::function<bool(platform::MessagePipe&)> answer)
      : answer_(std::move(answer)) {
    int error = 0;
    EXPECT_TRUE(platform::MessagePipeListener::listen(name, listener_, error)) << std::strerror(error);
    thread_ = std::thread([this] {
      platform::MessagePipe pipe;
      while (listener_.accept(pipe)) {
        if (answer_(pipe)) held_.push_back(std::move(pipe));
      }
    });
  }
  ~AnsweringPipe() override {
    listener_.shutdown();
    thread_.join();
  }
  AnsweringPipe(const AnsweringPipe&) = delete;
  AnsweringPipe& operator=(const AnsweringPipe&) = delete;

 private:
  std::function<bool(platform::MessagePipe&)> answer_;
  platform::MessagePipeListener listener_;
  std::vector<platform::MessagePipe> held_;  // the accepting thread's alone
  std::thread thread_;
};

bool answerBusy(platform::MessagePipe& pipe) {
  pipe.answerHandshake(false);
  return false;
}

// The main pipe of a service with `count` devices, dev0 to dev<count - 1>,
// that answers the first `listings` listings; later ones are taken and never answered.
std::function<bool(platform::MessagePipe&)> listingOf(uint32_t count, size_t listings = SIZE_MAX) {
  return [count, listings, answered = size_t{0}](platform::MessagePipe& pipe) mutable {
    if (!pipe.answerHandshake(true)) return false;
    if (answered == listings) return true;
    ++answered;
    uint32_t request = 0;
    size_t received = 0;
    int error = 0;
    if (pipe.receive(&request, sizeof(request), received, error) != platform::PipeReceive::Complete) return false;
    std::vector<uint8_t> reply(4 + count * sizeof(QuendalDeviceEntry), 0);
    std::memcpy(reply.data(), &count, sizeof(count));
    for (uint32_t id = 0; id < count; ++id) {
      QuendalDeviceEntry entry{id, {}};
      std::snprintf(entry.name, sizeof(entry.name), "dev%u", id);
      std::memcpy(reply.data() + 4 + id * sizeof(entry), &entry, sizeof(entry));
    }
    pipe.send(reply.data(), reply.size(), error);
    return false;
  };
}

// A device pipe that accepts its first `handshakes` connections and never
// answers a request on them; later connections are taken without a handshake.
std::function<bool(platform::MessagePipe&)> silentDevice(size_t handshakes = SIZE_MAX) {
  return [handshakes, accepted = size_t{0}](platform::MessagePipe& pipe) mutable {
    if (accepted < handshakes) {
      ++accepted;
      pipe.answerHandshake(true);
    }
    return true;
  };
}

// A group of stalled listeners that live together.
struct Stalls : StalledService {
  std::vector<std::unique_ptr<StalledService>> parts;
};

std::string mainPipe() { return platform::quendalMainPipeName(platform::platformNamePrefix()); }
std::string devicePipe(const std::string& device) {
  return platform::quendalDevicePipeName(platform::platformNamePrefix(), device);
}

std::string notAnswered(const std::string& pipe) {
  return "pipe '" + pipe + "' did not answer a connection within 2 s";
}

// Runs `scan` and returns how long it took; a scan still waiting at `bound`
// fails the test at once instead of hanging it.
std::chrono::steady_clock::duration timedScan(const std::function<void()>& scan, std::chrono::seconds bound) {
  const auto start = std::chrono::steady_clock::now();
  auto done = std::async(std::launch::async, scan);
  if (done.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "a scan was still waiting after " << bound.count() << " s";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  done.get();
  return std::chrono::steady_clock::now() - start;
}

struct StallRow {
  std::string name;
  std::function<std::unique_ptr<StalledService>()> make;
  std::chrono::seconds bound;
  // What the one warning of each scan starts with.
  std::function<std::string()> why;
  // How many of the scans below run in a row.
  size_t scans;
};

TEST(UsbStallTest, EveryScanOfAStalledServiceEndsWithinItsBoundAndSaysWhy) {
  const std::vector<StallRow> rows = {
      {"a main pipe that never accepts", [] { return std::make_unique<UnacceptingPipe>(mainPipe()); }, 10s,
       [] { return "getDeviceList: the USB host service's " + notAnswered(mainPipe()); }, 3},
      {"a main pipe that answers every connection busy",
       [] { return std::make_unique<AnsweringPipe>(mainPipe(), answerBusy); }, 20s,
       [] { return "getDeviceList: the USB host service's pipe '" + mainPipe() + "' stayed busy for "; }, 2},
      {"device pipes that never accept",
       [] {
         auto stalls = std::make_unique<Stalls>();
         stalls->parts.push_back(std::make_unique<AnsweringPipe>(mainPipe(), listingOf(3)));
         for (const char* device : {"dev0", "dev1", "dev2"}) {
           stalls->parts.push_back(std::make_unique<UnacceptingPipe>(devicePipe(device)));
         }
         return stalls;
       },
       10s, [] { return "scanServiceDevices: the USB host service's " + notAnswered(devicePipe("dev0")); }, 2},
  };
  // Scans after the first meet a full backlog; an "auto" open scans as well.
  const std::vector<std::pair<std::string, std::function<void()>>> scans = {
      {"the first scan", [] { EXPECT_TRUE(QuendalDevice::scanByDeviceType(true).empty()); }},
      {"an auto open",
       [] {
         StatusCode status = StatusCode::OK;
         resolveDeviceConfig("auto", status);
         EXPECT_EQ(status, StatusCode::Acc_DeviceNotFound);
       }},
      {"the third scan", [] { EXPECT_TRUE(QuendalDevice::scanByDeviceType(true).empty()); }},
  };
  for (const StallRow& row : rows) {
    nq_test::ScopedEnv prefix("NQRUNTIME_DEV_PLATFORM_PREFIX", nq_test::freshPlatformPrefix());
    const auto service = row.make();
    for (size_t i = 0; i < row.scans; ++i) {
      const auto& [name, scan] = scans[i];
      SCOPED_TRACE(row.name + ", " + name);
      nq_test::LogCapture log;
      EXPECT_LT(timedScan(scan, row.bound), row.bound);
      const auto warnings = log.messages(spdlog::level::warn);
      ASSERT_EQ(warnings.size(), 1u) << (warnings.empty() ? "" : warnings[0]);
      EXPECT_EQ(warnings[0].rfind(row.why(), 0), 0u) << warnings[0];
    }
  }
}

struct BusyRow {
  std::string name;
  int instanceLimit;  // connections each device pipe takes at once
  std::chrono::milliseconds scanTotal;
  std::map<uint32_t, std::vector<int>> found;
  bool warns;  // that the service stayed busy and the scan left its devices out
};

TEST(UsbStallTest, TheBusyWaitsOfOneScanEndTogether) {
  // Three devices on a service whose pipes take few connections or none: the
  // scan waits out its bound once when no connection comes, and not at all
  // for connections beyond the first of a device.
  const std::map<uint32_t, std::vector<int>> all = {{0, {0, 1}}, {1, {2}}};
  const std::vector<BusyRow> rows = {
      {"every device pipe busy: the first device ends the scan", 0, 300ms, {}, true},
      {"two connections a device: each device opens with those", 2, 5000ms, all, false},
  };
  for (const BusyRow& row : rows) {
    SCOPED_TRACE(row.name);
    nq_test::UsbService service(
        {nq_test::UsbService::ra(0, "usb0"), nq_test::UsbService::ra(1, "usb1"), nq_test::UsbService::rb(2, "usb2")});
    service->setInstanceLimit(row.instanceLimit);
    PipeOpenTimings timings;
    timings.scanTotalMs = static_cast<int>(row.scanTotal.count());
    const PipeOpenTimings previous = setPipeOpenTimings(timings);
    nq_test::LogCapture log;
    std::map<uint32_t, std::vector<int>> found;
    const auto took = timedScan([&] { found = QuendalDevice::scanByDeviceType(true); }, 10s);
    if (row.warns) {
      EXPECT_GE(took, row.scanTotal);
      EXPECT_LT(took, 3 * row.scanTotal);
    } else {
      EXPECT_LT(took, row.scanTotal);
    }
    EXPECT_EQ(found, row.found);
    const auto warnings = log.messages(spdlog::level::warn);
    if (!row.warns) {
      EXPECT_TRUE(warnings.empty()) << warnings[0];
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      const std::string expected =
          "scanServiceDevices: the USB host service's pipe '" + devicePipe("usb0") + "' stayed busy for 0.";
      EXPECT_EQ(warnings[0].rfind(expected, 0), 0u) << warnings[0];
      EXPECT_TRUE(warnings[0].ends_with(" s; QUENDAL device #0 and those after it are left out.")) << warnings[0];
    }
    setPipeOpenTimings(previous);
  }
}

// A service that answers part of a scan and then stops: every wait of the
// scan, or of an open, ends at the one deadline they share, and one line says
// which pipe did not answer what.
struct SilenceRow {
  std::string name;
  std::function<std::unique_ptr<StalledService>()> make;
  // The reason every line gives, after "the USB host service's ".
  std::function<std::string()> why;
  // The open's own line, before ": the USB host service's ", and the reason
  // it gives: the open's first listing is answered like the scan's.
  std::string openLine;
  std::function<std::string()> openWhy;
};

// A service of `devices` devices whose main pipe answers `listings` listings,
// with device pipes that take `handshakes` connections and answer no request.
std::unique_ptr<StalledService> fallingSilent(uint32_t devices, size_t listings, size_t handshakes) {
  auto parts = std::make_unique<Stalls>();
  parts->parts.push_back(std::make_unique<AnsweringPipe>(mainPipe(), listingOf(devices, listings)));
  for (uint32_t id = 0; id < devices; ++id) {
    parts->parts.push_back(
        std::make_unique<AnsweringPipe>(devicePipe("dev" + std::to_string(id)), silentDevice(handshakes)));
  }
  return parts;
}

struct ScanForm {
  std::string name;
  std::function<void()> run;
  // The warning starts with this, then the reason, then `warningEnd`; none when empty.
  std::string warning;
  std::string warningEnd;
  std::vector<std::string> errors;  // "open" stands for the row's open line and reason
};

TEST(UsbStallTest, EveryWaitOfAScanOrOpenEndsAtTheirOneDeadline) {
  constexpr auto kDeadline = 1000ms;
  const auto silentAt = [](const std::string& pipe, const std::string& what) {
    return "pipe '" + pipe + "' did not answer " + what + " within the 1 s that one scan or open may wait";
  };
  const auto driverInfo = [&] { return silentAt(devicePipe("dev0"), "IOC_DRIVER_INFO"); };
  const auto connection = [&] { return silentAt(devicePipe("dev0"), "a connection"); };
  const std::vector<SilenceRow> rows = {
      {"8 devices whose pipes never answer driver info", [] { return fallingSilent(8, SIZE_MAX, SIZE_MAX); },
       driverInfo, "Failed to get NPU driver info. (dev_no: 0)", driverInfo},
      {"8 devices listed once only", [] { return fallingSilent(8, 1, SIZE_MAX); },
       [&] { return silentAt(mainPipe(), "the device listing"); }, "Failed to get NPU driver info. (dev_no: 0)",
       driverInfo},
      {"8 device pipes silent after three handshakes", [] { return fallingSilent(8, SIZE_MAX, 3); }, connection,
       "Failed to open device file (dev_no: 0)", connection},
  };
  const std::string leftOut = "; QUENDAL device #0 and those after it are left out.";
  const std::vector<ScanForm> forms = {
      {"a scan",
       [] { EXPECT_TRUE(QuendalDevice::scanByDeviceType(true).empty()); },
       "scanServiceDevices: the USB host service's ",
       leftOut,
       {}},
      {"the names of the devices present",
       [] {
         for (const std::string& name : listAvailableDeviceNames()) EXPECT_EQ(name.find("quendal"), std::string::npos);
       },
       "scanServiceDevices: the USB host service's ",
       leftOut,
       {}},
      {"an open by kind and number",
       [] {
         StatusCode status = StatusCode::OK;
         EXPECT_EQ(QuendalDevice::create(0, 0, true, status), nullptr);
         EXPECT_EQ(status, StatusCode::Driver_NotInitialized);
       },
       "scanServiceDevices: the USB host service's ",
       leftOut,
       {"QUENDAL device #0 not found."}},
      {"the open of a device found before",
       [] { EXPECT_EQ(QuendalDevice(0, true).client(), nullptr); },
       "",
       "",
       {"open"}},
  };
  nq_test::ScopedEnv noCards("NQRUNTIME_DEV_EMULATED_PCIE", std::nullopt);
  for (const SilenceRow& row : rows) {
    for (const ScanForm& form : forms) {
      SCOPED_TRACE(row.name + ", " + form.name);
      nq_test::ScopedEnv prefix("NQRUNTIME_DEV_PLATFORM_PREFIX", nq_test::freshPlatformPrefix());
      const auto service = row.make();
      PipeOpenTimings timings;
      timings.scanTotalMs = static_cast<int>(kDeadline.count());
      const PipeOpenTimings previous = setPipeOpenTimings(timings);
      nq_test::LogCapture log;
      const auto took = timedScan(form.run, 10s);
      setPipeOpenTimings(previous);
      // Nothing is answered, so the scan waits to its deadline and no longer.
      EXPECT_GE(took, kDeadline);
      EXPECT_LT(took, kDeadline + 2s);
      const auto warnings = log.messages(spdlog::level::warn);
      if (form.warning.empty()) {
        EXPECT_TRUE(warnings.empty()) << warnings[0];
      } else {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0], form.warning + row.why() + form.warningEnd);
      }
      std::vector<std::string> errors = form.errors;
      for (std::string& line : errors) {
        if (line == "open") line = row.openLine + ": the USB host service's " + row.openWhy() + ".";
      }
      EXPECT_EQ(log.messages(spdlog::level::err), errors);
    }
  }
}

}  // namespace
}  // namespace vantorel
