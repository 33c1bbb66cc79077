/*
 * Captures what is logged through spdlog's default logger so a test can inspect it. The
 * constructor appends a private sink to that logger and sets the logger's level, remembering the
 * old one. The destructor removes the sink and puts the remembered level back, so nested captures
 * must end in reverse order for the level to come back right. Each query copies the sink's lines
 * under its lock and then counts, filters or searches the copy.
 */
#include "nq_test/log_capture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace nq_test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Line> snapshot() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  // base_sink calls this with mutex_ held, and snapshot and reset take the same lock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

LogCapture::LogCapture(spdlog::level::level_enum level) : sink_(std::make_shared<Sink>()) {
  auto logger = spdlog::default_logger();
  previous_level_ = logger->level();
  logger->sinks().push_back(sink_);
  // The level is set on the logger itself, so it filters what every sink of the default logger
  // receives, not just this capture.
  logger->set_level(level);
}

LogCapture::~LogCapture() {
  auto logger = spdlog::default_logger();
  auto& sinks = logger->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  logger->set_level(previous_level_);
}

size_t LogCapture::count(spdlog::level::level_enum level) const {
  const auto lines = sink_->snapshot();
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const Line& l) { return l.level == level; }));
}

size_t LogCapture::total() const { return sink_->snapshot().size(); }

std::vector<LogCapture::Line> LogCapture::lines() const { return sink_->snapshot(); }

std::vector<std::string> LogCapture::messages(spdlog::level::level_enum level) const {
  std::vector<std::string> out;
  for (const Line& l : sink_->snapshot()) {
    if (l.level == level) out.push_back(l.message);
  }
  return out;
}

bool LogCapture::contains(const std::string& text) const {
  const auto lines = sink_->snapshot();
  // A plain substring test, so an empty text matches as soon as any line has been captured.
  return std::any_of(lines.begin(), lines.end(),
                     [&](const Line& l) { return l.message.find(text) != std::string::npos; });
}

void LogCapture::clear() { sink_->reset(); }

}  // namespace nq_test
