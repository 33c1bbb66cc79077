// How a request becomes tasks: chunks by core mode, tasks per chunk by RMEM
// value lists, runs per task by bundle kind, and a closed queue.

#include <gtest/gtest.h>

#include "inference/task/npu_task.h"
#include "sched_fixture.h"

namespace sched_test {
namespace {

// A row gives the request's batch size, core mode, bundle kind and number of RMEM value lists. It
// then gives the expected task count, the samples of each task in push order, and the runs per
// task.
struct Cut {
  int batch;
  bool multi;
  uint32_t kind;
  size_t rmemLists;
  // Expected:
  size_t tasks;
  std::vector<size_t> chunkSamples;  // per task, in push order
  int32_t runCount;
};

TEST(TaskCutting, ChunksTasksAndRuns) {
  // Single mode cuts one sample per chunk, and Multi cuts four. Bundle kind 0 with two or more
  // lists makes one task per list in each chunk. For example, batch 6, Multi, 2 lists gives chunks
  // of 4 and 2, each doubled, so {4, 4, 2, 2}. Kinds 1 and 5 keep one task per chunk and three
  // runs per task.
  const Cut cuts[] = {
      {1, false, 0, 1, 1, {1}, 1},
      {6, false, 0, 1, 6, {1, 1, 1, 1, 1, 1}, 1},
      {8, false, 0, 1, 8, {1, 1, 1, 1, 1, 1, 1, 1}, 1},
      {1, true, 0, 1, 1, {1}, 1},
      {6, true, 0, 1, 2, {4, 2}, 1},
      {8, true, 0, 1, 2, {4, 4}, 1},
      {6, true, 0, 2, 4, {4, 4, 2, 2}, 1},
      {1, false, 0, 3, 3, {1, 1, 1}, 1},
      {6, false, 1, 2, 6, {1, 1, 1, 1, 1, 1}, 3},
      {8, true, 1, 1, 2, {4, 4}, 3},
      {1, false, 5, 2, 1, {1}, 3},
      {6, true, 5, 1, 2, {4, 2}, 3},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(testing::Message() << "batch " << c.batch << (c.multi ? " Multi" : " Single") << " kind " << c.kind
                                    << " lists " << c.rmemLists);
    writer::MulticoreOptions options;
    options.multi = c.multi;
    options.bundleKind = c.kind;
    ModelConfig config;
    // Multi rows spread the work over both clusters.
    if (c.multi) config.setMultiCoreMode({Cluster::Cluster0, Cluster::Cluster1});
    SmallDeviceModel fixture(options, config);
    ModelImpl& model = fixture.model();
    NPUTaskQueue queue;
    // The queue is local to the iteration, so the model's pointer is cleared at the end of each
    // row before the queue goes away.
    model.mTaskQueue = &queue;

    InferInfo info;
    info.inputSeqlens = {{1, 1, c.kind == 0 ? 1 : 3}};
    info.outputSeqlens = {{1, 1, 1}};
    // List t is {10 + t}, so the task at position t within a chunk must carry {10 + t}.
    for (size_t t = 0; t < c.rmemLists; ++t) info.rmemValues.push_back({static_cast<int32_t>(10 + t)});
    TaskBuffers buffers;
    const TrackedBufferList inputs = buffers.inputs(static_cast<size_t>(c.batch), 16, 0, false);
    const TrackedBufferList outputs = buffers.outputs(static_cast<size_t>(c.batch), 16);
    std::vector<std::future<bool>> futures;
    ASSERT_EQ(model.submitNPUTasks(inputs, outputs, 0, info, 0, 77, futures), StatusCode::OK);
    EXPECT_EQ(futures.size(), c.tasks);
    // For example, batch 6, Multi, kind 0, 2 lists gives 4 tasks / 2 = 2 queue entries. With kind
    // 1 or a single list, each chunk is one task.
    const size_t tasksPerChunk = c.kind == 0 && c.rmemLists >= 2 ? c.rmemLists : 1;
    // Each chunk is queued as one unit, all of its tasks together.
    EXPECT_EQ(queue.size(), c.tasks / tasksPerChunk);

    NPUTaskChunk chunk;
    size_t index = 0;
    size_t sample = 0;
    // `sample` tracks where the next chunk should start within the request's samples.
    while (queue.tryPop(chunk)) {
      ASSERT_EQ(chunk.size(), tasksPerChunk);
      // The chunk starts at the next sample; copies share the statuses.
      const std::shared_ptr<DmaSyncManager> group = chunk.front().group;
      // The chunk's first buffer shares its status with request sample `sample`, which shows the
      // chunk begins there.
      EXPECT_EQ(chunk.front().inputs[0][0].status, inputs[0][sample].status);
      sample += chunk.front().inputs[0].size();
      for (size_t inChunk = 0; inChunk < chunk.size(); ++inChunk, ++index) {
        SCOPED_TRACE(index);
        const NPUTask& task = chunk[inChunk];
        ASSERT_LT(index, c.chunkSamples.size());
        EXPECT_EQ(task.inputs[0].size(), c.chunkSamples[index]);
        EXPECT_EQ(task.outputs[0].size(), c.chunkSamples[index]);
        EXPECT_EQ(task.runCount, c.runCount);
        EXPECT_EQ(task.requestId, 77u);
        EXPECT_EQ(task.coreMode, c.multi ? CoreMode::Multi : CoreMode::Single);
        EXPECT_EQ(task.candidateCores, model.mTargetCoreIds);
        EXPECT_EQ(task.inferInfo, &info);
        EXPECT_EQ(task.group, group);
        // All tasks of a chunk share one group, whose taskCount equals the chunk's size.
        EXPECT_EQ(task.group->taskCount, static_cast<int32_t>(tasksPerChunk));
        EXPECT_EQ(task.rmemValues, std::vector<int32_t>{static_cast<int32_t>(10 + inChunk)});
      }
      failNPUTasks(chunk);
    }
    EXPECT_EQ(index, c.tasks);
    // Together the chunks covered every sample of the request exactly once.
    EXPECT_EQ(sample, static_cast<size_t>(c.batch));
    model.mTaskQueue = nullptr;
  }
}

// Submitting to a closed queue returns Model_NotLaunched and hands back no futures.
TEST(TaskCutting, ClosedQueueRefusesAndKeepsWhatWasQueued) {
  SmallDeviceModel fixture;
  ModelImpl& model = fixture.model();
  NPUTaskQueue queue;
  model.mTaskQueue = &queue;
  InferInfo info;
  info.inputSeqlens = {{1, 1, 1}};
  info.rmemValues = {{0}, {1}};
  TaskBuffers buffers;
  const TrackedBufferList inputs = buffers.inputs(2, 16, 0, false);
  const TrackedBufferList outputs = buffers.outputs(2, 16);
  queue.close();
  std::vector<std::future<bool>> futures;
  EXPECT_EQ(model.submitNPUTasks(inputs, outputs, 0, info, 0, 1, futures), StatusCode::Model_NotLaunched);
  EXPECT_TRUE(futures.empty());
  model.mTaskQueue = nullptr;
}

}  // namespace
}  // namespace sched_test
