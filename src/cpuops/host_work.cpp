// The bounds of one request's host layers and the meter that holds them.

#include "cpuops/host_work.h"

#include <fmt/format.h>

#include <algorithm>

#include "cpuops/op_dispatch.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// The reasons are in host_work.h.
constexpr int64_t kDefaultWork = int64_t{1} << 31;
constexpr int64_t kDefaultHeldBytes = int64_t{1} << 31;
// What one sample of an NPU layer's batch costs the host beside its elements:
// its buffers, its task through the scheduler and its waits.
constexpr int64_t kUnitsPerSample = 40000;

// Constant-initialised: a request during static initialisation still sees them.
constinit std::atomic<int64_t> gWork{kDefaultWork};
constinit std::atomic<int64_t> gHeldBytes{kDefaultHeldBytes};

// Innermost HostWork of this thread, or null; each Scope saves the value it replaces and puts it
// back, so nested scopes unwind in order.
thread_local HostWork* tCurrent = nullptr;

}  // namespace

HostRequestBounds hostRequestBounds() {
  // The two bounds are loaded one at a time with relaxed order, so a concurrent set may be seen
  // with only one of its values.
  return {gWork.load(std::memory_order_relaxed), gHeldBytes.load(std::memory_order_relaxed)};
}

HostRequestBounds setHostRequestBounds(HostRequestBounds bounds) {
  // Each bound is raised to at least 1 before it is stored, so {0, -5} becomes {1, 1}; the pair
  // returned is the one stored before.
  return {gWork.exchange(std::max<int64_t>(bounds.work, 1)),
          gHeldBytes.exchange(std::max<int64_t>(bounds.heldBytes, 1))};
}

HostWork::Scope::Scope(HostWork& work) : previous_(tCurrent) { tCurrent = &work; }

HostWork::Scope::~Scope() { tCurrent = previous_; }

HostWork* HostWork::current() { return tCurrent; }

bool HostWork::startLayer(const OpDesc& layer, int64_t reads, int64_t writes) {
  const int64_t visits = saturatingSum(reads, writes);
  const int64_t spent = meter_.workSpent();
  // Compares against what is left instead of adding to spent, so the test cannot overflow: with
  // limit 100, spent 90 and visits 15 it fails, as 15 > 10. Nothing is charged on success; the
  // layer's loops charge the meter as they run.
  if (visits <= meter_.workLimit() - spent) return true;
  SPDLOG_ERROR(
      "Layer {} of type {} would visit {} elements; the host layers of its request may visit {} in all and "
      "have visited {}.",
      layer.layerName, layer.layerType, visits, meter_.workLimit(), spent);
  return false;
}

bool HostWork::finishLayer(const OpDesc& layer) {
  // A meter that has not ended leaves the layer's result standing.
  if (meter_.ended() == tessar::WorkMeter::End::kNone) return true;
  return explainEnd(fmt::format("Layer {} of type {}", layer.layerName, layer.layerType));
}

bool HostWork::startBatch(const OpDesc& layer, int64_t batch, int64_t elements) {
  // Example: a batch of 4 with 1,000 elements costs 4 * 40,000 + 1,000 * 2 = 162,000 units.
  const int64_t units = saturatingSum(saturatingProduct(batch, kUnitsPerSample), saturatingProduct(elements, 2));
  const int64_t spent = meter_.workSpent();
  // Unlike startLayer, this charges the whole cost up front and passes on chargeWork's own result.
  if (units <= meter_.workLimit() - spent) return meter_.chargeWork(units);
  SPDLOG_ERROR(
      "Layer {} of type {} would run its bundle on a batch of {}, {} units of work; the host layers of its request "
      "may do {} in all and have done {}.",
      layer.layerName, layer.layerType, batch, units, meter_.workLimit(), spent);
  return false;
}

bool HostWork::finishOutputs() {
  // explainEnd is reached only once the meter has ended.
  return meter_.ended() == tessar::WorkMeter::End::kNone || explainEnd("Converting the model's outputs");
}

bool HostWork::explainEnd(const std::string& subject) {
  switch (meter_.ended()) {
    case tessar::WorkMeter::End::kNone:
      return true;
    case tessar::WorkMeter::End::kWork:
      SPDLOG_ERROR("{} was stopped: the host layers of its request may do {} units of work.", subject,
                   meter_.workLimit());
      break;
    case tessar::WorkMeter::End::kBytes:
      SPDLOG_ERROR("{} was stopped: the host layers of its request may hold {} bytes at once.", subject,
                   meter_.byteLimit());
      break;
    case tessar::WorkMeter::End::kStopped:
      SPDLOG_ERROR("{} was stopped: its model was disposed while it ran.", subject);
      break;
  }
  return false;
}

}  // namespace vantorel
