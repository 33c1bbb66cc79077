// The model files the inference tests and the example start from: "echo"
// and "variants", created as a user would create them.
#include <gtest/gtest.h>

#include "../../model/model_fixture.h"

namespace model_test {
namespace {

constexpr uint32_t kVersions[] = {0x60000, 0x70000, 0x70001};

class PresetsTest : public ModelTest {};

TEST_F(PresetsTest, EchoOutputIsTheInput) {
  for (const uint32_t version : kVersions) {
    SCOPED_TRACE(version);
    const Created created = create(write(writer::echoModel(version)));
    ASSERT_EQ(created.status, StatusCode::OK);
    ASSERT_TRUE(created.errors.empty());
    const ModelImpl& model = *created.model;
    ASSERT_EQ(model.mNPUOpDescs.size(), 1u);
    const zft::Bundle& bundle = *model.mNPUOpDescs[0].mBundle;
    ASSERT_EQ(bundle.getInputs().size(), 1u);
    ASSERT_EQ(bundle.getOutputs().size(), 1u);
    EXPECT_EQ(bundle.getOutputs()[0].placements, bundle.getInputs()[0].placements);
    const Designation& in = model.mNPUOpDescs[0].mInputDesignations[0];
    const Designation& out = model.mNPUOpDescs[0].mOutputDesignations[0];
    EXPECT_EQ(out.dataType, in.dataType);
    EXPECT_EQ(out.channelBlock, in.channelBlock);
    EXPECT_EQ(out.bufferInfo.original_size(), in.bufferInfo.original_size());
    EXPECT_EQ(out.bufferInfo.size(), in.bufferInfo.size());
    // Scale 1 both ways: what goes up as int8 comes back as the same values.
    EXPECT_EQ(in.scale.scale, 1.0f);
    EXPECT_EQ(out.scale.scale, 1.0f);
    ASSERT_EQ(model.mModelDescs.size(), 1u);
    EXPECT_TRUE(model.mModelDescs[0].mNPUOnly);
    EXPECT_EQ(model.mModelDescs[0].mInputShapes, (std::vector<std::vector<int64_t>>{{4, 4, 3}}));
    EXPECT_EQ(model.mModelDescs[0].mOutputShapes, (std::vector<std::vector<int64_t>>{{4, 4, 3}}));
  }
}

TEST_F(PresetsTest, VariantsHaveTheirOwnBundlesShapesAndScales) {
  struct Expected {
    std::vector<int64_t> inputShape;
    std::vector<int64_t> inputSrcShape;
    std::vector<int64_t> outputShape;
    float inputScale;  // real to NPU units: the reciprocal of the file's value
    float outputScale;
  };
  const Expected expected[] = {
      {{4, 4, 3}, {1, 4, 4, 3}, {4, 4, 3}, 1.0f, 2.0f},
      {{-1, 8, 3}, {1, -1, 8, 3}, {4, 8, 3}, 2.0f, 4.0f},
      {{8, 16, 3}, {8, 16, 3}, {8, 16, 3}, 4.0f, 8.0f},
  };
  for (const uint32_t version : kVersions) {
    SCOPED_TRACE(version);
    const Created created = create(write(writer::variantsModel(version)));
    ASSERT_EQ(created.status, StatusCode::OK);
    ASSERT_TRUE(created.errors.empty());
    const ModelImpl& model = *created.model;
    ASSERT_EQ(model.mModelDescs.size(), 3u);
    ASSERT_EQ(model.mNPUOpDescs.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const ModelDesc& desc = model.mModelDescs[i];
      EXPECT_TRUE(desc.mNPUOnly);
      ASSERT_NE(desc.getFirstNPUOpDesc(), nullptr);
      EXPECT_EQ(desc.getFirstNPUOpDesc()->bundleIndex, static_cast<int32_t>(i));
      EXPECT_EQ(desc.getLastNPUOpDesc()->bundleIndex, static_cast<int32_t>(i));
      EXPECT_EQ(desc.mInputShapes, std::vector<std::vector<int64_t>>{expected[i].inputShape});
      EXPECT_EQ(desc.mInputSrcShapes, std::vector<std::vector<int64_t>>{expected[i].inputSrcShape});
      EXPECT_EQ(desc.mOutputShapes, std::vector<std::vector<int64_t>>{expected[i].outputShape});
      const NPUOpDesc& npu = model.mNPUOpDescs[i];
      EXPECT_EQ(npu.mInputDesignations.at(0).scale.scale, expected[i].inputScale);
      EXPECT_EQ(npu.mOutputDesignations.at(0).scale.scale, expected[i].outputScale);
      const BufferInfo& info = model.mInputBufferInfos.at(i).at(0);
      const std::vector<int64_t> bundleShape = {info.original_height, info.original_width, info.original_channel};
      EXPECT_EQ(bundleShape, expected[i].outputShape);
    }
    // Every bundle's input and output lie apart from every other's.
    std::set<uint64_t> addresses;
    for (const NPUOpDesc& npu : model.mNPUOpDescs) {
      addresses.insert(npu.mBundle->getInputs()[0].placements[0].address);
      addresses.insert(npu.mBundle->getOutputs()[0].placements[0].address);
    }
    EXPECT_EQ(addresses.size(), 6u);
  }
}

}  // namespace
}  // namespace model_test
