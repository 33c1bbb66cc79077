#include "core/runtime_thread.h"

#include <cxxabi.h>
#include <spdlog/details/os.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vantorel {

namespace {

// Touching any one of the runtime's thread-local variables sets up the whole
// block of them for the thread.
thread_local char tRuntimeBlock = 0;
// Whether the thread has been prepared: the flag the exported API tests.
thread_local bool tPrepared = false;

// The address is computed for real: that computation sets the block up.
void touchThreadLocal(const void* address) { asm volatile("" : : "r"(address) : "memory"); }

}  // namespace

void prepareRuntimeThread() noexcept {
  // The C++ library's block: the exception state and call_once's.
  touchThreadLocal(abi::__cxa_get_globals());
  touchThreadLocal(&tRuntimeBlock);
  // The logging library keeps each thread's id in a block of its own.
  (void)spdlog::details::os::thread_id();
  tPrepared = true;
}

void enterRuntime() noexcept {
  if (!tPrepared) [[unlikely]] prepareRuntimeThread();
}

namespace detail {

struct Reservoir;

// One operating-system thread of the runtime and what its handles wait on.
// Never freed: a handle may still wait on it after its thread has ended, so
// the struct of an ended thread is kept for the next new one.
struct Worker {
  explicit Worker(Reservoir* owner) : home(owner) {}

  Reservoir* const home;
  std::mutex mutex;
  std::condition_variable wake;  // its thread waits here for a body
  std::condition_variable done;  // a starter waits here for `prepared`, joiners for `finished`
  // Under `mutex`:
  ThreadBody* body = nullptr;  // handed over, not yet taken
  uint64_t started = 0;        // runs handed over
  uint64_t finished = 0;       // runs whose body returned and was destroyed
  bool prepared = false;       // its thread's state is set up
  bool dismissed = false;      // its thread is to end, parked or not
  // Its thread while one runs it, and the run that thread is in (0 between
  // runs), for runsOnCallingThread; each written only by that thread.
  std::atomic<std::thread::id> thread{};
  std::atomic<uint64_t> running{0};
  // Under the reservoir's mutex: the link in its parked or spare list.
  Worker* next = nullptr;
  bool parked = false;
  // The thread itself, joined by whoever takes the struct next (it has then
  // ended or is about to), so that no ended thread is left unjoined.
  std::thread os;
};

// The parked threads of the process, and the structs of ended ones. Never
// destroyed: parked threads wait on it while the process exits.
struct Reservoir {
  std::mutex mutex;
  Worker* parked = nullptr;  // the last parked first
  size_t parkedCount = 0;
  Worker* spare = nullptr;
  Reservoir* inherited = nullptr;  // one a fork left behind, kept reachable

  Worker* takeParked() noexcept {
    const std::lock_guard lock(mutex);
    Worker* const worker = parked;
    if (worker != nullptr) {
      parked = worker->next;
      worker->parked = false;
      --parkedCount;
    }
    return worker;
  }

  // False when enough are parked: the thread ends.
  bool park(Worker& worker) noexcept {
    const std::lock_guard lock(mutex);
    if (parkedCount >= kMaxParkedRuntimeThreads) return false;
    worker.next = parked;
    worker.parked = true;
    parked = &worker;
    ++parkedCount;
    return true;
  }

  // For a thread that waited long enough: true when it was still parked,
  // and its struct is spare now (the thread touches it no more); false when
  // a starter took it meanwhile and is handing it a body.
  bool leave(Worker& worker) noexcept {
    const std::lock_guard lock(mutex);
    if (!worker.parked) return false;
    Worker** link = &parked;
    while (*link != &worker) link = &(*link)->next;
    *link = worker.next;
    worker.parked = false;
    --parkedCount;
    keepLocked(worker);
    return true;
  }

  // The struct of a thread that ends (it touches it no more), or of one that could not be made.
  void keep(Worker& worker) noexcept {
    const std::lock_guard lock(mutex);
    keepLocked(worker);
  }

  Worker* takeSpare() noexcept {
    const std::lock_guard lock(mutex);
    Worker* const worker = spare;
    if (worker != nullptr) spare = worker->next;
    return worker;
  }

  // Every parked thread, off the list: no start takes one of them now.
  Worker* takeAllParked() noexcept {
    const std::lock_guard lock(mutex);
    parkedCount = 0;
    Worker* const all = std::exchange(parked, nullptr);
    for (Worker* worker = all; worker != nullptr; worker = worker->next) worker->parked = false;
    return all;
  }

 private:
  void keepLocked(Worker& worker) noexcept {
    worker.thread.store(std::thread::id(), std::memory_order_relaxed);
    worker.next = spare;
    spare = &worker;
  }
};

}  // namespace detail

namespace {

using detail::Reservoir;
using detail::ThreadBody;
using detail::Worker;

constinit std::atomic<Reservoir*> gReservoir{nullptr};

Reservoir& currentReservoir() {
  Reservoir* current = gReservoir.load(std::memory_order_acquire);
  if (current != nullptr) [[likely]] return *current;
  auto fresh = std::make_unique<Reservoir>();
  if (gReservoir.compare_exchange_strong(current, fresh.get(), std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
    return *fresh.release();
  }
  return *current;
}

// The loop of one operating-system thread: a body, then parked until the
// next or until it has waited kRuntimeThreadKeepAliveMs.
void serve(Worker& worker) noexcept {
  constexpr std::chrono::milliseconds kKeepAlive(kRuntimeThreadKeepAliveMs);
  std::unique_lock lock(worker.mutex);
  for (;;) {
    while (worker.body == nullptr) {
      // The one who dismissed it joins it and keeps the struct.
      if (worker.dismissed) return;
      if (worker.wake.wait_for(lock, kKeepAlive) == std::cv_status::no_timeout || worker.body != nullptr) continue;
      if (worker.dismissed) return;
      lock.unlock();
      if (worker.home->leave(worker)) return;
      lock.lock();
    }
    ThreadBody* const body = std::exchange(worker.body, nullptr);
    const uint64_t run = worker.started;
    lock.unlock();
    worker.running.store(run, std::memory_order_relaxed);
    body->run();
    delete body;
    worker.running.store(0, std::memory_order_relaxed);
    // A thread that forked in its body goes on alone in the child, where the
    // reservoir it belonged to is the parent's.
    if (gReservoir.load(std::memory_order_relaxed) != worker.home) return;
    // Parked before its handle hears of the end, so that a start that
    // follows the join finds it.
    const bool parked = worker.home->park(worker);
    lock.lock();
    worker.finished = run;
    worker.done.notify_all();
    if (!parked) {
      lock.unlock();
      worker.home->keep(worker);
      return;
    }
  }
}

void runWorker(Worker* worker) noexcept {
  prepareRuntimeThread();
  worker->thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  {
    const std::lock_guard lock(worker->mutex);
    worker->prepared = true;
  }
  worker->done.notify_all();
  serve(*worker);
}

// Left behind by forks; written only by the fork handler of a child.
Reservoir* gLeftBehind = nullptr;

}  // namespace

RuntimeThread RuntimeThread::start(std::unique_ptr<ThreadBody> body) {
  Reservoir& reservoir = currentReservoir();
  const auto handOver = [&body](Worker& worker) noexcept {
    uint64_t run = 0;
    {
      const std::lock_guard lock(worker.mutex);
      worker.body = body.release();
      run = ++worker.started;
    }
    worker.wake.notify_one();
    return RuntimeThread(&worker, run);
  };
  if (Worker* const parked = reservoir.takeParked()) return handOver(*parked);

  Worker* worker = reservoir.takeSpare();
  if (worker == nullptr) worker = new Worker(&reservoir);
  if (worker->os.joinable()) worker->os.join();
  {
    const std::lock_guard lock(worker->mutex);
    worker->prepared = false;
    worker->dismissed = false;
  }
  try {
    worker->os = std::thread(runWorker, worker);
  } catch (...) {
    reservoir.keep(*worker);
    throw;
  }
  RuntimeThread thread = handOver(*worker);
  std::unique_lock lock(worker->mutex);
  worker->done.wait(lock, [worker] { return worker->prepared; });
  return thread;
}

void RuntimeThread::join() noexcept {
  if (worker_ == nullptr) return;
  assert(!runsOnCallingThread() && "a runtime thread's body joins its own handle");
  {
    std::unique_lock lock(worker_->mutex);
    worker_->done.wait(lock, [this] { return worker_->finished >= run_; });
  }
  worker_ = nullptr;
  run_ = 0;
}

bool RuntimeThread::runsOnCallingThread() const noexcept {
  return worker_ != nullptr && worker_->thread.load(std::memory_order_relaxed) == std::this_thread::get_id() &&
         worker_->running.load(std::memory_order_relaxed) == run_;
}

size_t endParkedRuntimeThreads() noexcept {
  Reservoir* const reservoir = gReservoir.load(std::memory_order_acquire);
  if (reservoir == nullptr) return 0;
  size_t ended = 0;
  Worker* worker = reservoir->takeAllParked();
  while (worker != nullptr) {
    Worker* const next = worker->next;
    {
      const std::lock_guard lock(worker->mutex);
      worker->dismissed = true;
    }
    worker->wake.notify_one();
    worker->os.join();
    reservoir->keep(*worker);
    ++ended;
    worker = next;
  }
  return ended;
}

void forgetRuntimeThreadsInChild() noexcept {
  Reservoir* const inherited = gReservoir.exchange(nullptr, std::memory_order_relaxed);
  if (inherited == nullptr) return;
  inherited->inherited = gLeftBehind;
  gLeftBehind = inherited;
}

}  // namespace vantorel
