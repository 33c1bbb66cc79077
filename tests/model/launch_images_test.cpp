// What launch moves: device-resident sections to the device, program images
// and section payloads into host buffers, and the failures of both.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "launch_fixture.h"

namespace launch_test {
namespace {

using ::testing::ElementsAre;

// One MiB, 0x100000 bytes. It is both the chunk length of device uploads and the length of the
// bounce buffer the first test counts.
constexpr uint64_t kMiB = 0x100000;

// One Write call of the recording driver, reduced to its target base, offset into that base and
// byte count. The defaulted == lets ElementsAre compare whole calls.
struct Write {
  uint64_t base;
  uint64_t offset;
  uint64_t length;
  friend bool operator==(const Write&, const Write&) = default;
};

// Collects the driver's Write calls in log order, so ElementsAre also checks the order of uploads.
// The log is not cleared here, so calls from earlier launches count too unless the test clears it
// first.
std::vector<Write> writes(const RecordingDriver& driver) {
  std::vector<Write> result;
  for (const RecordingDriver::Call& call : driver.log()->of(Op::Write)) {
    result.push_back({call.address, call.offset, call.length});
  }
  return result;
}

using ImagesTest = RecordingTest;

// Sections of every type below 9 on Core0: those that reach the device with
// each run lie below the area, types 6 and 8 inside it (8 spans 2.5 MiB).
writer::ModelSpec everyTypeSpec() {
  // ddrSpec's list holds the type-0 image at index 0 and its 64 KiB type-8 section at index 1. The
  // pop_back below drops that section, so afterwards index 0 is type 0, 1 to 4 are types 1, 2, 3
  // and 7, 5 is type 6 and 6 is type 8, the indices the first test reads back.
  writer::ModelSpec spec = ddrSpec();
  std::vector<writer::SectionBinarySpec>& sections = spec.bundles[0].section_binaries;
  sections.pop_back();
  for (uint32_t type : {1u, 2u, 3u, 7u}) {
    // Each small section sits at its own page, e.g. type 3 at 0x100903000, with 0x100 bytes seeded
    // by its type so payloads can be told apart.
    sections.push_back(section(type, 0x100900000 + type * 0x1000, 0x100, kCore0, static_cast<uint8_t>(type)));
  }
  // Type 6 fills the 64 KiB at 0x800002000, and type 8 starts right after it at 0x800012000 with
  // 0x280000 bytes.
  sections.push_back(section(6, kDdrSection, 0x10000, kCore0, 6));
  sections.push_back(section(8, kDdrSection + 0x10000, 2 * kMiB + kMiB / 2, kCore0, 8));
  return spec;
}

TEST_F(ImagesTest, OnlyTypesSixAndEightAreUploadedInMiBChunksThroughOneBounceBuffer) {
  const writer::ModelSpec spec = everyTypeSpec();
  auto model = created(spec);
  ASSERT_EQ(launch(*model, *accelerator_).status, StatusCode::OK);
  const uint64_t eight = kDdrSection + 0x10000;
  // Types 1, 2, 3 and 7 never reach Write. The 64 KiB type-6 section fits one chunk. The 2.5 MiB
  // type-8 section splits into offsets 0, 1 MiB and 2 MiB with lengths 1 MiB, 1 MiB and 0.5 MiB.
  EXPECT_THAT(writes(*driver_), ElementsAre(Write{kDdrSection, 0, 0x10000}, Write{eight, 0, kMiB},
                                            Write{eight, kMiB, kMiB}, Write{eight, 2 * kMiB, kMiB / 2}));
  size_t bounces = 0;
  // The bool adds 0 or 1, so only host allocations of exactly 1 MiB are counted. One such
  // allocation means both sections and all four chunks share a single bounce buffer.
  for (const RecordingDriver::Call& call : driver_->log()->of(Op::AllocateHost)) bounces += call.length == kMiB;
  EXPECT_EQ(bounces, 1u);
  // peek returns what the driver holds at that address. Index 5 is the type-6 record and index 6
  // the type-8 record, so each upload must carry its own payload byte for byte.
  EXPECT_EQ(driver_->peek(kDdrSection, 0x10000), spec.bundles[0].section_binaries[5].payload);
  EXPECT_EQ(driver_->peek(eight, 2 * kMiB + kMiB / 2), spec.bundles[0].section_binaries[6].payload);
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  // Disposal must have returned every host buffer, the bounce buffer included.
  EXPECT_EQ(driver_->liveHostBuffers(), 0u);
}

TEST_F(ImagesTest, ASectionIsWrittenOncePerTargetPlacement) {
  // One type-8 record placed on Core0 and on Core1, each inside its own area.
  writer::ModelSpec spec = coresSpec({Core::Core0, Core::Core1});
  std::vector<writer::SectionBinarySpec>& sections = spec.bundles[0].section_binaries;
  // Appends Core1's placement, taken from its own type-8 record at index 2, to Core0's record at
  // index 1. Dropping index 2 then leaves one record with two placements and the seed-1 payload.
  sections[1].record.placements.push_back(sections[2].record.placements[0]);
  sections.pop_back();
  for (const bool both : {true, false}) {
    SCOPED_TRACE(both ? "both cores" : "Core0 only");
    // Clears the log so the second round's writes are not mixed with the first round's.
    driver_->log()->clear();
    ModelConfig config;
    // The target cores decide which placements are written. With Core0 alone, the placement at
    // 0x810002000 belongs to a core outside the run and gets no Write.
    config.setSingleCoreMode(both ? std::vector<CoreId>{kCore0, kCore1} : std::vector<CoreId>{kCore0});
    auto model = created(spec, config, both ? "both.zft" : "one.zft");
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(launch(*model, *accelerator_).status, StatusCode::OK);
    if (both) {
      EXPECT_THAT(writes(*driver_), ElementsAre(Write{kInput + 0x2000, 0, kDdrSize},
                                                Write{kInput + 0x10002000, 0, kDdrSize}));
      // Core1's copy holds the same seed-1 payload, showing the one record was written to both
      // addresses.
      EXPECT_EQ(driver_->peek(kInput + 0x10002000, kDdrSize), sections[1].payload);
    } else {
      EXPECT_THAT(writes(*driver_), ElementsAre(Write{kInput + 0x2000, 0, kDdrSize}));
    }
    EXPECT_EQ(model->dispose(), StatusCode::OK);
  }
}

TEST_F(ImagesTest, ProgramImageKindFollowsTheInitSections) {
  struct Case {
    const char* name;
    std::vector<uint32_t> types;  // besides the type-0 image
    uint8_t kind;
    std::vector<uint32_t> read;  // types read into images
    bool warning;
  };
  // Type 4 or 5 replaces the type-0 image as the one read. With both present, type 5 wins, kind
  // becomes 3 and one warning is logged. Sizes are 0x40 per type unit, e.g. type 5 has 0x140 bytes
  // at 0x100a05000.
  const Case cases[] = {
      {"plain", {}, 1, {0}, false},
      {"init", {4}, 2, {4}, false},
      {"init start", {5}, 3, {5}, false},
      {"both", {4, 5}, 3, {5}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writer::ModelSpec spec = ddrSpec();
    std::vector<writer::SectionBinarySpec>& sections = spec.bundles[0].section_binaries;
    for (const uint32_t type : c.types) {
      sections.push_back(section(type, 0x100a00000 + type * 0x1000, 0x40 * type, kCore0, static_cast<uint8_t>(type)));
    }
    auto model = created(spec, ModelConfig(), std::string(c.name) + ".zft");
    const Launched launched = launch(*model, *accelerator_);
    ASSERT_EQ(launched.status, StatusCode::OK);
    EXPECT_EQ(launched.warnings.size(), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_EQ(launched.warnings[0],
                "Either imem init or imem init start should exist; not both. Will prefer initstart.");
    }
    ASSERT_EQ(model->mNPUBinBuffers.size(), 1u);
    const NPUBinBufferSet& set = model->mNPUBinBuffers[0];
    EXPECT_EQ(set.kind, c.kind);
    EXPECT_FALSE(set.commandsAppended);
    ASSERT_EQ(set.coreImages.size(), c.read.size());
    for (size_t i = 0; i < c.read.size(); ++i) {
      // Each type occurs once in these specs, so the first match is the record whose payload the
      // image must equal.
      const auto record = std::find_if(sections.begin(), sections.end(),
                                       [&](const writer::SectionBinarySpec& s) { return s.record.type == c.read[i]; });
      const CoreImage& image = set.coreImages[i];
      EXPECT_EQ(image.core, kCore0);
      EXPECT_EQ(image.address, record->record.placements[0].address);
      EXPECT_EQ(std::vector<uint8_t>(image.buffer.data, image.buffer.data + image.buffer.size), record->payload);
      // The image and the set's buffer at the same index share one data pointer, so the image
      // views that buffer and does not hold a separate copy.
      EXPECT_EQ(set.buffers[i].data, image.buffer.data);
    }
    EXPECT_EQ(model->dispose(), StatusCode::OK);
  }
}

TEST_F(ImagesTest, SectionPayloadsAreReadOncePerRecordAndTypeSevenMakesOneProgram) {
  writer::ModelSpec spec = ddrSpec();
  std::vector<writer::SectionBinarySpec>& sections = spec.bundles[0].section_binaries;
  sections.push_back(section(7, 0x100b00000, 0x80, kCore0, 71));
  sections.push_back(section(7, 0x100b01000, 0x90, kCore0, 72));
  auto model = created(spec);
  // A relaunch must not add to the lists of the first launch.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(launch(*model, *accelerator_).status, StatusCode::OK);
    // There is one set per bundle. Its buffers hold only sections[0], the type-0 image, so neither
    // the type-8 device section nor the type-7 payloads land there.
    ASSERT_EQ(model->mSectionBuffers.size(), 1u);
    const SectionBufferSet& set = model->mSectionBuffers[0];
    ASSERT_EQ(set.buffers.size(), 1u);  // the type-0 image
    EXPECT_EQ(std::vector<uint8_t>(set.buffers[0].data, set.buffers[0].data + set.buffers[0].size),
              sections[0].payload);
    // Both type-7 records, of 0x80 and 0x90 bytes, join a single supplementary program. Their
    // buffers and images keep file order, so index 1 is the 0x90-byte one at 0x100b01000.
    ASSERT_EQ(set.supplementaryPrograms.size(), 1u);
    const SupplementaryProgram& program = set.supplementaryPrograms[0];
    EXPECT_EQ(program.kind, 0);
    EXPECT_EQ(program.argumentSlots, (std::vector<uint8_t>{3, 4, 5, 6, 7, 8, 9, 10}));
    ASSERT_EQ(program.buffers.size(), 2u);
    EXPECT_EQ(program.buffers[1].size, 0x90u);
    ASSERT_EQ(program.coreImages.size(), 2u);
    EXPECT_EQ(program.coreImages[1].address, 0x100b01000u);
    EXPECT_EQ(model->dispose(), StatusCode::OK);
  }
}

TEST_F(ImagesTest, APayloadChangedAfterCreationFailsTheLaunchAndLeavesNothing) {
  struct Case {
    const char* name;
    bool withDeviceSection;
    bool remove;
    StatusCode status;
    bool logsPath;
  };
  // Launch reads payloads from the file again, so changing the file after a successful creation
  // fails the launch. Truncation removes the file's last 0x80 bytes. Only the model with a device
  // section reports a removed file as unopenable and logs its path. The image-only model reports
  // removal as a broken file.
  const Case cases[] = {
      {"device section truncated", true, false, StatusCode::Model_BrokenZFT, false},
      {"device section removed", true, true, StatusCode::Model_FailedToOpenSectionBinary, true},
      {"image truncated", false, false, StatusCode::Model_BrokenZFT, false},
      {"image removed", false, true, StatusCode::Model_BrokenZFT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.withDeviceSection ? ddrSpec() : minimalSpec(), std::string(c.name) + ".zft");
    Created made = create(path);
    ASSERT_EQ(made.status, StatusCode::OK);
    if (c.remove) {
      std::filesystem::remove(path);
    } else {
      std::filesystem::resize_file(path, std::filesystem::file_size(path) - 0x80);
    }
    const Launched launched = launch(*made.model, *accelerator_);
    EXPECT_EQ(launched.status, c.status);
    if (c.logsPath) {
      EXPECT_THAT(launched.errors, ElementsAre("Could not find " + path + ", Abort."));
    }
    // Neither device blocks nor host buffers may outlive the failed launch, and expectNothingLeft
    // then checks the accelerator's and the model's own state.
    EXPECT_EQ(driver_->liveModelBlocks(), 0u);
    EXPECT_EQ(driver_->liveHostBuffers(), 0u);
    expectNothingLeft(*accelerator_, *made.model);
  }
}

TEST_F(ImagesTest, AShortWriteFailsTheLaunchAndLeavesNothing) {
  auto model = created(ddrSpec());
  // Arms the recording driver to fail a Write. ddrSpec's only device section has 64 KiB, under one
  // chunk, so its single upload is the call in play.
  driver_->failNth(Op::Write, 1, 100);
  EXPECT_EQ(launch(*model, *accelerator_).status, StatusCode::Driver_FailedToWriteMemoryBuffer);
  EXPECT_EQ(driver_->liveModelBlocks(), 0u);
  EXPECT_EQ(driver_->liveHostBuffers(), 0u);
  expectNothingLeft(*accelerator_, *model);
  // The same model launches cleanly afterwards, so the failed attempt left nothing that blocks a
  // retry.
  EXPECT_EQ(launch(*model, *accelerator_).status, StatusCode::OK);
}

// A relocatable model's program (type 16) goes up with the addresses of its
// table written into the words that encode them: every relocation address of
// the preset's record names word 1, so the highest (the weights' block) is
// what word 1 holds; its upper half is kept.
TEST_F(ImagesTest, ARelocatableProgramIsPatchedByItsTable) {
  // With requested addresses ignored, the driver places blocks where it chooses. Taking 1 MiB
  // first pushes the model's blocks away from that start.
  driver_->setIgnoreWantedAddress(true);
  uint64_t elsewhere = 0;
  ASSERT_EQ(driver_->allocateModelMemory(0x100000, &elsewhere, 0), StatusCode::OK);
  auto model = created(writer::relocatableModel(0x70000, 3), ModelConfig(), "relocatable.zft");
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(launch(*model, *accelerator_).status, StatusCode::OK);
  uint64_t program = 0, weights = 0, size = 0;
  // After launch, the placements of bundle 0's records hold the addresses the model actually got.
  // The check below relies on this: the weights (type 17) must lie at or above the end of the
  // pre-allocated block.
  for (const zft::SectionBinary& s : model->mZFT.getBundles()[0].getSectionBinaryList()) {
    if (s.type == 16) {
      program = s.placements[0].address;
      size = s.size;
    }
    if (s.type == 17) weights = s.placements[0].address;
  }
  ASSERT_GE(weights, elsewhere + 0x100000);
  const std::vector<uint8_t> written = driver_->peek(program, size);
  // The program is three 8-byte words, and word 1 occupies bytes 8 to 15.
  ASSERT_EQ(written.size(), 24u);
  uint64_t word = 0;
  std::memcpy(&word, written.data() + 8, 8);
  // Word 1 holds the low 32 bits of the weights' address, e.g. a block at 0x800123000 gives
  // 0x00123000.
  EXPECT_EQ(word, weights & 0xFFFFFFFFull);
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  // The block taken before launch is freed only after dispose, so both allocations stay live for
  // the whole launch.
  EXPECT_EQ(driver_->freeModelMemory(elsewhere), StatusCode::OK);
}

// The preparations of runs on pinned memory: per bundle and target core the
// relocated program images, the blocks inside each program's range and the
// blocks that hold each input and output.
TEST_F(ImagesTest, ARelocatableModelGetsItsPinnedPreparations) {
  auto model = created(writer::relocatableModel(0x70000, 3), ModelConfig(), "relocatable.zft");
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(launch(*model, *accelerator_).status, StatusCode::OK);
  const zft::Bundle& bundle = model->mZFT.getBundles()[0];
  ASSERT_EQ(model->mPinnedPrepMaps.size(), 1u);
  // One preparation exists per target core of bundle 0.
  ASSERT_EQ(model->mPinnedPrepMaps[0].size(), model->mTargetCoreIds.size());
  // Each core's preparation holds the images of the programs placed on it.
  for (const zft::SectionBinary& s : bundle.getSectionBinaryList()) {
    if (s.type != 16) continue;
    for (const zft::Placement& placement : s.placements) {
      // at() throws when a placement's core has no preparation, which fails the test.
      const PinnedInferencePrep& prep = model->mPinnedPrepMaps[0].at(effectiveCoreId(placement));
      ASSERT_EQ(prep.sectionImages.count(placement.address), 1u);
      EXPECT_EQ(prep.sectionImages.at(placement.address).size(), s.size);
      // The relocatable preset has no type-5 section, so no init-start image is prepared.
      EXPECT_TRUE(prep.initStartImages.empty());
    }
  }
  const PinnedInferencePrep& prep = model->mPinnedPrepMaps[0].begin()->second;
  const size_t ios = bundle.getInputs().size() + bundle.getOutputs().size();
  // There is one entry per input and output, inputs first and outputs last, each listing the block
  // addresses that hold it.
  ASSERT_EQ(prep.ioBlocks.size(), ios);
  // The activation tables name the input's and the output's blocks.
  EXPECT_EQ(prep.ioBlocks.front(), std::vector<uint64_t>{bundle.getInputs()[0].placements[0].address});
  EXPECT_EQ(prep.ioBlocks.back(), std::vector<uint64_t>{bundle.getOutputs()[0].placements[0].address});
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  // Dispose clears the preparations along with the rest.
  EXPECT_TRUE(model->mPinnedPrepMaps.empty());
}

// Resident memory of this process, from /proc.
uint64_t residentBytes() {
  // The line reads like "VmRSS:   20480 kB". stoull skips the leading blanks and stops at " kB",
  // so that line gives 20480 × 1024 bytes.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmRSS in /proc/self/status";
  return 0;
}

// A small file can place one large section many times: launch holds its
// payload once, whatever the number of placements.
TEST_F(ImagesTest, ASectionPlacedManyTimesIsHeldOnceInHostMemory) {
  constexpr uint64_t kSize = 4 * kMiB;
  constexpr size_t kPlacements = 256;
  writer::ModelSpec spec = minimalSpec();
  writer::SectionBinarySpec repeated = section(1, 0x101000000, kSize, kCore0, 9);
  for (size_t i = 1; i < kPlacements; ++i) {
    repeated.record.placements.push_back(repeated.record.placements[0]);
    // Placement i lies at 0x101000000 + i × 4 MiB, so 256 placements cover 1 GiB of device
    // addresses from one 4 MiB payload.
    repeated.record.placements.back().address += i * kSize;
  }
  spec.bundles[0].section_binaries.push_back(std::move(repeated));
  auto model = created(spec);
  ASSERT_NE(model, nullptr);
  // The payload is kept for the final comparison and the rest of the spec is dropped before the
  // measurement starts.
  const std::vector<uint8_t> payload = std::move(spec.bundles[0].section_binaries[1].payload);
  spec = {};

  const uint64_t before = residentBytes();
  ASSERT_EQ(launch(*model, *accelerator_).status, StatusCode::OK);
  const uint64_t after = residentBytes();
  // Resident memory can shrink between the readings, so growth is clamped at zero.
  const uint64_t growth = after > before ? after - before : 0;
  RecordProperty("resident_growth_bytes", std::to_string(growth));
  // The bound is 4 + 6 = 10 MiB, far below the 1 GiB that one copy per placement would take.
  EXPECT_LT(growth, kSize + 6 * kMiB) << "resident memory grew from " << before << " to " << after << " bytes";

  // The type-0 image, then one image per placement, all of one buffer.
  const NPUBinBufferSet& set = model->mNPUBinBuffers.at(0);
  // The type-0 image comes first, then 256 images with one per placement, which is 257 in all.
  ASSERT_EQ(set.coreImages.size(), 1 + kPlacements);
  std::set<const uint8_t*> buffers;
  for (size_t i = 1; i <= kPlacements; ++i) {
    buffers.insert(set.coreImages[i].buffer.data);
    EXPECT_EQ(set.coreImages[i].address, 0x101000000 + (i - 1) * kSize);
  }
  EXPECT_EQ(buffers.size(), 1u);
  const Buffer shared = set.coreImages[1].buffer;
  EXPECT_EQ(std::vector<uint8_t>(shared.data, shared.data + shared.size), payload);
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  EXPECT_EQ(driver_->liveHostBuffers(), 0u);
}

// Launch reads only what its target cores run: a payload placed only on
// another core is not read, and every buffer read is some target's image.
TEST_F(ImagesTest, PayloadsOfCoresTheModelDoesNotTargetAreNotRead) {
  writer::ModelSpec spec = minimalSpec();
  spec.bundles[0] = singleBundle({Core::Core0, Core::Core1});
  std::vector<writer::SectionBinarySpec>& sections = spec.bundles[0].section_binaries;
  for (const CoreId core : {kCore0, kCore1}) {
    // Seeds come from the core's enum value, and the type-7 seeds are 10 higher, so all four
    // payloads differ while both cores use the same addresses.
    const uint8_t seed = static_cast<uint8_t>(core.core);
    sections.push_back(section(1, 0x100900000, 0x100, core, seed));
    sections.push_back(section(7, 0x100b00000, 0x80, core, static_cast<uint8_t>(seed + 10)));
  }
  ModelConfig config;
  config.setSingleCoreMode({kCore0});
  auto model = created(spec, config);
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(launch(*model, *accelerator_).status, StatusCode::OK);
  // Checks that the count is right, that every buffer backs some image, and that every image is
  // Core0's. A buffer read for Core1 would fail the second check.
  const auto expectOnlyImagesOfCore0 = [](const std::vector<Buffer>& buffers, const std::vector<CoreImage>& images,
                                          size_t count) {
    EXPECT_EQ(buffers.size(), count);
    for (const Buffer& buffer : buffers) {
      EXPECT_TRUE(std::any_of(images.begin(), images.end(),
                              [&](const CoreImage& image) { return image.buffer.data == buffer.data; }));
    }
    for (const CoreImage& image : images) EXPECT_EQ(image.core, kCore0);
  };
  const NPUBinBufferSet& programs = model->mNPUBinBuffers.at(0);
  expectOnlyImagesOfCore0(programs.buffers, programs.coreImages, 2);  // types 0 and 1
  const SectionBufferSet& payloads = model->mSectionBuffers.at(0);
  ASSERT_EQ(payloads.supplementaryPrograms.size(), 1u);
  // Only Core0's type-7 payload is read, so the program has a single buffer.
  expectOnlyImagesOfCore0(payloads.supplementaryPrograms[0].buffers, payloads.supplementaryPrograms[0].coreImages, 1);
  EXPECT_EQ(model->dispose(), StatusCode::OK);
}

// Sections launch could not hold as the file says: one placed twice at one
// address of a core, and relocatable program images that are not whole
// 64-bit instruction words (launch rewrites them word by word).
TEST_F(ImagesTest, SectionsLaunchCannotHoldAreRefusedAtCreation) {
  // Sets the payload and the recorded size of every section of the type, padding with 0x5A when
  // growing.
  const auto resized = [](writer::ModelSpec spec, uint32_t type, size_t size) {
    for (writer::SectionBinarySpec& s : spec.bundles[0].section_binaries) {
      if (s.record.type != type) continue;
      s.payload.resize(size, 0x5A);
      s.record.size = size;
    }
    return spec;
  };
  // Copies the preset's first record, the type-0 image at 0x100800000, retypes it to 5 and moves
  // it 0x10000 up, so the init-start image is relocatable too.
  const auto withInitStart = [](size_t size) {
    writer::ModelSpec spec = writer::relocatableModel(0x70000, 3);
    writer::SectionBinarySpec initStart = spec.bundles[0].section_binaries[0];
    initStart.record.type = 5;
    initStart.record.placements[0].address += 0x10000;
    initStart.payload.assign(size, 0x5A);
    initStart.record.size = size;
    spec.bundles[0].section_binaries.push_back(std::move(initStart));
    return spec;
  };
  const auto imageOf = [](uint32_t type, uint64_t address, size_t bytes) {
    return fmt::format(
        "Broken model file: the type-{} program image at 0x{:x} of bundle 0 has {} bytes; a relocatable image is one "
        "or more whole 8-byte instruction words.",
        type, address, bytes);
  };
  // These are the addresses of the preset's type-0 image and type-16 program, as the expected
  // messages name them.
  constexpr uint64_t kImem = 0x100800000, kProgram = 0x800002000;
  writer::ModelSpec twice = minimalSpec();
  // A second identical placement puts the type-0 section twice at one address of one core.
  twice.bundles[0].section_binaries[0].record.placements.push_back(
      twice.bundles[0].section_binaries[0].record.placements[0]);
  writer::ModelSpec twoCores = minimalSpec();
  twoCores.bundles[0] = singleBundle({Core::Core0, Core::Core1});
  writer::ModelSpec relative = minimalSpec();
  relative.bundles[0].section_binaries[0].record.placements.push_back(
      relative.bundles[0].section_binaries[0].record.placements[0]);
  // The copy differs from the original only by flag 0, and that alone lets creation accept the
  // shared address.
  relative.bundles[0].section_binaries[0].record.placements.back().flag = 0;

  struct Case {
    const char* name;
    writer::ModelSpec spec;
    StatusCode status;
    std::vector<std::string> errors;
  };
  // Sizes of 0, 4, 6, 12 and 20 bytes are refused since they are not whole 8-byte words, while 8
  // bytes pass. A 12-byte image passes at a fixed address, because the word rule only covers
  // relocatable images.
  const Case cases[] = {
      {"placed twice at one address", twice, StatusCode::Model_BrokenZFT,
       {"Broken model file: a type-0 section of bundle 0 is placed twice at 0x100800000 on core [10001]."}},
      {"one address on two cores", twoCores, StatusCode::OK, {}},
      {"one address, absolute and DDR-relative", relative, StatusCode::OK, {}},
      {"relocatable IMEM image of 4 bytes", resized(writer::relocatableModel(0x70000, 3), 0, 4),
       StatusCode::Model_BrokenZFT, {imageOf(0, kImem, 4)}},
      {"relocatable IMEM image of 0 bytes", resized(writer::relocatableModel(0x70000, 3), 0, 0),
       StatusCode::Model_BrokenZFT, {imageOf(0, kImem, 0)}},
      {"relocatable IMEM image of 12 bytes", resized(writer::relocatableModel(0x70000, 3), 0, 12),
       StatusCode::Model_BrokenZFT, {imageOf(0, kImem, 12)}},
      {"relocatable program of 20 bytes", resized(writer::relocatableModel(0x70000, 3), 16, 20),
       StatusCode::Model_BrokenZFT, {imageOf(16, kProgram, 20)}},
      {"relocatable program of 4 bytes", resized(writer::relocatableModel(0x70000, 3), 16, 4),
       StatusCode::Model_BrokenZFT, {imageOf(16, kProgram, 4)}},
      {"relocatable INITSTART image of 6 bytes", withInitStart(6), StatusCode::Model_BrokenZFT, {imageOf(5, kImem + 0x10000, 6)}},
      {"relocatable INITSTART image of 8 bytes", withInitStart(8), StatusCode::OK, {}},
      {"relocatable program of one word", resized(writer::relocatableModel(0x70000, 3), 16, 8), StatusCode::OK, {}},
      {"fixed-address IMEM image of 12 bytes", resized(minimalSpec(), 0, 12), StatusCode::OK, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing is launched here: the refusal must come from creation. The error list is compared
    // whole, so no other error may be logged.
    const Created made = create(write(c.spec, std::string(c.name) + ".zft"));
    EXPECT_EQ(made.status, c.status);
    EXPECT_EQ(made.errors, c.errors);
  }
}

}  // namespace
}  // namespace launch_test
