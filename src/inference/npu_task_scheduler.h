#pragma once

// Drives the NPU work of one launched model: takes tasks out of the model's
// task queue and runs them on the model's cores. The accelerator creates it
// under its mutex once the model's queue is registered and destroys it at
// dispose, after closing the queue and joining the dispatcher thread.
//
// The scheduler's threads never take the accelerator's mutex: dispose joins
// them while holding it.

#include <cstdint>
#include <thread>

#include "inference/closable_queue.h"
#include "nqruntime/status_code.h"
#include "nqruntime/types.h"

namespace vantorel {

class AcceleratorImpl;
class ModelImpl;
class NPUWatchdog;
enum class DeviceFamily : uint8_t;

// True on the threads of a scheduler and its watchdogs.
bool onTaskThread();

// A task with the activation slot it was given, -1 for none.
struct SlottedTask {
  NPUTask task;
  int32_t slot = -1;
};

class NPUTaskScheduler {
 public:
  // Looks the model's queue up in the accelerator and starts the threads.
  NPUTaskScheduler(ModelImpl* model, AcceleratorImpl* accelerator);
  // Stops and joins the threads still running and fails the tasks they hold.
  // The owner has closed the model's queue and joined the dispatcher before.
  ~NPUTaskScheduler();
  NPUTaskScheduler(const NPUTaskScheduler&) = delete;
  NPUTaskScheduler& operator=(const NPUTaskScheduler&) = delete;

  int createWatchdogs(ModelImpl* model);
  // The watchdog of that core and core mode, or null.
  NPUWatchdog* findWatchdog(CoreId coreId, CoreMode coreMode);
  int workerCount(ModelImpl* model);

  // Thread bodies: the dispatcher ends once the model's queue is closed and empty.
  void run();
  void slotAssignLoop();
  void workerLoop();

  void runTask(NPUTask& task, int32_t slot);
  StatusCode preUploadInputs(NPUTask& task, int32_t slot);

  // Waits for the dispatcher thread to end (the model's queue must be closed).
  void joinDispatcher();

  // The model's queue as found at construction; null when there was none.
  NPUTaskQueue* taskQueue() const { return taskQueue_; }

 private:
  AcceleratorImpl* accelerator_;
  ModelImpl* model_;
  NPUTaskQueue* taskQueue_ = nullptr;
  DeviceFamily family_;
  std::thread dispatcher_;
};

}  // namespace vantorel
