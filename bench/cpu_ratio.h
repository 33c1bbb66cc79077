#pragma once

// The "ratio" counter of the benchmarks that compare a subject with the
// plainest work of the same size: the subject's CPU time per call over the
// baseline's, measured in the same run for the same number of calls.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>

namespace bench_support {

// CPU time of the calling thread: on a busy machine, time spent waiting for a
// CPU would otherwise land on whichever side happened to be preempted.
inline double threadNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

template <typename Work>
double nanosecondsPerCall(Work&& work, int64_t calls) {
  const double start = threadNanoseconds();
  for (int64_t i = 0; i < calls; ++i) work();
  return (threadNanoseconds() - start) / static_cast<double>(calls);
}

// Runs the subject under the benchmark's loop, then the baseline as often.
template <typename Subject, typename Baseline>
void measure(benchmark::State& state, Subject&& subject, Baseline&& baseline) {
  const double start = threadNanoseconds();
  for (auto _ : state) subject();
  const double subjectNs = (threadNanoseconds() - start) / static_cast<double>(state.iterations());
  const double baselineNs = nanosecondsPerCall(baseline, state.iterations());
  state.counters["ratio"] = subjectNs / baselineNs;
  state.counters["baseline_ns"] = baselineNs;
}

}  // namespace bench_support
