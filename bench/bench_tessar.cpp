// Core tensor-library timings. bench/tessar_vs_numpy.py runs this binary and numpy in one
// invocation and prints the ratios.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "tessar/functional.h"
#include "tessar/matmul.h"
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

// A fresh tensor filled with one value, as numpy's zeros and fill of the same size: the time of
// faulting in fresh memory and writing it once. The block goes back to the system after each
// iteration (it is above the mmap threshold set in main), so each one takes fresh pages. 2 GiB is
// the largest float32 tensor, 8192 x 65535 elements. tessar_vs_numpy.py --group fresh compares them.
void freshFill(benchmark::State& state, const std::vector<int64_t>& shape) {
  int64_t count = 1;
  for (const int64_t extent : shape) count *= extent;
  for (auto _ : state) {
    Tensor t(shape, DType::kF32);
    if (!t.defined()) {
      state.SkipWithError("no tensor");
      break;
    }
    t.fill_(1.5);
    benchmark::DoNotOptimize(t.firstElement());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * count * 4);
}

void BM_fresh_fill_256MiB(benchmark::State& state) { freshFill(state, {64, 1 << 20}); }
BENCHMARK(BM_fresh_fill_256MiB)->Unit(benchmark::kMillisecond);

void BM_fresh_fill_2GiB(benchmark::State& state) { freshFill(state, {8192, 65535}); }
BENCHMARK(BM_fresh_fill_2GiB)->Unit(benchmark::kMillisecond);

// Operators. The shapes match the numpy statements of tessar_vs_numpy.py --group ops.

void BM_ops_add(benchmark::State& state) {
  const Tensor a = filled({1000000}), b = filled({1000000});
  for (auto _ : state) {
    Tensor c = a + b;
    benchmark::DoNotOptimize(c.firstElement());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ops_add);

// A broadcast add of an expanded view and a one-element constant: every run of the result reads
// one repeated element and the constant.
void BM_ops_add_expanded(benchmark::State& state) {
  const Tensor x = filled({1000, 1}).expand({1000, 1000}), c = filled({1});
  for (auto _ : state) {
    Tensor r = x + c;
    benchmark::DoNotOptimize(r.firstElement());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ops_add_expanded);

// Column plus row: the left operand repeats along each run, the right one is packed.
void BM_ops_add_outer(benchmark::State& state) {
  const Tensor u = filled({1000, 1}), v = filled({1, 1000});
  for (auto _ : state) {
    Tensor r = u + v;
    benchmark::DoNotOptimize(r.firstElement());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ops_add_outer);

// One element expanded to 8192 x 65535 (just under 2^29 elements, the most a float32 result may
// hold): an add makes a 2 GiB result, the sum reads the one element. Each runs once; items per
// second count elements (the add's time includes faulting in the result's fresh pages).
const std::vector<int64_t> kNearly2p29 = {8192, 65535};

void BM_ops_add_expanded_2p29(benchmark::State& state) {
  const Tensor x = filled({1, 1}).expand(kNearly2p29), c = filled({1});
  for (auto _ : state) {
    Tensor r = x + c;
    if (!r.defined()) {
      state.SkipWithError("no result");
      break;
    }
    benchmark::DoNotOptimize(r.firstElement());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * x.numel());
}
BENCHMARK(BM_ops_add_expanded_2p29)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor of that add: a fresh result of the same size written once with one value.
void BM_ops_write_fresh_2p29(benchmark::State& state) {
  for (auto _ : state) {
    Tensor r(kNearly2p29, DType::kF32);
    if (!r.defined()) {
      state.SkipWithError("no result");
      break;
    }
    std::fill_n(reinterpret_cast<float*>(r.firstElement()), r.numel(), 1.5f);
    benchmark::DoNotOptimize(r.firstElement());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kNearly2p29[0] * kNearly2p29[1]);
}
BENCHMARK(BM_ops_write_fresh_2p29)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ops_sum_expanded_2p29(benchmark::State& state) {
  const Tensor x = filled({1, 1}).expand(kNearly2p29);
  for (auto _ : state) {
    Tensor s = x.sum();
    benchmark::DoNotOptimize(s.firstElement());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * x.numel());
}
BENCHMARK(BM_ops_sum_expanded_2p29)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ops_sum0(benchmark::State& state) {
  const Tensor x = filled({1000, 1000});
  for (auto _ : state) {
    Tensor s = x.sum(0, false);
    benchmark::DoNotOptimize(s.firstElement());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ops_sum0);

void BM_ops_sum_last(benchmark::State& state) {
  const Tensor x = filled({1000, 1000});
  for (auto _ : state) {
    Tensor s = x.sum(-1, false);
    benchmark::DoNotOptimize(s.firstElement());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ops_sum_last);

// Logits: values 0 to 9.99 in each row, so that no exponential underflows (an underflowing expf
// takes the C library's slow error path).
Tensor logits(std::vector<int64_t> shape) {
  Tensor t(shape, DType::kF32);
  auto* p = reinterpret_cast<float*>(t.firstElement());
  for (int64_t i = 0; i < t.numel(); ++i) p[i] = static_cast<float>(i % 1000) * 0.01f;
  return t;
}

void BM_ops_softmax(benchmark::State& state) {
  const Tensor x = logits({1000, 1000});
  for (auto _ : state) {
    Tensor s = vantorel::tessar::nn::functional::softmax(x, -1);
    benchmark::DoNotOptimize(s.firstElement());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ops_softmax);

// The floor of softmax: one C library expf per element, as the operators compute it.
void BM_ops_expf(benchmark::State& state) {
  const Tensor x = logits({1000, 1000});
  std::vector<float> out(1000000);
  const auto* in = reinterpret_cast<const float*>(x.firstElement());
  for (auto _ : state) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = ::expf(in[i] - 9.99f);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ops_expf);

void BM_ops_matmul512(benchmark::State& state) {
  const Tensor a = filled({512, 512}), b = filled({512, 512});
  for (auto _ : state) {
    Tensor c = a.matmul(b);
    benchmark::DoNotOptimize(c.firstElement());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ops_matmul512);

// Each matmul variant the processor runs, through the variant table.
void BM_ops_matmul512_variant(benchmark::State& state) {
  const auto& variant = vantorel::tessar::internal::kMatmulVariants[state.range(0)];
  if (!variant.supported()) {
    state.SkipWithError("variant not supported by this processor");
    return;
  }
  state.SetLabel(variant.name);
  const Tensor a = filled({512, 512}), b = filled({512, 512});
  Tensor c({512, 512}, DType::kF32);
  for (auto _ : state) {
    variant.matmulFloat(512, 512, 512, reinterpret_cast<const float*>(a.firstElement()),
                        reinterpret_cast<const float*>(b.firstElement()), reinterpret_cast<float*>(c.firstElement()));
    benchmark::DoNotOptimize(c.firstElement());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ops_matmul512_variant)
    ->DenseRange(0, vantorel::tessar::internal::kNumMatmulVariants - 1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// glibc hands the top of its heap back to the system once it passes a threshold that it adapts to
// the sizes freed; whether a run of 4 MB results does so on every iteration depends on the heap's
// layout, and then each iteration faults its pages in again (milliseconds in a virtual machine).
// The benchmarks keep freed memory, as a long-running process with a settled heap does, so that
// they time the operations.
int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
