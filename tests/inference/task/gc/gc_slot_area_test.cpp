// The two-slot gc model on an emulated card: the second slot's copies of both
// bundles' inputs and outputs lie above the model's sections, at DDR + 0x3000
// to 0x4400 and 0x5000 to 0x6400. Memory placed after the launch (the GC
// executor, a later allocation) must keep clear of them, and a request in
// the second slot must leave its neighbours whole.

#include "gc_fixture.h"

namespace gc_test {
namespace {

constexpr uint64_t kDdr = 0x800000000;
constexpr std::pair<uint64_t, uint64_t> kSecondSlotAreas[] = {{kDdr + 0x3000, kDdr + 0x4400},
                                                               {kDdr + 0x5000, kDdr + 0x6400}};
constexpr uint64_t kNeighbourSize = 0x4000;

bool overlapsSecondSlot(uint64_t start, uint64_t size) {
  for (const auto& [begin, end] : kSecondSlotAreas) {
    if (start < end && begin < start + size) return true;
  }
  return false;
}

struct Layout {
  const char* name;
  bool sectionBelowSlots;
};

class GcSlotAreaTest : public GcTest, public testing::WithParamInterface<Layout> {};

TEST_P(GcSlotAreaTest, SecondSlotKeepsClearOfLaterMemory) {
  ModelImpl* m = model(writer::gcModel(0x70001, {1, true, GetParam().sectionBelowSlots}));
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->mActivationManager.getNumSlots(), 2);
  ASSERT_EQ(m->mActivationManager.getActivationOffset(0, 1, false), 0x3000u);
  ASSERT_EQ(m->mActivationManager.getActivationOffset(1, 1, false), 0x5000u);
  ASSERT_TRUE(m->mGCExecutor.has_value());
  EXPECT_FALSE(overlapsSecondSlot(m->mGCExecutor->deviceAddress, m->mGCExecutor->executorSize))
      << std::hex << "executor at 0x" << m->mGCExecutor->deviceAddress;

  uint64_t neighbour = 0;
  ASSERT_EQ(accelerator_->allocateModelMemory(kNeighbourSize, &neighbour, 0), StatusCode::OK);
  EXPECT_FALSE(overlapsSecondSlot(neighbour, kNeighbourSize)) << std::hex << "neighbour at 0x" << neighbour;
  const std::vector<uint8_t> pattern(kNeighbourSize, 0xA5);
  card_->poke(neighbour, pattern);

  // Slot 0 held: the request runs in the second slot.
  ActivationSlotGuard first = m->mActivationManager.acquireSlot();
  ASSERT_EQ(first.slot(), 0);
  const Result result = infer(*m, batchParams(1));
  expectAdded(result, 2);
  EXPECT_TRUE(hook_->problems().empty()) << hook_->problems().front();
  EXPECT_EQ(card_->peek(neighbour, kNeighbourSize), pattern);
  first.reset();

  EXPECT_EQ(accelerator_->freeModelMemory(neighbour), StatusCode::OK);
  EXPECT_EQ(m->dispose(), StatusCode::OK);
  EXPECT_EQ(card_->allocations(), allocationsBefore_);
}

INSTANTIATE_TEST_SUITE_P(Layouts, GcSlotAreaTest,
                         testing::Values(Layout{"SectionAboveSlots", false}, Layout{"SectionBelowSlots", true}),
                         [](const testing::TestParamInfo<Layout>& info) { return info.param.name; });

}  // namespace
}  // namespace gc_test
