// Models created and destroyed on several threads at once, with the graph dump on.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "model_fixture.h"

namespace model_test {
namespace {

using ModelThreadsTest = ModelTest;

TEST_F(ModelThreadsTest, ConcurrentCreationsWithTheGraphDump) {
  constexpr int kThreads = 8;
  constexpr int kModelsPerThread = 20;
  // Written once. All threads create models from this same file.
  const std::string path = write(writer::describedModel(0x60000));
  const std::string dot = (dir_ / "graph.dot").string();
  // The environment is set before any thread starts.
  nq_test::ScopedEnv dump("NQRUNTIME_DEV_DUMP_GRAPH", dot);
  {
    // A first creation on this thread alone writes the graph file. Its text becomes the expected
    // content for every later write.
    StatusCode status = StatusCode::InternalError;
    ASSERT_NE(ModelImpl::create(path, ModelConfig(), status), nullptr);
  }
  std::stringstream expected;
  expected << std::ifstream(dot).rdbuf();
  // Guards against an empty or missing dump making every comparison below trivially equal.
  ASSERT_NE(expected.str().find("digraph network {"), std::string::npos);

  std::vector<std::vector<uint32_t>> numbers(kThreads);
  std::vector<int> failures(kThreads, 0);
  // A reader meanwhile sees the whole graph each time, never a file being written.
  std::atomic<bool> done{false};
  // Touched only by the reader thread and read after it is joined, so it needs no atomic.
  int partialReads = 0;
  std::thread reader([&] {
    while (!done.load()) {
      std::stringstream seen;
      seen << std::ifstream(dot).rdbuf();
      // A missing file reads as empty text and also counts as a partial read.
      if (seen.str() != expected.str()) ++partialReads;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own numbers[t] and failures[t], so the vectors need no lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kModelsPerThread; ++i) {
        StatusCode status = StatusCode::InternalError;
        std::unique_ptr<ModelImpl> model = ModelImpl::create(path, ModelConfig(), status);
        if (!model || status != StatusCode::OK) {
          ++failures[t];
          continue;
        }
        numbers[t].push_back(model->mModelId);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Set only after every creating thread has joined, so the reader covers the whole run.
  done = true;
  reader.join();
  EXPECT_EQ(partialReads, 0);

  std::set<uint32_t> distinct;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0);
    distinct.insert(numbers[t].begin(), numbers[t].end());
  }
  // All 8 * 20 = 160 creations must receive distinct mModelId values.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kModelsPerThread));
  std::stringstream graph;
  graph << std::ifstream(dot).rdbuf();
  EXPECT_EQ(graph.str(), expected.str());
  // No file ending in .tmp may remain in the directory after the run.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

}  // namespace
}  // namespace model_test
