#pragma once

// One unit of NPU work and the buffers it moves. A task is built by the
// submitting thread, moved through the model's task queue and the scheduler,
// and its promise is fulfilled exactly once. The tasks of one batch chunk
// share a DmaSyncManager and travel together as one NPUTaskChunk.

#include <atomic>
#include <cstdint>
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

// Ends a task that will not run: its promise becomes false and every output
// still pending becomes failed, so that nobody waits for it any longer.
inline void failNPUTask(NPUTask& task) {
  task.done.set_value(false);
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

// Ends every task of the chunk that will not run.
inline void failNPUTasks(NPUTaskChunk& chunk) {
  for (NPUTask& task : chunk) failNPUTask(task);
}

// The per-model queue of NPU work; the accelerator owns it while the model is placed.
// A push that finds no memory fails its tasks before bad_alloc leaves it: a
// task dropped unfulfilled would break its promise, which itself needs memory.
class NPUTaskQueue : public ClosableQueue<NPUTaskChunk> {
 public:
  int push(NPUTaskChunk chunk) {
    try {
      return pushOrKeep(chunk);
    } catch (const std::bad_alloc&) {
      failNPUTasks(chunk);
      throw;
    }
  }
  // A task that shares its buffers with no other, as a chunk of its own.
  int push(NPUTask task) {
    NPUTaskChunk chunk;
    try {
      chunk.push_back(std::move(task));
    } catch (const std::bad_alloc&) {
      failNPUTask(task);
      throw;
    }
    return push(std::move(chunk));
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

// A new, empty, open queue.
inline std::unique_ptr<NPUTaskQueue> makeTaskQueue() { return std::make_unique<NPUTaskQueue>(); }

}  // namespace vantorel
