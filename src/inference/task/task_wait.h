#pragma once

// How a submitting thread waits for the tasks it queued.

#include <future>
#include <new>
#include <vector>

#include "inference/task/npu_task.h"
#include "nqruntime/status_code.h"

namespace vantorel {

// Awaits every future in push order, also after a failure, so that no task
// still uses the request's buffers when this returns. A task that failed gives
// Model_NotAlive, one that ran out of memory BadAlloc, a future without state
// InternalError; a later failure overwrites an earlier one, a successful task
// leaves `status` alone.
inline StatusCode awaitEveryTask(std::vector<std::future<bool>>& futures, StatusCode status) {
  for (std::future<bool>& future : futures) {
    if (!future.valid()) {
      status = StatusCode::InternalError;
      continue;
    }
    try {
      if (!future.get()) status = StatusCode::Model_NotAlive;
    } catch (const std::bad_alloc&) {
      status = StatusCode::BadAlloc;
    } catch (const std::future_error&) {
      status = StatusCode::InternalError;
    }
  }
  return status;
}

// Completes the status of every buffer of the lists; a status already set
// stays as it is. With `ok` false, whoever still waits for a buffer that no
// task will fill stops waiting.
inline void completeBufferStatuses(const TrackedBufferList& lists, bool ok) {
  for (const auto& list : lists) {
    for (const TrackedBuffer& buffer : list) {
      if (buffer.status != nullptr) buffer.status->complete(ok);
    }
  }
}

}  // namespace vantorel
