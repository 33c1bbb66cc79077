#pragma once

#include "device/driver.h"

namespace vantorel {

// A core (or cores, in a wide mode) that a caller locked: given back on every
// way out, until handed over to a run that gives it back itself or unlocked
// by hand. Giving it back takes no memory.
class HeldCore {
 public:
  HeldCore(Driver& driver, CoreId core, CoreMode mode) : driver_(driver), core_(core), mode_(mode) {}
  ~HeldCore() {
    if (held_) driver_.unlockCore(core_, mode_);
  }
  HeldCore(const HeldCore&) = delete;
  HeldCore& operator=(const HeldCore&) = delete;

  void handOver() { held_ = false; }
  StatusCode unlock() {
    held_ = false;
    return driver_.unlockCore(core_, mode_);
  }

 private:
  Driver& driver_;
  const CoreId core_;
  const CoreMode mode_;
  bool held_ = true;
};

}  // namespace vantorel
