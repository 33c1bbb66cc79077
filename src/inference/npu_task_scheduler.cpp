/*
 * In this build the scheduler starts one dispatcher thread, which pops tasks from the model's
 * queue and fails each one. Watchdogs and workers are absent, and pre-upload reports
 * NotImplemented. A thread-local flag marks the dispatcher thread for onTaskThread.
 */
#include "inference/npu_task_scheduler.h"

#include "device/acc_impl.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

thread_local bool tOnTaskThread = false;

}  // namespace

bool onTaskThread() { return tOnTaskThread; }

NPUTaskScheduler::NPUTaskScheduler(ModelImpl* model, AcceleratorImpl* accelerator)
    : accelerator_(accelerator),
      model_(model),
      taskQueue_(accelerator->findTaskQueue(model)),
      family_(accelerator->config.family) {
  createWatchdogs(model);
  // The thread is started last, after taskQueue_ is set, because run reads it.
  dispatcher_ = std::thread([this] {
    tOnTaskThread = true;
    run();
  });
}

NPUTaskScheduler::~NPUTaskScheduler() {
  // The owner normally joined it already; a queue that is still open would
  // keep it waiting, so it is closed first.
  if (dispatcher_.joinable()) {
    // Closing lets pop return false once the queue is empty, so the join below can finish.
    if (taskQueue_ != nullptr) taskQueue_->close();
    dispatcher_.join();
  }
}

int NPUTaskScheduler::createWatchdogs(ModelImpl*) { return 0; }

NPUWatchdog* NPUTaskScheduler::findWatchdog(CoreId, CoreMode) { return nullptr; }

int NPUTaskScheduler::workerCount(ModelImpl*) { return 0; }

void NPUTaskScheduler::run() {
  if (taskQueue_ == nullptr) return;
  // One task object is reused; each pop moves the next task into it.
  NPUTask task;
  while (taskQueue_->pop(task)) runTask(task, -1);
}

void NPUTaskScheduler::slotAssignLoop() {}

void NPUTaskScheduler::workerLoop() {}

void NPUTaskScheduler::runTask(NPUTask& task, int32_t) {
  SPDLOG_ERROR("NPU task of request {} failed: this build runs no NPU tasks.", task.requestId);
  // Settles the task's promise with false and marks its pending outputs as failed, so no waiter is
  // left blocked.
  failNPUTask(task);
}

StatusCode NPUTaskScheduler::preUploadInputs(NPUTask&, int32_t) {
  SPDLOG_ERROR("Failed to preupload inputs: this build runs no NPU tasks.");
  return StatusCode::NotImplemented;
}

void NPUTaskScheduler::joinDispatcher() {
  if (dispatcher_.joinable()) dispatcher_.join();
}

}  // namespace vantorel
