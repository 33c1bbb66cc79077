#pragma once

// Models of the front-end tests beyond the writer's presets.

#include "../model/model_fixture.h"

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

}  // namespace model_test
