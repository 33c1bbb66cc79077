// Activation slots of a relocatable model on the small device: a block that
// holds an input and an output of one bundle has one copy per slot, and each
// slot's run reads and writes its own copy.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "npu_only_fixture.h"

namespace sched_test {
namespace {

constexpr CoreId kCore0{Cluster::Cluster0, Core::Core0};
// The relocatable sample's input block, grown to hold output 0 as well, and
// a block of its own for output 1.
constexpr uint64_t kShared = 0x800000000, kSharedSize = 0x2000;
constexpr uint64_t kOutputOnly = 0x800004000, kOutputOnlySize = 0x1000;

// The relocatable sample (RMEM types 16 and 17: the input and the output slot
// offset) with its input at the start of one activation block and output 0
// 0x1000 into it, and output 1 in a block of its own. The shared block
// belongs to the bundle's input and output offset groups, whose strides
// differ (0x2000 and 0x3000).
writer::ModelSpec sharedBlockModel() {
  writer::ModelSpec spec = writer::relocatableModel(0x70000, 3);
  writer::BundleSpec& b = spec.bundles.at(0);
  zft::Output second = b.outputs.at(0);
  second.name = "output_1";
  second.placements.at(0).address = kOutputOnly;
  b.outputs.push_back(second);
  for (zft::RelocationInfo& record : b.relocation_info) {
    record.blocks.erase(kShared + 0x1000);
    record.blocks[kShared] = {kShared, kSharedSize, 1};
    record.blocks[kOutputOnly] = {kOutputOnly, kOutputOnlySize, 2};
  }
  return spec;
}

ModelConfig twoSlotsOnCore0() {
  ModelConfig config;
  config.setSingleCoreMode({kCore0});
  config.setActivationSlots(2);
  return config;
}

// What one run of the program saw and left: the slot offsets it read from
// RMEM, the input it read at the input address plus the input offset, and
// the outputs (input + 1, input + 2) it wrote at the output addresses plus
// the output offset.
struct SlotRun {
  uint32_t inputOffset = 0;
  uint32_t outputOffset = 0;
  std::vector<uint8_t> input;
  std::array<std::vector<uint8_t>, 2> outputs;
};

// Waits up to a second for every slot to come back.
bool slotsSettled(ModelImpl& model) {
  for (int i = 0; i < 1000 && model.mActivationManager.slotsInUse() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return model.mActivationManager.slotsInUse() == 0;
}

TEST(SlotCopies, ABlockOfAnInputAndAnOutputHasOneCopyPerSlot) {
  LaunchedModel fixture(sharedBlockModel(), twoSlotsOnCore0());
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  ASSERT_EQ(model.mActivationManager.getMode(), 2);
  ASSERT_EQ(model.mActivationManager.getNumSlots(), 2);

  // Where the launched bundle places its tensors and slot offsets on Core0.
  const NPUOpDesc& desc = model.mNPUOpDescs[0];
  CoreAddressTables tables;
  ASSERT_EQ(desc.getCoreAddressTables(CoreMode::Single, {kCore0}, model.mTargetCoreIds, kCore0, tables),
            StatusCode::OK);
  ASSERT_EQ(tables.outputAddresses.size(), 2u);
  const uint64_t input = tables.inputAddresses.at(0).at(0);
  const std::array<uint64_t, 2> outputs = {tables.outputAddresses[0].at(0), tables.outputAddresses[1].at(0)};
  uint64_t inputOffsetWord = 0, outputOffsetWord = 0;
  for (const RmemSlot& slot : desc.mRmemSlots.at(kCore0)) {
    if (slot.type == 16) inputOffsetWord = slot.address;
    if (slot.type == 17) outputOffsetWord = slot.address;
  }
  ASSERT_NE(inputOffsetWord, 0u);
  ASSERT_NE(outputOffsetWord, 0u);

  std::mutex mutex;
  std::vector<SlotRun> runs;
  fixture.device().setRunHook([&](const nq_test::SmallDevice::Run&, nq_test::SmallDevice& device) {
    SlotRun run;
    run.inputOffset = device.readWord(inputOffsetWord);
    run.outputOffset = device.readWord(outputOffsetWord);
    run.input.resize(kSampleBytes);
    device.readDevice(input + run.inputOffset, run.input.data(), kSampleBytes);
    for (size_t k = 0; k < 2; ++k) {
      run.outputs[k] = run.input;
      for (uint8_t& byte : run.outputs[k]) byte = static_cast<uint8_t>(byte + k + 1);
      device.writeDevice(outputs[k] + run.outputOffset, run.outputs[k].data(), kSampleBytes);
    }
    std::lock_guard lock(mutex);
    runs.push_back(std::move(run));
  });

  // Slot 0, then slot 1 while slot 0 is held elsewhere.
  std::array<Request, 2> requests;
  requests[0] = infer(model, 1, 1);
  ASSERT_TRUE(slotsSettled(model));
  const int32_t held = model.mActivationManager.acquire();
  ASSERT_EQ(held, 0);
  requests[1] = infer(model, 1, 2);
  model.mActivationManager.release(held);

  std::lock_guard lock(mutex);
  ASSERT_EQ(runs.size(), 2u);
  for (size_t slot = 0; slot < 2; ++slot) {
    SCOPED_TRACE(testing::Message() << "slot " << slot);
    const Request& request = requests[slot];
    ASSERT_EQ(request.status, StatusCode::OK);
    ASSERT_EQ(request.outputs.size(), 2u);
    const auto* in = reinterpret_cast<const float*>(request.input.firstElement());
    for (size_t k = 0; k < 2; ++k) {
      const auto* out = reinterpret_cast<const float*>(request.outputs[k].firstElement());
      for (int64_t i = 0; i < request.input.numel(); ++i) {
        ASSERT_EQ(out[i] - in[i], static_cast<float>(k + 1)) << "output " << k << " element " << i;
      }
    }
    // The block's copy of this slot: one offset for the input and the
    // output in it.
    const SlotRun& run = runs[slot];
    EXPECT_EQ(run.inputOffset, run.outputOffset);
    // After both runs each one's input and outputs are still where it read
    // and wrote them: neither slot's copy overlaps the other's.
    std::vector<uint8_t> bytes(kSampleBytes);
    fixture.device().readDevice(input + run.inputOffset, bytes.data(), kSampleBytes);
    EXPECT_EQ(bytes, run.input) << "input";
    for (size_t k = 0; k < 2; ++k) {
      fixture.device().readDevice(outputs[k] + run.outputOffset, bytes.data(), kSampleBytes);
      EXPECT_EQ(bytes, run.outputs[k]) << "output " << k;
    }
  }
  EXPECT_NE(runs[0].outputOffset, runs[1].outputOffset);
  fixture.expectClean();
}

}  // namespace
}  // namespace sched_test
