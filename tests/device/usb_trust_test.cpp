// Whom the client takes for the USB host service: pipes answered by another
// user and sections another user could reach are refused, and the device
// counts as absent. The service side never adopts a section of another user.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "device/quendal_client.h"
#include "device/quendal_device.h"
#include "device/quendal_trust.h"
#include "nq_test/log_capture.h"
#include "nq_test/usb_service.h"
#include "platform/identity.h"
#include "platform/message_pipe.h"
#include "platform/name_prefix.h"
#include "platform/shared_section.h"
#include "usb_service_sim/simulated_usb_service.h"

namespace vantorel {
namespace {

constexpr uint32_t kNobody = 65534;
constexpr uint32_t kStranger = 4242;

bool runningAsRoot() { return ::geteuid() == 0; }

// Replaces what the system reports about peers and sections while it lives.
class ScopedIdentity {
 public:
  explicit ScopedIdentity(platform::IdentityOverrides overrides)
      : previous_(platform::setIdentityOverrides(std::move(overrides))) {}
  ~ScopedIdentity() { platform::setIdentityOverrides(std::move(previous_)); }
  ScopedIdentity(const ScopedIdentity&) = delete;
  ScopedIdentity& operator=(const ScopedIdentity&) = delete;

 private:
  platform::IdentityOverrides previous_;
};

struct PeerCase {
  std::string name;
  uint32_t own;
  uint32_t peer;
  bool trusted;
};

TEST(UsbTrustTest, OnlyRootAndTheOwnUserMayAnswerAsTheService) {
  const std::vector<PeerCase> cases = {
      {"own uid", 1000, 1000, true},        {"root", 1000, 0, true},
      {"other uid", 1000, 1001, false},     {"root, for root", 0, 0, true},
      {"a user, for root", 0, 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trustedServiceUser(c.own, c.peer), c.trusted);
  }
}

struct SectionCase {
  std::string name;
  uint32_t service;
  platform::SectionOwner owner;
  bool trusted;
};

TEST(UsbTrustTest, SectionsBelongToTheServiceAndToNobodyElse) {
  const std::vector<SectionCase> cases = {
      {"mode 0600", 1000, {1000, 0600}, true},
      {"mode 0660", 1000, {1000, 0660}, false},
      {"mode 0666", 1000, {1000, 0666}, false},
      {"mode 0604", 1000, {1000, 0604}, false},
      {"other owner", 1000, {1001, 0600}, false},
      {"root's section under a user's service", 1000, {0, 0600}, false},
      {"root's section under root's service", 0, {0, 0600}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trustedSection(c.service, c.owner), c.trusted);
  }
}

enum class Forged { Nothing, MainPeer, DevicePeer, Section };

struct RefusalCase {
  std::string name;
  Forged forged;
  uint32_t uid;       // the forged peer's or section owner's
  uint32_t mode;      // the forged section's
  std::string error;  // a piece of the one error line; empty: the device opens
};

TEST(UsbTrustTest, RefusedPeersAndSectionsLeaveTheDeviceAbsent) {
  const std::string own = std::to_string(platform::effectiveUid());
  const std::vector<RefusalCase> cases = {
      {"nothing forged", Forged::Nothing, 0, 0, ""},
      {"main pipe answered by root", Forged::MainPeer, 0, 0, ""},
      {"main pipe answered by another user", Forged::MainPeer, kStranger, 0, "quendal' is answered by uid 4242 (pid "},
      {"device pipe answered by another user", Forged::DevicePeer, kStranger, 0,
       "quendal_usb0' is answered by uid 4242 (pid "},
      {"section of mode 0600", Forged::Section, platform::effectiveUid(), 0600, ""},
      {"section of mode 0660", Forged::Section, platform::effectiveUid(), 0660,
       "QuendalSharedMem_usb0' belongs to uid " + own + " with mode 0660, but pipe '"},
      {"section of mode 0666", Forged::Section, platform::effectiveUid(), 0666, "with mode 0666, but pipe '"},
      {"section of another owner", Forged::Section, kStranger, 0600,
       "QuendalSharedMem_usb0' belongs to uid 4242 with mode 0600, but pipe '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nq_test::UsbService service;
    const std::string mainPipe = platform::quendalMainPipeName(service.prefix());
    const std::string devicePipe = platform::quendalDevicePipeName(service.prefix(), "usb0");
    platform::IdentityOverrides overrides;
    if (c.forged == Forged::MainPeer || c.forged == Forged::DevicePeer) {
      const std::string forgedPipe = c.forged == Forged::MainPeer ? mainPipe : devicePipe;
      overrides.peer = [forgedPipe, uid = c.uid](const std::string& pipe, platform::PeerCredentials& peer) {
        if (pipe == forgedPipe) peer.uid = uid;
      };
    }
    if (c.forged == Forged::Section) {
      overrides.section = [owner = platform::SectionOwner{c.uid, c.mode}](
                              const std::string&, platform::SectionOwner& section) { section = owner; };
    }
    ScopedIdentity identity(overrides);
    const bool opens = c.error.empty();

    nq_test::LogCapture log;
    QuendalClient* client = quendal_open(0);
    EXPECT_EQ(client != nullptr, opens);
    if (client != nullptr) {
      EXPECT_NE(client->view, nullptr);
    }
    quendal_close(client);
    if (opens) {
      EXPECT_EQ(log.errors(), 0u);
    } else {
      ASSERT_EQ(log.errors(), 1u);
      const std::string line = log.messages(spdlog::level::err)[0];
      EXPECT_NE(line.find(c.error), std::string::npos) << line;
      // The line names the pipe whose listener was weighed.
      EXPECT_NE(line.find(c.forged == Forged::MainPeer ? mainPipe : devicePipe), std::string::npos) << line;
    }
    // Nothing of the device reached a refused service.
    size_t deviceRequests = 0;
    for (const auto& request : service->requests()) deviceRequests += request.deviceId != usb_sim::kMainPipe;
    if (!opens) {
      EXPECT_EQ(deviceRequests, 0u);
    }

    // A scan asks the device's pipe alone: a refused section keeps the device
    // from opening, not from being listed.
    const bool listed = opens || c.forged == Forged::Section;
    EXPECT_EQ(QuendalDevice::scanByDeviceType(true).size(), listed ? 1u : 0u);
    StatusCode status = StatusCode::OK;
    EXPECT_EQ(QuendalDevice::create(0, 0, true, status) != nullptr, opens);
    EXPECT_EQ(status, opens ? StatusCode::OK : StatusCode::Driver_NotInitialized);
  }
}

// A listener on the service's main pipe that runs as another user, in a child
// process. It answers every message with an empty listing and reports, per
// connection, how many messages it received.
class ForeignListener {
 public:
  ForeignListener(const std::string& name, uint32_t uid) {
    int report[2];
    if (::pipe(report) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::_exit(serve(name, uid, report[1]));
    }
    ::close(report[1]);
    report_ = report[0];
  }
  ~ForeignListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  // Whether the child listens as the other user.
  bool ready() { return pid_ > 0 && report_ >= 0 && next() == kReady; }
  // The next report byte within a bound; -1 when none came.
  int next() {
    pollfd waiting{report_, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) <= 0) return -1;
    uint8_t byte = 0;
    return ::read(report_, &byte, 1) == 1 ? byte : -1;
  }

 private:
  static constexpr uint8_t kReady = 0xff;

  // Runs in the child: system calls only, nothing that allocates.
  static int serve(const std::string& name, uint32_t uid, int report) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
    platform::MessagePipeListener listener;
    int error = 0;
    if (!platform::MessagePipeListener::listen(name, listener, error)) return 4;
    if (::write(report, &kReady, 1) != 1) return 5;
    platform::MessagePipe pipe;
    while (listener.accept(pipe)) {
      pipe.answerHandshake(true);
      uint8_t messages = 0;
      uint8_t buffer[64];
      size_t received = 0;
      while (pipe.receive(buffer, sizeof(buffer), received, error) == platform::PipeReceive::Complete) {
        ++messages;
        const uint32_t noDevices = 0;
        pipe.send(&noDevices, sizeof(noDevices), error);
      }
      pipe.close();
      if (::write(report, &messages, 1) != 1) return 6;
    }
    return 0;
  }

  pid_t pid_ = -1;
  int report_ = -1;
};

// The runtime's pipe names carry a fresh prefix while it lives.
class ScopedPrefix {
 public:
  ScopedPrefix()
      : prefix_(nq_test::freshPlatformPrefix()),
        previous_prefix_(platform::setPlatformNamePrefixOverride(prefix_)),
        previous_timings_(setPipeOpenTimings(nq_test::UsbService::kFastTimings)) {}
  ~ScopedPrefix() {
    setPipeOpenTimings(previous_timings_);
    platform::setPlatformNamePrefixOverride(previous_prefix_);
  }
  ScopedPrefix(const ScopedPrefix&) = delete;
  ScopedPrefix& operator=(const ScopedPrefix&) = delete;
  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
  std::optional<std::string> previous_prefix_;
  PipeOpenTimings previous_timings_;
};

TEST(UsbTrustTest, AListenerOfAnotherUserIsNeverTalkedTo) {
  if (!runningAsRoot()) GTEST_SKIP() << "starting a listener as another user (uid 65534) needs root";
  ScopedPrefix names;
  ForeignListener listener(platform::quendalMainPipeName(names.prefix()), kNobody);
  ASSERT_TRUE(listener.ready());

  nq_test::LogCapture log;
  EXPECT_EQ(quendal_list_devices(nullptr, 0), -1);
  EXPECT_TRUE(QuendalDevice::scanByDeviceType(true).empty());
  // Two connections, one line each, and not one message on either.
  ASSERT_EQ(log.errors(), 2u);
  for (const auto& line : log.messages(spdlog::level::err)) {
    EXPECT_NE(line.find("pipe '" + names.prefix() + "quendal' is answered by uid 65534"), std::string::npos) << line;
  }
  EXPECT_EQ(listener.next(), 0);
  EXPECT_EQ(listener.next(), 0);
}

enum class Leftover { Own, OtherUser, OtherAsReported };

struct LeftoverCase {
  std::string name;
  Leftover leftover;
  uint32_t mode;
  bool replaced;  // otherwise the service refuses to start
};

// A section left under the service's name before it starts, with one byte of
// its own so that an adopted object can be told from a fresh one.
void leaveSection(const std::string& name, Leftover leftover, uint32_t mode) {
  const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::fchmod(fd, mode), 0);
  if (leftover == Leftover::OtherUser) {
    EXPECT_EQ(::fchown(fd, kNobody, kNobody), 0);
  }
  EXPECT_EQ(::ftruncate(fd, 4096), 0);
  const uint8_t marker = 0x5a;
  EXPECT_EQ(::pwrite(fd, &marker, 1, 0), 1);
  ::close(fd);
}

TEST(UsbTrustTest, TheServiceReplacesOnlyItsOwnLeftoverSections) {
  const std::vector<LeftoverCase> cases = {
      {"own leftover of mode 0666", Leftover::Own, 0666, true},
      {"own leftover of mode 0600", Leftover::Own, 0600, true},
      {"another user's, mode 0666", Leftover::OtherUser, 0666, false},
      {"another user's as the system reports it, mode 0666", Leftover::OtherAsReported, 0666, false},
  };
  std::vector<std::string> skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.leftover == Leftover::OtherUser && !runningAsRoot()) {
      skipped.push_back(c.name);
      continue;
    }
    usb_sim::ServiceConfig config;
    config.prefix = nq_test::freshPlatformPrefix();
    config.devices = {nq_test::UsbService::ra(0, "usb0")};
    config.sectionSize = usb_sim::kSlotSize;
    const std::string name = platform::quendalSectionName(config.prefix, "usb0");
    leaveSection(name, c.leftover, c.mode);
    platform::IdentityOverrides overrides;
    if (c.leftover == Leftover::OtherAsReported) {
      overrides.section = [name](const std::string& section, platform::SectionOwner& owner) {
        if (section == name) owner.uid = kStranger;
      };
    }
    ScopedIdentity identity(overrides);
    usb_sim::SimulatedUsbService service(config);
    std::string error;
    EXPECT_EQ(service.start(&error), c.replaced) << error;
    platform::SharedSection section;
    platform::SectionOwner owner;
    int code = 0;
    ASSERT_EQ(platform::SharedSection::open(name, section, owner, code), platform::SharedSection::Open::Mapped);
    if (c.replaced) {
      // A fresh section of the service's own, closed to everyone else.
      EXPECT_EQ(owner.uid, platform::effectiveUid());
      EXPECT_EQ(owner.mode, 0600u);
      EXPECT_EQ(section.size(), usb_sim::kSlotSize);
      EXPECT_EQ(section.data()[0], 0) << "the leftover was adopted";
    } else {
      EXPECT_EQ(error, "cannot create section " + name + " (held by another user): File exists");
      EXPECT_EQ(owner.mode, c.mode);
      EXPECT_EQ(section.size(), 4096u);
      EXPECT_EQ(section.data()[0], 0x5a) << "the other user's section was changed";
      platform::SharedSection::unlink(name, code);
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "needs root to leave a section of another user: " << skipped.front();
}

}  // namespace
}  // namespace vantorel
