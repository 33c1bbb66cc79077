/*
 * Tests for the trace recorder, which writes begin and end events as a JSON array with one event
 * per line, driven directly or through the process-wide exported functions. A recorder's start
 * opens a file, TraceScope or addEvent appends events, and stop closes the array. The tests pin
 * the exact line layout, a per-line byte limit, string escaping, the start and stop rules, and
 * that concurrent recording neither loses nor repeats events. Each test gets its own directory,
 * which is removed on tear down.
 */
#include "core/trace.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "nqruntime/api.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

class TraceRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and separate tests out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("nq_trace_test_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Reads in binary so that the exact bytes, newlines included, can be matched.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // getline drops the '\n', so each size counts only the line's own bytes, a trailing comma
  // included.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
  }

  fs::path dir_;
};

TEST_F(TraceRecorderTest, OneSpanMakesTheGoldenFile) {
  TraceEventRecorder recorder;
  const std::string file = path("golden.json");
  ASSERT_TRUE(recorder.start(file.c_str()));
  { TraceScope span(recorder, TraceCategory(), "infer"); }
  recorder.stop();

  const std::string pid = std::to_string(getpid());
  const std::string tid = std::to_string(gettid());
  const std::string text = read(file);
  // Pins the layout: a bracket line, then one event per line with a comma after every event but
  // the last, then a closing bracket. The two timestamps are captured so the begin can be checked
  // not to follow the end.
  const std::regex golden(
      "\\[\n"
      "\\{\"name\":\"infer\",\"cat\":\"\",\"ph\":\"B\",\"pid\":" +
      pid + ",\"tid\":" + tid +
      ",\"ts\":(\\d+)\\},\n"
      "\\{\"name\":\"infer\",\"cat\":\"\",\"ph\":\"E\",\"pid\":" +
      pid + ",\"tid\":" + tid +
      ",\"ts\":(\\d+)\\}\n"
      "\\]\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match, golden)) << text;
  EXPECT_LE(std::stoll(match[1]), std::stoll(match[2]));

  const auto json = nlohmann::json::parse(text);
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0]["ph"], "B");
  EXPECT_EQ(json[1]["ph"], "E");
}

TEST_F(TraceRecorderTest, LinesOf256BytesOrMoreAreReplaced) {
  TraceEventRecorder recorder;
  const std::string probe_file = path("probe.json");
  ASSERT_TRUE(recorder.start(probe_file.c_str()));
  recorder.addEvent(TraceCategory(), "a", 'B');
  recorder.stop();
  const size_t one_char_line = lines(read(probe_file)).at(1).size();

  // Names sized so the begin line is exactly 255 and 256 bytes long.
  const std::string kept(1 + 255 - one_char_line, 'k');
  // With an overhead of 70 bytes, for example, kept is 186 characters (a 255-byte line) and
  // too_long is 187 (a 256-byte line, which meets the limit).
  const std::string too_long(1 + 256 - one_char_line, 'x');
  const std::string file = path("limit.json");
  ASSERT_TRUE(recorder.start(file.c_str()));
  recorder.addEvent(TraceCategory(), kept, 'B');
  recorder.addEvent(TraceCategory(), too_long, 'B');
  recorder.stop();
  const auto out = lines(read(file));
  // The opening bracket, the kept event, the replacement object and the closing bracket.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1].size(), 256u);  // 255 bytes and the separator's comma
  EXPECT_NE(out[1].find(kept), std::string::npos);
  EXPECT_EQ(out[2], R"({"err": "Too long"})");
  EXPECT_NO_THROW(nlohmann::json::parse(read(file)));
}

TEST_F(TraceRecorderTest, NamesAreEscaped) {
  TraceEventRecorder recorder;
  const std::string file = path("escape.json");
  // A quote, a backslash, a newline, a tab and a control byte: the round trip through the parser
  // shows that each was escaped.
  const std::string name = "quote\" back\\slash\nnew\tline\x01";
  ASSERT_TRUE(recorder.start(file.c_str()));
  recorder.addEvent(TraceCategory("cat\"x"), name, 'B');
  recorder.stop();
  const auto json = nlohmann::json::parse(read(file));
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0]["name"], name);
  EXPECT_EQ(json[0]["cat"], "cat\"x");
}

TEST_F(TraceRecorderTest, StartAndStopRules) {
  TraceEventRecorder recorder;
  // Spans while stopped are dropped; a stop without a start writes nothing.
  EXPECT_FALSE(recorder.addEvent(TraceCategory(), "dropped", 'B'));
  recorder.stop();
  EXPECT_TRUE(fs::is_empty(dir_));

  // Both a null path and a path under a directory that does not exist make start fail.
  EXPECT_FALSE(recorder.start(nullptr));
  EXPECT_FALSE(recorder.start(path("missing/dir/t.json").c_str()));

  const std::string first = path("first.json");
  const std::string second = path("second.json");
  ASSERT_TRUE(recorder.start(first.c_str()));
  // A start while already started still returns true, but the first file stays open and the second
  // path is never created.
  EXPECT_TRUE(recorder.start(second.c_str()));
  EXPECT_FALSE(fs::exists(second));
  recorder.addEvent(TraceCategory(), "one", 'B');
  recorder.stop();
  EXPECT_EQ(nlohmann::json::parse(read(first)).size(), 1u);

  // A later start begins a new, complete file.
  ASSERT_TRUE(recorder.start(second.c_str()));
  recorder.addEvent(TraceCategory(), "two", 'B');
  recorder.addEvent(TraceCategory(), "two", 'E');
  recorder.stop();
  EXPECT_EQ(nlohmann::json::parse(read(second)).size(), 2u);
  // The second recording leaves the first file as it was.
  EXPECT_EQ(nlohmann::json::parse(read(first)).size(), 1u);
}

TEST_F(TraceRecorderTest, ExportedFunctionsDriveTheProcessRecorder) {
  const std::string file = path("global.json");
  // These functions act on the single recorder that traceEventRecorder returns.
  ASSERT_TRUE(startTracingEvents(file.c_str()));
  { TraceScope span(traceEventRecorder(), TraceCategory(), "global"); }
  stopTracingEvents();
  const auto json = nlohmann::json::parse(read(file));
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0]["name"], "global");
  EXPECT_FALSE(startTracingEvents(nullptr));
}

// Several hand-overs to writer threads while four threads record.
TEST_F(TraceRecorderTest, ManyThreadsLoseAndDuplicateNothing) {
  // 240000 spans in all, so 480000 event lines plus the two bracket lines.
  constexpr int kThreads = 4;
  constexpr int kSpans = 60000;
  TraceEventRecorder recorder;
  const std::string file = path("many.json");
  ASSERT_TRUE(recorder.start(file.c_str()));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&recorder, t] {
      for (int i = 0; i < kSpans; ++i) {
        TraceScope span(recorder, TraceCategory(), std::to_string(t) + ":" + std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  recorder.stop();

  // Parsed line by line: a JSON document of half a million events is slow to
  // build in a debug build, and the golden test already checks the syntax.
  const auto file_lines = lines(read(file));
  ASSERT_EQ(file_lines.size(), size_t{2} * kThreads * kSpans + 2);
  std::unordered_map<std::string, int> seen;  // name -> 1 for begin, 2 for end, summed
  std::unordered_map<int, long long> last_ts;
  // Skips the bracket lines; sscanf ignores the trailing comma.
  for (size_t i = 1; i + 1 < file_lines.size(); ++i) {
    char name[64];
    char phase = 0;
    int pid = 0;
    int tid = 0;
    long long ts = 0;
    ASSERT_EQ(std::sscanf(file_lines[i].c_str(), R"({"name":"%63[^"]","cat":"","ph":"%c","pid":%d,"tid":%d,"ts":%lld})",
                          name, &phase, &pid, &tid, &ts),
              5)
        << file_lines[i];
    // A sum of 3 means exactly one begin and one end; a lost event leaves 1 or 2, and a repeated
    // one pushes the sum past 3.
    seen[name] += phase == 'B' ? 1 : 2;
    // Within each thread id, timestamps never go back in file order.
    EXPECT_LE(last_ts[tid], ts);
    last_ts[tid] = ts;
  }
  ASSERT_EQ(seen.size(), size_t{kThreads} * kSpans);
  for (const auto& [name, sum] : seen) ASSERT_EQ(sum, 3) << name;
  EXPECT_EQ(last_ts.size(), size_t{kThreads});
}

}  // namespace
}  // namespace vantorel
