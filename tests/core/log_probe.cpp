// Child process of the load-time logging test: the library's initialisers run
// before main, so each environment case needs a process of its own. Writes one
// line per level through the default logger the library set up.
#include <spdlog/spdlog.h>

#include "nqruntime/nqruntime.h"

int main() {
  SPDLOG_TRACE("probe trace");
  SPDLOG_DEBUG("probe debug");
  SPDLOG_INFO("probe info");
  SPDLOG_WARN("probe warn");
  SPDLOG_ERROR("probe error");
  SPDLOG_CRITICAL("probe critical");
  // A line written by the library itself.
  vantorel::statusCodeToString(static_cast<vantorel::StatusCode>(31));
  return 0;
}
