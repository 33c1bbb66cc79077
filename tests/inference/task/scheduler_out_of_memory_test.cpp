// The task path's own threads when memory runs out: from the moment a
// request's first chunk is queued, every allocation of every thread fails
// (the dispatcher's, the slot thread's, the workers' and the watchdogs'
// among them) until the request has returned. The request ends with its
// outputs or with BadAlloc, the threads go on, and the core, the slots and
// the buffers it held are given back: the next requests are right.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "../request/resident_fixture.h"
#include "nq_test/log_capture.h"
#include "wall_once_queued.h"

namespace resident_test {
namespace {

TEST(SchedulerOutOfMemory, ARequestWhoseTasksFindNoMemoryFailsAndTheThreadsGoOn) {
  const struct {
    const char* threads;
    DeviceKind device;
  } cases[] = {
      // Dispatcher and workers; each chunk's core is locked by its worker.
      {"dispatcher and workers", DeviceKind::OrvixRb},
      // A quendal device's model takes activation slots: the slot thread too,
      // and the inputs go up before the core is locked.
      {"dispatcher, slot thread and workers", DeviceKind::QuendalRb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threads);
    ResidentModel fixture(c.device);
    ASSERT_EQ(fixture.status, StatusCode::OK);
    const size_t launchBuffers = fixture.model().mMemoryPool.buffersInUse();
    std::vector<uint8_t> values;
    for (uint32_t sample = 1; sample <= 4; ++sample) {
      const std::vector<uint8_t> one = fixture.pattern(sample);
      values.insert(values.end(), one.begin(), one.end());
    }
    const RunRequest request = hostArrayRequest(fixture.target(), values);
    const std::vector<float> expected = plusCore0(values);
    bool reached = true;
    size_t failures = 0;
    for (size_t passed = 0; reached; ++passed) {
      SCOPED_TRACE(passed);
      StatusCode status = StatusCode::InternalError;
      std::vector<float> outputs;
      {
        nq_test::LogCapture quiet(spdlog::level::off);
        sched_test::WallOnceQueued wall(passed);
        outputs = request(
            [&](const Calls& calls) {
              const StatusCode ran = calls();
              reached = wall.lift();
              return ran;
            },
            status);
      }
      if (status == StatusCode::OK) {
        EXPECT_EQ(outputs, expected);
      } else {
        ASSERT_EQ(status, StatusCode::BadAlloc) << statusCodeToString(status);
        ++failures;
      }
      ASSERT_EQ(fixture.model().mMemoryPool.buffersInUse(), launchBuffers);
      ASSERT_EQ(fixture.device().lockedCores(), 0u);
      // The threads are there for the next requests.
      for (int next = 0; next < 2; ++next) {
        StatusCode after = StatusCode::InternalError;
        ASSERT_EQ(request(direct, after), expected);
        ASSERT_EQ(after, StatusCode::OK);
      }
    }
    EXPECT_GT(failures, 0u);
    fixture.expectClean();
  }
}

// The same for a fixed-address file on quendal-rb whose input lies in
// Core0's SRAM: its input goes up once the worker holds the core, and memory
// that runs out there gives the core back and fails only the request.
TEST(SchedulerOutOfMemory, ARequestWhoseInputInSramFindsNoMemoryGivesTheCoreBack) {
  sched_test::LaunchedModel fixture(sched_test::inputInSramOnQuendalRb(), ModelConfig(), DeviceKind::QuendalRb);
  ASSERT_EQ(fixture.status, StatusCode::OK);
  fixture.device().setRunHook([](const nq_test::SmallDevice::Run& run, nq_test::SmallDevice& device) {
    // The device's own work, which takes no memory of the host's.
    const nq_test::AllocationWall::Exemption exempt;
    sched_test::copyInputToOutput()(run, device);
  });
  const size_t launchBuffers = fixture.model().mMemoryPool.buffersInUse();
  // Host arrays, synchronously, into an output array made beforehand.
  const std::vector<int64_t> shape = {1, 4, 4, 3};
  std::vector<float> values(4 * 4 * 3);
  StatusCode made = StatusCode::InternalError;
  const NDArray<float> output(shape, made);
  ASSERT_EQ(made, StatusCode::OK);
  const auto request = [&](uint32_t seed) {
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((seed * 7 + i * 3) % 100);
    const std::vector<NDArray<float>> inputs{NDArray<float>(values.data(), shape)};
    std::vector<NDArray<float>> outputs{output};
    const StatusCode status = fixture.model().infer(inputs, outputs, MemoryFormat::HWC, 0, {});
    return std::make_pair(status, std::equal(values.begin(), values.end(), outputs.at(0).data()));
  };
  bool reached = true;
  size_t failures = 0;
  for (size_t passed = 0; reached; ++passed) {
    SCOPED_TRACE(passed);
    std::pair<StatusCode, bool> walled;
    {
      nq_test::LogCapture quiet(spdlog::level::off);
      sched_test::WallOnceQueued wall(passed);
      walled = request(static_cast<uint32_t>(passed));
      reached = wall.lift();
    }
    if (walled.first == StatusCode::OK) {
      EXPECT_TRUE(walled.second);
    } else {
      ASSERT_EQ(walled.first, StatusCode::BadAlloc) << statusCodeToString(walled.first);
      ++failures;
    }
    ASSERT_EQ(fixture.model().mMemoryPool.buffersInUse(), launchBuffers);
    ASSERT_EQ(fixture.device().lockedCores(), 0u);
    for (uint32_t next = 0; next < 2; ++next) {
      ASSERT_EQ(request(1000 + next), std::make_pair(StatusCode::OK, true));
    }
  }
  EXPECT_GT(failures, 0u);
  fixture.expectClean();
}

}  // namespace
}  // namespace resident_test
