// Requests through runNPUOnlyVariant on a launched multicore model over the
// small device: outputs are exact, many callers at once, and nothing stays
// taken afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "inference/task/npu_task_scheduler.h"
#include "npu_only_fixture.h"

namespace sched_test {
namespace {

TEST(NpuOnlyRun, OneRequestInEachModeIsExact) {
  for (const bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "Multi" : "Single");
    writer::MulticoreOptions options;
    options.multi = multi;
    LaunchedModel fixture(options, multi ? multiOnBothClusters() : singleOnLocalCores());
    ASSERT_EQ(fixture.status, StatusCode::OK);
    for (const int batch : {1, 6, 8}) {
      SCOPED_TRACE(batch);
      const Request request = infer(fixture.model(), batch, static_cast<uint32_t>(batch));
      ASSERT_EQ(request.status, StatusCode::OK);
      EXPECT_EQ(coreConstants(request, multi).size(), static_cast<size_t>(batch));
    }
    fixture.expectClean();
  }
}

// A three-dimensional input is one sample: its leading extent is a height, and
// the outputs hold one sample. Taking it for a batch would read and write
// three samples past the tensors.
TEST(NpuOnlyRun, AThreeDimensionalInputIsOneSample) {
  LaunchedModel fixture(writer::MulticoreOptions{}, singleOnLocalCores());
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  const tessar::Tensor input(std::vector<int64_t>{4, 4, 3}, tessar::DType::kF32);
  auto* values = reinterpret_cast<float*>(input.firstElement());
  for (int64_t i = 0; i < input.numel(); ++i) values[i] = static_cast<float>(i % 50);
  const NPUOpDesc& desc = model.mNPUOpDescs[0];
  StatusCode status = StatusCode::InternalError;
  InferInfo info = desc.acquireInferInfo({{1, 4, 4, 3}}, false, 0u, status);
  ASSERT_EQ(status, StatusCode::OK);
  const OpDesc& layer = *model.mModelDescs[0].getFirstNPUOpDesc();
  std::vector<tessar::Tensor> outputs =
      desc.createOutputTensors(layer.outputSrcShapes, 1, info.outputSeqlens, tessar::DType::kF32, MemoryFormat::HWC);
  ASSERT_EQ(outputs.at(0).numel(), input.numel());
  ASSERT_EQ(model.runNPUOnlyVariant({input}, outputs, 0, static_cast<uint8_t>(MemoryFormat::HWC), info, 0,
                                    model.mNextInferId++, layer),
            StatusCode::OK);
  const auto* out = reinterpret_cast<const float*>(outputs[0].firstElement());
  for (int64_t i = 1; i < input.numel(); ++i) ASSERT_EQ(out[i] - values[i], out[0] - values[0]) << i;
  fixture.expectClean();
}

// One worker per core and slot in Single mode; in Multi mode one per slot,
// twice that over all ten cores of both clusters.
TEST(NpuOnlyRun, WorkerCountsFollowModeCoresAndSlots) {
  struct Row {
    const char* what;
    bool multi;
    ModelConfig config;
    size_t workers;
    size_t watchdogs;
  };
  ModelConfig fourCores, oneCluster;
  const std::vector<CoreId> locals = localCores();
  fourCores.setSingleCoreMode(std::vector<CoreId>(locals.begin(), locals.begin() + 4));
  oneCluster.setMultiCoreMode({Cluster::Cluster0});
  const Row rows[] = {
      {"Single, 4 cores, 2 slots", false, fourCores, 8, 4},
      {"Multi, 10 cores, 2 slots", true, multiOnBothClusters(), 4, 2},
      {"Multi, 5 cores, 2 slots", true, oneCluster, 2, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    writer::MulticoreOptions options;
    options.multi = row.multi;
    LaunchedModel fixture(options, row.config);
    ASSERT_EQ(fixture.status, StatusCode::OK);
    {
      // A second scheduler of the same model, made only to be counted.
      NPUTaskScheduler scheduler(&fixture.model(), &fixture.accelerator());
      EXPECT_EQ(scheduler.workerThreadCount(), row.workers);
      EXPECT_EQ(scheduler.watchdogCount(), row.watchdogs);
    }
  }
}

// An input that stays on the device (I/O type 5) is neither converted nor
// uploaded; the request still runs.
TEST(NpuOnlyRun, InputThatStaysOnTheDeviceIsNeverMoved) {
  writer::ModelSpec spec = writer::multicoreModel(0x70000);
  spec.bundles[0].inputs[0].io_type = 5;
  LaunchedModel fixture(spec, singleOnLocalCores());
  ASSERT_EQ(fixture.status, StatusCode::OK);
  fixture.device().log()->clear();
  const Request request = infer(fixture.model(), 2, 4);
  EXPECT_EQ(request.status, StatusCode::OK);
  for (const auto& [core, layout] : fixture.program().layout()) {
    EXPECT_EQ(fixture.device().log()->count(nq_test::RecordingDriver::Op::Write, layout.input), 0u);
  }
  fixture.expectClean();
}

// The variants of the preset run exactly too: a start value instead of an
// RMEM word, bundle kinds that run once per sequence step, an IMEM_INIT program.
TEST(NpuOnlyRun, PresetVariantsAreExact) {
  struct Variant {
    const char* name;
    writer::MulticoreOptions options;
  };
  std::vector<Variant> variants(4);
  variants[0] = {"start value", {}};
  variants[0].options.startValue = true;
  variants[1] = {"kind 1", {}};
  variants[1].options.bundleKind = 1;
  variants[2] = {"kind 5", {}};
  variants[2].options.bundleKind = 5;
  variants[3] = {"IMEM_INIT", {}};
  variants[3].options.imemInit = true;
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    LaunchedModel fixture(v.options, singleOnLocalCores());
    ASSERT_EQ(fixture.status, StatusCode::OK);
    for (uint32_t i = 0; i < 4; ++i) {
      const Request request = infer(fixture.model(), 3, i);
      ASSERT_EQ(request.status, StatusCode::OK);
      EXPECT_EQ(coreConstants(request, false).size(), 3u);
    }
    fixture.expectClean();
  }
}

// Eight callers with random batches; Single over eight cores with two slots
// each, Multi over two clusters.
TEST(NpuOnlyRun, EightCallersStayExactAndLeaveNothing) {
  for (const bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "Multi" : "Single");
    writer::MulticoreOptions options;
    options.multi = multi;
    LaunchedModel fixture(options, multi ? multiOnBothClusters() : singleOnLocalCores());
    ASSERT_EQ(fixture.status, StatusCode::OK);
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (uint32_t t = 0; t < 8; ++t) {
      callers.emplace_back([&, t] {
        std::mt19937 random(t);
        for (int i = 0; i < 25; ++i) {
          const int batch = static_cast<int>(random() % 6) + 1;
          const Request request = infer(fixture.model(), batch, random());
          if (request.status != StatusCode::OK || coreConstants(request, multi).size() != static_cast<size_t>(batch)) {
            ++failures;
          }
        }
      });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(failures, 0);
    fixture.expectClean();
  }
}

}  // namespace
}  // namespace sched_test
