#pragma once

// A client of the simulated service that speaks the device pipe's protocol
// itself, one request at a time, as any program on the machine may: tests
// use it for what the runtime's client never asks, also from processes of
// their own.

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device/quendal_client.h"
#include "platform/message_pipe.h"

namespace vantorel::usb_test {

class RawClient {
 public:
  // A reply is at most a request's longest payload.
  static constexpr size_t kLongestReply = 0x4000;

  // Connects to the pipe of device `deviceName` of the service on `prefix`.
  RawClient(const std::string& prefix, const std::string& deviceName) {
    int error = 0;
    platform::MessagePipe::connect(platform::quendalDevicePipeName(prefix, deviceName), pipe_, error);
  }

  bool connected() const { return pipe_.valid(); }
  void close() { pipe_.close(); }

  // Sends the request: its code, then `size` bytes of record.
  bool send(uint32_t code, const void* record, size_t size) {
    std::vector<uint8_t> message(4 + size);
    std::memcpy(message.data(), &code, 4);
    if (size > 0) std::memcpy(message.data() + 4, record, size);
    int error = 0;
    return pipe_.send(message.data(), message.size(), error);
  }
  // The next reply, or nothing when none came within `bound`.
  std::vector<uint8_t> receive(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::vector<uint8_t> reply(kLongestReply);
    size_t received = 0;
    int error = 0;
    if (pipe_.receiveWithin(reply.data(), reply.size(), received, error, bound.count()) !=
        platform::PipeReceive::Complete) {
      received = 0;
    }
    reply.resize(received);
    return reply;
  }
  template <typename T>
  std::vector<uint8_t> exchange(uint32_t code, const T& record) {
    return send(code, &record, sizeof(T)) ? receive() : std::vector<uint8_t>{};
  }
  // The reply's first word: the acknowledgement of most requests; 0 when no reply came.
  template <typename T>
  uint32_t acknowledge(uint32_t code, const T& record) {
    const std::vector<uint8_t> reply = exchange(code, record);
    uint32_t word = 0;
    if (reply.size() >= 4) std::memcpy(&word, reply.data(), 4);
    return word;
  }

  // The block's address; 0 when none was given.
  uint64_t allocate(uint64_t size) {
    const std::vector<uint8_t> reply = exchange(quendal::IOC_ALLOC_CMA, QuendalAllocRequest{size, 0});
    QuendalAllocRequest answer{};
    if (reply.size() == sizeof(answer)) std::memcpy(&answer, reply.data(), sizeof(answer));
    return answer.address;
  }
  uint32_t free(uint64_t address) { return acknowledge(quendal::IOC_FREE_CMA, address); }
  uint32_t slot(uint64_t address) {
    const std::vector<uint8_t> reply = exchange(quendal::IOC_GET_SLOT_INDEX, QuendalSlotRequest{address, 0});
    QuendalSlotRequest answer{0, kQuendalNoFreeSlot};
    if (reply.size() == sizeof(answer)) std::memcpy(&answer, reply.data(), sizeof(answer));
    return answer.slot;
  }
  // IOC_WRITE_CMA or IOC_READ_CMA of the first `size` bytes of `block`, through the slot asked for it.
  uint32_t transfer(uint32_t code, uint64_t block, uint64_t size) {
    return acknowledge(code, QuendalTransferRequest{0, size, 0, block});
  }
  // The lock's token; 0 when the core was not granted.
  uint64_t lock() {
    const std::vector<uint8_t> reply = exchange(quendal::IOC_LOCK_CORE, QuendalLockRequest{0, 0, 0, 1});
    QuendalLockRequest answer{};
    if (reply.size() == sizeof(answer)) std::memcpy(&answer, reply.data(), sizeof(answer));
    return answer.token;
  }
  uint32_t unlock() { return acknowledge(quendal::IOC_UNLOCK_CORE, QuendalCoreRequest{0, 0}); }
  uint32_t post() { return acknowledge(quendal::IOC_POST_INFER, QuendalCoreRequest{0, 0}); }
  uint32_t wait(uint64_t timeoutMs) { return acknowledge(quendal::IOC_WAIT_DONE, QuendalWaitRequest{timeoutMs, 0, 0}); }

 private:
  platform::MessagePipe pipe_;
};

// What a client process reports: its process id, then what its requests were answered.
using Report = std::vector<uint64_t>;

// A client in a child process of its own (of uid 65534 when `nobody`), which
// opens its own connections: it runs `client` and reports.
class ClientProcess {
 public:
  static constexpr uid_t kNobody = 65534;

  explicit ClientProcess(const std::function<Report()>& client, bool nobody = false) {
    int channel[2];
    if (::pipe(channel) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(channel[0]);
      if (nobody && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                     ::setresuid(kNobody, kNobody, kNobody) != 0)) {
        ::_exit(3);
      }
      Report report = client();
      report.insert(report.begin(), static_cast<uint64_t>(::getpid()));
      const size_t bytes = report.size() * sizeof(uint64_t);
      ::_exit(::write(channel[1], report.data(), bytes) == static_cast<ssize_t>(bytes) ? 0 : 4);
    }
    ::close(channel[1]);
    channel_ = channel[0];
  }
  ~ClientProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (channel_ >= 0) ::close(channel_);
  }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  // Its report, once it has ended (within `bound`); empty when it failed.
  Report report(std::chrono::seconds bound = std::chrono::seconds(30)) {
    std::vector<uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (channel_ >= 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "the client process did not report within " << bound.count() << " s";
        return {};
      }
      pollfd waiting{channel_, POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      uint8_t buffer[256];
      const ssize_t got = ::read(channel_, buffer, sizeof(buffer));
      if (got <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client process status " << status;
    Report report(bytes.size() / sizeof(uint64_t));
    std::memcpy(report.data(), bytes.data(), report.size() * sizeof(uint64_t));
    return report;
  }

 private:
  pid_t pid_ = -1;
  int channel_ = -1;
};

inline Report inChild(const std::function<Report()>& client, bool nobody = false) {
  return ClientProcess(client, nobody).report();
}

}  // namespace vantorel::usb_test
