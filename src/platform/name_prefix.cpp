/*
 * Yields the pipe and section name prefix, preferring an in-process override over the
 * NQRUNTIME_DEV_PLATFORM_PREFIX environment variable. The override is a never-freed optional
 * guarded by overrideMutex.
 */
#include "platform/name_prefix.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/process_fork.h"

namespace vantorel::platform {

namespace {

// A forked child uses the prefix its parent set.
ForkSafeMutex& overrideMutex() {
  static ForkSafeMutex mutex;
  return mutex;
}

std::optional<std::string>& overridePrefix() {
  static auto& prefix = *new std::optional<std::string>;
  return prefix;
}

}  // namespace

std::string platformNamePrefix() {
  {
    std::lock_guard lock(overrideMutex());
    // An override of "" still counts as set and hides the environment; only nullopt falls through
    // to it.
    if (overridePrefix()) return *overridePrefix();
  }
  const char* text = std::getenv("NQRUNTIME_DEV_PLATFORM_PREFIX");
  return text != nullptr ? std::string(text) : std::string();
}

std::optional<std::string> setPlatformNamePrefixOverride(std::optional<std::string> prefix) {
  std::lock_guard lock(overrideMutex());
  // The previous value is handed back so a caller can restore it later.
  return std::exchange(overridePrefix(), std::move(prefix));
}

}  // namespace vantorel::platform
