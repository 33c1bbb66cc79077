// Whole requests whose host layers make large fresh tensors, through the
// exported Model on an emulated PCIe card: the echo model's NPU layer, then
// host layers that the model file (written here) describes.
//
// BM_HostRequest_padded_poolings/N: N average poolings in a chain from a
// [1, 1, 1, 1] constant, each padding its input by 8191/8192 rows and
// 16383/16383 columns and reading one 1 x 1 window, so that each makes a
// padded map of 2 GiB for a result of one element. The request ends OK or,
// once its host layers have done the work a request may do, with
// Model_PredictError (counter predict_error); either way its time is mostly
// that of writing fresh memory. One request per repetition, wall time.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "nqruntime/nqruntime.h"
#include "platform/emulated/emulated_pcie.h"
#include "zft/writer/model_desc_doc.h"
#include "zft/writer/model_writer.h"
#include "zft/writer/presets.h"

namespace {

using namespace vantorel;
namespace writer = zft::writer;

writer::ModelSpec paddedPoolings(int layers) {
  writer::ModelSpec spec = writer::echoModel(0x70000);
  writer::ModelDescDoc doc;
  const std::string last = "p" + std::to_string(layers - 1);
  doc.inputs = {"image"};
  doc.outputs = {last};
  doc.shapes = {{"image", {1, 4, 4, 3}}, {"feat", {1, 4, 4, 3}}, {last, {1}}};
  doc.addInputLayer("image");
  doc.addNPULayer("npu", {"image"}, {"feat"});
  doc.addCPULayer("p", "InputConstant", {}, {1, 1, 1, 1}, {{"constant", {1.0}}, {"constant_shape", {1, 1, 1, 1}}});
  for (int i = 0; i < layers; ++i) {
    doc.addCPULayer("p" + std::to_string(i), "Pooling", {i == 0 ? "p" : "p" + std::to_string(i - 1)}, {1},
                    writer::paddedPoolingAttributes());
  }
  spec.metadata = {writer::metadatumOf(doc)};
  return spec;
}

// A model file in a directory of its own, gone with the object.
struct ModelFile {
  std::filesystem::path dir;
  std::string path;

  explicit ModelFile(const writer::ModelSpec& spec) {
    std::string pattern = (std::filesystem::temp_directory_path() / "nq_bench_host_request_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir = pattern;
    path = (dir / "model.zft").string();
    const writer::FileImage image = writer::ModelWriter().write(spec);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
  }
  ~ModelFile() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};

void BM_HostRequest_padded_poolings(benchmark::State& state) {
  const int layers = static_cast<int>(state.range(0));
  const ModelFile file(paddedPoolings(layers));
  const platform::PluggedCard card = platform::plug(0);
  StatusCode status = StatusCode::InternalError;
  const std::unique_ptr<Accelerator> accelerator = Accelerator::create("auto", status);
  if (status != StatusCode::OK) {
    state.SkipWithError("no emulated card");
    return;
  }
  const std::unique_ptr<Model> model = Model::create(file.path, status);
  if (model == nullptr || status != StatusCode::OK || model->launch(*accelerator) != StatusCode::OK) {
    state.SkipWithError("the model does not launch");
    return;
  }
  std::vector<float> image(48, 1.0f);
  // The request's refusal says one line; the benchmark's output stays readable.
  spdlog::set_level(spdlog::level::off);
  int predictErrors = 0;
  for (auto _ : state) {
    model->infer({NDArray<float>(image.data(), {1, 4, 4, 3})}, status);
    if (status == StatusCode::Model_PredictError) {
      ++predictErrors;
    } else if (status != StatusCode::OK) {
      state.SkipWithError("the request failed otherwise");
      break;
    }
  }
  spdlog::set_level(spdlog::level::info);
  state.counters["predict_error"] = predictErrors;
  model->dispose();
}
BENCHMARK(BM_HostRequest_padded_poolings)
    ->Arg(1)
    ->Arg(20)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
