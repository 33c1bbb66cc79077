// Records nested trace spans from two threads and writes them to the file named
// on the command line (default "trace.json"), ready for a trace viewer.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "nqruntime/nqruntime.h"
#include "core/trace.h"
#include "tool_arguments.h"

namespace {

constexpr const char* kUsage =
    "usage: trace_example [FILE]\n"
    "Records nested trace spans from two threads and writes them to FILE (default trace.json) in the\n"
    "Chrome trace-event format, which a trace viewer opens; prints \"wrote FILE\".\n"
    "  -h, --help  print this text\n"
    "Environment: NQRUNTIME_LOG_LEVEL.\n";

// One outer span named `name`, with three "step" spans inside it that follow one another, each
// held for about 2 ms.
void work(const char* name) {
  vantorel::TraceScope outer(vantorel::traceEventRecorder(), vantorel::TraceCategory(), name);
  for (int i = 0; i < 3; ++i) {
    vantorel::TraceScope step(vantorel::traceEventRecorder(), vantorel::TraceCategory(), "step");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

int main(int argc, char** argv) {
  vantorel::tools::ToolArguments arguments;
  // At most one FILE, the output path.
  if (const auto stop = vantorel::tools::parseToolArguments(argc, argv, {kUsage, {}, {}, 0, 1}, arguments)) {
    return *stop;
  }
  const std::string path = arguments.positional.empty() ? "trace.json" : arguments.positional.front();
  // Tracing must start before any span is recorded; when the file cannot be opened, the tool ends
  // with 1.
  if (!vantorel::startTracingEvents(path.c_str())) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  // Both threads run work at the same time, and the join comes before stopTracingEvents so that
  // the worker's spans have ended before the trace stops.
  std::thread other(work, "worker");
  work("main");
  other.join();
  vantorel::stopTracingEvents();
  std::printf("wrote %s\n", path.c_str());
  return 0;
}
