#pragma once

// Giving up the interpreter lock around calls that may block, and taking it
// back safely while the interpreter exits.
//
// Once the interpreter finalizes, CPython ends every other thread that asks
// for the lock back, by a forced unwind of its stack (pthread_exit). Through
// a destructor (noexcept) that aborts the process; through a binding it runs
// destructors that drop Python objects without the lock, beside the thread
// that finalizes. Such a thread therefore stays where it asked, asleep until
// the process ends: its stack and what it references are never unwound. It
// must hold nothing that others wait for, since the finalizing thread may
// run code that waits for it: a future's turn that it held meanwhile is
// given back before it falls asleep.

#include <Python.h>
#include <cxxabi.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace vantorel::python {

// Gives up the interpreter lock for its lifetime; the thread must hold it.
class GilReleased {
 public:
  GilReleased() : GilReleased(nullptr) {}
  // `heldTurn`, when given, is a lock the thread holds meanwhile: the
  // interpreter ending the thread gives it back.
  explicit GilReleased(std::unique_lock<std::timed_mutex>* heldTurn)
      : state_(PyEval_SaveThread()), heldTurn_(heldTurn) {}
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

  // Returns with the lock taken back, or never when the interpreter ends
  // this thread.
  ~GilReleased() {
    try {
      PyEval_RestoreThread(state_);
    } catch (abi::__forced_unwind&) {
      // The frame that owns the turn is never unwound, so it never unlocks
      // it a second time.
      if (heldTurn_ != nullptr && heldTurn_->owns_lock()) heldTurn_->unlock();
      // Rethrowing ends the thread through the frames above; leaving the
      // handler any other way aborts. So the handler is never left.
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }

 private:
  PyThreadState* state_;
  std::unique_lock<std::timed_mutex>* heldTurn_;
};

// Runs `body` without the interpreter lock, for calls that may block on the
// device or on other threads (creation, launch, dispose, requests, buffers).
// A model keeps its own dispose from freeing what calls of other threads
// still use, so nothing here needs a lock of its own.
template <typename Body>
auto withoutGil(Body body) -> decltype(body()) {
  const GilReleased released;
  return body();
}

// The same for a thread that holds `turn` meanwhile, or takes it in `body`.
template <typename Body>
auto withoutGil(std::unique_lock<std::timed_mutex>& turn, Body body) -> decltype(body()) {
  const GilReleased released(&turn);
  return body();
}

}  // namespace vantorel::python
