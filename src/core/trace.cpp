#include "core/trace.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "core/runtime_thread.h"
#include "nqruntime/api.h"
#include "vcommon/log.h"

namespace vantorel {
namespace {

int64_t nowMicroseconds() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return ns.count() / 1000;
}

int32_t currentThreadId() {
  thread_local const int32_t tid = static_cast<int32_t>(gettid());
  return tid;
}

// JSON string escaping; plain names come out unchanged.
std::string escapeJson(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
          out += code;
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace

TraceEventRecorder::~TraceEventRecorder() { stop(); }

bool TraceEventRecorder::start(const char* path) {
  if (left_to_parent_.load(std::memory_order_relaxed)) return false;
  std::lock_guard control(control_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (started_) return true;
  }
  if (path == nullptr) return false;
  std::FILE* file = std::fopen(path, "w");
  if (file == nullptr) return false;
  // Flushed at once: a destination that takes no bytes (a full device) fails
  // start instead of every event later.
  if (std::fputs("[\n", file) == EOF || std::fflush(file) != 0) {
    std::fclose(file);
    return false;
  }
  file_ = file;
  path_ = path;
  bytes_written_ = 2;
  write_error_ = 0;
  std::lock_guard lock(mutex_);
  pid_ = static_cast<int32_t>(getpid());
  buffers_[0].recording = true;
  buffers_[1].recording = true;
  started_ = true;
  return true;
}

bool TraceEventRecorder::addEvent(TraceCategory category, std::string_view name, char phase) {
  if (left_to_parent_.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(mutex_);
  if (!started_) return false;
  TraceEventBuffer& buffer = buffers_[active_];
  if (!buffer.recording) return false;
  buffer.events.push_back(
      TraceEvent{std::string(name), std::string(category.text), pid_, currentThreadId(), nowMicroseconds(), phase});

  if (buffer.events.size() > kBufferEvents && writer_idle_) {
    // The hand-over happens whole under the mutex, so a stop never sees a
    // buffer that was switched out but has no writer yet. The previous writer
    // has already marked itself idle, which is its last step: joining it
    // here waits only for the thread to end.
    const int full = active_;
    active_ = 1 - active_;
    writer_idle_ = false;
    if (writer_.joinable()) writer_.join();
    writer_ = startRuntimeThread([this, full] { writeBuffer(buffers_[full]); });
  }
  return true;
}

void TraceEventRecorder::write(const char* text) {
  const size_t length = std::strlen(text);
  if (std::fwrite(text, 1, length, file_) != length && write_error_ == 0) write_error_ = errno != 0 ? errno : EIO;
  bytes_written_ += length;
}

void TraceEventRecorder::flush() {
  if (std::fflush(file_) != 0 && write_error_ == 0) write_error_ = errno != 0 ? errno : EIO;
}

void TraceEventRecorder::writeBuffer(TraceEventBuffer& buffer) {
  char line[kMaxLineBytes];
  for (const TraceEvent& event : buffer.events) {
    // After a failed write the rest of the trace is lost; stop reports it once.
    if (write_error_ != 0) break;
    const std::string name = escapeJson(event.name);
    const std::string category = escapeJson(event.category);
    const int n = std::snprintf(line, sizeof line, R"({"name":"%s","cat":"%s","ph":"%c","pid":%d,"tid":%d,"ts":%lld})",
                                name.c_str(), category.c_str(), event.phase, event.pid, event.tid,
                                static_cast<long long>(event.ts));
    const char* text = (n < 0 || static_cast<size_t>(n) >= sizeof line) ? kTooLongLine : line;
    if (bytes_written_ > 3) write(",\n");
    write(text);
    flush();
  }
  // The capacity stays for the next fill, so appends do not regrow the vector.
  buffer.events.clear();
  std::lock_guard lock(mutex_);
  writer_idle_ = true;
}

void TraceEventRecorder::stop() {
  if (left_to_parent_.load(std::memory_order_relaxed)) return;
  std::lock_guard control(control_mutex_);
  std::thread writer;
  {
    std::lock_guard lock(mutex_);
    started_ = false;
    buffers_[0].recording = false;
    buffers_[1].recording = false;
    writer = std::move(writer_);
  }
  if (writer.joinable()) writer.join();
  // No writer runs and no event is appended from here on. Events exist only
  // while a file is open.
  if (file_ != nullptr) {
    writeBuffer(buffers_[0]);
    writeBuffer(buffers_[1]);
    if (write_error_ == 0) write("\n]\n");
    if (std::fclose(file_) != 0 && write_error_ == 0) write_error_ = errno != 0 ? errno : EIO;
    file_ = nullptr;
    if (write_error_ != 0) {
      SPDLOG_ERROR("Failed to write the trace file '{}': {}", path_,
                   std::error_code(write_error_, std::generic_category()).message());
    }
  }
  buffers_[0].events = {};
  buffers_[1].events = {};
  std::lock_guard lock(mutex_);
  active_ = 0;
  writer_idle_ = true;
}

TraceScope::TraceScope(TraceEventRecorder& recorder, TraceCategory category, std::string name)
    : recorder_(&recorder), name_(std::move(name)), category_(category.text) {
  recorder_->addEvent(TraceCategory(category_), name_, 'B');
}

TraceScope::~TraceScope() { recorder_->addEvent(TraceCategory(category_), name_, 'E'); }

bool startTracingEvents(const char* path) { return traceEventRecorder().start(path); }

void stopTracingEvents() { traceEventRecorder().stop(); }

}  // namespace vantorel
