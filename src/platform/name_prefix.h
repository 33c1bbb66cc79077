#pragma once

#include <optional>
#include <string>

namespace vantorel::platform {

// The text put before every pipe and section name, so that several services
// (and the tests of several builds) can live side by side on one machine.
// NQRUNTIME_DEV_PLATFORM_PREFIX, read at every call (empty when unset), unless
// an in-process override is set.
std::string platformNamePrefix();

// Replaces the environment's prefix for this process; nullopt goes back to it.
// Returns the override that was in place.
std::optional<std::string> setPlatformNamePrefixOverride(std::optional<std::string> prefix);

}  // namespace vantorel::platform
