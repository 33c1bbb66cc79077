// Host layers as a request runs them: a chain of layers built from their
// descriptions, each step through runHostLayer. bench/cpu_ops_vs_numpy.py runs
// this binary and the same numpy expressions in one invocation and prints the ratios.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cpuops/host_work.h"
#include "cpuops/op_desc.h"
#include "inference/task/cpu_offload_run.h"
#include "tessar/tensor.h"

namespace {

using vantorel::OpDesc;
using vantorel::StatusCode;
using vantorel::TensorMap;
using vantorel::tessar::DType;
using vantorel::tessar::Tensor;

OpDesc layer(const std::string& name, const std::string& type, std::vector<std::string> inputs,
             nlohmann::json keys = nlohmann::json::object()) {
  nlohmann::json desc = {{"layerName", name},     {"layerType", type},   {"inputList", inputs},
                         {"outputList", {name}}, {"isUnsupported", true}, {"srcShape", {1}},
                         {"removeActList", nlohmann::json::array()}};
  desc.update(keys);
  StatusCode status = StatusCode::OK;
  OpDesc op(desc, 0, &status);
  if (status != StatusCode::OK) throw std::runtime_error("layer " + name + " does not construct");
  return op;
}

// The chain on [1, H, W, C]: x - c1, * c2, relu, + x, clip to [-4, 4],
// softmax and argmax along the last axis. c1[j] = j / C, c2[j] = 1 + j / (2C).
std::vector<OpDesc> chain(int64_t channels) {
  nlohmann::json c1 = nlohmann::json::array(), c2 = nlohmann::json::array();
  for (int64_t j = 0; j < channels; ++j) {
    c1.push_back(static_cast<double>(j) / static_cast<double>(channels));
    c2.push_back(1.0 + static_cast<double>(j) / static_cast<double>(2 * channels));
  }
  return {layer("s", "SubConstant", {"x"}, {{"constant", c1}}),
          layer("m", "MultiplyConstant", {"s"}, {{"constant", c2}}),
          layer("r", "Relu", {"m"}),
          layer("a", "Adding", {"r", "x"}),
          layer("c", "Clip", {"a"}, {{"clip_min_value", -4}, {"clip_max_value", 4}}),
          layer("p", "Softmax", {"c"}, {{"axis", -1}}),
          layer("k", "ArgMax", {"p"}, {{"axis", -1}, {"keepdims", false}})};
}

// The values of the script's input: ((i % 1000) - 500) / 100 in row-major order.
Tensor input(const std::vector<int64_t>& shape) {
  Tensor t(shape, DType::kF32);
  auto* p = reinterpret_cast<float*>(t.firstElement());
  for (int64_t i = 0; i < t.numel(); ++i) p[i] = static_cast<float>(i % 1000 - 500) / 100.0f;
  return t;
}

void runChain(benchmark::State& state, const std::vector<int64_t>& shape) {
  const std::vector<OpDesc> layers = chain(shape.back());
  const Tensor x = input(shape);
  for (auto _ : state) {
    // Each request's host layers count against a bound of their own.
    vantorel::HostWork work(vantorel::hostRequestBounds());
    const vantorel::HostWork::Scope scope(work);
    TensorMap tensors{{"x", x}};
    for (const OpDesc& op : layers) {
      if (vantorel::runHostLayer(op, tensors, false) != StatusCode::OK) {
        state.SkipWithError("a layer failed");
        return;
      }
    }
    benchmark::DoNotOptimize(tensors.at("k").firstElement());
  }
}

void BM_cpuops_chain_large(benchmark::State& state) { runChain(state, {1, 64, 64, 256}); }
BENCHMARK(BM_cpuops_chain_large)->Unit(benchmark::kMicrosecond);

void BM_cpuops_chain_small(benchmark::State& state) { runChain(state, {1, 4, 4, 16}); }
BENCHMARK(BM_cpuops_chain_small)->Unit(benchmark::kMicrosecond);

// One layer built from its description, run on its inputs with runCPU, its result made contiguous.
void runLayer(benchmark::State& state, const OpDesc& op, const std::vector<Tensor>& inputs) {
  for (auto _ : state) {
    StatusCode status = StatusCode::OK;
    const Tensor result = op.runCPU(inputs, &status).contiguous();
    if (status != StatusCode::OK || !result.defined()) {
      state.SkipWithError("the layer failed");
      return;
    }
    benchmark::DoNotOptimize(result.firstElement());
  }
}

void resize(benchmark::State& state, const std::string& mode, const std::vector<int64_t>& from,
            const std::vector<int64_t>& to) {
  runLayer(state, layer("r", "Resize", {"x"}, {{"resize_mode", mode}, {"srcShape", to}}), {input(from)});
}

void BM_cpuops_resize_nearest_nchw(benchmark::State& state) {
  resize(state, "nearest", {1, 64, 128, 128}, {1, 64, 256, 256});
}
BENCHMARK(BM_cpuops_resize_nearest_nchw)->Unit(benchmark::kMicrosecond);

void BM_cpuops_resize_nearest_nhwc(benchmark::State& state) {
  resize(state, "nearest", {1, 128, 128, 64}, {1, 256, 256, 64});
}
BENCHMARK(BM_cpuops_resize_nearest_nhwc)->Unit(benchmark::kMicrosecond);

void BM_cpuops_resize_linear_nchw(benchmark::State& state) {
  resize(state, "linear", {1, 64, 128, 128}, {1, 64, 256, 256});
}
BENCHMARK(BM_cpuops_resize_linear_nchw)->Unit(benchmark::kMicrosecond);

void BM_cpuops_resize_linear_nhwc(benchmark::State& state) {
  resize(state, "linear", {1, 128, 128, 64}, {1, 256, 256, 64});
}
BENCHMARK(BM_cpuops_resize_linear_nhwc)->Unit(benchmark::kMicrosecond);

// The script's suppression data: box i of 2000 in cluster k = i % 100, corners (x, y, x + w, y + h)
// with x = (k % 10) * 50 + (7i) % 11, y = (k / 10) * 50 + (13i) % 11, w = 20 + i % 9,
// h = 20 + (3i) % 9; score of class c ((37i + 101c) % 1000 + 1) / 1000.
void BM_cpuops_nms(benchmark::State& state) {
  constexpr int64_t kBoxes = 2000, kClasses = 4;
  Tensor boxes({1, kBoxes, 4}, DType::kF32);
  Tensor scores({1, kClasses, kBoxes}, DType::kF32);
  auto* b = reinterpret_cast<float*>(boxes.firstElement());
  auto* s = reinterpret_cast<float*>(scores.firstElement());
  for (int64_t i = 0; i < kBoxes; ++i) {
    const int64_t k = i % 100;
    const int64_t x = (k % 10) * 50 + (7 * i) % 11, y = (k / 10) * 50 + (13 * i) % 11;
    const float corners[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(x + 20 + i % 9),
                              static_cast<float>(y + 20 + (3 * i) % 9)};
    std::copy(corners, corners + 4, b + i * 4);
    for (int64_t c = 0; c < kClasses; ++c) {
      s[c * kBoxes + i] = static_cast<float>((37 * i + 101 * c) % 1000 + 1) / 1000.0f;
    }
  }
  const OpDesc op = layer("n", "NMS", {"b", "s"},
                          {{"max_output", 0}, {"iou_thres", 0.5}, {"score_thres", -99999.0}, {"is_center", false}});
  runLayer(state, op, {boxes, scores});
  StatusCode status = StatusCode::OK;
  state.counters["rows"] = static_cast<double>(op.runCPU({boxes, scores}, &status).size(0));
}
BENCHMARK(BM_cpuops_nms)->Unit(benchmark::kMicrosecond);

}  // namespace

// `count` int64 index tuples of `columns` entries, entry t of tuple i being
// (i * 7919 + t * 31) % extents[t].
Tensor tuples(int64_t count, const std::vector<int64_t>& extents) {
  const int64_t columns = static_cast<int64_t>(extents.size());
  Tensor t({count, columns}, DType::kI64);
  auto* p = reinterpret_cast<int64_t*>(t.firstElement());
  for (int64_t i = 0; i < count; ++i) {
    for (int64_t c = 0; c < columns; ++c) p[i * columns + c] = (i * 7919 + c * 31) % extents[c];
  }
  return t;
}

// GatherND copies a row of 16 float32 out of a [4096, 16] table for each of 2^18 tuples.
void BM_cpuops_gathernd(benchmark::State& state) {
  runLayer(state, layer("g", "GatherND", {"d", "i"}, {{"batch_dims", 0}}),
           {input({4096, 16}), tuples(int64_t{1} << 18, {4096})});
}
BENCHMARK(BM_cpuops_gathernd)->Unit(benchmark::kMicrosecond);

// ScatterND writes one element of a [4096, 256] copy for each of 2^16 tuples.
void BM_cpuops_scatternd(benchmark::State& state) {
  constexpr int64_t kTuples = int64_t{1} << 16;
  runLayer(state, layer("s", "ScatterND", {"d", "u", "i"}, {{"reduction", "none"}}),
           {input({4096, 256}), input({kTuples}), tuples(kTuples, {4096, 256})});
}
BENCHMARK(BM_cpuops_scatternd)->Unit(benchmark::kMicrosecond);

// Freed memory stays with the process, as in a long-running one with a settled heap, so that the
// benchmark times the layers rather than the kernel's page faults (as bench_tessar does).
int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
