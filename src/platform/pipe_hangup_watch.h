#pragma once

#include <poll.h>

#include <cstddef>
#include <vector>

#include "platform/message_pipe.h"

namespace vantorel::platform {

// Waits until the peer of one of several connections has gone, so that one
// thread can look after connections whose own threads wait for something else.
class PipeHangupWatch {
 public:
  PipeHangupWatch() = default;
  ~PipeHangupWatch();
  PipeHangupWatch(const PipeHangupWatch&) = delete;
  PipeHangupWatch& operator=(const PipeHangupWatch&) = delete;

  // Makes the descriptor that wake() signals; false with the errno value in `error`.
  bool open(int& error);
  // The connections the next waits look after, taken while the caller knows
  // them open. One closed later is only a spurious report of a peer gone.
  // Without memory for the list, the next wait fails (ENOMEM) and the list
  // must be given again.
  void watch(const std::vector<const MessagePipe*>& pipes) noexcept;
  // Blocks until the peer of some watched connection has gone (their indices
  // in the list given to watch() in `gone`) or wake() is called (`gone` maybe
  // empty). False, with the errno value in `error`, when the system cannot
  // wait or there is no memory for `gone`; a wake() then stays pending.
  bool wait(std::vector<size_t>& gone, int& error) noexcept;
  // Ends the wait in progress, or the next one; safe from any thread.
  void wake();
  void close();

 private:
  int wake_fd_ = -1;
  // The wake descriptor, then one entry per watched connection; empty before the first list.
  std::vector<pollfd> polled_;
  bool unlisted_ = false;  // the last list found no memory: waits fail until the next
};

}  // namespace vantorel::platform
