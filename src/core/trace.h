#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime_thread.h"

namespace vantorel {

// The category of a trace span. A type of its own, so that a call with
// category and name swapped does not compile.
struct TraceCategory {
  constexpr TraceCategory() = default;
  constexpr explicit TraceCategory(std::string_view text) : text(text) {}
  std::string_view text;
};

// One recorded event. Its name and category lie back to back in the
// buffer's text, so that recording an event allocates only when a buffer
// grows.
struct TraceEvent {
  size_t text = 0;  // where the name begins in the buffer's text
  uint16_t name_size = 0;
  uint16_t category_size = 0;
  int32_t pid = 0;
  int32_t tid = 0;
  int64_t ts = 0;  // microseconds of the monotonic clock
  char phase = 'B';
  // Name and category alone make the line too long; their text is not kept.
  bool too_long = false;
};

struct TraceEventBuffer {
  std::vector<TraceEvent> events;
  std::string text;
  bool recording = false;
};

// Process-wide recorder of begin and end events in the Chrome trace-event
// format. Events go to the active buffer under one mutex; a writer thread
// writes a full buffer to the file while recording goes on in the other one.
// The writer is made by the recorder's first start, ready before that start
// returns, and lives as long as the recorder, so that recording never starts
// a thread. The file is written through a descriptor from the recorder's own
// output buffer, so a forked child, which never writes, has no copy of it
// that its C library could flush.
class TraceEventRecorder {
 public:
  // A buffer is handed to the writer once it holds more than this many events.
  static constexpr size_t kBufferEvents = 100000;
  // An event line this long or longer is replaced by kTooLongLine.
  static constexpr size_t kMaxLineBytes = 256;
  static constexpr const char* kTooLongLine = R"({"err": "Too long"})";

  TraceEventRecorder() = default;
  ~TraceEventRecorder();
  TraceEventRecorder(const TraceEventRecorder&) = delete;
  TraceEventRecorder& operator=(const TraceEventRecorder&) = delete;

  // False when the file cannot be opened or written, and (with a line) when
  // memory or the writer thread cannot be had; the recorder stays stopped.
  bool start(const char* path) noexcept;
  // Completes the file. Says once how many events found no memory and were dropped.
  void stop() noexcept;
  // False when recording is off or the event found no memory (it is dropped
  // and counted). Allocates only when the active buffer grows.
  bool addEvent(TraceCategory category, std::string_view name, char phase) noexcept;
  // In a forked child, before it goes on: the recorder, its file and its
  // writer stay the parent's. The child records nothing and never writes to
  // the file; start refuses. Takes no lock (a thread of the parent may have
  // held one when the process forked).
  void leaveToParent() noexcept {
    left_to_parent_.store(true, std::memory_order_relaxed);
    recording_.store(false, std::memory_order_relaxed);
  }

 private:
  // The writer thread's loop.
  void writeEvents();
  void writeBuffer(TraceEventBuffer& buffer);
  // Appends to the output buffer, counting the bytes.
  void write(std::string_view text);
  // Writes the output buffer to the file, keeping the first failure.
  void flush();

  // Guards the flags, the active index, the buffers' vectors while events
  // are appended, the hand-over of a full buffer and the count of dropped events.
  std::mutex mutex_;
  // The writer waits here for a full buffer or the recorder's end.
  std::condition_variable handed_over_;
  // Start waits here for the writer to be ready, stop for it to be idle.
  std::condition_variable writer_state_;
  // Serialises start and stop, so a start never replaces a file being completed.
  std::mutex control_mutex_;
  TraceEventBuffer buffers_[2];
  RuntimeThread writer_;
  int fd_ = -1;
  // The open file's path and what has gone wrong with it, for the one error
  // line at stop. The writer thread and stop use these and the output buffer
  // in turn, never at once.
  std::string path_;
  // Bytes written since start, buffered ones included: the file position
  // means nothing on a pipe.
  uint64_t bytes_written_ = 0;
  int write_error_ = 0;  // errno of the first failed write, 0 when none failed
  size_t output_size_ = 0;
  char output_[64 * 1024];
  bool started_ = false;
  bool writer_ready_ = false;  // the writer's thread-local state is set up
  bool closing_ = false;       // the writer ends: the recorder is destroyed
  int32_t pid_ = 0;  // taken at start, not per event
  int active_ = 0;
  bool writer_idle_ = true;  // no full buffer waits for the writer or is being written
  uint64_t dropped_ = 0;     // events of this start that found no memory
  // Read first by every event, without the mutex: while it is clear, recording costs one load.
  std::atomic<bool> recording_{false};
  std::atomic<bool> left_to_parent_{false};
};

// The recorder built when the library is loaded.
TraceEventRecorder& traceEventRecorder();

// Records a begin event when made and the matching end event when destroyed.
// Neither throws: an event that finds no memory is dropped and counted.
class TraceScope {
 public:
  // `name` and `category` are fixed texts that outlive the scope, as
  // literals do: the scope keeps them without a copy.
  TraceScope(TraceEventRecorder& recorder, TraceCategory category, const char* name) noexcept;
  // A name made at run time, which the scope keeps, with the category.
  TraceScope(TraceEventRecorder& recorder, TraceCategory category, std::string name);
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  TraceEventRecorder* recorder_;
  std::string owned_name_;
  std::string owned_category_;
  std::string_view name_;
  std::string_view category_;
};

}  // namespace vantorel
