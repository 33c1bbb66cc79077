#pragma once

// One unit of NPU work and the buffers it moves. A task is built by the
// submitting thread, moved through the model's task queue and the scheduler,
// and its promise is fulfilled exactly once. The tasks of one batch chunk
// share a DmaSyncManager and travel together as one NPUTaskChunk.

#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/buffer_status.h"
#include "core/closable_queue.h"
#include "model/npu_op_desc.h"
#include "nqruntime/types.h"

namespace vantorel {

// One host buffer in NPU layout with shared ownership of its hand-over status.
struct TrackedBuffer {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  std::shared_ptr<BufferStatus> status;
};

// One inner list per model input (or output), one buffer per batch sample.
using TrackedBufferList = std::vector<std::vector<TrackedBuffer>>;

// Shared by the tasks of one batch chunk: the chunk's inputs are uploaded
// once and its outputs read back once, by the task that completes its last run.
struct DmaSyncManager {
  std::mutex mutex;
  bool inputsUploaded = false;
  bool outputsRetrieved = false;
  int32_t taskCount = 1;
  // Completed single-run tasks of the chunk.
  int32_t runsDone = 0;
};

struct NPUTask {
  // The request's number; all tasks of one request carry the same one.
  uint64_t requestId = 0;
  TrackedBufferList inputs;
  TrackedBufferList outputs;
  // True once the task's last output is read back, false on every failure.
  std::promise<bool> done;
  int32_t bundleIndex = 0;
  // The request's last bundle; equals bundleIndex for an NPU-only variant.
  int32_t lastBundleIndex = 0;
  // NPU runs of the bundle for this task, at least 1.
  int32_t runCount = 1;
  // One value per RMEM id of the bundle.
  std::vector<int32_t> rmemValues;
  CoreMode coreMode = CoreMode::Single;
  std::vector<CoreId> candidateCores;
  bool inputsPreUploaded = false;
  // The task runs one of the bundle's supplementary programs instead of the bundle.
  bool supplementary = false;
  int32_t supplementaryIndex = 0;
  std::vector<uint32_t> supplementaryArgs;
  std::shared_ptr<DmaSyncManager> group;
  // The request's checked parameters; the submitter waits for its tasks on
  // every way out (RequestExitGuard), so it outlives them. Null means neither
  // I/O in device nor mapped.
  const InferInfo* inferInfo = nullptr;
  // Set once nobody waits for the task's result any more (the pipeline that
  // queued it has closed): the task then ends before it reaches a core.
  std::shared_ptr<const std::atomic<bool>> cancelled;
};

inline bool isCancelled(const NPUTask& task) { return task.cancelled != nullptr && task.cancelled->load(); }

// Why a task ends without its run: a plain failure gives its future false;
// memory that ran out makes its future rethrow std::bad_alloc, so that its
// request reports BadAlloc.
enum class TaskFailure : uint8_t { Failed, OutOfMemory };

// The std::bad_alloc that the future of a task which ran out of memory
// carries: made while the runtime loads, so that failing a task allocates nothing.
const std::exception_ptr& outOfMemoryError();

// The failure of a task whose handling threw `error`.
inline TaskFailure failureOf(const std::exception& error) {
  return dynamic_cast<const std::bad_alloc*>(&error) != nullptr ? TaskFailure::OutOfMemory : TaskFailure::Failed;
}

// Whether a step of a task failed only because the host had no memory for it
// (the runtime's own allocations or the driver's host buffers).
inline bool outOfHostMemory(StatusCode status) {
  return status == StatusCode::BadAlloc || status == StatusCode::Driver_FailedToAllocateHostMemory;
}

// The failure of a task whose step returned `status`.
inline TaskFailure failureOf(StatusCode status) {
  return outOfHostMemory(status) ? TaskFailure::OutOfMemory : TaskFailure::Failed;
}

// Ends a task that will not run: its promise is kept as `failure` says and
// every output still pending becomes failed, so that nobody waits for it any
// longer. Allocates nothing.
inline void failNPUTask(NPUTask& task, TaskFailure failure = TaskFailure::Failed) {
  if (failure == TaskFailure::OutOfMemory) {
    task.done.set_exception(outOfMemoryError());
  } else {
    task.done.set_value(false);
  }
  for (const std::vector<TrackedBuffer>& list : task.outputs) {
    for (const TrackedBuffer& buffer : list) {
      if (buffer.status != nullptr) buffer.status->complete(false);
    }
  }
}

// The task's request lies in device memory already (inference on NPU-resident data).
inline bool ioInDevice(const NPUTask& task) { return task.inferInfo != nullptr && task.inferInfo->ioInDevice != 0; }
// The request's tensors are converted straight into and out of mapped device memory.
inline bool isMapped(const NPUTask& task) { return task.inferInfo != nullptr && task.inferInfo->mapped != 0; }

// The tasks of one batch chunk, in run order. They share the chunk's buffers
// and its area of device memory, so they are queued as one unit (all or
// none) and one worker runs them one after another on one core and I/O slot.
using NPUTaskChunk = std::vector<NPUTask>;

// The per-model queue of NPU work; the accelerator owns it while the model is placed.
//
// A chunk (or task) the queue does not take stays with the caller: a closed
// queue refuses it (kClosed), and a queue without memory to take it throws
// std::bad_alloc. Its promises are then the caller's to keep, or to drop
// after the futures taken from them (else dropping one would break it, which
// needs memory itself).
class NPUTaskQueue : public ClosableQueue<NPUTaskChunk> {
 public:
  int push(NPUTaskChunk&& chunk) { return pushOrKeep(chunk); }
  // A task that shares its buffers with no other, as a chunk of its own.
  int push(NPUTask&& task) {
    NPUTaskChunk chunk;
    chunk.reserve(1);
    chunk.push_back(std::move(task));
    int pushed = kClosed;
    try {
      pushed = pushOrKeep(chunk);
    } catch (const std::bad_alloc&) {
      task = std::move(chunk.front());
      throw;
    }
    if (pushed != kPushed) task = std::move(chunk.front());
    return pushed;
  }
};

// Tests only: called on the submitting thread after each chunk of a request
// is queued, before the next one is (by every request kind that queues
// chunks); null (the default) calls nothing. It may throw, as a request's own
// code may after its chunks are queued.
using ChunkQueuedHook = void (*)();
void setChunkQueuedHookForTesting(ChunkQueuedHook hook);
// Calls the hook, if one is set.
void runChunkQueuedHook();

// Ends every task of the chunk that will not run.
inline void failNPUTasks(NPUTaskChunk& chunk, TaskFailure failure = TaskFailure::Failed) {
  for (NPUTask& task : chunk) failNPUTask(task, failure);
}

// A new, empty, open queue.
inline std::unique_ptr<NPUTaskQueue> makeTaskQueue() { return std::make_unique<NPUTaskQueue>(); }

}  // namespace vantorel
