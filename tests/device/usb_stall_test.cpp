// Scans and opens of a USB host service some of whose pipes stopped taking
// connections, answer every one busy, answer slowly or not at all: every wait
// has a bound of its own that measures silence, so a scan lists every device
// that answers, in the service's order, whatever its neighbours do; leaves out
// each one that does not with one line saying which pipe did not answer what;
// and costs one bound however many are silent. The bounds are the defaults
// unless a test says otherwise: a listener silent for 2 s fails a connection,
// a busy pipe is given up after 5 s, a reply after 5 s.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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
#include <optional>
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
#include "usb_service_sim/simulated_usb_service.h"
#include "usb_test_util.h"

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

// A device pipe that answers IOC_DRIVER_INFO, as an ra USB device, `delay`
// after the request came; other requests get no answer.
std::function<bool(platform::MessagePipe&)> slowDevice(std::chrono::milliseconds delay) {
  return [delay](platform::MessagePipe& pipe) {
    if (!pipe.answerHandshake(true)) return false;
    uint8_t request[4 + sizeof(QuendalNpuDriverInfo)] = {};
    size_t received = 0;
    int error = 0;
    if (pipe.receive(request, sizeof(request), received, error) != platform::PipeReceive::Complete) return false;
    uint32_t code = 0;
    std::memcpy(&code, request, sizeof(code));
    if (code != quendal::IOC_DRIVER_INFO) return true;
    std::this_thread::sleep_for(delay);
    QuendalNpuDriverInfo info{};
    info.npuDriverRevision = 1;
    info.targetWord = usb_sim::kTargetRa;
    pipe.send(&info, sizeof(info), error);
    return false;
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

// The line of a device a scan leaves out: what failed, on which device, and why.
std::string ignoring(const std::string& what, uint32_t id, const std::string& reason) {
  return what + " QUENDAL device #" + std::to_string(id) + ": the USB host service's " + reason + "; ignoring.";
}

// Whether `line` starts with `start` and ends with `end`.
bool framed(const std::string& line, const std::string& start, const std::string& end) {
  return line.size() >= start.size() + end.size() && line.starts_with(start) && line.ends_with(end);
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
  // Each warning of a scan starts with one of these, in order, and ends with `end`.
  std::function<std::vector<std::string>()> starts;
  std::string end;
  // How many of the scans below run in a row.
  size_t scans;
};

TEST(UsbStallTest, EveryScanOfAStalledServiceEndsWithinItsBoundAndSaysWhy) {
  const std::string withoutUsb = "; going on without USB devices.";
  const std::vector<StallRow> rows = {
      {"a main pipe that never accepts", [] { return std::make_unique<UnacceptingPipe>(mainPipe()); }, 10s,
       [] { return std::vector<std::string>{"getDeviceList: the USB host service's " + notAnswered(mainPipe())}; },
       withoutUsb, 3},
      {"a main pipe that answers every connection busy",
       [] { return std::make_unique<AnsweringPipe>(mainPipe(), answerBusy); }, 20s,
       [] {
         return std::vector<std::string>{"getDeviceList: the USB host service's pipe '" + mainPipe() +
                                         "' stayed busy for "};
       },
       " s" + withoutUsb, 2},
      {"device pipes that never accept",
       [] {
         auto stalls = std::make_unique<Stalls>();
         stalls->parts.push_back(std::make_unique<AnsweringPipe>(mainPipe(), listingOf(3)));
         for (const char* device : {"dev0", "dev1", "dev2"}) {
           stalls->parts.push_back(std::make_unique<UnacceptingPipe>(devicePipe(device)));
         }
         return stalls;
       },
       10s,
       [] {
         std::vector<std::string> lines;
         for (uint32_t id = 0; id < 3; ++id) {
           lines.push_back(ignoring("Failed to open", id, notAnswered(devicePipe("dev" + std::to_string(id)))));
         }
         return lines;
       },
       "", 3},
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
      const auto starts = row.starts();
      ASSERT_EQ(warnings.size(), starts.size()) << (warnings.empty() ? "" : warnings[0]);
      for (size_t k = 0; k < starts.size(); ++k) EXPECT_TRUE(framed(warnings[k], starts[k], row.end)) << warnings[k];
    }
  }
}

struct BusyRow {
  std::string name;
  int instanceLimit;  // connections each device pipe takes at once
  std::chrono::milliseconds busyTotal;
  std::map<uint32_t, std::vector<int>> found;
  bool warns;  // that each device's pipe stayed busy and the device was left out
};

TEST(UsbStallTest, EachBusyDeviceOfAScanWaitsItsOwnTimeBesideTheOthers) {
  // Three devices on a service whose pipes take few connections or none: a
  // scan asks each device on one connection, so a pipe taking any is enough,
  // and one taking none costs its busy wait beside the others'.
  const std::map<uint32_t, std::vector<int>> all = {{0, {0, 1}}, {1, {2}}};
  const std::vector<BusyRow> rows = {
      {"every device pipe busy: each device is left out", 0, 300ms, {}, true},
      {"one connection a device: every device answers", 1, 5000ms, all, false},
  };
  for (const BusyRow& row : rows) {
    SCOPED_TRACE(row.name);
    nq_test::UsbService service(
        {nq_test::UsbService::ra(0, "usb0"), nq_test::UsbService::ra(1, "usb1"), nq_test::UsbService::rb(2, "usb2")});
    service->setInstanceLimit(row.instanceLimit);
    PipeOpenTimings timings = nq_test::UsbService::kFastTimings;
    timings.busyTotalMs = static_cast<int>(row.busyTotal.count());
    const PipeOpenTimings previous = setPipeOpenTimings(timings);
    nq_test::LogCapture log;
    std::map<uint32_t, std::vector<int>> found;
    const auto took = timedScan([&] { found = QuendalDevice::scanByDeviceType(true); }, 10s);
    if (row.warns) {
      EXPECT_GE(took, row.busyTotal);
      EXPECT_LT(took, 3 * row.busyTotal);
    } else {
      EXPECT_LT(took, row.busyTotal);
    }
    EXPECT_EQ(found, row.found);
    const auto warnings = log.messages(spdlog::level::warn);
    if (!row.warns) {
      EXPECT_TRUE(warnings.empty()) << warnings[0];
    } else {
      ASSERT_EQ(warnings.size(), 3u);
      for (uint32_t id = 0; id < 3; ++id) {
        const std::string start = "Failed to open QUENDAL device #" + std::to_string(id) +
                                  ": the USB host service's pipe '" + devicePipe("usb" + std::to_string(id)) +
                                  "' stayed busy for 0.";
        EXPECT_TRUE(framed(warnings[id], start, " s; ignoring.")) << warnings[id];
      }
    }
    setPipeOpenTimings(previous);
  }
}

// How a device of a mixed service answers.
enum class Kind { Healthy, Silent, Slow };

constexpr auto kSlowReply = 1500ms;

// A service of devices dev0, dev1, ... as `kinds` says, listed in that order:
// the simulated service serves the healthy ones whole; the others answer (or
// not) on pipes of their own.
class MixedService {
 public:
  explicit MixedService(const std::vector<Kind>& kinds) : service_(configFor(kinds)) {
    usb_sim::Listing listing;
    listing.count = static_cast<uint32_t>(kinds.size());
    for (uint32_t id = 0; id < kinds.size(); ++id) {
      listing.entries.emplace_back(id, "dev" + std::to_string(id));
      if (kinds[id] == Kind::Healthy) continue;
      pipes_.push_back(std::make_unique<AnsweringPipe>(
          devicePipe("dev" + std::to_string(id)), kinds[id] == Kind::Silent ? silentDevice() : slowDevice(kSlowReply)));
    }
    service_->setListing(listing);
  }

 private:
  static usb_sim::ServiceConfig configFor(const std::vector<Kind>& kinds) {
    usb_sim::ServiceConfig config;
    for (uint32_t id = 0; id < kinds.size(); ++id) {
      if (kinds[id] == Kind::Healthy) config.devices.push_back(nq_test::UsbService::ra(id, "dev" + std::to_string(id)));
    }
    // Many devices side by side: two slots each.
    config.sectionSize = 2 * usb_sim::kSlotSize;
    return config;
  }

  nq_test::UsbService service_;
  std::vector<std::unique_ptr<AnsweringPipe>> pipes_;
};

struct LayoutRow {
  std::string name;
  std::vector<Kind> kinds;
  std::chrono::milliseconds queryBound;  // of a reply to the scan's question
  int openIndex;                         // the ra device opened after a scan; -1: none is there
  bool underLoad;                        // busy loops beside every core meanwhile
};

std::vector<Kind> repeated(std::initializer_list<std::pair<Kind, size_t>> runs) {
  std::vector<Kind> kinds;
  for (const auto& [kind, count] : runs) kinds.insert(kinds.end(), count, kind);
  return kinds;
}

TEST(UsbStallTest, AScanListsEveryDeviceThatAnswersWhateverItsNeighboursDo) {
  using enum Kind;
  const std::vector<LayoutRow> rows = {
      {"silent first, 15 healthy after", repeated({{Silent, 1}, {Healthy, 15}}), 1000ms, 0, false},
      {"3 healthy, 1 silent, 4 healthy", repeated({{Healthy, 3}, {Silent, 1}, {Healthy, 4}}), 1000ms, 3, false},
      {"5 slow before 3 healthy", repeated({{Slow, 5}, {Healthy, 3}}), 2000ms, 5, false},
      {"healthy, healthy, silent, healthy", {Healthy, Healthy, Silent, Healthy}, 1000ms, 2, false},
      {"silent, healthy", {Silent, Healthy}, 1000ms, 0, false},
      {"8 silent", repeated({{Silent, 8}}), 1000ms, -1, false},
      {"32 healthy under load", repeated({{Healthy, 32}}), 1000ms, 31, true},
  };
  nq_test::ScopedEnv noCards("NQRUNTIME_DEV_EMULATED_PCIE", std::nullopt);
  for (const LayoutRow& row : rows) {
    SCOPED_TRACE(row.name);
    const MixedService service(row.kinds);
    nq_test::ScopedReplyBounds bounds({row.queryBound.count(), 30000, 5000});
    std::vector<int> answering;
    std::vector<std::string> warnings;
    auto slowest = 0ms;
    for (uint32_t id = 0; id < row.kinds.size(); ++id) {
      if (row.kinds[id] == Kind::Slow) slowest = std::max(slowest, kSlowReply);
      if (row.kinds[id] != Kind::Silent) {
        answering.push_back(static_cast<int>(id));
        continue;
      }
      slowest = std::max(slowest, row.queryBound);
      const std::string pipe = devicePipe("dev" + std::to_string(id));
      warnings.push_back(ignoring("Failed to query driver info of", id,
                                  "pipe '" + pipe + "' did not answer IOC_DRIVER_INFO within " +
                                      std::to_string(row.queryBound.count() / 1000) + " s"));
    }
    const std::map<uint32_t, std::vector<int>> listed = answering.empty()
                                                            ? std::map<uint32_t, std::vector<int>>{}
                                                            : std::map<uint32_t, std::vector<int>>{{0, answering}};
    std::optional<usb_test::BusyLoops> load;
    if (row.underLoad) load.emplace(2);

    // The same devices, in the same order, on every call; each silent one
    // with its line, and all of them within about one bound.
    for (int call = 0; call < 2; ++call) {
      SCOPED_TRACE("scan " + std::to_string(call));
      nq_test::LogCapture log;
      std::map<uint32_t, std::vector<int>> found;
      const auto took = timedScan([&] { found = QuendalDevice::scanByDeviceType(true); }, 60s);
      EXPECT_EQ(found, listed);
      EXPECT_EQ(log.messages(spdlog::level::warn), warnings);
      EXPECT_EQ(log.errors(), 0u);
      if (!row.underLoad) {
        EXPECT_GE(took, slowest);
        EXPECT_LT(took, 2 * slowest + 2s);
      }
    }
    // An open after the scan waits on bounds of its own.
    nq_test::LogCapture log;
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<Driver> opened;
    timedScan([&] { opened = QuendalDevice::create(0, std::max(row.openIndex, 0), true, status); }, 60s);
    EXPECT_EQ(log.messages(spdlog::level::warn), warnings);
    if (row.openIndex < 0) {
      EXPECT_EQ(opened, nullptr);
      EXPECT_EQ(status, StatusCode::Driver_NotInitialized);
      EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"QUENDAL device #0 not found."});
      continue;
    }
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(status, StatusCode::OK);
    EXPECT_EQ(static_cast<QuendalDevice&>(*opened).client()->name,
              "dev" + std::to_string(answering[static_cast<size_t>(row.openIndex)]));
    EXPECT_EQ(log.errors(), 0u);
  }
}

// The waits of an open, after a service that answered its scan: each one its
// own bound, and the open's one line says which pipe did not answer what.
struct OpenSilenceRow {
  std::string name;
  std::function<std::unique_ptr<StalledService>()> make;
  std::chrono::milliseconds bound;  // that runs out
  std::function<std::string()> line;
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

TEST(UsbStallTest, EachWaitOfAnOpenEndsAtItsOwnBound) {
  constexpr auto kReplyBound = 1000ms;
  const auto silentAt = [](const std::string& pipe, const std::string& what, const std::string& within) {
    return "the USB host service's pipe '" + pipe + "' did not answer " + what + " within " + within + ".";
  };
  const std::vector<OpenSilenceRow> rows = {
      {"a device pipe that never answers driver info", [] { return fallingSilent(8, SIZE_MAX, SIZE_MAX); }, kReplyBound,
       [&] {
         return "Failed to get NPU driver info. (dev_no: 0): " + silentAt(devicePipe("dev0"), "IOC_DRIVER_INFO", "1 s");
       }},
      {"a main pipe that never answers the listing", [] { return fallingSilent(8, 0, SIZE_MAX); }, kReplyBound,
       [&] { return "Failed to open device file (dev_no: 0): " + silentAt(mainPipe(), "the device listing", "1 s"); }},
      {"a device pipe silent after three handshakes", [] { return fallingSilent(8, SIZE_MAX, 3); },
       std::chrono::milliseconds(platform::kPipeConnectTimeoutMs),
       [&] {
         return "Failed to open device file (dev_no: 0): " + silentAt(devicePipe("dev0"), "a connection", "2 s");
       }},
  };
  for (const OpenSilenceRow& row : rows) {
    SCOPED_TRACE(row.name);
    nq_test::ScopedEnv prefix("NQRUNTIME_DEV_PLATFORM_PREFIX", nq_test::freshPlatformPrefix());
    const auto service = row.make();
    nq_test::ScopedReplyBounds bounds({kReplyBound.count(), 30000, 5000});
    nq_test::LogCapture log;
    const auto took = timedScan([] { EXPECT_EQ(QuendalDevice(0, true).client(), nullptr); }, 10s);
    EXPECT_GE(took, row.bound);
    EXPECT_LT(took, row.bound + 2s);
    EXPECT_TRUE(log.messages(spdlog::level::warn).empty());
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{row.line()});
  }
}

}  // namespace
}  // namespace vantorel
