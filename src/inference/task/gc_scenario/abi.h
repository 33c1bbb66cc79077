#pragma once

// The GlobalCore executor's command set as the model file describes it (the
// ABI), read from JSON text, and the packing of one command into words.
// Failures are thrown: std::runtime_error while reading, LinkError while
// encoding.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace gc_scenario {

struct LinkError : public std::runtime_error {
  explicit LinkError(const char* message) : std::runtime_error(message) {}
  explicit LinkError(const std::string& message) : std::runtime_error(message) {}
  LinkError(const LinkError&) = default;
};

// The largest `words` of an op or a start-info block: an encoding is
// appended whole before its fields are checked.
inline constexpr uint32_t kMaxAbiWords = 65536;

enum class Op : uint8_t {
  SET_IMEM_DMA_SIZE = 0,
  SET_BATCH_COUNT = 1,
  RUN_LOCAL = 2,
  RUN_LOCAL_ON_CORE = 3,
  WAIT_LOCAL = 4,
  SYNC_CLUSTER = 5,
  RUN_GLOBAL = 6,
  RUN_CLUSTER = 7,
  NOP = 8,
  HALT = 9,
  COPY_DATA = 10,
};

// The op's name as the ABI lists it; "?" for a value outside the set.
const char* OpName(Op op);

struct FieldSpec {
  std::string name;
  uint32_t bit = 0;
  uint32_t width = 0;
  bool has_value = false;
  uint32_t value = 0;
};

struct OpSpec {
  uint32_t words = 0;
  std::vector<FieldSpec> fields;
};

struct Abi {
  std::string abi_version;
  std::map<std::string, OpSpec> ops;
  uint32_t scenario_chunk = 0;
  uint32_t total_words = 0;
  uint32_t addr_shift = 0;
  uint32_t lc_words = 0;
  std::map<std::string, uint32_t> lc_offsets;
};

struct Command {
  struct Param {
    const char* name = nullptr;
    uint32_t value = 0;
  };
  Op op = Op::NOP;
  Param params[4];
  uint32_t param_count = 0;
};

// Reads the ABI document; throws std::runtime_error with the first fault.
Abi ParseAbiJson(const std::string& text);

// The op's spec; throws std::runtime_error "op not in ABI: <name>".
const OpSpec& FindOpInAbi(const Abi& abi, Op op);

// Appends the op's words with every field filled; throws LinkError.
void EncodeFields(const OpSpec& spec, const Command& command, std::vector<uint32_t>& out);

}  // namespace gc_scenario
