// The trace recorder where memory runs out for good: every allocation of
// every thread from the k-th on is refused until the wall is lifted, for each
// k in turn. Its own calls and the requests it records end right or fail
// alone; an event that finds no memory is dropped and counted, the count said
// in one line when recording stops; every file it wrote is a JSON array.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "../inference/request/resident_fixture.h"
#include "core/trace.h"
#include "trace_file.h"
#include "nq_test/allocation_failure.h"
#include "nqruntime/api.h"

namespace resident_test {
namespace {

namespace fs = std::filesystem;

// A directory of trace files, removed with it.
class TraceFiles {
 public:
  TraceFiles() {
    std::string pattern = (fs::temp_directory_path() / "nq_trace_oom_XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~TraceFiles() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  TraceFiles(const TraceFiles&) = delete;
  TraceFiles& operator=(const TraceFiles&) = delete;

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

// The warnings of the default logger while it lives, kept even while the
// wall stands: they are the test's memory, not the runtime's.
class WarningCapture {
 public:
  WarningCapture() : sink_(std::make_shared<Sink>()) { spdlog::default_logger()->sinks().push_back(sink_); }
  ~WarningCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  WarningCapture(const WarningCapture&) = delete;
  WarningCapture& operator=(const WarningCapture&) = delete;

  // What the lines of stops said of the events `path` lost: their count, or
  // -1 when more than one line spoke of the file.
  long droppedFrom(const std::string& path) const {
    long said = 0;
    int lines = 0;
    for (const std::string& line : sink_->lines()) {
      unsigned long count = 0;
      if (line.find("'" + path + "'") == std::string::npos ||
          std::sscanf(line.c_str(), "stopTracingEvents: %lu trace events found no memory", &count) != 1) {
        continue;
      }
      ++lines;
      said = static_cast<long>(count);
    }
    return lines > 1 ? -1 : said;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (msg.level != spdlog::level::warn) return;
      const nq_test::AllocationWall::Exemption exempt;
      lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };

  std::shared_ptr<Sink> sink_;
};

// The names are longer than a string keeps inline.
constexpr const char* kSpanName = "a span of the recorder's own test";
constexpr const char* kEventName = "an event of the recorder's own test";

// One file the calls under the wall record into: whether it was started and
// how many events were tried while it was.
struct Recording {
  std::string path;
  bool started = false;
  size_t tried = 0;
};

// What a row's calls act on; nothing here allocates while the wall stands.
struct RecorderCalls {
  TraceEventRecorder& recorder;
  Recording files[2];

  void start(int file) {
    files[file].started = recorder.start(files[file].path.c_str());
    current = files[file].started ? &files[file] : nullptr;
  }
  void stop() {
    recorder.stop();
    current = nullptr;
  }
  // `n` spans and `n` lone events: 3n events.
  void record(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      { const TraceScope span(recorder, TraceCategory(), kSpanName); }
      recorder.addEvent(TraceCategory("cat"), kEventName, 'B');
    }
    if (current != nullptr) current->tried += 3 * n;
  }

  Recording* current = nullptr;
};

struct RecorderRow {
  const char* name;
  std::function<void(RecorderCalls&)> before;  // outside the wall
  std::function<void(RecorderCalls&)> walled;
};

const RecorderRow kRecorderRows[] = {
    {"start, events and stop", [](RecorderCalls&) {},
     [](RecorderCalls& calls) {
       calls.start(0);
       calls.record(10);
       calls.stop();
     }},
    {"events while recording", [](RecorderCalls& calls) { calls.start(0); },
     [](RecorderCalls& calls) { calls.record(30); }},
    // The events under the wall hand the full buffer to the writer and go on
    // into the other, empty one.
    {"the hand-over of a full buffer",
     [](RecorderCalls& calls) {
       calls.start(0);
       calls.record(TraceEventRecorder::kBufferEvents / 3);
     },
     [](RecorderCalls& calls) { calls.record(4); }},
    {"stop",
     [](RecorderCalls& calls) {
       calls.start(0);
       calls.record(10);
     },
     [](RecorderCalls& calls) { calls.stop(); }},
    {"a restart into a new file",
     [](RecorderCalls& calls) {
       calls.start(0);
       calls.record(10);
     },
     [](RecorderCalls& calls) {
       calls.stop();
       calls.start(1);
       calls.record(10);
       calls.stop();
     }},
};

// Runs a row once, under a wall that lets `passed` allocations through (none
// when absent); the problems found, and whether an event was dropped.
std::vector<std::string> runRecorderRow(const RecorderRow& row, std::optional<size_t> passed, bool& dropped,
                                        size_t* requests = nullptr) {
  const TraceFiles dir;
  TraceEventRecorder recorder;
  RecorderCalls calls{recorder, {{dir.path("a.json")}, {dir.path("b.json")}}};
  std::vector<std::string> problems;
  const WarningCapture log;
  row.before(calls);
  {
    nq_test::AllocationWall wall(passed.value_or(std::numeric_limits<size_t>::max()));
    row.walled(calls);
    wall.lift();
    if (requests != nullptr) *requests = wall.requests();
  }
  calls.stop();
  dropped = false;
  for (const Recording& file : calls.files) {
    if (!file.started) {
      if (fs::exists(file.path)) problems.push_back(file.path + ": left by a start that failed");
      continue;
    }
    const std::optional<size_t> events = trace_test::traceEvents(file.path);
    const long said = log.droppedFrom(file.path);
    if (!events) {
      problems.push_back(file.path + ": not a JSON array");
    } else if (said < 0) {
      problems.push_back(file.path + ": the dropped events said more than once");
    } else if (*events + static_cast<size_t>(said) != file.tried) {
      problems.push_back(file.path + ": " + std::to_string(*events) + " events written and " + std::to_string(said) +
                         " said dropped of " + std::to_string(file.tried));
    }
    dropped = dropped || said > 0;
  }
  return problems;
}

TEST(TraceOutOfMemory, TheRecordersOwnCallsDropAndCountOrFailAlone) {
  for (const RecorderRow& row : kRecorderRows) {
    SCOPED_TRACE(row.name);
    // Without a wall: every start succeeds and nothing is dropped.
    size_t requests = 0;
    bool dropped = false;
    EXPECT_EQ(runRecorderRow(row, std::nullopt, dropped, &requests), std::vector<std::string>{});
    EXPECT_FALSE(dropped);
    size_t droppedPoints = 0;
    const auto started = std::chrono::steady_clock::now();
    // The recorder's calls allocate alike in every run: a wall past them meets nothing.
    const size_t last = requests + 2;
    for (size_t k = 1; k <= last; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(runRecorderRow(row, k - 1, dropped), std::vector<std::string>{});
      droppedPoints += dropped ? 1 : 0;
    }
    std::printf("%s: %zu points, %zu with events dropped, %lld ms\n", row.name, last, droppedPoints,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()));
    // Every row's calls record or start under the wall, but a stop only writes.
    if (std::string(row.name) != "stop") {
      EXPECT_GT(droppedPoints, 0u);
    }
  }
}

// What a sweep point of a request may end with when memory ran out.
bool outOfMemory(StatusCode status) {
  return status == StatusCode::BadAlloc || status == StatusCode::Driver_FailedToAllocateHostMemory ||
         status == StatusCode::Driver_FailedToAllocateModelMemory;
}

struct RequestRow {
  const char* name;
  DeviceKind device;
  RequestKind request;
  bool pipeline;
};

const RequestRow kRequestRows[] = {
    {"host arrays", DeviceKind::OrvixRb, hostArrayRequest, false},
    {"buffers", DeviceKind::OrvixRb, bufferRequest, false},
    {"NPUData in host memory", DeviceKind::OrvixRb, hostDataRequest, false},
    {"NPUData in device memory", DeviceKind::OrvixRb, residentDataRequest, false},
    {"pinned buffers", DeviceKind::QuendalRb, pinnedRequest, false},
    {"asynchronous", DeviceKind::OrvixRb, asyncRequest, true},
};

// Each request kind while recording, a fresh recording for every k, so that
// its first events make the buffers grow under the wall.
TEST(TraceOutOfMemory, RequestsRecordedWhileMemoryRunsOutEndRightOrFailAlone) {
  for (const RequestRow& row : kRequestRows) {
    SCOPED_TRACE(row.name);
    ModelConfig config = onCore0();
    config.setAsyncPipelineEnabled(row.pipeline);
    ResidentModel fixture(row.device, {}, config);
    ASSERT_EQ(fixture.status, StatusCode::OK);
    // The device's program stands for no memory of the host.
    fixture.device().setRunHook(
        [hook = nq_test::ResidentProgram(*fixture.accelerator().hwDesc, fixture.elements(), false).smallDeviceHook()](
            const auto& run, auto& device) {
          const nq_test::AllocationWall::Exemption exempt;
          hook(run, device);
        });
    const TraceFiles dir;
    const std::vector<uint8_t> values = fixture.pattern(1);
    const RunRequest request = row.request(fixture.target(), values);
    const std::vector<float> right = plusCore0(values);

    size_t count = 0;
    StatusCode status = StatusCode::InternalError;
    ASSERT_TRUE(startTracingEvents(dir.path("count.json").c_str()));
    const std::vector<float> counted = request(
        [&](const Calls& calls) {
          const nq_test::AllocationWall wall(std::numeric_limits<size_t>::max());
          const StatusCode ran = calls();
          count = wall.requests();
          return ran;
        },
        status);
    stopTracingEvents();
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_EQ(counted, right);

    std::vector<std::string> problems;
    size_t failures = 0;
    size_t droppedPoints = 0;
    // Threads of the runtime allocate as they go: their counts vary from run to run.
    for (size_t k = 1; k <= count + count / 4 + 16; ++k) {
      const auto problem = [&](const std::string& what) {
        problems.push_back("k = " + std::to_string(k) + ": " + what);
      };
      const std::string file = dir.path(std::to_string(k) + ".json");
      const WarningCapture log;
      if (!startTracingEvents(file.c_str())) {
        problem("tracing did not start");
        continue;
      }
      bool escaped = false;
      const std::vector<float> outputs = request(
          [&](const Calls& calls) {
            nq_test::AllocationWall wall(k - 1);
            try {
              return calls();
            } catch (...) {
              wall.lift();
              escaped = true;
              return StatusCode::InternalError;
            }
          },
          status);
      stopTracingEvents();
      if (escaped) {
        problem("an exception left the request");
      } else if (status == StatusCode::OK) {
        if (outputs != right) problem("OK with wrong outputs");
      } else if (outOfMemory(status)) {
        ++failures;
      } else {
        problem("ended with " + statusCodeToString(status));
      }
      if (!trace_test::traceEvents(file)) problem("the trace is not a JSON array");
      const long dropped = log.droppedFrom(file);
      if (dropped < 0) problem("the dropped events said more than once");
      droppedPoints += dropped > 0 ? 1 : 0;
      if (request(direct, status) != right || status != StatusCode::OK) {
        problem("the next request: " + statusCodeToString(status));
      }
    }
    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_GT(failures, 0u);
    EXPECT_GT(droppedPoints, 0u);
  }
}

}  // namespace
}  // namespace resident_test
