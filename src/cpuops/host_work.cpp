// The bounds of one request's host layers and the tally that holds them to
// the first.

#include "cpuops/host_work.h"

#include <algorithm>
#include <atomic>

#include "cpuops/op_dispatch.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// 2^28 visits: a layer that streams over its elements visits one in 1 to 3
// ns, so a request's host layers do at most about a second of such work, and
// the slowest visits of the tensor library today (broadcast element-wise
// operators over expanded views, some 35 ns per visit) stay under 10 s. Host
// layers that pre- and post-process what the NPU takes and gives visit far
// fewer; one layer alone may still make a tensor of half the elements one
// float32 tensor can hold.
constexpr int64_t kDefaultVisits = int64_t{1} << 28;
// 2^31 bytes: as much as one tensor can take. The visits above let host
// layers write at most 2 GiB, int64 included, so this is reached only with
// the request's inputs and NPU outputs held too.
constexpr int64_t kDefaultHeldBytes = int64_t{1} << 31;

// Constant-initialised: a request during static initialisation still sees them.
constinit std::atomic<int64_t> gVisits{kDefaultVisits};
constinit std::atomic<int64_t> gHeldBytes{kDefaultHeldBytes};

thread_local HostWork* tCurrent = nullptr;

}  // namespace

HostRequestBounds hostRequestBounds() {
  return {gVisits.load(std::memory_order_relaxed), gHeldBytes.load(std::memory_order_relaxed)};
}

HostRequestBounds setHostRequestBounds(HostRequestBounds bounds) {
  return {gVisits.exchange(std::max<int64_t>(bounds.visits, 1)),
          gHeldBytes.exchange(std::max<int64_t>(bounds.heldBytes, 1))};
}

HostWork::Scope::Scope(HostWork& work) : previous_(tCurrent) { tCurrent = &work; }

HostWork::Scope::~Scope() { tCurrent = previous_; }

HostWork* HostWork::current() { return tCurrent; }

bool HostWork::startLayer(const OpDesc& layer, int64_t reads, int64_t writes) {
  reads_ = reads;
  counted_ = 0;
  const int64_t visits = saturatingSum(reads, writes);
  if (visits <= limit_ - visited_) return true;
  SPDLOG_ERROR(
      "Layer {} of type {} would visit {} elements; the host layers of its request may visit {} in all and "
      "have visited {}.",
      layer.layerName, layer.layerType, visits, limit_, visited_);
  return false;
}

bool HostWork::admitsCount(int64_t count) {
  if (saturatingSum(reads_, count) > limit_ - visited_) return false;
  counted_ = std::max(counted_, count);
  return true;
}

bool HostWork::admitsCounted(const OpDesc& layer, const char* action, int64_t count, std::string_view unit) {
  if (admitsCount(count)) return true;
  SPDLOG_ERROR(
      "Layer {} of type {} would {} {} {} besides reading {} elements; the host layers of its request may "
      "visit {} in all and have visited {}.",
      layer.layerName, layer.layerType, action, count, unit, reads_, limit_, visited_);
  return false;
}

bool HostWork::charge(const OpDesc& layer, int64_t visits) {
  if (counted_ > 0) visits = std::max(visits, saturatingSum(reads_, counted_));
  reads_ = 0;
  counted_ = 0;
  visited_ = saturatingSum(visited_, visits);
  if (visited_ <= limit_) return true;
  SPDLOG_ERROR(
      "Layer {} of type {} visited {} elements, which takes the host layers of its request to {}; they may "
      "visit {} in all.",
      layer.layerName, layer.layerType, visits, visited_, limit_);
  return false;
}

}  // namespace vantorel
