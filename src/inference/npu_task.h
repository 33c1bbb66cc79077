#pragma once

// One unit of NPU work and the buffers it moves. A task is built by the
// submitting thread, moved through the model's task queue and the scheduler,
// and its promise is fulfilled exactly once.

#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "device/buffer_allocation.h"

namespace vantorel {

// One host buffer in NPU layout with shared ownership of its hand-over status.
struct TrackedBuffer {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  std::shared_ptr<BufferStatus> status;
};

// One inner list per model input (or output), one buffer per batch sample.
using TrackedBufferList = std::vector<std::vector<TrackedBuffer>>;

struct NPUTask {
  // The request's number; all tasks of one request carry the same one.
  uint64_t requestId = 0;
  TrackedBufferList inputs;
  TrackedBufferList outputs;
  // True once the task's last output is read back, false on every failure.
  std::promise<bool> done;
};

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

}  // namespace vantorel
