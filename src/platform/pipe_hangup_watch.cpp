#include "platform/pipe_hangup_watch.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

namespace vantorel::platform {

PipeHangupWatch::~PipeHangupWatch() { close(); }

bool PipeHangupWatch::open(int& error) {
  close();
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) error = errno;
  return wake_fd_ >= 0;
}

void PipeHangupWatch::watch(const std::vector<const MessagePipe*>& pipes) noexcept {
  polled_.clear();
  try {
    polled_.reserve(pipes.size() + 1);
  } catch (const std::bad_alloc&) {
    unlisted_ = true;
    return;
  }
  unlisted_ = false;
  polled_.push_back({wake_fd_, POLLIN, 0});
  // Only the end of the connection is asked for: requests waiting to be read do not end the wait.
  for (const MessagePipe* pipe : pipes) polled_.push_back({pipe->fd_, POLLRDHUP, 0});
}

bool PipeHangupWatch::wait(std::vector<size_t>& gone, int& error) noexcept {
  gone.clear();
  if (unlisted_) {
    error = ENOMEM;
    return false;
  }
  pollfd wakeOnly{wake_fd_, POLLIN, 0};
  pollfd* const polled = polled_.empty() ? &wakeOnly : polled_.data();
  const size_t count = polled_.empty() ? 1 : polled_.size();
  // Room for every index before anything is taken, so that a wake is never drained and then lost.
  try {
    gone.reserve(count - 1);
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
    return false;
  }
  polled[0].fd = wake_fd_;
  int rc = 0;
  do {
    rc = ::poll(polled, count, -1);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    error = errno;
    return false;
  }
  if (polled[0].revents != 0) {
    uint64_t wakes = 0;
    [[maybe_unused]] const ssize_t drained = ::read(wake_fd_, &wakes, sizeof(wakes));
  }
  for (size_t i = 1; i < count; ++i) {
    if ((polled[i].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0) gone.push_back(i - 1);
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
