// Conversions on many threads at once: the shared scratch pool and the
// hand-over of buffers between a producing and a consuming thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "convert/buffer_tensor_conversion.h"
#include "convert/reposition.h"
#include "npu_test_buffers.h"
#include "nq_test/designation_builder.h"

namespace {

using namespace vantorel;
using nq_convert_test::NpuBuffer;
using nq_test::DesignationBuilder;

// One conversion set-up. `in` and `out` both come from one builder, so they describe the same
// layout. `seqlens` goes to the element count and to both conversions. `channelMajor` is passed as
// the layout flag of `repositionInput` and `repositionOutput`.
struct Case {
  Designation in;
  Designation out;
  std::vector<int> seqlens;
  bool channelMajor;
};

// Layouts that each take scratch memory: channel blocks, run tables with
// padding, channel-major data, BInt16 planes.
std::vector<Case> mixedCases() {
  std::vector<Case> cases;
  // Each case takes both designations from the same builder, so the written and the read-back
  // sides always agree on the layout.
  const auto add = [&](const DesignationBuilder& b, std::vector<int> s, bool chw) {
    cases.push_back({b.input(), b.output(), std::move(s), chw});
  };
  add(DesignationBuilder(4, 6, 70)
          .kind(4)
          .npu(4, 6, 128)
          .maxChannel(70)
          .channelBlock(64)
          .type(DataType::Int8)
          .scale(20),
      {1, 1, 1}, false);
  add(DesignationBuilder(3, 5, 2)
          .kind(0)
          .npu(3, 6, 3)
          .reshaped(5, 3, 2)
          .channelBlock(64)
          .type(DataType::BInt16)
          .scale(900),
      {2, 1, 1}, true);
  add(DesignationBuilder(8, 8, 16).kind(4).npu(8, 8, 16).channelBlock(16).rowPitch(11).type(DataType::Float16),
      {1, 1, 1}, true);
  add(DesignationBuilder(2, 4, 3).kind(1).npu(2, 4, 4).runs({0, 12}, {12, 12}, {0, 16}).type(DataType::Float32),
      {1, 1, 2}, false);
  return cases;
}

// Values are ((i*7 + seed*13) % 61 − 30) * 0.125, so they run from -3.75 to 3.75 in eighths. For
// example, i=0 and seed=1 give 13−30 = −17, which is −2.125. The seed gives each case its own
// pattern.
std::vector<float> inputFor(const Case& c, size_t seed) {
  uint64_t count = 0;
  // The test calls `std::abort` rather than `ASSERT` because gtest's fatal assertions only work in
  // functions returning void, and this one returns the input.
  if (userElementCount(c.in, c.seqlens, count) != StatusCode::OK) std::abort();
  std::vector<float> x(count);
  for (size_t i = 0; i < count; ++i) x[i] = float(int((i * 7 + seed * 13) % 61) - 30) * 0.125f;
  return x;
}

// One round trip: the NPU bytes and the floats read back.
struct Result {
  std::vector<uint8_t> npu;
  std::vector<float> back;
  bool operator==(const Result&) const = default;
};

Result convert(const Case& c, const std::vector<float>& x) {
  NpuBuffer npu(c.in, c.seqlens);
  Result r;
  r.back.assign(x.size(), 0.0f);
  if (repositionInput(npu.buffer(), x.data(), c.in, c.channelMajor, c.seqlens) != StatusCode::OK ||
      repositionOutput(r.back.data(), npu.buffer(), c.out, c.channelMajor, c.seqlens) != StatusCode::OK) {
    return {};
  }
  // The NPU bytes are copied only after both steps succeed. Equality then covers both the staged
  // bytes and the floats read back.
  r.npu.assign(npu.data, npu.data + npu.size);
  return r;
}

TEST(RepositionThreads, EightThreadsThroughTheScratchPoolMatchOneThread) {
  const std::vector<Case> cases = mixedCases();
  std::vector<std::vector<float>> inputs;
  std::vector<Result> expected;
  // The reference results are made on one thread before any worker starts. The workers only read
  // `cases`, `inputs` and `expected`, so these need no lock.
  for (size_t i = 0; i < cases.size(); ++i) {
    inputs.push_back(inputFor(cases[i], i));
    expected.push_back(convert(cases[i], inputs.back()));
    ASSERT_FALSE(expected.back().npu.empty());
  }
  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Adding `t` staggers the cases, so threads run different layouts at the same moment. With
        // 4 cases, thread 5 starts on case 1 and thread 3 on case 3.
        const size_t i = size_t(t + round) % cases.size();
        if (!(convert(cases[i], inputs[i]) == expected[i])) ++mismatches[size_t(t)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
  // Once every thread has joined, all scratch buffers must be back in the pool. The free memory it
  // keeps must also be within `kScratchPoolKeepBytes`.
  EXPECT_EQ(getScratchPool().buffersInUse(), 0u);
  EXPECT_LE(getScratchPool().freeBytes(), kScratchPoolKeepBytes);
}

// A one-slot mailbox between the two threads.
template <typename T>
class Mailbox {
 public:
  // A value not yet taken is overwritten. The notify happens after the lock is released.
  void put(T value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
    }
    cv_.notify_all();
  }
  std::optional<T> take(std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    // The predicate covers a value put before the wait began, as well as spurious wake-ups. A
    // timeout gives `nullopt`.
    if (!cv_.wait_for(lock, bound, [this] { return value_.has_value(); })) return std::nullopt;
    // A moved-from optional still reports `has_value`, so it must be reset to empty the slot.
    std::optional<T> value = std::move(value_);
    value_.reset();
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// The producer publishes each round's item (or fails every seventh buffer)
// while the consumer already waits in bufferToTensor for it.
TEST(RepositionThreads, ConsumerWaitsForEachPublishedBatchItem) {
  constexpr int kRounds = 10000;
  constexpr auto kBound = std::chrono::seconds(20);
  const DesignationBuilder builder =
      DesignationBuilder(2, 3, 5).kind(4).npu(2, 3, 8).channelBlock(8).type(DataType::Float32);
  const Designation in = builder.input(), out = builder.output();
  const std::vector<int> one = {1, 1, 1};
  NpuBuffer npu(in, one);
  // Two batch items of 2*3*5 = 30 floats each, holding 0 to 59. Item 1 therefore starts at 30.
  std::vector<float> source(2 * 30);
  for (size_t i = 0; i < source.size(); ++i) source[i] = float(i);
  const tessar::Tensor tensor(source.data(), {2, 2, 3, 5}, tessar::DType::kF32);

  Mailbox<BufferWithStatus> toConsumer;
  Mailbox<StatusCode> done;
  std::vector<float> received(30);
  const tessar::Tensor result(received.data(), {1, 2, 3, 5}, tessar::DType::kF32);
  std::thread consumer([&] {
    for (int round = 0; round < kRounds; ++round) {
      // If no buffer arrives within `kBound`, the consumer ends. This lets `join` finish after the
      // producer stops early.
      std::optional<BufferWithStatus> buffer = toConsumer.take(kBound);
      if (!buffer) return;
      done.put(bufferToTensor(result, *buffer, "y", out, false, 0, one));
    }
  });
  int wrong = 0, late = 0;
  for (int round = 0; round < kRounds && late == 0; ++round) {
    // Each round takes a fresh `BufferWithStatus` over the same NPU memory. It is posted before
    // the conversion, so the consumer may already be waiting on its status when `tensorToBuffer`
    // runs.
    const BufferWithStatus buffer(npu.buffer(), false);
    toConsumer.put(buffer);
    // Rounds 3, 10, 17 and so on fail their buffer instead of publishing.
    const bool fail = round % 7 == 3;
    // The item alternates between 0 and 1. The data received must then match `source` from offset
    // 0 or offset 30.
    const int item = round % 2;
    StatusCode published = StatusCode::OK;
    if (fail) {
      buffer.status->complete(false);
    } else {
      published = tensorToBuffer(buffer, tensor, "x", in, false, item, one);
    }
    // The producer waits for the consumer's result before the next round, so the NPU memory and
    // `received` are never reused while still being read.
    const std::optional<StatusCode> consumed = done.take(kBound);
    if (!consumed) {
      ++late;
      break;
    }
    if (fail) {
      wrong += *consumed != StatusCode::Driver_FailedToReadMemoryBuffer;
    } else {
      wrong += published != StatusCode::OK || *consumed != StatusCode::OK ||
               !std::equal(received.begin(), received.end(), source.begin() + 30 * item);
    }
  }
  consumer.join();
  EXPECT_EQ(late, 0);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
