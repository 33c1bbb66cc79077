// Placement of a model on an accelerator over a recording driver: the
// allocations asked for, what the accelerator records, the relocation map
// handed on, and the refusals.

#include <gmock/gmock.h>

#include <set>

#include "launch_fixture.h"

namespace launch_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Launches models over a recording driver and compares the model allocations it logged, each a
// wanted address and a size, with the area each core should get: from the lowest DDR address the
// core's requests use to the end of its highest section, split into windows of at most 4 GiB, and
// none at all for a core with nothing of the model on it. Further tests check what the accelerator
// registers, automatic core choice around blocks held outside any model, and files refused before
// any allocation. Relocatable models are placed block by block, all in one allocation at 4 KiB
// steps or one allocation each when that fails, and expectMovedBy checks that the model's
// addresses moved by that same mapping. Every refused or failed launch must leave the model
// unregistered and hold no block.
struct Allocation {
  uint64_t wanted;
  uint64_t size;
  friend bool operator==(const Allocation&, const Allocation&) = default;
};

// Lists only the calls that succeeded (result 0), taking the wanted address from offset and the
// size from length, so refused requests never show up.
std::vector<Allocation> allocations(const RecordingDriver& driver) {
  std::vector<Allocation> result;
  for (const RecordingDriver::Call& call : driver.log()->of(Op::AllocateModel)) {
    if (call.result == 0) result.push_back({call.offset, call.length});
  }
  return result;
}

std::vector<uint64_t> addressesOf(const std::vector<ModelMemoryBlock>& blocks) {
  std::vector<uint64_t> result;
  for (const ModelMemoryBlock& block : blocks) result.push_back(block.address);
  return result;
}

using PlacementTest = RecordingTest;

// Core0's on-chip SRAM.
constexpr uint64_t kSram = 0x109000000;

// The one area starts at the input, and the DDR section ends 0x2000 + kDdrSize above it, so that
// sum is the size asked for.
TEST_F(PlacementTest, OneCoreAreaRunsFromTheInputToTheEndOfTheSectionAbove) {
  auto model = created(ddrSpec());
  const Launched launched = launch(*model, *accelerator_);
  ASSERT_EQ(launched.status, StatusCode::OK);
  EXPECT_TRUE(launched.errors.empty());
  EXPECT_TRUE(launched.warnings.empty());
  EXPECT_THAT(allocations(*driver_), ElementsAre(Allocation{kInput, 0x2000 + kDdrSize}));
  // registration returns the memory as an optional; it is empty for a model the accelerator does
  // not hold.
  const auto memory = accelerator_->registration(model.get()).memory;
  ASSERT_TRUE(memory.has_value());
  ASSERT_EQ(memory->size(), 1u);
  EXPECT_EQ(memory->front().core, kCore0);
  EXPECT_EQ(memory->front().address, kInput);
  expectConsistent(*accelerator_, *model);
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  EXPECT_EQ(driver_->liveModelBlocks(), 0u);
  expectNothingLeft(*accelerator_, *model);
}

// Each area runs over the core's sections and its input and output: a
// section placed below the core's input leaves it the input and output
// alone, and a core with nothing of the model on it has no area.
TEST_F(PlacementTest, ManualCoresAreAllocatedInTargetOrderAndAnEmptyAreaIsSkipped) {
  struct Case {
    const char* name;
    bool secondCoreHasSection;
    bool secondCoreHasIO;
    std::vector<Allocation> expected;
  };
  const Case cases[] = {
      {"two areas", true, true, {{kInput, 0x12000}, {kInput + 0x10000000, 0x12000}}},
      {"second area over its input and output", false, true, {{kInput, 0x12000}, {kInput + 0x10000000, 0x1400}}},
      {"second area empty", false, false, {{kInput, 0x12000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so each case compares only its own allocations.
    driver_->log()->clear();
    writer::ModelSpec spec = coresSpec({Core::Core0, Core::Core1});
    // Moving the second core's section down to kInput leaves that core's area just its input and
    // output: 0x1400 bytes at kInput + 0x10000000.
    if (!c.secondCoreHasSection) spec.bundles[0].section_binaries.back().record.placements[0].address = kInput;
    ModelConfig config;
    config.setSingleCoreMode(std::vector<CoreId>{kCore0, kCore1});
    auto model = created(spec, config);
    ASSERT_NE(model, nullptr);
    if (!c.secondCoreHasIO) {
      zft::Bundle& bundle = model->mZFT.getBundles()[0];
      // With its input and output placements removed as well, the second core has nothing of the
      // model, so no area is asked for it.
      bundle.getInputs()[0].placements.pop_back();
      bundle.getOutputs()[0].placements.pop_back();
    }
    ASSERT_EQ(launch(*model, *accelerator_).status, StatusCode::OK);
    // The areas come in target order: Core0 first, then Core1.
    EXPECT_EQ(allocations(*driver_), c.expected);
    const auto memory = accelerator_->registration(model.get()).memory;
    ASSERT_TRUE(memory.has_value());
    EXPECT_EQ(memory->size(), c.expected.size());
    EXPECT_EQ(model->dispose(), StatusCode::OK);
    EXPECT_EQ(driver_->liveModelBlocks(), 0u);
  }
}

// An area holds what the requests write or read beside the sections: it
// starts lower for an output below the input, and for a second activation
// slot that the slot layout puts below the input, above a program section
// there (whose memory another block holds). It holds only what lies in DDR:
// an input or output in Core0's on-chip SRAM is no part of it.
TEST_F(PlacementTest, AnAreaStartsAtTheLowestAddressItsRequestsUse) {
  struct Case {
    const char* name;
    uint64_t input;
    uint64_t output;
    bool programBelow;
    Allocation expected;
  };
  const Case cases[] = {
      {"input and output", kInput, kInput + 0x1000, false, {kInput, 0x1400}},
      {"output below the input", kInput + 0x1000, kInput, false, {kInput, 0x1400}},
      {"second slot below the input", kInput + 0x10000, kInput + 0x11000, true, {kInput + 0x1000, 0x10400}},
      {"output in SRAM", kInput, kSram, false, {kInput, 0x400}},
      {"input in SRAM", kSram, kInput + 0x1000, false, {kInput + 0x1000, 0x400}},
  };
  // An area that ran from the SRAM up to the DDR would be some 28 GiB: not backed.
  driver_->setBackingLimit(0x100000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writer::ModelSpec spec = minimalSpec();
    writer::BundleSpec& bundle = spec.bundles[0];
    bundle.inputs[0].placements[0].address = c.input;
    bundle.outputs[0].placements[0].address = c.output;
    uint64_t program = 0;
    if (c.programBelow) {
      zft::RmemId slotOffset;
      slotOffset.type = 13;
      slotOffset.id = 0;
      bundle.rmem_ids = {slotOffset};
      bundle.section_binaries.push_back(section(17, kInput, 0x100, kCore0));
      // The test holds 0x1000 bytes at kInput for the program, so the area starts just above it,
      // at kInput + 0x1000, and ends 0x400 past the output at kInput + 0x11000. That makes 0x11400
      // - 0x1000 = 0x10400 bytes.
      ASSERT_EQ(driver_->allocateModelMemory(0x1000, &program, kInput), StatusCode::OK);
    }
    auto model = created(spec, ModelConfig(), std::string(c.name) + ".zft");
    ASSERT_NE(model, nullptr);
    // Cleared after the test's own program allocation, so only the launch's requests are compared.
    driver_->log()->clear();
    ASSERT_EQ(launch(*model, *accelerator_).status, StatusCode::OK);
    // Worked example for the first case: the area runs from kInput to the output's end at kInput +
    // 0x1000 + 0x400, which makes 0x1400 bytes.
    EXPECT_THAT(allocations(*driver_), ElementsAre(c.expected));
    EXPECT_EQ(model->dispose(), StatusCode::OK);
    // The program block is the test's own, so the test frees it.
    if (c.programBelow) EXPECT_EQ(driver_->freeModelMemory(program), StatusCode::OK);
    EXPECT_EQ(driver_->liveModelBlocks(), 0u);
  }
}

// A type-7 section is counted in the area but never uploaded, so the area
// needs no memory behind it.
writer::ModelSpec nineGiBSpec(uint32_t target = 3) {
  writer::ModelSpec spec = minimalSpec(0x60000, target);
  // The section ends exactly 9 GiB above kInput, so the area is 9 GiB.
  spec.bundles[0].section_binaries.push_back(section(7, kInput + 9 * kGiB - 0x10000, 0x10000, kCore0));
  return spec;
}

TEST_F(PlacementTest, AnAreaAboveFourGiBIsAllocatedInWindows) {
  driver_->setBackingLimit(0x100000);
  auto model = created(nineGiBSpec());
  ASSERT_EQ(launch(*model, *accelerator_).status, StatusCode::OK);
  // Nine GiB are asked for as windows of 4, 4 and 1 GiB, each starting where the one before ends.
  EXPECT_THAT(allocations(*driver_), ElementsAre(Allocation{kInput, 4 * kGiB}, Allocation{kInput + 4 * kGiB, 4 * kGiB},
                                                 Allocation{kInput + 8 * kGiB, kGiB}));
  EXPECT_THAT(addressesOf(*accelerator_->registration(model.get()).memory),
              ElementsAre(kInput, kInput + 4 * kGiB, kInput + 8 * kGiB));
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  EXPECT_EQ(driver_->liveModelBlocks(), 0u);
}

TEST_F(PlacementTest, ARefusedWindowFreesTheEarlierOnesAndNamesTheCore) {
  driver_->setBackingLimit(0x100000);
  uint64_t held = 0;
  // The block held at kInput + 4 GiB is the start of the second window, so the second window
  // request is refused.
  ASSERT_EQ(driver_->allocateModelMemory(0x1000, &held, kInput + 4 * kGiB), StatusCode::OK);
  auto model = created(nineGiBSpec());
  const Launched launched = launch(*model, *accelerator_);
  // The error text gives the area as 9663676416 bytes, which is 9 GiB, and names the refused
  // window.
  EXPECT_EQ(launched.status, StatusCode::Acc_CoreAlreadyInUse);
  // Held by no model of the accelerator: the line says which window the device did not give.
  EXPECT_THAT(launched.errors, ElementsAre("core [10001] memory area of 9663676416 bytes at 0x800000000 could not be "
                                           "had: the device gave no 4294967296 bytes at 0x900000000."));
  // The first window, already granted, was freed again; only the test's block is left.
  EXPECT_EQ(driver_->liveModelBlocks(), 1u);  // only the block held before
  expectNothingLeft(*accelerator_, *model);
  EXPECT_EQ(driver_->freeModelMemory(held), StatusCode::OK);
  // Once the held block is freed, the same model launches: the failed launch left it reusable.
  EXPECT_EQ(launch(*model, *accelerator_).status, StatusCode::OK);
}

TEST_F(PlacementTest, RelativeAndAbsoluteInputsWantTheSameAddress) {
  CoreRegisters registers;
  ASSERT_EQ(readCoreRegisters(kCore0, hardware("orvix-rb"), registers), StatusCode::OK);
  // Guards the subtraction below: the relative offset, kInput - ddrBase, cannot wrap.
  ASSERT_LE(registers.ddrBase, kInput);
  for (const bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative" : "absolute");
    driver_->log()->clear();
    writer::ModelSpec spec = ddrSpec();
    if (relative) {
      // Flag 0 marks the address as relative to the core's DDR base; the relative case must
      // resolve to the same wanted address, kInput.
      spec.bundles[0].inputs[0].placements[0].flag = 0;
      spec.bundles[0].inputs[0].placements[0].address = kInput - registers.ddrBase;
    }
    auto model = created(spec, ModelConfig(), relative ? "relative.zft" : "absolute.zft");
    ASSERT_EQ(launch(*model, *accelerator_).status, StatusCode::OK);
    EXPECT_THAT(allocations(*driver_), ElementsAre(Allocation{kInput, 0x12000}));
    EXPECT_EQ(model->dispose(), StatusCode::OK);
  }
}

TEST_F(PlacementTest, WrappingSumsAndAnAreaAtZeroAreRefusedBeforeAnyAllocation) {
  struct Case {
    const char* name;
    uint64_t sectionAddress;
    uint64_t sectionSize;
    uint64_t inputAddress;
    uint8_t inputFlag;
  };
  const Case cases[] = {
      {"section end wraps", 0xFFFFFFFFFFFFF000, 0x10000, kInput, 1},
      {"area based at 0", 0x2000, 0x10000, 0, 1},
      {"relative input wraps", kDdrSection, kDdrSize, 0xFFFFFFFFFFFFFFF0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_->log()->clear();
    auto model = created(ddrSpec());
    // The in-memory bundle is edited after loading, so only the launch sees these values.
    zft::Bundle& bundle = model->mZFT.getBundles()[0];
    bundle.getSectionBinaryList().back().placements[0].address = c.sectionAddress;
    bundle.getSectionBinaryList().back().size = c.sectionSize;
    bundle.getInputs()[0].placements[0].address = c.inputAddress;
    bundle.getInputs()[0].placements[0].flag = c.inputFlag;
    const Launched launched = launch(*model, *accelerator_);
    // Worked examples of the refusals: 0xFFFFFFFFFFFFF000 + 0x10000 passes 2^64; an input at
    // address 0 puts the area's start at 0; and ddrBase + 0xFFFFFFFFFFFFFFF0 wraps.
    EXPECT_EQ(launched.status, StatusCode::Model_BrokenZFT);
    ASSERT_EQ(launched.errors.size(), 1u);
    EXPECT_THAT(launched.errors[0], HasSubstr("core [10001]"));
    // All three are refused before the driver is asked for any memory.
    EXPECT_EQ(driver_->log()->count(Op::AllocateModel), 0u);
    expectNothingLeft(*accelerator_, *model);
  }
}

TEST_F(PlacementTest, AutomaticAllocationSkipsAHeldCoreAndDisposeRestoresTheCandidates) {
  auto model = created(coresSpec({Core::Core0, Core::Core1, Core::Core2}), ModelConfig(2));
  const std::vector<CoreId> candidates = model->mTargetCoreIds;
  ASSERT_EQ(candidates, (std::vector<CoreId>{kCore0, kCore1, kCore2}));
  uint64_t held = 0;
  // A block held at kInput + 0x10000000, where the manual test puts Core1's area, makes the
  // automatic choice pass over Core1.
  ASSERT_EQ(driver_->allocateModelMemory(0x1000, &held, kInput + 0x10000000), StatusCode::OK);

  ASSERT_EQ(launch(*model, *accelerator_).status, StatusCode::OK);
  // The launch narrows the candidates to the cores it took.
  EXPECT_EQ(model->mTargetCoreIds, (std::vector<CoreId>{kCore0, kCore2}));
  const auto memory = *accelerator_->registration(model.get()).memory;
  ASSERT_EQ(memory.size(), 2u);
  EXPECT_EQ(memory[0].core, kCore0);
  EXPECT_EQ(memory[1].core, kCore2);
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  // Dispose puts back the full candidate list.
  EXPECT_EQ(model->mTargetCoreIds, candidates);

  // With only Core0 free the launch fails and gives Core0's area back.
  uint64_t alsoHeld = 0;
  // With this second held block the launch finds one core free where it needs two.
  ASSERT_EQ(driver_->allocateModelMemory(0x1000, &alsoHeld, kInput + 0x20000000), StatusCode::OK);
  const Launched launched = launch(*model, *accelerator_);
  EXPECT_EQ(launched.status, StatusCode::Acc_CoreAlreadyInUse);
  EXPECT_THAT(launched.errors,
              ElementsAre("Core allocation failed - available cores : 1 vs requested cores : 2"));
  // The two live blocks are both held by the test; the model holds none.
  EXPECT_EQ(driver_->liveModelBlocks(), 2u);
  EXPECT_EQ(model->mTargetCoreIds, candidates);
  expectNothingLeft(*accelerator_, *model);
}

TEST_F(PlacementTest, AutomaticAllocationInMultiModeIsRefusedBeforeAllocating) {
  auto model = created(ddrSpec(), ModelConfig(1));
  // Multi mode is set on the loaded bundle config, so the refusal comes from the launch rather
  // than from loading.
  model->mBundleConfigs[0].coreMode = CoreMode::Multi;
  const Launched launched = launch(*model, *accelerator_);
  EXPECT_EQ(launched.status, StatusCode::Model_ZFTAndModelConfigNotMatch);
  EXPECT_THAT(launched.errors, ElementsAre("Auto core allocation not supported for coremode 1"));
  // The refusal comes before any model allocation.
  EXPECT_EQ(driver_->log()->count(Op::AllocateModel), 0u);
}

// QUENDAL moves a fixed-address model as one region: an area of three
// windows cannot move, and the launch fails leaving nothing; ORVIX keeps the
// file's addresses.
TEST_F(LaunchTest, OnQuendalAFixedAddressAreaOfSeveralWindowsCannotMove) {
  struct Case {
    const char* kind;
    uint32_t target;
    bool quendal;
  };
  const Case cases[] = {{"quendal-ra", 2, true}, {"orvix-rb", 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    RecordingDriver* driver = nullptr;
    auto accelerator = recordingAccelerator(kindConfig(c.kind), driver);
    driver->setBackingLimit(0x100000);
    auto model = created(nineGiBSpec(c.target), ModelConfig(), std::string(c.kind) + ".zft");
    // Both kinds must leave the bundles and the old region offset untouched: quendal because it
    // refuses, orvix because it keeps the file's addresses.
    const std::vector<zft::Bundle> before = model->mZFT.getBundles();
    const Launched launched = launch(*model, *accelerator);
    EXPECT_EQ(model->mZFT.getBundles(), before);
    EXPECT_EQ(model->mOldModelRegionOffset, 0);
    if (c.quendal) {
      EXPECT_EQ(launched.status, StatusCode::InternalError);
      // The nine GiB area comes as three windows, and the relocation step accepts one block only.
      EXPECT_THAT(launched.errors, ElementsAre("relocateOldBlocks expects exactly 1 block, got 3",
                                               "[RELOCATION] ZFT relocation failed."));
      EXPECT_EQ(driver->liveModelBlocks(), 0u);
      expectNothingLeft(*accelerator, *model);
    } else {
      ASSERT_EQ(launched.status, StatusCode::OK);
      EXPECT_EQ(model->dispose(), StatusCode::OK);
    }
  }
}

// A window the device places more than 2 GiB from Cluster0 Core0's DDR base
// needs a displacement RMEM cannot hold: the launch fails and leaves nothing.
TEST_F(LaunchTest, ADisplacementPastThirtyTwoBitsFailsTheLaunchAndLeavesNothing) {
  RecordingDriver* driver = nullptr;
  auto accelerator = recordingAccelerator(kindConfig("quendal-ra"), driver);
  driver->setBackingLimit(0x100000);
  // With the wanted address ignored and 3 GiB already taken, the driver places the model's window
  // away from where the file wants it.
  driver->setIgnoreWantedAddress(true);
  uint64_t elsewhere = 0;
  ASSERT_EQ(driver->allocateModelMemory(3 * kGiB, &elsewhere, 0), StatusCode::OK);
  auto model = created(ddrSpec(2));
  const std::vector<zft::Bundle> before = model->mZFT.getBundles();
  const Launched launched = launch(*model, *accelerator);
  EXPECT_EQ(launched.status, StatusCode::InternalError);
  EXPECT_THAT(launched.errors,
              ElementsAre(HasSubstr("does not fit in 32 bits."), "[RELOCATION] ZFT relocation failed."));
  EXPECT_EQ(model->mZFT.getBundles(), before);
  // Only the test's 3 GiB block is left live.
  EXPECT_EQ(driver->liveModelBlocks(), 1u);
  EXPECT_EQ(driver->liveHostBuffers(), 0u);
  expectNothingLeft(*accelerator, *model);
  EXPECT_EQ(driver->freeModelMemory(elsewhere), StatusCode::OK);
}

// Relocatable models: blocks from the relocation records, allocated where
// the driver finds room.
class BlockPlacementTest : public PlacementTest {
 protected:
  // Every relocatable test starts from the same generated model, and its model must load as
  // relocatable.
  std::unique_ptr<ModelImpl> relocatable(const ModelConfig& config = ModelConfig()) {
    auto model = created(writer::relocatableModel(0x70000, 3), config, "relocatable.zft");
    if (model != nullptr) {
      EXPECT_TRUE(model->mRelocatable);
    }
    return model;
  }
  // Every block start of the model's records, with its size and kind; the first record met wins.
  static std::map<uint64_t, zft::RelocationBlock> blocksOf(const ModelImpl& model) {
    // emplace never overwrites an existing key, so a start repeated in a later record keeps its
    // first size and kind.
    std::map<uint64_t, zft::RelocationBlock> blocks;
    for (const zft::Bundle& bundle : model.mZFT.getBundles()) {
      for (const zft::RelocationInfo& record : bundle.getRelocationInfo()) {
        for (const auto& [start, block] : record.blocks) blocks.emplace(start, block);
      }
    }
    return blocks;
  }
  // Worked example: 0x1001 rounds to 0x2000, and 0x1000 stays 0x1000.
  static uint64_t roundUp4K(uint64_t size) { return (size + 0xFFF) & ~uint64_t{0xFFF}; }
  // Inputs, outputs and shared-memory sections of `before` moved by `mapping`
  // (block start to new start) are those of `after`.
  static void expectMovedBy(const zft::Bundle& before, const zft::Bundle& after,
                            const std::map<uint64_t, zft::RelocationBlock>& blocks,
                            const std::map<uint64_t, uint64_t>& mapping) {
    const auto moved = [&](uint64_t x) {
      // upper_bound finds the first block starting above x; when that is the first block, x lies
      // below every block and keeps its address.
      auto block = blocks.upper_bound(x);
      if (block == blocks.begin()) return x;
      --block;
      // Worked example: for a block at 0x1000 of size 0x800 mapped to 0x50000, x equal to 0x1200
      // becomes 0x50200, while 0x1900 lies past the block and is kept.
      return x - block->first < block->second.size ? mapping.at(block->first) + (x - block->first) : x;
    };
    EXPECT_EQ(after.getInputs()[0].placements[0].address, moved(before.getInputs()[0].placements[0].address));
    EXPECT_EQ(after.getOutputs()[0].placements[0].address, moved(before.getOutputs()[0].placements[0].address));
    for (size_t k = 0; k < before.getSectionBinaryList().size(); ++k) {
      const zft::SectionBinary& section = before.getSectionBinaryList()[k];
      const uint64_t address = section.placements[0].address;
      // Sections of type 15 and above must move with their block; lower types must keep their
      // address.
      EXPECT_EQ(after.getSectionBinaryList()[k].placements[0].address, section.type >= 15 ? moved(address) : address);
    }
  }
};

TEST_F(BlockPlacementTest, BlocksShareOneAllocationAtFourKiBStepsInStartOrder) {
  auto model = relocatable();
  // A second record repeating a start with another size: the first one met counts.
  std::map<uint64_t, zft::RelocationBlock> blocks = blocksOf(*model);
  ASSERT_FALSE(blocks.empty());
  zft::RelocationInfo duplicate;
  const zft::RelocationBlock& first = blocks.begin()->second;
  // The duplicate is added after blocksOf ran, so the expected total uses the first size met; the
  // launch must ignore the later size too.
  duplicate.blocks.emplace(first.address, zft::RelocationBlock{first.address, 0x100000, first.kind});
  model->mZFT.getBundles()[0].getRelocationInfo().push_back(duplicate);
  const zft::Bundle before = model->mZFT.getBundles()[0];

  ASSERT_EQ(launch(*model, *accelerator_).status, StatusCode::OK);
  uint64_t total = 0;
  for (const auto& [start, block] : blocks) total += roundUp4K(block.size);
  const std::vector<Allocation> made = allocations(*driver_);
  ASSERT_EQ(made.size(), 1u);
  // One allocation with no wanted address (0), as large as every block rounded up to 4 KiB and
  // summed.
  EXPECT_EQ(made[0], (Allocation{0, total}));
  const uint64_t base = accelerator_->registration(model.get()).memory->front().address;
  std::map<uint64_t, uint64_t> expected;
  uint64_t offset = 0;
  // The map runs in ascending start order, so each block's new start is the base plus the rounded
  // sizes of the blocks before it.
  for (const auto& [start, block] : blocks) {
    expected[start] = base + offset;
    offset += roundUp4K(block.size);
  }
  expectMovedBy(before, model->mZFT.getBundles()[0], blocks, expected);
  // The single area is registered under the first target core.
  EXPECT_EQ(accelerator_->registration(model.get()).memory->front().core, model->mTargetCoreIds.front());
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  EXPECT_EQ(driver_->liveModelBlocks(), 0u);
}

TEST_F(BlockPlacementTest, WhenOneAllocationFailsEveryBlockGetsItsOwn) {
  auto model = relocatable();
  const std::map<uint64_t, zft::RelocationBlock> blocks = blocksOf(*model);
  const zft::Bundle before = model->mZFT.getBundles()[0];
  // Refusing the first allocation, the single one for all blocks, makes the launch fall back to
  // one allocation per block.
  driver_->failNth(Op::AllocateModel, 1);
  ASSERT_EQ(launch(*model, *accelerator_).status, StatusCode::OK);
  const auto memory = *accelerator_->registration(model.get()).memory;
  ASSERT_EQ(memory.size(), blocks.size());
  std::map<uint64_t, uint64_t> expected;
  size_t i = 0;
  // The registered memory lists the blocks in start order, so the i-th entry belongs to the i-th
  // block start.
  for (const auto& [start, block] : blocks) expected[start] = memory[i++].address;
  expectMovedBy(before, model->mZFT.getBundles()[0], blocks, expected);
  EXPECT_EQ(model->dispose(), StatusCode::OK);
}

TEST_F(BlockPlacementTest, WithoutActivationSlotsInputAndOutputBlocksFollowTheHighestEndWithoutMemory) {
  ModelConfig config;
  config.setActivationSlots(0);
  auto model = relocatable(config);
  ASSERT_NE(model, nullptr);
  const std::map<uint64_t, zft::RelocationBlock> blocks = blocksOf(*model);
  const zft::Bundle before = model->mZFT.getBundles()[0];
  ASSERT_EQ(launch(*model, *accelerator_).status, StatusCode::OK);
  uint64_t backed = 0;
  for (const auto& [start, block] : blocks) {
    // Blocks of kind 1 or 2 get no memory, so the one allocation covers only the other kinds.
    if (block.kind != 1 && block.kind != 2) backed += roundUp4K(block.size);
  }
  const std::vector<Allocation> made = allocations(*driver_);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].size, backed);
  const uint64_t base = accelerator_->registration(model.get()).memory->front().address;
  uint64_t next = base + backed;
  std::map<uint64_t, uint64_t> expected;
  uint64_t offset = 0;
  for (const auto& [start, block] : blocks) {
    if (block.kind == 1 || block.kind == 2) {
      // Blocks of kind 1 or 2 follow one another from the end of the backed allocation, each
      // taking its rounded size.
      expected[start] = next;
      next += roundUp4K(block.size);
    } else {
      expected[start] = base + offset;
      offset += roundUp4K(block.size);
    }
  }
  expectMovedBy(before, model->mZFT.getBundles()[0], blocks, expected);
  EXPECT_EQ(model->dispose(), StatusCode::OK);
}

// Refuses the allocations whose 1-based numbers are listed.
class RefusingDriver : public RecordingDriver {
 public:
  // The numbers count every call to allocateModelMemory from 1.
  explicit RefusingDriver(std::set<int> refused) : refused_(std::move(refused)) {}
  StatusCode allocateModelMemory(uint64_t size, uint64_t* address, uint64_t wanted) override {
    // calls_ is raised before the lookup, so the first call is number 1.
    if (refused_.count(++calls_) != 0) return StatusCode::Driver_FailedToAllocateModelMemory;
    return RecordingDriver::allocateModelMemory(size, address, wanted);
  }

 private:
  std::set<int> refused_;
  int calls_ = 0;
};

TEST_F(BlockPlacementTest, WhenBothSchemesFailNothingStaysAllocated) {
  auto model = relocatable();
  const std::vector<zft::Bundle> before = model->mZFT.getBundles();
  ASSERT_GE(blocksOf(*model).size(), 2u);
  // Call 1 is the single allocation for all blocks; the fallback's first block gets call 2 and its
  // second block call 3, which is refused, so the block from call 2 must be given back.
  auto owned = std::make_unique<RefusingDriver>(std::set<int>{1, 3});
  RefusingDriver* driver = owned.get();
  auto accelerator = adopt(simulatedDeviceConfig(DeviceKind::OrvixRb), std::move(owned));
  const Launched launched = launch(*model, *accelerator);
  // With both schemes failed, the driver's status and the one user-facing error line come back.
  EXPECT_EQ(launched.status, StatusCode::Driver_FailedToAllocateModelMemory);
  EXPECT_THAT(launched.errors, ElementsAre("Failed to allocate NPU memory for model upload. Please try again after "
                                           "other models have finished being used."));
  EXPECT_EQ(model->mZFT.getBundles(), before);
  EXPECT_EQ(driver->liveModelBlocks(), 0u);
  EXPECT_EQ(driver->liveHostBuffers(), 0u);
  expectNothingLeft(*accelerator, *model);
}

TEST_F(BlockPlacementTest, AWrappingBlockIsRefusedBeforeAllocating) {
  auto model = relocatable();
  zft::RelocationInfo huge;
  // The size alone does not pass 2^64 from 0x10, but rounding it up to 4 KiB does:
  // 0xFFFFFFFFFFFFF800 + 0xFFF wraps.
  huge.blocks.emplace(0x10, zft::RelocationBlock{0x10, 0xFFFFFFFFFFFFF800, 0});
  model->mZFT.getBundles()[0].getRelocationInfo().push_back(huge);
  const Launched launched = launch(*model, *accelerator_);
  EXPECT_EQ(launched.status, StatusCode::Model_BrokenZFT);
  EXPECT_EQ(launched.errors.size(), 1u);
  // The wrap is caught before the driver is asked for any memory.
  EXPECT_EQ(driver_->log()->count(Op::AllocateModel), 0u);
  expectNothingLeft(*accelerator_, *model);
}

}  // namespace
}  // namespace launch_test
