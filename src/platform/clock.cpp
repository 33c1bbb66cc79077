/*
 * Reads the steady clock in nanoseconds, sleeps until a deadline on it, and puts the calling
 * thread under batch scheduling for a guard's life: the constructor saves the old policy and
 * priority, and the destructor puts them back only when the switch took.
 */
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

BatchScheduling::BatchScheduling() noexcept {
  sched_param previous{};
  if (pthread_getschedparam(pthread_self(), &policy_, &previous) != 0) return;
  priority_ = previous.sched_priority;
  sched_param batch{};
  // Linux accepts only priority 0 for SCHED_BATCH.
  batch.sched_priority = 0;
  applied_ = pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch) == 0;
}

BatchScheduling::~BatchScheduling() {
  if (!applied_) return;
  sched_param previous{};
  previous.sched_priority = priority_;
  pthread_setschedparam(pthread_self(), policy_, &previous);
}

}  // namespace vantorel::platform
