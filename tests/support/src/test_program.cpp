/*
 * Simulates a device program for tests: for every started core it reads a block from the core's
 * input region, adds a per-core constant to each byte, and writes the block to the core's output
 * region. multicore derives each core's regions from a hardware description. run does the work
 * through the caller's read and write callbacks. The two hook functions adapt run to the
 * SmallDevice and card platform run callbacks by translating their core lists and start values.
 */
#include "nq_test/test_program.h"

#include <memory>
#include <vector>

namespace nq_test {

using vantorel::Cluster;
using vantorel::Core;
using vantorel::CoreId;

TestProgram TestProgram::multicore(const vantorel::hwprof::HardwareDescription& hardware, uint64_t bytes) {
  TestProgram program;
  program.bytes_ = bytes;
  for (const int cluster : hardware.getClusterIds()) {
    const auto& description = hardware.getCluster(cluster);
    for (const int core : description.getCoreIds()) {
      if (core == static_cast<int>(Core::GlobalCore)) continue;
      const auto& c = description.getCore(core);
      const uint64_t ddr = c.getRegionAddress(vantorel::hwprof::DDR);
      // Input sits at the core's DDR address, output 0x1000 bytes above it, and the RMEM address
      // holds the offset word that run reads when no start is given.
      program.layout_[CoreId{static_cast<Cluster>(cluster), static_cast<Core>(core)}] =
          CoreLayout{ddr, ddr + 0x1000, c.getRegionAddress(vantorel::hwprof::RMEM)};
    }
  }
  return program;
}

uint8_t TestProgram::coreConstant(CoreId core) {
  const int cluster = core.cluster == Cluster::Cluster1 ? 1 : 0;
  // Cluster1 cores get 4 plus the core's numeric value and every other cluster gets 0 plus it;
  // Cluster1 with core value 2 gives 6.
  return static_cast<uint8_t>(cluster * 4 + static_cast<int>(core.core));
}

void TestProgram::run(const std::vector<CoreId>& started, std::optional<uint32_t> start, const Read& read,
                      const Write& write) const {
  std::vector<CoreId> cores;
  for (const CoreId& core : started) {
    // A global core expands to every laid-out core of its cluster, since the global core itself
    // has no layout.
    if (core.core != Core::GlobalCore) {
      cores.push_back(core);
      continue;
    }
    for (const auto& [id, layout] : layout_) {
      if (id.cluster == core.cluster) cores.push_back(id);
    }
  }
  std::vector<uint8_t> data(bytes_);
  for (const CoreId& core : cores) {
    const auto found = layout_.find(core);
    if (found == layout_.end()) continue;
    const CoreLayout& layout = found->second;
    uint32_t offset = 0;
    if (start) {
      offset = *start;
    } else {
      // The 4-byte offset word is copied in host byte order.
      read(layout.rmemWord, &offset, sizeof offset);
    }
    read(layout.input + offset, data.data(), data.size());
    const uint8_t c = coreConstant(core);
    // The sum wraps modulo 256: 0xFF plus 2 gives 0x01.
    for (uint8_t& byte : data) byte = static_cast<uint8_t>(byte + c);
    write(layout.output + offset, data.data(), data.size());
  }
}

SmallDevice::RunHook TestProgram::smallDeviceHook() const {
  // The hook owns its own copy, so it stays valid after this TestProgram is gone.
  const auto program = std::make_shared<TestProgram>(*this);
  return [program](const SmallDevice::Run& run, SmallDevice& device) {
    program->run(
        run.cores, run.start, [&](uint64_t a, void* d, uint64_t n) { device.readDevice(a, d, n); },
        [&](uint64_t a, const void* s, uint64_t n) { device.writeDevice(a, s, n); });
  };
}

vantorel::platform::RunHook TestProgram::cardHook() const {
  const auto program = std::make_shared<TestProgram>(*this);
  return [program](const vantorel::platform::CardRun& run, vantorel::platform::CardMemory& memory) {
    std::vector<CoreId> cores;
    for (int cluster = 0; cluster < 2; ++cluster) {
      const Cluster id = cluster == 0 ? Cluster::Cluster0 : Cluster::Cluster1;
      for (int bit = 0; bit < 4; ++bit) {
        // Bits 0 to 3 of a cluster's mask pick Core0 onward and bit 4 picks the global core; mask
        // 0x12 yields Core1 and the global core, which run then expands.
        if ((run.masks[cluster] >> bit) & 1) cores.push_back({id, static_cast<Core>(static_cast<int>(Core::Core0) + bit)});
      }
      if ((run.masks[cluster] >> 4) & 1) cores.push_back({id, Core::GlobalCore});
    }
    std::optional<uint32_t> start;
    if (run.start) start = run.startValue;
    program->run(
        cores, start, [&](uint64_t a, void* d, uint64_t n) { memory.read(a, d, n); },
        [&](uint64_t a, const void* s, uint64_t n) { memory.write(a, s, n); });
  };
}

}  // namespace nq_test
