// Two variants of one bundle that name its tensors differently: each keeps its
// own names and output source shapes, and the error lines of a request on one
// variant name that variant's tensors, through either front-end.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "infer_rows.h"
#include "nqruntime/ndarray.h"
#include "zft/writer/model_desc_doc.h"

namespace sched_test {
namespace {

using Op = nq_test::RecordingDriver::Op;

// The multicore model's bundle as variant 0, from "image" to "scores" of
// [1, 4, 4, 3], and as variant 1, from "pixels" to "logits" of any height
// that is a multiple of 4.
writer::ModelSpec twoNamings() {
  writer::ModelSpec spec = writer::multicoreModel(0x70000);
  const struct {
    const char* input;
    const char* output;
    std::vector<int64_t> shape;
  } variants[] = {{"image", "scores", {1, 4, 4, 3}}, {"pixels", "logits", {1, -4, 4, 3}}};
  for (const auto& v : variants) {
    writer::ModelDescDoc doc;
    doc.inputs = {v.input};
    doc.outputs = {v.output};
    doc.shapes = {{v.input, v.shape}, {v.output, v.shape}};
    doc.addInputLayer(v.input);
    doc.addNPULayer(std::string("npu_") + v.output, {v.input}, {v.output}, 0);
    spec.metadata.push_back(writer::metadatumOf(doc));
  }
  return spec;
}

// Float arrays of `height` x 4 x 3, one sample, through the synchronous front-end.
StatusCode arrays(ModelImpl& model, int64_t height) {
  std::vector<float> values(static_cast<size_t>(height * 4 * 3), 1.0f);
  const std::vector<NDArray<float>> inputs{NDArray<float>(values.data(), {1, height, 4, 3})};
  std::vector<NDArray<float>> outputs;
  return model.infer(inputs, outputs, MemoryFormat::HWC, 0, {});
}

// NPU-layout input buffers of `height` x 4 x 3, one sample, into float arrays.
StatusCode buffersToFloat(ModelImpl& model, int64_t height) {
  const int factor = static_cast<int>(height / 4);
  std::vector<std::vector<Buffer>> inputs = model.acquireInputBuffers(factor == 1 ? 0 : 1, 1, {{factor, 1, 1}});
  std::vector<NDArray<float>> outputs;
  const StatusCode status = model.inferBufferToFloat(inputs, outputs, {{1, height, 4, 3}}, 0);
  model.releaseBuffers(inputs);
  return status;
}

TEST(VariantNames, EachVariantNamesItsOwnTensors) {
  LaunchedModel fixture(twoNamings(), singleOnLocalCores());
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  ASSERT_EQ(model.mModelDescs.size(), 2u);
  const std::vector<std::vector<std::vector<int64_t>>> outputShapes = {{{1, 4, 4, 3}}, {{1, -4, 4, 3}}};
  for (size_t v = 0; v < 2; ++v) {
    EXPECT_EQ(model.mModelDescs[v].getLastNPUOpDesc()->outputSrcShapes, outputShapes[v]) << "variant " << v;
  }

  // A short input write fails the request alone: the caller's output
  // conversion says which output got nothing.
  const struct {
    const char* what;
    std::function<StatusCode(ModelImpl&)> request;
    const char* output;
  } rows[] = {
      {"arrays on variant 0", [](ModelImpl& m) { return arrays(m, 4); }, "scores"},
      {"arrays on variant 1", [](ModelImpl& m) { return arrays(m, 8); }, "logits"},
      {"buffers on variant 0", [](ModelImpl& m) { return buffersToFloat(m, 4); }, "scores"},
      {"buffers on variant 1", [](ModelImpl& m) { return buffersToFloat(m, 8); }, "logits"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fixture.device().failNth(Op::Write, 1, 100);
    nq_test::LogCapture log;
    EXPECT_EQ(row.request(model), StatusCode::Model_NotAlive);
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{std::string("Output buffer of \"") + row.output +
                                       "\" failed on the NPU; nothing converted."});
    fixture.expectClean();
  }
}

}  // namespace
}  // namespace sched_test
