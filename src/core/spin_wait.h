#pragma once

// A short busy wait before a thread blocks on a hand-over. A sleep and the
// wake-up after it cost several microseconds each; a hand-over that comes
// within the bound skips both. The waiter yields between rounds of checks,
// so it does not hold up a runnable thread on its CPU (often the one it
// waits for), and it blocks once the bound has passed: an idle thread sleeps.

#include <chrono>
#include <thread>

namespace vantorel {

// Long enough to bridge the gap between two tasks of a busy model.
inline constexpr std::chrono::microseconds kHandOverSpin{50};

// True as soon as `ready()` is; false when it still is not after `bound`.
template <typename Ready>
bool spinUntil(Ready&& ready, std::chrono::nanoseconds bound = kHandOverSpin) {
  constexpr int kChecksPerYield = 32;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  do {
    for (int i = 0; i < kChecksPerYield; ++i) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < deadline);
  return ready();
}

}  // namespace vantorel
