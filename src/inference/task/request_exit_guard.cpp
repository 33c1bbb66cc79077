#include "inference/task/request_exit_guard.h"

#include "accelerator/acc_impl.h"
#include "inference/task/task_wait.h"
#include "model/io_buffers.h"

namespace vantorel {

RequestExitGuard::~RequestExitGuard() {
  // Tasks not awaited yet: the request leaves early, by an exception or a
  // failure, and what it still owes will not come.
  if (!futures_.empty()) awaitTasks(StatusCode::InternalError);
  if (pool_ == nullptr) return;
  for (std::vector<std::vector<BufferWithStatus>>* lists : owned_) releaseBufferLists(*pool_, *lists);
}

void RequestExitGuard::failPending() {
  for (const std::vector<std::vector<BufferWithStatus>>* lists : owned_) {
    for (const auto& list : *lists) {
      for (const BufferWithStatus& buffer : list) {
        if (buffer.status != nullptr) buffer.status->complete(false);
      }
    }
  }
}

StatusCode RequestExitGuard::awaitTasks(StatusCode status) {
  // A request that succeeded so far owes nothing; its outputs may still be
  // on their way to ready just after its tasks' promises.
  if (status != StatusCode::OK) failPending();
  status = awaitEveryTask(futures_, status);
  futures_.clear();
  return status;
}

}  // namespace vantorel
