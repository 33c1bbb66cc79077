// Small hostile files whose host layers would make or read more than one
// tensor can hold, or whose first step of work would take their request over
// its bounds: each request ends at once with Model_PredictError and one line
// naming the layer, its type and the count or bound (host_work_test: files
// the meter ends as they run), and a dispose on another thread returns with it; memory that runs out
// inside a host layer ends the request, not the process. The requests run in
// a child process that an alarm ends when one does not return; in builds
// without a sanitizer the child's address space is limited to 4 GiB (the
// sanitizers reserve terabytes of it for their shadow memory, and there
// CI's max_allocation_size_mb caps every allocation instead). A long chain
// holds about one layer's tensors at a time, and a dispose stops it at the
// next layer.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "cpuops/host_work.h"
#include "nq_test/allocation_failure.h"
#include "nq_test/log_capture.h"
#include "host_layer_files.h"

namespace facade_test {
namespace {

using nlohmann::json;

constexpr int64_t k2p20 = int64_t{1} << 20;
constexpr uint64_t kAddressSpace = uint64_t{4} << 30;
// A child whose request has not returned by then is ended by SIGALRM.
constexpr unsigned kAlarmSeconds = 20;
constexpr auto kPromptly = std::chrono::seconds(1);

// A one-element constant expanded to `extents`, then `type` over the view.
writer::ModelSpec expandThen(const std::vector<double>& extents, const std::string& type, const json& keys) {
  return withHostLayers(
      [&](writer::ModelDescDoc& doc) {
        addConstant(doc, "one", {1}, std::vector<int64_t>(extents.size(), 1));
        addConstant(doc, "extents", extents, {static_cast<int64_t>(extents.size())});
        doc.addCPULayer("wide", "Expand", {"one", "extents"}, {1});
        doc.addCPULayer("last", type, {"wide"}, {1}, keys);
      },
      "last");
}

// A uint8 one expanded to just below 2^30 elements ("wide"), then `layers`
// Adding layers of it and the one, none of which releases the view: what
// each reads and writes fits a request's work, what it does with its three
// operands does not.
writer::ModelSpec byteAddings(int layers) {
  return withHostLayers(
      [&](writer::ModelDescDoc& doc) {
        addConstant(doc, "one", {1}, {1});
        addConstant(doc, "extents", {1072693248}, {1});
        doc.addCPULayer("byte", "Cast", {"one"}, {1}, {{"data_type", "uint8"}});
        doc.addCPULayer("wide", "Expand", {"byte", "extents"}, {1});
        for (int i = 0; i < layers; ++i) doc.addCPULayer("l" + std::to_string(i), "Adding", {"wide", "byte"}, {1});
      },
      "l" + std::to_string(layers - 1));
}

struct Row {
  const char* name;
  writer::ModelSpec spec;
  std::string line;
};

std::vector<Row> hostileRows() {
  const json reduceAll = {{"reduce_axes", json::array()}, {"keep_dims", false}, {"noop_with_empty_axes", false}};
  const double big = static_cast<double>(k2p20);
  // Under the sanitizers the child holds a request to fewer bytes than the
  // results below take (confineMemory), and the layer ends before it works.
  const auto overWork = [](const std::string& layer, const std::string& type) {
    return "Layer " + layer + " of type " + type + " was stopped: the host layers of its request may " +
           (NQ_TEST_SANITIZED ? std::string("hold 134217728 bytes at once.")
                              : "do " + std::to_string(vantorel::hostRequestBounds().work) + " units of work.");
  };
  return {
      {"expand then reduce-sum", expandThen({1, big, big, big}, "ReduceSum", reduceAll),
       "Layer wide of type Expand would make 1152921504606846976 float32 elements; the limit is 536870911."},
      {"expand then argmax", expandThen({big, big}, "ArgMax", {{"axis", -1}, {"keepdims", false}}),
       "Layer wide of type Expand would make 1099511627776 float32 elements; the limit is 536870911."},
      {"expand then matmul", withHostLayers(
                                 [](writer::ModelDescDoc& doc) {
                                   addConstant(doc, "one", {1}, {1, 1});
                                   addConstant(doc, "tall", {16384, 64}, {2});
                                   addConstant(doc, "wide", {64, 16384}, {2});
                                   doc.addCPULayer("lhs", "Expand", {"one", "tall"}, {1});
                                   doc.addCPULayer("rhs", "Expand", {"one", "wide"}, {1});
                                   doc.addCPULayer("last", "MatMul", {"lhs", "rhs"}, {1});
                                 },
                                 "last"),
       overWork("last", "MatMul")},
      {"constant of shape", withHostLayers(
                                [&](writer::ModelDescDoc& doc) {
                                  addConstant(doc, "extents", {big, big}, {2});
                                  doc.addCPULayer("last", "ConstantOfShape", {"extents"}, {1}, {{"value", 0.5}});
                                },
                                "last"),
       "Layer last of type ConstantOfShape would make 1099511627776 float32 elements; the limit is 536870911."},
      {"tile", withHostLayers(
                   [&](writer::ModelDescDoc& doc) {
                     addConstant(doc, "one", {1}, {1, 1});
                     doc.addCPULayer("last", "Tile", {"one"}, {1}, {{"repeats", {k2p20, k2p20}}});
                   },
                   "last"),
       "Layer last of type Tile would make 1099511627776 float32 elements; the limit is 536870911."},
      // Windows one row high across a padded map of 2^20 columns: the padded
      // map (48 MB) is made only once its windows are known to fit.
      {"pooling windows", withHostLayers(
                              [](writer::ModelDescDoc& doc) {
                                doc.addCPULayer("last", "Pooling", {"feat"}, {1},
                                                {{"dataformats", {"NHWC"}},
                                                 {"pad_mode", "constant"},
                                                 {"pool_mode", "avgpool"},
                                                 {"kernel_height", 1},
                                                 {"kernel_width", 524288},
                                                 {"stride_height", 1},
                                                 {"stride_width", 1},
                                                 {"pad_west", 524286},
                                                 {"pad_east", 524286},
                                                 {"pad_north", 0},
                                                 {"pad_south", 0},
                                                 {"is_include_pad", true}});
                              },
                              "last"),
       "Layer last of type Pooling would read 3298541174784 float32 elements; the limit is 536870911."},
      // Each fits one tensor; with their operands they would do more work
      // than a request's host layers may (host_work_test: those the meter
      // ends as they run).
      {"adding over a wide view", byteAddings(1), overWork("l0", "Adding")},
      {"three addings none releases", byteAddings(3), overWork("l0", "Adding")},
  };
}

class OffloadBoundsTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }

  std::vector<float> image_ = integerInput();
};

// Whether the request ended as `row` says within a second; what it did
// instead goes to standard error, where the death test shows it.
bool endsAtOnce(Model& model, std::vector<float>& image, const Row& row) {
  nq_test::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  StatusCode status = StatusCode::InternalError;
  const std::vector<NDArray<float>> outputs = model.infer({NDArray<float>(image.data(), {1, 4, 4, 3})}, status);
  const auto took = std::chrono::steady_clock::now() - start;
  const std::vector<std::string> lines = log.messages(spdlog::level::err);
  const bool ok = status == StatusCode::Model_PredictError && outputs.empty() && took < kPromptly &&
                  lines == std::vector<std::string>{row.line};
  std::fprintf(stderr, "%s after %lld ms", statusCodeToString(status).c_str(),
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  for (const std::string& line : lines) std::fprintf(stderr, "\n  %s", line.c_str());
  std::fprintf(stderr, "\n");
  return ok;
}

TEST_F(OffloadBoundsTest, HostileFilesEndTheirRequestAtOnce) {
  const std::vector<Row> rows = hostileRows();
  std::vector<std::unique_ptr<Model>> models;
  for (const Row& row : rows) {
    // Each apart from the others: they are launched together.
    models.push_back(launched(apart(row.spec, static_cast<int>(models.size()))));
    ASSERT_NE(models.back(), nullptr) << row.name;
  }
  const auto run = [&] {
    confineMemory(kAddressSpace);
    bool ok = true;
    for (size_t i = 0; i < rows.size(); ++i) {
      // A request that does not return is ended by the alarm, after its row's name.
      std::fprintf(stderr, "%s: ", rows[i].name);
      std::fflush(stderr);
      ::alarm(kAlarmSeconds);
      ok = endsAtOnce(*models[i], image_, rows[i]) && ok;
    }
    std::fflush(stderr);
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// A dispose waits for the request in flight: the request stops at its next
// layer, or the hostile layer's refusal ends it first, and both return. The
// request is past the model's gate once its NPU layer has run on the card.
TEST_F(OffloadBoundsTest, DisposeOnAnotherThreadReturns) {
  const std::vector<Row> rows = hostileRows();
  std::unique_ptr<Model> model = launched(rows[0].spec);
  ASSERT_NE(model, nullptr);
  const auto run = [&] {
    confineMemory(kAddressSpace);
    ::alarm(kAlarmSeconds);
    std::promise<void> npuRan;
    std::atomic<bool> first{true};
    (*card_)->setRunHook([&](const platform::CardRun&, platform::CardMemory&) {
      if (first.exchange(false)) npuRan.set_value();
    });
    StatusCode status = StatusCode::InternalError;
    std::thread request([&] { model->infer({NDArray<float>(image_.data(), {1, 4, 4, 3})}, status); });
    npuRan.get_future().wait();
    const StatusCode disposed = model->dispose();
    request.join();
    const bool ok = disposed == StatusCode::OK &&
                    (status == StatusCode::Model_NotLaunched || status == StatusCode::Model_PredictError);
    if (!ok) {
      std::fprintf(stderr, "dispose %s, request %s\n", statusCodeToString(disposed).c_str(),
                   statusCodeToString(status).c_str());
    }
    std::fflush(stderr);
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// Memory that runs out inside a host layer ends that request with BadAlloc
// and one line, not the process. The suppression's list of rows for 50,000
// boxes is its first allocation above 1 MiB, made before any pair is
// compared.
TEST_F(OffloadBoundsTest, MemoryRunningOutInAHostLayerEndsTheRequest) {
  std::unique_ptr<Model> model = launched(manyBoxes(50000));
  ASSERT_NE(model, nullptr);
  nq_test::LogCapture log;
  StatusCode status = StatusCode::InternalError;
  std::vector<NDArray<float>> outputs;
  {
    const nq_test::AllocationFailure failure(size_t{1} << 20);
    EXPECT_NO_THROW(outputs = model->infer({NDArray<float>(image_.data(), {1, 4, 4, 3})}, status));
    EXPECT_TRUE(failure.happened());
  }
  EXPECT_EQ(status, StatusCode::BadAlloc);
  EXPECT_TRUE(outputs.empty());
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"Layer last of type NMS ran out of memory."});
}

// The bounds of requests that start within one scope.
class RequestBounds {
 public:
  explicit RequestBounds(vantorel::HostRequestBounds bounds) : previous_(vantorel::setHostRequestBounds(bounds)) {}
  ~RequestBounds() { vantorel::setHostRequestBounds(previous_); }
  RequestBounds(const RequestBounds&) = delete;
  RequestBounds& operator=(const RequestBounds&) = delete;

 private:
  const vantorel::HostRequestBounds previous_;
};

// A request holds a layer's operand and its result, not every tensor the
// chain made: 32 layers of 1 MiB each fit a bound of 2 MiB held at once and
// return their output, though the chain's removeActList would free nothing
// and names tensors still read; one byte less is refused at the second layer.
TEST_F(OffloadBoundsTest, LongChainHoldsOneLayerAtATime) {
  constexpr int kLayers = 32;
  constexpr int64_t kRows = 256, kColumns = 1024, kBytes = kRows * kColumns * 4;
  std::unique_ptr<Model> model = launched(chainOfAdds({kRows, kColumns}, kLayers, true));
  ASSERT_NE(model, nullptr);
  const int64_t work = vantorel::hostRequestBounds().work;
  {
    const RequestBounds bounds({work, 2 * kBytes});
    nq_test::LogCapture log;
    StatusCode status = StatusCode::InternalError;
    const std::vector<NDArray<float>> outputs = model->infer({NDArray<float>(image_.data(), {1, 4, 4, 3})}, status);
    ASSERT_EQ(status, StatusCode::OK) << ::testing::PrintToString(log.messages(spdlog::level::err));
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].shape(), (std::vector<int64_t>{kRows, kColumns}));
    EXPECT_EQ(outputs[0].data()[0], kLayers + 1.0f);
    EXPECT_EQ(outputs[0].data()[kRows * kColumns - 1], kLayers + 1.0f);
  }
  const RequestBounds bounds({work, 2 * kBytes - 1});
  nq_test::LogCapture log;
  StatusCode status = StatusCode::InternalError;
  EXPECT_TRUE(model->infer({NDArray<float>(image_.data(), {1, 4, 4, 3})}, status).empty());
  EXPECT_EQ(status, StatusCode::Model_PredictError);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{fmt::format(
                "Layer l1 of type AddingConstant was stopped: the host layers of its request may hold {} bytes at once.",
                2 * kBytes - 1)});
}

// A dispose on another thread stops a request of many host layers at the
// next layer, or inside the layer that runs: the request ends within a few
// layers' time of the dispose, where it used to run the whole chain first. One
// layer's time is measured on a short chain of the same layers.
TEST_F(OffloadBoundsTest, DisposeStopsALongChainAtTheNextLayer) {
  constexpr int kShort = 8, kLong = 96;
  std::unique_ptr<Model> shortChain = launched(chainOfAdds({1024, 1024}, kShort));
  std::unique_ptr<Model> longChain = launched(apart(chainOfAdds({1024, 1024}, kLong), 1));
  ASSERT_NE(shortChain, nullptr);
  ASSERT_NE(longChain, nullptr);
  using Clock = std::chrono::steady_clock;
  StatusCode status = StatusCode::InternalError;
  const Clock::time_point shortStart = Clock::now();
  ASSERT_EQ(shortChain->infer({NDArray<float>(image_.data(), {1, 4, 4, 3})}, status).size(), 1u);
  ASSERT_EQ(status, StatusCode::OK);
  const Clock::duration layer = (Clock::now() - shortStart) / kShort;

  std::promise<void> npuRan;
  std::atomic<bool> first{true};
  (*card_)->setRunHook([&](const platform::CardRun&, platform::CardMemory&) {
    if (first.exchange(false)) npuRan.set_value();
  });
  nq_test::LogCapture log;
  Clock::time_point ended;
  std::thread request([&] {
    longChain->infer({NDArray<float>(image_.data(), {1, 4, 4, 3})}, status);
    ended = Clock::now();
  });
  npuRan.get_future().wait();
  std::this_thread::sleep_for(3 * layer);
  const Clock::time_point disposing = Clock::now();
  EXPECT_EQ(longChain->dispose(), StatusCode::OK);
  request.join();
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  EXPECT_LT(ended - disposing, 8 * layer) << "one layer " << ms(layer) << " ms, the request ended "
                                          << ms(ended - disposing) << " ms after the dispose began";
  // The dispose lands between two layers, or inside one, whose meter stops it.
  if (status == StatusCode::Model_PredictError) {
    EXPECT_TRUE(log.contains("was stopped: its model was disposed while it ran."));
  } else {
    EXPECT_EQ(status, StatusCode::Model_NotLaunched);
    EXPECT_TRUE(log.contains("The model was disposed while request"));
  }
}

}  // namespace
}  // namespace facade_test
