// The samples zftgen writes, launched and run where their device code says
// they run: every preset that takes --target, for every code that zftgen's
// usage names with a device, on the emulated card and on the cards and USB
// devices of the simulated host service; code 0, which the usage says no
// device launches, refused with a line that says so. (Codes 5 and 6 name kinds
// no device opens.) And the DDR dump of a fixed-address sample, which covers
// the sample's memory area.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nq_test/log_capture.h"
#include "nq_test/scoped_env.h"
#include "nq_test/usb_service.h"
#include "nqruntime/nqruntime.h"
#include "platform/emulated/emulated_pcie.h"
#include "usb_service_sim/simulated_usb_service.h"
#include "zft/writer/presets.h"

namespace {

using namespace vantorel;
using ::testing::ElementsAre;

enum class InputType { Float, Uint8 };

// One sample: zftgen's arguments before --target, the ModelConfig the tools
// would take for it, the input it takes and what one request of it gives.
struct Sample {
  const char* arguments;
  bool singleCore;
  InputType input;
  StatusCode request;
  // The output lies at the input: a card that runs no program hands back the
  // request's values (a uint8 input less the 128 the runtime takes off).
  bool echoes;
};

const Sample kEcho{"echo --format 0x70000", false, InputType::Float, StatusCode::OK, true};

const Sample kSamples[] = {
    {"minimal --format 0x60000", false, InputType::Float, StatusCode::OK, false},
    {"minimal --format 0x70000", false, InputType::Float, StatusCode::OK, false},
    {"minimal --format 0x70001", false, InputType::Float, StatusCode::OK, false},
    {"described --format 0x60000", false, InputType::Float, StatusCode::OK, false},
    {"relocatable --format 0x70000", false, InputType::Float, StatusCode::OK, false},
    kEcho,
    {"echo-u8 --format 0x70000", false, InputType::Uint8, StatusCode::OK, true},
    {"variants --format 0x70000", false, InputType::Float, StatusCode::OK, false},
    {"resident --format 0x70000", true, InputType::Uint8, StatusCode::OK, false},
    {"cpu-offload --format 0x70000", false, InputType::Float, StatusCode::OK, false},
    {"cpu-alias --format 0x70000", false, InputType::Float, StatusCode::OK, false},
    {"cpu-index-refusal --format 0x70000", false, InputType::Float, StatusCode::Model_PredictError, false},
    {"cpu-nn --format 0x70000", false, InputType::Float, StatusCode::OK, false},
};

// The device codes of zftgen's usage with the device kinds of their name,
// what a launch there gives and, for a refused launch, the start of its error
// line (the device's name and "\"." end it).
const struct {
  uint32_t code;
  std::vector<const char*> devices;
  StatusCode launch;
  const char* refusal;
} kCodes[] = {
    {0, {"quendal-ra", "quendal-ra-usb"}, StatusCode::Model_IsNotSupportedHardware,
     "Model targets device code 0, which no device launches; the accelerator is \""},
    {2, {"quendal-ra", "quendal-ra-usb"}, StatusCode::OK, nullptr},
    {3, {"orvix-rb"}, StatusCode::OK, nullptr},
    {4, {"quendal-rb"}, StatusCode::OK, nullptr},
    {7, {"quendal-rb-usb"}, StatusCode::OK, nullptr},
};

// Samples whose preset names its device itself.
const struct {
  const char* arguments;
  const char* device;
} kFixedTargets[] = {
    {"multicore --format 0x70000 --variant quendal-rb", "quendal-rb"},
    {"multicore --format 0x70000", "orvix-rb"},
};

// Values that int8 holds exactly, each position its own.
std::vector<float> ramp() {
  std::vector<float> values(48);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) - 20.0f;
  return values;
}

// An emulated card and a host service with a card and a USB device of each
// chip, for the whole suite.
class ZftgenDevicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    card_.emplace(platform::plug(0));
    usb_sim::ServiceConfig config;
    config.devices = {nq_test::UsbService::ra(0, "card-ra"), nq_test::UsbService::rb(1, "card-rb"),
                      nq_test::UsbService::ra(2, "usb-ra"), nq_test::UsbService::rb(3, "usb-rb")};
    config.devices[0].attachment = config.devices[1].attachment = usb_sim::Attachment::Pcie;
    config.sectionSize = 2 * usb_sim::kSlotSize;
    service_ = std::make_unique<nq_test::UsbService>(std::move(config));
  }
  static void TearDownTestSuite() {
    service_.reset();
    card_.reset();
  }

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zftgen_devices_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The file zftgen writes for `arguments`, with --target `code` when given.
  std::string written(const std::string& arguments, std::optional<uint32_t> code) {
    const std::string path = (dir_ / ("sample" + std::to_string(files_++) + ".zft")).string();
    const std::string command = std::string("'") + NQ_ZFTGEN + "' " + arguments +
                                (code ? " --target " + std::to_string(*code) : std::string()) + " --out '" + path +
                                "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }

  static std::unique_ptr<Accelerator> opened(const std::string& device) {
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<Accelerator> accelerator = Accelerator::create(device, status);
    EXPECT_EQ(status, StatusCode::OK) << device;
    return accelerator;
  }

  // Launches the model; when it launches, runs one request of the sample's
  // input, checks it and disposes the model.
  static void launchAndRun(Model& model, Accelerator& accelerator, const Sample& sample,
                           StatusCode launch = StatusCode::OK) {
    ASSERT_EQ(model.launch(accelerator), launch);
    if (launch != StatusCode::OK) return;
    const std::vector<int64_t> shape{1, 4, 4, 3};
    std::vector<float> values = ramp();
    std::vector<uint8_t> bytes(values.size());
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(values[i] + 128.0f);
    StatusCode status = StatusCode::InternalError;
    std::vector<NDArray<float>> outputs =
        sample.input == InputType::Float
            ? model.infer(std::vector<NDArray<float>>{NDArray<float>(values.data(), shape)}, status)
            : model.infer(std::vector<NDArray<uint8_t>>{NDArray<uint8_t>(bytes.data(), shape)}, status);
    EXPECT_EQ(status, sample.request);
    if (status == StatusCode::OK && sample.echoes) {
      ASSERT_EQ(outputs.size(), 1u);
      ASSERT_EQ(outputs[0].size(), values.size());
      for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(outputs[0].data()[i], values[i]) << i;
    }
    EXPECT_EQ(model.dispose(), StatusCode::OK);
  }

  std::unique_ptr<Model> created(const std::string& path, bool singleCore) {
    ModelConfig config;
    if (singleCore) {
      EXPECT_TRUE(config.setSingleCoreMode({CoreId{Cluster::Cluster0, Core::Core0}}));
    }
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<Model> model = Model::create(path, config, status);
    EXPECT_EQ(status, StatusCode::OK) << path;
    return model;
  }

  inline static std::optional<platform::PluggedCard> card_;
  inline static std::unique_ptr<nq_test::UsbService> service_;
  std::filesystem::path dir_;
  int files_ = 0;
};

TEST_F(ZftgenDevicesTest, EverySampleLaunchesAndRunsOnEveryDeviceItsCodeNames) {
  std::map<std::string, std::unique_ptr<Accelerator>> accelerators;
  const auto accelerator = [&](const std::string& device) -> Accelerator& {
    std::unique_ptr<Accelerator>& slot = accelerators[device];
    if (slot == nullptr) slot = opened(device);
    return *slot;
  };
  for (const Sample& sample : kSamples) {
    for (const auto& code : kCodes) {
      SCOPED_TRACE(std::string(sample.arguments) + " --target " + std::to_string(code.code));
      std::unique_ptr<Model> model = created(written(sample.arguments, code.code), sample.singleCore);
      ASSERT_NE(model, nullptr);
      for (const char* device : code.devices) {
        SCOPED_TRACE(device);
        Accelerator& opened = accelerator(device);
        std::optional<nq_test::LogCapture> log;
        if (code.refusal != nullptr) log.emplace(spdlog::level::err);
        launchAndRun(*model, opened, sample, code.launch);
        if (log) EXPECT_THAT(log->messages(spdlog::level::err), ElementsAre(code.refusal + std::string(device) + "\"."));
      }
    }
  }
  const Sample plain{"", false, InputType::Float, StatusCode::OK, false};
  for (const auto& fixed : kFixedTargets) {
    SCOPED_TRACE(fixed.arguments);
    std::unique_ptr<Model> model = created(written(fixed.arguments, std::nullopt), false);
    ASSERT_NE(model, nullptr);
    launchAndRun(*model, accelerator(fixed.device), plain);
  }
}

// The dump after the first run of the echo sample for a QUENDAL device: its
// memory area, from its input to the end of its DDR section, which holds that
// section's payload at its offset.
TEST_F(ZftgenDevicesTest, TheDdrDumpOfAFixedAddressSampleHoldsItsArea) {
  const std::vector<uint8_t> section = zft::writer::fixturePayload("FIXTURE b0 s1 ", 256);
  constexpr uint64_t kSectionOffset = 0x2000;
  for (const auto& [code, device] : {std::pair<uint32_t, const char*>{4, "quendal-rb"}, {7, "quendal-rb-usb"}}) {
    SCOPED_TRACE(device);
    const std::filesystem::path dumps = dir_ / device;
    std::filesystem::create_directory(dumps);
    nq_test::ScopedEnv dump("NQRUNTIME_DEV_DUMP_DDR_BIN", "0;" + dumps.string());
    std::unique_ptr<Model> model = created(written(kEcho.arguments, code), false);
    ASSERT_NE(model, nullptr);
    std::unique_ptr<Accelerator> accelerator = opened(device);
    launchAndRun(*model, *accelerator, kEcho);
    std::ifstream file(dumps / "bundle_0_0.bin", std::ios::binary);
    ASSERT_TRUE(file.is_open());
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), kSectionOffset + section.size());
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + kSectionOffset, bytes.end()), section);
  }
}

}  // namespace
