// A warm hit of a model's host memory pool (acquire and free of 1 MiB)
// against the accelerator's own allocation and free of 1 MiB, which maps and
// unmaps a DMA buffer on the card. Both run in the same iterations over one
// zero-latency emulated card; the counter `ratio` is how many pool hits fit
// in the time of one direct allocation. Then the device scan without a USB
// host service.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "accelerator/acc_impl.h"
#include "core/memory_pool.h"
#include "device/device_kinds.h"
#include "device/orvix_device.h"
#include "platform/clock.h"
#include "platform/emulated/emulated_pcie.h"
#include "platform/name_prefix.h"

namespace {

using vantorel::AcceleratorImpl;
using vantorel::StatusCode;
namespace platform = vantorel::platform;

constexpr uint64_t kBytes = uint64_t{1} << 20;

// The device prints its connection details when it opens; keep them out of the report.
std::unique_ptr<AcceleratorImpl> openSilently() {
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  StatusCode status = StatusCode::InternalError;
  auto accelerator = AcceleratorImpl::create("orvix-rb", 0, status);
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  ::close(null);
  ::close(saved);
  return accelerator;
}

void BM_accelerator_pool_hit(benchmark::State& state) {
  auto card = platform::plug(0);
  card->setRequestLog(false);
  auto accelerator = openSilently();
  if (accelerator == nullptr) {
    state.SkipWithError("no accelerator");
    return;
  }
  vantorel::MemoryPool<AcceleratorImpl> pool;
  pool.reset(accelerator.get());
  void* buffer = nullptr;
  // Warm: the first acquisition reaches the accelerator, later ones reuse its buffer.
  bool ok = pool.allocateHostMemory(&buffer, kBytes) == StatusCode::OK &&
            pool.freeHostMemory(buffer) == StatusCode::OK;
  double poolNs = 0;
  double directNs = 0;
  for (auto _ : state) {
    const int64_t start = platform::monotonicNowNs();
    ok = ok && pool.allocateHostMemory(&buffer, kBytes) == StatusCode::OK;
    benchmark::DoNotOptimize(buffer);
    ok = ok && pool.freeHostMemory(buffer) == StatusCode::OK;
    const int64_t between = platform::monotonicNowNs();
    ok = ok && accelerator->allocateHostMemory(&buffer, kBytes) == StatusCode::OK;
    benchmark::DoNotOptimize(buffer);
    ok = ok && accelerator->freeHostMemory(buffer) == StatusCode::OK;
    const int64_t end = platform::monotonicNowNs();
    poolNs += static_cast<double>(between - start);
    directNs += static_cast<double>(end - between);
  }
  if (!ok) state.SkipWithError("an allocation failed");
  state.counters["ratio"] = poolNs > 0 ? directNs / poolNs : 0;
  state.counters["pool_ns"] = benchmark::Counter(poolNs, benchmark::Counter::kAvgIterations);
  state.counters["direct_ns"] = benchmark::Counter(directNs, benchmark::Counter::kAvgIterations);
  pool.reset(nullptr);
}
BENCHMARK(BM_accelerator_pool_hit)->Unit(benchmark::kMicrosecond);

// The scan of the device kinds on a machine with one zero-latency emulated
// card and no USB host service (a fresh name prefix nobody serves), against
// the scan of the card alone; `added_us` is what the service's absence costs.
void BM_accelerator_scan_without_usb_service(benchmark::State& state) {
  auto card = platform::plug(0);
  const auto previous = platform::setPlatformNamePrefixOverride("nqbench" + std::to_string(getpid()) + "_");
  double kindsNs = 0;
  double cardNs = 0;
  bool found = true;
  for (auto _ : state) {
    const int64_t start = platform::monotonicNowNs();
    const std::vector<vantorel::DeviceKind> kinds = vantorel::scanDeviceKinds();
    const int64_t between = platform::monotonicNowNs();
    const auto cards = vantorel::OrvixDevice::scanByDeviceType();
    const int64_t end = platform::monotonicNowNs();
    found = found && kinds.size() == 1 && cards.size() == 1;
    kindsNs += static_cast<double>(between - start);
    cardNs += static_cast<double>(end - between);
  }
  platform::setPlatformNamePrefixOverride(previous);
  if (!found) state.SkipWithError("the card was not found alone");
  state.counters["kinds_us"] = benchmark::Counter(kindsNs / 1000, benchmark::Counter::kAvgIterations);
  state.counters["card_us"] = benchmark::Counter(cardNs / 1000, benchmark::Counter::kAvgIterations);
  state.counters["added_us"] = benchmark::Counter((kindsNs - cardNs) / 1000, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_accelerator_scan_without_usb_service)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
