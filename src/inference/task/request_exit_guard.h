#pragma once

// What a request has put on the task path, let go of in the one safe order on
// every way out of the request.

#include <array>
#include <cstdint>
#include <future>
#include <new>
#include <utility>
#include <vector>

#include "core/buffer_status.h"
#include "core/memory_pool.h"
#include "nqruntime/status_code.h"
#include "vcommon/log.h"

namespace vantorel {

class AcceleratorImpl;
class ModelImpl;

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
  // must outlive the guard. At most two lists (inputs and outputs); taking
  // them allocates nothing, so lists acquired before the guard was made
  // have no way out past it.
  void own(std::vector<std::vector<BufferWithStatus>>& lists) noexcept;
  // Where the request puts the futures of the tasks it queues, in push order.
  // Room is reserved before a task is queued, so that its future is kept.
  std::vector<std::future<bool>>& futures() { return futures_; }
  // Keeps the future of a task already queued; with no memory to keep it,
  // waits here for the task (after failing what is pending) and throws.
  void add(std::future<bool> future);

  // Waits for every task queued so far, after failing what is still pending
  // when `status` is a failure; the status as awaitEveryTask makes it.
  StatusCode awaitTasks(StatusCode status);

 private:
  void failPending();

  MemoryPool<AcceleratorImpl>* pool_;
  std::array<std::vector<std::vector<BufferWithStatus>>*, 2> owned_{};
  size_t ownedCount_ = 0;
  std::vector<std::future<bool>> futures_;
};

// The request's share of an activation slot goes with its last bundle, on
// every way out (models with offset groups only). Declared before the
// request's RequestExitGuard, so that its tasks have ended first.
class EndRequest {
 public:
  EndRequest(ModelImpl& model, bool last, uint64_t id) : model_(model), last_(last), id_(id) {}
  ~EndRequest();
  EndRequest(const EndRequest&) = delete;
  EndRequest& operator=(const EndRequest&) = delete;

 private:
  ModelImpl& model_;
  const bool last_;
  const uint64_t id_;
};

// Runs the body of the request `name`: memory that runs out anywhere in it
// ends the request with BadAlloc and one line, once the request's guards
// have given everything back, instead of an exception that leaves the API.
template <typename Body>
StatusCode statusOnBadAlloc(const char* name, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("{} ran out of memory.", name);
    return StatusCode::BadAlloc;
  }
}

}  // namespace vantorel
