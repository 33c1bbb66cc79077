#pragma once

// What the library's operations on one thread may spend: units of work and
// bytes of storage held at once. A caller that runs operations for someone
// whose inputs it does not trust installs a meter on its thread (Scope); the
// loop engine, storage allocation and the loops that run outside the engine
// charge it where they spend, and once it has ended (work or bytes over its
// limit, or a stop asked for from another thread) they end their operation:
// loops stop walking and leave what they wrote unfinished, allocations fail,
// and failures log no line. The caller reads `ended()` afterwards, drops what
// the operation handed back and says why in its own line.
//
// A unit of work is one element an operation reads or writes in a streaming
// loop, about a nanosecond; work that costs more or less per element is
// charged at its cost (see the charge points). Outside every scope a charge
// point costs one thread-local load and a branch.

#include <atomic>
#include <cstdint>
#include <memory>

namespace vantorel::tessar {

class WorkMeter {
 public:
  enum class End : uint8_t { kNone, kWork, kBytes, kStopped };

  // `running`, when given, is a flag another thread clears to stop the work;
  // it is read every few tens of thousands of units, so a stop is seen
  // within microseconds of work.
  WorkMeter(int64_t workLimit, int64_t byteLimit, const std::atomic<bool>* running = nullptr);
  WorkMeter(const WorkMeter&) = delete;
  WorkMeter& operator=(const WorkMeter&) = delete;

  // Charges `units` (>= 0) of work. False once the meter has ended: the
  // caller stops what it does.
  bool chargeWork(int64_t units) {
    if (units < untilCheck_) {
      untilCheck_ -= units;
      return true;
    }
    return chargeAndCheck(units);
  }
  // Charges `bytes` about to be held, until releaseBytes gives them back.
  // False once the meter has ended, or when they would take the bytes held
  // at once over the limit (which ends it); nothing is charged then.
  bool chargeBytes(int64_t bytes);
  // Gives back bytes charged; any thread, also after the meter is gone, by
  // way of heldCounter().
  void releaseBytes(int64_t bytes) { held_->fetch_sub(bytes, std::memory_order_relaxed); }

  // The counter of bytes held: storage charged to the meter keeps it to give
  // its bytes back when it is freed, whenever and wherever that is.
  const std::shared_ptr<std::atomic<int64_t>>& heldCounter() const { return held_; }

  End ended() const { return end_; }
  int64_t workLimit() const { return workLimit_; }
  int64_t byteLimit() const { return byteLimit_; }
  // Units charged so far (those of a charge that ended the meter included).
  int64_t workSpent() const { return spent_ + (checkEvery_ - untilCheck_); }
  int64_t bytesHeld() const { return held_->load(std::memory_order_relaxed); }

  // Makes `meter` (null: none) the one this thread's operations charge while
  // the scope lives.
  class Scope {
   public:
    explicit Scope(WorkMeter* meter);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    WorkMeter* const previous_;
  };

  // The meter of this thread's innermost scope; null outside every scope.
  static WorkMeter* current();

 private:
  bool chargeAndCheck(int64_t units);
  bool endWith(End end);

  const int64_t workLimit_;
  const int64_t byteLimit_;
  const std::atomic<bool>* const running_;
  // Units charged before the current stretch, the stretch's length and what
  // is left of it: the stop flag and the limit are looked at between stretches.
  int64_t spent_ = 0;
  int64_t checkEvery_ = 0;
  int64_t untilCheck_ = 0;
  End end_ = End::kNone;
  std::shared_ptr<std::atomic<int64_t>> held_;
};

namespace internal {

// Defined here and constant-initialised, so reading it is one load with no
// guard or call.
inline constinit thread_local WorkMeter* tCurrentMeter = nullptr;

// Whether an operation on this thread is being ended by its meter: failures
// it meets then are the meter's doing and say nothing.
inline bool meterEnded() {
  const WorkMeter* const meter = tCurrentMeter;
  return meter != nullptr && meter->ended() != WorkMeter::End::kNone;
}

}  // namespace internal

inline WorkMeter* WorkMeter::current() { return internal::tCurrentMeter; }

// Charges the meter of this thread, if any, for work done outside the loop
// engine; false once it has ended: the caller stops.
inline bool chargeWork(int64_t units) {
  WorkMeter* const meter = internal::tCurrentMeter;
  return meter == nullptr || meter->chargeWork(units);
}

// Bytes a list outside tensor storage takes, charged to this thread's meter
// (or the one given), if any, while the charge lives; take it before making
// the list, and add to it before the list grows.
class ChargedBytes {
 public:
  explicit ChargedBytes(int64_t bytes) : ChargedBytes(WorkMeter::current(), bytes) {}
  ChargedBytes(WorkMeter* meter, int64_t bytes) : meter_(meter) { add(bytes); }
  ~ChargedBytes() {
    if (meter_ != nullptr) meter_->releaseBytes(bytes_);
  }
  ChargedBytes(const ChargedBytes&) = delete;
  ChargedBytes& operator=(const ChargedBytes&) = delete;

  // Charges `bytes` more, held as long as the rest. False when the meter
  // refused them, now or before: the list is not to grow.
  bool add(int64_t bytes) {
    if (refused_) return false;
    if (meter_ == nullptr) return true;
    if (!meter_->chargeBytes(bytes)) {
      refused_ = true;
      return false;
    }
    bytes_ += bytes;
    return true;
  }

  // False when the meter refused them: the list is not to be made.
  bool granted() const { return !refused_; }

 private:
  WorkMeter* const meter_;
  int64_t bytes_ = 0;
  bool refused_ = false;
};

}  // namespace vantorel::tessar
