// A thread's first C++ exception or log line while memory is out. In a
// module loaded at run time (the Python extension), each thread's share of
// the libraries' thread-local storage (the C++ library's exception state, the
// logging library's thread id) comes from the heap on first use, and the C
// library ends the process when it cannot have it. A thread the runtime
// starts has it from its start, an application's thread from its first call
// into the runtime. Each case runs in a child process (thread_start_host)
// that loads the runtime as a module and refuses every heap request while the
// thread throws or logs.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct Outcome {
  int status = -1;
  std::string output;
};

#ifdef NQ_THREAD_START_HOST
Outcome runCase(const char* name) {
  const std::string command = std::string(NQ_THREAD_START_HOST) + " " + NQ_THREAD_START_PROBE + " " + name + " 2>&1";
  Outcome outcome;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) outcome.output += buffer;
  outcome.status = pclose(pipe);
  return outcome;
}
#endif

TEST(ThreadStart, AThreadOfTheRuntimeThrowsItsFirstExceptionWithoutMemory) {
#ifndef NQ_THREAD_START_HOST
  GTEST_SKIP() << "the sanitizers replace the heap the child process refuses";
#else
  // The setting reproduces what it should: a thread the runtime does not
  // start cannot even raise its exception.
  const Outcome plain = runCase("plain");
  if (!(WIFEXITED(plain.status) && WEXITSTATUS(plain.status) != 0 &&
        plain.output.find("cannot allocate memory for thread-local data") != std::string::npos)) {
    GTEST_SKIP() << "this C library sets up thread-local storage without the heap: " << plain.output;
  }
  const struct {
    const char* name;
    const char* thread;
  } cases[] = {
      {"runtime", "a thread started by startRuntimeThread"},
      {"started", "a thread started by startRuntimeThread, with memory out as soon as the start returns"},
      {"parked", "a thread started with memory for its body alone, after an earlier thread of the runtime ended"},
      {"pipeline", "the thread of an asynchronous pipeline's queue, whose job then fails with BadAlloc"},
      {"application", "an application's thread that entered the runtime once, then writes its first error line and "
                      "catches its first exception"},
      {"configuring", "an application's thread that made a model configuration, then writes its first error line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    const Outcome outcome = runCase(c.name);
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
        << "status " << outcome.status << ": " << outcome.output;
  }
#endif
}

}  // namespace
