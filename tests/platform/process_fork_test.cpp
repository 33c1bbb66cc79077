// What a forked child keeps of the platform: a generation of its own by which
// it tells inherited objects apart; its parent's connections made inert, so
// the other end sees the parent go while the child lives; process-wide state
// and emulated cards of its own; a trace recorder that leaves the parent's
// file alone; and the log and the fork-safe mutexes free, whichever a thread
// of the parent was in the middle of. Each child reports by its exit code.
#include "platform/process_fork.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/trace.h"
#include "nq_test/forked_child.h"
#include "nqruntime/api.h"
#include "platform/emulated/emulated_pcie.h"
#include "platform/message_pipe.h"
#include "vcommon/log.h"

// The leak check is the test process's (see nq_test/forked_child.h).
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() { return nq_test::inForkedChild() ? 1 : 0; }

namespace vantorel::platform {
namespace {

using namespace std::chrono_literals;
using nq_test::forkChild;
using nq_test::waitChild;

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ProcessFork, AChildIsAGenerationOfItsOwnAndTellsInheritedObjectsApart) {
  const ProcessBound made;
  const uint64_t generation = processGeneration();
  const pid_t pid = forkChild([&] {
    if (processGeneration() != generation + 1) return 1;
    if (!made.inherited()) return 2;
    const ProcessBound own;
    return own.inherited() ? 3 : 0;
  });
  EXPECT_EQ(waitChild(pid), 0);
  EXPECT_EQ(processGeneration(), generation);
  EXPECT_FALSE(made.inherited());
}

// Both ends of one connection of this process: the client's through the
// platform's pipes, and the one the listener accepted.
struct Connection {
  MessagePipeListener listener;
  MessagePipe client;
  MessagePipe server;
};

bool connect(const std::string& name, Connection& connection) {
  int error = 0;
  if (!MessagePipeListener::listen(name, connection.listener, error)) return false;
  auto accepted = std::async(std::launch::async, [&] {
    return connection.listener.accept(connection.server) && connection.server.answerHandshake(true);
  });
  const bool connected = MessagePipe::connect(name, connection.client, error) == PipeConnect::Connected;
  return accepted.get() && connected;
}

TEST(ProcessFork, TheOtherEndSeesTheParentCloseWhileItsChildLives) {
  Connection connection;
  ASSERT_TRUE(connect("nq_fork_test_" + std::to_string(::getpid()), connection));
  int tried[2];
  int release[2];
  ASSERT_EQ(::pipe(tried), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = forkChild([&] {
    // The child's copy of the connection reaches nothing.
    const char byte = 1;
    int error = 0;
    const bool sent = connection.client.send(&byte, 1, error);
    if (::write(tried[1], &byte, 1) != 1) return 2;
    char wait = 0;
    if (::read(release[0], &wait, 1) != 1) return 3;
    return sent ? 1 : 0;
  });
  char byte = 0;
  ASSERT_EQ(::read(tried[0], &byte, 1), 1);
  connection.client.close();
  EXPECT_TRUE(waitUntil([&] { return connection.server.peerGone(); }, 5s));
  size_t received = 0;
  int error = 0;
  EXPECT_EQ(connection.server.receiveWithin(&byte, 1, received, error, 0), PipeReceive::Closed);
  ASSERT_EQ(::write(release[1], &byte, 1), 1);
  EXPECT_EQ(waitChild(pid), 0);
  for (const int fd : {tried[0], tried[1], release[0], release[1]}) ::close(fd);
}

constinit PerProcess<std::vector<int>> gForkTestState;

TEST(ProcessFork, AChildHasProcessWideStateOfItsOwn) {
  gForkTestState.get() = {1};
  const pid_t pid = forkChild([] {
    std::vector<int>& own = gForkTestState.get();
    if (!own.empty()) return 1;
    own.push_back(2);
    return gForkTestState.get() == std::vector<int>{2} ? 0 : 2;
  });
  EXPECT_EQ(waitChild(pid), 0);
  EXPECT_EQ(gForkTestState.get(), std::vector<int>{1});
}

TEST(ProcessFork, AChildFindsNoCardOfItsParentAndPlugsItsOwn) {
  constexpr int kPath = 7;
  PluggedCard card = plug(kPath);
  ASSERT_TRUE(card);
  const pid_t pid = forkChild([&] {
    if (findDeviceNode(pcieDevicePath(kPath)) != nullptr) return 1;
    // Neither unplugs nor waits for the card's worker, which did not come along.
    { const PluggedCard inherited = std::move(card); }
    const PluggedCard own = plug(kPath);
    if (!own) return 2;
    int error = 0;
    const auto file = DeviceFile::open(pcieDevicePath(kPath), ShareMode::Shared, error);
    if (file == nullptr) return 3;
    const std::vector<uint8_t> reply(sizeof(PCIeDriverInfo));
    const auto request = file->submit(IOCTL_PCIE_GET_INFO, {}, reply);
    return request->waitFor(5s) && request->outcome() == IoOutcome::Ok ? 0 : 4;
  });
  EXPECT_EQ(waitChild(pid), 0);
  EXPECT_EQ(findDeviceNode(pcieDevicePath(kPath)).get(), &*card);
}

TEST(ProcessFork, AChildRecordsNoTraceAndLeavesTheParentsFileAlone) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("nq_fork_trace_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "trace.json").string();
  ASSERT_TRUE(startTracingEvents(path.c_str()));
  { const TraceScope scope(traceEventRecorder(), TraceCategory(), "parent"); }
  const pid_t pid = forkChild([&]() -> int {
    { const TraceScope scope(traceEventRecorder(), TraceCategory(), "child"); }
    const bool started = startTracingEvents((dir / "child.json").string().c_str());
    // The static destructors stop the recorder: the child's copy writes nothing.
    std::exit(started ? 1 : 0);
  });
  EXPECT_EQ(waitChild(pid), 0);
  stopTracingEvents();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json events = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(events.is_array()) << text.str();
  ASSERT_EQ(events.size(), 2u) << text.str();
  for (const auto& event : events) EXPECT_EQ(event["name"], "parent");
  EXPECT_FALSE(fs::exists(dir / "child.json"));
  fs::remove_all(dir);
}

// A sink whose every line takes kHeldAtFork, as a line into a full pipe does;
// gInside says that one began.
constexpr auto kHeldAtFork = 300ms;
std::atomic<bool> gInside{false};

class SlowSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg&) override {
    gInside.store(true);
    std::this_thread::sleep_for(kHeldAtFork);
  }
  void flush_() override {}
};

constinit ForkSafeMutex gHeldAtFork;

// What a thread of the parent is in the middle of when the process forks,
// and what the child then does.
struct HeldAtFork {
  const char* what;
  void (*hold)();
  void (*use)();
};

const HeldAtFork kHeldAtForkRows[] = {
    {"a log line", [] { SPDLOG_WARN("a line of the parent"); }, [] { SPDLOG_WARN("a line of the child"); }},
    {"a fork-safe mutex",
     [] {
       const std::lock_guard lock(gHeldAtFork);
       gInside.store(true);
       std::this_thread::sleep_for(kHeldAtFork);
     },
     [] { const std::lock_guard lock(gHeldAtFork); }},
};

TEST(ProcessFork, AChildFindsFreeWhatAThreadOfItsParentHeldAtTheFork) {
  const auto sink = std::make_shared<SlowSink>();
  std::vector<spdlog::sink_ptr>& sinks = spdlog::default_logger()->sinks();
  sinks.push_back(sink);
  for (const HeldAtFork& row : kHeldAtForkRows) {
    SCOPED_TRACE(row.what);
    gInside.store(false);
    std::promise<void> release;
    std::thread holder([&, released = release.get_future()] {
      row.hold();
      // Asleep, not ending, while the process forks.
      released.wait();
    });
    while (!gInside.load()) std::this_thread::sleep_for(1ms);
    // Now, in the middle of it: the fork waits until it is over.
    const pid_t pid = nq_test::forkNow([&] {
      row.use();
      return 0;
    });
    release.set_value();
    holder.join();
    EXPECT_EQ(waitChild(pid, 10s), 0);
  }
  sinks.erase(std::find(sinks.begin(), sinks.end(), sink));
}

}  // namespace
}  // namespace vantorel::platform
