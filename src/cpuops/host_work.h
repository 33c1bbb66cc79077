#pragma once

// What the host layers of one request may do together. Each layer is held to
// what one tensor can hold (op_dispatch.h); a request of many such layers is
// held here to a count of elements its layers visit and to the bytes its host
// tensors hold at once, so that it ends within seconds and a few gigabytes
// whatever its model file says.

#include <cstdint>
#include <string_view>

#include "cpuops/op_desc.h"

namespace vantorel {

struct HostRequestBounds {
  // Elements the host layers of one request may visit together (HostWork).
  int64_t visits;
  // Bytes the host tensors of one request may hold at once.
  int64_t heldBytes;
};

// The bounds requests start with: 2^28 visits and 2^31 bytes unless set.
HostRequestBounds hostRequestBounds();
// Sets the bounds of requests that start from now on, for a host that gives
// a request less than the defaults, or a test that watches a bound at small
// sizes; values below 1 are taken as 1. Returns the bounds before.
HostRequestBounds setHostRequestBounds(HostRequestBounds bounds);

// The element visits of one request's host layers, against its bound.
//
// A layer visits the elements of its operands (a broadcast view counted at
// its full extent) and of the result it makes; a result that is a view of an
// operand visited nothing. A layer whose work goes beyond that, or whose
// result's size follows from values, counts its work itself (windows read,
// pairs of boxes, index tuples and the slices they copy) before it loops.
// Every element counts once, whatever its layer does with it: a visit costs
// a few nanoseconds in a layer that streams over its operands, and the count
// does not change as the library's loops get faster.
//
// While a Scope lives, OpDesc::runCPU on its thread refuses a layer whose
// visits, as far as its operands' shapes tell before it runs, would take the
// request over its limit, and charges each layer what it visited after it
// has run.
class HostWork {
 public:
  explicit HostWork(int64_t limit) : limit_(limit) {}
  HostWork(const HostWork&) = delete;
  HostWork& operator=(const HostWork&) = delete;

  int64_t limit() const { return limit_; }
  int64_t visited() const { return visited_; }

  // Makes a tally the one of the host layers run on this thread while it lives.
  class Scope {
   public:
    explicit Scope(HostWork& work);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    HostWork* const previous_;
  };
  // The tally of this thread's innermost scope; null outside every scope.
  static HostWork* current();

  // Starts a layer that reads `reads` elements of its operands and will
  // write `writes`, as far as its operands' shapes tell. False after one
  // error line when they would take the request over its limit.
  bool startLayer(const OpDesc& layer, int64_t reads, int64_t writes);
  // A count the layer's row checks before it loops or allocates: what it
  // will `action`, in `unit`, besides reading its operands. False after one
  // error line when the two would take the request over its limit;
  // otherwise the layer is charged at least its reads and this count.
  bool admitsCounted(const OpDesc& layer, const char* action, int64_t count, std::string_view unit);
  // The same without the line: for callers that spell the unit only when refused.
  bool admitsCount(int64_t count);
  // Charges the layer that ran with `visits`, or with its reads and the
  // largest count its row checked when it checked one and that is more.
  // False after one error line when that takes the request over its limit.
  bool charge(const OpDesc& layer, int64_t visits);

 private:
  const int64_t limit_;
  int64_t visited_ = 0;
  // The reads of the layer that runs, and the largest count its row checked.
  int64_t reads_ = 0;
  int64_t counted_ = 0;
};

}  // namespace vantorel
