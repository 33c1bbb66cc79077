#pragma once

// Memory that runs out under the task path's threads: an allocation wall
// (nq_test::AllocationWall, every thread's allocations) that goes up once
// the next request has queued its first chunk, on the thread that queued it.

#include <cstddef>
#include <optional>

#include "inference/task/npu_task.h"
#include "nq_test/allocation_failure.h"

namespace sched_test {

class WallOnceQueued {
 public:
  // The wall lets `passed` allocations through once it is up.
  explicit WallOnceQueued(size_t passed) {
    passed_ = passed;
    vantorel::setChunkQueuedHookForTesting(raise);
  }
  ~WallOnceQueued() {
    vantorel::setChunkQueuedHookForTesting(nullptr);
    wall_.reset();
  }
  WallOnceQueued(const WallOnceQueued&) = delete;
  WallOnceQueued& operator=(const WallOnceQueued&) = delete;

  // Lifts the wall, if it went up; whether it refused anything.
  bool lift() {
    vantorel::setChunkQueuedHookForTesting(nullptr);
    const bool reached = wall_ && wall_->reached();
    if (wall_) wall_->lift();
    return reached;
  }

 private:
  // Raising allocates nothing: the hook runs where memory may be out already.
  static void raise() {
    if (!wall_) wall_.emplace(passed_);
  }

  static inline size_t passed_ = 0;
  static inline std::optional<nq_test::AllocationWall> wall_;
};

}  // namespace sched_test
