// Relocation at launch on every device kind: the relocatable sample launched,
// disposed and launched again, its program read back with the relocated
// addresses of its table; a fixed-address model moved as one region where the
// device places it (QUENDAL) and kept where the file put it elsewhere. Each
// device first hands out memory to someone else, so no move is the identity.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "../launch_fixture.h"
#include "accelerator/acc_impl.h"
#include "nq_test/usb_service.h"
#include "platform/emulated/emulated_pcie.h"
#include "usb_service_sim/simulated_usb_service.h"

namespace launch_test {
namespace {

constexpr uint64_t kMiB = 0x100000;
constexpr uint64_t kDdrBase = 0x800000000;
constexpr uint64_t kImem = 0x100800000;
// The relocatable sample's blocks in the file.
constexpr uint64_t kSampleInput = 0x800000000, kSampleOutput = 0x800001000, kSampleProgram = 0x800002000,
                   kSampleWeights = 0x800003000;
constexpr size_t kProgramWords = 8;
// Bits around the written fields, which the patch must keep.
constexpr uint64_t kFiller = 0xA5C3A5C3A5C3A5C3;

// One device under test: how to open its driver, the kind record, the model
// file's target and whether fixed-address models move on it.
struct DeviceCase {
  std::string name;
  std::function<std::unique_ptr<Driver>()> open;
  DeviceConfig config;
  uint32_t target;
  bool movesFixedAddresses;
};

std::unique_ptr<Driver> opened(const DeviceConfig& config) {
  StatusCode status = StatusCode::InternalError;
  testing::internal::CaptureStdout();
  std::unique_ptr<Driver> driver = openDevice(config, 0, status);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, StatusCode::OK) << config.name;
  return driver;
}

std::unique_ptr<Driver> placingRecorder() {
  auto driver = std::make_unique<RecordingDriver>();
  driver->setIgnoreWantedAddress(true);
  return driver;
}

// The relocatable sample with a longer program (as its IMEM image and its
// shared-memory program): relocation addresses name
// different words, some with bits 32 to 39 in bits 8 to 15 of another word,
// in a program whose other bits are all set to a pattern.
writer::ModelSpec relocatableSpec(uint32_t target) {
  writer::ModelSpec spec = writer::relocatableModel(0x70000, target);
  writer::BundleSpec& bundle = spec.bundles[0];
  std::vector<uint8_t> program(kProgramWords * 8);
  for (size_t w = 0; w < kProgramWords; ++w) {
    const uint64_t word = w == 0 ? 27ull << 58 : w + 1 == kProgramWords ? 26ull << 58 : kFiller + w;
    std::memcpy(program.data() + 8 * w, &word, 8);
  }
  for (writer::SectionBinarySpec& section : bundle.section_binaries) {
    if (section.record.type != 16 && section.record.type != 0) continue;
    section.payload = program;
    section.record.size = program.size();
  }
  for (zft::RelocationInfo& record : bundle.relocation_info) {
    record.addresses.at(kSampleInput) = {{1}, {2}, {}};
    record.addresses.at(kSampleOutput) = {{3}, {}, {}};
    record.addresses.at(kSampleProgram + 0x100) = {{4}, {5}, {}};
    record.addresses.at(kSampleWeights) = {{6}, {}, {}};
  }
  return spec;
}

struct Placed {
  uint64_t input = 0, output = 0, program = 0, weights = 0, imem = 0;
};

Placed placedOf(const ModelImpl& model) {
  const zft::Bundle& bundle = model.mZFT.getBundles().at(0);
  Placed placed{bundle.getInputs()[0].placements[0].address, bundle.getOutputs()[0].placements[0].address};
  for (const zft::SectionBinary& section : bundle.getSectionBinaryList()) {
    const uint64_t address = section.placements[0].address;
    if (section.type == 16) placed.program = address;
    if (section.type == 17) placed.weights = address;
    if (section.type == 0) placed.imem = address;
  }
  return placed;
}

std::vector<uint8_t> readBack(AcceleratorImpl& accelerator, uint64_t address, uint64_t size) {
  std::vector<uint8_t> bytes(size);
  EXPECT_EQ(accelerator.dumpFromNPU(bytes.data(), address, 0, size), StatusCode::OK);
  return bytes;
}

uint64_t wordAt(const std::vector<uint8_t>& bytes, size_t w) {
  uint64_t word = 0;
  std::memcpy(&word, bytes.data() + 8 * w, 8);
  return word;
}

// What the program holds after the upload: the low 32 bits of each address in
// its first word, bits 32 to 39 in bits 8 to 15 of the word after for the
// input's and the program's own address, every other bit as in the file.
void expectPatchedProgram(const std::vector<uint8_t>& bytes, const Placed& p) {
  ASSERT_EQ(bytes.size(), kProgramWords * 8);
  const auto low = [](uint64_t address) { return address & 0xFFFFFFFFull; };
  const auto high = [](uint64_t address) { return (address >> 32) & 0xFFull; };
  const auto filler = [](size_t w) { return kFiller + w; };
  EXPECT_EQ(wordAt(bytes, 0), 27ull << 58);
  EXPECT_EQ(wordAt(bytes, 1), (filler(1) & ~0xFFFFFFFFull) | low(p.input));
  EXPECT_EQ(wordAt(bytes, 2), (filler(2) & ~0xFF00ull) | high(p.input) << 8);
  EXPECT_EQ(wordAt(bytes, 3), (filler(3) & ~0xFFFFFFFFull) | low(p.output));
  EXPECT_EQ(wordAt(bytes, 4), (filler(4) & ~0xFFFFFFFFull) | low(p.program + 0x100));
  EXPECT_EQ(wordAt(bytes, 5), (filler(5) & ~0xFF00ull) | high(p.program + 0x100) << 8);
  EXPECT_EQ(wordAt(bytes, 6), (filler(6) & ~0xFFFFFFFFull) | low(p.weights));
  EXPECT_EQ(wordAt(bytes, 7), 26ull << 58);
}

std::vector<DeviceCase> deviceCases() {
  std::vector<DeviceCase> cases;
  const struct {
    DeviceKind kind;
    uint32_t target;
  } simulated[] = {{DeviceKind::OrvixRb, 3},
                   {DeviceKind::QuendalRa, 2},
                   {DeviceKind::QuendalRb, 4},
                   {DeviceKind::QuendalRaUsb, 2},
                   {DeviceKind::QuendalRbUsb, 7}};
  for (const auto& row : simulated) {
    const DeviceConfig config = simulatedDeviceConfig(row.kind);
    cases.push_back({std::string(config.name), [] { return std::unique_ptr<Driver>(std::make_unique<SleepDevice>(0)); },
                     config, row.target, false});
  }
  cases.push_back({"emulated card", [] { return opened(kindConfig("orvix-rb")); }, kindConfig("orvix-rb"), 3, false});
  cases.push_back(
      {"quendal-ra-usb", [] { return opened(kindConfig("quendal-ra-usb")); }, kindConfig("quendal-ra-usb"), 2, true});
  cases.push_back(
      {"quendal-rb-usb", [] { return opened(kindConfig("quendal-rb-usb")); }, kindConfig("quendal-rb-usb"), 7, true});
  cases.push_back({"recording quendal-ra", placingRecorder, kindConfig("quendal-ra"), 2, true});
  cases.push_back({"recording quendal-rb", placingRecorder, kindConfig("quendal-rb"), 4, true});
  return cases;
}

// A plugged emulated card and a USB service with one device of each kind,
// for the whole test.
class DeviceRelocationTest : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    card_ = platform::plug(0);
    usb_sim::ServiceConfig config;
    config.devices = {nq_test::UsbService::ra(0, "ra"), nq_test::UsbService::rb(1, "rb")};
    config.sectionSize = 2 * usb_sim::kSlotSize;
    usb_ = std::make_unique<nq_test::UsbService>(std::move(config));
  }
  void TearDown() override {
    usb_.reset();
    card_ = platform::PluggedCard();
    LaunchTest::TearDown();
  }

  // The device's accelerator under a CountingDriver.
  std::unique_ptr<AcceleratorImpl> open(const DeviceCase& device,
                                        std::shared_ptr<nq_test::CountingDriver::Tally>& tally) {
    std::unique_ptr<Driver> driver = device.open();
    if (driver == nullptr) return nullptr;
    auto counting = std::make_unique<nq_test::CountingDriver>(std::move(driver));
    tally = counting->tally();
    return adopt(device.config, std::move(counting));
  }

  // 1 MiB of model memory for someone else.
  static uint64_t handOutElsewhere(AcceleratorImpl& accelerator) {
    uint64_t address = 0;
    EXPECT_EQ(accelerator.driver->allocateModelMemory(kMiB, &address, 0), StatusCode::OK);
    return address;
  }

  // Launches `model` once someone else holds memory of the device (kept in
  // `elsewhere`), so that no move is the identity: whether it launched
  // without a line.
  bool launchedBesideOthers(AcceleratorImpl& accelerator, ModelImpl& model, std::vector<uint64_t>& elsewhere) {
    elsewhere.push_back(handOutElsewhere(accelerator));
    const Launched launched = launch(model, accelerator);
    EXPECT_EQ(launched.status, StatusCode::OK) << (launched.errors.empty() ? "" : launched.errors.front());
    EXPECT_TRUE(launched.errors.empty());
    return launched.status == StatusCode::OK;
  }

  platform::PluggedCard card_;
  std::unique_ptr<nq_test::UsbService> usb_;
};

TEST_F(DeviceRelocationTest, TheRelocatableSampleIsRelocatedAtEveryLaunch) {
  for (const DeviceCase& device : deviceCases()) {
    SCOPED_TRACE(device.name);
    std::shared_ptr<nq_test::CountingDriver::Tally> tally;
    auto accelerator = open(device, tally);
    ASSERT_NE(accelerator, nullptr);
    auto model = created(relocatableSpec(device.target), ModelConfig(), device.name + ".zft");
    ASSERT_NE(model, nullptr);
    std::vector<uint64_t> elsewhere;
    Placed previous = placedOf(*model);
    for (int launchNumber = 0; launchNumber < 2; ++launchNumber) {
      SCOPED_TRACE(launchNumber);
      ASSERT_TRUE(launchedBesideOthers(*accelerator, *model, elsewhere));
      const Placed placed = placedOf(*model);
      // Every block moved, each by its own distance from where it was.
      EXPECT_NE(placed.input, previous.input);
      EXPECT_NE(placed.program, previous.program);
      EXPECT_NE(placed.weights, previous.weights);
      EXPECT_EQ(placed.imem, kImem);
      EXPECT_EQ(model->mRelocAddressMaps.at(0).count(placed.program), 1u);
      EXPECT_EQ(model->mRelocBlockMaps.at(0).count(kImem), 1u);
      expectPatchedProgram(readBack(*accelerator, placed.program, kProgramWords * 8), placed);
      // The IMEM image the task threads load on the first target, Cluster0's
      // Core0, patched with its core-local table.
      ASSERT_EQ(model->mNPUBinBuffers.size(), 1u);
      const std::vector<CoreImage>& images = model->mNPUBinBuffers[0].coreImages;
      const auto image =
          std::find_if(images.begin(), images.end(), [](const CoreImage& i) { return i.address == kImem; });
      ASSERT_NE(image, images.end());
      expectPatchedProgram(std::vector<uint8_t>(image->buffer.data, image->buffer.data + image->buffer.size), placed);
      EXPECT_EQ(readBack(*accelerator, placed.weights, 256), writer::fixturePayload("FIXTURE b0 s2 ", 256));
      EXPECT_EQ(model->dispose(), StatusCode::OK);
      previous = placed;
    }
    for (const uint64_t address : elsewhere) EXPECT_EQ(accelerator->driver->freeModelMemory(address), StatusCode::OK);
    EXPECT_EQ(tally->liveModelBlocks(), 0u);
    EXPECT_EQ(tally->liveHostBuffers(), 0u);
    expectNothingLeft(*accelerator, *model);
  }
}

// The minimal model with a 64 KiB type-8 section above its input: QUENDAL
// devices place its one window where they choose and the model moves with
// it; the others give it the file's addresses.
TEST_F(DeviceRelocationTest, AFixedAddressModelMovesAsOneRegionOnQuendalDevices) {
  for (const DeviceCase& device : deviceCases()) {
    SCOPED_TRACE(device.name);
    std::shared_ptr<nq_test::CountingDriver::Tally> tally;
    auto accelerator = open(device, tally);
    ASSERT_NE(accelerator, nullptr);
    auto model = created(ddrSpec(device.target), ModelConfig(), device.name + ".zft");
    ASSERT_NE(model, nullptr);
    ASSERT_FALSE(model->mRelocatable);
    const Placed before = placedOf(*model);
    // Devices that keep file addresses would refuse an area someone else holds.
    const std::optional<uint64_t> elsewhere =
        device.movesFixedAddresses ? std::optional<uint64_t>(handOutElsewhere(*accelerator)) : std::nullopt;
    const Launched launched = launch(*model, *accelerator);
    ASSERT_EQ(launched.status, StatusCode::OK) << (launched.errors.empty() ? "" : launched.errors.front());
    const auto memory = accelerator->registration(model.get()).memory;
    ASSERT_TRUE(memory.has_value());
    ASSERT_EQ(memory->size(), 1u);
    const uint64_t window = memory->front().address;
    const zft::Bundle& bundle = model->mZFT.getBundles()[0];
    const uint64_t section = bundle.getSectionBinaryList().back().placements[0].address;
    if (device.movesFixedAddresses) {
      EXPECT_NE(window, kInput);
      const uint64_t distance = window - kInput;
      EXPECT_EQ(bundle.getInputs()[0].placements[0].address, kInput + distance);
      EXPECT_EQ(bundle.getOutputs()[0].placements[0].address, before.output + distance);
      EXPECT_EQ(section, kDdrSection + distance);
      EXPECT_EQ(model->mOldModelRegionOffset, static_cast<int32_t>(window - kDdrBase));
    } else {
      EXPECT_EQ(window, kInput);
      EXPECT_EQ(bundle.getInputs()[0].placements[0].address, kInput);
      EXPECT_EQ(section, kDdrSection);
      EXPECT_EQ(model->mOldModelRegionOffset, 0);
    }
    EXPECT_EQ(placedOf(*model).imem, before.imem);
    EXPECT_EQ(readBack(*accelerator, section, kDdrSize), pattern(kDdrSize, 1));
    EXPECT_EQ(model->dispose(), StatusCode::OK);
    if (elsewhere) {
      EXPECT_EQ(accelerator->driver->freeModelMemory(*elsewhere), StatusCode::OK);
    }
    EXPECT_EQ(tally->liveModelBlocks(), 0u);
    EXPECT_EQ(tally->liveHostBuffers(), 0u);
  }
}

// The minimal model as older writers laid it out: its one section, the IMEM
// image, lies below its input, so the model has no memory area. Devices that
// keep file addresses launch it as before; QUENDAL devices, which would move
// the area, refuse it with one line that says why, holding nothing.
TEST_F(DeviceRelocationTest, AFixedAddressModelWithEverySectionBelowItsInputIsRefusedWhereItWouldMove) {
  for (const DeviceCase& device : deviceCases()) {
    SCOPED_TRACE(device.name);
    std::shared_ptr<nq_test::CountingDriver::Tally> tally;
    auto accelerator = open(device, tally);
    ASSERT_NE(accelerator, nullptr);
    writer::ModelSpec spec = minimalSpec(0x70000, device.target);
    spec.bundles[0].section_binaries.resize(1);
    ASSERT_LT(spec.bundles[0].section_binaries[0].record.placements[0].address, kInput);
    auto model = created(spec, ModelConfig(), device.name + ".zft");
    ASSERT_NE(model, nullptr);
    const Launched launched = launch(*model, *accelerator);
    if (device.movesFixedAddresses) {
      EXPECT_EQ(launched.status, StatusCode::InternalError);
      EXPECT_THAT(launched.errors,
                  testing::ElementsAre("setFixedAddressModel: the model's sections all lie below its input base "
                                       "0x800000000 on core [10001], so it has no memory area that " +
                                       std::string(device.config.name) + " can place."));
      expectNothingLeft(*accelerator, *model);
    } else {
      EXPECT_EQ(launched.status, StatusCode::OK) << (launched.errors.empty() ? "" : launched.errors.front());
      EXPECT_EQ(model->dispose(), StatusCode::OK);
    }
    EXPECT_EQ(tally->liveModelBlocks(), 0u);
    EXPECT_EQ(tally->liveHostBuffers(), 0u);
  }
}

// The minimal model with its input and output in Core0's SRAM, the output
// kept in NPU memory (I/O type 5: nothing reads it back), with or without its
// 64 KiB type-8 section in DDR. Its DDR is the section alone: a QUENDAL
// device gives it a window and moves the section there, launch after
// launch, while the input and output stay where the file put them, the
// core's own; the displacement is how far the section moved from the file's
// address. Without the section the model has nothing in DDR: no window, no
// move, and it launches all the same. Devices that keep file addresses keep
// the section where the file put it.
TEST_F(DeviceRelocationTest, AFixedAddressModelWithItsInputAndOutputOnTheChipMovesItsDdrAlone) {
  constexpr uint64_t kSram = 0x109000000;
  for (const bool withSection : {true, false}) {
    for (const DeviceCase& device : deviceCases()) {
      SCOPED_TRACE(device.name + (withSection ? ", DDR section" : ", nothing in DDR"));
      std::shared_ptr<nq_test::CountingDriver::Tally> tally;
      auto accelerator = open(device, tally);
      ASSERT_NE(accelerator, nullptr);
      writer::ModelSpec spec = ddrSpec(device.target);
      writer::BundleSpec& bundle = spec.bundles[0];
      bundle.inputs[0].placements[0].address = kSram;
      bundle.outputs[0].placements[0].address = kSram + 0x1000;
      bundle.outputs[0].io_type = 5;
      if (!withSection) bundle.section_binaries.resize(1);
      auto model = created(spec, ModelConfig(), device.name + ".zft");
      ASSERT_NE(model, nullptr);
      std::vector<uint64_t> elsewhere;
      for (int launchNumber = 0; launchNumber < 2; ++launchNumber) {
        SCOPED_TRACE(launchNumber);
        ASSERT_TRUE(launchedBesideOthers(*accelerator, *model, elsewhere));
        const zft::Bundle& placed = model->mZFT.getBundles()[0];
        EXPECT_EQ(placed.getInputs()[0].placements[0].address, kSram);
        EXPECT_EQ(placed.getOutputs()[0].placements[0].address, kSram + 0x1000);
        EXPECT_EQ(placed.getSectionBinaryList()[0].placements[0].address, kImem);
        const auto memory = accelerator->registration(model.get()).memory;
        ASSERT_TRUE(memory.has_value());
        if (!withSection || !device.movesFixedAddresses) {
          EXPECT_TRUE(memory->empty());
          EXPECT_EQ(model->mOldModelRegionOffset, 0);
          if (withSection) {
            EXPECT_EQ(placed.getSectionBinaryList()[1].placements[0].address, kDdrSection);
          }
        } else {
          ASSERT_EQ(memory->size(), 1u);
          const uint64_t window = memory->front().address;
          EXPECT_EQ(memory->front().size, kDdrSize);
          const uint64_t section = placed.getSectionBinaryList()[1].placements[0].address;
          EXPECT_EQ(section, window);
          EXPECT_EQ(model->mOldModelRegionOffset, static_cast<int32_t>(window - kDdrSection));
          EXPECT_EQ(readBack(*accelerator, section, kDdrSize), pattern(kDdrSize, 1));
        }
        EXPECT_EQ(model->dispose(), StatusCode::OK);
      }
      for (const uint64_t address : elsewhere) {
        EXPECT_EQ(accelerator->driver->freeModelMemory(address), StatusCode::OK);
      }
      EXPECT_EQ(tally->liveModelBlocks(), 0u);
      EXPECT_EQ(tally->liveHostBuffers(), 0u);
    }
  }
}

// A Global8 model with one activation area is launched unexpanded: two of
// its records hold overlapping private blocks, which the accelerator
// allocates as the one block they form and relocation moves as one, launch
// after launch.
TEST_F(DeviceRelocationTest, AnUnexpandedModelWithOverlappingPrivateBlocksLaunches) {
  writer::ModelSpec spec = writer::relocatableModel(0x70000, 3);
  writer::BundleSpec& bundle = spec.bundles[0];
  const auto global8 = [](zft::CoreConfig& config) {
    config = coreConfig(Cluster::Cluster0, Core::GlobalCore, CoreMode::Global8);
  };
  // Global8 runs on every core of both clusters; a relocatable Global8
  // bundle has one shared-memory record per core.
  bundle.cores.clear();
  for (const Cluster cluster : {Cluster::Cluster0, Cluster::Cluster1}) {
    for (const Core core : {Core::Core0, Core::Core1, Core::Core2, Core::Core3, Core::GlobalCore}) {
      bundle.cores.push_back(coreConfig(cluster, core, CoreMode::Global8));
    }
  }
  for (zft::Input& input : bundle.inputs) global8(input.placements[0].core_config);
  for (zft::Output& output : bundle.outputs) global8(output.placements[0].core_config);
  for (writer::SectionBinarySpec& section : bundle.section_binaries) global8(section.record.placements[0].core_config);
  bundle.rmem_ids.clear();
  zft::RelocationInfo shared = bundle.relocation_info[0];
  shared.core_mode = static_cast<uint32_t>(CoreMode::Global8);
  shared.blocks.erase(kSampleWeights);
  shared.blocks[kSampleWeights + 0x1000] = {kSampleWeights + 0x1000, 0x1000, 5};
  shared.addresses.erase(kSampleWeights);
  shared.addresses[kSampleProgram + 0x1f00].refs0 = {2};
  // The first record's program block and the others' overlap.
  zft::RelocationInfo first = shared;
  first.blocks.at(kSampleProgram).size = 0x1800;
  zft::RelocationInfo other = shared;
  other.blocks.erase(kSampleProgram);
  other.blocks[kSampleProgram + 0x800] = {kSampleProgram + 0x800, 0x1800, 0};
  bundle.relocation_info.assign(10, other);
  bundle.relocation_info[0] = first;
  // And one for the IMEM image.
  other.group = 1;
  other.extra_addresses = {kImem};
  bundle.relocation_info.push_back(other);
  bundle.section_binaries[2].record.placements[0].address = kSampleWeights + 0x1000;

  std::shared_ptr<nq_test::CountingDriver::Tally> tally;
  auto accelerator = open(deviceCases().front(), tally);
  ASSERT_NE(accelerator, nullptr);
  ModelConfig config;
  ASSERT_TRUE(config.setGlobal8CoreMode());
  auto model = created(spec, config, "global8.zft");
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->mActivationManager.getMode(), 0);
  // Not expanded: the program still lies in the file's block.
  ASSERT_EQ(placedOf(*model).program, kSampleProgram);
  uint64_t elsewhere = handOutElsewhere(*accelerator);
  for (int launchNumber = 0; launchNumber < 2; ++launchNumber) {
    SCOPED_TRACE(launchNumber);
    const uint64_t wasProgram = placedOf(*model).program;
    const Launched launched = launch(*model, *accelerator);
    ASSERT_EQ(launched.status, StatusCode::OK) << (launched.errors.empty() ? "" : launched.errors.front());
    const Placed placed = placedOf(*model);
    EXPECT_NE(placed.program, wasProgram);
    // The other records' block keeps its offset in the block it belongs to.
    const zft::Bundle& relocated = model->mZFT.getBundles()[0];
    EXPECT_TRUE(relocated.getRelocationInfo()[1].blocks.contains(placed.program + 0x800));
    for (const zft::RelocationInfo& record : relocated.getRelocationInfo()) {
      EXPECT_TRUE(record.addresses.contains(placed.program + 0x1f00));
    }
    // One 0x2000 block for the program, 4 KiB-rounded: 0x2000 bytes past it the next one starts.
    EXPECT_EQ(placed.weights - placed.program, 0x2000u);
    EXPECT_EQ(model->dispose(), StatusCode::OK);
    EXPECT_EQ(accelerator->driver->freeModelMemory(elsewhere), StatusCode::OK);
    elsewhere = handOutElsewhere(*accelerator);
  }
  EXPECT_EQ(accelerator->driver->freeModelMemory(elsewhere), StatusCode::OK);
  EXPECT_EQ(tally->liveModelBlocks(), 0u);
}

}  // namespace
}  // namespace launch_test
