/*
 * Turns the per-GlobalCore step lists held by ScenarioBuilder into scenario blobs: an area of
 * ABI-encoded command words followed by payload slots. BuildScenarios first checks that two GCs
 * meet at the same rendezvous points. Each list then goes through Lowering, which batches RunLocal
 * steps, emits commands and hands out slot offsets counted from 0. LinkScenario sizes the command
 * area with CountScenarioWords, moves every dram_offset past that area, encodes the commands with
 * EncodeCommandArea and copies payloads and start-info words into one byte buffer. The counter and
 * the encoder must pad chunks alike, or the offsets would point at the wrong bytes.
 */
#include "inference/task/gc_scenario/scenario.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace gc_scenario {

namespace {

constexpr uint64_t kMaxU32 = 0xFFFFFFFFull;
constexpr const char* kStartInfoNames[5] = {"imem_dma_size", "core0_imem_addr", "core1_imem_addr",
                                             "core2_imem_addr", "core3_imem_addr"};

// Rounds up to a multiple of 64: 100 becomes 128, 128 stays 128 and 0 stays 0.
uint64_t roundUp64(uint64_t value) { return (value + 63) / 64 * 64; }

Command command(Op op) {
  Command c;
  c.op = op;
  return c;
}

Command command(Op op, const char* name, uint32_t value) {
  Command c = command(op);
  c.params[0] = {name, value};
  c.param_count = 1;
  return c;
}

Command command(Op op, const char* name0, uint32_t value0, const char* name1, uint32_t value1) {
  Command c = command(op, name0, value0);
  c.params[1] = {name1, value1};
  c.param_count = 2;
  return c;
}

// The same 1..31 bound the ABI reader enforces, checked again because LowerScenario takes the
// shift as a plain argument.
void checkShift(uint32_t shift) {
  if (shift < 1 || shift > 31) throw LinkError("draminfo addr_shift must be in 1..31");
}

// One GC's walk over its steps.
class Lowering {
 public:
  // Offsets handed out for slots count from firstOffset; LinkScenario passes 0 and adds the
  // command-area size later.
  Lowering(bool dualGc, uint64_t firstOffset, uint32_t addrShift, const StartInfoLayout& layout)
      : dual_(dualGc), first_(firstOffset), cursor_(firstOffset), shift_(addrShift), layout_(layout) {}

  LoweredScenario Run(const std::vector<Step>& steps, bool finalSync) {
    for (const Step& step : steps) {
      switch (step.type) {
        case StepType::RunLocal:
          // Consecutive RunLocal steps with equal payload sizes are held back and sent as one
          // batch; a different size flushes the held batch first, since one RUN_LOCAL carries a
          // single start_info_idx.
          if (!pending_.empty() && pending_.back()->payload.size() != step.payload.size()) EncodeRunLocal();
          pending_.push_back(&step);
          break;
        case StepType::RunLocalOnCore: {
          const uint32_t offset = EncodeRunPayload(step);
          out_.commands.push_back(command(Op::RUN_LOCAL_ON_CORE, "core", step.core, "dram_offset", offset));
          break;
        }
        // Pending RunLocal steps are flushed so that they come before the wait; with two GCs the
        // wait is SYNC_CLUSTER, with one it is WAIT_LOCAL.
        case StepType::Sync:
          EncodeRunLocal();
          out_.commands.push_back(command(dual_ ? Op::SYNC_CLUSTER : Op::WAIT_LOCAL));
          break;
        case StepType::RunGlobal: {
          const uint32_t offset = EncodeRunPayload(step);
          out_.commands.push_back(command(Op::RUN_GLOBAL, "dram_offset", offset));
          break;
        }
        case StepType::ClusterRun: {
          if (!dual_) throw LinkError("ClusterRun is only available in dual GC");
          const uint32_t offset = EncodeRunPayload(step);
          out_.commands.push_back(command(Op::RUN_CLUSTER, "dram_offset", offset));
          break;
        }
        case StepType::CopyData:
          CopyData(step);
          break;
        // Any other step type emits nothing.
        default:
          break;
      }
    }
    // Steps still batched are flushed before the optional closing sync and the HALT that ends
    // every lowered scenario.
    EncodeRunLocal();
    if (finalSync) out_.commands.push_back(command(dual_ ? Op::SYNC_CLUSTER : Op::WAIT_LOCAL));
    out_.commands.push_back(command(Op::HALT));
    // The sum of all slot sizes, since only AllocPayloadSlot moves the cursor.
    out_.payload_bytes = cursor_ - first_;
    return std::move(out_);
  }

 private:
  void CopyData(const Step& step) {
    // A zero-size copy emits nothing and returns before the flush, so a pending RunLocal batch
    // stays open across it.
    if (step.size == 0) return;
    EncodeRunLocal();
    checkShift(shift_);
    const uint64_t mask = (uint64_t{1} << shift_) - 1;
    // With addr_shift 4, src 0x100 packs as 0x10 and src 0x108 throws; size goes out unshifted but
    // must be aligned the same way.
    if ((step.src & mask) != 0 || (step.dst & mask) != 0 || (step.size & mask) != 0) {
      throw LinkError("CopyData src/dst/size must be aligned to 1<<addr_shift");
    }
    if ((step.src >> shift_) > kMaxU32 || (step.dst >> shift_) > kMaxU32) {
      throw LinkError("CopyData src/dst too high to pack (addr >> addr_shift exceeds 32 bits)");
    }
    Command c = command(Op::COPY_DATA, "src", static_cast<uint32_t>(step.src >> shift_), "dst",
                        static_cast<uint32_t>(step.dst >> shift_));
    c.params[2] = {"size", step.size};
    c.param_count = 3;
    out_.commands.push_back(c);
  }

  // Slots lie back to back in allocation order, and each stores a pointer to a payload inside the
  // caller's steps, so those steps must outlive the returned scenario.
  uint32_t AllocPayloadSlot(const std::vector<uint8_t>* payload, uint64_t size, const Step* startInfo) {
    const uint64_t offset = cursor_;
    // The slot's end must fit in 32 bits, because offsets travel in 32-bit command parameters.
    if (offset + size > kMaxU32) throw LinkError("scenario slot region exceeds 4GiB");
    out_.slots.push_back({payload, static_cast<uint32_t>(size), startInfo});
    cursor_ += size;
    return static_cast<uint32_t>(offset);
  }

  uint32_t EncodeRunPayload(const Step& step) {
    EncodeRunLocal();
    if (step.payload.size() > kMaxRunPayload) {
      throw LinkError("run payload too large: align64 size exceeds the 65472-byte SET_IMEM_DMA_SIZE limit");
    }
    // An empty payload still takes a 64-byte slot, and a 100-byte payload takes 128.
    const uint32_t slot = step.payload.empty() ? 64 : static_cast<uint32_t>(roundUp64(step.payload.size()));
    // Emitted only when the slot size changes, so two 100-byte run payloads in a row share one
    // SET_IMEM_DMA_SIZE.
    if (!sentSize_ || slot != lastSize_) {
      out_.commands.push_back(command(Op::SET_IMEM_DMA_SIZE, "size", slot));
      sentSize_ = true;
      lastSize_ = slot;
    }
    return AllocPayloadSlot(&step.payload, slot, nullptr);
  }

  // Emits one RUN_LOCAL for the whole pending batch. Each step gets its own slot holding its
  // payload and then its start-info block. The slots are contiguous, so the command names only the
  // first slot's offset, and SET_BATCH_COUNT precedes it when the batch holds more than one step.
  void EncodeRunLocal() {
    if (pending_.empty()) return;
    if (layout_.words == 0) {
      throw LinkError(
          "RunLocal requires the ABI's lc_start_info section (start-info block layout) \xE2\x80\x94 this ABI has "
          "none");
    }
    checkShift(shift_);
    // Run flushes on any change of payload size, so the first pending step stands for all of them.
    const uint64_t payloadBytes = pending_.front()->payload.size();
    if (payloadBytes % 4 != 0) throw LinkError("RunLocal payload byte size must be a multiple of 4 (rmem words)");
    // A 40-byte payload with a 5-word block gives words 15, a slot of roundUp64(60) = 64 bytes,
    // and start_info_idx 10.
    const uint64_t words = payloadBytes / 4 + layout_.words;
    // total_words 0 means the ABI gave no rmem size, and the check is skipped.
    if (layout_.total_words != 0 && layout_.total_words < words) {
      throw LinkError("RunLocal payload exceeds the local core's rmem (idx + lc_start_info.words > rmem.total_words)");
    }
    if (payloadBytes > 17179869183ull || 4 * words + 63 > kMaxU32) {
      throw LinkError("RunLocal payload too large: slot exceeds 32-bit offsets");
    }
    const uint64_t mask = (uint64_t{1} << shift_) - 1;
    uint32_t firstOffset = 0;
    for (size_t i = 0; i < pending_.size(); ++i) {
      const Step& step = *pending_[i];
      // Checked for each step, since each step's own imem_dma_size goes into its start-info block.
      if (step.imem_dma_size == 0 || step.imem_dma_size > kMaxRunPayload || step.imem_dma_size % 64 != 0) {
        throw LinkError("RunLocal imem_dma_size must be a non-zero multiple of 64, at most 65472");
      }
      // Each address is stored shifted right by addr_shift, so it must lose no low bits and must
      // fit in one word.
      for (const uint64_t address : step.core_imem_addr) {
        if ((address & mask) != 0) throw LinkError("RunLocal core_imem_addr must be aligned to 1<<addr_shift");
        if ((address >> shift_) > kMaxU32) {
          throw LinkError("RunLocal core_imem_addr too high to pack (addr >> addr_shift exceeds 32 bits)");
        }
      }
      const uint32_t offset = AllocPayloadSlot(&step.payload, roundUp64(4 * words), &step);
      if (i == 0) firstOffset = offset;
    }
    if (pending_.size() > 1) {
      out_.commands.push_back(command(Op::SET_BATCH_COUNT, "count", static_cast<uint32_t>(pending_.size())));
    }
    out_.commands.push_back(command(Op::RUN_LOCAL, "start_info_idx", static_cast<uint32_t>(payloadBytes / 4),
                                    "dram_offset", firstOffset));
    pending_.clear();
  }

  const bool dual_;
  const uint64_t first_;
  // Next free slot offset; it starts at firstOffset and only grows.
  uint64_t cursor_;
  const uint32_t shift_;
  const StartInfoLayout& layout_;
  std::vector<const Step*> pending_;
  // With no size sent yet, the first run payload always emits SET_IMEM_DMA_SIZE.
  bool sentSize_ = false;
  uint32_t lastSize_ = 0;
  LoweredScenario out_;
};

void checkOp(Op op) {
  // Keeps the value inside the eleven entries of the OpWords cache.
  if (static_cast<uint8_t>(op) > static_cast<uint8_t>(Op::COPY_DATA)) throw LinkError("unknown Op value");
}

// Words of `op` in the area: the op's own words, looked up once per op value.
class OpWords {
 public:
  explicit OpWords(const Abi& abi) : abi_(abi) {}
  const OpSpec& operator()(Op op) {
    checkOp(op);
    const auto index = static_cast<size_t>(op);
    // The cached pointer points into abi.ops, so the Abi must stay unchanged while the cache
    // lives; an op absent from the ABI throws on its first lookup.
    if (specs_[index] == nullptr) specs_[index] = &FindOpInAbi(abi_, op);
    return *specs_[index];
  }

 private:
  const Abi& abi_;
  const OpSpec* specs_[11] = {};
};

void storeWord(uint8_t* at, uint32_t word) {
  // Least significant byte first, whatever the host order: 0x11223344 is stored as 44 33 22 11.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(word >> (8 * i));
}

}  // namespace

StartInfoLayout FillStartInfo(const Abi& abi) {
  StartInfoLayout layout;
  // Without lc_start_info, words stays 0: scenarios with no RunLocal still link, and any RunLocal
  // throws.
  if (abi.lc_words == 0) return layout;
  layout.words = abi.lc_words;
  layout.total_words = abi.total_words;
  uint32_t offsets[5];
  // Looked up first so that a missing entry is reported by name; only then are extra entries
  // refused, which leaves exactly the five known names.
  for (int i = 0; i < 5; ++i) offsets[i] = StartInfoOffset(abi, kStartInfoNames[i]);
  if (abi.lc_offsets.size() != 5) throw LinkError("ABI lc_start_info has entries the builder does not know how to fill");
  for (int i = 0; i < 5; ++i) {
    // Distinct offsets keep one start-info word from overwriting another when LinkScenario fills
    // the block.
    for (int j = i + 1; j < 5; ++j) {
      if (offsets[i] == offsets[j]) throw LinkError("ABI lc_start_info offsets overlap");
    }
  }
  layout.off_imem_dma_size = offsets[0];
  for (int i = 0; i < 4; ++i) layout.off_core_imem_addr[i] = offsets[i + 1];
  return layout;
}

uint32_t StartInfoOffset(const Abi& abi, const std::string& name) {
  const auto found = abi.lc_offsets.find(name);
  if (found == abi.lc_offsets.end()) throw LinkError("ABI lc_start_info is missing entry '" + name + "'");
  if (found->second >= abi.lc_words) {
    throw LinkError("ABI lc_start_info offset '" + name + "' is outside the block (>= words)");
  }
  return found->second;
}

LoweredScenario LowerScenario(const std::vector<Step>& steps, bool dualGc, uint64_t firstOffset, uint32_t addrShift,
                              const StartInfoLayout& layout, bool finalSync) {
  return Lowering(dualGc, firstOffset, addrShift, layout).Run(steps, finalSync);
}

// Counting and encoding share one rule: a command whose words would cross a
// chunk boundary is preceded by NOPs up to it, a whole chunk of them when it
// starts on a boundary and is longer than a chunk.
uint64_t CountScenarioWords(const Abi& abi, const std::vector<Command>& commands) {
  // With chunk 16, a 4-word op at count 14 gets 2 NOPs and ends at 20, and a 20-word op at count
  // 32 gets 16 NOPs and ends at 68.
  if (abi.scenario_chunk == 0) throw LinkError("scenario_chunk cannot be 0");
  OpWords words(abi);
  const uint64_t chunk = abi.scenario_chunk;
  uint64_t count = 0;
  for (const Command& c : commands) {
    const uint64_t w = words(c.op).words;
    const uint64_t within = count % chunk;
    if (within + w > chunk) count += chunk - within;
    count += w;
  }
  return count;
}

ScenarioBuilder::ScenarioBuilder(Abi abiIn, uint32_t numGc) : abi(std::move(abiIn)) {
  // numGc fixes how many step lists exist, and so how many blobs BuildScenarios returns.
  if (numGc != 1 && numGc != 2) throw LinkError("num_gc must be 1 or 2");
  gc_steps.resize(numGc);
}

std::vector<StepType> ScenarioBuilder::SelectOps(size_t gc) const {
  std::vector<StepType> types;
  // The ordered Sync and ClusterRun steps of one GC; two GCs must produce equal lists to meet at
  // each rendezvous.
  for (const Step& step : gc_steps.at(gc)) {
    if (step.type == StepType::Sync || step.type == StepType::ClusterRun) types.push_back(step.type);
  }
  return types;
}

std::vector<ScenarioBlob> ScenarioBuilder::BuildScenarios() const {
  const bool dual = gc_steps.size() == 2;
  bool finalSync = false;
  if (dual) {
    const auto count = [&](size_t gc, StepType type) {
      return std::count_if(gc_steps[gc].begin(), gc_steps[gc].end(), [&](const Step& s) { return s.type == type; });
    };
    // A count mismatch would also fail the order check below, but is reported here with its own
    // message.
    if (count(0, StepType::Sync) != count(1, StepType::Sync)) {
      throw LinkError("dual GC: the two GCs have mismatched Sync counts, causing handshake deadlock");
    }
    if (count(0, StepType::ClusterRun) != count(1, StepType::ClusterRun)) {
      throw LinkError("dual GC: the two GCs have mismatched ClusterRun counts, causing handshake deadlock");
    }
    if (SelectOps(0) != SelectOps(1)) {
      throw LinkError(
          "dual GC: the two GCs' cross-cluster ops are in a different order (Sync vs ClusterRun at the same "
          "rendezvous), causing handshake deadlock");
    }
    const auto endsWithSync = [&](size_t gc) {
      return !gc_steps[gc].empty() && gc_steps[gc].back().type == StepType::Sync;
    };
    // A closing sync goes to both GCs unless both already end with Sync, so their Sync counts stay
    // equal; a single GC never gets one.
    finalSync = !(endsWithSync(0) && endsWithSync(1));
  }
  const StartInfoLayout layout = FillStartInfo(abi);
  std::vector<ScenarioBlob> blobs;
  blobs.reserve(gc_steps.size());
  for (const std::vector<Step>& steps : gc_steps) blobs.push_back(LinkScenario(steps, dual, layout, finalSync));
  return blobs;
}

ScenarioBlob ScenarioBuilder::LinkScenario(const std::vector<Step>& steps, bool dualGc, const StartInfoLayout& layout,
                                           bool finalSync) const {
  // Lowered from offset 0, so each dram_offset is relative to the payload area until the loop
  // below adds the area size.
  LoweredScenario lowered = LowerScenario(steps, dualGc, 0, abi.addr_shift, layout, finalSync);
  if (abi.scenario_chunk == 0) throw LinkError("scenario_chunk cannot be 0");
  // The area is padded to 64 bytes: 20 words take 80 bytes and round to 128, so a slot lowered at
  // 64 ends up at 192.
  const uint64_t areaBytes = roundUp64(4 * CountScenarioWords(abi, lowered.commands));
  if (areaBytes + lowered.payload_bytes > kMaxU32) {
    throw LinkError("scenario blob exceeds 4GiB (command area + payload slots)");
  }
  for (Command& c : lowered.commands) {
    for (uint32_t i = 0; i < c.param_count && i < 4; ++i) {
      // Only the first dram_offset of a command is moved; the size check above keeps the sum
      // within 32 bits.
      if (c.params[i].name != nullptr && std::strcmp(c.params[i].name, "dram_offset") == 0) {
        c.params[i].value += static_cast<uint32_t>(areaBytes);
        break;
      }
    }
  }
  ScenarioBlob blob;
  blob.words = EncodeCommandArea(lowered.commands);
  if (areaBytes < 4 * uint64_t{blob.words.size()}) {
    throw LinkError("internal: CountScenarioWords disagrees with LinkScenario \xE2\x80\x94 word count exceeds a_off");
  }
  // Zero-filled, so the gap after the last command word and each slot's bytes past its payload and
  // block stay 0.
  blob.bytes.assign(areaBytes + lowered.payload_bytes, 0);
  for (size_t i = 0; i < blob.words.size(); ++i) storeWord(&blob.bytes[4 * i], blob.words[i]);
  uint64_t at = areaBytes;
  // Walking the slots in order reproduces the offsets AllocPayloadSlot handed out, as both start
  // at the area's end and advance by each slot's size.
  for (const PayloadSlot& slot : lowered.slots) {
    uint8_t* base = &blob.bytes[at];
    std::copy(slot.payload->begin(), slot.payload->end(), base);
    if (slot.start_info != nullptr) {
      // The block follows the payload; FillStartInfo keeps every offset inside it.
      uint8_t* block = base + slot.payload->size();
      storeWord(block + 4 * uint64_t{layout.off_imem_dma_size}, slot.start_info->imem_dma_size);
      for (int core = 0; core < 4; ++core) {
        storeWord(block + 4 * uint64_t{layout.off_core_imem_addr[core]},
                  static_cast<uint32_t>(slot.start_info->core_imem_addr[core] >> abi.addr_shift));
      }
    }
    at += slot.size;
  }
  return blob;
}

std::vector<uint32_t> ScenarioBuilder::EncodeCommandArea(const std::vector<Command>& commands) const {
  if (abi.scenario_chunk == 0) throw LinkError("scenario_chunk cannot be 0");
  OpWords specs(abi);
  std::vector<uint32_t> nop;
  EncodeFields(specs(Op::NOP), command(Op::NOP), nop);
  // The padding word is the NOP's first word: an ABI whose NOP has none is refused as any other fault.
  if (nop.empty()) throw LinkError("NOP has no words to pad with");
  const uint32_t padding = nop.front();
  const uint64_t chunk = abi.scenario_chunk;
  std::vector<uint32_t> words;
  for (const Command& c : commands) {
    const OpSpec& spec = specs(c.op);
    const uint64_t within = words.size() % chunk;
    // The same padding rule as CountScenarioWords; LinkScenario compares the two sizes after
    // encoding.
    if (within + spec.words > chunk) words.insert(words.end(), chunk - within, padding);
    EncodeFields(spec, c, words);
  }
  return words;
}

}  // namespace gc_scenario
