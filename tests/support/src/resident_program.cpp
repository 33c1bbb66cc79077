#include "nq_test/resident_program.h"

#include <cstring>
#include <memory>
#include <vector>

namespace nq_test {

using vantorel::Cluster;
using vantorel::Core;
using vantorel::CoreId;

namespace {

constexpr uint64_t kStartMarker = 27ull << 58;
// How the simulated USB host service holds device memory: DDR from its
// kCmaBase on, below it the on-chip regions by tag (1 for IMEM) and offset in
// their 1 MiB region.
constexpr uint32_t kImemTag = 1;
constexpr uint64_t kRegionKeyMask = 0xffff00000;

// The 40-bit address that words `low` and `low + 1` of a stream encode.
uint64_t addressAt(const std::vector<uint64_t>& words, size_t low) {
  return (words[low] & 0xffffffffull) | ((words[low + 1] & 0xffull) << 32);
}

}  // namespace

ResidentProgram::ResidentProgram(const vantorel::hwprof::HardwareDescription& hardware, uint64_t elements,
                                 bool floatInput)
    : elements_(elements), floatInput_(floatInput) {
  for (const int cluster : hardware.getClusterIds()) {
    const auto& description = hardware.getCluster(cluster);
    for (const int core : description.getCoreIds()) {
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
  for (const CoreId& core : cores) {
    const auto base = imem_.find(core);
    if (base == imem_.end()) continue;
    std::vector<uint64_t> initStart(4);
    read(base->second, initStart.data(), initStart.size() * sizeof(uint64_t));
    if (initStart[0] != kStartMarker) continue;
    std::vector<uint64_t> program(6);
    read(addressAt(initStart, 1), program.data(), program.size() * sizeof(uint64_t));
    if (program[0] != kStartMarker) continue;
    const uint64_t input = addressAt(program, 1), output = addressAt(program, 3);
    std::vector<float> values(elements_);
    if (floatInput_) {
      read(input, values.data(), elements_ * sizeof(float));
    } else {
      std::vector<uint8_t> bytes(elements_);
      read(input, bytes.data(), elements_);
      for (uint64_t i = 0; i < elements_; ++i) values[i] = bytes[i];
    }
    const float c = TestProgram::coreConstant(core);
    for (float& value : values) value += c;
    write(output, values.data(), elements_ * sizeof(float));
  }
}

SmallDevice::RunHook ResidentProgram::smallDeviceHook() const {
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
  const auto program = std::make_shared<ResidentProgram>(*this);
  return [program, &service](uint32_t id) {
    const auto read = [&](uint64_t address, void* destination, uint64_t size) {
      const std::vector<uint8_t> bytes =
          address >= vantorel::usb_sim::kCmaBase ? service.peekDdr(id, address, size)
                              : service.peekOnChip(id, kImemTag, address - (address & kRegionKeyMask), size);
      std::memcpy(destination, bytes.data(), size);
    };
    const auto write = [&](uint64_t address, const void* source, uint64_t size) {
      const auto* bytes = static_cast<const uint8_t*>(source);
      service.pokeDdr(id, address, std::vector<uint8_t>(bytes, bytes + size));
    };
    program->run({{Cluster::Cluster0, Core::Core0}}, read, write);
  };
}

}  // namespace nq_test
