#pragma once

// Every component logs through spdlog's macros, so the source file and line of
// the call reach the log pattern. SPDLOG_ACTIVE_LEVEL is set by the build.
#include <spdlog/spdlog.h>
