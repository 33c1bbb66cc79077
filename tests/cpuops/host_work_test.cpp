// The work and the memory of a request's host layers are metered where they
// are spent. Files whose host layers repeat, pad, sort or loop far beyond
// what their shapes show, set ranks or lists of any length, or hand on views,
// batches and outputs far larger than what they hold, each end, OK or with
// Model_PredictError and one line naming the layer, within seconds and under
// 3 GB, in a child process whose address space is limited; a dispose ends a
// layer that loops without elements; and ordinary work is never refused for
// what it might cost.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include "cpuops/host_work.h"
#include "host_layer_files.h"
#include "nq_test/log_capture.h"

namespace facade_test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double k2p26 = 67108864;
// The limit of the children's address space, and the peak of resident memory
// a request may reach in them.
constexpr uint64_t kAddressSpace = uint64_t{4} << 30;
constexpr long kPeakKiB = 3'000'000'000 / 1024;

// The names of `count` layers `prefix`0, `prefix`1, ...
std::vector<std::string> numbered(const std::string& prefix, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i));
  return names;
}

// ReduceSum of [1, 2^26] over axis 0 listed `repeats` times, keeping dimensions.
writer::ModelSpec repeatedReduction(int repeats) {
  return overWideView({1, k2p26}, 1, [&](writer::ModelDescDoc& doc, const std::string& name) {
    doc.addCPULayer(name, "ReduceSum", {"wide"}, {1},
                    {{"reduce_axes", std::vector<int>(static_cast<size_t>(repeats), 0)},
                     {"keep_dims", true},
                     {"noop_with_empty_axes", false}});
  });
}

// Slice of [2^26] along axis 0 listed 20 times, each the whole extent.
writer::ModelSpec repeatedSlice() {
  return overWideView({k2p26}, 1, [](writer::ModelDescDoc& doc, const std::string& name) {
    const std::vector<int> twenty(20, 0);
    doc.addCPULayer(name, "Slice", {"wide"}, {1},
                    {{"axes", twenty},
                     {"starts", twenty},
                     {"ends", std::vector<int>(20, 1 << 26)},
                     {"steps", std::vector<int>(20, 1)}});
  });
}

// A hundred sums of all of a view just below what one float32 tensor holds.
writer::ModelSpec hundredSums() {
  return overWideView({536862720}, 100, [](writer::ModelDescDoc& doc, const std::string& name) {
    doc.addCPULayer(name, "ReduceSum", {"wide"}, {1},
                    {{"reduce_axes", json::array()}, {"keep_dims", false}, {"noop_with_empty_axes", false}});
  });
}

// GatherND, or ScatterND of a value each, over 2^28 - 1024 tuples.
writer::ModelSpec overTuples(bool scatter) {
  constexpr double kTuples = 268434432;
  return withHostLayers(
      [&](writer::ModelDescDoc& doc) {
        addTuples(doc, kTuples);
        if (!scatter) {
          doc.addCPULayer("last", "GatherND", {"data", "tuples"}, {1}, {{"batch_dims", 0}});
          return;
        }
        addConstant(doc, "update", {9}, {1});
        addConstant(doc, "update_extents", {kTuples}, {1});
        doc.addCPULayer("updates", "Expand", {"update", "update_extents"}, {1});
        doc.addCPULayer("last", "ScatterND", {"data", "updates", "tuples"}, {1}, {{"reduction", "none"}});
      },
      "last");
}

// `layers` average poolings in a chain from a [1, 1, 1, 1] constant, each
// padding its input by 8191/8192 rows and 16383/16383 columns and reading one
// 1 x 1 window: a padded map of 2 GB for a result of one element.
writer::ModelSpec paddedPoolings(int layers) {
  return withHostLayers(
      [&](writer::ModelDescDoc& doc) {
        addConstant(doc, "p", {1}, {1, 1, 1, 1});
        for (int i = 0; i < layers; ++i) {
          doc.addCPULayer("p" + std::to_string(i), "Pooling", {i == 0 ? "p" : "p" + std::to_string(i - 1)}, {1},
                          writer::paddedPoolingAttributes());
        }
      },
      "p" + std::to_string(layers - 1));
}

// Range(0, 2^26, 1), then its 2^26 largest values.
writer::ModelSpec rangeThenTopK() {
  return withHostLayers(
      [](writer::ModelDescDoc& doc) {
        addConstant(doc, "start", {0}, {1});
        addConstant(doc, "limit", {k2p26}, {1});
        addConstant(doc, "delta", {1}, {1});
        addConstant(doc, "k", {k2p26}, {1});
        doc.addCPULayer("range", "Range", {"start", "limit", "delta"}, {1});
        doc.addCPULayer("last", "TopKValues", {"range", "k"}, {1}, {{"axis", 0}, {"largest", true}, {"sorted", true}});
      },
      "last");
}

// NMS over boxes [131072, 0, 4] and scores [131072, 131072, 0], float64:
// 2^34 lists of no box each.
writer::ModelSpec emptyBoxes() {
  return withHostLayers(
      [](writer::ModelDescDoc& doc) {
        addConstant(doc, "box", {0, 0, 1, 1}, {1, 1, 4});
        addConstant(doc, "box_extents", {131072, 0, 4}, {3});
        addConstant(doc, "score", {1}, {1, 1, 1});
        addConstant(doc, "score_extents", {131072, 131072, 0}, {3});
        doc.addCPULayer("box64", "Cast", {"box"}, {1}, {{"data_type", "float64"}});
        doc.addCPULayer("score64", "Cast", {"score"}, {1}, {{"data_type", "float64"}});
        doc.addCPULayer("boxes", "Expand", {"box64", "box_extents"}, {1});
        doc.addCPULayer("scores", "Expand", {"score64", "score_extents"}, {1});
        doc.addCPULayer("last", "NMS", {"boxes", "scores"}, {1},
                        {{"max_output", 0}, {"iou_thres", 0.5}, {"score_thres", -99999.0}, {"is_center", false}});
      },
      "last");
}

// A constant 1 of `rank` dimensions, each of extent 1, as the file's
// attribute gives it.
void addHighRankOne(writer::ModelDescDoc& doc, const std::string& name, size_t rank) {
  addConstant(doc, name, {1}, std::vector<int64_t>(rank, 1));
}

// A view of rank 4000, its last extent 50,000, split into 50,001 pieces (the
// last empty), of which the first is the output.
writer::ModelSpec splitOfHighRank() {
  return withHostLayers(
      [](writer::ModelDescDoc& doc) {
        addHighRankOne(doc, "one", 4000);
        std::vector<double> extents(4000, 1);
        extents.back() = 50000;
        addConstant(doc, "extents", extents, {4000});
        doc.addCPULayer("wide", "Expand", {"one", "extents"}, {1});
        std::vector<int64_t> sizes(50000, 1);
        sizes.push_back(0);
        doc.addCPULayer("last", "Split", {"wide"}, {1}, {{"split", sizes}, {"axis", -1}, {"split_index", 0}});
      },
      "last");
}

// A Relu naming one tensor of rank 4000 as its input 50,000 times.
writer::ModelSpec reluOfOneNamedOften() {
  return withHostLayers(
      [](writer::ModelDescDoc& doc) {
        addHighRankOne(doc, "one", 4000);
        doc.addCPULayer("last", "Relu", std::vector<std::string>(50000, "one"), {1});
      },
      "last");
}

// A shape of 2^24 ones from a tensor's values, ConstantOfShape of it, then
// ten Unsqueeze layers.
writer::ModelSpec rankFromValues() {
  return withHostLayers(
      [](writer::ModelDescDoc& doc) {
        addConstant(doc, "one", {1}, {1});
        addConstant(doc, "extents", {16777216}, {1});
        doc.addCPULayer("ones", "Expand", {"one", "extents"}, {1});
        doc.addCPULayer("shaped", "ConstantOfShape", {"ones"}, {1}, {{"value", 1.0}});
        for (int i = 0; i < 10; ++i) {
          doc.addCPULayer("u" + std::to_string(i), "Unsqueeze", {i == 0 ? "shaped" : "u" + std::to_string(i - 1)}, {1},
                          {{"axes", {0}}});
        }
      },
      "u9");
}

// Unsqueeze of the NPU layer's output with 160,000 axes.
writer::ModelSpec unsqueezeOfManyAxes() {
  return withHostLayers(
      [](writer::ModelDescDoc& doc) {
        doc.addCPULayer("last", "Unsqueeze", {"feat"}, {1}, {{"axes", std::vector<int>(160000, 0)}});
      },
      "last");
}

// NonZero of 2^24 elements with one hit, reshaped to rank 4000 by the
// layer's attribute.
writer::ModelSpec nonZeroOfHighRank() {
  return withHostLayers(
      [](writer::ModelDescDoc& doc) {
        addConstant(doc, "zero", {0}, {1});
        addConstant(doc, "extents", {16777215}, {1});
        addConstant(doc, "hit", {1}, {1});
        doc.addCPULayer("zeros", "Expand", {"zero", "extents"}, {1});
        doc.addCPULayer("flat", "Concatenate", {"zeros", "hit"}, {1}, {{"axis", 0}});
        std::vector<int64_t> shape(4000, 1);
        shape.front() = 16777216;
        doc.addCPULayer("shaped", "Reshape", {"flat"}, shape, {{"allowzero", false}, {"newShape", shape}});
        doc.addCPULayer("last", "NonZero", {"shaped"}, {1});
      },
      "last");
}

// Linear Resize of one element to [1, 1, 1, 2^27].
writer::ModelSpec resizeOfOneToMany() {
  return withHostLayers(
      [](writer::ModelDescDoc& doc) {
        addConstant(doc, "p", {1}, {1, 1, 1, 1});
        doc.addCPULayer("last", "Resize", {"p"}, {1, 1, 1, 134217728}, {{"resize_mode", "linear"}});
      },
      "last");
}

// Slice layers in a chain, each reversing a view of 2^26 ones whole.
writer::ModelSpec reversingSlices(int layers) {
  return overWideView({k2p26}, layers, [](writer::ModelDescDoc& doc, const std::string& name) {
    const std::string input = name == "l0" ? "wide" : "l" + std::to_string(std::stoi(name.substr(1)) - 1);
    doc.addCPULayer(name, "Slice", {input}, {1},
                    {{"axes", {0}}, {"starts", {-1}}, {"ends", {INT32_MIN}}, {"steps", {-1}}});
  });
}

// 10,000 constants, each its own layer, joined by one Concatenate.
writer::ModelSpec manyConstantsJoined() {
  return withHostLayers(
      [](writer::ModelDescDoc& doc) {
        const std::vector<std::string> names = numbered("c", 10000);
        for (const std::string& name : names) addConstant(doc, name, {1}, {1});
        doc.addCPULayer("last", "Concatenate", names, {1}, {{"axis", 0}});
      },
      "last");
}

// Three outputs, each a view of one element expanded to 2^28.
writer::ModelSpec wideOutputs() {
  return withHostLayers(
      [](writer::ModelDescDoc& doc) {
        addConstant(doc, "one", {1}, {1});
        addConstant(doc, "extents", {268435456}, {1});
        for (const std::string& name : numbered("e", 3)) doc.addCPULayer(name, "Expand", {"one", "extents"}, {1});
      },
      numbered("e", 3));
}

// The image expanded to a batch of 2^19, which the NPU bundle runs again.
writer::ModelSpec npuBatchFromAHostLayer() {
  return withHostLayers(
      [](writer::ModelDescDoc& doc) {
        addConstant(doc, "extents", {524288, 4, 4, 3}, {4});
        doc.addCPULayer("batch", "Expand", {"image", "extents"}, {1});
        doc.addNPULayer("again", {"batch"}, {"last"}, 0);
      },
      "last");
}

struct Case {
  const char* name;
  writer::ModelSpec spec;
  // Every layer the request may end in; the start of the line it ends
  // with, when known.
  std::vector<std::string> layers;
  std::string line;
};

// The cases, their lines stating the bounds of requests as they are set now.
std::vector<Case> unseenWork() {
  const std::string nmsOverWork = "Layer last of type NMS was stopped: the host layers of its request may do " +
                                  std::to_string(vantorel::hostRequestBounds().work) + " units of work.";
  // On work or on bytes, as they are bounded.
  const std::string outputsStopped = "Converting the model's outputs was stopped: ";
  return {
      {"reduce-sum over axis 0 twenty times", repeatedReduction(20), {"l0"}, ""},
      {"reduce-sum over axis 0 two hundred times", repeatedReduction(200), {"l0"}, ""},
      {"slice along axis 0 twenty times", repeatedSlice(), {"l0"}, ""},
      {"one padded pooling", paddedPoolings(1), {"p0"}, ""},
      {"twenty padded poolings", paddedPoolings(20), numbered("p", 20), ""},
      {"range then top-k of all", rangeThenTopK(), {"range", "last"}, ""},
      {"nms over lists of no box", emptyBoxes(), {"last"}, nmsOverWork},
      // None suppresses another: the meter ends the 2^39 comparisons.
      {"nms comparing every pair of 2^20 boxes", manyBoxes(int64_t{1} << 20), {"last"}, nmsOverWork},
      // Each layer fits one tensor and its request's work; together they do not.
      {"a hundred sums of a wide view", hundredSums(), numbered("l", 100), ""},
      {"gather-nd over 2^28 tuples", overTuples(false), {"last"}, ""},
      {"scatter-nd over 2^28 tuples", overTuples(true), {"last"}, ""},
      // Ranks a file sets through attributes or values.
      {"split of rank 4000 into 50,001 pieces", splitOfHighRank(), {"one", "wide", "last"}, ""},
      {"relu naming a rank-4000 input 50,000 times", reluOfOneNamedOften(), {"one", "last"}, ""},
      {"constant of a shape of 2^24 values, then unsqueezes", rankFromValues(), {"ones", "shaped"}, ""},
      {"unsqueeze of 160,000 axes", unsqueezeOfManyAxes(), {"last"}, ""},
      {"nonzero of one hit in 2^24 at rank 4000", nonZeroOfHighRank(), {"shaped", "last"}, ""},
      // Work and memory no shape shows.
      {"linear resize of one element to 2^27", resizeOfOneToMany(), {"last"}, ""},
      {"reversing slices of 2^26", reversingSlices(8), numbered("l", 8), ""},
      {"10,000 constants joined", manyConstantsJoined(), {}, ""},
      {"three outputs expanded to 2^28", wideOutputs(), {}, outputsStopped},
      {"an npu batch of 2^19 from a host layer", npuBatchFromAHostLayer(), {"again"}, ""},
  };
}

class HostWorkTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }

  // Runs one request on `model`: its status, error lines and time.
  StatusCode infer(Model& model, std::vector<std::string>& lines, Clock::duration& took) {
    nq_test::LogCapture log;
    StatusCode status = StatusCode::InternalError;
    const Clock::time_point start = Clock::now();
    model.infer({NDArray<float>(image_.data(), {1, 4, 4, 3})}, status);
    took = Clock::now() - start;
    lines = log.messages(spdlog::level::err);
    return status;
  }

  // The time the meter's whole work takes in this build on this machine now,
  // at the slower of two kinds of work that it ends: plain streaming (a chain
  // of additions over [2^24], each 2^25 units) and suppression comparing
  // every pair of 2^17 boxes.
  Clock::duration meteredWorkTime() {
    const int64_t layers = vantorel::hostRequestBounds().work / (int64_t{1} << 25) + 2;
    std::unique_ptr<Model> chain = launched(chainOfAdds({16777216}, static_cast<int>(layers)));
    std::unique_ptr<Model> pairs = launched(apart(manyBoxes(int64_t{1} << 17), 1));
    if (chain == nullptr || pairs == nullptr) return {};
    std::vector<std::string> lines;
    Clock::duration streaming{};
    Clock::duration comparing{};
    EXPECT_EQ(infer(*chain, lines, streaming), StatusCode::Model_PredictError);
    EXPECT_EQ(infer(*pairs, lines, comparing), StatusCode::Model_PredictError);
    return std::max(streaming, comparing);
  }

  std::vector<float> image_ = integerInput();
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Whether a request ended as `c` allows: OK without a line, or
// Model_PredictError with one line, starting as its own does when it has
// one, else naming one of its layers, within `bound` and under kPeakKiB resident. What it did
// goes to standard error, where the death test shows it.
bool endsInBounds(const Case& c, StatusCode status, const std::vector<std::string>& lines, Clock::duration took,
                  Clock::duration bound) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const bool named =
      lines.size() == 1 &&
      (c.line.empty()
           ? std::any_of(c.layers.begin(), c.layers.end(),
                         [&](const std::string& l) { return lines[0].rfind("Layer " + l + " of type ", 0) == 0; })
           : lines[0].rfind(c.line, 0) == 0);
  const bool ended = (status == StatusCode::OK && lines.empty() && c.line.empty()) ||
                     (status == StatusCode::Model_PredictError && named);
  const bool resident = NQ_TEST_SANITIZED || usage.ru_maxrss < kPeakKiB;
  std::fprintf(stderr, "%s after %.1f s (bound %.1f s), peak %ld KiB", statusCodeToString(status).c_str(),
               seconds(took), seconds(bound), usage.ru_maxrss);
  for (const std::string& line : lines) std::fprintf(stderr, "\n  %s", line.c_str());
  std::fprintf(stderr, "\n");
  return ended && took < bound && resident;
}

// Each case ends within 30 s on an idle machine, built for speed; a build or
// machine slower than that is given five times what the meter's whole work
// takes there.
TEST_F(HostWorkTest, WorkTheShapesDoNotShowEndsInBounds) {
  // The children's work bound holds here too, where it is measured.
  confineWork();
  const std::vector<Case> cases = unseenWork();
  // Measured once: the children, which run this test again up to their
  // case, take it from the environment.
  const char* const kBoundVariable = "NQ_TEST_HOST_WORK_BOUND_MS";
  if (std::getenv(kBoundVariable) == nullptr) {
    const Clock::duration measured = std::max<Clock::duration>(std::chrono::seconds(30), 5 * meteredWorkTime());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(measured).count();
    ASSERT_EQ(::setenv(kBoundVariable, std::to_string(ms).c_str(), 1), 0);
  }
  const Clock::duration bound = std::chrono::milliseconds(std::atoll(std::getenv(kBoundVariable)));
  std::vector<std::string> lines;
  const unsigned alarmSeconds = static_cast<unsigned>(seconds(bound)) + 30;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Each child makes only the model of its case.
    const auto run = [&] {
      const std::unique_ptr<Model> model = launched(cases[i].spec);
      if (model == nullptr) std::_Exit(2);
      confineMemory(kAddressSpace);
      confineWork();
      // A request that does not return is ended by the alarm, after its case's name.
      std::fprintf(stderr, "%s: ", cases[i].name);
      std::fflush(stderr);
      ::alarm(alarmSeconds);
      Clock::duration took{};
      const StatusCode status = infer(*model, lines, took);
      const bool ok = endsInBounds(cases[i], status, lines, took, bound);
      std::fflush(stderr);
      std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
  }
}

// A layer that loops over lists of no box is stopped by a dispose on another
// thread: the dispose returns at once though the request's bounds would let
// the layer run for minutes.
TEST_F(HostWorkTest, DisposeEndsALayerLoopingWithoutElements) {
  std::unique_ptr<Model> model = launched(emptyBoxes());
  ASSERT_NE(model, nullptr);
  const auto run = [&] {
    ::alarm(120);
    const vantorel::HostRequestBounds unbounded{std::numeric_limits<int64_t>::max(), int64_t{1} << 31};
    vantorel::setHostRequestBounds(unbounded);
    std::promise<void> npuRan;
    std::atomic<bool> first{true};
    (*card_)->setRunHook([&](const platform::CardRun&, platform::CardMemory&) {
      if (first.exchange(false)) npuRan.set_value();
    });
    nq_test::LogCapture log;
    StatusCode status = StatusCode::InternalError;
    std::thread request([&] { model->infer({NDArray<float>(image_.data(), {1, 4, 4, 3})}, status); });
    npuRan.get_future().wait();
    // The NMS layer is well into its lists by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Clock::time_point disposing = Clock::now();
    const StatusCode disposed = model->dispose();
    const Clock::duration took = Clock::now() - disposing;
    request.join();
    const std::vector<std::string> lines = log.messages(spdlog::level::err);
    const bool ok = disposed == StatusCode::OK && status == StatusCode::Model_PredictError &&
                    took < std::chrono::seconds(5) &&
                    lines == std::vector<std::string>{
                                 "Layer last of type NMS was stopped: its model was disposed while it ran."};
    std::fprintf(stderr, "dispose %s after %.2f s, request %s\n", statusCodeToString(disposed).c_str(), seconds(took),
                 statusCodeToString(status).c_str());
    for (const std::string& line : lines) std::fprintf(stderr, "  %s\n", line.c_str());
    std::fflush(stderr);
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// `count` disjoint unit boxes in a row, and scores for `classes` classes
// that rank them in a different order per class: with no score threshold and
// no cap every box is selected and compared with every other of its class.
writer::ModelSpec disjointBoxes(int count, int classes) {
  std::vector<double> boxes;
  std::vector<double> scores;
  for (int n = 0; n < count; ++n) boxes.insert(boxes.end(), {2.0 * n, 0.0, 2.0 * n + 1, 1.0});
  for (int c = 0; c < classes; ++c) {
    for (int n = 0; n < count; ++n) scores.push_back(static_cast<double>((n * (c + 7) + c) % count + 1) / count);
  }
  return withHostLayers(
      [&](writer::ModelDescDoc& doc) {
        addConstant(doc, "boxes", boxes, {1, count, 4});
        addConstant(doc, "scores", scores, {1, classes, count});
        doc.addCPULayer("last", "NMS", {"boxes", "scores"}, {1},
                        {{"max_output", 0}, {"iou_thres", 0.5}, {"score_thres", -99999.0}, {"is_center", false}});
      },
      "last");
}

// [1024, 1024] by [1024, 1024] float32, the operands' values small integers
// so that every sum is exact in float32.
writer::ModelSpec squareProduct() {
  constexpr int kN = 1024;
  std::vector<double> a(kN * kN), b(kN * kN);
  for (int i = 0; i < kN * kN; ++i) {
    a[static_cast<size_t>(i)] = (i * 7) % 5 - 2;
    b[static_cast<size_t>(i)] = (i * 3) % 7 - 3;
  }
  return withHostLayers(
      [&](writer::ModelDescDoc& doc) {
        addConstant(doc, "a", a, {kN, kN});
        addConstant(doc, "b", b, {kN, kN});
        doc.addCPULayer("last", "MatMul", {"a", "b"}, {1});
      },
      "last");
}

// A matrix product and a suppression that compares every pair of 20,000
// boxes in each of two classes run within a request's bounds and give the
// values a plain computation gives.
TEST_F(HostWorkTest, OrdinaryWorkRunsAtItsCost) {
  constexpr int kN = 1024;
  std::unique_ptr<Model> product = launched(squareProduct());
  ASSERT_NE(product, nullptr);
  nq_test::LogCapture log;
  StatusCode status = StatusCode::InternalError;
  std::vector<NDArray<float>> outputs = product->infer({NDArray<float>(image_.data(), {1, 4, 4, 3})}, status);
  ASSERT_EQ(status, StatusCode::OK) << ::testing::PrintToString(log.messages(spdlog::level::err));
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_EQ(outputs[0].shape(), (std::vector<int64_t>{kN, kN}));
  for (int i = 0; i < kN; i += 31) {
    for (int j = 0; j < kN; j += 17) {
      double sum = 0.0;
      for (int k = 0; k < kN; ++k) sum += static_cast<double>(((i * kN + k) * 7) % 5 - 2) * (((k * kN + j) * 3) % 7 - 3);
      ASSERT_EQ(outputs[0].data()[i * kN + j], sum) << "row " << i << ", column " << j;
    }
  }

  constexpr int kBoxes = 20000, kClasses = 2;
  std::unique_ptr<Model> suppression = launched(apart(disjointBoxes(kBoxes, kClasses), 1));
  ASSERT_NE(suppression, nullptr);
  outputs = suppression->infer({NDArray<float>(image_.data(), {1, 4, 4, 3})}, status);
  ASSERT_EQ(status, StatusCode::OK) << ::testing::PrintToString(log.messages(spdlog::level::err));
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_EQ(outputs[0].shape(), (std::vector<int64_t>{kBoxes * kClasses, 3}));
  // Disjoint boxes suppress none: each class selects all, best score first.
  for (int c = 0; c < kClasses; ++c) {
    std::vector<int> order(kBoxes);
    for (int n = 0; n < kBoxes; ++n) order[static_cast<size_t>(n)] = n;
    const auto score = [&](int n) { return (n * (c + 7) + c) % kBoxes; };
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return score(x) > score(y); });
    for (int r = 0; r < kBoxes; ++r) {
      const float* row = outputs[0].data() + (static_cast<int64_t>(c) * kBoxes + r) * 3;
      ASSERT_EQ(row[0], 0.0f);
      ASSERT_EQ(row[1], static_cast<float>(c));
      ASSERT_EQ(row[2], static_cast<float>(order[static_cast<size_t>(r)])) << "class " << c << ", row " << r;
    }
  }
}

}  // namespace
}  // namespace facade_test
