// Two models of one file on one accelerator, through the exported API: a
// fixed-address model's area holds every device address its requests write
// or read, so a second model of the file is refused on the first one's core
// or placed on another, and the two never read each other's data; relocatable
// models launched twice each run in memory of their own.

#include <gtest/gtest.h>

#include <chrono>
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
