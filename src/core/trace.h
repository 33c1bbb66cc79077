#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantorel {

// The category of a trace span. A type of its own, so that a call with
// category and name swapped does not compile.
struct TraceCategory {
  constexpr TraceCategory() = default;
  constexpr explicit TraceCategory(std::string_view text) : text(text) {}
  std::string_view text;
};

struct TraceEvent {
  std::string name;
  std::string category;
  int32_t pid = 0;
  int32_t tid = 0;
  int64_t ts = 0;  // microseconds of the monotonic clock
  char phase = 'B';
};

struct TraceEventBuffer {
  std::vector<TraceEvent> events;
  bool recording = false;
};

// Process-wide recorder of begin and end events in the Chrome trace-event
// format. Events go to the active buffer under one mutex; a writer thread
// writes a full buffer to the file while recording goes on in the other one.
class TraceEventRecorder {
 public:
  // A buffer is handed to a writer once it holds more than this many events.
  static constexpr size_t kBufferEvents = 100000;
  // An event line this long or longer is replaced by kTooLongLine.
  static constexpr size_t kMaxLineBytes = 256;
  static constexpr const char* kTooLongLine = R"({"err": "Too long"})";

  TraceEventRecorder() = default;
  ~TraceEventRecorder();
  TraceEventRecorder(const TraceEventRecorder&) = delete;
  TraceEventRecorder& operator=(const TraceEventRecorder&) = delete;

  bool start(const char* path);
  void stop();
  bool addEvent(TraceCategory category, std::string_view name, char phase);
  // In a forked child, before it goes on: the recorder, its file and its
  // writer stay the parent's. The child records nothing and leaves the file
  // alone at exit; start refuses. Takes no lock (a thread of the parent may
  // have held one when the process forked).
  void leaveToParent() noexcept { left_to_parent_.store(true, std::memory_order_relaxed); }

 private:
  void writeBuffer(TraceEventBuffer& buffer);
  // Writes to the open file, counting the bytes and keeping the first failure.
  void write(const char* text);
  void flush();

  // Guards the flags, the active index and the buffers' vectors while events
  // are appended; the hand-over of a full buffer happens under it too.
  std::mutex mutex_;
  // Serialises start and stop, so a start never replaces a file being completed.
  std::mutex control_mutex_;
  TraceEventBuffer buffers_[2];
  std::thread writer_;
  std::FILE* file_ = nullptr;
  // The open file's path and what has gone wrong with it, for the one error
  // line at stop. The writer thread and stop use these in turn, never at once.
  std::string path_;
  // Bytes written since start: the file position means nothing on a pipe.
  uint64_t bytes_written_ = 0;
  int write_error_ = 0;  // errno of the first failed write, 0 when none failed
  bool started_ = false;
  int32_t pid_ = 0;  // taken at start, not per event
  int active_ = 0;
  bool writer_idle_ = true;
  std::atomic<bool> left_to_parent_{false};
};

// The recorder built when the library is loaded.
TraceEventRecorder& traceEventRecorder();

// Records a begin event when made and the matching end event when destroyed.
class TraceScope {
 public:
  TraceScope(TraceEventRecorder& recorder, TraceCategory category, std::string name);
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  TraceEventRecorder* recorder_;
  std::string name_;
  std::string category_;
};

}  // namespace vantorel
