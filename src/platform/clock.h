#pragma once

#include <cstdint>

namespace vantorel::platform {

// Nanoseconds on the monotonic clock; only differences are meaningful.
int64_t monotonicNowNs();

// Sleeps until monotonicNowNs() reaches `deadlineNs`; returns at once for a
// deadline already past.
void sleepUntilNs(int64_t deadlineNs);

}  // namespace vantorel::platform
