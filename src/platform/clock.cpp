#include "platform/clock.h"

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

}  // namespace vantorel::platform
