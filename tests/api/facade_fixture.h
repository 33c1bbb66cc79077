#pragma once

// Models of the writer's presets run through the exported Model on the
// accelerator "auto" over an emulated PCIe card plugged for each test.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "../model/model_fixture.h"
#include "nqruntime/nqruntime.h"
#include "platform/emulated/emulated_pcie.h"

namespace facade_test {

using namespace vantorel;
namespace writer = zft::writer;

// What the card hands back of an echoed float with scale 1: int8, rounded half up.
inline float echoed(float x) { return std::fmin(std::fmax(std::floor(x + 0.5f), -128.0f), 127.0f); }

// Values 6.5 i - 150 + `offset`, so every position and every sample differs.
inline std::vector<float> ramp(size_t count, float offset = 0.0f) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = 6.5f * static_cast<float>(i) - 150.0f + offset;
  return values;
}

// `spec` with every input and output moved up by `step` MiB: a model of it
// shares a core with models of the presets without sharing their memory,
// whose areas it would otherwise overlap.
inline writer::ModelSpec apart(writer::ModelSpec spec, int step) {
  const uint64_t offset = static_cast<uint64_t>(step) << 20;
  for (writer::BundleSpec& bundle : spec.bundles) {
    for (auto& input : bundle.inputs) {
      for (zft::Placement& placement : input.placements) placement.address += offset;
    }
    for (auto& output : bundle.outputs) {
      for (zft::Placement& placement : output.placements) placement.address += offset;
    }
  }
  return spec;
}

// Models created from presets and launched on the accelerator of the test.
class PresetModelTest : public model_test::ModelTest {
 protected:
  virtual Accelerator& accelerator() = 0;

  std::unique_ptr<Model> created(const writer::ModelSpec& spec, const std::string& name = "model.zft") {
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<Model> model = Model::create(write(spec, name), status);
    EXPECT_EQ(status, StatusCode::OK);
    return model;
  }

  std::unique_ptr<Model> launched(const writer::ModelSpec& spec, const std::string& name = "model.zft") {
    std::unique_ptr<Model> model = created(spec, name);
    if (model != nullptr) {
      EXPECT_EQ(model->launch(accelerator()), StatusCode::OK);
    }
    return model;
  }
};

class FacadeTest : public PresetModelTest {
 protected:
  // The card the test plugs.
  virtual platform::CardSpec cardSpec() const { return {}; }

  void SetUp() override {
    ModelTest::SetUp();
    card_.emplace(platform::plug(0, cardSpec()));
    StatusCode status = StatusCode::InternalError;
    accelerator_ = Accelerator::create("auto", status);
    ASSERT_EQ(status, StatusCode::OK);
  }
  void TearDown() override {
    accelerator_.reset();
    card_.reset();
    ModelTest::TearDown();
  }

  std::optional<platform::PluggedCard> card_;
  std::unique_ptr<Accelerator> accelerator_;

  Accelerator& accelerator() override { return *accelerator_; }
};

// The same on one card and accelerator for a whole test suite, for suites
// whose cases would spend most of their time plugging cards. The card's run
// hook copies the input area of each bundle of the variants preset onto its
// output area 0x8000 above: the bundles share one program payload, so the
// hook cannot tell which one runs. The echo preset's output is its input, so
// the copy leaves it as it was.
class SharedCardTest : public PresetModelTest {
 protected:
  static constexpr uint64_t kVariantInputs = 0x800000000;
  static constexpr uint64_t kBundleStride = 0x10000;
  static constexpr uint64_t kOutputOffset = 0x8000;
  static constexpr uint64_t kLargestBuffer = 8 * 16 * 64;

  static void SetUpTestSuite() {
    card_.emplace(platform::plug(0));
    (*card_)->setRunHook([](const platform::CardRun&, platform::CardMemory& memory) {
      std::vector<uint8_t> bytes(kLargestBuffer);
      for (uint64_t bundle = 0; bundle < 3; ++bundle) {
        const uint64_t input = kVariantInputs + bundle * kBundleStride;
        memory.read(input, bytes.data(), bytes.size());
        memory.write(input + kOutputOffset, bytes.data(), bytes.size());
      }
    });
    StatusCode status = StatusCode::InternalError;
    accelerator_ = Accelerator::create("auto", status);
    ASSERT_EQ(status, StatusCode::OK);
  }
  static void TearDownTestSuite() {
    accelerator_.reset();
    card_.reset();
  }

  inline static std::optional<platform::PluggedCard> card_;
  inline static std::unique_ptr<Accelerator> accelerator_;

  Accelerator& accelerator() override { return *accelerator_; }
};

}  // namespace facade_test
