#include "core/trace.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <new>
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

// Writes every byte to the descriptor; 0, or the errno of the failure.
int writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// One event line built in a caller's array of kMaxLineBytes, without
// allocating; its length counts on past the array, so a line that would
// not fit is told apart.
class EventLine {
 public:
  explicit EventLine(char* data) : data_(data) {}

  void put(char c) {
    if (size_ < TraceEventRecorder::kMaxLineBytes) data_[size_] = c;
    ++size_;
  }
  void text(std::string_view text) {
    if (!text.empty() && size_ + text.size() <= TraceEventRecorder::kMaxLineBytes) {
      std::memcpy(data_ + size_, text.data(), text.size());
    }
    size_ += text.size();
  }
  // JSON string escaping; plain names come out unchanged.
  void escaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    while (!text.empty()) {
      size_t plain = 0;
      while (plain < text.size() && !needsEscape(text[plain])) ++plain;
      this->text(text.substr(0, plain));
      if (plain == text.size()) return;
      const auto code = static_cast<unsigned char>(text[plain]);
      if (code == '"' || code == '\\') {
        put('\\');
        put(text[plain]);
      } else {
        this->text("\\u00");
        put(kHex[code >> 4]);
        put(kHex[code & 0xf]);
      }
      text.remove_prefix(plain + 1);
    }
  }
  void number(long long value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text(std::string_view(digits, static_cast<size_t>(end - digits)));
  }

  // The line, or kTooLongLine when it would take kMaxLineBytes or more.
  std::string_view line() const {
    if (size_ >= TraceEventRecorder::kMaxLineBytes) return TraceEventRecorder::kTooLongLine;
    return std::string_view(data_, size_);
  }

 private:
  static bool needsEscape(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

  char* data_;
  size_t size_ = 0;
};

}  // namespace

TraceEventRecorder::~TraceEventRecorder() {
  stop();
  if (left_to_parent_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  handed_over_.notify_all();
  if (writer_.joinable()) writer_.join();
}

bool TraceEventRecorder::start(const char* path) noexcept {
  if (left_to_parent_.load(std::memory_order_relaxed)) return false;
  std::lock_guard control(control_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (started_) return true;
  }
  if (path == nullptr) return false;
  // What the recording needs is had before the file is touched, so a start
  // that finds no memory or thread leaves no file behind.
  try {
    path_ = path;
    if (!writer_.joinable()) {
      writer_ = startRuntimeThread([this] { writeEvents(); });
      // Once it is ready, memory that runs out can no longer end the process
      // in the C library while the thread sets itself up.
      std::unique_lock lock(mutex_);
      writer_state_.wait(lock, [this] { return writer_ready_; });
    }
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("startTracingEvents: no memory to start recording into '{}'", path);
    return false;
  } catch (const std::system_error& error) {
    SPDLOG_ERROR("startTracingEvents: no thread to write '{}': {}", path, error.what());
    return false;
  }
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // Written at once: a destination that takes no bytes (a full device) fails
  // start instead of every event later.
  if (writeAll(fd, "[\n", 2) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  bytes_written_ = 2;
  write_error_ = 0;
  output_size_ = 0;
  std::lock_guard lock(mutex_);
  pid_ = static_cast<int32_t>(getpid());
  dropped_ = 0;
  buffers_[0].recording = true;
  buffers_[1].recording = true;
  started_ = true;
  recording_.store(true, std::memory_order_relaxed);
  return true;
}

bool TraceEventRecorder::addEvent(TraceCategory category, std::string_view name, char phase) noexcept {
  if (!recording_.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(mutex_);
  if (!started_) return false;
  TraceEventBuffer& buffer = buffers_[active_];
  if (!buffer.recording) return false;
  TraceEvent event;
  event.text = buffer.text.size();
  event.pid = pid_;
  event.tid = currentThreadId();
  event.ts = nowMicroseconds();
  event.phase = phase;
  // Escaping only lengthens them: such texts make a line too long whatever they hold.
  event.too_long = name.size() + category.text.size() >= kMaxLineBytes;
  if (!event.too_long) {
    event.name_size = static_cast<uint16_t>(name.size());
    event.category_size = static_cast<uint16_t>(category.text.size());
  }
  try {
    if (event.name_size != 0) buffer.text.append(name.data(), event.name_size);
    if (event.category_size != 0) buffer.text.append(category.text.data(), event.category_size);
    buffer.events.push_back(event);
  } catch (const std::bad_alloc&) {
    buffer.text.resize(event.text);  // shrinks: allocates nothing
    ++dropped_;
    return false;
  }

  if (buffer.events.size() > kBufferEvents && writer_idle_) {
    // The writer takes the buffer that was active; recording goes on in the other.
    active_ = 1 - active_;
    writer_idle_ = false;
    handed_over_.notify_one();
  }
  return true;
}

void TraceEventRecorder::writeEvents() {
  std::unique_lock lock(mutex_);
  writer_ready_ = true;
  writer_state_.notify_all();
  for (;;) {
    handed_over_.wait(lock, [this] { return !writer_idle_ || closing_; });
    // What was handed over is written before the recorder ends.
    if (writer_idle_) return;
    TraceEventBuffer& full = buffers_[1 - active_];
    lock.unlock();
    writeBuffer(full);
    flush();
    lock.lock();
    writer_idle_ = true;
    writer_state_.notify_all();
  }
}

void TraceEventRecorder::write(std::string_view text) {
  if (output_size_ + text.size() > sizeof output_) flush();
  std::memcpy(output_ + output_size_, text.data(), text.size());
  output_size_ += text.size();
  bytes_written_ += text.size();
}

void TraceEventRecorder::flush() {
  const size_t size = output_size_;
  output_size_ = 0;
  if (size == 0 || write_error_ != 0) return;
  write_error_ = writeAll(fd_, output_, size);
}

void TraceEventRecorder::writeBuffer(TraceEventBuffer& buffer) {
  char line[kMaxLineBytes];
  for (const TraceEvent& event : buffer.events) {
    // After a failed write the rest of the trace is lost; stop reports it once.
    if (write_error_ != 0) break;
    EventLine out(line);
    if (event.too_long) {
      out.text(kTooLongLine);
    } else {
      const std::string_view name(buffer.text.data() + event.text, event.name_size);
      const std::string_view category(buffer.text.data() + event.text + event.name_size, event.category_size);
      out.text(R"({"name":")");
      out.escaped(name);
      out.text(R"(","cat":")");
      out.escaped(category);
      out.text(R"(","ph":")");
      out.put(event.phase);
      out.text(R"(","pid":)");
      out.number(event.pid);
      out.text(R"(,"tid":)");
      out.number(event.tid);
      out.text(R"(,"ts":)");
      out.number(event.ts);
      out.put('}');
    }
    if (bytes_written_ > 3) write(",\n");
    write(out.line());
  }
  // The capacity stays for the next fill, so appends do not regrow the vectors.
  buffer.events.clear();
  buffer.text.clear();
}

void TraceEventRecorder::stop() noexcept {
  if (left_to_parent_.load(std::memory_order_relaxed)) return;
  std::lock_guard control(control_mutex_);
  {
    std::unique_lock lock(mutex_);
    recording_.store(false, std::memory_order_relaxed);
    started_ = false;
    buffers_[0].recording = false;
    buffers_[1].recording = false;
    writer_state_.wait(lock, [this] { return writer_idle_; });
  }
  // The writer is idle and no event is appended from here on. Events exist
  // only while a file is open; the writer has written what it was handed, so
  // at most one buffer holds events.
  if (fd_ >= 0) {
    writeBuffer(buffers_[0]);
    writeBuffer(buffers_[1]);
    if (write_error_ == 0) write("\n]\n");
    flush();
    if (::close(fd_) != 0 && write_error_ == 0 && errno != EINTR) write_error_ = errno;
    fd_ = -1;
    if (write_error_ != 0) {
      SPDLOG_ERROR("Failed to write the trace file '{}': {}", path_,
                   std::error_code(write_error_, std::generic_category()).message());
    }
    if (dropped_ != 0) {
      SPDLOG_WARN("stopTracingEvents: {} trace events found no memory and were dropped; '{}' lacks them",
                  dropped_, path_);
    }
  }
  buffers_[0] = {};
  buffers_[1] = {};
  std::lock_guard lock(mutex_);
  active_ = 0;
  dropped_ = 0;
}

TraceScope::TraceScope(TraceEventRecorder& recorder, TraceCategory category, const char* name) noexcept
    : recorder_(&recorder), name_(name), category_(category.text) {
  recorder_->addEvent(TraceCategory(category_), name_, 'B');
}

TraceScope::TraceScope(TraceEventRecorder& recorder, TraceCategory category, std::string name)
    : recorder_(&recorder), owned_name_(std::move(name)), owned_category_(category.text) {
  name_ = owned_name_;
  category_ = owned_category_;
  recorder_->addEvent(TraceCategory(category_), name_, 'B');
}

TraceScope::~TraceScope() { recorder_->addEvent(TraceCategory(category_), name_, 'E'); }

bool startTracingEvents(const char* path) {
  enterRuntime();
  return traceEventRecorder().start(path);
}

void stopTracingEvents() {
  enterRuntime();
  traceEventRecorder().stop();
}

}  // namespace vantorel
