// Child process of the exit test: main returns while threads of its own are
// still inside the runtime, and they go on while the static destructors run.
//   exit_probe log            threads log, below the level and above it
//   exit_probe scratch        threads take and return scratch buffers; one
//                             buffer is never given back
//   exit_probe trace <file>   threads record trace spans into <file>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "convert/reposition.h"
#include "core/trace.h"
#include "nqruntime/api.h"
#include "vcommon/log.h"

namespace {

using namespace vantorel;

// Threads that have been round their loop once.
std::atomic<int> gStarted{0};

// Registered before anything of the runtime exists, so it runs after every
// static destructor: the threads get a while to use what those destructors
// have left behind.
void lingerAtExit() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }
struct LingerAtExit {
  LingerAtExit() { std::atexit(lingerAtExit); }
};
__attribute__((init_priority(101))) const LingerAtExit kLingerAtExit;

// Starts a thread that runs `body` until the process ends.
template <typename Body>
void keepRunning(Body body) {
  std::thread([body] {
    body();
    gStarted.fetch_add(1);
    for (;;) body();
  }).detach();
}

void takeAndReturnScratch() {
  ScratchBuffer buffer;
  buffer.acquire(4096);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  setLogLevel(LogLevel::Info);
  int threads = 0;
  if (std::strcmp(argv[1], "log") == 0) {
    keepRunning([] { SPDLOG_DEBUG("below the level"); });
    keepRunning([] {
      SPDLOG_INFO("still logging");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    threads = 2;
  } else if (std::strcmp(argv[1], "scratch") == 0) {
    keepRunning(takeAndReturnScratch);
    keepRunning(takeAndReturnScratch);
    static auto* const held = new ScratchBuffer;
    if (held->acquire(64) != StatusCode::OK) return 3;
    threads = 2;
  } else if (std::strcmp(argv[1], "trace") == 0 && argc == 3) {
    if (!startTracingEvents(argv[2])) return 3;
    keepRunning([] { TraceScope span(traceEventRecorder(), TraceCategory("probe"), "span"); });
    keepRunning([] { TraceScope span(traceEventRecorder(), TraceCategory("probe"), "span"); });
    threads = 2;
  } else {
    return 2;
  }
  while (gStarted.load() < threads) std::this_thread::yield();
  return 0;
}
