#pragma once

// A double-ended queue that can be closed: a closed queue refuses new
// elements but is still drained to the end, and a consumer waiting on an
// empty queue returns once it is closed. A consumer spins briefly before it
// blocks, so a hand-over soon after the last one costs no wake-up; a thread
// that expects a push soon can wake a blocked consumer into that spin early
// (expectPush).

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "core/spin_wait.h"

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
  int push(T element) { return pushOrKeep(element); }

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
    std::unique_lock lock(mutex_, std::defer_lock);
    for (;;) {
      // Read without the lock only to end the spin; the locked wait decides.
      spinUntil(
          [this] { return count_.load(std::memory_order_acquire) != 0 || !open_.load(std::memory_order_acquire); });
      lock.lock();
      ++blocked_;
      cv_.wait(lock, [this] { return !elements_.empty() || !open_ || pushExpected_; });
      --blocked_;
      pushExpected_ = false;
      if (!elements_.empty() || !open_) break;
      // Woken by expectPush: spin once more before blocking again.
      lock.unlock();
    }
    if (elements_.empty()) return false;
    out = std::move(elements_.front());
    elements_.pop_front();
    count_.store(elements_.size(), std::memory_order_release);
    return true;
  }

  // A push is likely soon, as when a request has just completed and its
  // caller may send the next one: a consumer blocked on the empty queue
  // wakes now and spins once more, so that push finds it awake.
  void expectPush() {
    if (blocked_.load(std::memory_order_acquire) == 0) return;
    {
      std::lock_guard lock(mutex_);
      if (blocked_.load(std::memory_order_relaxed) == 0 || !elements_.empty()) return;
      pushExpected_ = true;
    }
    cv_.notify_one();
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
  // Consumers blocked in the locked wait; changed under the mutex.
  std::atomic<int> blocked_{0};
  bool pushExpected_ = false;
};

}  // namespace vantorel
