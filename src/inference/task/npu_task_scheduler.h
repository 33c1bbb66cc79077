#pragma once

// Drives the NPU work of one launched model: a dispatcher thread takes task
// chunks out of the model's task queue, a slot thread gives them activation
// slots when the model needs them, and worker threads lock a core and run
// each chunk's tasks on that core's watchdog. The accelerator creates it under
// its mutex once the model's queue is registered and destroys it at dispose,
// after closing the queue and joining the dispatcher thread.
//
// The scheduler's threads never take the accelerator's mutex: dispose joins
// them while holding it. docs/architecture.md gives the lock order.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/closable_queue.h"
#include "core/runtime_thread.h"
#include "inference/task/npu_task.h"
#include "inference/task/npu_watchdog.h"
#include "nqruntime/status_code.h"
#include "nqruntime/types.h"

namespace vantorel {

class AcceleratorImpl;
class ActivationSlotGuard;
class ModelImpl;
enum class DeviceFamily : uint8_t;

// True on the threads of a scheduler and its watchdogs.
bool onTaskThread();

// A chunk of tasks with the activation slot it was given, -1 for none. Every
// chunk that carries a slot holds a share of its lease: the slot goes back to
// the model once, when the last share is dropped.
struct SlottedTask {
  NPUTaskChunk chunk;
  int32_t slot = -1;
  std::shared_ptr<ActivationSlotGuard> lease;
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
  // At least one: without a worker the queued tasks would wait for ever.
  int workerCount(ModelImpl* model);

  // Thread bodies: the dispatcher ends once the model's queue is closed and empty.
  void run();
  void slotAssignLoop();
  void workerLoop();

  // Runs the chunk's tasks in order on one core, in one I/O slot of that
  // core's watchdog when they need one. An exception (memory that runs out)
  // fails the tasks that have not ended (BadAlloc for memory) after the core
  // goes back; the worker goes on.
  void runTask(SlottedTask& slotted);
  StatusCode preUploadInputs(NPUTask& task, int32_t slot);

  // The request's last task has ended: the request gives back its share of
  // the activation slot its tasks shared (models with offset groups).
  void endRequest(uint64_t requestId);

  // Waits for the dispatcher thread to end (the model's queue must be closed).
  void joinDispatcher();

  // The model's queue as found at construction; null when there was none.
  NPUTaskQueue* taskQueue() const { return taskQueue_; }
  size_t watchdogCount() const { return watchdogs_.size(); }
  // The first watchdog's set-up failure, else OK.
  StatusCode setupStatus() const;
  size_t workerThreadCount() const { return workers_.size(); }

 private:
  // What became of a chunk handed on: queued, or failed because the queue
  // is closed (the thread ends) or had no memory to take it (only the
  // chunk's request fails; the thread goes on).
  enum class HandOver { Pushed, Closed, OutOfMemory };
  // Hands a task on, or fails it as the result says.
  static HandOver pushOrFail(ClosableQueue<SlottedTask>& queue, SlottedTask&& task);
  // The task's request shares one slot across its tasks and bundles.
  bool keepsOffsetGroups() const;
  // Pre-upload happens before the core lock only when every candidate
  // places the bundle's inputs alike.
  bool inputsPlacedAlike(int32_t bundle) const;
  void closeModelQueue();
  // Stops and joins every thread that runs, and fails the chunks left: the
  // destructor, and a construction that could not start them all.
  void stop();
  // Fails the chunks that waited for the first chunk of `requestId` to get a slot.
  void failFollowers(uint64_t requestId, TaskFailure failure = TaskFailure::Failed);

  // A core locked by a worker, with the driver's stamps of the grant.
  struct CoreLock {
    CoreId core{Cluster::Error, Core::Error};
    uint64_t previousStamp = 0;
    uint64_t stamp = 0;
  };
  enum class LockResult { Locked, DriverFailed, Stopping };
  // runTask's work; `next` is the first task that has not ended, `held` set
  // while this worker holds the core that no run has taken over yet.
  void runChunk(SlottedTask& slotted, size_t& next, std::optional<CoreId>& held);
  // Locks a core among `candidates` for `task` and, with `needsIoSlot`, takes
  // an I/O slot of its watchdog. When no candidate's watchdog has a slot
  // free, the worker waits, holding nothing, until a slot goes free (slots
  // are held only by workers running their chunks, which need nothing of
  // this one). Else every candidate is asked for, so that the chunk runs on
  // whichever core with a slot comes free first; a core granted without a
  // slot goes back at once and the worker waits for a slot as above. A core
  // without a watchdog is locked as it is, for the caller to report.
  LockResult lockCoreWithIoSlot(const NPUTask& task, const std::vector<CoreId>& candidates, bool needsIoSlot,
                                CoreLock& lock, IoSlot& ioSlot);
  // An I/O slot of some watchdog went free.
  void ioSlotFreed();

  AcceleratorImpl* accelerator_;
  ModelImpl* model_;
  NPUTaskQueue* taskQueue_ = nullptr;
  DeviceFamily family_;
  std::vector<std::unique_ptr<NPUWatchdog>> watchdogs_;
  bool usesActivationSlots_ = false;
  // Per bundle: its candidates place its inputs at the same addresses.
  std::vector<bool> inputsAlike_;
  std::mutex mutex_;
  RuntimeThread dispatcher_;
  RuntimeThread slotThread_;
  ClosableQueue<SlottedTask> slotQueue_;
  std::unordered_map<uint64_t, std::shared_ptr<ActivationSlotGuard>> requestSlots_;
  // The later chunks of requests whose first chunk waits in slotQueue_ for a
  // slot: they follow it once it has one. In slotQueue_ they could wait
  // behind another request's first chunk, which waits for the slot their own
  // request holds until it ends.
  std::unordered_map<uint64_t, std::vector<NPUTaskChunk>> awaitingSlot_;
  // Workers that found no I/O slot free wait here for the next one to go
  // free; the count changes under the mutex, so no wake-up is lost. Taken
  // alone, never with another lock.
  std::mutex ioSlotMutex_;
  std::condition_variable ioSlotFreedCv_;
  uint64_t ioSlotsFreed_ = 0;
  bool stopping_ = false;
  ClosableQueue<SlottedTask> workerQueue_;
  std::vector<RuntimeThread> workers_;
};

}  // namespace vantorel
