// The exported entry points on NPUData and pinned buffers: the Model forms
// reach the model's requests with their layout, and an empty NPUData handle
// refuses every member with one line.

#include <gtest/gtest.h>

#include "../inference/request/resident_fixture.h"
#include "api/model_access.h"
#include "nq_test/log_capture.h"

namespace resident_test {
namespace {

// A Model over the resident preset, launched on a small device of `kind`.
struct FacadeModel {
  explicit FacadeModel(DeviceKind kind) {
    StatusCode status = StatusCode::InternalError;
    model = Model::create(dir.write(writer::residentModel(0x70000, kind == DeviceKind::OrvixRb ? 3 : 4)), onCore0(),
                          status);
    EXPECT_EQ(status, StatusCode::OK);
    const DeviceConfig row = resolveDeviceConfig(kind == DeviceKind::OrvixRb ? "orvix-rb" : "quendal-rb", status);
    const hwprof::HardwareDescription hardware{std::string(row.hwName)};
    auto device = std::make_unique<nq_test::SmallDevice>(hardware);
    device->setRunHook(nq_test::ResidentProgram(hardware, 48, false).smallDeviceHook());
    accelerator = AcceleratorImpl::createWith(row, std::move(device), 0, status);
    EXPECT_EQ(status, StatusCode::OK);
    launched = impl().launch(*accelerator);
  }
  ~FacadeModel() {
    if (model) model->dispose();
  }
  ModelImpl& impl() { return *ModelAccess::impl(*model); }

  ScratchDirectory dir;
  std::unique_ptr<AcceleratorImpl> accelerator;
  std::unique_ptr<Model> model;
  StatusCode launched = StatusCode::InternalError;
};

std::vector<uint8_t> sample() {
  std::vector<uint8_t> values(48);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i * 3);
  return values;
}

TEST(NPUDataFacade, ModelFormsOnNPUData) {
  FacadeModel f(DeviceKind::OrvixRb);
  ASSERT_EQ(f.launched, StatusCode::OK);
  const std::vector<uint8_t> values = sample();
  for (const bool chw : {false, true}) {
    SCOPED_TRACE(chw ? "CHW" : "HWC");
    StatusCode status = StatusCode::InternalError;
    const std::vector<int64_t> shape = chw ? std::vector<int64_t>{1, 3, 4, 4} : std::vector<int64_t>{1, 4, 4, 3};
    NPUData input = f.impl().acquireInputNPUData(0, shape, 0, false, DataType::Uint8, status);
    ASSERT_EQ(status, StatusCode::OK);
    std::memcpy(implOf(input).hostData(), values.data(), values.size());
    ASSERT_EQ(implOf(input).launch(*f.accelerator), StatusCode::OK);
    std::vector<NPUData> inputs{input};
    std::vector<NPUData> made = chw ? f.model->inferCHW(inputs, status, 0) : f.model->infer(inputs, status, 0);
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].devNo(), 0);
    EXPECT_EQ(made[0].deviceName(), "orvix-rb");
    EXPECT_EQ(made[0].dataType(), DataType::Float32);
    EXPECT_EQ(ResidentModel::valuesOf(made[0]), plusCore0(values));
    EXPECT_EQ(made[0].devNo(), -1);
    // Into outputs the caller holds; the wrong layout is refused.
    std::vector<NPUData> outputs{made[0]};
    ASSERT_EQ(implOf(outputs[0]).launch(*f.accelerator), StatusCode::OK);
    EXPECT_EQ(chw ? f.model->inferCHW(inputs, outputs, 0) : f.model->infer(inputs, outputs, 0), StatusCode::OK);
    nq_test::LogCapture quiet;
    EXPECT_EQ(chw ? f.model->infer(inputs, outputs, 0) : f.model->inferCHW(inputs, outputs, 0),
              StatusCode::Model_ShapeMismatched);
  }
}

TEST(NPUDataFacade, ModelFormsOnPinnedBuffers) {
  FacadeModel f(DeviceKind::QuendalRb);
  ASSERT_EQ(f.launched, StatusCode::OK);
  const std::vector<uint8_t> values = sample();
  StatusCode status = StatusCode::InternalError;
  PinnedMemory<uint8_t> input = f.accelerator->allocatePinnedMemory<uint8_t>({4, 4, 3}, status);
  ASSERT_EQ(status, StatusCode::OK);
  std::copy(values.begin(), values.end(), input.data());
  std::vector<PinnedMemory<float>> outputs = f.model->inferPinnedMemory(std::vector{input}, 0, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(std::vector<float>(outputs[0].data(), outputs[0].data() + 48), plusCore0(values));
  EXPECT_EQ(f.model->inferPinnedMemory(std::vector{input}, outputs, 0), StatusCode::OK);
  // Float inputs reach the request too: this model takes uint8, so it is refused.
  PinnedMemory<float> floats = f.accelerator->allocatePinnedMemory<float>({4, 4, 3}, status);
  std::vector<PinnedMemory<float>> none;
  EXPECT_EQ(f.model->inferPinnedMemory(std::vector{floats}, none, 0), StatusCode::Model_NotSupported);
}

TEST(NPUDataFacade, EmptyHandleRefusesEveryMember) {
  NPUData empty = internal::NPUDataAccess::wrap(nullptr);
  NPUData other = internal::NPUDataAccess::wrap(nullptr);
  nq_test::LogCapture log;
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(empty.copyFrom(other), StatusCode::InternalError);
  EXPECT_EQ(empty.cpu(), StatusCode::InternalError);
  EXPECT_EQ(empty.dataType(), DataType::Error);
  EXPECT_EQ(empty.devNo(), -1);
  EXPECT_EQ(empty.deviceName(), "");
  EXPECT_TRUE(empty.shape().empty());
  EXPECT_EQ(internal::NPUDataAccess::rawData(empty, status), nullptr);
  EXPECT_EQ(status, StatusCode::InternalError);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>(7, "This NPUData is empty. Check the status code of the acquiring call."));
}

}  // namespace
}  // namespace resident_test
