#pragma once

// Model creation as the command-line tools do it: creation lets a malformed
// model description through as an exception, which a tool reports as
// "create: <reason>" instead of aborting; and the line each step of a
// check tool prints.

#include <cstdio>
#include <exception>
#include <memory>

#include "model/model_impl.h"

namespace vantorel {

// The created model (null on a refused file, with `status`); `threw` is set
// after "create: <reason>" was printed for an exception.
inline std::unique_ptr<ModelImpl> createModelForTool(const char* path, StatusCode& status, bool& threw) {
  threw = false;
  try {
    return ModelImpl::create(path, ModelConfig(), status);
  } catch (const std::exception& error) {
    std::printf("create: %s\n", error.what());
    threw = true;
    return nullptr;
  }
}

// Prints "<step>: <status name>" at once; true when the step succeeded.
inline bool report(const char* step, StatusCode status) {
  std::printf("%s: %s\n", step, statusCodeToString(status).c_str());
  std::fflush(stdout);
  return status == StatusCode::OK;
}

}  // namespace vantorel
