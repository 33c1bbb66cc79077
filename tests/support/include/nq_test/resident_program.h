#pragma once

#include <cstdint>
#include <map>

#include "hwprof/hardware_description.h"
#include "nq_test/small_device.h"
#include "nq_test/test_program.h"
#include "nqruntime/types.h"
#include "platform/emulated/emulated_pcie.h"
#include "usb_service_sim/simulated_usb_service.h"

namespace nq_test {

// The program of the resident preset, as the run hook of a SmallDevice or of
// an emulated card. Each started local core (a GlobalCore stands for the local
// cores of its cluster) follows the INITSTART at its IMEM base to the program
// (words 1 and 2), and the program to its input (words 1 and 2) and output
// (words 3 and 4); it reads height x width x channel input elements (uint8, or
// float32 for a float input) and writes input + c(core) there as float32.
// A core whose IMEM holds no INITSTART does nothing. Each core's run is
// usb_sim::runResidentCore, which the service program runs too.
class ResidentProgram {
 public:
  ResidentProgram(const vantorel::hwprof::HardwareDescription& hardware, uint64_t elements, bool floatInput);

  void run(const std::vector<vantorel::CoreId>& started, const TestProgram::Read& read,
           const TestProgram::Write& write) const;

  SmallDevice::RunHook smallDeviceHook() const;
  vantorel::platform::RunHook cardHook() const;
  // For a single-core device of the simulated USB host service, run on
  // Core0 of Cluster0: the INITSTART is read from IMEM, the rest from DDR.
  vantorel::usb_sim::RunHook serviceHook(vantorel::usb_sim::SimulatedUsbService& service) const;

  // The address each local core's INITSTART lies at.
  const std::map<vantorel::CoreId, uint64_t>& imemBases() const { return imem_; }

 private:
  std::map<vantorel::CoreId, uint64_t> imem_;
  uint64_t elements_ = 0;
  bool floatInput_ = false;
};

}  // namespace nq_test
