#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "nqruntime/types.h"

namespace vantorel {

// The hand-over state of one acquired buffer between the thread that fills it
// and the threads that consume it. Only the first change from pending counts.
class BufferStatus {
 public:
  static constexpr uint8_t kPending = 0;
  static constexpr uint8_t kReady = 1;
  static constexpr uint8_t kFailed = 2;

  // A pending status becomes ready (ok) or failed and every waiter wakes; a
  // status already set is left as it is.
  void complete(bool ok);
  // Blocks while pending (after a short spin); true when the buffer is ready.
  bool wait();
  uint8_t state();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Written under the mutex; read without it by a spinning waiter.
  std::atomic<uint8_t> state_{kPending};
};

// A buffer with a shared status; copies share the status.
struct BufferWithStatus : Buffer {
  BufferWithStatus(const Buffer& buffer, bool ready);

  std::shared_ptr<BufferStatus> status;
};

// The same shape of lists, each buffer with a fresh status, ready at once when `ready`.
std::vector<std::vector<BufferWithStatus>> attachBufferStatuses(const std::vector<std::vector<Buffer>>& lists,
                                                                bool ready);

}  // namespace vantorel
