// Core tensor-library timings. bench/tessar_vs_numpy.py runs this binary and numpy in one
// invocation and prints the ratios.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tessar/tensor.h"

namespace {

using vantorel::tessar::DType;
using vantorel::tessar::Tensor;

constexpr int64_t kFloats4MiB = 1 << 20;

Tensor filled(std::vector<int64_t> shape) {
  Tensor t(shape, DType::kF32);
  auto* p = reinterpret_cast<float*>(t.firstElement());
  for (int64_t i = 0; i < t.numel(); ++i) p[i] = static_cast<float>(i % 1000) * 0.5f;
  return t;
}

void BM_core_clone_4MiB(benchmark::State& state) {
  const Tensor src = filled({kFloats4MiB});
  for (auto _ : state) {
    Tensor c = src.clone();
    benchmark::DoNotOptimize(c.firstElement());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kFloats4MiB * 4);
}
BENCHMARK(BM_core_clone_4MiB);

void BM_core_memcpy_4MiB(benchmark::State& state) {
  const Tensor src = filled({kFloats4MiB});
  std::vector<float> dst(kFloats4MiB);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.firstElement(), kFloats4MiB * 4);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kFloats4MiB * 4);
}
BENCHMARK(BM_core_memcpy_4MiB);

void BM_core_contiguous_transposed_1024(benchmark::State& state) {
  const Tensor t = filled({1024, 1024}).transpose(0, 1);
  for (auto _ : state) {
    Tensor c = t.contiguous();
    benchmark::DoNotOptimize(c.firstElement());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_core_contiguous_transposed_1024);

void BM_core_to_f64_1e6(benchmark::State& state) {
  const Tensor t = filled({1000000});
  for (auto _ : state) {
    Tensor c = t.to(DType::kF64);
    benchmark::DoNotOptimize(c.firstElement());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_core_to_f64_1e6);

}  // namespace

BENCHMARK_MAIN();
