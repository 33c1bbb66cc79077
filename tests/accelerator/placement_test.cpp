// Two models of one file on one accelerator, through the exported API: a
// fixed-address model's area holds every device address its requests write
// or read, so a second model of the file is refused on the first one's core
// or placed on another, and the two never read each other's data; relocatable
// models launched twice each run in memory of their own.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../api/facade_fixture.h"
#include "api/model_access.h"
#include "model/model_impl.h"
#include "nq_test/log_capture.h"
#include "nq_test/resident_program.h"
#include "nq_test/usb_service.h"

namespace placement_test {
namespace {

using namespace facade_test;

constexpr CoreId kCore0{Cluster::Cluster0, Core::Core0};
constexpr CoreId kCore1{Cluster::Cluster0, Core::Core1};
constexpr int kRequestsPerThread = 150;

std::vector<CoreId> targetsOf(Model& model) { return ModelAccess::impl(model)->mTargetCoreIds; }

// Runs `requests` requests of each function at once, one thread each: the
// number of requests whose outputs were not what the function expects.
int wrongOfConcurrentRequests(const std::function<bool()>& first, const std::function<bool()>& second) {
  int wrong[2] = {0, 0};
  const auto run = [&](const std::function<bool()>& request, int& count) {
    for (int i = 0; i < kRequestsPerThread; ++i) count += request() ? 0 : 1;
  };
  std::thread other(run, std::cref(second), std::ref(wrong[1]));
  run(first, wrong[0]);
  other.join();
  return wrong[0] + wrong[1];
}

// A request of `model` on an input of `shape` filled with `fill`: true when
// it succeeds and every output value is `expected`.
template <typename T>
bool answers(Model& model, const std::vector<int64_t>& shape, T fill, float expected) {
  size_t count = 1;
  for (const int64_t extent : shape) count *= static_cast<size_t>(extent);
  std::vector<T> input(count, fill);
  StatusCode status = StatusCode::InternalError;
  const std::vector<NDArray<float>> outputs = model.infer({NDArray<T>(input.data(), shape)}, status);
  if (status != StatusCode::OK || outputs.size() != 1) return false;
  const NDArray<float>& output = outputs.front();
  for (int64_t i = 0; i < output.size(); ++i) {
    if (output.data()[i] != expected) return false;
  }
  return output.size() > 0;
}

// An emulated card whose runs take half a millisecond, so that requests of
// two models overlap.
class PlacementTest : public FacadeTest {
 protected:
  platform::CardSpec cardSpec() const override {
    platform::CardSpec spec;
    spec.runLatency = std::chrono::microseconds(500);
    return spec;
  }

  // Two models created from one file of `spec`.
  std::pair<std::unique_ptr<Model>, std::unique_ptr<Model>> twoModels(const writer::ModelSpec& spec,
                                                                      const ModelConfig& config) {
    const std::string path = write(spec, "shared.zft");
    StatusCode first = StatusCode::InternalError, second = StatusCode::InternalError;
    std::pair<std::unique_ptr<Model>, std::unique_ptr<Model>> models{Model::create(path, config, first),
                                                                     Model::create(path, config, second)};
    EXPECT_EQ(first, StatusCode::OK);
    EXPECT_EQ(second, StatusCode::OK);
    return models;
  }
};

ModelConfig automatic(int cores) {
  ModelConfig config;
  EXPECT_TRUE(config.setSingleCoreMode(cores));
  return config;
}

// Every ORVIX preset places its input and output on Core0 alone, outside its
// one section (Core0's IMEM image): a second model of the file is refused
// there with the line of its policy, and launches once the first is gone.
TEST_F(PlacementTest, ASecondModelOfAPresetIsRefusedOnTheFirstOnesCore) {
  struct Preset {
    const char* name;
    writer::ModelSpec spec;
  };
  const Preset presets[] = {
      {"minimal 0x70000", writer::minimalModel(0x70000)},  {"echo 0x70000", writer::echoModel(0x70000)},
      {"echo 0x60000", writer::echoModel(0x60000)},        {"echo-u8 0x70000", writer::echoUint8Model(0x70000)},
      {"variants 0x70000", writer::variantsModel(0x70000)},
  };
  struct Policy {
    const char* name;
    ModelConfig config;
    std::string line;
  };
  const Policy policies[] = {
      {"manual", ModelConfig(),
       "core [10001] memory area is already in use. Recommend to use latest compiler to utilize memory flexible. Or "
       "use other core please."},
      {"automatic", automatic(1), "Core allocation failed - available cores : 0 vs requested cores : 1"},
  };
  for (const Preset& preset : presets) {
    for (const Policy& policy : policies) {
      SCOPED_TRACE(std::string(preset.name) + ", " + policy.name);
      auto [first, second] = twoModels(preset.spec, policy.config);
      ASSERT_NE(first, nullptr);
      ASSERT_NE(second, nullptr);
      ASSERT_EQ(first->launch(*accelerator_), StatusCode::OK);
      {
        nq_test::LogCapture log;
        EXPECT_EQ(second->launch(*accelerator_), StatusCode::Acc_CoreAlreadyInUse);
        // After the device's own line on the refused allocation.
        const std::vector<std::string> lines = log.messages(spdlog::level::err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), policy.line);
      }
      EXPECT_EQ(first->dispose(), StatusCode::OK);
      EXPECT_EQ(second->launch(*accelerator_), StatusCode::OK);
      EXPECT_EQ(targetsOf(*second), std::vector<CoreId>{kCore0});
    }
  }
}

// The echo preset on Core0 and Core1, each core's input and output at an
// address of its own: the file's only section, each core's IMEM image, lies
// below them.
writer::ModelSpec twoCoreEcho() {
  writer::ModelSpec spec = writer::echoModel(0x70000);
  writer::BundleSpec& bundle = spec.bundles.at(0);
  bundle.cores.push_back(model_test::coreConfig(Cluster::Cluster0, Core::Core1, CoreMode::Single));
  const auto onCore1 = [](const zft::Placement& core0, uint64_t address) {
    zft::Placement placement = model_test::placementOn(Cluster::Cluster0, Core::Core1, CoreMode::Single, address);
    placement.flag = core0.flag;
    return placement;
  };
  constexpr uint64_t kCoreStride = 0x80000000, kImemStride = 0x1000000;
  for (auto* placements : {&bundle.inputs.at(0).placements, &bundle.outputs.at(0).placements}) {
    placements->push_back(onCore1(placements->front(), placements->front().address + kCoreStride));
  }
  std::vector<zft::Placement>& imem = bundle.section_binaries.at(0).record.placements;
  imem.push_back(onCore1(imem.front(), imem.front().address + kImemStride));
  return spec;
}

// Chosen automatically, the second model goes to Core1; requests of both from
// two threads at once, on inputs of 50 and of -50, each get their own back.
TEST_F(PlacementTest, ASecondModelChosenAutomaticallyRunsOnAnotherCoreOnItsOwnData) {
  const auto models = twoModels(twoCoreEcho(), automatic(1));
  ASSERT_NE(models.first, nullptr);
  ASSERT_NE(models.second, nullptr);
  Model& first = *models.first;
  Model& second = *models.second;
  ASSERT_EQ(first.launch(*accelerator_), StatusCode::OK);
  ASSERT_EQ(second.launch(*accelerator_), StatusCode::OK);
  EXPECT_EQ(targetsOf(first), std::vector<CoreId>{kCore0});
  EXPECT_EQ(targetsOf(second), std::vector<CoreId>{kCore1});
  const std::vector<int64_t> shape = {1, 4, 4, 3};
  EXPECT_EQ(wrongOfConcurrentRequests([&] { return answers(first, shape, 50.0f, 50.0f); },
                                      [&] { return answers(second, shape, -50.0f, -50.0f); }),
            0);
}

// Core0's on-chip SRAM and the start of its DDR, in every hardware revision.
constexpr uint64_t kSram = 0x109000000, kDdr = 0x800000000;
constexpr uint64_t kOutput = kDdr + 0x1000;  // the minimal preset's output
// What a request moves of the minimal preset's input or output: 4 x 4 x 64 int8.
constexpr uint64_t kTensorBytes = 4 * 4 * 64;

// The minimal preset of `target` with its input and output at the given
// addresses. Its IMEM image is a program of the card's run hook (copyHook):
// "COPY", then the input's address, the output's and the bytes to copy.
writer::ModelSpec copyingFile(uint32_t target, uint64_t input, uint64_t output) {
  writer::ModelSpec spec = writer::minimalModel(0x70000, target);
  writer::BundleSpec& bundle = spec.bundles.at(0);
  bundle.inputs.at(0).placements.at(0).address = input;
  bundle.outputs.at(0).placements.at(0).address = output;
  std::vector<uint8_t>& program = bundle.section_binaries.at(0).payload;
  std::memcpy(program.data(), "COPY", 4);
  const uint64_t words[] = {input, output, kTensorBytes};
  std::memcpy(program.data() + 4, words, sizeof(words));
  return spec;
}

// Carries out the program in Core0's IMEM when it is a copy.
platform::RunHook copyHook() {
  return [](const platform::CardRun&, platform::CardMemory& memory) {
    char tag[4] = {};
    uint64_t words[3] = {};
    memory.read(0x100800000, tag, sizeof(tag));
    if (std::memcmp(tag, "COPY", sizeof(tag)) != 0) return;
    memory.read(0x100800000 + sizeof(tag), words, sizeof(words));
    std::vector<uint8_t> bytes(words[2]);
    memory.read(words[0], bytes.data(), bytes.size());
    memory.write(words[1], bytes.data(), bytes.size());
  };
}

// Launches `model` on `accelerator`: the status and the last error line.
std::pair<StatusCode, std::string> launchedWithLastError(Model& model, Accelerator& accelerator) {
  nq_test::LogCapture log;
  const StatusCode status = model.launch(accelerator);
  const std::vector<std::string> lines = log.messages(spdlog::level::err);
  return {status, lines.empty() ? std::string() : lines.back()};
}

const std::string kAreaInUse =
    "core [10001] memory area is already in use. Recommend to use latest compiler to utilize memory flexible. Or use "
    "other core please.";

// The two files whose requests reach Core0's SRAM: the minimal preset with
// its output there, and with its input there.
struct OnChipFile {
  const char* name;
  uint64_t input;
  uint64_t output;
};
constexpr OnChipFile kSramOutput{"output in SRAM", kDdr, kSram};
constexpr OnChipFile kSramInput{"input in SRAM", kSram, kOutput};

// Alone on an idle card, each launches as it did before its area covered its
// requests' addresses, and answers its requests: its area is the DDR it uses,
// not a span from the SRAM up to it.
TEST_F(PlacementTest, AFileWithItsInputOrOutputInSramLaunchesAloneAndAnswers) {
  (*card_)->setRunHook(copyHook());
  for (const OnChipFile& file : {kSramOutput, kSramInput}) {
    SCOPED_TRACE(file.name);
    std::unique_ptr<Model> model = created(copyingFile(3, file.input, file.output), "onchip.zft");
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(launchedWithLastError(*model, *accelerator_), std::make_pair(StatusCode::OK, std::string()));
    EXPECT_TRUE(answers(*model, {1, 4, 4, 3}, 50.0f, 50.0f));
    EXPECT_TRUE(answers(*model, {1, 4, 4, 3}, -7.0f, -7.0f));
    EXPECT_EQ(model->dispose(), StatusCode::OK);
  }
}

// Two of them on Core0: a second model of one file wants the DDR of the
// first and is refused with the line; the two files share only the SRAM,
// which the core keeps apart, and their requests from two threads at once
// each get their own data back.
TEST_F(PlacementTest, TwoFilesThatShareCore0sSramAreRefusedOrRunApart) {
  (*card_)->setRunHook(copyHook());
  struct Pair {
    const char* name;
    OnChipFile first;
    OnChipFile second;
    bool refused;
  };
  const Pair pairs[] = {
      {"two with the output in SRAM", kSramOutput, kSramOutput, true},
      {"two with the input in SRAM", kSramInput, kSramInput, true},
      {"output and input in SRAM", kSramOutput, kSramInput, false},
  };
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.name);
    std::unique_ptr<Model> first = created(copyingFile(3, pair.first.input, pair.first.output), "first.zft");
    std::unique_ptr<Model> second = created(copyingFile(3, pair.second.input, pair.second.output), "second.zft");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(first->launch(*accelerator_), StatusCode::OK);
    if (pair.refused) {
      EXPECT_EQ(launchedWithLastError(*second, *accelerator_),
                std::make_pair(StatusCode::Acc_CoreAlreadyInUse, kAreaInUse));
      EXPECT_TRUE(answers(*first, {1, 4, 4, 3}, 50.0f, 50.0f));
    } else {
      ASSERT_EQ(second->launch(*accelerator_), StatusCode::OK);
      EXPECT_EQ(targetsOf(*second), std::vector<CoreId>{kCore0});
      const std::vector<int64_t> shape = {1, 4, 4, 3};
      EXPECT_EQ(wrongOfConcurrentRequests([&] { return answers(*first, shape, 50.0f, 50.0f); },
                                          [&] { return answers(*second, shape, -50.0f, -50.0f); }),
                0);
    }
    EXPECT_EQ(first->dispose(), StatusCode::OK);
  }
}

// An area the emulated card does not have (its 16 GiB of DDR end below the
// area's end) is refused on the idle card with the window that could not be
// had, not as in use.
TEST_F(PlacementTest, AnAreaTheIdleCardDoesNotHaveIsRefusedWithWhatCouldNotBeHad) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  writer::ModelSpec spec = writer::minimalModel(0x70000);
  // Counted in the area but never uploaded: no memory is needed behind it.
  writer::SectionBinarySpec far;
  far.record.type = 7;
  far.record.placements = spec.bundles[0].section_binaries[0].record.placements;
  far.record.placements[0].address = kDdr + 20 * kGiB - 0x1000;
  far.payload = writer::fixturePayload("FIXTURE far ", 0x1000);
  far.record.size = far.payload.size();
  spec.bundles[0].section_binaries.push_back(far);
  std::unique_ptr<Model> model = created(spec, "far.zft");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(launchedWithLastError(*model, *accelerator_),
            std::make_pair(StatusCode::Acc_CoreAlreadyInUse,
                           std::string("core [10001] memory area of 21474836480 bytes at 0x800000000 could not be "
                                       "had: the device gave no 4294967296 bytes at 0xc00000000.")));
}

// The RMEM word from which the copying program on quendal-rb learns how far
// its DDR moved, and the tags of the service's on-chip regions.
constexpr uint32_t kDisplacementWord = 4;
constexpr uint32_t kImemTag = 1, kRmemTag = 5, kSramTag = 6;

// The copying file for a QUENDAL device, which places the file's DDR where it
// has room: its program learns the distance from RMEM (type 0).
writer::ModelSpec quendalCopyingFile(uint32_t target, uint64_t input, uint64_t output) {
  writer::ModelSpec spec = copyingFile(target, input, output);
  zft::RmemId displacement;
  displacement.type = 0;
  displacement.id = kDisplacementWord;
  spec.bundles.at(0).rmem_ids = {displacement};
  return spec;
}

// Carries out the program in Core0's IMEM of the service's device when it is
// a copy, as the chip would: an address of the program in DDR moves by the
// displacement in RMEM, one in Core0's SRAM is the core's own.
usb_sim::RunHook serviceCopyHook(usb_sim::SimulatedUsbService& service) {
  return [&service](uint32_t id) {
    uint64_t words[3] = {};
    const std::vector<uint8_t> program = service.peekOnChip(id, kImemTag, 0, 4 + sizeof(words));
    if (std::memcmp(program.data(), "COPY", 4) != 0) return;
    std::memcpy(words, program.data() + 4, sizeof(words));
    int32_t displacement = 0;
    std::memcpy(&displacement, service.peekOnChip(id, kRmemTag, 4 * kDisplacementWord, 4).data(), 4);
    const auto placed = [&](uint64_t address) { return address >= kDdr ? address + displacement : address; };
    const uint64_t from = placed(words[0]), to = placed(words[1]);
    const std::vector<uint8_t> bytes =
        from >= kDdr ? service.peekDdr(id, from, words[2]) : service.peekOnChip(id, kSramTag, from - kSram, words[2]);
    // The service cannot read on-chip memory back: an output there is never read.
    if (to >= kDdr) service.pokeDdr(id, to, bytes);
  };
}

using OnChipQuendalTest = model_test::ModelTest;

// The copying file in every layout of its input and output in Core0's SRAM
// and in DDR, on the simulated USB host service's quendal-rb card and
// quendal-rb-usb device, which write on-chip memory, read back DDR alone and
// place a fixed-address model's DDR where they have room. A layout they can
// run launches twice on Core0, each model in DDR of its own, and requests of
// both from two threads at once each get their own values back (the card
// passes inputs in SRAM through transfers, not through its DDR mapped into
// the host); one with its output on the chip is refused with the line that
// names the output, holding nothing. With too little DDR for the area, the
// refusal says what could not be had.
TEST_F(OnChipQuendalTest, EachLayoutOfInputAndOutputInSramLaunchesAndAnswersOrIsRefusedWithTheLine) {
  struct Case {
    const char* name;
    uint64_t input;
    uint64_t output;
    uint64_t cmaSize;
    StatusCode status;
    std::string line;  // with {0} for the device
  };
  constexpr uint64_t kDdrSize = uint64_t{16} << 30;
  const auto outputOnChip = [](uint64_t address) {
    return fmt::format(
        "setFixedAddressModel: output \"output_0\" of bundle 0 lies at 0x{:x}, in the on-chip memory of core "
        "[10001], and {{0}} reads outputs back from its DDR only.",
        address);
  };
  const Case cases[] = {
      {"input and output in SRAM", kSram, kSram + 0x1000, kDdrSize, StatusCode::Model_IsNotSupportedHardware,
       outputOnChip(kSram + 0x1000)},
      {"input and output at one SRAM address", kSram, kSram, kDdrSize, StatusCode::Model_IsNotSupportedHardware,
       outputOnChip(kSram)},
      {"input in SRAM, output in DDR", kSram, kOutput, kDdrSize, StatusCode::OK, ""},
      {"output in SRAM, input in DDR", kDdr, kSram, kDdrSize, StatusCode::Model_IsNotSupportedHardware,
       outputOnChip(kSram)},
      {"input and output in DDR", kDdr, kOutput, kDdrSize, StatusCode::OK, ""},
      // The area: the output and the DDR section above it, 0x1100 bytes.
      {"input in SRAM, 4 KiB of DDR", kSram, kOutput, 0x1000, StatusCode::Acc_CoreAlreadyInUse,
       "core [10001] memory area of 4352 bytes could not be had: the device gave no 4352 bytes."},
  };
  const struct {
    const char* kind;
    usb_sim::Attachment attachment;
    uint32_t target;
  } devices[] = {{"quendal-rb", usb_sim::Attachment::Pcie, 4}, {"quendal-rb-usb", usb_sim::Attachment::Usb, 7}};
  for (const auto& device : devices) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(device.kind) + ", " + c.name);
      usb_sim::ServiceConfig config;
      usb_sim::DeviceSpec card = nq_test::UsbService::rb(0, "card0");
      card.attachment = device.attachment;
      config.devices = {card};
      config.cmaSize = c.cmaSize;
      nq_test::UsbService service(config);
      service->setRunHook(serviceCopyHook(service.service()));
      const std::string path = write(quendalCopyingFile(device.target, c.input, c.output), "quendal.zft");
      StatusCode status = StatusCode::InternalError;
      const std::unique_ptr<Accelerator> accelerator = Accelerator::create(device.kind, 0, status);
      ASSERT_EQ(status, StatusCode::OK);
      std::unique_ptr<Model> models[2];
      for (std::unique_ptr<Model>& model : models) {
        model = Model::create(path, status);
        ASSERT_EQ(status, StatusCode::OK);
      }
      if (c.status != StatusCode::OK) {
        EXPECT_EQ(launchedWithLastError(*models[0], *accelerator),
                  std::make_pair(c.status, fmt::format(fmt::runtime(c.line), device.kind)));
        EXPECT_TRUE(service->allocations(0).empty());
        continue;
      }
      for (std::unique_ptr<Model>& model : models) {
        ASSERT_EQ(launchedWithLastError(*model, *accelerator), std::make_pair(StatusCode::OK, std::string()));
        EXPECT_EQ(targetsOf(*model), std::vector<CoreId>{kCore0});
      }
      const std::vector<int64_t> shape = {1, 4, 4, 3};
      EXPECT_EQ(wrongOfConcurrentRequests([&] { return answers(*models[0], shape, 50.0f, 50.0f); },
                                          [&] { return answers(*models[1], shape, -50.0f, -50.0f); }),
                0);
      for (std::unique_ptr<Model>& model : models) EXPECT_EQ(model->dispose(), StatusCode::OK);
      EXPECT_TRUE(service->allocations(0).empty());
    }
  }
}

using RelocatablePlacementTest = model_test::ModelTest;

// The resident preset on a QUENDAL device of the simulated USB host service,
// whose runs carry out its program (each output the input + 1): relocated at
// each launch, two models of the file on one core keep their data apart.
TEST_F(RelocatablePlacementTest, TwoModelsOfOneFileOnACoreKeepTheirDataApart) {
  struct Device {
    const char* kind;
    usb_sim::Attachment attachment;
    uint32_t target;
  };
  const Device devices[] = {{"quendal-rb", usb_sim::Attachment::Pcie, 4},
                            {"quendal-rb-usb", usb_sim::Attachment::Usb, 7}};
  for (const Device& device : devices) {
    SCOPED_TRACE(device.kind);
    usb_sim::DeviceSpec card = nq_test::UsbService::rb(0, "card0");
    card.attachment = device.attachment;
    nq_test::UsbService service({card});
    const nq_test::ResidentProgram program(hwprof::HardwareDescription{"quendal-rb"}, 4 * 4 * 3, false);
    service->setRunHook(program.serviceHook(service.service()));
    const std::string path = write(writer::residentModel(0x70000, device.target), std::string(device.kind) + ".zft");
    StatusCode status = StatusCode::InternalError;
    const std::unique_ptr<Accelerator> accelerator = Accelerator::create(device.kind, 0, status);
    ASSERT_EQ(status, StatusCode::OK);
    ModelConfig config;
    config.setSingleCoreMode({kCore0});
    std::unique_ptr<Model> models[2];
    for (std::unique_ptr<Model>& model : models) {
      model = Model::create(path, config, status);
      ASSERT_EQ(status, StatusCode::OK);
      ASSERT_EQ(model->launch(*accelerator), StatusCode::OK);
    }
    const std::vector<int64_t> shape = {1, 4, 4, 3};
    EXPECT_EQ(wrongOfConcurrentRequests([&] { return answers<uint8_t>(*models[0], shape, 50, 51.0f); },
                                        [&] { return answers<uint8_t>(*models[1], shape, 150, 151.0f); }),
              0);
  }
}

}  // namespace
}  // namespace placement_test
