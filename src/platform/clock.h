#pragma once

#include <cstdint>

namespace vantorel::platform {

// Nanoseconds on the monotonic clock; only differences are meaningful.
int64_t monotonicNowNs();

// Sleeps until monotonicNowNs() reaches `deadlineNs`; returns at once for a
// deadline already past.
void sleepUntilNs(int64_t deadlineNs);

// Puts the calling thread under batch scheduling for the guard's life: once
// woken, it no longer preempts the thread that woke it but runs when that
// thread yields its CPU or another CPU takes it. For hand-over threads whose
// wakers should not pay for the work they hand over. The thread's policy
// before comes back when the guard goes, since a runtime thread runs other
// bodies after this one. Where the system refuses, nothing changes.
class BatchScheduling {
 public:
  BatchScheduling() noexcept;
  ~BatchScheduling();
  BatchScheduling(const BatchScheduling&) = delete;
  BatchScheduling& operator=(const BatchScheduling&) = delete;

  bool applied() const { return applied_; }

 private:
  int policy_ = 0;
  int priority_ = 0;
  bool applied_ = false;
};

}  // namespace vantorel::platform
