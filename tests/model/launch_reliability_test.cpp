// Many launch and dispose cycles give back every device allocation, host
// buffer, thread and descriptor each time, and memory does not creep.

#include <unistd.h>

#include <fstream>

#include "launch_fixture.h"
#include "nq_test/sanitized.h"

namespace launch_test {
namespace {

#if NQ_TEST_SANITIZED
constexpr int kCycles = 100;
constexpr bool kMeasureResidentSize = false;
#else
constexpr int kCycles = 1000;
constexpr bool kMeasureResidentSize = true;
#endif
constexpr int kSettledCycle = 100;
constexpr uint64_t kAllowedGrowth = 2 << 20;

uint64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

void cycle(ModelImpl& model, AcceleratorImpl& accelerator, const nq_test::CountingDriver::Tally& tally) {
  // One cycle first: the first thread a process starts may bring a helper
  // thread of the runtime library (a sanitizer's) with it.
  ASSERT_EQ(model.launch(accelerator), StatusCode::OK);
  ASSERT_EQ(model.dispose(), StatusCode::OK);
  const size_t threads = threadCount();
  const size_t descriptors = descriptorCount();
  uint64_t settled = 0;
  LogLevel quiet(spdlog::level::warn);
  for (int i = 1; i <= kCycles; ++i) {
    ASSERT_EQ(model.launch(accelerator), StatusCode::OK) << "cycle " << i;
    ASSERT_EQ(model.dispose(), StatusCode::OK) << "cycle " << i;
    ASSERT_EQ(tally.liveModelBlocks(), 0u) << "cycle " << i;
    ASSERT_EQ(tally.liveHostBuffers(), 0u) << "cycle " << i;
    ASSERT_EQ(threadCountSettled(threads), threads) << "cycle " << i;
    ASSERT_EQ(descriptorCount(), descriptors) << "cycle " << i;
    if (i == kSettledCycle) settled = residentBytes();
  }
  if (kMeasureResidentSize) {
    const uint64_t last = residentBytes();
    EXPECT_LE(last, settled + kAllowedGrowth) << "resident size grew from " << settled << " to " << last;
  }
}

TEST_F(LaunchTest, CyclesOnTheSimulatedDeviceGiveEverythingBack) {
  std::shared_ptr<nq_test::CountingDriver::Tally> tally;
  auto accelerator = countedSimulated(tally);
  auto model = created(ddrSpec());
  cycle(*model, *accelerator, *tally);
}

TEST_F(LaunchTest, CyclesOnAnEmulatedCardGiveEverythingBack) {
  CountedCard card;
  ASSERT_NE(card.accelerator, nullptr);
  auto model = created(ddrSpec());
  cycle(*model, *card.accelerator, *card.tally);
}

}  // namespace
}  // namespace launch_test
