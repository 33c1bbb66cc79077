#pragma once

#include <spdlog/common.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nq_test {

// Captures what the process-wide default logger writes while it lives: the
// number of lines per level and the message texts. Tests use it to assert
// "exactly one error line" and the exact wording of a message.
class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string message;
  };

  // `level` is the logger level during the capture (restored afterwards).
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  size_t count(spdlog::level::level_enum level) const;
  size_t errors() const { return count(spdlog::level::err); }
  size_t warnings() const { return count(spdlog::level::warn); }
  size_t total() const;
  std::vector<Line> lines() const;
  // Messages of one level, in order.
  std::vector<std::string> messages(spdlog::level::level_enum level) const;
  // True when some captured message of any level contains `text`.
  bool contains(const std::string& text) const;
  void clear();

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum previous_level_;
};

}  // namespace nq_test
