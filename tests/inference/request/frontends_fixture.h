#pragma once

// Models of the front-end tests beyond the writer's presets.

#include "../../model/model_fixture.h"

namespace model_test {

// The minimal bundle as the NPU layer of a variant whose output a host layer
// (relu) makes: a variant with CPU offload.
inline writer::ModelSpec offloadModel() {
  writer::ModelSpec spec = writer::minimalModel(0x70000);
  writer::ModelDescDoc doc;
  doc.inputs = {"image"};
  doc.outputs = {"scores"};
  doc.shapes = {{"image", {1, 4, 4, 3}}, {"features", {1, 4, 4, 3}}, {"scores", {1, 4, 4, 3}}};
  doc.addInputLayer("image");
  doc.addNPULayer("npu_0", {"image"}, {"features"});
  doc.addCPULayer("scores", "relu", {"features"}, {1, 4, 4, 3});
  spec.metadata = {writer::metadatumOf(doc)};
  return spec;
}

// Marks a created model as launched so requests are prepared as on a launched
// model without running anything, and clears the mark before the model goes:
// destroying a model still marked launched would dispose it on an accelerator
// it never had.
class PretendLaunched {
 public:
  explicit PretendLaunched(ModelImpl& model) : mModel(&model) { model.mLaunched = true; }
  PretendLaunched(const PretendLaunched&) = delete;
  PretendLaunched& operator=(const PretendLaunched&) = delete;
  ~PretendLaunched() { mModel->mLaunched = false; }

 private:
  ModelImpl* mModel;
};

}  // namespace model_test
