#pragma once

// What the host layers of one request may do together. Each layer is held to
// what one tensor can hold (op_dispatch.h); a request of many such layers is
// held here to the work its layers do and to the bytes they hold at once, so
// that it ends within seconds and a few gigabytes whatever its model file
// says.
//
// The bounds, 2^31 units of work and 2^31 bytes unless set. A unit is about
// a nanosecond of work, as measured on this runtime's machines: one element
// read or written by a streaming loop of the tensor library
// (tessar/work_meter.h); work that costs more or less is charged at its
// cost: eight multiply-adds of a matrix product, one pair of boxes
// non-maximum suppression compares (one to three nanoseconds), 64 and two a
// dimension per input a layer looks up, one per step of a host layer's own
// loop, 40,000 per sample of a batch a host layer hands an NPU layer. So the
// host layers of a request may do what a few seconds of compute does: a
// [2048, 2048] by [2048, 2048] matrix product is 2^30 units and takes about a
// second; a suppression of 8,400 boxes in 80 classes that compares every
// pair of the some 6,300 above a score of 0.25 in each is 1.6 * 10^9 units
// and takes some two and a half. The slowest work per unit, loops that write
// fresh memory where page faults are dear, ends within some twenty seconds.
// The storage and lists the layers hold at once, temporaries inside a layer
// and the copies of the model's outputs included, stay within what one
// tensor may take: with the request's inputs and the process the peak stays
// under 3 GB.

#include <atomic>
#include <cstdint>
#include <string>

#include "cpuops/op_desc.h"
#include "tessar/work_meter.h"

namespace vantorel {

struct HostRequestBounds {
  // Units of work the host layers of one request may do together.
  int64_t work;
  // Bytes the host layers of one request may hold at once; the host tensors
  // a request holds after each layer are held to it too.
  int64_t heldBytes;
};

// The bounds requests start with: 2^31 units of work and 2^31 bytes unless set.
HostRequestBounds hostRequestBounds();
// Sets the bounds of requests that start from now on, for a host that gives
// a request less than the defaults, or a test that watches a bound at small
// sizes; values below 1 are taken as 1. Returns the bounds before.
HostRequestBounds setHostRequestBounds(HostRequestBounds bounds);

// The work and the bytes of one request's host layers, metered where they are
// spent: the tensor library's loops and storage and the host layers' own
// loops charge the meter while a layer runs (OpDesc::runCPU installs it), so
// that any composition of layers is counted as it runs. A dispose clears the
// model's `running` flag, which ends the layer that runs at its next charge.
class HostWork {
 public:
  HostWork(HostRequestBounds bounds, const std::atomic<bool>* running = nullptr)
      : meter_(bounds.work, bounds.heldBytes, running) {}
  HostWork(const HostWork&) = delete;
  HostWork& operator=(const HostWork&) = delete;

  tessar::WorkMeter& meter() { return meter_; }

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
  // error line when they would take the request over its work.
  bool startLayer(const OpDesc& layer, int64_t reads, int64_t writes);
  // Ends a layer whose work was metered. False after one error line naming
  // the layer and what ended it when the meter ended while it ran.
  bool finishLayer(const OpDesc& layer);
  // Starts an NPU layer whose bundle runs on `batch` samples of `elements`
  // input elements in all, charging what that costs the host: a task of its
  // own for each sample, and each element converted in and out. False after
  // one error line, nothing charged, when that would take the request over
  // its work.
  bool startBatch(const OpDesc& layer, int64_t batch, int64_t elements);
  // Ends the conversion of the model's outputs after its last layer, which
  // was metered: false after one error line when the meter ended it.
  bool finishOutputs();

 private:
  // False after one error line, `subject` and what ended the meter, when it ended.
  bool explainEnd(const std::string& subject);

  tessar::WorkMeter meter_;
};

}  // namespace vantorel
