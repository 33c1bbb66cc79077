#pragma once

#include <cstdint>

namespace vantorel::platform {

// Nanoseconds on the monotonic clock; only differences are meaningful.
int64_t monotonicNowNs();

// Sleeps until monotonicNowNs() reaches `deadlineNs`; returns at once for a
// deadline already past.
void sleepUntilNs(int64_t deadlineNs);

// Puts the calling thread under batch scheduling: once woken, it no longer
// preempts the thread that woke it but runs when that thread yields its CPU
// or another CPU takes it. For hand-over threads whose wakers should not pay
// for the work they hand over. False when the system refuses.
bool useBatchScheduling();

}  // namespace vantorel::platform
