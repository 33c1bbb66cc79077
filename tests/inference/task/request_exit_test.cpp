// A request whose own code throws after its chunks are queued (the test hook
// stands for a conversion that runs out of memory): in every request kind
// that queues tasks the exception, or the failed job, leaves only once every
// queued task has ended, and every buffer is back in the pool. Before, the
// tasks ran on after the call, on the request's freed memory.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "npu_only_fixture.h"

namespace sched_test {
namespace {

using namespace std::chrono_literals;

// Calls of the hook left before it throws: the chunk of the last one is queued.
std::atomic<int> gChunksBeforeThrow{0};

void throwAfterChunks() {
  if (gChunksBeforeThrow.fetch_sub(1) == 1) throw std::runtime_error("injected after the chunks were queued");
}

// Throws from the hook after `chunks` chunks while set.
class ThrowAfterChunks {
 public:
  explicit ThrowAfterChunks(int chunks) {
    gChunksBeforeThrow = chunks;
    setChunkQueuedHookForTesting(throwAfterChunks);
  }
  ~ThrowAfterChunks() { setChunkQueuedHookForTesting(nullptr); }
  ThrowAfterChunks(const ThrowAfterChunks&) = delete;
  ThrowAfterChunks& operator=(const ThrowAfterChunks&) = delete;
};

// How one request kind ends when its code throws: the status it reports, or
// its exception (reported as InternalError).
using RequestKind = std::function<StatusCode(ModelImpl&)>;

StatusCode caught(const std::function<StatusCode()>& request) {
  try {
    return request();
  } catch (const std::runtime_error&) {
    return StatusCode::InternalError;
  }
}

// The NPU-only run with its InferInfo on the heap, freed as the exception
// leaves: a task that outlived the call would read freed memory.
StatusCode npuOnlyRun(ModelImpl& model) {
  return caught([&] {
    const tessar::Tensor input = sampleInput(3, 1);
    StatusCode status = StatusCode::InternalError;
    auto info = std::make_unique<InferInfo>(model.mNPUOpDescs[0].acquireInferInfo({input.shape}, false, 0u, status));
    if (status != StatusCode::OK) return status;
    return runWith(model, input, *info).status;
  });
}

StatusCode syncFrontEnd(ModelImpl& model) {
  return caught([&] {
    std::vector<float> input(3 * 48, 1.0f);
    std::vector<NDArray<float>> outputs;
    return model.infer({NDArray<float>(input.data(), {3, 4, 4, 3})}, outputs, MemoryFormat::HWC, 0, {});
  });
}

StatusCode buffersIntoBuffers(ModelImpl& model) {
  auto inputs = model.acquireInputBuffers(0, 3, {});
  auto outputs = model.acquireOutputBuffers(0, 3, {});
  const StatusCode status = caught([&] { return model.inferBuffer(inputs, outputs, {}, 0); });
  model.releaseBuffers(inputs);
  model.releaseBuffers(outputs);
  return status;
}

StatusCode buffersToFloat(ModelImpl& model) {
  auto inputs = model.acquireInputBuffers(0, 3, {});
  std::vector<NDArray<float>> outputs;
  const StatusCode status = caught([&] { return model.inferBufferToFloat(inputs, outputs, {}, 0); });
  model.releaseBuffers(inputs);
  return status;
}

// The pipeline turns the exception into the job's failure.
StatusCode asyncPipeline(ModelImpl& model) {
  std::vector<float> input(48, 1.0f);
  StatusCode status = StatusCode::InternalError;
  Future<float> future =
      model.inferAsync<float>(std::vector<NDArray<float>>{NDArray<float>(input.data(), {4, 4, 3})},
                              MemoryFormat::HWC, status);
  if (status != StatusCode::OK) return status;
  future.get(status);
  return status;
}

TEST(RequestExit, TasksEndBeforeARequestThatThrowsLeaves) {
  struct Row {
    const char* what;
    RequestKind request;
    // Chunks queued before the hook throws.
    int chunks;
  };
  const Row rows[] = {
      {"NPU-only run", npuOnlyRun, 2},
      {"synchronous front-end", syncFrontEnd, 2},
      {"buffers into buffers", buffersIntoBuffers, 2},
      {"buffers to float", buffersToFloat, 3},
      {"asynchronous pipeline", asyncPipeline, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ModelConfig config = singleOnLocalCores();
    config.setAsyncPipelineEnabled(true);
    LaunchedModel fixture(writer::MulticoreOptions{}, config);
    ASSERT_EQ(fixture.status, StatusCode::OK);
    ModelImpl& model = fixture.model();
    // Another process holds every core: the queued tasks wait for one while
    // the request unwinds, and end only after the cores come free.
    for (const CoreId& id : localCores()) fixture.device().holdOutside(id);
    std::atomic<bool> released{false};
    std::thread holder([&] {
      std::this_thread::sleep_for(300ms);
      released = true;
      for (const CoreId& id : localCores()) fixture.device().releaseOutside(id);
    });
    StatusCode status = StatusCode::OK;
    {
      const ThrowAfterChunks hook(row.chunks);
      status = row.request(model);
    }
    EXPECT_TRUE(released) << "the request left while its tasks still waited for a core";
    holder.join();
    EXPECT_NE(status, StatusCode::OK);
    fixture.expectClean();
    // The model is none the worse for it.
    EXPECT_EQ(infer(model, 2, 1).status, StatusCode::OK);
    fixture.expectClean();
  }
}

}  // namespace
}  // namespace sched_test
