// Records nested trace spans from two threads and writes them to the file named
// on the command line (default "trace.json"), ready for a trace viewer.
#include <chrono>
#include <cstdio>
#include <thread>

#include "nqruntime/nqruntime.h"
#include "core/trace.h"

namespace {

void work(const char* name) {
  vantorel::TraceScope outer(vantorel::traceEventRecorder(), vantorel::TraceCategory(), name);
  for (int i = 0; i < 3; ++i) {
    vantorel::TraceScope step(vantorel::traceEventRecorder(), vantorel::TraceCategory(), "step");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "trace.json";
  if (!vantorel::startTracingEvents(path)) {
    std::fprintf(stderr, "cannot write %s\n", path);
    return 1;
  }
  std::thread other(work, "worker");
  work("main");
  other.join();
  vantorel::stopTracingEvents();
  std::printf("wrote %s\n", path);
  return 0;
}
