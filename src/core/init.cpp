// Load-time set-up of the library. Both objects live in this one translation
// unit so their order is fixed: logging first, then the trace recorder.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "core/env_var.h"
#include "core/runtime_thread.h"
#include "nqruntime/api.h"
#include "core/trace.h"
#include "vcommon/log.h"

namespace vantorel {
namespace {

// The level a log-level text names, by name, initial or digit in any case;
// none for any other text.
std::optional<LogLevel> parseLogLevel(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  struct Spelling {
    const char* word;
    const char* letter;
    const char* digit;
    LogLevel level;
  };
  static constexpr Spelling kSpellings[] = {
      {"DEBUG", "D", "1", LogLevel::Debug}, {"INFO", "I", "2", LogLevel::Info},   {"WARN", "W", "3", LogLevel::Warn},
      {"ERR", "E", "4", LogLevel::Err},     {"FATAL", "F", "5", LogLevel::Fatal}, {"OFF", "O", "6", LogLevel::Off},
  };
  for (const Spelling& s : kSpellings) {
    if (text == s.word || text == s.letter || text == s.digit) return s.level;
  }
  return std::nullopt;
}

struct LoggingSetup {
  LoggingSetup() {
    // Taken now, while the registry surely stands: threads still inside a
    // call when the process exits log after the registry has gone.
    vcommon::defaultLogger();
    spdlog::set_pattern("%L%m%d %T.%e %t %s:%#] %v", spdlog::pattern_time_type::local);
    if (!isEnvFlagSet("NQRUNTIME_LOG_LEVEL")) return;
    const char* text = std::getenv("NQRUNTIME_LOG_LEVEL");
    const std::optional<LogLevel> level = parseLogLevel(text);
    setLogLevel(level.value_or(LogLevel::Info));
    // Any other text means info, said in one line as the number variables say their fallbacks.
    if (!level) {
      SPDLOG_ERROR(
          "Unknown NQRUNTIME_LOG_LEVEL='{}'; using info (it takes debug/d/1, info/i/2, warn/w/3, err/e/4, "
          "fatal/f/5 or off/o/6, in any case)",
          text);
    }
  }
};

const LoggingSetup logging_setup;

// Never destroyed, since threads still inside a call at exit record into it;
// at exit it is only stopped, which completes the file.
TraceEventRecorder& trace_event_recorder = *new TraceEventRecorder;
struct TraceStop {
  ~TraceStop() { trace_event_recorder.stop(); }
};
const TraceStop trace_stop;

}  // namespace

TraceEventRecorder& traceEventRecorder() { return trace_event_recorder; }

void setLogLevel(LogLevel level) {
  enterRuntime();
  // spdlog's registry is taken under the log output's lock, which a fork holds.
  const std::lock_guard output(vcommon::logOutputMutex());
  spdlog::set_level(static_cast<spdlog::level::level_enum>(level));
}

}  // namespace vantorel
