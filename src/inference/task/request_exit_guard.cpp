#include "inference/task/request_exit_guard.h"

#include <cstdlib>

#include "accelerator/acc_impl.h"
#include "inference/task/task_wait.h"
#include "model/io_buffers.h"
#include "model/model_impl.h"
#include "vcommon/log.h"

namespace vantorel {

RequestExitGuard::~RequestExitGuard() {
  // Tasks not awaited yet: the request leaves early, by an exception or a
  // failure, and what it still owes will not come.
  if (!futures_.empty()) awaitTasks(StatusCode::InternalError);
  if (pool_ == nullptr) return;
  for (size_t i = 0; i < ownedCount_; ++i) releaseBufferLists(*pool_, *owned_[i]);
}

void RequestExitGuard::own(std::vector<std::vector<BufferWithStatus>>& lists) noexcept {
  if (ownedCount_ == owned_.size()) {
    SPDLOG_CRITICAL("A request's exit guard owns two lists of buffers at most.");
    std::abort();
  }
  owned_[ownedCount_++] = &lists;
}

void RequestExitGuard::add(std::future<bool> future) {
  try {
    futures_.push_back(std::move(future));
  } catch (const std::bad_alloc&) {
    // The push left the future here: its task must end before anything it
    // points to goes.
    failPending();
    if (future.valid()) future.wait();
    throw;
  }
}

void RequestExitGuard::failPending() {
  for (size_t i = 0; i < ownedCount_; ++i) {
    for (const auto& list : *owned_[i]) {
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

EndRequest::~EndRequest() {
  if (last_ && model_.mAccelerator != nullptr && !model_.mActivationManager.getOffsetGroups().empty()) {
    model_.mAccelerator->endRequest(&model_, id_);
  }
}

}  // namespace vantorel
