/*
 * Runs twenty start-stop rounds of one recorder, each into its own file and lasting about 30 ms.
 * Meanwhile three threads open and close spans without pause, so stops meet full buffers on their
 * way to writers. Each file must then parse as a JSON array.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/trace.h"
#include "trace_file.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

// Start and stop race against recording threads that keep handing full
// buffers to writers. Every file must come out complete and valid.
TEST(TraceRecorderRace, StartStopLoopAgainstRecordingThreads) {
  // The process id keeps the directories of test processes running side by side apart.
  const fs::path dir = fs::temp_directory_path() / ("nq_trace_race_" + std::to_string(getpid()));
  fs::create_directories(dir);
  TraceEventRecorder recorder;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!done.load()) {
        TraceScope span(recorder, TraceCategory(), "s");
      }
    });
  }
  constexpr int kRounds = 20;
  const auto roundFile = [&dir](int round) { return dir / fmt::format("t{}.json", round); };
  for (int round = 0; round < kRounds; ++round) {
    const std::string file = roundFile(round).string();
    ASSERT_TRUE(recorder.start(file.c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    recorder.stop();
  }
  // Set only after the last stop, so every round records under load.
  done = true;
  for (auto& thread : threads) thread.join();

  for (int round = 0; round < kRounds; ++round) {
    EXPECT_TRUE(trace_test::traceEvents(roundFile(round).string())) << "round " << round;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vantorel
