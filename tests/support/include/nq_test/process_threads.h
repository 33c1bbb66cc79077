// Threads of this process as /proc lists them, and how many are left once the
// runtime's parked threads have ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

#include "core/runtime_thread.h"

namespace nq_test {

inline size_t threadsListed() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Ends the runtime's parked threads and counts those left: threads running a
// body and threads not the runtime's. A joined thread may stay listed for a
// moment after its join returns, so the count waits (a second at most) until
// the ended ones are gone.
inline size_t threadsWithoutParked() {
  const size_t before = threadsListed();
  const size_t ended = vantorel::endParkedRuntimeThreads();
  size_t count = threadsListed();
  for (int i = 0; i < 1000 && count + ended > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = threadsListed();
  }
  return count;
}

}  // namespace nq_test
