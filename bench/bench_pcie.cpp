// A round trip through the PCIe backend on a zero-latency emulated card,
// against memcpy of the same bytes. The card copies once each way, like
// memcpy, so the ratio shows what each request costs on top.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "device/orvix_device.h"
#include "platform/clock.h"
#include "platform/emulated/emulated_pcie.h"

namespace {

using vantorel::OrvixDevice;
using vantorel::StatusCode;
namespace platform = vantorel::platform;

// The device prints its connection details when it opens; keep them out of the report.
std::unique_ptr<OrvixDevice> openSilently(int pathNumber) {
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  auto device = std::make_unique<OrvixDevice>(pathNumber);
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  ::close(null);
  ::close(saved);
  return device;
}

void BM_pcie_round_trip(benchmark::State& state) {
  const uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 20;
  auto card = platform::plug(0);
  card->setRequestLog(false);
  auto device = openSilently(0);
  void* out = nullptr;
  void* in = nullptr;
  if (!device->isOpen() || device->allocateHostMemory(&out, bytes) != StatusCode::OK ||
      device->allocateHostMemory(&in, bytes) != StatusCode::OK) {
    state.SkipWithError("no device or no DMA buffers");
    return;
  }
  std::memset(out, 0x5a, bytes);
  std::memset(in, 0, bytes);
  std::vector<uint8_t> scratch(bytes, 1);
  const uint64_t address = platform::kCardMemoryBase;

  // The warm-up places the card's pages, as the scratch buffer's are placed above.
  bool ok = device->writeMemoryBuffer(address, 0, bytes, out) == bytes &&
            device->readMemoryBuffer(address, 0, bytes, in) == bytes;
  double deviceNs = 0;
  double memcpyNs = 0;
  for (auto _ : state) {
    const int64_t start = platform::monotonicNowNs();
    ok = ok && device->writeMemoryBuffer(address, 0, bytes, out) == bytes;
    ok = ok && device->readMemoryBuffer(address, 0, bytes, in) == bytes;
    const int64_t between = platform::monotonicNowNs();
    std::memcpy(scratch.data(), out, bytes);
    std::memcpy(in, scratch.data(), bytes);
    benchmark::ClobberMemory();
    const int64_t end = platform::monotonicNowNs();
    deviceNs += static_cast<double>(between - start);
    memcpyNs += static_cast<double>(end - between);
  }
  if (!ok) state.SkipWithError("a transfer failed");
  state.counters["ratio_to_memcpy"] = deviceNs > 0 ? memcpyNs / deviceNs : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * bytes));
  device->freeHostMemory(out);
  device->freeHostMemory(in);
}
BENCHMARK(BM_pcie_round_trip)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
