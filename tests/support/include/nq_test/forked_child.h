#pragma once

// Code run in a forked child without gtest's death tests: the child ends with
// _exit and the code its body returns (0: all went right, else the number of
// the check that failed), and the parent reads it within a bound, so a child
// that hangs fails the test instead of holding it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include "nq_test/sanitized.h"

namespace nq_test {

// What waitChild reports for a child that did not end within its bound; it is killed.
inline constexpr int kChildHung = 1000;
// The code of a child whose body threw.
inline constexpr int kChildThrew = 99;

// Whether this process is a child of forkChild. A test binary whose children
// end with exit() turns LeakSanitizer off there, since the memory its
// parent's threads held is out of the child's sight:
//   extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
//     return nq_test::inForkedChild();
//   }
inline bool& inForkedChild() {
  static bool forked = false;
  return forked;
}

// Whether every other thread of this process sleeps now.
inline bool otherThreadsSleep() {
  const std::string self = std::to_string(::gettid());
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    if (task.path().filename() == self) continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    // A thread that ended meanwhile leaves nothing to read.
    if (end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'S') return false;
  }
  return true;
}

// Waits, within `bound`, until the other threads of this process sleep, as
// they do between requests. The address sanitizer's allocator, unlike the C
// library's, is not made safe for fork: a lock that a thread of the parent
// held at the fork stays held in the child, whose next allocation of that
// size waits for ever.
inline void awaitSleepingThreads(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int quiet = 0;
  while (quiet < 2 && std::chrono::steady_clock::now() < deadline) {
    quiet = otherThreadsSleep() ? quiet + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Forks now; the child runs `body`, which returns its exit code (or ends the
// child itself), and ends with _exit(code). The parent gets the child's pid.
template <typename Body>
pid_t forkNow(Body&& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  inForkedChild() = true;
  int code = kChildThrew;
  try {
    code = body();
  } catch (...) {
  }
  std::fflush(nullptr);
  ::_exit(code);
}

// As forkNow, once the other threads sleep.
template <typename Body>
pid_t forkChild(Body&& body) {
  awaitSleepingThreads();
  return forkNow(std::forward<Body>(body));
}

// Whether a fork may land at any moment of other threads' work and the child
// go on as a program does: not in a sanitizer's tree. Threads busy in
// requests may be inside the address sanitizer's allocator whenever they run
// (see awaitSleepingThreads), and the thread sanitizer stops a child that
// starts threads once its parent had several.
inline constexpr bool kForkAtAnyMoment = NQ_TEST_SANITIZED == 0;

// The exit code of the child `pid`; minus the signal's number when a signal
// ended it; kChildHung when it did not end within `bound`.
inline int waitChild(pid_t pid, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0) return kChildHung;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return kChildHung;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace nq_test
