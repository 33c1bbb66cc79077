// The simulated service short of what a connection needs: a thread to serve
// it, or a descriptor to take it. The connection is answered busy, the
// service says so once, and it and its other clients go on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nq_test/log_capture.h"
#include "nq_test/sanitized.h"
#include "nq_test/usb_service.h"
#include "platform/message_pipe.h"
#include "usb_child_process.h"
#include "usb_raw_client.h"
#include "usb_test_util.h"

namespace vantorel {
namespace {

using usb_test::RawClient;
using namespace std::chrono_literals;

constexpr uint64_t kBlockBytes = 4096;
constexpr uint32_t kServed = kQuendalAcknowledgement;

platform::PipeConnect connectTo(const std::string& pipe) {
  platform::MessagePipe connection;
  int error = 0;
  return platform::MessagePipe::connect(pipe, connection, error);
}

// The thread of a connection cannot be started (the knob throws what
// std::thread throws when the system has none left).
TEST(UsbShortageTest, AConnectionWithoutAThreadIsAnsweredBusy) {
  nq_test::UsbService service;
  RawClient first(service.prefix(), "usb0");
  ASSERT_TRUE(first.connected());
  const uint64_t block = first.allocate(kBlockBytes);
  ASSERT_NE(block, 0u);
  const std::string devicePipe = platform::quendalDevicePipeName(service.prefix(), "usb0");
  const std::string mainPipe = platform::quendalMainPipeName(service.prefix());

  service->setThreadStartFailure(true);
  {
    nq_test::LogCapture log;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(connectTo(devicePipe), platform::PipeConnect::Busy) << "connection " << i;
    EXPECT_EQ(connectTo(mainPipe), platform::PipeConnect::Busy);
    // One line per pipe, not per connection.
    EXPECT_EQ(log.messages(spdlog::level::err),
              (std::vector<std::string>{
                  "acceptLoop: no thread for a connection of pipe '" + devicePipe +
                      "' (Resource temporarily unavailable); answered busy, as are the next ones until one can be "
                      "served",
                  "acceptLoop: no thread for a connection of pipe '" + mainPipe +
                      "' (Resource temporarily unavailable); answered busy, as are the next ones until one can be "
                      "served"}));
    // The client it serves already goes on.
    EXPECT_EQ(first.free(block), kServed);
  }
  service->setThreadStartFailure(false);
  RawClient later(service.prefix(), "usb0");
  ASSERT_TRUE(later.connected());
  EXPECT_NE(later.allocate(kBlockBytes), 0u);
  EXPECT_EQ(service->connectionCount(), 2u);
}

// The soft limit of open files under which the service process was started.
uint64_t openFileSoftLimit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) return std::stoull(line.substr(std::string("Max open files").size()));
  }
  return 0;
}

// The service process, started with 40 descriptors of 64 allowed, takes all
// 64; when they are spent, the next connection is answered busy at once (not
// left to time out), one line says why, and the service waits for a
// descriptor instead of trying again and again.
TEST(UsbShortageTest, AServiceOutOfDescriptorsAnswersBusyAndSaysSo) {
  if (NQ_TEST_SANITIZED) {
    // The undefined-behaviour checks of a type open a pipe to read its table:
    // out of descriptors, the service's first line would end it with a false report.
    GTEST_SKIP() << "a sanitized service cannot run out of descriptors";
  }
  const std::string prefix = nq_test::freshPlatformPrefix();
  const std::filesystem::path errors = std::filesystem::temp_directory_path() / (prefix + "service.err");
  std::vector<std::string> arguments = usb_test::serviceArguments(prefix, {"0:usb0:ra"});
  arguments.insert(arguments.begin(), {"/usr/bin/prlimit", "--nofile=40:64"});
  struct Cleanup {
    std::filesystem::path path;
    std::string section;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      int error = 0;
      platform::SharedSection::unlink(section, error);
    }
  } cleanup{errors, platform::quendalSectionName(prefix, "usb0")};
  usb_test::ChildProcess service(arguments, errors);
  ASSERT_EQ(service.firstLine(), "ready");
  EXPECT_EQ(openFileSoftLimit(service.pid()), 64u);

  std::vector<std::unique_ptr<RawClient>> clients;
  bool refused = false;
  while (!refused && clients.size() < 64) {
    auto client = std::make_unique<RawClient>(prefix, "usb0");
    if (client->connected()) {
      clients.push_back(std::move(client));
      continue;
    }
    refused = true;
  }
  ASSERT_TRUE(refused) << clients.size() << " connections taken";
  const std::string devicePipe = platform::quendalDevicePipeName(prefix, "usb0");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connectTo(devicePipe), platform::PipeConnect::Busy);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(clients.empty());
  EXPECT_NE(clients.front()->allocate(kBlockBytes), 0u) << "a client served before the shortage was cut off";

  const uint64_t before = usb_test::contextSwitches(service.pid());
  std::this_thread::sleep_for(1s);
  EXPECT_LT(usb_test::contextSwitches(service.pid()) - before, 50u) << "the service spins while short of descriptors";

  // Some descriptors come free: connections are served again.
  for (int i = 0; i < 4; ++i) clients.pop_back();
  EXPECT_TRUE(usb_test::waitUntil([&] { return RawClient(prefix, "usb0").connected(); }, 5000ms));
  EXPECT_EQ(service.stopWith(SIGTERM), 0);
  std::ifstream said(errors);
  std::vector<std::string> lines;
  for (std::string line; std::getline(said, line);) lines.push_back(line);
  EXPECT_EQ(lines, std::vector<std::string>{"nq_usb_service_sim: acceptLoop: no descriptor left for a connection of "
                                            "pipe '" +
                                            devicePipe +
                                            "' (Too many open files; 64 may be open); answered busy, as are the next "
                                            "ones until one is free"});
}

}  // namespace
}  // namespace vantorel
