// Requests from four threads on the two-slot gc model: each request's
// scenario must carry its own slot's offsets, or outputs cross.

#include <thread>

#include "gc_fixture.h"

namespace gc_test {
namespace {

class GcThreadsTest : public GcTest {};

TEST_F(GcThreadsTest, EachOutputItsOwn) {
  ModelImpl* m = model(writer::gcModel(0x70001, {1, true}));
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->mActivationManager.getNumSlots(), 2);
  constexpr int kThreads = 4, kRequests = 25;
  std::vector<std::vector<Result>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRequests; ++r) results[t].push_back(infer(*m, batchParams(1 + (t + r) % 3), t * 100 + r));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRequests; ++r) {
      SCOPED_TRACE(testing::Message() << "thread " << t << " request " << r);
      expectAdded(results[t][r], 2 * (1 + (t + r) % 3));
    }
  }
  EXPECT_TRUE(hook_->problems().empty()) << hook_->problems().front();
  expectClean(*m);
}

}  // namespace
}  // namespace gc_test
