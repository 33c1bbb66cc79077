// Device-resident data under threads: handles dropped while their
// accelerator goes, transfers against runs on the same data, dispose under
// running requests, and a run against a copy of its own output. Nothing may
// touch freed device memory.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "nq_test/counting_driver.h"
#include "nq_test/log_capture.h"
#include "resident_fixture.h"

namespace resident_test {
namespace {

// The accelerator goes while four threads drop the last handles of data
// placed on it: every block and transfer buffer is freed once, by whoever gets there.
TEST(NPUDataThreads, AcceleratorDestroyedWhileHandlesGo) {
  const hwprof::HardwareDescription hardware("orvix-rb");
  for (int round = 0; round < 20; ++round) {
    auto inner = std::make_unique<nq_test::SmallDevice>(hardware);
    auto counting = std::make_unique<nq_test::CountingDriver>(std::move(inner));
    const std::shared_ptr<nq_test::CountingDriver::Tally> tally = counting->tally();
    StatusCode status = StatusCode::InternalError;
    const DeviceConfig row = resolveDeviceConfig("orvix-rb", status);
    auto accelerator = AcceleratorImpl::createWith(row, std::move(counting), 0, status);
    ASSERT_EQ(status, StatusCode::OK);
    Designation d;
    d.layoutKind = 5;
    d.dataType = static_cast<uint8_t>(DataType::Float32);
    d.channelBlock = 1;
    d.scale.is_uniform = true;
    d.scale.scale = 1.0f;
    d.bufferInfo.original_height = d.bufferInfo.height = 2;
    d.bufferInfo.original_width = d.bufferInfo.width = 2;
    d.bufferInfo.original_channel = d.bufferInfo.channel = 3;
    std::vector<std::shared_ptr<NPUDataImpl>> held;
    for (int i = 0; i < 4; ++i) {
      held.push_back(NPUDataImpl::create({1, 2, 2, 3}, d, true, DataType::Float32, accelerator.get(), status));
      ASSERT_EQ(status, StatusCode::OK);
      // A transfer buffer too.
      auto host = NPUDataImpl::create({1, 2, 2, 3}, d, true, DataType::Float32, nullptr, status);
      ASSERT_EQ(held.back()->copyFrom(*host), StatusCode::OK);
    }
    std::barrier start(5);
    std::vector<std::thread> droppers;
    for (int i = 0; i < 4; ++i) {
      droppers.emplace_back([&, i] {
        std::shared_ptr<NPUDataImpl> mine = std::move(held[static_cast<size_t>(i)]);
        start.arrive_and_wait();
        mine.reset();
      });
    }
    {
      nq_test::LogCapture quiet;
      start.arrive_and_wait();
      accelerator.reset();
    }
    for (std::thread& t : droppers) t.join();
    EXPECT_EQ(tally->liveModelBlocks(), 0u);
    EXPECT_EQ(tally->liveHostBuffers(), 0u);
  }
}

// Two threads run requests on their data while two move that data off and
// back onto the device and copy from it: every request ends in a status, and
// no transfer or run touches freed memory.
TEST(NPUDataThreads, TransfersAgainstRunsOnTheSameData) {
  ResidentModel fixture;
  ASSERT_EQ(fixture.status, StatusCode::OK);
  const std::vector<uint8_t> values = fixture.pattern(1);
  NPUData inputs[2] = {fixture.input(values, true), fixture.input(values, true)};
  NPUData outputs[2] = {fixture.output(true), fixture.output(true)};
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  nq_test::LogCapture quiet;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < 60; ++i) {
        std::vector<NPUData> in{inputs[r]}, out{outputs[r]};
        const StatusCode status = fixture.model().inferNPUData(in, out, 0, false);
        // Data caught on the host between two placements runs as host data
        // or meets data of the other residency.
        if (status != StatusCode::OK && status != StatusCode::InternalError) ++unexpected;
      }
    });
  }
  for (int m = 0; m < 2; ++m) {
    threads.emplace_back([&, m] {
      NPUData host = fixture.output(false);
      while (!stop) {
        if (m == 0) {
          NPUDataImpl& data = implOf(inputs[0]);
          if (data.cpu() != StatusCode::OK) ++unexpected;
          if (data.launch(fixture.accelerator()) != StatusCode::OK) ++unexpected;
        } else if (implOf(host).copyFrom(implOf(outputs[1])) != StatusCode::OK) {
          ++unexpected;
        }
      }
    });
  }
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(unexpected, 0);
  EXPECT_EQ(fixture.device().counters().freedBlockTransfers, 0u);
  EXPECT_EQ(fixture.device().lockedCores(), 0u);
}

// Dispose while requests run: each ends OK or as refused, and none reaches
// the model's state after it is gone.
TEST(NPUDataThreads, DisposeUnderRunningRequests) {
  ResidentModel fixture;
  ASSERT_EQ(fixture.status, StatusCode::OK);
  const std::vector<uint8_t> values = fixture.pattern(2);
  std::atomic<int> unexpected{0};
  std::atomic<int> ran{0};
  std::vector<std::vector<NPUData>> ins, outs;
  for (int t = 0; t < 4; ++t) {
    ins.push_back({fixture.input(values, t % 2 == 0)});
    outs.push_back({fixture.output(t % 2 == 0)});
  }
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      std::vector<NPUData> in = ins[static_cast<size_t>(t)];
      std::vector<NPUData> out = outs[static_cast<size_t>(t)];
      for (int i = 0; i < 40; ++i) {
        const StatusCode status = fixture.model().inferNPUData(in, out, 0, false);
        if (status == StatusCode::OK) {
          ++ran;
        } else if (status != StatusCode::Model_NotLaunched) {
          ++unexpected;
        }
      }
    });
  }
  while (ran < 8) std::this_thread::yield();
  EXPECT_EQ(fixture.model().dispose(), StatusCode::OK);
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(unexpected, 0);
  EXPECT_EQ(fixture.device().counters().freedBlockTransfers, 0u);
}

// A run writes its output while another thread copies from that output:
// both end well and the copy holds the run's result or what was there before.
TEST(NPUDataThreads, ARunAgainstACopyOfItsOutput) {
  ResidentModel fixture;
  ASSERT_EQ(fixture.status, StatusCode::OK);
  const std::vector<uint8_t> values = fixture.pattern(3);
  std::vector<NPUData> in{fixture.input(values, true)};
  std::vector<NPUData> out{fixture.output(true)};
  const std::vector<float> expected = plusCore0(values);
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::thread copier([&] {
    NPUData host = fixture.output(false);
    while (!stop) {
      if (implOf(host).copyFrom(implOf(out[0])) != StatusCode::OK) ++unexpected;
    }
  });
  for (int i = 0; i < 50; ++i) {
    if (fixture.model().inferNPUData(in, out, 0, false) != StatusCode::OK) ++unexpected;
  }
  stop = true;
  copier.join();
  EXPECT_EQ(unexpected, 0);
  EXPECT_EQ(ResidentModel::valuesOf(out[0]), expected);
}

}  // namespace
}  // namespace resident_test
