// Round trips of device memory through the USB backend and the simulated host
// service in the same process: writeMemoryBuffer into an allocation, then
// readMemoryBuffer back. Each iteration also copies the same bytes into a
// scratch buffer and back with memcpy; ratio_to_memcpy is the memcpy time over
// the round-trip time. Each direction copies twice (into a slot and out of it),
// so 0.5 is the ceiling.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/quendal_device.h"
#include "platform/name_prefix.h"
#include "usb_service_sim/simulated_usb_service.h"

namespace {

using vantorel::QuendalDevice;
using Clock = std::chrono::steady_clock;

void BM_usb_round_trip(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
  vantorel::usb_sim::ServiceConfig config;
  config.prefix = "nqbench" + std::to_string(::getpid()) + "_";
  config.devices = {{0, "bench0"}};
  vantorel::usb_sim::SimulatedUsbService service(config);
  std::string error;
  if (!service.start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto previous = vantorel::platform::setPlatformNamePrefixOverride(config.prefix);
  {
    QuendalDevice device(0, true);
    uint64_t block = 0;
    if (device.client() == nullptr ||
        device.allocateModelMemory(size, &block, 0) != vantorel::StatusCode::OK) {
      state.SkipWithError("the simulated device did not open");
    } else {
      std::vector<uint8_t> source(size);
      for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 31);
      std::vector<uint8_t> destination(size);
      std::vector<uint8_t> scratch(size);
      auto roundTrip = [&] {
        return device.writeMemoryBuffer(block, 0, size, source.data()) == size &&
               device.readMemoryBuffer(block, 0, size, destination.data()) == size;
      };
      // Until every slot has been touched in both mappings.
      const uint64_t piecesPerTrip = 2 * ((size + vantorel::kQuendalSlotSize - 1) / vantorel::kQuendalSlotSize);
      bool ok = true;
      for (uint64_t warm = 0; warm < vantorel::kQuendalSlotCount / piecesPerTrip + 1 && ok; ++warm) ok = roundTrip();
      std::memcpy(scratch.data(), source.data(), size);
      double tripSeconds = 0;
      double memcpySeconds = 0;
      for (auto _ : state) {
        const auto start = Clock::now();
        ok = ok && roundTrip();
        const auto middle = Clock::now();
        std::memcpy(scratch.data(), source.data(), size);
        benchmark::ClobberMemory();
        std::memcpy(destination.data(), scratch.data(), size);
        benchmark::ClobberMemory();
        const auto end = Clock::now();
        tripSeconds += std::chrono::duration<double>(middle - start).count();
        memcpySeconds += std::chrono::duration<double>(end - middle).count();
      }
      if (!ok || destination != source) state.SkipWithError("the round trip failed");
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
      state.counters["ratio_to_memcpy"] = tripSeconds > 0 ? memcpySeconds / tripSeconds : 0;
    }
  }
  vantorel::platform::setPlatformNamePrefixOverride(previous);
}
BENCHMARK(BM_usb_round_trip)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
