/*
 * Moves each buffer's status once from pending to ready or failed under the mutex and wakes its
 * waiters, who spin on the atomic before blocking on the condition variable.
 */
#include "core/buffer_status.h"

#include "core/spin_wait.h"

namespace vantorel {

void BufferStatus::complete(bool ok) {
  {
    std::lock_guard lock(mutex_);
    // Only the first completion counts; later calls return here without notifying.
    if (state_ != kPending) return;
    state_ = ok ? kReady : kFailed;
  }
  cv_.notify_all();
}

bool BufferStatus::wait() {
  spinUntil([this] { return state_.load(std::memory_order_acquire) != kPending; });
  std::unique_lock lock(mutex_);
  // Rechecking under the lock blocks if the spin ended while the status was still pending.
  cv_.wait(lock, [this] { return state_ != kPending; });
  return state_ == kReady;
}

uint8_t BufferStatus::state() {
  std::lock_guard lock(mutex_);
  return state_;
}

BufferWithStatus::BufferWithStatus(const Buffer& buffer, bool ready)
    : Buffer(buffer), status(std::make_shared<BufferStatus>()) {
  // A buffer made ready starts completed, so wait returns true at once.
  if (ready) status->complete(true);
}

std::vector<std::vector<BufferWithStatus>> attachBufferStatuses(const std::vector<std::vector<Buffer>>& lists,
                                                                bool ready) {
  std::vector<std::vector<BufferWithStatus>> result(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) {
    result[i].reserve(lists[i].size());
    for (const Buffer& buffer : lists[i]) result[i].emplace_back(buffer, ready);
  }
  return result;
}

}  // namespace vantorel
