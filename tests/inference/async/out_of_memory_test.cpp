// Asynchronous requests when memory runs out, from the call on or from the
// moment the pipeline has queued the job's task, in every thread (the
// caller's, the pipeline's, the task path's) until the results are taken: a
// submission that finds no memory returns BadAlloc and leaves no job behind;
// a job that finds none fails, its future gives BadAlloc; nothing of either
// is left (no entry in the job manager, no buffer, no core) and the next
// request is right. And the same in a process whose address space runs out.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "../request/resident_fixture.h"
#include "../task/wall_once_queued.h"
#include "inference/async/pipeline.h"
#include "nq_test/address_space_limit.h"
#include "nq_test/log_capture.h"
#include "nq_test/sanitized.h"

namespace resident_test {
namespace {

ModelConfig withPipeline() {
  ModelConfig config = onCore0();
  config.setAsyncPipelineEnabled(true);
  return config;
}

// What `count` requests on one input came to. Made before memory runs out:
// a round only moves what the runtime gives into its places.
struct Round {
  explicit Round(size_t count)
      : submitted(count, StatusCode::InternalError), taken(count, StatusCode::InternalError), arrays(count) {
    futures.reserve(count);
  }
  std::vector<StatusCode> submitted;
  std::vector<StatusCode> taken;
  std::vector<std::vector<NDArray<float>>> arrays;
  std::vector<Future<float>> futures;

  std::vector<float> outputs(size_t i) const { return floatsOf(arrays[i]); }
};

// Submits the round's requests, then looks whether each has finished and
// takes its result, in order.
void submitAndTake(ModelImpl& model, const std::vector<NDArray<uint8_t>>& inputs, Round& round) {
  for (size_t i = 0; i < round.submitted.size(); ++i) {
    round.futures.push_back(model.inferAsync<float, uint8_t>(inputs, MemoryFormat::HWC, round.submitted[i]));
  }
  for (size_t i = 0; i < round.submitted.size(); ++i) {
    if (round.submitted[i] != StatusCode::OK) continue;
    round.futures[i].waitFor(0);
    round.arrays[i] = round.futures[i].get(round.taken[i]);
  }
}

// One item of the fixture's first pattern, and a request's inputs over it.
struct OneItem {
  explicit OneItem(ResidentModel& fixture) : values(fixture.pattern(1)) {
    std::vector<int64_t> shape = fixture.shape();
    shape.erase(shape.begin());
    inputs.emplace_back(values.data(), shape);
  }
  OneItem(const OneItem&) = delete;
  OneItem& operator=(const OneItem&) = delete;

  std::vector<uint8_t> values;
  std::vector<NDArray<uint8_t>> inputs;
};

bool managerEmpty(ModelImpl& model) {
  const AsyncInferJobManager::Sizes sizes = model.mAsyncPipeline->jobManager()->sizes();
  return sizes.promises == 0 && sizes.futures == 0 && sizes.outputs == 0 && sizes.refused == 0 && sizes.claims == 0;
}

TEST(AsyncOutOfMemory, ARequestWithoutMemoryFailsWithBadAllocAndLeavesNothing) {
  enum class From { Call, TaskQueued };
  const struct {
    const char* name;
    From from;
    size_t requests;
  } cases[] = {
      {"memory out from the call on", From::Call, 1},
      {"memory out once the task is queued", From::TaskQueued, 1},
      // Jobs wait in the pipeline's queues, and are made ready there, while others run.
      {"four requests in flight", From::Call, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentModel fixture(DeviceKind::OrvixRb, {}, withPipeline());
    ASSERT_EQ(fixture.status, StatusCode::OK);
    ModelImpl& model = fixture.model();
    const size_t launchBuffers = model.mMemoryPool.buffersInUse();
    const OneItem item(fixture);
    const std::vector<float> expected = plusCore0(item.values);
    bool reached = true;
    size_t refused = 0, failed = 0;
    for (size_t passed = 0; reached; ++passed) {
      SCOPED_TRACE(passed);
      Round round(c.requests);
      {
        nq_test::LogCapture quiet(spdlog::level::off);
        if (c.from == From::Call) {
          nq_test::AllocationWall wall(passed);
          submitAndTake(model, item.inputs, round);
          wall.lift();
          reached = wall.reached();
        } else {
          sched_test::WallOnceQueued wall(passed);
          submitAndTake(model, item.inputs, round);
          reached = wall.lift();
        }
        round.futures.clear();
      }
      for (size_t i = 0; i < c.requests; ++i) {
        if (round.submitted[i] != StatusCode::OK) {
          ASSERT_EQ(round.submitted[i], StatusCode::BadAlloc) << statusCodeToString(round.submitted[i]);
          ++refused;
        } else if (round.taken[i] != StatusCode::OK) {
          ASSERT_EQ(round.taken[i], StatusCode::BadAlloc) << statusCodeToString(round.taken[i]);
          ++failed;
        } else {
          EXPECT_EQ(round.outputs(i), expected);
        }
      }
      ASSERT_TRUE(managerEmpty(model));
      ASSERT_EQ(model.mMemoryPool.buffersInUse(), launchBuffers);
      ASSERT_EQ(fixture.device().lockedCores(), 0u);
      Round next(1);
      submitAndTake(model, item.inputs, next);
      ASSERT_EQ(next.taken[0], StatusCode::OK);
      ASSERT_EQ(next.outputs(0), expected);
    }
    if (c.from == From::Call) {
      EXPECT_GT(refused, 0u);
    }
    EXPECT_GT(failed, 0u);
    fixture.expectClean();
  }
}

// A job that ran right, whose outputs get() finds no memory to hand over:
// the future keeps them, and the same get() hands them over once memory is
// back; a future dropped then waits for nothing.
TEST(AsyncOutOfMemory, AGetWithoutMemoryForTheOutputsKeepsThemForTheNextGet) {
  ResidentModel fixture(DeviceKind::OrvixRb, {}, withPipeline());
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  const OneItem item(fixture);
  const std::vector<float> expected = plusCore0(item.values);
  enum class Then { GetAgain, Drop };
  for (const Then then : {Then::GetAgain, Then::Drop}) {
    SCOPED_TRACE(then == Then::GetAgain ? "then got again" : "then dropped");
    bool reached = true;
    size_t kept = 0;
    for (size_t passed = 0; reached; ++passed) {
      SCOPED_TRACE(passed);
      StatusCode status = StatusCode::InternalError;
      std::optional<Future<float>> future(model.inferAsync<float, uint8_t>(item.inputs, MemoryFormat::HWC, status));
      ASSERT_EQ(status, StatusCode::OK);
      ASSERT_TRUE(future->waitFor(60'000));
      std::vector<NDArray<float>> outputs;
      {
        nq_test::LogCapture quiet(spdlog::level::off);
        nq_test::AllocationWall wall(passed);
        outputs = future->get(status);
        wall.lift();
        reached = wall.reached();
      }
      if (status == StatusCode::OK) {
        EXPECT_EQ(floatsOf(outputs), expected);
        continue;
      }
      ASSERT_EQ(status, StatusCode::BadAlloc) << statusCodeToString(status);
      ++kept;
      if (then == Then::GetAgain) {
        outputs = future->get(status);
        ASSERT_EQ(status, StatusCode::OK) << statusCodeToString(status);
        EXPECT_EQ(floatsOf(outputs), expected);
      } else {
        const auto start = std::chrono::steady_clock::now();
        future.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
      }
      ASSERT_TRUE(managerEmpty(model));
    }
    EXPECT_GT(kept, 0u);
  }
  fixture.expectClean();
}

// In a child whose address space leaves `headroom` bytes: many requests in
// flight, each submitted, run and taken or refused as memory allows, then
// with the limit lifted the next one is right and nothing is left. False
// (with the counts on standard error) when anything else happens.
bool requestsBeyondTheAddressSpace(uint64_t headroom) {
  ResidentModel fixture(DeviceKind::OrvixRb, extents(16, 16, 4), withPipeline());
  if (fixture.status != StatusCode::OK) return false;
  ModelImpl& model = fixture.model();
  const size_t launchBuffers = model.mMemoryPool.buffersInUse();
  const OneItem item(fixture);
  Round round(64);
  {
    nq_test::LogCapture quiet(spdlog::level::off);
    const nq_test::AddressSpaceLimit limit(headroom);
    submitAndTake(model, item.inputs, round);
    round.futures.clear();
  }
  const std::vector<float> expected = plusCore0(item.values);
  size_t ok = 0, badAlloc = 0, other = 0;
  for (size_t i = 0; i < round.submitted.size(); ++i) {
    const StatusCode status = round.submitted[i] != StatusCode::OK ? round.submitted[i] : round.taken[i];
    if (status == StatusCode::OK && round.outputs(i) == expected) {
      ++ok;
    } else if (status == StatusCode::BadAlloc) {
      ++badAlloc;
    } else {
      ++other;
    }
  }
  std::fprintf(stderr, "%llu MiB: %zu right, %zu BadAlloc, %zu else\n", static_cast<unsigned long long>(headroom >> 20),
               ok, badAlloc, other);
  Round next(1);
  submitAndTake(model, item.inputs, next);
  return other == 0 && next.taken[0] == StatusCode::OK && next.outputs(0) == expected && managerEmpty(model) &&
         model.mMemoryPool.buffersInUse() == launchBuffers && fixture.device().lockedCores() == 0;
}

// A child for each limit: what an earlier one freed is no slack for a later
// one. The sanitizers reserve terabytes of address space for their shadow
// memory, so the limit means nothing there.
TEST(AsyncOutOfMemory, RequestsBeyondTheAddressSpaceFailWithBadAllocAndLeaveNothing) {
  if (NQ_TEST_SANITIZED) GTEST_SKIP() << "an address-space limit cannot apply under the sanitizers";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const uint64_t mib : {1, 2, 3, 4, 5, 6, 8}) {
    SCOPED_TRACE(mib);
    const auto run = [&] { std::_Exit(requestsBeyondTheAddressSpace(mib << 20) ? 0 : 1); };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace resident_test
