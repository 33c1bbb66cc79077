/*
 * Emulates the card's GC executor for tests. For each started global core, the run hook checks the
 * start record, the executor's placement and the held cores, walks the scenario's command words up
 * to a HALT, and records the ops, slots and scenario bytes as a GcRun. When every check passes, it
 * writes the output the task-path program would give. Runs and problems are kept in a State that
 * the hook's closure shares, guarded by one mutex, and a test reads them through runs() and
 * problems().
 */
#include "nq_test/gc_executor_hook.h"

#include <algorithm>
#include <map>

#include "zft/writer/presets.h"

namespace nq_test {

using vantorel::Cluster;
using vantorel::Core;
using vantorel::CoreId;
namespace hwprof = vantorel::hwprof;

namespace {

// The start record is read at word 8 of the global core's RMEM, 32 bytes in.
constexpr uint32_t kStartRecordWord = 8;
// Record words hold addresses in 16-byte units: a word of 0x100 gives address 0x1000.
constexpr uint32_t kAddrShift = 4;
constexpr uint32_t kMaxCommandWords = 4096;
// Length in 32-bit words of each op from 0 to 10, used to step through the command area; any
// larger op is rejected.
constexpr uint8_t kWordsOf[11] = {1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 4};

uint64_t word64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

struct GcExecutorHook::State {
  const hwprof::HardwareDescription* hardware = nullptr;
  vantorel::platform::EmulatedPcieCard* card = nullptr;
  int slotWord = -1;
  uint64_t bytes = 0;
  mutable std::mutex mutex;
  std::vector<GcRun> runs;
  std::vector<std::string> problems;

  void problem(const std::string& text) {
    std::lock_guard lock(mutex);
    problems.push_back(text);
  }

  // The slot offset an INITSTART image carries; false when it is no stream.
  bool readImage(vantorel::platform::CardMemory& memory, uint64_t address, uint32_t& offset) const {
    uint8_t words[64 * 8];
    memory.read(address, words, sizeof words);
    // The image is accepted only if the top 6 bits of its first word are 27.
    if ((word64(words) >> 58) != 27) return false;
    // A word with top bits 8, followed by one with top bits 29 whose low 32 bits equal slotWord,
    // gives the offset; top bits 26 end the scan. With no match, offset keeps its value and true
    // is still returned.
    for (size_t i = 1; i + 1 < 64; ++i) {
      const uint64_t value = word64(words + 8 * i);
      if ((value >> 58) == 26) break;
      const uint64_t id = word64(words + 8 * (i + 1));
      if ((value >> 58) == 8 && (id >> 58) == 29 && slotWord >= 0 && static_cast<uint32_t>(id) == uint32_t(slotWord)) {
        offset = static_cast<uint32_t>(value);
      }
    }
    return true;
  }

  void run(const vantorel::platform::CardRun& started, vantorel::platform::CardMemory& memory) {
    const auto grants = card->grants();
    // At least one grant must hold mask 0x1f on both clusters.
    const bool allHeld = std::any_of(grants.begin(), grants.end(), [](const auto& grant) {
      return grant.masks[0] == 0x1f && grant.masks[1] == 0x1f;
    });
    const std::vector<uint8_t> executor = vantorel::zft::writer::fixturePayload("GC EXECUTOR ", 256);
    uint64_t total = 0;
    // The first run's slot offset places the first bundle's input, the last run's the last bundle's output.
    uint32_t firstOffset = 0, lastOffset = 0;
    bool sound = true;
    for (int cluster = 0; cluster < 2; ++cluster) {
      // Only clusters whose started mask has bit 4 set are examined, and each of them yields one
      // GcRun.
      if (((started.masks[cluster] >> 4) & 1) == 0) continue;
      GcRun gc;
      gc.gc = {cluster == 0 ? Cluster::Cluster0 : Cluster::Cluster1, Core::GlobalCore};
      const auto& core = hardware->getCluster(static_cast<int>(gc.gc.cluster)).getCore(static_cast<int>(Core::GlobalCore));
      memory.read(core.getRegionAddress(hwprof::RMEM) + 4 * kStartRecordWord, gc.startRecord, sizeof gc.startRecord);
      std::vector<uint8_t> inImem(executor.size()), atAddress(executor.size());
      memory.read(core.getRegionAddress(hwprof::IMEM), inImem.data(), inImem.size());
      memory.read(uint64_t{gc.startRecord[1]} << kAddrShift, atAddress.data(), atAddress.size());
      if (inImem != executor || atAddress != executor) {
        problem("the executor is not in place (start record " + std::to_string(gc.startRecord[0]) + ", " +
                std::to_string(gc.startRecord[1]) + ")");
        sound = false;
      }
      if (!allHeld) {
        problem("the run does not hold all ten cores");
        sound = false;
      }
      const uint64_t scenario = uint64_t{gc.startRecord[0]} << kAddrShift;
      std::vector<uint32_t> area(kMaxCommandWords);
      memory.read(scenario, area.data(), area.size() * 4);
      uint64_t end = 0;
      uint32_t slotSize = 0;
      bool halted = false;
      // The walk is bounded by the 4096 words read, so a longer stream is reported as having no
      // HALT.
      for (size_t w = 0; w < area.size() && !halted;) {
        const uint8_t op = static_cast<uint8_t>(area[w]);
        if (op > 10 || w + kWordsOf[op] > area.size()) {
          problem("unknown op " + std::to_string(op));
          sound = false;
          break;
        }
        if (op != 8) gc.ops.push_back(op);
        if (op == 0) slotSize = area[w] >> 8;
        // These ops carry a slot offset in their second word, and op 3 also names a core in bits 8
        // to 15. The used size reaches the farthest slot plus the last size set by op 0: slot
        // 0x200 with size 0x100 gives 0x300.
        if (op == 2 || op == 3 || op == 6 || op == 7) {
          const uint64_t slot = area[w + 1];
          gc.cores.push_back(op == 3 ? (area[w] >> 8) & 0xff : 0);
          gc.slotOffsets.push_back(slot);
          end = std::max(end, slot + slotSize);
          uint32_t carried = 0;
          // A slot that is off a 64-byte boundary or holds no image is a problem, and its carried
          // offset stays 0.
          if (slot % 64 != 0 || !readImage(memory, scenario + slot, carried)) {
            problem("a run's slot holds no program");
            sound = false;
          }
          if (total == 0) firstOffset = carried;
          lastOffset = carried;
          ++total;
        }
        halted = op == 9;
        w += kWordsOf[op];
      }
      if (!halted) {
        problem("the scenario has no HALT");
        sound = false;
      }
      gc.blob.resize(end);
      memory.read(scenario, gc.blob.data(), gc.blob.size());
      std::lock_guard lock(mutex);
      runs.push_back(std::move(gc));
    }
    // Any problem, or no run at all, leaves memory untouched, so the test sees a wrong or missing
    // result.
    if (!sound || total == 0) return;
    const uint64_t ddr = hardware->getCluster(static_cast<int>(Cluster::Cluster0))
                             .getCore(static_cast<int>(Core::Core0))
                             .getRegionAddress(hwprof::DDR);
    std::vector<uint8_t> data(bytes);
    memory.read(ddr + firstOffset, data.data(), data.size());
    // Each byte grows by the number of runs, so with two runs an input byte of 10 becomes 12.
    for (uint8_t& byte : data) byte = static_cast<uint8_t>(byte + total);
    memory.write(ddr + 0x1000 + lastOffset, data.data(), data.size());
  }
};

GcExecutorHook::GcExecutorHook(const hwprof::HardwareDescription& hardware,
                               vantorel::platform::EmulatedPcieCard& card, int slotWord, uint64_t bytes)
    : state_(std::make_shared<State>()) {
  state_->hardware = &hardware;
  state_->card = &card;
  state_->slotWord = slotWord;
  state_->bytes = bytes;
}

vantorel::platform::RunHook GcExecutorHook::cardHook() {
  // The closure holds its own share of State, which keeps the State alive after this hook object
  // is gone.
  const std::shared_ptr<State> state = state_;
  return [state](const vantorel::platform::CardRun& run, vantorel::platform::CardMemory& memory) {
    state->run(run, memory);
  };
}

std::vector<GcExecutorHook::GcRun> GcExecutorHook::runs() const {
  std::lock_guard lock(state_->mutex);
  return state_->runs;
}

std::vector<std::string> GcExecutorHook::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}

void GcExecutorHook::clear() {
  std::lock_guard lock(state_->mutex);
  state_->runs.clear();
  state_->problems.clear();
}

}  // namespace nq_test
