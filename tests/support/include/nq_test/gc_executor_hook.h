#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hwprof/hardware_description.h"
#include "nqruntime/types.h"
#include "platform/emulated/emulated_pcie.h"

namespace nq_test {

// The GC executor of the gc preset, as the run hook of an emulated card. Per
// started GlobalCore it reads the start record (RMEM word 8), checks the
// executor in the core's IMEM and at the record's address and that the run
// holds all ten cores, and walks the scenario by the preset's ABI: each run's
// slot must start with an instruction stream's start marker, whose RMEM word
// `slotWord` (when given) names the slot offset. Then it writes, at Core0 of
// Cluster0, the output (DDR + 0x1000, moved by the last run's slot offset)
// as the input (DDR + 0, moved by the first run's) plus the number of runs
// of the post, byte by byte. A run
// that does not hold up leaves a problem text and writes nothing.
class GcExecutorHook {
 public:
  struct GcRun {
    vantorel::CoreId gc;
    uint32_t startRecord[3] = {};
    std::vector<uint8_t> blob;
    // Ops of the command area in order, NOPs left out, and per run op its core field.
    std::vector<uint8_t> ops;
    std::vector<uint32_t> cores;
    std::vector<uint64_t> slotOffsets;  // each run's dram_offset
  };

  GcExecutorHook(const vantorel::hwprof::HardwareDescription& hardware, vantorel::platform::EmulatedPcieCard& card,
                 int slotWord = -1, uint64_t bytes = 1024);

  vantorel::platform::RunHook cardHook();
  std::vector<GcRun> runs() const;
  std::vector<std::string> problems() const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nq_test
