// A request run by the GC executor while memory runs out for good from each
// allocation of any thread on (a wall): it ends OK or out of memory, and
// nothing else; no core stays locked, nothing of it is left, and the next
// request is right.

#include <limits>
#include <string>
#include <vector>

#include "gc_fixture.h"
#include "nq_test/allocation_failure.h"
#include "nq_test/point_alarm.h"

namespace gc_test {
namespace {

class GcWallTest : public GcTest {
 protected:
  void SetUp() override {
    GcTest::SetUp();
    // The card's log and its executor's work stand for the device, which takes no memory of the host.
    card_->setRequestLog(false);
    card_->setRunHook([run = hook_->cardHook()](const platform::CardRun& started, platform::CardMemory& memory) {
      const nq_test::AllocationWall::Exemption exempt;
      run(started, memory);
    });
  }
};

TEST_F(GcWallTest, ARequestEndsAloneWhereverMemoryRunsOutForGood) {
  ModelImpl* m = model(writer::gcModel(0x70001));
  ASSERT_NE(m, nullptr);
  const std::vector<float> input = sampleInput();
  const std::vector<BatchParam> params = batchParams(3);
  const std::vector<NDArray<float>> inputs{NDArray<float>(const_cast<float*>(input.data()), {1, 4, 4, 3})};
  std::vector<NDArray<float>> outputs;
  const auto request = [&] {
    outputs.clear();
    return m->infer(inputs, outputs, MemoryFormat::HWC, 0, params);
  };
  const auto right = [&] {
    if (outputs.size() != 1 || outputs[0].size() != static_cast<int64_t>(input.size())) return false;
    for (size_t i = 0; i < input.size(); ++i) {
      if (outputs[0].data()[i] != input[i] + 6) return false;
    }
    return true;
  };
  size_t count = 0;
  {
    const nq_test::AllocationWall wall(std::numeric_limits<size_t>::max());
    ASSERT_EQ(request(), StatusCode::OK);
    count = wall.requests();
  }
  ASSERT_TRUE(right());
  expectClean(*m);
  nq_test::PointAlarm alarm;
  std::vector<std::string> problems;
  size_t failed = 0;
  for (size_t k = 0; k <= count + count / 4 + 16; ++k) {
    const auto problem = [&](const std::string& what) {
      problems.push_back("k = " + std::to_string(k) + ": " + what);
    };
    alarm.arm("a request by the GC executor", k);
    StatusCode status = StatusCode::InternalError;
    bool escaped = false;
    {
      nq_test::LogCapture quiet(spdlog::level::err);
      nq_test::AllocationWall wall(k);
      try {
        status = request();
      } catch (...) {
        wall.lift();
        escaped = true;
      }
    }
    if (escaped) {
      problem("an exception left the request");
    } else if (status == StatusCode::OK) {
      if (!right()) problem("OK with wrong outputs");
    } else if (status == StatusCode::BadAlloc || status == StatusCode::Driver_FailedToAllocateHostMemory ||
               status == StatusCode::Driver_FailedToAllocateModelMemory) {
      ++failed;
    } else {
      problem("ended with " + statusCodeToString(status));
    }
    if (!card_->grants().empty()) problem("cores still locked");
    if (card_->allocations() != afterLaunch_.first || m->mMemoryPool.buffersInUse() != afterLaunch_.second) {
      problem("memory of the request still held");
    }
    if (request() != StatusCode::OK || !right()) problem("the next request is not right");
    alarm.disarm();
  }
  EXPECT_GT(failed, 0u);
  EXPECT_EQ(problems, std::vector<std::string>{});
}

}  // namespace
}  // namespace gc_test
