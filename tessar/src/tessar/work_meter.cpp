#include "tessar/work_meter.h"

#include <algorithm>

namespace vantorel::tessar {

namespace {

// Units between two looks at the stop flag: some tens of microseconds of work,
// and a look costs nothing next to them.
constexpr int64_t kStretch = int64_t{1} << 16;

// The next stretch, which ends where one more unit would pass the limit.
int64_t stretchBefore(int64_t limit, int64_t spent) {
  return limit - spent >= kStretch ? kStretch : limit - spent + 1;
}

}  // namespace

WorkMeter::WorkMeter(int64_t workLimit, int64_t byteLimit, const std::atomic<bool>* running)
    : workLimit_(std::max<int64_t>(workLimit, 0)),
      byteLimit_(std::max<int64_t>(byteLimit, 0)),
      running_(running),
      held_(std::make_shared<std::atomic<int64_t>>(0)) {
  // Within a stretch the units charged never pass the limit.
  checkEvery_ = untilCheck_ = stretchBefore(workLimit_, 0);
}

bool WorkMeter::chargeAndCheck(int64_t units) {
  if (end_ != End::kNone) return false;
  int64_t spent = 0;
  const bool overflows = __builtin_add_overflow(workSpent(), units, &spent);
  spent_ = overflows ? INT64_MAX : spent;
  checkEvery_ = untilCheck_ = 0;
  if (overflows || spent_ > workLimit_) return endWith(End::kWork);
  if (running_ != nullptr && !running_->load(std::memory_order_relaxed)) return endWith(End::kStopped);
  checkEvery_ = untilCheck_ = stretchBefore(workLimit_, spent_);
  return true;
}

bool WorkMeter::chargeBytes(int64_t bytes) {
  if (end_ != End::kNone) return false;
  // Only this thread adds; others only give back, so the check holds.
  if (bytes > byteLimit_ - held_->load(std::memory_order_relaxed)) return endWith(End::kBytes);
  held_->fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

bool WorkMeter::endWith(End end) {
  spent_ = workSpent();
  end_ = end;
  checkEvery_ = untilCheck_ = 0;
  return false;
}

WorkMeter::Scope::Scope(WorkMeter* meter) : previous_(internal::tCurrentMeter) { internal::tCurrentMeter = meter; }

WorkMeter::Scope::~Scope() { internal::tCurrentMeter = previous_; }

}  // namespace vantorel::tessar
