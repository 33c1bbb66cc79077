/*
 * Tests the trace recorder's output through the files it writes. They check the exact line layout
 * of one span, the 256-byte line limit, escaping, and the rules for starting and stopping. They
 * also cover pipes, FIFOs and /dev/full as destinations, a write failure logged once, and whether
 * events from four threads are lost or duplicated. Each test gets a fresh directory from the
 * fixture.
 */
#include "core/trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "nq_test/log_capture.h"
#include "nqruntime/api.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory, named from the process id and test name, and removes it at
// teardown.
class TraceRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nq_trace_test_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A file that cannot be opened reads as an empty string.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Splits on newlines; a final newline adds no empty last line.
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
  // The span was recorded on this thread, so its tid must appear in both events.
  const std::string tid = std::to_string(gettid());
  const std::string text = read(file);
  // Each event sits on its own line, and every line but the last ends with the separating comma
  // before the closing bracket.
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
  // The end timestamp may equal the begin one but never precede it.
  EXPECT_LE(std::stoll(match[1]), std::stoll(match[2]));

  const auto json = nlohmann::json::parse(text);
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0]["ph"], "B");
  EXPECT_EQ(json[1]["ph"], "E");
}

// The probe measures the event line for a one-character name; the probe's only event line has no
// comma. Names of plain letters grow the line one byte per character, so a name of length 1 + N -
// L gives a line of N bytes. For example, a probe line of 80 makes kept 176 characters long, for a
// 255-byte line.
TEST_F(TraceRecorderTest, LinesOf256BytesOrMoreAreReplaced) {
  TraceEventRecorder recorder;
  const std::string probe_file = path("probe.json");
  ASSERT_TRUE(recorder.start(probe_file.c_str()));
  recorder.addEvent(TraceCategory(), "a", 'B');
  recorder.stop();
  const size_t one_char_line = lines(read(probe_file)).at(1).size();

  // Names sized so the begin line is exactly 255 and 256 bytes long.
  const std::string kept(1 + 255 - one_char_line, 'k');
  const std::string too_long(1 + 256 - one_char_line, 'x');
  const std::string file = path("limit.json");
  ASSERT_TRUE(recorder.start(file.c_str()));
  recorder.addEvent(TraceCategory(), kept, 'B');
  recorder.addEvent(TraceCategory(), too_long, 'B');
  recorder.stop();
  const auto out = lines(read(file));
  // The opening bracket, the kept event, the replacement and the closing bracket.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1].size(), 256u);  // 255 bytes and the separator's comma
  EXPECT_NE(out[1].find(kept), std::string::npos);
  // The replacement stands in for the 256-byte line and keeps the file valid JSON.
  EXPECT_EQ(out[2], R"({"err": "Too long"})");
  EXPECT_NO_THROW(static_cast<void>(nlohmann::json::parse(read(file))));
}

TEST_F(TraceRecorderTest, NamesAreEscaped) {
  TraceEventRecorder recorder;
  const std::string file = path("escape.json");
  // A quote, a backslash, a newline, a tab and a control byte must each survive the round trip
  // through the parser.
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

  // A null path and a path in a missing directory both fail to start.
  EXPECT_FALSE(recorder.start(nullptr));
  EXPECT_FALSE(recorder.start(path("missing/dir/t.json").c_str()));

  const std::string first = path("first.json");
  const std::string second = path("second.json");
  ASSERT_TRUE(recorder.start(first.c_str()));
  // A start while recording returns true but keeps the first file: the second is not created and
  // the next event goes into the first.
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
  EXPECT_EQ(nlohmann::json::parse(read(first)).size(), 1u);
}

TEST_F(TraceRecorderTest, ExportedFunctionsDriveTheProcessRecorder) {
  const std::string file = path("global.json");
  // The exported functions act on the process-wide recorder that traceEventRecorder() returns.
  ASSERT_TRUE(startTracingEvents(file.c_str()));
  { TraceScope span(traceEventRecorder(), TraceCategory(), "global"); }
  stopTracingEvents();
  const auto json = nlohmann::json::parse(read(file));
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0]["name"], "global");
  EXPECT_FALSE(startTracingEvents(nullptr));
}

// Reads a descriptor to its end on a thread of its own.
std::future<std::string> readToEnd(int fd) {
  // The reading runs on a thread of its own, so a writer filling the pipe is never blocked by the
  // test's own thread. It retries on EINTR, stops at end of file or on an error, and closes the
  // descriptor itself.
  return std::async(std::launch::async, [fd] {
    std::string text;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
  });
}

// Destinations where the file position means nothing or the first write only
// fills a buffer: the trace must still be a JSON array, or start must fail.
TEST_F(TraceRecorderTest, DestinationsThatAreNotRegularFiles) {
  enum class Kind { RegularFile, Pipe, Fifo, DevFull };
  const struct {
    const char* name;
    Kind kind;
    bool starts;
  } cases[] = {
      {"regular file", Kind::RegularFile, true},
      {"pipe read by a thread", Kind::Pipe, true},
      {"FIFO", Kind::Fifo, true},
      {"/dev/full", Kind::DevFull, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string destination;
    std::future<std::string> reader;
    int pipe_write_end = -1;
    switch (c.kind) {
      case Kind::RegularFile:
        destination = path("trace.json");
        break;
      case Kind::Pipe: {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pipe_write_end = fds[1];
        // Through /dev/fd the recorder opens its own descriptor onto the pipe, so the reader only
        // sees end of file once both descriptors are closed.
        destination = "/dev/fd/" + std::to_string(fds[1]);
        // The reader starts before the recorder, so writes larger than the pipe's buffer cannot
        // block.
        reader = readToEnd(fds[0]);
        break;
      }
      case Kind::Fifo: {
        destination = path("fifo");
        ASSERT_EQ(::mkfifo(destination.c_str(), 0600), 0);
        // Opening a FIFO blocks until both ends are open, so the reader opens it on another thread
        // while start opens it for writing.
        reader = std::async(std::launch::async, [fifo = destination] {
          const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
          return fd < 0 ? std::string("open failed") : readToEnd(fd).get();
        });
        break;
      }
      case Kind::DevFull:
        destination = "/dev/full";
        break;
    }

    TraceEventRecorder recorder;
    nq_test::LogCapture log;
    const bool started = recorder.start(destination.c_str());
    // The recorder holds its own descriptor; the reader sees the end once it closes.
    if (pipe_write_end >= 0) ::close(pipe_write_end);
    EXPECT_EQ(started, c.starts);
    { TraceScope first(recorder, TraceCategory(), "first"); }
    { TraceScope second(recorder, TraceCategory(), "second"); }
    recorder.stop();
    // Even a start that fails must log no error.
    EXPECT_EQ(log.errors(), 0u);
    if (c.kind == Kind::Fifo && !started) {
      // Lets a reader still waiting for a writer go.
      const int fd = ::open(destination.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    // A case that must not start has no trace to read.
    if (!c.starts) continue;

    // The reader's text is only complete at end of file, after stop has closed the recorder's
    // descriptor.
    const std::string text = c.kind == Kind::RegularFile ? read(destination) : reader.get();
    nlohmann::json json;
    ASSERT_NO_THROW(json = nlohmann::json::parse(text)) << text;
    // Two spans give four events, B, E, B and E, in the order recorded.
    ASSERT_EQ(json.size(), 4u) << text;
    const char* names[] = {"first", "first", "second", "second"};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(json[i]["name"], names[i]);
      EXPECT_EQ(json[i]["ph"], i % 2 ? "E" : "B");
    }
  }
}

// A destination that fails after start: stop completes what it can and says so once.
TEST_F(TraceRecorderTest, AWriteThatFailsAfterStartIsLoggedOnce) {
  // SIGPIPE is ignored so that writing into a pipe without a reader fails with EPIPE instead of
  // ending the process; the previous action is restored after the check.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  TraceEventRecorder recorder;
  const std::string destination = "/dev/fd/" + std::to_string(fds[1]);
  // The start succeeds while both ends of the pipe are still open.
  ASSERT_TRUE(recorder.start(destination.c_str()));
  ::close(fds[1]);
  ::close(fds[0]);  // no reader any more: every later write fails
  for (int i = 0; i < 10; ++i) TraceScope span(recorder, TraceCategory(), "lost");
  // Capture begins only now, so the count holds just what stop logs. Ten spans of failing writes
  // must still bring exactly one error naming the destination and the EPIPE text.
  nq_test::LogCapture log;
  recorder.stop();
  const auto errors = log.messages(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(destination), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("Broken pipe"), std::string::npos) << errors[0];
  ::sigaction(SIGPIPE, &previous, nullptr);

  // The recorder starts afresh afterwards.
  const std::string file = path("after.json");
  ASSERT_TRUE(recorder.start(file.c_str()));
  recorder.stop();
  // A start and stop with nothing recorded still gives a valid empty array.
  EXPECT_EQ(nlohmann::json::parse(read(file)).size(), 0u);
}

// Several hand-overs to writer threads while four threads record.
TEST_F(TraceRecorderTest, ManyThreadsLoseAndDuplicateNothing) {
  constexpr int kThreads = 4;
  // 4 threads of 60000 spans make 480000 events, plus one line for each bracket.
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
  // Names are unique per thread and index. Each name's sum is 3, and each name has two events on
  // average (480000 events for 240000 names). Together these leave exactly one begin and one end
  // for each name.
  std::unordered_map<std::string, int> seen;  // name -> 1 for begin, 2 for end, summed
  std::unordered_map<int, long long> last_ts;
  for (size_t i = 1; i + 1 < file_lines.size(); ++i) {
    // The longest name, "3:59999", fits the 63 characters the format allows.
    char name[64];
    char phase = 0;
    int pid = 0;
    int tid = 0;
    long long ts = 0;
    ASSERT_EQ(std::sscanf(file_lines[i].c_str(), R"({"name":"%63[^"]","cat":"","ph":"%c","pid":%d,"tid":%d,"ts":%lld})",
                          name, &phase, &pid, &tid, &ts),
              5)
        << file_lines[i];
    seen[name] += phase == 'B' ? 1 : 2;
    // Within one thread, timestamps must not decrease in file order, even across hand-overs to
    // writers; a new tid starts from 0.
    EXPECT_LE(last_ts[tid], ts);
    last_ts[tid] = ts;
  }
  ASSERT_EQ(seen.size(), size_t{kThreads} * kSpans);
  for (const auto& [name, sum] : seen) ASSERT_EQ(sum, 3) << name;
  // Each recording thread's events carry its own tid, so exactly four tids appear.
  EXPECT_EQ(last_ts.size(), size_t{kThreads});
}

}  // namespace
}  // namespace vantorel
