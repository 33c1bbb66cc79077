// Resize, pooling, reduction and suppression layers in a model run through
// the exported Model on an emulated card: the cpu-nn preset against its chain
// computed here in double precision, and which type texts of the suppression
// layer create, run or fail.
#include <cmath>

#include "nq_test/log_capture.h"
#include "offload_fixture.h"
#include "zft/writer/model_desc_doc.h"

namespace facade_test {
namespace {

// Adds nothing to FacadeTest; the tests below use its launched helper to create models from writer
// specs.
class OffloadNnTest : public FacadeTest {};

// Source positions and weight of one output position along an axis: half-pixel
// centres with the ratio of float32 extents, as the layer maps them.
struct Tap {
  // Both source indices are clamped to [0, in - 1], so at an edge low and high are the same pixel.
  int low, high;
  // Fraction of the way from low to high, taken from the clamped low. It can fall below zero or
  // stay above zero at an edge, but there low equals high, so it has no effect.
  double weight;
};

std::vector<Tap> taps(int in, int out) {
  std::vector<Tap> t;
  // Kept in float so the sampling points match the layer's float32 arithmetic. For 4 to 6 the
  // ratio is about 0.6667.
  const float ratio = static_cast<float>(in) / static_cast<float>(out);
  for (int i = 0; i < out; ++i) {
    // Worked values for in 4, out 6. i = 0 gives about -0.1667, so floor is -1 and low and high
    // are both 0. i = 2 gives about 1.1667, so low is 1, high is 2 and the weight is about 0.1667.
    // i = 5 gives about 3.1667, so low and high are both 3.
    const float f = (static_cast<float>(i) + 0.5f) * ratio - 0.5f;
    const int floor = static_cast<int>(std::floor(f));
    const int low = std::clamp(floor, 0, in - 1);
    t.push_back({low, std::clamp(floor + 1, 0, in - 1), static_cast<double>(f) - low});
  }
  return t;
}

struct NnExpected {
  std::vector<float> resized;  // [6, 6, 3]
  std::vector<float> mean;     // [3]
};

// cpu-nn's layers on one [4, 4, 3] sample.
NnExpected expectedNn(const std::vector<float>& image) {
  NnExpected e;
  // One tap table serves both axes because the sample is 4 x 4 and the output is 6 x 6.
  const std::vector<Tap> t = taps(4, 6);
  std::vector<double> resized(6 * 6 * 3);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 6; ++x) {
      for (int c = 0; c < 3; ++c) {
        // Reads the HWC [4, 4, 3] sample at row r, column q and the current channel c.
        const auto at = [&](int r, int q) { return static_cast<double>(image[static_cast<size_t>((r * 4 + q) * 3 + c)]); };
        const double top = at(t[y].low, t[x].low) + (at(t[y].low, t[x].high) - at(t[y].low, t[x].low)) * t[x].weight;
        const double bottom =
            at(t[y].high, t[x].low) + (at(t[y].high, t[x].high) - at(t[y].high, t[x].low)) * t[x].weight;
        resized[static_cast<size_t>((y * 6 + x) * 3 + c)] = top + (bottom - top) * t[y].weight;
      }
    }
  }
  // The resized values stay in double for the pooling below; only the copy kept for comparison is
  // narrowed to float.
  for (double v : resized) e.resized.push_back(static_cast<float>(v));
  // Width 6 padded by one zero column each side to 8, then 2 x 2 windows at stride 2: [3, 4].
  for (int c = 0; c < 3; ++c) {
    double total = 0.0;
    for (int py = 0; py < 3; ++py) {
      for (int px = 0; px < 4; ++px) {
        double window = 0.0;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            // The -1 shifts into the padded frame. Window px 0 covers x -1 and 0, and window px 3
            // covers x 5 and 6, so each edge window holds one real column. Rows need no shift,
            // since 6 rows make exactly three windows.
            const int x = px * 2 + dx - 1;
            if (x >= 0 && x < 6) window += resized[static_cast<size_t>(((py * 2 + dy) * 6 + x) * 3 + c)];
          }
        }
        // Always divides by 4, so the padding columns count as zeros in the average.
        total += window / 4.0;
      }
    }
    // Each channel's mean is taken over its 3 x 4 = 12 pooled values.
    e.mean.push_back(static_cast<float>(total / 12.0));
  }
  return e;
}

TEST_F(OffloadNnTest, CpuNnEqualsItsChain) {
  std::unique_ptr<Model> model = launched(writer::cpuNnModel(0x70000));
  ASSERT_NE(model, nullptr);
  // Two seeds give two different images to the same model, so a result carried over from the first
  // request would fail the second.
  for (int seed : {0, 5}) {
    std::vector<float> image = integerInput(seed);
    const NnExpected want = expectedNn(image);
    // Status starts as an error, so a call that never sets it cannot pass.
    StatusCode status = StatusCode::InternalError;
    const std::vector<NDArray<float>> outputs = model->infer({NDArray<float>(image.data(), {1, 4, 4, 3})}, status);
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].shape(), (std::vector<int64_t>{1, 6, 6, 3}));
    EXPECT_EQ(outputs[1].shape(), (std::vector<int64_t>{1, 3}));
    // The 1e-4 tolerance covers the float32 run against the double chain computed here.
    expectNear(outputs[0].data(), want.resized, 1e-4f);
    expectNear(outputs[1].data(), want.mean, 1e-4f);
  }
}

// The echo bundle, then boxes and scores as constants and the suppression
// layer of `type` over them.
writer::ModelSpec suppressionModel(const std::string& type) {
  writer::ModelDescDoc doc;
  // The echo bundle's NPU layer produces "feat", and the layers added below sit beside it.
  writer::ModelSpec spec = writer::echoModel(0x70000);
  doc.inputs = {"image"};
  doc.outputs = {"feat", "picked"};
  doc.shapes["image"] = {1, 4, 4, 3};
  doc.shapes["feat"] = {1, 4, 4, 3};
  doc.shapes["boxes"] = {1, 3, 4};
  doc.shapes["scores"] = {1, 1, 3};
  doc.shapes["picked"] = {2, 3};
  doc.addInputLayer("image");
  doc.addNPULayer("npu", {"image"}, {"feat"});
  // Three boxes, read as corners since is_center is false. Boxes 0 and 1 overlap by 9 x 9 = 81 of
  // a union of 119, an IoU of about 0.68, while box 2 overlaps neither.
  doc.addCPULayer("boxes", "InputConstant", {}, {1, 3, 4},
                  {{"constant", {0, 0, 10, 10, 1, 1, 11, 11, 20, 20, 30, 30}}, {"constant_shape", {1, 3, 4}}});
  // Scores fall from box 0 to box 2, so box 0 is kept before box 1 is tested against it.
  doc.addCPULayer("scores", "InputConstant", {}, {1, 1, 3},
                  {{"constant", {0.9, 0.8, 0.7}}, {"constant_shape", {1, 1, 3}}});
  // IoU 0.68 is above iou_thres 0.5, so box 1 is dropped, and the score threshold of -99999 drops
  // no box. The last list names boxes and scores for removal after this layer.
  doc.addCPULayer("picked", type, {"boxes", "scores"}, {2, 3},
                  {{"max_output", 0}, {"iou_thres", 0.5}, {"score_thres", -99999.0}, {"is_center", false}},
                  {"boxes", "scores"});
  spec.metadata = {writer::metadatumOf(doc)};
  return spec;
}

TEST_F(OffloadNnTest, SuppressionTypeTexts) {
  std::vector<float> image = integerInput();
  {
    // The exact text "NMS" both creates and runs.
    std::unique_ptr<Model> model = launched(suppressionModel("NMS"));
    ASSERT_NE(model, nullptr);
    StatusCode status = StatusCode::InternalError;
    const std::vector<NDArray<float>> outputs = model->infer({NDArray<float>(image.data(), {1, 4, 4, 3})}, status);
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[1].shape(), (std::vector<int64_t>{2, 3}));
    // Rows [0, 0, 0] and [0, 0, 2]: boxes 0 and 2 survive. Box 1 is suppressed by box 0.
    expectNear(outputs[1].data(), {0, 0, 0, 0, 0, 2}, 0.0f);
  }
  {
    // Lower-case "nms" still creates a model but fails at the first request, so type texts are
    // matched by case.
    std::unique_ptr<Model> model = launched(suppressionModel("nms"));
    ASSERT_NE(model, nullptr);
    nq_test::LogCapture log;
    StatusCode status = StatusCode::InternalError;
    model->infer({NDArray<float>(image.data(), {1, 4, 4, 3})}, status);
    // The failure shows only at infer, after creation succeeded.
    EXPECT_EQ(status, StatusCode::NotImplemented);
    const std::vector<std::string> errors = log.messages(spdlog::level::err);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], "Predict Layer nms is not yet implemented for CPU offload.");
  }
  nq_test::LogCapture log;
  StatusCode status = StatusCode::InternalError;
  // "NonMaxSuppression" is refused already by Model::create, unlike the two texts above.
  const std::unique_ptr<Model> refused = Model::create(write(suppressionModel("NonMaxSuppression"), "nms.zft"), status);
  EXPECT_EQ(status, StatusCode::NotImplemented);
  const std::vector<std::string> errors = log.messages(spdlog::level::err);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], "Layer NonMaxSuppression is not implemented yet in cpp.");
}

}  // namespace
}  // namespace facade_test
