#pragma once

// Ends the process with a line naming the point of a test that has not ended
// within its bound: a call or a release that waits for ever fails the test
// instead of holding the run. One per process at a time (it owns SIGALRM);
// arming, disarming and ringing take no memory, so a point may run while
// memory is out.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nq_test {

class PointAlarm {
 public:
  static constexpr unsigned kSeconds = 60;

  PointAlarm() { std::signal(SIGALRM, &PointAlarm::ring); }
  ~PointAlarm() {
    ::alarm(0);
    std::signal(SIGALRM, SIG_DFL);
  }
  PointAlarm(const PointAlarm&) = delete;
  PointAlarm& operator=(const PointAlarm&) = delete;

  // `what` at point `k` (of a sweep) must end within kSeconds.
  void arm(const char* what, size_t k = 0) {
    std::snprintf(line_, sizeof(line_), "%s, point %zu: did not end within %u s (a call or a release waits for ever)\n",
                  what, k, kSeconds);
    ::alarm(kSeconds);
  }
  void disarm() { ::alarm(0); }

 private:
  static void ring(int) {
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line_, std::strlen(line_));
    std::_Exit(1);
  }
  static inline char line_[256] = {};
};

}  // namespace nq_test
