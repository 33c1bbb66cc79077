// A variant whose request leases an activation slot at its first NPU layer
// and fails in a host layer before its last: the request still gives its
// slot back, so later requests find one.
#include <gtest/gtest.h>

#include "../inference/task/npu_only_fixture.h"
#include "nq_test/log_capture.h"
#include "zft/writer/model_desc_doc.h"

namespace sched_test {
namespace {

// The relocatable sample twice, as bundles 0 and 1, with a host layer
// between their NPU layers: TopKValues of the input with k its first value,
// refused for a negative k.
writer::ModelSpec twoBundlesWithAHostLayer() {
  writer::ModelSpec spec = writer::relocatableModel(0x70000, 3);
  writer::BundleSpec second = spec.bundles.at(0);
  second.index = 1;
  spec.bundles.push_back(second);
  writer::ModelDescDoc doc;
  doc.inputs = {"image"};
  doc.outputs = {"out"};
  doc.shapes = {{"image", {1, 4, 4, 3}}, {"feat", {1, 4, 4, 3}}, {"top", {1, 4, 4, 3}}, {"out", {1, 4, 4, 3}}};
  doc.addInputLayer("image");
  doc.addNPULayer("npu0", {"image"}, {"feat"}, 0);
  doc.addCPULayer("top", "TopKValues", {"image", "image"}, {1, 4, 4, 3},
                  {{"axis", -1}, {"largest", true}, {"sorted", true}});
  doc.addNPULayer("npu1", {"top"}, {"out"}, 1);
  spec.metadata = {writer::metadatumOf(doc)};
  return spec;
}

bool slotsSettled(ModelImpl& model) {
  for (int i = 0; i < 1000 && model.mActivationManager.slotsInUse() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return model.mActivationManager.slotsInUse() == 0;
}

TEST(OffloadSlots, AFailingHostLayerGivesTheRequestsSlotBack) {
  ModelConfig config;
  config.setSingleCoreMode({CoreId{Cluster::Cluster0, Core::Core0}});
  config.setActivationSlots(2);
  LaunchedModel fixture(twoBundlesWithAHostLayer(), config);
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  ASSERT_FALSE(model.mActivationManager.getOffsetGroups().empty());
  ASSERT_TRUE(model.mModelDescs.at(0).mOpDescs.size() == 3 && !model.mModelDescs[0].mNPUOnly);

  std::vector<float> image(48, 5.0f);
  const auto request = [&](float first) {
    image[0] = first;
    std::vector<NDArray<float>> outputs;
    return model.infer({NDArray<float>(image.data(), {1, 4, 4, 3})}, outputs, MemoryFormat::HWC, 0, {});
  };
  // More failing requests than slots: each gives its slot back.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    nq_test::LogCapture log;
    EXPECT_EQ(request(-1.0f), StatusCode::Model_PredictError);
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{"Layer top of type TopKValues got k -1, which is negative."});
    EXPECT_TRUE(slotsSettled(model));
  }
  EXPECT_EQ(request(100.0f), StatusCode::OK);
  EXPECT_TRUE(slotsSettled(model));
  fixture.expectClean();
}

}  // namespace
}  // namespace sched_test
