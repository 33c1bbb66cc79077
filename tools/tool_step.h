#pragma once

// The line each step of a check tool prints.

#include <cstdio>

#include "nqruntime/status_code.h"

namespace vantorel {

// Prints "<step>: <status name>" at once; true when the step succeeded.
inline bool report(const char* step, StatusCode status) {
  std::printf("%s: %s\n", step, statusCodeToString(status).c_str());
  std::fflush(stdout);
  return status == StatusCode::OK;
}

}  // namespace vantorel
