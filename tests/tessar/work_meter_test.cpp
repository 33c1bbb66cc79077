// The meter a caller installs on its thread: the loop engine, storage and
// the loops outside the engine charge it, and what it ends ends at once and
// without lines of the library's own.
#include "tessar/work_meter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "nq_test/log_capture.h"
#include "tessar/free_functions.h"
#include "tessar/functional.h"
#include "tessar/tensor.h"

namespace {

using namespace vantorel::tessar;
using V = std::vector<int64_t>;
using End = WorkMeter::End;

constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

// A [rows, 1000] float32 view of the left half of a packed tensor: the loop
// engine walks it in one run per row.
Tensor leftHalf(int64_t rows) {
  const Tensor packed = zeros(V{rows, 2000}, DType::kF32);
  return packed.slice(1, 0, 1000);
}

TEST(WorkMeter, ChargesUpToItsLimitAndStaysEnded) {
  for (const int64_t limit : {int64_t{0}, int64_t{1}, int64_t{65535}, int64_t{65536}, int64_t{1} << 20}) {
    SCOPED_TRACE(limit);
    WorkMeter meter(limit, kNoLimit);
    // Odd steps across the stretches between the meter's checks.
    int64_t charged = 0;
    while (charged + 7 <= limit) {
      ASSERT_TRUE(meter.chargeWork(7));
      charged += 7;
    }
    EXPECT_TRUE(meter.chargeWork(limit - charged));
    EXPECT_EQ(meter.workSpent(), limit);
    EXPECT_EQ(meter.ended(), End::kNone);
    EXPECT_FALSE(meter.chargeWork(1));
    EXPECT_EQ(meter.ended(), End::kWork);
    EXPECT_FALSE(meter.chargeWork(0));
    EXPECT_FALSE(meter.chargeBytes(0));
  }
  WorkMeter huge(kNoLimit, kNoLimit);
  EXPECT_TRUE(huge.chargeWork(kNoLimit - 1));
  EXPECT_FALSE(huge.chargeWork(kNoLimit));
  EXPECT_EQ(huge.ended(), End::kWork);
}

// A flag cleared on another thread ends the work within a stretch of units.
TEST(WorkMeter, AClearedFlagEndsTheWork) {
  std::atomic<bool> running{true};
  WorkMeter meter(kNoLimit, kNoLimit, &running);
  EXPECT_TRUE(meter.chargeWork(1 << 20));
  std::thread([&] { running.store(false); }).join();
  int64_t steps = 0;
  while (meter.chargeWork(1)) ++steps;
  EXPECT_LE(steps, 1 << 16);
  EXPECT_EQ(meter.ended(), End::kStopped);
}

// Storage made under the meter is charged and given back when its last
// holder lets go, after the scope and on another thread too; what would go
// over the limit is not made, and the operation ends without a line.
TEST(WorkMeter, StorageIsChargedWhileItLives) {
  WorkMeter meter(kNoLimit, 4096);
  Tensor kept;
  {
    const WorkMeter::Scope scope(&meter);
    const Tensor scratch(V{256}, DType::kF32);
    EXPECT_EQ(meter.bytesHeld(), 1024);
    kept = Tensor(V{512}, DType::kF32);
    EXPECT_EQ(meter.bytesHeld(), 3072);
  }
  EXPECT_EQ(meter.bytesHeld(), 2048);
  // Outside the scope nothing is charged.
  const Tensor outside(V{4096}, DType::kF32);
  EXPECT_EQ(meter.bytesHeld(), 2048);
  std::thread([moved = std::move(kept)]() mutable { moved = Tensor(); }).join();
  EXPECT_EQ(meter.bytesHeld(), 0);

  nq_test::LogCapture log;
  const WorkMeter::Scope scope(&meter);
  const Tensor fits(V{1024}, DType::kF32);
  EXPECT_TRUE(fits.defined());
  const Tensor over = fits + 1.0;
  EXPECT_FALSE(over.defined());
  EXPECT_EQ(meter.ended(), End::kBytes);
  EXPECT_EQ(meter.bytesHeld(), 4096);
  // Later operations fail at once, silently.
  EXPECT_FALSE(Tensor(V{1}, DType::kF32).defined());
  EXPECT_FALSE(fits.sum().defined());
  EXPECT_EQ(log.errors(), 0u);
}

// The loop engine charges each kernel call for every operand's elements and
// the call, and stops walking once the meter ends.
TEST(WorkMeter, TheLoopEngineChargesEachRunAndStops) {
  const Tensor view = leftHalf(100);
  {
    WorkMeter meter(kNoLimit, kNoLimit);
    const WorkMeter::Scope scope(&meter);
    const Tensor copy = view.contiguous();
    // 100 runs of 1000 elements read and 1000 written, each call 8 units.
    EXPECT_EQ(meter.workSpent(), 100 * (2 * 1000 + 8));
  }
  WorkMeter meter(10 * (2 * 1000 + 8), kNoLimit);
  Tensor ones;
  {
    const WorkMeter::Scope scope(&meter);
    ones = view + 1.0;
  }
  EXPECT_EQ(meter.ended(), End::kWork);
  // Ten rows were written before the eleventh call was refused: three
  // operands each, the scalar's broadcast run included.
  ASSERT_TRUE(ones.defined());
  const auto* values = reinterpret_cast<const float*>(ones.firstElement());
  int64_t written = 0;
  for (int64_t i = 0; i < 100 * 1000; ++i) written += values[i] == 1.0f ? 1 : 0;
  EXPECT_LT(written, 10 * 1000);
  EXPECT_GT(written, 0);
}

// Loops outside the engine charge their own work and lists: a sort its
// comparisons and its list of pairs, a matrix product its multiply-adds.
TEST(WorkMeter, LoopsOutsideTheEngineCharge) {
  const Tensor values = arange(0, 1 << 16, 1).to(DType::kF32);
  {
    // 2^16 pairs of a float32 and a position: 1 MiB, more than the limit.
    WorkMeter meter(kNoLimit, 3 * (1 << 18) + (1 << 19));
    const WorkMeter::Scope scope(&meter);
    nq_test::LogCapture log;
    const auto [top, positions] = values.topk(1 << 16, 0, true, true);
    EXPECT_FALSE(top.defined());
    EXPECT_EQ(meter.ended(), End::kBytes);
    EXPECT_EQ(log.errors(), 0u);
  }
  {
    WorkMeter meter(kNoLimit, kNoLimit);
    const WorkMeter::Scope scope(&meter);
    const auto [top, positions] = values.topk(1 << 16, 0, true, true);
    ASSERT_TRUE(top.defined());
    // Every pair made, sorted with 17 comparisons each, and every one kept.
    EXPECT_GE(meter.workSpent(), (int64_t{1} << 16) * 19);
  }
  const Tensor square = zeros(V{256, 256}, DType::kF32);
  WorkMeter meter(kNoLimit, kNoLimit);
  const WorkMeter::Scope scope(&meter);
  EXPECT_TRUE(square.matmul(square).defined());
  EXPECT_EQ(meter.workSpent(), (int64_t{1} << 24) / 8 + (1 << 16));
  WorkMeter small((int64_t{1} << 24) / 8, kNoLimit);
  const WorkMeter::Scope inner(&small);
  EXPECT_FALSE(square.matmul(square).defined());
  EXPECT_EQ(small.ended(), End::kWork);
}

// Lists outside tensor storage are charged at their size as they grow and
// given back with them; nonzero's rows of coordinates and interpolate's
// position tables are such lists and work: a meter that affords what the
// shapes show, but not them, ends the operation.
TEST(WorkMeter, ListsAreChargedAtTheirSize) {
  {
    WorkMeter meter(kNoLimit, 1000);
    {
      ChargedBytes list(&meter, 400);
      EXPECT_TRUE(list.add(500));
      EXPECT_EQ(meter.bytesHeld(), 900);
      EXPECT_FALSE(list.add(200));
      EXPECT_FALSE(list.add(1)) << "refused once, refused for good";
      EXPECT_FALSE(list.granted());
      EXPECT_EQ(meter.ended(), End::kBytes);
    }
    EXPECT_EQ(meter.bytesHeld(), 0);
  }
  // 4096 hits at rank 64 write 2^18 coordinates; walking them is some 2^13 units.
  V deep(62, 1);
  deep.insert(deep.end(), {64, 64});
  const Tensor hits = zeros(deep, DType::kBool).logical_not();
  {
    WorkMeter meter(100000, kNoLimit);
    const WorkMeter::Scope scope(&meter);
    nq_test::LogCapture log;
    hits.nonzero();
    EXPECT_EQ(meter.ended(), End::kWork);
    EXPECT_EQ(log.errors(), 0u);
  }
  // [1, 1, 1, 1] to [1, 1, 1, 2^16]: 256 KiB of result, 1.25 MiB of tables
  // and 512 KiB of rows blended.
  const Tensor one = zeros(V{1, 1, 1, 1}, DType::kF32);
  for (const auto mode : {enumtype::kNearest, enumtype::kLinear}) {
    nn::functional::InterpolateFuncOptions options;
    options.size = {1, 1 << 16};
    options.mode = mode;
    WorkMeter meter(kNoLimit, 1 << 20);
    const WorkMeter::Scope scope(&meter);
    EXPECT_FALSE(nn::functional::interpolate(one, options).defined());
    EXPECT_EQ(meter.ended(), End::kBytes);
  }
}

}  // namespace
