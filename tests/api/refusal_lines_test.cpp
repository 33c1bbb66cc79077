// What a user of the exported Model meets when a request is refused: the
// status, and one error line that names what was expected and what was given.
#include <functional>

#include "facade_fixture.h"
#include "nq_test/log_capture.h"

namespace facade_test {
namespace {

constexpr CoreId kCore0{Cluster::Cluster0, Core::Core0};

// Single-core mode on kCore0 alone gives the one target that a resident model's single activation
// slot can serve. The first row's second-to-last sentence names this way out.
ModelConfig onCore0() {
  ModelConfig config;
  config.setSingleCoreMode({kCore0});
  return config;
}

class RefusalLineTest : public FacadeTest {
 protected:
  // The status is seeded with InternalError, so a create that never writes it fails the check.
  // EXPECT lets the test go on and return a possibly null model, which the caller asserts on.
  std::unique_ptr<Model> createdWith(const writer::ModelSpec& spec, const ModelConfig& config) {
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<Model> model = Model::create(write(spec), config, status);
    EXPECT_EQ(status, StatusCode::OK);
    return model;
  }
};

TEST_F(RefusalLineTest, EachRefusalNamesItsCause) {
  // The file is written once and handed to Model::create without a configuration in the first row,
  // so it meets the eight default targets listed in that row's line.
  const std::string resident = write(writer::residentModel(0x70000), "resident.zft");
  // The same preset, created under onCore0(), gives the model that every index and shape row asks
  // for NPUData.
  const std::unique_ptr<Model> onOneCore = createdWith(writer::residentModel(0x70000), onCore0());
  ASSERT_NE(onOneCore, nullptr);
  std::unique_ptr<Model> echo = launched(writer::echoModel(0x70000), "echo.zft");
  std::unique_ptr<Model> older = launched(apart(writer::echoModel(0x60000), 1), "older.zft");
  ASSERT_NE(echo, nullptr);
  ASSERT_NE(older, nullptr);
  // This acquires one input and one output NPUData of the model's own shape. It then returns
  // infer's status, which is the refusal each of the last two rows checks. The one status is
  // reused, so the check sees the output acquisition's result.
  const auto inferOn = [](Model& model) {
    StatusCode status = StatusCode::InternalError;
    std::vector<NPUData> inputs{model.acquireInputNPUData({1, 4, 4, 3}, 0, false, status)};
    std::vector<NPUData> outputs{model.acquireOutputNPUData({1, 4, 4, 3}, 0, false, status)};
    EXPECT_EQ(status, StatusCode::OK);
    return model.infer(inputs, outputs, 0);
  };
  // The acquired NPUData is dropped, and only the status is kept. Index and shape are varied while
  // the model stays onOneCore.
  const auto acquired = [&](bool input, std::vector<int64_t> shape, int index) {
    StatusCode status = StatusCode::InternalError;
    if (input) {
      onOneCore->acquireInputNPUData(shape, index, false, status);
    } else {
      onOneCore->acquireOutputNPUData(shape, index, false, status);
    }
    return status;
  };

  struct Row {
    const char* name;
    // Each call runs only inside the loop, so its log lines land in that row's capture.
    std::function<StatusCode()> refused;
    StatusCode status;
    std::vector<std::string> lines;
  };
  // A row may log more than one line. The first row's two relocation lines must come in the order
  // shown.
  const Row rows[] = {
      {"a model with one activation area over the eight cores of the default configuration",
       [&] {
         StatusCode status = StatusCode::InternalError;
         Model::create(resident, status);
         return status;
       },
       StatusCode::Model_BrokenZFT,
       {"[RELOCATION] Without multi-activation the expansion needs one activation slot per target: 8 target(s) "
        "(Cluster0 Core0, Cluster0 Core1, Cluster0 Core2, Cluster0 Core3, Cluster1 Core0, Cluster1 Core1, Cluster1 "
        "Core2, Cluster1 Core3), 1 slot(s). A single-core mode on 1 core(s), or a model with multi-activation, would "
        "serve.",
        "[RELOCATION] ZFT expansion failed."}},
      {"an input index past the inputs", [&] { return acquired(true, {1, 4, 4, 3}, 1); },
       StatusCode::Model_ShapeMismatched, {"Invalid input index 1 for NPUData: variant 0 has 1 input(s)."}},
      {"a negative output index", [&] { return acquired(false, {1, 4, 4, 3}, -1); },
       StatusCode::Model_ShapeMismatched, {"Invalid output index -1 for NPUData: variant 0 has 1 output(s)."}},
      {"a data shape other than the model's", [&] { return acquired(true, {1, 5, 5, 3}, 0); },
       StatusCode::InternalError, {"Invalid data shape (1, 5, 5, 3); expected HWC (4, 4, 3) or CHW (3, 4, 4)"}},
      {"NPUData on a model of format 0x70000 that is not relocatable", [&] { return inferOn(*echo); },
       StatusCode::Model_NotSupported,
       {"inferNPUData needs a relocatable model: the file is of format 0x70000, but bundle 0 has 0 relocation "
        "record(s) of group 0 for core mode Single; it needs 1."}},
      {"NPUData on a model of format 0x60000", [&] { return inferOn(*older); }, StatusCode::Model_NotSupported,
       {"inferNPUData is not supported for model whose version is lower than ZFTv7."}},
  };
  // A fresh LogCapture per row keeps one row's lines out of the next. The vector is compared
  // whole, so the count and order of error-level lines both matter, while lower levels are
  // ignored.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    nq_test::LogCapture log;
    EXPECT_EQ(row.refused(), row.status);
    EXPECT_EQ(log.messages(spdlog::level::err), row.lines);
  }
}

}  // namespace
}  // namespace facade_test
