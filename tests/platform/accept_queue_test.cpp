// A connection waits in its listener's queue while the listener takes the
// ones before it: however long that takes, the connection is given up only
// once the listener has taken none for the connection's bound.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "nq_test/usb_service.h"
#include "platform/accept_queue.h"
#include "platform/message_pipe.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

// A raw message socket bound (listening) or connected to the abstract name.
int abstractSocket(const std::string& name, bool listen, int backlog = 0) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const auto* where = reinterpret_cast<const sockaddr*>(&address);
  const bool done = fd >= 0 && (listen ? ::bind(fd, where, length) == 0 && ::listen(fd, backlog) == 0
                                       : ::connect(fd, where, length) == 0);
  EXPECT_TRUE(done) << std::strerror(errno);
  return fd;
}

uint64_t inodeOf(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}

// A listener that takes one queued connection every `period`, answering its
// handshake, and stops after `takes` of them.
class SlowListener {
 public:
  SlowListener(const std::string& name, int backlog, std::chrono::milliseconds period, int takes)
      : fd_(abstractSocket(name, true, backlog)) {
    thread_ = std::thread([this, period, takes] {
      for (int taken = 0; taken < takes && !stopping_; ++taken) {
        for (auto until = std::chrono::steady_clock::now() + period;
             !stopping_ && std::chrono::steady_clock::now() < until;) {
          std::this_thread::sleep_for(5ms);
        }
        if (stopping_) return;
        platform::MessagePipe pipe(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
        if (pipe.valid() && pipe.answerHandshake(true)) held_.push_back(std::move(pipe));
      }
    });
  }
  ~SlowListener() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  SlowListener(const SlowListener&) = delete;
  SlowListener& operator=(const SlowListener&) = delete;

 private:
  int fd_;
  std::atomic<bool> stopping_{false};
  std::vector<platform::MessagePipe> held_;  // the taking thread's alone
  std::thread thread_;
};

TEST(AcceptQueueTest, TheQueueListsTheWaitingConnectionsOldestFirst) {
  const std::string name = nq_test::freshPlatformPrefix() + "queue";
  std::vector<uint64_t> queued;
  EXPECT_FALSE(platform::readAcceptQueue(name, queued));
  const int listener = abstractSocket(name, true, 8);
  ASSERT_TRUE(platform::readAcceptQueue(name, queued)) << "the kernel offers no Unix socket diagnostics";
  EXPECT_TRUE(queued.empty());
  std::vector<int> clients;
  std::vector<uint64_t> inodes;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(abstractSocket(name, false));
    inodes.push_back(inodeOf(clients.back()));
  }
  ASSERT_TRUE(platform::readAcceptQueue(name, queued));
  EXPECT_EQ(queued, inodes);
  ::close(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(platform::readAcceptQueue(name, queued));
  EXPECT_EQ(queued, std::vector<uint64_t>(inodes.begin() + 1, inodes.end()));
  for (const int fd : clients) ::close(fd);
  ::close(listener);
}

struct QueueRow {
  std::string name;
  int backlog;
  int queuedAhead;   // connections queued before ours
  int blockedAhead;  // connections waiting for room beside ours
  int takes;         // how many the listener takes, one every kPeriod
  bool connects;     // whether ours (and those beside it) connect
  // The least and the most ours may take: it waited for the listener, and gave
  // up at most a bound after the listener's last take.
  std::chrono::milliseconds atLeast;
  std::chrono::milliseconds below;
};

TEST(AcceptQueueTest, AConnectionWaitsWhileItsListenerTakesThoseBeforeIt) {
  constexpr auto kPeriod = 300ms;
  constexpr auto kBound = 1000ms;
  const std::vector<QueueRow> rows = {
      {"six queued before ours", 16, 6, 0, 100, true, 6 * kPeriod, 7 * kPeriod + 2s},
      {"a listener that stops after taking three of six", 16, 6, 0, 3, false, 3 * kPeriod + kBound,
       3 * kPeriod + kBound + 2s},
      {"a full queue, two more waiting for room", 2, 3, 2, 100, true, 3 * kPeriod, 6 * kPeriod + 2s},
  };
  for (const QueueRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = nq_test::freshPlatformPrefix() + "slow";
    SlowListener listener(name, row.backlog, kPeriod, row.takes);
    std::vector<int> ahead;
    for (int i = 0; i < row.queuedAhead; ++i) ahead.push_back(abstractSocket(name, false));
    const auto connectOne = [&name, kBound] {
      platform::MessagePipe pipe;
      int error = 0;
      const platform::PipeConnect outcome = platform::MessagePipe::connect(name, pipe, error, kBound.count());
      return outcome == platform::PipeConnect::Connected ? 0 : error;
    };
    std::vector<std::future<int>> beside;
    for (int i = 0; i < row.blockedAhead; ++i) beside.push_back(std::async(std::launch::async, connectOne));
    const auto start = std::chrono::steady_clock::now();
    const int error = connectOne();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, row.connects ? 0 : ETIMEDOUT) << std::strerror(error);
    EXPECT_GE(took, row.atLeast);
    EXPECT_LT(took, row.below);
    for (auto& other : beside) EXPECT_EQ(other.get(), row.connects ? 0 : ETIMEDOUT);
    for (const int fd : ahead) ::close(fd);
  }
}

// Keeps the thread it interrupts from running for a while, as a loaded
// machine does.
void holdThread(int) {
  timespec pause{1, 500'000'000};
  while (::nanosleep(&pause, &pause) != 0) {
  }
}

// An answer that came while the connecting thread was kept from running past
// its bound counts: the connection is made, not given up as unanswered.
TEST(AcceptQueueTest, AnAnswerThatCameWhileTheConnectingThreadWasHeldCounts) {
  constexpr auto kBound = 1000ms;
  struct sigaction hold {};
  hold.sa_handler = holdThread;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &hold, &previous), 0);
  const std::string name = nq_test::freshPlatformPrefix() + "held";
  const int listener = abstractSocket(name, true, 4);
  std::promise<pthread_t> connecting;
  auto connected = std::async(std::launch::async, [&] {
    connecting.set_value(::pthread_self());
    platform::MessagePipe pipe;
    int error = 0;
    const platform::PipeConnect outcome = platform::MessagePipe::connect(name, pipe, error, kBound.count());
    return outcome == platform::PipeConnect::Connected ? 0 : error;
  });
  const pthread_t thread = connecting.get_future().get();
  platform::MessagePipe taken(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(taken.valid());
  // Past its first look at the queue by now, which found its connection
  // taken: held from there past its bound while the answer comes.
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(::pthread_kill(thread, SIGUSR1), 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(taken.answerHandshake(true));
  const int error = connected.get();
  EXPECT_EQ(error, 0) << std::strerror(error);
  ::sigaction(SIGUSR1, &previous, nullptr);
  ::close(listener);
}

}  // namespace
}  // namespace vantorel
