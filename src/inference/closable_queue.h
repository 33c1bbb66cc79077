#pragma once

// A double-ended queue that can be closed: a closed queue refuses new
// elements but is still drained to the end, and a consumer waiting on an
// empty queue returns once it is closed. A consumer spins briefly before it
// blocks, so a hand-over soon after the last one costs no wake-up.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "core/spin_wait.h"
#include "inference/npu_task.h"

namespace vantorel {

template <typename T>
class ClosableQueue {
 public:
  static constexpr int kPushed = 0;
  static constexpr int kClosed = 2;

  ClosableQueue() = default;
  ClosableQueue(const ClosableQueue&) = delete;
  ClosableQueue& operator=(const ClosableQueue&) = delete;

  // kPushed, or kClosed without storing anything.
  int push(T element) {
    {
      std::lock_guard lock(mutex_);
      if (!open_) return kClosed;
      elements_.push_back(std::move(element));
      count_.store(elements_.size(), std::memory_order_release);
    }
    cv_.notify_one();
    return kPushed;
  }

  // Like push, but a closed queue leaves the element with the caller, who
  // can still fail it.
  int pushOrKeep(T& element) {
    {
      std::lock_guard lock(mutex_);
      if (!open_) return kClosed;
      elements_.push_back(std::move(element));
      count_.store(elements_.size(), std::memory_order_release);
    }
    cv_.notify_one();
    return kPushed;
  }

  // Blocks until an element is there (true) or the queue is closed and empty (false).
  bool pop(T& out) {
    // Read without the lock only to end the spin; the locked wait decides.
    spinUntil([this] { return count_.load(std::memory_order_acquire) != 0 || !open_.load(std::memory_order_acquire); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !elements_.empty() || !open_; });
    if (elements_.empty()) return false;
    out = std::move(elements_.front());
    elements_.pop_front();
    count_.store(elements_.size(), std::memory_order_release);
    return true;
  }

  // The front element without waiting; false when the queue is empty.
  bool tryPop(T& out) {
    std::lock_guard lock(mutex_);
    if (elements_.empty()) return false;
    out = std::move(elements_.front());
    elements_.pop_front();
    count_.store(elements_.size(), std::memory_order_release);
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      open_ = false;
    }
    cv_.notify_all();
  }

  void reopen() {
    std::lock_guard lock(mutex_);
    open_ = true;
  }

  bool isOpen() {
    std::lock_guard lock(mutex_);
    return open_;
  }

  size_t size() {
    std::lock_guard lock(mutex_);
    return elements_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> elements_;
  // Written under the mutex; read without it by a spinning consumer.
  std::atomic<size_t> count_{0};
  std::atomic<bool> open_{true};
};

// The per-model queue of NPU work; the accelerator owns it while the model is placed.
class NPUTaskQueue : public ClosableQueue<NPUTask> {};

// A new, empty, open queue.
inline std::unique_ptr<NPUTaskQueue> makeTaskQueue() { return std::make_unique<NPUTaskQueue>(); }

}  // namespace vantorel
