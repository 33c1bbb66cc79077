#pragma once

// How a submitting thread waits for the tasks it queued.

#include <future>
#include <vector>

#include "nqruntime/status_code.h"

namespace vantorel {

// Awaits every future in push order, also after a failure, so that no task
// still uses the request's buffers when this returns. A task that failed gives
// Model_NotAlive, a future without state InternalError; a later failure
// overwrites an earlier one, a successful task leaves `status` alone.
inline StatusCode awaitEveryTask(std::vector<std::future<bool>>& futures, StatusCode status) {
  for (std::future<bool>& future : futures) {
    if (!future.valid()) {
      status = StatusCode::InternalError;
      continue;
    }
    try {
      if (!future.get()) status = StatusCode::Model_NotAlive;
    } catch (const std::future_error&) {
      status = StatusCode::InternalError;
    }
  }
  return status;
}

}  // namespace vantorel
