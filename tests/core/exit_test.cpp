// A process whose own threads are still inside the runtime when main returns
// ends cleanly: what those threads use outlasts the static destructors that
// run at exit, and what the runtime does at exit still happens.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct ProbeRun {
  std::string output;  // standard output and error together
  int status = -1;
};

ProbeRun runProbe(const std::string& arguments) {
  const std::string command = std::string("env -u NQRUNTIME_LOG_LEVEL ") + NQ_EXIT_PROBE + " " + arguments + " 2>&1";
  ProbeRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  run.status = pclose(pipe);
  return run;
}

TEST(ExitWithThreadsInside, StaticsOutlastTheThreadsAndExitWorkStillHappens) {
  const fs::path trace = fs::temp_directory_path() / ("nq_exit_test_" + std::to_string(getpid()) + ".json");
  const struct {
    std::string arguments;
    std::vector<std::string> expected;  // texts the output holds
    std::vector<std::string> refused;   // texts it must not hold
  } rows[] = {
      // The logger outlasts spdlog's registry, which lets go of it at exit.
      {"log", {"still logging"}, {}},
      // The scratch pool goes on serving conversions, and still reports the
      // buffer a thread never gave back.
      {"scratch", {"unreleased buffer(s); memory will be leaked."}, {"has no allocator", "Failed to allocate"}},
      // The recorder, stopped at exit, completes its file.
      {"trace " + trace.string(), {}, {}},
  };
  for (const auto& row : rows) {
    const ProbeRun run = runProbe(row.arguments);
    EXPECT_EQ(run.status, 0) << row.arguments << "\n" << run.output;
    for (const char* report : {"Sanitizer", "runtime error"}) {
      EXPECT_EQ(run.output.find(report), std::string::npos) << row.arguments << "\n" << run.output;
    }
    for (const std::string& text : row.expected) {
      EXPECT_NE(run.output.find(text), std::string::npos) << row.arguments << ": no \"" << text << "\"";
    }
    for (const std::string& text : row.refused) {
      EXPECT_EQ(run.output.find(text), std::string::npos) << row.arguments << "\n" << run.output;
    }
  }
  std::ifstream file(trace);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(nlohmann::json::accept(text)) << text.substr(text.size() > 200 ? text.size() - 200 : 0);
  fs::remove(trace);
}

}  // namespace
