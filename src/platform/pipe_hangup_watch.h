#pragma once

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
  void watch(const std::vector<const MessagePipe*>& pipes);
  // Blocks until the peer of some watched connection has gone (their indices
  // in the list given to watch() in `gone`) or wake() is called (`gone` maybe
  // empty). False, with the errno value in `error`, when the system cannot wait.
  bool wait(std::vector<size_t>& gone, int& error);
  // Ends the wait in progress, or the next one; safe from any thread.
  void wake();
  void close();

 private:
  int wake_fd_ = -1;
  std::vector<int> watched_;
};

}  // namespace vantorel::platform
