/*
 * Runs `log_probe` as a child process once per `NQRUNTIME_LOG_LEVEL` value, because the library
 * reads the level when it loads. The tests then check three things in the child's lines: which
 * level letters appear, that every line fits one pattern naming its source file, and that an
 * unknown value gives one error line. `runProbe` gathers the lines and their first characters,
 * which the pattern makes the level letter.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

struct ProbeOutput {
  std::vector<std::string> lines;
  std::set<char> levels;
};

// Runs the probe with NQRUNTIME_LOG_LEVEL set to `value` (unset for nullptr).
ProbeOutput runProbe(const char* value) {
  // With `env -u`, a level inherited from the test's own environment cannot leak into the unset
  // case. The quotes pass empty or space-led values through as written.
  std::string command = "env -u NQRUNTIME_LOG_LEVEL ";
  if (value != nullptr) command = std::string("env NQRUNTIME_LOG_LEVEL='") + value + "' ";
  command += NQ_LOG_PROBE;
  ProbeOutput out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    out.lines.push_back(line);
    if (!line.empty()) out.levels.insert(line[0]);
  }
  // A child that does not exit with 0 fails the row.
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

TEST(LoadTimeLogging, LevelFromEnvironmentAndPattern) {
  const std::set<char> kFromDebug{'D', 'I', 'W', 'E', 'C'};
  const std::set<char> kFromInfo{'I', 'W', 'E', 'C'};
  const std::set<char> kFromWarn{'W', 'E', 'C'};
  const struct {
    const char* value;
    std::set<char> levels;
  } cases[] = {
      {nullptr, kFromInfo},
      {"debug", kFromDebug},
      {"d", kFromDebug},
      {"DeBuG", kFromDebug},
      {"1", kFromDebug},
      {"0", kFromInfo},
      {"", kFromInfo},
      {"WARNING", kFromInfo},
      {" 2", kFromInfo},
      {"error", kFromInfo},
      {"7", kFromInfo},
      {"trace", kFromInfo},
      {"Warn", kFromWarn},
      {"w", kFromWarn},
      {"e", {'E', 'C'}},
      {"FATAL", {'C'}},
      {"o", {}},
      {"6", {}},
  };
  // A line is a level letter, four digits, a time with milliseconds, a number, and a .cpp or .h
  // file name without directory and with its line number, then "] ".
  const std::regex pattern(R"(^[TDIWECO]\d{4} \d\d:\d\d:\d\d\.\d{3} \d+ [^/ ]+\.(cpp|h):\d+\] .*)");
  for (const auto& c : cases) {
    const std::string label = c.value ? std::string("'") + c.value + "'" : "unset";
    const ProbeOutput out = runProbe(c.value);
    EXPECT_EQ(out.levels, c.levels) << label;
    for (const std::string& line : out.lines) EXPECT_TRUE(std::regex_match(line, pattern)) << label << ": " << line;
  }
}

// A text the level parse does not take means info, and one error line at
// load says so with the text; a text it takes, or none, adds no line.
TEST(LoadTimeLogging, UnknownLevelIsNamedWithTheLevelUsed) {
  const struct {
    const char* value;
    bool named;
  } cases[] = {
      {"bogus", true}, {"7", true},     {"error", true},  {"warning", true}, {"WARNING", true},
      {" 2", true},    {"trace", true}, {"debug", false}, {"w", false},      {"Err", false},
      {"6", false},    {"0", false},    {"", false},      {nullptr, false},
  };
  for (const auto& c : cases) {
    const std::string label = c.value ? std::string("'") + c.value + "'" : "unset";
    std::vector<std::string> named;
    for (const std::string& line : runProbe(c.value).lines) {
      if (line.find("NQRUNTIME_LOG_LEVEL") != std::string::npos) named.push_back(line);
    }
    if (!c.named) {
      // `named.front()` is only evaluated when the expectation fails, that is, when the vector is
      // not empty.
      EXPECT_TRUE(named.empty()) << label << ": " << named.front();
      continue;
    }
    ASSERT_EQ(named.size(), 1u) << label;
    // Only the text up to "using info (" is checked; the rest of the line may vary.
    const std::string expected = std::string("] Unknown NQRUNTIME_LOG_LEVEL='") + c.value + "'; using info (";
    EXPECT_EQ(named[0][0], 'E') << label << ": " << named[0];
    // The line must come from init.cpp, the library's load-time set-up.
    EXPECT_NE(named[0].find(" init.cpp:"), std::string::npos) << label << ": " << named[0];
    EXPECT_NE(named[0].find(expected), std::string::npos) << label << ": " << named[0];
  }
}

TEST(LoadTimeLogging, LinesNameTheirSourceFile) {
  const ProbeOutput out = runProbe("d");
  ASSERT_FALSE(out.lines.empty());
  const std::regex probe_line(R"(^D\d{4} [\d:.]+ \d+ log_probe\.cpp:\d+\] probe debug$)");
  // With debug on, the first line is the probe's own debug line, tagged log_probe.cpp. That shows
  // the file name is the caller's, not the logger's.
  EXPECT_TRUE(std::regex_match(out.lines.front(), probe_line)) << out.lines.front();
  bool library_line = false;
  for (const std::string& line : out.lines) {
    // The probe passes status code 31, which the library logs from status_code.cpp as hex 1f.
    if (line.find(" status_code.cpp:") != std::string::npos && line.find("raw = 1f") != std::string::npos) {
      library_line = true;
    }
  }
  EXPECT_TRUE(library_line);
}

}  // namespace
