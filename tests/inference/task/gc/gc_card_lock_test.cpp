// What the GC run asks of the card: all ten cores in one Global8 lock, both
// GlobalCores started by one post and waited for one by one, the lock given
// back whole through either GlobalCore.

#include <atomic>

#include "nq_test/pcie_test_util.h"

namespace vantorel::pcie_test {
namespace {

class GcCardLockTest : public PcieTest {};

TEST_F(GcCardLockTest, TenCoresOnePostTwoWaits) {
  std::vector<CoreId> every;
  for (const Cluster cluster : {Cluster::Cluster0, Cluster::Cluster1}) {
    for (const Core core : {Core::Core0, Core::Core1, Core::Core2, Core::Core3, Core::GlobalCore}) {
      every.push_back({cluster, core});
    }
  }
  std::atomic<int> started{0};
  std::array<uint8_t, 2> masks{};
  card_->setRunHook([&](const platform::CardRun& run, platform::CardMemory&) {
    masks = run.masks;
    ++started;
  });
  for (const CoreId handle : {kC0Global, kC1Global}) {
    SCOPED_TRACE(static_cast<int>(handle.cluster));
    const LockResult lock = lockCore(*device_, every, CoreMode::Global8);
    ASSERT_EQ(lock.status, StatusCode::OK);
    EXPECT_EQ(lock.core, kC0Global);
    ASSERT_EQ(card_->grants().size(), 1u);
    EXPECT_EQ(card_->grants()[0].masks, (std::array<uint8_t, 2>{0x1f, 0x1f}));
    ASSERT_EQ(device_->postInferWithStart({kC0Global, kC1Global}, 0), StatusCode::OK);
    EXPECT_TRUE(device_->waitCore(kC0Global, kSecondNs, 0));
    EXPECT_TRUE(device_->waitCore(kC1Global, kSecondNs, 0));
    EXPECT_EQ(masks, (std::array<uint8_t, 2>{0x10, 0x10}));
    EXPECT_EQ(device_->unlockCore(handle, CoreMode::Global8), StatusCode::OK);
    EXPECT_TRUE(card_->grants().empty());
  }
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(card_->violations(), 0u);
}

}  // namespace
}  // namespace vantorel::pcie_test
