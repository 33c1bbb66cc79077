#include "platform/message_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "platform/accept_queue.h"
#include "platform/clock.h"
#include "platform/process_fork.h"

namespace vantorel::platform {

namespace {

constexpr uint8_t kHandshakeBusy = 0;
constexpr uint8_t kHandshakeAccepted = 1;
constexpr int kListenBacklog = 128;
// How often a connection that waits looks whether its listener takes connections.
constexpr int64_t kLookAtQueueNs = 200'000'000;
// How long a listener without a reserve descriptor waits between tries while
// the process has no descriptor for a connection.
constexpr int kShortagePauseMs = 100;

// An abstract-namespace address: a leading NUL, then the name without terminator.
bool abstractAddress(const std::string& name, sockaddr_un& address, socklen_t& length) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A listener's reserve descriptor: any process may open /dev/null.
int openSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// A blocking connect of a Unix socket waits for room in the listener's backlog
// as long as the socket's send time-out allows, then fails with EAGAIN; zero
// lets sends wait without bound again.
bool setSendTimeout(int fd, int64_t ns) {
  const int64_t us = (ns + 999) / 1000;
  timeval limit{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) == 0;
}

}  // namespace

std::string quendalMainPipeName(std::string_view prefix) { return std::string(prefix) + "quendal"; }

std::string quendalDevicePipeName(std::string_view prefix, std::string_view deviceName) {
  return std::string(prefix) + "quendal_" + std::string(deviceName);
}

MessagePipe::~MessagePipe() { close(); }

MessagePipe::MessagePipe(MessagePipe&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

MessagePipe& MessagePipe::operator=(MessagePipe&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PipeConnect MessagePipe::connect(const std::string& name, MessagePipe& out, int& error, int64_t timeoutMs) {
  out.close();
  sockaddr_un address;
  socklen_t length = 0;
  if (!abstractAddress(name, address, length)) {
    error = ENAMETOOLONG;
    return PipeConnect::Failed;
  }
  // A forked child keeps no copy of the connection: the service counts it as this process's.
  MessagePipe pipe(openPrivateSocket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!pipe.valid()) {
    error = errno;
    return PipeConnect::Failed;
  }
  // The connection is given up once its listener has said nothing for the
  // bound: not while the listener takes the connections queued before it,
  // however slowly a busy machine lets it (AcceptProgress).
  const int64_t boundNs = std::max<int64_t>(timeoutMs, 0) * 1'000'000;
  AcceptProgress progress(name, pipe.fd_);
  int64_t silentSince = monotonicNowNs();
  // While the listener's queue is full, connect waits for room as long as the
  // send time-out allows.
  for (;;) {
    const int64_t leftNs = silentSince + boundNs - monotonicNowNs();
    if (leftNs <= 0) {
      error = ETIMEDOUT;
      return PipeConnect::Failed;
    }
    if (!setSendTimeout(pipe.fd_, std::min(leftNs, kLookAtQueueNs))) {
      error = errno;
      return PipeConnect::Failed;
    }
    if (::connect(pipe.fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (progress.advanced()) silentSince = monotonicNowNs();
      continue;
    }
    error = errno;
    // An abstract name without a listener is refused rather than missing.
    return error == ECONNREFUSED || error == ENOENT ? PipeConnect::NotFound : PipeConnect::Failed;
  }
  if (!setSendTimeout(pipe.fd_, 0)) {
    error = errno;
    return PipeConnect::Failed;
  }

  // Queued: the listener answers once it takes the connection.
  progress.queued();
  silentSince = monotonicNowNs();
  uint8_t answer = 0;
  for (;;) {
    const int64_t leftNs = silentSince + boundNs - monotonicNowNs();
    size_t received = 0;
    // Out of time, the answer is still looked for once without waiting: it
    // may have come while this thread was kept from running.
    const int64_t sliceMs = leftNs <= 0 ? 0 : (std::min(leftNs, kLookAtQueueNs) + 999'999) / 1'000'000;
    const PipeReceive outcome = pipe.receiveWithin(&answer, 1, received, error, sliceMs);
    if (outcome == PipeReceive::Complete) break;
    switch (outcome) {
      case PipeReceive::TimedOut:
        if (leftNs <= 0) {
          error = ETIMEDOUT;
          return PipeConnect::Failed;
        }
        if (progress.advanced()) silentSince = monotonicNowNs();
        continue;
      case PipeReceive::Closed:
        error = ECONNREFUSED;
        return PipeConnect::NotFound;
      default:
        error = EPROTO;
        return PipeConnect::Failed;
    }
  }
  if (answer == kHandshakeBusy) {
    error = EBUSY;
    return PipeConnect::Busy;
  }
  if (answer != kHandshakeAccepted) {
    error = EPROTO;
    return PipeConnect::Failed;
  }
  out = std::move(pipe);
  return PipeConnect::Connected;
}

bool MessagePipe::send(const void* data, size_t size, int& error) {
  ssize_t sent = 0;
  do {
    sent = ::send(fd_, data, size, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    error = errno;
    return false;
  }
  if (static_cast<size_t>(sent) != size) {
    error = EMSGSIZE;
    return false;
  }
  return true;
}

namespace {

// One message of the pipe `fd` into `buffer`, with the recvmsg `flags`.
PipeReceive receivePipeMessage(int fd, void* buffer, size_t capacity, size_t& received, int& error, int flags) {
  received = 0;
  iovec part{buffer, capacity};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  ssize_t got = 0;
  do {
    got = ::recvmsg(fd, &message, flags);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    error = errno;
    if (error == ECONNRESET || error == EPIPE) return PipeReceive::Closed;
    return PipeReceive::Failed;
  }
  // No side sends empty messages, so zero bytes means the peer has gone.
  if (got == 0) {
    error = ECONNRESET;
    return PipeReceive::Closed;
  }
  received = static_cast<size_t>(got);
  if (message.msg_flags & MSG_TRUNC) {
    error = EMSGSIZE;
    return PipeReceive::MoreData;
  }
  return PipeReceive::Complete;
}

}  // namespace

PipeReceive MessagePipe::receive(void* buffer, size_t capacity, size_t& received, int& error) {
  return receivePipeMessage(fd_, buffer, capacity, received, error, 0);
}

PipeReceive MessagePipe::receiveWithin(void* buffer, size_t capacity, size_t& received, int& error, int64_t timeoutMs) {
  received = 0;
  if (timeoutMs >= 0) {
    // The reply is often waiting already (the peer ran as soon as the request
    // woke it): taking it at once saves the wait's system call.
    const PipeReceive ready = receivePipeMessage(fd_, buffer, capacity, received, error, MSG_DONTWAIT);
    if (ready != PipeReceive::Failed || (error != EAGAIN && error != EWOULDBLOCK)) return ready;
    const int64_t deadline = monotonicNowNs() + timeoutMs * 1'000'000;
    for (;;) {
      const int64_t leftNs = deadline - monotonicNowNs();
      if (leftNs <= 0) {
        error = ETIMEDOUT;
        return PipeReceive::TimedOut;
      }
      // Rounded up, so that a wait never ends before its deadline.
      const int64_t leftMs = std::min<int64_t>((leftNs + 999'999) / 1'000'000, std::numeric_limits<int>::max());
      pollfd waiting{fd_, POLLIN, 0};
      const int rc = ::poll(&waiting, 1, static_cast<int>(leftMs));
      if (rc > 0) break;
      if (rc < 0 && errno != EINTR) {
        error = errno;
        return PipeReceive::Failed;
      }
    }
  }
  return receive(buffer, capacity, received, error);
}

bool MessagePipe::answerHandshake(bool accepted) {
  const uint8_t answer = accepted ? kHandshakeAccepted : kHandshakeBusy;
  int error = 0;
  return send(&answer, 1, error);
}

void MessagePipe::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void MessagePipe::close() {
  closeDescriptor(fd_);
  fd_ = -1;
}

bool MessagePipe::peerGone() const {
  if (fd_ < 0) return true;
  pollfd watched{fd_, POLLRDHUP, 0};
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
}

bool MessagePipe::peerCredentials(PeerCredentials& out, int& error) const {
  if (fd_ < 0) {
    error = EBADF;
    return false;
  }
  return readPeerCredentials(fd_, out, error);
}

MessagePipeListener::~MessagePipeListener() { close(); }

MessagePipeListener::MessagePipeListener(MessagePipeListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      wake_fd_(std::exchange(other.wake_fd_, -1)),
      spare_fd_(std::exchange(other.spare_fd_, -1)) {}

MessagePipeListener& MessagePipeListener::operator=(MessagePipeListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    wake_fd_ = std::exchange(other.wake_fd_, -1);
    spare_fd_ = std::exchange(other.spare_fd_, -1);
  }
  return *this;
}

bool MessagePipeListener::listen(const std::string& name, MessagePipeListener& out, int& error) {
  out.close();
  sockaddr_un address;
  socklen_t length = 0;
  if (!abstractAddress(name, address, length)) {
    error = ENAMETOOLONG;
    return false;
  }
  MessagePipeListener listener;
  listener.fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener.fd_ < 0) {
    error = errno;
    return false;
  }
  if (::bind(listener.fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(listener.fd_, kListenBacklog) != 0) {
    error = errno;
    return false;
  }
  listener.wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listener.wake_fd_ < 0) {
    error = errno;
    return false;
  }
  // Without one now, the first shortage tries again.
  listener.spare_fd_ = openSpare();
  out = std::move(listener);
  return true;
}

bool MessagePipeListener::accept(MessagePipe& out) {
  int error = 0;
  for (;;) {
    switch (accept(out, error)) {
      case PipeAccept::Accepted:
        return true;
      case PipeAccept::Shutdown:
        return false;
      case PipeAccept::Refused:
        break;
    }
  }
}

PipeAccept MessagePipeListener::accept(MessagePipe& out, int& error) {
  // While no descriptor is to be had, the listening socket stays readable with
  // the connection it cannot take: it is left out of the wait, which then ends
  // after a pause.
  bool shortage = false;
  for (;;) {
    pollfd waiting[2] = {{wake_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    const int rc = ::poll(waiting, shortage ? 1 : 2, shortage ? kShortagePauseMs : -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return PipeAccept::Shutdown;
    }
    if (waiting[0].revents != 0) return PipeAccept::Shutdown;
    if (!shortage && waiting[1].revents == 0) continue;
    shortage = false;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      out = MessagePipe(fd);
      return PipeAccept::Accepted;
    }
    if (errno == EMFILE || errno == ENFILE) {
      error = errno;
      if (refuseOnSpare()) return PipeAccept::Refused;
      shortage = true;
      continue;
    }
    // A client that gave up before being accepted, or a passing shortage of kernel memory.
    if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

bool MessagePipeListener::refuseOnSpare() {
  if (spare_fd_ < 0) spare_fd_ = openSpare();
  if (spare_fd_ < 0) return false;
  closeFd(spare_fd_);
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    const uint8_t busy = kHandshakeBusy;
    [[maybe_unused]] const ssize_t sent = ::send(fd, &busy, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
  }
  // Another thread may have taken the descriptor meanwhile: the next shortage tries again.
  spare_fd_ = openSpare();
  return fd >= 0;
}

void MessagePipeListener::shutdown() {
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof(one));
  }
}

void MessagePipeListener::close() {
  closeFd(fd_);
  closeFd(wake_fd_);
  closeFd(spare_fd_);
}

}  // namespace vantorel::platform
