#pragma once

// The program of the resident model preset (zftgen resident) as a simulated
// core carries it out, so that runs on the simulated service compute
// something a request can check: the service program runs it on Core0 when
// asked to, and tests run it on the simulated devices of their own.

#include <cstdint>
#include <functional>

#include "usb_service_sim/simulated_usb_service.h"

namespace vantorel::usb_sim {

using MemoryRead = std::function<void(uint64_t address, void* destination, uint64_t length)>;
using MemoryWrite = std::function<void(uint64_t address, const void* source, uint64_t length)>;

// The program's input: its element count (height x width x channel) and type.
struct ResidentInput {
  uint64_t elements = 0;
  bool isFloat = false;  // float32, else uint8
};

// What Core0 of Cluster0 adds to each input element.
inline constexpr float kCore0Constant = 1.0f;

// One core's run: the INITSTART at `imemBase` names the program (words 1 and
// 2), the program its input (words 1 and 2) and output (words 3 and 4); the
// core reads the input elements and writes each plus `constant` as float32
// to the output. False, with nothing written, when the core's IMEM holds no
// INITSTART or the INITSTART names no program.
bool runResidentCore(uint64_t imemBase, float constant, const ResidentInput& input, const MemoryRead& read,
                     const MemoryWrite& write);

// A run hook under which every run of a device of `service` is Core0's run
// of the program: the INITSTART is read from the start of IMEM, the rest
// from DDR. `service` must outlive the hook.
RunHook residentRunHook(SimulatedUsbService& service, ResidentInput input);

}  // namespace vantorel::usb_sim
