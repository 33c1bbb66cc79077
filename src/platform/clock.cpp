#include "platform/clock.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <thread>

namespace vantorel::platform {

int64_t monotonicNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void sleepUntilNs(int64_t deadlineNs) {
  // A sleep may end early (signals, spurious wake-ups): sleep again for what is left.
  for (int64_t now = monotonicNowNs(); now < deadlineNs; now = monotonicNowNs()) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(deadlineNs - now));
  }
}

bool useBatchScheduling() {
  sched_param param{};
  param.sched_priority = 0;
  return pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) == 0;
}

}  // namespace vantorel::platform
