#pragma once

// What a request has put on the task path, let go of in the one safe order on
// every way out of the request.

#include <future>
#include <utility>
#include <vector>

#include "core/buffer_status.h"
#include "core/memory_pool.h"
#include "nqruntime/status_code.h"

namespace vantorel {

class AcceleratorImpl;

// The futures of the tasks a request queued and the pool buffers they read
// and write. However the request leaves, by a status or by an exception, its
// tasks end before what they point to: awaitTasks with a failure, or the
// destructor when tasks are left unawaited, fails every buffer still pending
// (a worker waiting for an input that will not come ends its task) and waits
// for every task; the destructor then gives the pool buffers back. Declared
// after everything the tasks point to (the request's InferInfo, its buffer
// lists, its claims), so that it goes first.
class RequestExitGuard {
 public:
  // `pool` takes back the lists given to own(); null when there are none.
  explicit RequestExitGuard(MemoryPool<AcceleratorImpl>* pool = nullptr) : pool_(pool) {}
  ~RequestExitGuard();
  RequestExitGuard(const RequestExitGuard&) = delete;
  RequestExitGuard& operator=(const RequestExitGuard&) = delete;

  // Pool buffers of the request: their pending statuses fail and they go
  // back to the pool (the lists emptied) when the request ends. The lists
  // must outlive the guard.
  void own(std::vector<std::vector<BufferWithStatus>>& lists) { owned_.push_back(&lists); }
  // Where the request puts the futures of the tasks it queues, in push order.
  std::vector<std::future<bool>>& futures() { return futures_; }
  void add(std::future<bool> future) { futures_.push_back(std::move(future)); }

  // Waits for every task queued so far, after failing what is still pending
  // when `status` is a failure; the status as awaitEveryTask makes it.
  StatusCode awaitTasks(StatusCode status);

 private:
  void failPending();

  MemoryPool<AcceleratorImpl>* pool_;
  std::vector<std::vector<std::vector<BufferWithStatus>>*> owned_;
  std::vector<std::future<bool>> futures_;
};

}  // namespace vantorel
