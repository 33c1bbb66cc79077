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

class FacadeTest : public model_test::ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    card_.emplace(platform::plug(0));
    StatusCode status = StatusCode::InternalError;
    accelerator_ = Accelerator::create("auto", status);
    ASSERT_EQ(status, StatusCode::OK);
  }
  void TearDown() override {
    accelerator_.reset();
    card_.reset();
    ModelTest::TearDown();
  }

  std::unique_ptr<Model> created(const writer::ModelSpec& spec, const std::string& name = "model.zft") {
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<Model> model = Model::create(write(spec, name), status);
    EXPECT_EQ(status, StatusCode::OK);
    return model;
  }

  std::unique_ptr<Model> launched(const writer::ModelSpec& spec, const std::string& name = "model.zft") {
    std::unique_ptr<Model> model = created(spec, name);
    if (model != nullptr) {
      EXPECT_EQ(model->launch(*accelerator_), StatusCode::OK);
    }
    return model;
  }

  std::optional<platform::PluggedCard> card_;
  std::unique_ptr<Accelerator> accelerator_;
};

}  // namespace facade_test
