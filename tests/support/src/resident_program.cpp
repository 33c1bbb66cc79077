/*
 * Runs the resident test program on the cores a device starts, against whatever memory that device
 * exposes. The constructor maps each non-global core to its IMEM base from the hardware
 * description. run expands a started GlobalCore into the mapped cores of its cluster, then calls
 * runResidentCore once per core with that base, the core's constant and the read and write
 * callbacks. The three hook methods adapt run to SmallDevice, the platform card and the simulated
 * USB service.
 */
#include "nq_test/resident_program.h"

#include <memory>
#include <vector>

#include "usb_service_sim/resident_program.h"

namespace nq_test {

using vantorel::Cluster;
using vantorel::Core;
using vantorel::CoreId;

ResidentProgram::ResidentProgram(const vantorel::hwprof::HardwareDescription& hardware, uint64_t elements,
                                 bool floatInput)
    : elements_(elements), floatInput_(floatInput) {
  for (const int cluster : hardware.getClusterIds()) {
    const auto& description = hardware.getCluster(cluster);
    for (const int core : description.getCoreIds()) {
      // GlobalCores get no IMEM entry; run reaches their cluster's cores through the map instead.
      if (core == static_cast<int>(Core::GlobalCore)) continue;
      imem_[CoreId{static_cast<Cluster>(cluster), static_cast<Core>(core)}] =
          description.getCore(core).getRegionAddress(vantorel::hwprof::IMEM);
    }
  }
}

void ResidentProgram::run(const std::vector<CoreId>& started, const TestProgram::Read& read,
                          const TestProgram::Write& write) const {
  std::vector<CoreId> cores;
  for (const CoreId& core : started) {
    if (core.core != Core::GlobalCore) {
      cores.push_back(core);
      continue;
    }
    for (const auto& [id, base] : imem_) {
      if (id.cluster == core.cluster) cores.push_back(id);
    }
  }
  const vantorel::usb_sim::ResidentInput input{elements_, floatInput_};
  for (const CoreId& core : cores) {
    const auto base = imem_.find(core);
    // A core the hardware description did not map is skipped.
    if (base == imem_.end()) continue;
    vantorel::usb_sim::runResidentCore(base->second, TestProgram::coreConstant(core), input, read, write);
  }
}

SmallDevice::RunHook ResidentProgram::smallDeviceHook() const {
  // The hook owns a copy, so it stays usable after this object is gone. device is captured by
  // reference only for the duration of a call.
  const auto program = std::make_shared<ResidentProgram>(*this);
  return [program](const SmallDevice::Run& run, SmallDevice& device) {
    program->run(
        run.cores, [&](uint64_t a, void* d, uint64_t n) { device.readDevice(a, d, n); },
        [&](uint64_t a, const void* s, uint64_t n) { device.writeDevice(a, s, n); });
  };
}

vantorel::platform::RunHook ResidentProgram::cardHook() const {
  const auto program = std::make_shared<ResidentProgram>(*this);
  return [program](const vantorel::platform::CardRun& run, vantorel::platform::CardMemory& memory) {
    std::vector<CoreId> cores;
    // Bits 0 to 3 of each cluster's mask select Core0 to Core3, and bit 4 selects its GlobalCore.
    // A mask of 0b00101 on cluster 0 starts Core0 and Core2 of Cluster0; only two clusters are
    // decoded.
    for (int cluster = 0; cluster < 2; ++cluster) {
      const Cluster id = cluster == 0 ? Cluster::Cluster0 : Cluster::Cluster1;
      for (int bit = 0; bit < 4; ++bit) {
        if ((run.masks[cluster] >> bit) & 1) cores.push_back({id, static_cast<Core>(static_cast<int>(Core::Core0) + bit)});
      }
      if ((run.masks[cluster] >> 4) & 1) cores.push_back({id, Core::GlobalCore});
    }
    program->run(
        cores, [&](uint64_t a, void* d, uint64_t n) { memory.read(a, d, n); },
        [&](uint64_t a, const void* s, uint64_t n) { memory.write(a, s, n); });
  };
}

vantorel::usb_sim::RunHook ResidentProgram::serviceHook(vantorel::usb_sim::SimulatedUsbService& service) const {
  // Hands only the element count and float flag on; the IMEM map is not used on this path.
  return vantorel::usb_sim::residentRunHook(service, {elements_, floatInput_});
}

}  // namespace nq_test
