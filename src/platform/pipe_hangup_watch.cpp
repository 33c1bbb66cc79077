#include "platform/pipe_hangup_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vantorel::platform {

PipeHangupWatch::~PipeHangupWatch() { close(); }

bool PipeHangupWatch::open(int& error) {
  close();
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) error = errno;
  return wake_fd_ >= 0;
}

void PipeHangupWatch::watch(const std::vector<const MessagePipe*>& pipes) {
  watched_.clear();
  for (const MessagePipe* pipe : pipes) watched_.push_back(pipe->fd_);
}

bool PipeHangupWatch::wait(std::vector<size_t>& gone, int& error) {
  gone.clear();
  std::vector<pollfd> watched;
  watched.reserve(watched_.size() + 1);
  watched.push_back({wake_fd_, POLLIN, 0});
  // Only the end of the connection is asked for: requests waiting to be read do not end the wait.
  for (const int fd : watched_) watched.push_back({fd, POLLRDHUP, 0});
  int rc = 0;
  do {
    rc = ::poll(watched.data(), watched.size(), -1);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    error = errno;
    return false;
  }
  if (watched[0].revents != 0) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t drained = ::read(wake_fd_, &count, sizeof(count));
  }
  for (size_t i = 1; i < watched.size(); ++i) {
    if ((watched[i].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0) gone.push_back(i - 1);
  }
  return true;
}

void PipeHangupWatch::wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof(one));
}

void PipeHangupWatch::close() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
}

}  // namespace vantorel::platform
