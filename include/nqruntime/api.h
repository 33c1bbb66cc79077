#pragma once

#include <string>

#include "nqruntime/export.h"
#include "nqruntime/types.h"

namespace vantorel {

NQ_API std::string getNqRuntimeVersion();
NQ_API std::string getNqRuntimeGitVersion();
NQ_API std::string getNqRuntimeVendor();
NQ_API std::string getNqRuntimeProduct();

// Sets the level of every logger, and of loggers made later.
NQ_API void setLogLevel(LogLevel level);

// Starts recording trace events into `path` (a JSON array of Chrome trace
// events). A second start while recording keeps the first file.
NQ_API bool startTracingEvents(const char* path);
// Stops recording and completes the file.
NQ_API void stopTracingEvents();

}  // namespace vantorel
