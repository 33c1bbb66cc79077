// Runs on held cores: a post starts them, the run hook fills in results after
// the run latency, and waits complete once their core is done.

#include "platform/emulated/emulated_pcie.h"
#include "platform/emulated/emulated_pcie_internal.h"

namespace vantorel::platform {

void EmulatedPcieCard::post(uint64_t file, IoRequest& request) {
  const auto record = *readRecord<PCIeRunRequest>(request.input());
  const std::array<uint8_t, 2> masks = {record.masks[0], record.masks[1]};
  if (!validMasks(masks) || (masks[0] | masks[1]) == 0) return replyRun(request, record, false);
  bool startable = true;
  forEachCore(masks, [&](int core) {
    if (!heldBy(core, file) || run_state_[core] == RunState::Running) startable = false;
  });
  if (!startable) {
    ++violations_;
    return replyRun(request, record, false);
  }
  const CardRun run{masks, (record.word16 & 1) != 0, record.modeOrStart};
  // Scheduled first: a run without room for its completion does not start.
  schedule(spec_.runLatency, [this, run] { finishRun(run); });
  forEachCore(masks, [&](int core) { run_state_[core] = RunState::Running; });
  replyRun(request, record, true);
}

void EmulatedPcieCard::finishRun(const CardRun& run) {
  // Shared, not copied: finishing a run takes no memory of the card's own.
  std::shared_ptr<const RunHook> hook;
  {
    Lock lock(mutex_);
    if (!plugged_) return;
    hook = hook_;
  }
  if (hook) (*hook)(run, memory_);
  Lock lock(mutex_);
  if (!plugged_) return;
  forEachCore(run.masks, [&](int core) { run_state_[core] = RunState::Done; });
  endPlacedWaits([&](const Pending& place) { return run_state_[place.core] == RunState::Done; },
                 [&](IoRequest& request) { replyRun(request, *readRecord<PCIeRunRequest>(request.input()), true); });
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.where == Parked::Wait && run_state_[it->second.core] == RunState::Done) {
      const auto request = it->second.request;
      it = pending_.erase(it);
      replyRun(*request, *readRecord<PCIeRunRequest>(request->input()), true);
    } else {
      ++it;
    }
  }
}

void EmulatedPcieCard::wait(uint64_t file, const std::shared_ptr<IoRequest>& request) {
  const auto record = *readRecord<PCIeRunRequest>(request->input());
  const int cluster = record.masks[0] & 7;
  const int bit = record.masks[0] >> 3;
  if (cluster > 1 || bit >= kBitsPerCluster) return replyRun(*request, record, false);
  const int core = coreIndex(cluster, bit);
  if (run_state_[core] == RunState::Done) return replyRun(*request, record, true);
  park(file, request, Parked::Wait, core);
}

}  // namespace vantorel::platform
