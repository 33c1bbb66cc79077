// Activation manager: modes, slot counts and offsets of fixed and relocatable
// models, offset groups, and the slot bookkeeping on one thread.
#include <gtest/gtest.h>

#include "model/activation_manager.h"
#include "opdesc_fixture.h"

namespace opdesc_test {
namespace {

using Spec = writer::BundleSpec;

// Tests how the activation manager, once initialised on a file of bundles built from specs, picks
// a mode and a slot count and derives an input and an output offset per bundle and slot. For fixed
// layouts the offsets come from the end of the program sections and each bundle's span; for
// relocatable layouts they come from the strides of offset groups built over relocation blocks.
// The helpers build bundle specs, wrap them into a ZFT and run initialize under a log capture, so
// each test can compare the status, the errors and the warnings. The free helpers for relocated
// offset tables, block lookup and group roots are tested on their own. The slot lending (acquire,
// release, guards, close and reopen) is tested on one thread.
constexpr uint64_t kDdr = 0x800000000;

// Only the type is set; every other field of the id keeps its default. The tests choose the mode
// and slot behaviour through these types.
zft::RmemId rmemOfType(uint8_t type) {
  zft::RmemId id;
  id.type = type;
  return id;
}

// The minimal bundle with a program section of `sectionSize` bytes at DDR offset
// 0x100000 of Core0, its input at `input` and its output at `input` + 0x1000.
Spec programSpec(uint64_t input = kDdr, uint64_t sectionSize = 0x1234, bool absolute = true) {
  Spec spec = minimalSpec();
  // With `absolute` false, every placement is given relative to kDdr. Subtracting it here makes
  // both forms name the same DDR addresses, so one expected offset holds for both.
  const uint64_t base = absolute ? 0 : kDdr;
  spec.inputs[0].placements = {placementOn(Core::Core0, input - base, absolute)};
  spec.outputs[0].placements = {placementOn(Core::Core0, input + 0x1000 - base, absolute)};
  writer::SectionBinarySpec program;
  program.record.type = 16;
  program.record.size = sectionSize;
  program.record.placements = {placementOn(Core::Core0, kDdr + 0x100000 - base, absolute)};
  spec.section_binaries = {program};
  return spec;
}

// The kind decides which side a block serves. relocatableSpec uses 1 for input blocks and 2 for
// output blocks, and a block of kind 0 is refused as holding no activations.
zft::RelocationBlock block(uint64_t start, uint64_t size, uint8_t kind) { return zft::RelocationBlock{start, size, kind}; }

// A relocatable bundle: input and output in blocks of their own.
Spec relocatableSpec(uint64_t input, uint64_t inputSize, uint64_t output, uint64_t outputSize) {
  Spec spec = minimalSpec();
  spec.inputs[0].placements = {placementOn(Core::Core0, input, true)};
  spec.outputs[0].placements = {placementOn(Core::Core0, output, true)};
  zft::RelocationInfo record;
  record.group = 0;
  // Blocks are keyed by their start address, which is what findBlock searches when it places an
  // input or output designation.
  record.blocks[input] = block(input, inputSize, 1);
  record.blocks[output] = block(output, outputSize, 2);
  spec.relocation_info = {record};
  return spec;
}

// Bundles keep the order of `specs`, so bundle index i in the manager's offset queries is
// specs[i].
zft::ZFT fileOf(const std::vector<Spec>& specs) {
  std::vector<zft::Bundle> bundles;
  for (const Spec& spec : specs) bundles.push_back(nq_test::makeBundle(spec));
  zft::ZFT file;
  file.setBundles(std::move(bundles));
  return file;
}

// Holds the manager on the heap so a test can keep using it after initialise returns, together
// with the log lines caught during initialize.
struct Initialised {
  std::unique_ptr<ActivationManager> manager = std::make_unique<ActivationManager>();
  // Starts at a failing code, so a test cannot pass on a status that was never set.
  StatusCode status = StatusCode::InternalError;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// configSlots is the number of slots asked for. The tests show the manager may grant fewer: one
// slot without multi-activation, or with the KV-cache type present.
Initialised initialise(const std::vector<Spec>& specs, bool relocatable, int32_t configSlots = 2) {
  Initialised result;
  const zft::ZFT file = fileOf(specs);
  // The capture lives only across initialize, so the errors and warnings are those of this
  // initialisation alone.
  nq_test::LogCapture log;
  result.status = result.manager->initialize(file, relocatable, configSlots, hardware());
  result.errors = log.messages(spdlog::level::err);
  result.warnings = log.messages(spdlog::level::warn);
  return result;
}

TEST(ActivationManager, AModelWithoutMultiActivationHasOneAreaAndOneSlot) {
  Spec spec = programSpec();
  spec.rmem_ids = {rmemOfType(1), rmemOfType(15)};
  // Two identical bundles without multi-activation still get a single slot, and the second
  // bundle's slot-0 offset is 0.
  const Initialised a = initialise({spec, spec}, false);
  ASSERT_EQ(a.status, StatusCode::OK);
  EXPECT_EQ(a.manager->getMode(), 0);
  EXPECT_EQ(a.manager->getNumSlots(), 1);
  EXPECT_EQ(a.manager->getActivationOffset(1, 0, true), 0u);
  EXPECT_TRUE(a.manager->getOffsetGroups().empty());
  EXPECT_TRUE(a.errors.empty());
}

TEST(ActivationManager, ModeOneMovesEachBundlePastTheSectionsAndTheBundlesBefore) {
  for (const bool absolute : {true, false}) {
    SCOPED_TRACE(absolute ? "absolute" : "relative");
    Spec first = programSpec(kDdr, 0x1234, absolute);
    first.rmem_ids = {rmemOfType(13)};
    const Spec second = programSpec(kDdr + 0x40000, 0x10, absolute);
    const Initialised a = initialise({first, second}, false);
    ASSERT_EQ(a.status, StatusCode::OK) << ::testing::PrintToString(a.errors);
    EXPECT_EQ(a.manager->getMode(), 1);
    EXPECT_EQ(a.manager->getNumSlots(), 2);
    // The sections end at 0x800101234: slot 1 starts at the next 4 KiB.
    const uint64_t base = kDdr + 0x102000;
    EXPECT_EQ(a.manager->getActivationOffset(0, 0, true), 0u);
    // Slot 1 of bundle 0 moves by 0x800102000 - 0x800000000 = 0x102000.
    EXPECT_EQ(a.manager->getActivationOffset(0, 1, true), base - kDdr);
    // Bundle 0 spans its input to the end of its 1,024-element output.
    const uint64_t next = base + 0x2000;
    // Bundle 0 spans 0x800000000 to 0x800001400, which is 0x1400 bytes rounded up to 0x2000. So
    // bundle 1's slot-1 area starts at 0x800104000, and its offset is that minus its own input at
    // 0x800040000.
    EXPECT_EQ(a.manager->getActivationOffset(1, 1, false), next - (kDdr + 0x40000));
  }
}

TEST(ActivationManager, RelocatableModelsOffsetEveryGroupBySlot) {
  Spec first = relocatableSpec(0x1000000, 0x1000, 0x1100000, 0x1800);
  first.rmem_ids = {rmemOfType(16)};
  const Spec second = relocatableSpec(0x2000000, 0x100, 0x2100000, 0x2000);
  // Four slots are asked for and, in mode 2, all four are granted.
  const Initialised a = initialise({first, second}, true, 4);
  ASSERT_EQ(a.status, StatusCode::OK) << ::testing::PrintToString(a.errors);
  EXPECT_EQ(a.manager->getMode(), 2);
  EXPECT_EQ(a.manager->getNumSlots(), 4);
  EXPECT_FALSE(a.manager->hasSharedGroup());
  const std::vector<OffsetGroup>& groups = a.manager->getOffsetGroups();
  ASSERT_EQ(groups.size(), 4u);
  // Input blocks of 0x1000 and 0x100 both give a stride of 0x1000, and output blocks of 0x1800 and
  // 0x2000 both give 0x2000: each size is rounded up to 4 KiB. Each bundle gets an input group
  // (kind 0) followed by an output group (kind 1), in bundle order.
  const uint64_t strides[] = {0x1000, 0x2000, 0x1000, 0x2000};
  const uint8_t kinds[] = {0, 1, 0, 1};
  for (size_t g = 0; g < 4; ++g) {
    EXPECT_EQ(groups[g].stride, strides[g]);
    EXPECT_EQ(groups[g].kind, kinds[g]);
    // Group g belongs to bundle g / 2: groups 0 and 1 to bundle 0, groups 2 and 3 to bundle 1.
    EXPECT_EQ(groups[g].bundles, std::vector<int32_t>{static_cast<int32_t>(g / 2)});
  }
  for (int32_t slot = 0; slot < 4; ++slot) {
    // Offsets grow linearly with the slot: slot × stride of the side's group, e.g. slot 3 of the
    // output side is 3 × 0x2000 = 0x6000.
    EXPECT_EQ(a.manager->getActivationOffset(0, slot, true), slot * 0x1000u);
    EXPECT_EQ(a.manager->getActivationOffset(0, slot, false), slot * 0x2000u);
    EXPECT_EQ(a.manager->getActivationOffset(1, slot, true), slot * 0x1000u);
  }
}

// When one bundle's output block is another bundle's input block, all their blocks are merged into
// a single group of kind 2 that moves both sides together.
TEST(ActivationManager, BundlesSharingABlockFormOneGroup) {
  Spec first = relocatableSpec(0x1000000, 0x1000, 0x1100000, 0x1800);
  first.rmem_ids = {rmemOfType(17)};
  // Bundle 1 reads what bundle 0 writes.
  const Spec second = relocatableSpec(0x1100000, 0x1800, 0x2100000, 0x2000);
  const Initialised a = initialise({first, second}, true, 3);
  ASSERT_EQ(a.status, StatusCode::OK) << ::testing::PrintToString(a.errors);
  EXPECT_TRUE(a.manager->hasSharedGroup());
  const std::vector<OffsetGroup>& groups = a.manager->getOffsetGroups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].kind, 2);
  EXPECT_EQ(groups[0].bundles, (std::vector<int32_t>{0, 1}));
  // Three blocks are counted: bundle 0's input, the shared 0x1100000 block, and bundle 1's output.
  EXPECT_EQ(groups[0].blocks.size(), 3u);
  // Each distinct block once: 0x1000 + 0x2000 + 0x2000.
  EXPECT_EQ(groups[0].stride, 0x5000u);
  // One group serves both sides, so slot 2 moves inputs and outputs alike by 2 × 0x5000.
  EXPECT_EQ(a.manager->getActivationOffset(1, 2, true), 0xa000u);
  EXPECT_EQ(a.manager->getActivationOffset(1, 2, false), 0xa000u);
}

// A relocatable bundle (mode 2) whose inputs and outputs lie at these
// addresses of these activation blocks.
Spec blocksSpec(const std::vector<uint64_t>& inputs, const std::vector<uint64_t>& outputs,
                const std::vector<zft::RelocationBlock>& blocks) {
  Spec spec = minimalSpec();
  // The minimal spec's first input and output serve as templates; each requested address gets a
  // copy that differs only in its placement.
  const zft::Input input = spec.inputs[0];
  const zft::Output output = spec.outputs[0];
  spec.inputs.clear();
  spec.outputs.clear();
  for (const uint64_t address : inputs) {
    spec.inputs.push_back(input);
    spec.inputs.back().placements = {placementOn(Core::Core0, address, true)};
  }
  for (const uint64_t address : outputs) {
    spec.outputs.push_back(output);
    spec.outputs.back().placements = {placementOn(Core::Core0, address, true)};
  }
  zft::RelocationInfo record;
  // Blocks are taken as given, with their own kinds, and no group number is set.
  for (const zft::RelocationBlock& b : blocks) record.blocks[b.address] = b;
  spec.relocation_info = {record};
  spec.rmem_ids = {rmemOfType(16)};
  return spec;
}

// A block that holds an input and an output of one bundle lies, once per
// slot, in the slot areas of the bundle's output group: both sides move by
// that group's stride. A side whose blocks lie in areas of different strides
// has no one offset per slot.
TEST(ActivationManager, ABlockOfBothSidesMovesByTheStrideOfItsArea) {
  // The shared block (0x2000 bytes) holds the input at 0x1000000 and the output at 0x1001000. own
  // holds a second input only, and outputOnly or wideOutput holds the second output.
  const zft::RelocationBlock shared = block(0x1000000, 0x2000, 1);
  const zft::RelocationBlock own = block(0x1100000, 0x1000, 1);
  const zft::RelocationBlock outputOnly = block(0x1200000, 0x1000, 2);
  const zft::RelocationBlock wideOutput = block(0x1200000, 0x2000, 2);
  struct Row {
    const char* name;
    Spec spec;
    int32_t slots;
    StatusCode status;
    uint64_t inputStride;
    uint64_t outputStride;
    std::vector<std::string> errors;
  };
  // Rows 1 and 2: the output group is 0x2000 + 0x1000 = 0x3000, and in row 2 the input group own +
  // shared is also 0x1000 + 0x2000 = 0x3000, so both agree. Row 3: wideOutput makes the output
  // group 0x2000 + 0x2000 = 0x4000 against the input group's 0x3000, which is refused. Row 4: with
  // one slot every offset is 0, so the mismatch does not matter.
  const Row rows[] = {
      {"the input in the shared block only",
       blocksSpec({0x1000000}, {0x1001000, 0x1200000}, {shared, outputOnly}), 3, StatusCode::OK, 0x3000, 0x3000, {}},
      {"the input also in a block of its own, areas of one stride",
       blocksSpec({0x1100000, 0x1000000}, {0x1001000, 0x1200000}, {own, shared, outputOnly}), 3, StatusCode::OK,
       0x3000, 0x3000, {}},
      {"the input also in a block of its own, areas of two strides",
       blocksSpec({0x1100000, 0x1000000}, {0x1001000, 0x1200000}, {own, shared, wideOutput}), 2,
       StatusCode::Model_BrokenZFT, 0, 0,
       {"Offset group 0 lies in slot areas of strides 0x4000 (group 1) and 0x3000 (group 0): its addresses have no "
        "one offset per slot."}},
      {"the same with one slot", blocksSpec({0x1100000, 0x1000000}, {0x1001000, 0x1200000}, {own, shared, wideOutput}),
       1, StatusCode::OK, 0, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Initialised a = initialise({row.spec}, true, row.slots);
    EXPECT_EQ(a.status, row.status);
    EXPECT_EQ(a.errors, row.errors);
    // A refused layout has no offset table to check.
    if (a.status != StatusCode::OK) continue;
    ASSERT_EQ(a.manager->getNumSlots(), row.slots);
    for (int32_t slot = 0; slot < row.slots; ++slot) {
      EXPECT_EQ(a.manager->getActivationOffset(0, slot, true), slot * row.inputStride) << "slot " << slot;
      EXPECT_EQ(a.manager->getActivationOffset(0, slot, false), slot * row.outputStride) << "slot " << slot;
    }
  }
}

TEST(ActivationManager, AKvCacheModelKeepsOneSlot) {
  Spec spec = relocatableSpec(0x1000000, 0x1000, 0x1100000, 0x1800);
  // The mode type is present, but adding type 2 keeps the model at a single slot although four are
  // asked for.
  spec.rmem_ids = {rmemOfType(16), rmemOfType(2)};
  const Initialised a = initialise({spec}, true, 4);
  ASSERT_EQ(a.status, StatusCode::OK);
  EXPECT_EQ(a.manager->getNumSlots(), 1);
  // With no rmem id at all, a relocatable model still loads with one slot and logs exactly one
  // warning.
  const Initialised none = initialise({relocatableSpec(0x1000000, 0x1000, 0x1100000, 0x1800)}, true, 4);
  ASSERT_EQ(none.status, StatusCode::OK);
  EXPECT_EQ(none.warnings,
            std::vector<std::string>{"Relocation supported models are recommended to support Multi activation."});
  EXPECT_EQ(none.manager->getNumSlots(), 1);
  EXPECT_EQ(none.manager->getActivationOffset(0, 0, false), 0u);
}

TEST(ActivationManager, EveryModeAndRelocationReadsTheTableItFilled) {
  struct Pair {
    bool relocatable;
    uint8_t modeType;
    uint8_t mode;
    uint64_t slotOneInput;
    uint64_t slotOneOutput;
  };
  // Each row gives relocatable or not, the rmem type, the mode expected, and the slot-1 offsets.
  // The fixed rows reproduce the 0x102000 past-the-sections offset, and the relocatable rows use
  // blocks of 0x800 and 0x400 bytes, each rounded up to a 0x1000 stride.
  const Pair pairs[] = {
      {false, 13, 1, 0x102000, 0x102000},
      {false, 16, 2, 0x102000, 0x102000},
      {true, 14, 1, 0x1000, 0x1000},
      {true, 16, 2, 0x1000, 0x1000},
  };
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.modeType);
    SCOPED_TRACE(pair.relocatable);
    Spec spec = programSpec();
    if (pair.relocatable) {
      zft::RelocationInfo record;
      record.blocks[kDdr] = block(kDdr, 0x800, 1);
      record.blocks[kDdr + 0x1000] = block(kDdr + 0x1000, 0x400, 2);
      spec.relocation_info = {record};
    }
    spec.rmem_ids = {rmemOfType(pair.modeType)};
    const Initialised a = initialise({spec}, pair.relocatable, 2);
    ASSERT_EQ(a.status, StatusCode::OK) << ::testing::PrintToString(a.errors);
    EXPECT_EQ(a.manager->getMode(), pair.mode);
    EXPECT_EQ(a.manager->getNumSlots(), 2);
    EXPECT_EQ(a.manager->getActivationOffset(0, 1, true), pair.slotOneInput);
    EXPECT_EQ(a.manager->getActivationOffset(0, 1, false), pair.slotOneOutput);
  }
}

TEST(ActivationManager, RefusalsOfLayoutsThatCannotBePlaced) {
  struct Row {
    const char* name;
    std::vector<Spec> specs;
    bool relocatable;
    std::vector<std::string> errors;
  };
  // Each spec below breaks one thing that initialize needs and must make it fail with
  // Model_BrokenZFT and the error shown.
  Spec noSection = programSpec();
  noSection.rmem_ids = {rmemOfType(13)};
  noSection.section_binaries.clear();
  Spec noInput = programSpec();
  noInput.rmem_ids = {rmemOfType(13)};
  // Moving the input to Core1 leaves the reference core with outputs but no inputs. The message
  // shows the span start at all ones because no input was found.
  noInput.inputs[0].placements[0].core_config.core_id.core = Core::Core1;
  Spec outsideBlocks = relocatableSpec(0x1000000, 0x1000, 0x1100000, 0x1800);
  // 0x1101800 is exactly the end of the 0x1800-byte block at 0x1100000. Ends are exclusive, so no
  // block contains it.
  outsideBlocks.outputs[0].placements[0].address = 0x1101800;
  Spec notActivation = relocatableSpec(0x1000000, 0x1000, 0x1100000, 0x1800);
  // Kind 0 marks the input's block as holding no activations.
  notActivation.relocation_info[0].blocks[0x1000000].kind = 0;
  Spec missingCore = programSpec();
  missingCore.rmem_ids = {rmemOfType(13)};
  // A placement on core 7 with core mode 1, which the hardware description used here does not
  // provide.
  missingCore.inputs[0].placements[0] = placementOn(static_cast<Core>(7), 0x100, false);
  missingCore.inputs[0].placements[0].core_config.core_mode = 1;
  const Row rows[] = {
      {"no bundle", {}, false, {"The model has no bundle to place activations for."}},
      {"no section to find the reference core",
       {noSection},
       false,
       {"No reference core for the activation offsets: bundle 0 has no section designation."}},
      {"no input on the reference core",
       {noInput},
       false,
       {"Bundle 0 has no activation span on the reference core 0x10001: inputs from 0xffffffffffffffff, outputs up to "
        "0x800001400."}},
      {"a designation outside every block", {outsideBlocks}, true, {"Unable to find output block 0x1101800."}},
      {"a block without activations", {notActivation}, true, {"BlockType error with input block 0x1000000"}},
      {"a core the hardware lacks", {missingCore}, false, {"Core 0x10007 is not on the orvix-rb device."}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Initialised a = initialise(row.specs, row.relocatable);
    EXPECT_EQ(a.status, StatusCode::Model_BrokenZFT);
    EXPECT_EQ(a.errors, row.errors);
  }
}

TEST(ActivationManager, RelocatedOffsetTablesNeedEveryBundle) {
  std::vector<std::vector<uint64_t>> in, out;
  nq_test::LogCapture log;
  OffsetGroup odd;
  odd.kind = 3;
  odd.bundles = {0};
  // The arguments are the groups, the bundle count and the slot count; the two tables are filled
  // as [bundle][slot]. A group of kind 3 is refused.
  EXPECT_EQ(calcRelocatedActivationOffsets({odd}, 1, 2, in, out), StatusCode::Model_BrokenZFT);
  OffsetGroup inputs;
  inputs.stride = 0x100;
  inputs.bundles = {0};
  // A group left at its default kind, with no other group, does not give bundle 0 both an input
  // and an output table, so it is refused.
  EXPECT_EQ(calcRelocatedActivationOffsets({inputs}, 1, 2, in, out), StatusCode::Model_BrokenZFT);
  OffsetGroup huge = inputs;
  huge.kind = 2;
  // Slot 2 × 2^63 overflows 64 bits, so three slots are refused, and the stride in the message is
  // printed in decimal.
  huge.stride = uint64_t{1} << 63;
  EXPECT_EQ(calcRelocatedActivationOffsets({huge}, 1, 3, in, out), StatusCode::Model_BrokenZFT);
  EXPECT_EQ(log.messages(spdlog::level::err),
            (std::vector<std::string>{"Unexpected offset group 3.",
                                      "ZFT doesn't have enough activation information for each bundle.",
                                      "Activation offset out of range: slot 2 at stride 9223372036854775808."}));
  inputs.kind = 2;
  // A kind-2 group fills both tables, with slot × 0x100 for slots 0 to 2.
  EXPECT_EQ(calcRelocatedActivationOffsets({inputs}, 1, 3, in, out), StatusCode::OK);
  EXPECT_EQ(in, (std::vector<std::vector<uint64_t>>{{0, 0x100, 0x200}}));
  EXPECT_EQ(out, in);
}

TEST(ActivationManager, BlocksAndRoots) {
  const std::map<uint64_t, zft::RelocationBlock> blocks = {{0x1000, block(0x1000, 0x100, 1)},
                                                           {0x2000, block(0x2000, 0x10, 2)}};
  zft::RelocationBlock found;
  EXPECT_FALSE(findBlock(blocks, 0xfff, found));
  EXPECT_TRUE(findBlock(blocks, 0x1000, found));
  EXPECT_TRUE(findBlock(blocks, 0x10ff, found));
  EXPECT_EQ(found.address, 0x1000u);
  // A block covers [address, address + size), so 0x1000 + 0x100 is already outside it.
  EXPECT_FALSE(findBlock(blocks, 0x1100, found)) << "the block's end is outside it";
  EXPECT_TRUE(findBlock(blocks, 0x200f, found));
  EXPECT_EQ(found.kind, 2);
  EXPECT_FALSE(findBlock(blocks, 0x2010, found));
  // The argument is a parent list: index 2 → 1 → 0, and 0 is its own parent, so the root of 2 is
  // 0. Index 3 points to itself, so it is its own root.
  EXPECT_EQ(findRoot({0, 0, 1, 3}, 2), 0);
  EXPECT_EQ(findRoot({0, 0, 1, 3}, 3), 3);
}

TEST(ActivationSlots, SlotsAreLentLowestFirstAndGivenBackOnce) {
  Spec spec = relocatableSpec(0x1000000, 0x1000, 0x1100000, 0x1800);
  spec.rmem_ids = {rmemOfType(16)};
  Initialised a = initialise({spec}, true, 3);
  ASSERT_EQ(a.status, StatusCode::OK);
  ActivationManager& manager = *a.manager;
  EXPECT_EQ(manager.acquire(), 0);
  EXPECT_EQ(manager.acquire(), 1);
  // Slots are lent lowest first, and a released slot is the next one lent.
  manager.release(0);
  EXPECT_EQ(manager.slotsInUse(), 1);
  {
    // The guard takes the lowest free slot, which is 0 after its release above.
    ActivationSlotGuard guard = manager.acquireSlot();
    EXPECT_EQ(guard.slot(), 0);
    ActivationSlotGuard moved = std::move(guard);
    EXPECT_FALSE(guard.holdsSlot());
    EXPECT_EQ(moved.slot(), 0);
    // A guard can also adopt a slot taken by a plain acquire; it then gives that slot back when it
    // is destroyed or overwritten.
    ActivationSlotGuard other(manager, manager.acquire());
    EXPECT_EQ(other.slot(), 2);
    EXPECT_EQ(manager.slotsInUse(), 3);
    // Assigning over a guard gives its slot back first.
    other = std::move(moved);
    EXPECT_EQ(manager.slotsInUse(), 2);
    EXPECT_EQ(other.slot(), 0);
  }
  // Leaving the scope, guard and moved are empty and other gives back slot 0, so only slot 1 stays
  // lent.
  EXPECT_EQ(manager.slotsInUse(), 1);
  manager.release(1);
  EXPECT_EQ(manager.slotsInUse(), 0);

  // After close, acquire returns -1 instead of waiting, and acquireSlot gives an empty guard.
  manager.close();
  EXPECT_EQ(manager.acquire(), -1);
  ActivationSlotGuard none = manager.acquireSlot();
  EXPECT_FALSE(none.holdsSlot());
  // Resetting an empty guard releases nothing.
  none.reset();
  EXPECT_EQ(manager.slotsInUse(), 0);
  // reopen lends slots again from the lowest.
  manager.reopen();
  EXPECT_EQ(manager.acquire(), 0);
}

TEST(ActivationSlots, AnInvalidReleaseChangesNothing) {
  ActivationManager manager;
  // Even without initialize the manager lends slot 0.
  EXPECT_EQ(manager.acquire(), 0);
  nq_test::LogCapture log;
  manager.release(-1);
  manager.release(1);
  EXPECT_EQ(log.messages(spdlog::level::err),
            (std::vector<std::string>{"Received a release request with an invalid act_idx -1.",
                                      "Received a release request with an invalid act_idx 1."}));
  EXPECT_EQ(manager.slotsInUse(), 1);
  manager.release(0);
  // Releasing slot 0 a second time leaves the count at 0.
  manager.release(0);
  EXPECT_EQ(manager.slotsInUse(), 0);
  EXPECT_EQ(manager.getActivationOffset(0, 0, true), 0u);
  // The two invalid indexes and the offset lookup without a table account for the three errors, so
  // the repeated release of slot 0 logs none.
  EXPECT_EQ(log.errors(), 3u) << "no offset table before initialize";
}

}  // namespace
}  // namespace opdesc_test
