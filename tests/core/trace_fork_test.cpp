// A process records trace events while one thread runs requests, another
// records spans and a third starts recording into a new file every 20 ms, and forks children at random
// moments, which end in every way a process ends: exit (the C library
// flushes its streams and the static destructors run), a flush of every
// stream and _exit, and _exit alone. No child writes a byte of its parent's
// trace: every file the parent wrote is a JSON array. Not in a sanitizer's
// tree (see nq_test::kForkAtAnyMoment).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../inference/request/resident_fixture.h"
#include "core/trace.h"
#include "nq_test/forked_child.h"
#include "nqruntime/api.h"
#include "trace_file.h"

namespace resident_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Ending { Exit, FlushAndQuickExit, QuickExit };

struct EndingRow {
  const char* name;
  Ending ending;
};

constexpr EndingRow kEndings[] = {
    {"exit", Ending::Exit},
    {"fflush(NULL) and _exit", Ending::FlushAndQuickExit},
    {"_exit", Ending::QuickExit},
};

constexpr int kForks = 240;

// What a child does: records a span and tries to start a trace of its own
// (both must do nothing), then ends as `ending` says, with 0 when all went right.
[[noreturn]] void childEnds(Ending ending, const std::string& ownTrace) {
  int code = 0;
  { const vantorel::TraceScope span(vantorel::traceEventRecorder(), vantorel::TraceCategory(), "child"); }
  if (vantorel::startTracingEvents(ownTrace.c_str())) code = 1;
  switch (ending) {
    case Ending::Exit:
      std::exit(code);
    case Ending::FlushAndQuickExit:
      std::fflush(nullptr);
      ::_exit(code);
    case Ending::QuickExit:
      ::_exit(code);
  }
  ::_exit(2);
}

TEST(TraceFork, NoChildWritesIntoItsParentsTrace) {
  if (!nq_test::kForkAtAnyMoment) {
    GTEST_SKIP() << "a sanitizer's runtime does not take a fork at any moment of other threads' work; the tree "
                    "without sanitizers runs this test (label unsanitized)";
  }
  ResidentModel fixture;
  ASSERT_EQ(fixture.status, StatusCode::OK);
  const ScratchDirectory dir;
  const std::vector<uint8_t> values = fixture.pattern(1);
  const RunRequest request = hostArrayRequest(fixture.target(), values);
  const std::vector<float> right = plusCore0(values);

  std::atomic<bool> stopping{false};
  std::atomic<int> requests{0};
  std::atomic<bool> wrong{false};
  std::thread requester([&] {
    while (!stopping.load()) {
      StatusCode status = StatusCode::InternalError;
      if (request(direct, status) != right || status != StatusCode::OK) wrong.store(true);
      requests.fetch_add(1);
    }
  });
  // Spans beside the requests', in bursts: every file holds thousands of events.
  std::thread spans([&] {
    while (!stopping.load()) {
      for (int i = 0; i < 100; ++i) {
        const vantorel::TraceScope span(vantorel::traceEventRecorder(), vantorel::TraceCategory(), "burst");
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::string> files;
  std::atomic<bool> unstarted{false};
  std::thread restarter([&] {
    while (!stopping.load()) {
      files.push_back((dir.path() / ("trace" + std::to_string(files.size()) + ".json")).string());
      if (!vantorel::startTracingEvents(files.back().c_str())) unstarted.store(true);
      std::this_thread::sleep_for(20ms);
      vantorel::stopTracingEvents();
    }
  });

  std::mt19937 random(kForks);
  std::vector<int> codes[std::size(kEndings)];
  const std::string childTrace = (dir.path() / "child.json").string();
  for (int i = 0; i < kForks; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
    const EndingRow& row = kEndings[i % std::size(kEndings)];
    // Forked here rather than by nq_test::forkNow, which flushes every stream first.
    const pid_t pid = ::fork();
    if (pid == 0) childEnds(row.ending, childTrace);
    codes[i % std::size(kEndings)].push_back(nq_test::waitChild(pid, 30s));
  }
  stopping.store(true);
  requester.join();
  spans.join();
  restarter.join();

  for (size_t e = 0; e < std::size(kEndings); ++e) {
    EXPECT_EQ(codes[e], std::vector<int>(codes[e].size(), 0)) << kEndings[e].name;
  }
  EXPECT_FALSE(wrong.load());
  EXPECT_GT(requests.load(), 0);
  EXPECT_FALSE(unstarted.load());
  EXPECT_FALSE(fs::exists(childTrace));
  std::vector<std::string> broken;
  for (const std::string& file : files) {
    if (!trace_test::traceEvents(file)) broken.push_back(fs::path(file).filename().string());
  }
  EXPECT_EQ(broken, std::vector<std::string>{}) << "of " << files.size() << " files";
}

}  // namespace
}  // namespace resident_test
