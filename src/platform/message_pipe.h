#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/identity.h"

namespace vantorel::platform {

// Names of the USB host service's pipes: the main pipe that lists devices and
// one pipe per device. `prefix` is platformNamePrefix() on the client side and
// the service's own prefix on the service side.
std::string quendalMainPipeName(std::string_view prefix);
std::string quendalDevicePipeName(std::string_view prefix, std::string_view deviceName);

// How long the listener of a connection may stay silent: the connection fails
// with ETIMEDOUT once the listener has, for this long, neither made room in its
// queue, nor taken a connection queued before it, nor answered it.
inline constexpr int kPipeConnectTimeoutMs = 2000;

enum class PipeConnect {
  Connected,
  Busy,      // the service has no free instance of the pipe
  NotFound,  // no such pipe, or the service refused the connection
  Failed,    // anything else; `error` holds the errno value (ETIMEDOUT: not answered in time)
};

enum class PipeReceive {
  Complete,  // one whole message
  MoreData,  // the message was longer than the buffer; the rest is dropped
  Closed,    // the other end has gone
  Failed,    // `error` holds the errno value
  TimedOut,  // receiveWithin only: nothing arrived in time; the message may still come
};

enum class PipeAccept {
  Accepted,
  // The process had no descriptor for the connection (`error` EMFILE or
  // ENFILE): it was answered busy and closed, as a pipe without a free
  // instance answers.
  Refused,
  Shutdown,  // shutdown() was called
};

// One connection of a message pipe: a Unix SOCK_SEQPACKET socket in the
// abstract namespace, so message boundaries hold in both directions. Below the
// protocol, the listening side answers every connection with one byte: accepted,
// or busy when it has no free instance.
class MessagePipe {
 public:
  MessagePipe() = default;
  explicit MessagePipe(int fd) : fd_(fd) {}
  ~MessagePipe();
  MessagePipe(MessagePipe&& other) noexcept;
  MessagePipe& operator=(MessagePipe&& other) noexcept;
  MessagePipe(const MessagePipe&) = delete;
  MessagePipe& operator=(const MessagePipe&) = delete;

  // Connects to the pipe `name` and reads the listener's handshake byte,
  // giving up once the listener stays silent for `timeoutMs` (see
  // kPipeConnectTimeoutMs).
  static PipeConnect connect(const std::string& name, MessagePipe& out, int& error,
                             int64_t timeoutMs = kPipeConnectTimeoutMs);

  bool valid() const { return fd_ >= 0; }
  // Sends one message. A peer that has gone fails the send (EPIPE); no signal is raised.
  bool send(const void* data, size_t size, int& error);
  // Receives one message into `buffer`; `received` is the number of bytes stored.
  PipeReceive receive(void* buffer, size_t capacity, size_t& received, int& error);
  // As receive, waiting at most `timeoutMs` for the message (negative: without
  // bound); a peer that goes away ends the wait at once (Closed).
  PipeReceive receiveWithin(void* buffer, size_t capacity, size_t& received, int& error, int64_t timeoutMs);
  // The listening side's handshake answer.
  bool answerHandshake(bool accepted);
  // Makes a receive blocked in another thread return (Closed); the descriptor stays open.
  void shutdown();
  // Whether the other end has closed the connection (or it was shut down),
  // without waiting and without taking a message.
  bool peerGone() const;
  void close();
  // Who listens at the other end of a connected pipe (see platform/identity.h).
  bool peerCredentials(PeerCredentials& out, int& error) const;

 private:
  friend class PipeHangupWatch;
  int fd_ = -1;
};

// The listening side of a message pipe.
class MessagePipeListener {
 public:
  MessagePipeListener() = default;
  ~MessagePipeListener();
  MessagePipeListener(MessagePipeListener&& other) noexcept;
  MessagePipeListener& operator=(MessagePipeListener&& other) noexcept;
  MessagePipeListener(const MessagePipeListener&) = delete;
  MessagePipeListener& operator=(const MessagePipeListener&) = delete;

  // Fails (EADDRINUSE) when another listener holds the name.
  static bool listen(const std::string& name, MessagePipeListener& out, int& error);

  bool valid() const { return fd_ >= 0; }
  // Blocks until a client connects (true) or shutdown() is called (false).
  // Connections the process has no descriptor for are refused on the way.
  bool accept(MessagePipe& out);
  // As accept, but returns at a refused connection. A descriptor kept in
  // reserve takes the connection to refuse it, so a shortage neither leaves
  // it waiting nor wakes the listener again for it; while the reserve cannot
  // be had back, the listener waits a while between tries.
  PipeAccept accept(MessagePipe& out, int& error);
  // Wakes accept() for good; safe from any thread while the listener lives.
  void shutdown();
  void close();

 private:
  // Takes the next connection on the reserve descriptor, answers it busy and
  // closes it; false when no reserve was to be had or no connection was there.
  bool refuseOnSpare();

  int fd_ = -1;
  int wake_fd_ = -1;
  int spare_fd_ = -1;  // the reserve descriptor; -1 while it could not be had back
};

}  // namespace vantorel::platform
