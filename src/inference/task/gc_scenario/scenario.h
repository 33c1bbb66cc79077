#pragma once

// GlobalCore scenarios: per GC an ordered list of steps (runs on local cores,
// synchronisations, copies) lowered into ABI operations, checked against
// deadlocks between two GCs, laid out with their payload slots and linked
// into one byte image per GC. Failures are thrown as LinkError (and the ABI
// look-ups' std::runtime_error).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "inference/task/gc_scenario/abi.h"

namespace gc_scenario {

enum class StepType : uint32_t {
  RunLocal = 0,
  RunLocalOnCore = 1,
  Sync = 2,
  RunGlobal = 3,
  ClusterRun = 4,
  CopyData = 5,
};

struct Step {
  StepType type = StepType::Sync;
  std::vector<uint8_t> payload;
  uint32_t core = 0;
  uint64_t src = 0;
  uint64_t dst = 0;
  uint32_t size = 0;
  uint32_t imem_dma_size = 0;
  std::array<uint64_t, 4> core_imem_addr{};
};

struct StartInfoLayout {
  uint32_t words = 0;
  uint32_t off_imem_dma_size = 0;
  std::array<uint32_t, 4> off_core_imem_addr{};
  uint32_t total_words = 0;
};

// A slot points into the step list it was lowered from; a RUN_LOCAL slot's
// start-info values are its step's `imem_dma_size` and `core_imem_addr`.
struct PayloadSlot {
  const std::vector<uint8_t>* payload = nullptr;
  uint32_t size = 0;
  const Step* start_info = nullptr;
};

struct LoweredScenario {
  std::vector<Command> commands;
  std::vector<PayloadSlot> slots;
  uint64_t payload_bytes = 0;
};

struct ScenarioBlob {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> words;
};

// The largest run payload: its 64-byte slot must fit SET_IMEM_DMA_SIZE.
inline constexpr uint64_t kMaxRunPayload = 65472;

StartInfoLayout FillStartInfo(const Abi& abi);
uint32_t StartInfoOffset(const Abi& abi, const std::string& name);
LoweredScenario LowerScenario(const std::vector<Step>& steps, bool dualGc, uint64_t firstOffset, uint32_t addrShift,
                              const StartInfoLayout& layout, bool finalSync);
// The command area's size in words, NOP padding included.
uint64_t CountScenarioWords(const Abi& abi, const std::vector<Command>& commands);

class ScenarioBuilder {
 public:
  // Throws LinkError "num_gc must be 1 or 2".
  ScenarioBuilder(Abi abiIn, uint32_t numGc);

  std::vector<ScenarioBlob> BuildScenarios() const;
  std::vector<StepType> SelectOps(size_t gc) const;
  ScenarioBlob LinkScenario(const std::vector<Step>& steps, bool dualGc, const StartInfoLayout& layout,
                            bool finalSync) const;
  std::vector<uint32_t> EncodeCommandArea(const std::vector<Command>& commands) const;

  Abi abi;
  std::vector<std::vector<Step>> gc_steps;
};

}  // namespace gc_scenario
