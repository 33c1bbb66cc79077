#pragma once

// Keeps a launched model's state alive for the calls that use it. Every
// request and buffer call passes the gate while the model is launched and
// leaves it when it returns; dispose clears the launched flag and waits until
// the last call has left before it frees what they use (task queue, host
// buffers, pool).

#include <atomic>
#include <cstdint>

namespace vantorel {

class RequestGate {
 public:
  // True when the caller may go on and must call leave(); false when `open`
  // is clear. The count is raised before the flag is read, and dispose clears
  // the flag before waitIdle() reads the count (both sequentially consistent),
  // so no call gets in unseen once the flag is clear.
  bool enter(const std::atomic<bool>& open) {
    mActive.fetch_add(1);
    if (open.load()) return true;
    leave();
    return false;
  }
  void leave() {
    if (mActive.fetch_sub(1) == 1) mActive.notify_all();
  }
  void waitIdle() {
    for (uint32_t n = mActive.load(); n != 0; n = mActive.load()) mActive.wait(n);
  }

 private:
  std::atomic<uint32_t> mActive{0};
};

// Passes a gate for one scope.
class GatePass {
 public:
  GatePass(RequestGate& gate, const std::atomic<bool>& open) : mGate(gate), mAdmitted(gate.enter(open)) {}
  ~GatePass() {
    if (mAdmitted) mGate.leave();
  }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;
  explicit operator bool() const { return mAdmitted; }

 private:
  RequestGate& mGate;
  bool mAdmitted;
};

}  // namespace vantorel
