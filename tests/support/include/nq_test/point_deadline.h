#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace nq_test {

// Ends the process, naming the point, when a point of a sweep has not ended
// within the bound: a call, release or destructor that waits for ever fails
// the test instead of holding the run. Starting and stopping a point
// allocate nothing, so they may stand beside an allocation wall.
class PointDeadline {
 public:
  explicit PointDeadline(std::chrono::seconds bound) : bound_(bound), watcher_([this] { watch(); }) {}
  ~PointDeadline() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
    watcher_.join();
  }
  PointDeadline(const PointDeadline&) = delete;
  PointDeadline& operator=(const PointDeadline&) = delete;

  // `row` must outlive the point.
  void start(const char* row, size_t k) {
    {
      std::lock_guard lock(mutex_);
      row_ = row;
      k_ = k;
      due_ = std::chrono::steady_clock::now() + bound_;
    }
    changed_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    row_ = nullptr;
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!ended_) {
      if (row_ == nullptr) {
        changed_.wait(lock);
      } else if (changed_.wait_until(lock, due_) == std::cv_status::timeout && row_ != nullptr &&
                 std::chrono::steady_clock::now() >= due_) {
        std::fprintf(stderr, "%s, k = %zu: the call, a release or a destructor did not end within %lld s\n", row_, k_,
                     static_cast<long long>(bound_.count()));
        std::fflush(stderr);
        std::abort();
      }
    }
  }

  const std::chrono::seconds bound_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const char* row_ = nullptr;
  size_t k_ = 0;
  std::chrono::steady_clock::time_point due_;
  bool ended_ = false;
  std::thread watcher_;
};

}  // namespace nq_test
