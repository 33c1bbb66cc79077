#include "vcommon/log.h"

#include <exception>
#include <memory>
#include <new>

namespace vantorel::vcommon {

spdlog::logger* defaultLogger() {
  // A second owner, never released, keeps the logger alive once the
  // registry's destructor has let go of it.
  static const auto* const owner = new std::shared_ptr<spdlog::logger>(spdlog::default_logger());
  return owner->get();
}

std::mutex& logOutputMutex() {
  static std::mutex mutex;
  return mutex;
}

void logFormatted(spdlog::logger* logger, const spdlog::source_loc& where, spdlog::level::level_enum level,
                  fmt::string_view format, fmt::format_args args) noexcept {
  if (logger == nullptr || !logger->should_log(level)) {
    return;
  }
  // A line that memory no longer suffices for is lost: logging, in a handler
  // of that very failure among others, throws nothing.
  try {
    fmt::memory_buffer text;
    try {
      fmt::vformat_to(fmt::appender(text), format, args);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& error) {
      text.clear();
      fmt::format_to(fmt::appender(text), "failed to format the log message \"{}\": {}",
                     std::string_view(format.data(), format.size()), error.what());
    }
    const std::lock_guard output(logOutputMutex());
    logger->log(where, level, spdlog::string_view_t(text.data(), text.size()));
  } catch (const std::exception&) {
  }
}

}  // namespace vantorel::vcommon
