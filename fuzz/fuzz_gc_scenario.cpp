// Feeds an ABI text and up to 64 steps for one or two GCs through the ABI
// reader and the scenario builder. Input: byte 0 (bit 0) picks two GCs; a
// 16-bit length and that many bytes of ABI text; then per step: type, GC
// (bit 0), core, a 16-bit payload length and a fill byte (payloads up to
// 64 KiB), then 8-byte src and dst, 4-byte size and imem_dma_size and four
// 8-byte core_imem_addr (bytes past the end read 0). Only LinkError and
// std::runtime_error may leave; a built blob must be its command area,
// rounded to 64 bytes, and its payload slots, with every dram_offset inside
// and no command across a chunk boundary unless it is longer than a chunk.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "inference/task/gc_scenario/scenario.h"

namespace {

using namespace gc_scenario;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t take(size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= uint64_t{pos_ < size_ ? data_[pos_++] : uint8_t{0}} << (8 * i);
    return value;
  }
  std::string text(size_t length) {
    const size_t n = pos_ < size_ ? std::min(length, size_ - pos_) : 0;
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }
  bool done() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The blob against the lowered steps: layout, offsets and the chunk rule.
void checkBlob(const ScenarioBuilder& builder, const std::vector<Step>& steps, bool dual, bool finalSync,
               const ScenarioBlob& blob) {
  const Abi& abi = builder.abi;
  const LoweredScenario lowered = LowerScenario(steps, dual, 0, abi.addr_shift, FillStartInfo(abi), finalSync);
  const uint64_t area = (4 * CountScenarioWords(abi, lowered.commands) + 63) / 64 * 64;
  check(blob.bytes.size() == area + lowered.payload_bytes);
  check(4 * uint64_t{blob.words.size()} <= area);
  uint64_t slots = 0;
  for (const PayloadSlot& slot : lowered.slots) slots += slot.size;
  check(slots == lowered.payload_bytes);
  std::vector<uint32_t> nop;
  Command padding;
  padding.op = Op::NOP;
  EncodeFields(FindOpInAbi(abi, Op::NOP), padding, nop);
  const uint64_t chunk = abi.scenario_chunk;
  uint64_t position = 0;
  for (const Command& command : lowered.commands) {
    for (uint32_t i = 0; i < command.param_count; ++i) {
      if (std::strcmp(command.params[i].name, "dram_offset") == 0) check(command.params[i].value < lowered.payload_bytes);
    }
    const OpSpec& spec = FindOpInAbi(abi, command.op);
    const uint64_t w = spec.words;
    // Padding only where the command would cross a boundary; one longer than
    // a chunk therefore always starts on a boundary, after padding.
    uint64_t start = position;
    if (position % chunk + w > chunk) start = (position / chunk + 1) * chunk;
    check(start <= blob.words.size());
    for (uint64_t p = position; p < start; ++p) check(blob.words[p] == nop[0]);
    if (w <= chunk && w > 0) check(start / chunk == (start + w - 1) / chunk);
    if (w > chunk) check(start % chunk == 0 && start > position);
    position = start;
    position += spec.words;
  }
  check(position == blob.words.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const bool dual = (in.take(1) & 1) != 0;
  const std::string text = in.text(in.take(2));
  try {
    ScenarioBuilder builder(ParseAbiJson(text), dual ? 2 : 1);
    for (int n = 0; n < 64 && !in.done(); ++n) {
      Step step;
      step.type = static_cast<StepType>(in.take(1) % 7);
      const uint64_t gcByte = in.take(1);
      const size_t gc = dual ? gcByte & 1 : 0;
      step.core = static_cast<uint32_t>(in.take(1));
      const size_t length = in.take(2);
      step.payload.assign(length, static_cast<uint8_t>(in.take(1)));
      step.src = in.take(8);
      step.dst = in.take(8);
      step.size = static_cast<uint32_t>(in.take(4));
      step.imem_dma_size = static_cast<uint32_t>(in.take(4));
      for (uint64_t& address : step.core_imem_addr) address = in.take(8);
      builder.gc_steps[gc].push_back(std::move(step));
    }
    const std::vector<ScenarioBlob> blobs = builder.BuildScenarios();
    check(blobs.size() == builder.gc_steps.size());
    bool finalSync = false;
    if (dual) {
      const auto endsWithSync = [&](size_t g) {
        return !builder.gc_steps[g].empty() && builder.gc_steps[g].back().type == StepType::Sync;
      };
      finalSync = !(endsWithSync(0) && endsWithSync(1));
    }
    for (size_t g = 0; g < blobs.size(); ++g) checkBlob(builder, builder.gc_steps[g], dual, finalSync, blobs[g]);
  } catch (const LinkError&) {
  } catch (const std::runtime_error&) {
  }
  return 0;
}
