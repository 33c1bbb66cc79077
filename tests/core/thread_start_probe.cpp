// Module of the thread-start test, loaded by thread_start_host (a C program,
// see there): a thread throws its first C++ exception, or writes its first
// log line, while every heap request fails. Each case returns the host's exit
// status: 0 when the thread caught its exception and the case ended as it
// should.

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "core/runtime_thread.h"
#include "inference/async/elements.h"
#include "inference/async/job_manager.h"
#include "nqruntime/future.h"
#include "nqruntime/model.h"
#include "nqruntime/model_config.h"
#include "nqruntime/ndarray.h"

namespace {

using namespace vantorel;

// The host's heap wall (nq_test/heap_wall.h), found in the host at run time:
// it refuses every heap request after the next `passed`.
void refuseHeap(bool refuse, size_t passed = 0) {
  static const auto raise = reinterpret_cast<void (*)(size_t)>(dlsym(RTLD_DEFAULT, "nq_heap_wall_raise"));
  static const auto lift = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "nq_heap_wall_lift"));
  if (refuse) {
    raise(passed);
  } else {
    lift();
  }
}

void spinUntil(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::yield();
}

// The body of the thread: it throws once `go` is set, and says when it caught.
struct Thrower {
  std::atomic<bool> ready{false};
  std::atomic<bool> go{false};
  std::atomic<bool> caught{false};

  void operator()() {
    ready = true;
    spinUntil(go);
    try {
      throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
      caught = true;
    }
  }
};

// A thread of its own (std::thread, or the runtime's start) throwing while
// the heap is refused: from the moment the thread is running, or (`atOnce`)
// from the moment its start returns, whenever the thread gets to run.
template <typename Start>
int throwOnThread(Start start, bool atOnce = false) {
  Thrower thrower;
  auto thread = start([&thrower] { thrower(); });
  if (!atOnce) spinUntil(thrower.ready);
  refuseHeap(true);
  thrower.go = true;
  spinUntil(thrower.caught);
  refuseHeap(false);
  thread.join();
  return 0;
}

// A start with memory for its body alone, once an earlier thread of the
// runtime has ended: the body runs, and throws, on the thread that one left.
int throwOnParkedThread() {
  startRuntimeThread([] {}).join();
  Thrower thrower;
  thrower.go = true;
  refuseHeap(true, 1);
  RuntimeThread thread;
  try {
    thread = startRuntimeThread([&thrower] { thrower(); });
  } catch (const std::bad_alloc&) {
    refuseHeap(false);
    return 7;
  }
  spinUntil(thrower.caught);
  refuseHeap(false);
  return 0;
}

// The element after a pipeline queue: it throws once `go` is set.
class ThrowingElement : public PipelineElement {
 public:
  ThrowingElement() : PipelineElement("throwing") {}
  void chain(PipelineJob&) override {
    ready = true;
    spinUntil(go);
    throw std::bad_alloc();
  }
  std::atomic<bool> ready{false};
  std::atomic<bool> go{false};
};

// A pipeline queue's thread: the exception fails the job (BadAlloc), and the thread goes on.
int throwOnPipelineThread() {
  auto manager = std::make_shared<AsyncInferJobManager>();
  int jobId = -1;
  if (manager->submit(jobId) != StatusCode::OK) return 3;
  ThrowingElement thrower;
  QueueElement queue("queue", manager.get());
  PipelineElement::link(&queue, &thrower);
  PipelineJob job(jobId, StatusCode::OK);
  queue.chain(job);
  spinUntil(thrower.ready);
  refuseHeap(true);
  thrower.go = true;
  // A failed job's result is taken without allocating.
  std::vector<tessar::Tensor> outputs;
  const StatusCode result = manager->getOutput(jobId, outputs, 60'000);
  refuseHeap(false);
  queue.close();
  return result == StatusCode::BadAlloc ? 0 : 4;
}

// A thread the application starts: it enters the runtime once (a cheap call
// that neither logs nor throws), then, with the heap refused, makes a call
// that fails with an error line and one whose failure comes back as an
// exception. Both fail alone.
int applicationThread() {
  int result = 5;
  std::thread application([&result] {
    StatusCode status = StatusCode::InternalError;
    NDArray<float> entry({2, 2}, status);
    if (status != StatusCode::OK) return;
    refuseHeap(true);
    Future<float> spent;
    spent.get(status);
    bool caught = false;
    try {
      Model::create("/nonexistent/model.zft", status);
    } catch (const std::bad_alloc&) {
      caught = true;
    }
    refuseHeap(false);
    result = status == StatusCode::Future_NotValid && caught ? 0 : 6;
  });
  application.join();
  return result;
}

// The same for a thread whose only calls are of a model's configuration:
// its entry is a configuration made, its error line a value refused.
int configuringThread() {
  int result = 5;
  std::thread application([&result] {
    ModelConfig config;
    refuseHeap(true);
    const bool taken = config.setSingleCoreMode(0);
    refuseHeap(false);
    result = taken ? 6 : 0;
  });
  application.join();
  return result;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int nq_thread_start_case(const char* name) {
  // The host's own thread: its exception state is set up here, while the heap gives.
  try {
    throw 0;
  } catch (int) {
  }
  if (std::strcmp(name, "plain") == 0) {
    return throwOnThread([](auto body) { return std::thread(std::move(body)); });
  }
  if (std::strcmp(name, "runtime") == 0) {
    return throwOnThread([](auto body) { return startRuntimeThread(std::move(body)); });
  }
  if (std::strcmp(name, "started") == 0) {
    return throwOnThread([](auto body) { return startRuntimeThread(std::move(body)); }, true);
  }
  if (std::strcmp(name, "parked") == 0) return throwOnParkedThread();
  if (std::strcmp(name, "pipeline") == 0) return throwOnPipelineThread();
  if (std::strcmp(name, "application") == 0) return applicationThread();
  if (std::strcmp(name, "configuring") == 0) return configuringThread();
  return 2;
}
