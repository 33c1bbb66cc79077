#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "hwprof/hardware_description.h"
#include "nq_test/small_device.h"
#include "nqruntime/types.h"
#include "platform/emulated/emulated_pcie.h"

namespace nq_test {

// The program that the task-path test models "run", as the run hook of a
// SmallDevice or of an emulated card. Each started core (a GlobalCore stands
// for the local cores of its cluster) reads its input at its input address
// plus the slot offset and writes input + c(core), byte by byte, to its output
// address plus the slot offset. The slot offset is the run's start value when
// it has one, else the first word of the core's RMEM. A run in the wrong slot,
// on the wrong core or from the wrong buffer gives a wrong number.
class TestProgram {
 public:
  struct CoreLayout {
    uint64_t input = 0;
    uint64_t output = 0;
    uint64_t rmemWord = 0;
  };
  using Read = std::function<void(uint64_t address, void* destination, uint64_t length)>;
  using Write = std::function<void(uint64_t address, const void* source, uint64_t length)>;

  // The multicore preset on every local core of `hardware`: input at the
  // core's DDR base, output 0x1000 above, `bytes` each.
  static TestProgram multicore(const vantorel::hwprof::HardwareDescription& hardware, uint64_t bytes = 1024);

  // c(core): 1 to 4 for Core0 to Core3 of Cluster0, 5 to 8 on Cluster1.
  static uint8_t coreConstant(vantorel::CoreId core);

  void run(const std::vector<vantorel::CoreId>& started, std::optional<uint32_t> start, const Read& read,
           const Write& write) const;

  SmallDevice::RunHook smallDeviceHook() const;
  vantorel::platform::RunHook cardHook() const;

  // The input, output and RMEM-word address of every local core.
  const std::map<vantorel::CoreId, CoreLayout>& layout() const { return layout_; }

 private:
  std::map<vantorel::CoreId, CoreLayout> layout_;
  uint64_t bytes_ = 0;
};

}  // namespace nq_test
