#pragma once

// Every component logs through spdlog's macros, so the source file and line of
// the call reach the log pattern. SPDLOG_ACTIVE_LEVEL is set by the build.
//
// The macros end in one out-of-line function that formats and hands the text
// to the logger. spdlog's own call path instantiates its whole formatting
// machinery for every argument list at every call site, which made logging
// most of the compile time of the project; here a call site instantiates only
// the capture of its arguments.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace vantorel::vcommon {

// The process-wide default logger, as it was when first asked for (the
// runtime asks when it is loaded). Never destroyed: spdlog's registry drops
// its reference when the process exits, while threads still inside runtime
// calls may go on logging. The macros below reach it without the registry.
spdlog::logger* defaultLogger();

// Held while a line of the runtime goes to the logger's sinks and while the
// runtime changes spdlog's settings. A fork takes it (platform/process_fork.h),
// so a forked child finds no sink and no spdlog registry held by a thread of
// its parent that did not come along. Nothing else is taken while it is held
// but what spdlog and the sinks take inside.
std::mutex& logOutputMutex();

// Formats `format` with `args` and logs it at `level` with the call's source
// location. A message that fails to format is logged with the reason instead;
// one that finds no memory to be made or written is dropped: logging never throws.
void logFormatted(spdlog::logger* logger, const spdlog::source_loc& where, spdlog::level::level_enum level,
                  fmt::string_view format, fmt::format_args args) noexcept;

template <typename... Args>
inline void logAt(spdlog::logger* logger, const spdlog::source_loc& where, spdlog::level::level_enum level,
                  fmt::format_string<Args...> format, Args&&... args) {
  logFormatted(logger, where, level, format, fmt::make_format_args(args...));
}

// A lone message that is not a format literal is logged as it stands.
template <typename T>
  requires(!std::is_convertible_v<const T&, fmt::format_string<>>)
inline void logAt(spdlog::logger* logger, const spdlog::source_loc& where, spdlog::level::level_enum level,
                  const T& message) {
  logFormatted(logger, where, level, "{}", fmt::make_format_args(message));
}

}  // namespace vantorel::vcommon

#undef SPDLOG_LOGGER_CALL
#define SPDLOG_LOGGER_CALL(logger, level, ...) \
  ::vantorel::vcommon::logAt(logger, spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level, __VA_ARGS__)

#undef SPDLOG_TRACE
#undef SPDLOG_DEBUG
#undef SPDLOG_INFO
#undef SPDLOG_WARN
#undef SPDLOG_ERROR
#undef SPDLOG_CRITICAL
#define SPDLOG_TRACE(...) SPDLOG_LOGGER_TRACE(::vantorel::vcommon::defaultLogger(), __VA_ARGS__)
#define SPDLOG_DEBUG(...) SPDLOG_LOGGER_DEBUG(::vantorel::vcommon::defaultLogger(), __VA_ARGS__)
#define SPDLOG_INFO(...) SPDLOG_LOGGER_INFO(::vantorel::vcommon::defaultLogger(), __VA_ARGS__)
#define SPDLOG_WARN(...) SPDLOG_LOGGER_WARN(::vantorel::vcommon::defaultLogger(), __VA_ARGS__)
#define SPDLOG_ERROR(...) SPDLOG_LOGGER_ERROR(::vantorel::vcommon::defaultLogger(), __VA_ARGS__)
#define SPDLOG_CRITICAL(...) SPDLOG_LOGGER_CRITICAL(::vantorel::vcommon::defaultLogger(), __VA_ARGS__)
