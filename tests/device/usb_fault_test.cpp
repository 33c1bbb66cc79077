// Faults of the service and of the wire, one row each: the operation fails
// with its failure result within 2 s, logs exactly its lines, and leaves no
// connection, pooled handle or pending request behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "device/quendal_device.h"
#include "nq_test/log_capture.h"
#include "nq_test/usb_service.h"
#include "platform/message_pipe.h"
#include "platform/name_prefix.h"
#include "usb_test_util.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using usb_sim::RequestKnobs;

// Expected result of a failed memory transfer: writeBlock, readBlock and writeOnChip cast the
// call's return value to int64_t, and a failure must come out as -1, the value with every bit set.
constexpr int64_t kAllBitsSet = -1;
// Core 0 of cluster 0, the only core the rows lock, post to, wait on and unlock.
const CoreId kCore0{Cluster::Cluster0, Core::Core0};

// What each row's callbacks get. The references point at the service and device that one iteration
// of the test loop creates, so they are valid only during that row.
struct Context {
  nq_test::UsbService& service;
  QuendalDevice& device;
  uint64_t block;  // 8 KiB of model memory at the DDR base
};

// Stands for the device pipe's name in a row's lines.
constexpr std::string_view kPipeInLine = "<pipe>";

// One fault case. EveryFaultFailsCleanly runs its parts in this order: prepare, then operation on
// a second thread, then the stop if stopWhen is set, then the result and log comparison, and check
// last.
struct FaultRow {
  std::string name;
  std::function<void(Context&)> prepare;
  std::function<int64_t(Context&)> operation;
  // Compared with EXPECT_EQ against operation's return value, so transfer results and status codes
  // share this one int64_t column.
  int64_t result;
  std::vector<std::string> lines;  // kPipeInLine stands for the device pipe's name
  // When set, the service stops once this holds while the operation waits.
  std::function<bool(Context&)> stopWhen;
  // Runs after the log comparison; an empty function (noCheck) is skipped.
  std::function<void(Context&)> check;
};

// Lets status codes sit beside the raw results of memory transfers in the int64_t columns of the
// rows.
int64_t status(StatusCode code) { return static_cast<int64_t>(code); }

// The knobs stay on that request for the rest of the row; each row builds a fresh service, so they
// never carry over.
void knob(Context& c, usb_sim::RequestId request, RequestKnobs knobs) { c.service->setKnobs(request, knobs); }

// The service closes the connection instead of answering; the rows using it expect -6 in their
// lines.
RequestKnobs dropped() {
  RequestKnobs knobs;
  knobs.dropConnection = true;
  return knobs;
}

// The service answers with acknowledgement 0x0bad; the rows using it expect -7 in their lines.
RequestKnobs refused() {
  RequestKnobs knobs;
  knobs.acknowledgement = 0x0bad;
  return knobs;
}

// Holds the reply for 30 s, far beyond the 2 s each row allows and the 10 s of getBounded. The
// rows that use it only end because stopWhen stops the service.
RequestKnobs delayed() {
  RequestKnobs knobs;
  knobs.delay = 30s;
  return knobs;
}

// An ASSERT inside a void helper returns only from this helper. A failed lock is recorded, but the
// row carries on.
void lockCore0(Context& c) {
  CoreId locked;
  ASSERT_EQ(c.device.lockCore({kCore0}, &locked, CoreMode::Single, nullptr, nullptr), StatusCode::OK);
}

// Writes 4096 bytes at offset 16 of the 8 KiB block, so the transfer ends at byte 4112 and stays
// inside the block.
int64_t writeBlock(Context& c) {
  static const std::vector<uint8_t> data(4096, 0x5a);
  return static_cast<int64_t>(c.device.writeMemoryBuffer(c.block, 16, data.size(), data.data()));
}

// Reads the same range that writeBlock writes.
int64_t readBlock(Context& c) {
  std::vector<uint8_t> data(4096);
  return static_cast<int64_t>(c.device.readMemoryBuffer(c.block, 16, data.size(), data.data()));
}

// Writes 64 bytes at a fixed address outside the allocated block. The rows pair this path with
// WRITE_MEM (request 6) and expect -2 from its slot failure, where a DDR write gives -1.
int64_t writeOnChip(Context& c) {
  const std::vector<uint8_t> data(64, 0x33);
  return static_cast<int64_t>(c.device.writeMemoryBuffer(0x100800000, 0, data.size(), data.data()));
}

// Asks for 4096 bytes; only the status matters, so the returned address is thrown away.
int64_t allocate(Context& c) {
  uint64_t address = 0;
  return status(c.device.allocateModelMemory(4096, &address, 0));
}

// Both conditions together mean the service has received the request and holds it unanswered. A
// stop at that point hits the operation while it waits, not before it has sent.
bool requestArrived(Context& c, usb_sim::RequestId request, size_t count) {
  return c.service->countRequests(request) >= count && c.service->pendingRequests() >= 1;
}

std::vector<FaultRow> faultRows() {
  const auto noCheck = std::function<void(Context&)>{};
  const auto unlock = [](Context& c) { return status(c.device.unlockCore(kCore0, CoreMode::Single)); };
  const auto post = [](Context& c) { return status(c.device.postInfer({kCore0})); };
  const auto lock = [](Context& c) {
    CoreId locked;
    return status(c.device.lockCore({kCore0}, &locked, CoreMode::Single, nullptr, nullptr));
  };
  // The row names call this a 50 ms wait. The braced int64_t conversion turns its result into the
  // row's result column.
  const auto wait = [](Context& c) { return int64_t{c.device.waitCore(kCore0, 50'000'000, 0)}; };
  // The service's allocations for device 0 must be exactly the row's own 8192-byte block. A failed
  // allocate then added no block, and a failed free removed none.
  const auto blockUnchanged = [](Context& c) {
    EXPECT_EQ(c.service->allocations(0), (std::map<uint64_t, uint64_t>{{c.block, 8192}}));
  };
  // Builds a check for one address. The last request the service saw must be FREE_CMA, and its
  // first 8 payload bytes, copied in host byte order, must be that address.
  const auto gaveBack = [blockUnchanged](uint64_t address) {
    return [blockUnchanged, address](Context& c) {
      blockUnchanged(c);
      const auto requests = c.service->requests();
      ASSERT_FALSE(requests.empty());
      EXPECT_EQ(requests.back().code, quendal::IOC_FREE_CMA);
      uint64_t freed = 0;
      std::memcpy(&freed, requests.back().payload.data(), 8);
      EXPECT_EQ(freed, address);
    };
  };
  const std::string write6 = "Failed to writeMemoryBuffer, -6";
  const std::string read6 = "Failed to readMemoryBuffer, -6";
  const std::string noSlot = "Failed to get the shared memory!";
  // A service that stopped is gone: nothing listens on the device's pipe.
  const auto gone = [](const std::string& function) {
    return function + ": QUENDAL device usb0 is lost: its USB host service is gone: nothing listens on pipe '" +
           std::string(kPipeInLine) + "'; open the device again.";
  };
  // Each brace is one FaultRow, in field order: name, prepare, operation, result, lines, stopWhen,
  // check.
  return {
      {"the service stops while a write waits", [](Context& c) { knob(c, usb_sim::deviceRequest(4), delayed()); },
       writeBlock, kAllBitsSet, {gone("writeMemoryBuffer")},
       [](Context& c) { return requestArrived(c, usb_sim::deviceRequest(4), 1); }, noCheck},
      {"the service stops while a read waits", [](Context& c) { knob(c, usb_sim::deviceRequest(5), delayed()); },
       readBlock, kAllBitsSet, {gone("readMemoryBuffer")},
       [](Context& c) { return requestArrived(c, usb_sim::deviceRequest(5), 1); }, noCheck},
      {"the service stops while a lock waits for a held core", lockCore0, lock,
       status(StatusCode::Driver_FailedToLockCore), {gone("lockCore")},
       [](Context& c) { return requestArrived(c, usb_sim::deviceRequest(12), 1); }, noCheck},
      {"a wait of 50 ms on a run that never finishes",
       [](Context& c) {
         lockCore0(c);
         // The maximum latency means the posted run never finishes, so the 50 ms wait times out
         // with -7. The row expects waitCore to return 0 even so.
         c.service->setInferLatency(std::chrono::microseconds::max());
         ASSERT_EQ(c.device.postInfer({kCore0}), StatusCode::OK);
       },
       wait, 0, {"Failed to wait until done interrupt. (retval: -7)"}, {}, noCheck},
      {"refused WRITE_CMA", [](Context& c) { knob(c, usb_sim::deviceRequest(4), refused()); }, writeBlock,
       kAllBitsSet, {"Failed to writeMemoryBuffer, -7"}, {}, noCheck},
      {"refused READ_CMA", [](Context& c) { knob(c, usb_sim::deviceRequest(5), refused()); }, readBlock,
       kAllBitsSet, {"Failed to readMemoryBuffer, -7"}, {}, noCheck},
      {"dropped ALLOC_CMA", [](Context& c) { knob(c, usb_sim::deviceRequest(2), dropped()); }, allocate,
       status(StatusCode::Driver_FailedToAllocateModelMemory), {}, {}, blockUnchanged},
      {"dropped FREE_CMA", [](Context& c) { knob(c, usb_sim::deviceRequest(3), dropped()); },
       [](Context& c) { return status(c.device.freeModelMemory(c.block)); },
       status(StatusCode::Driver_FailedToFreeModelMemory), {"Failed to free Model Memory, -6"}, {}, blockUnchanged},
      {"dropped WRITE_CMA", [](Context& c) { knob(c, usb_sim::deviceRequest(4), dropped()); }, writeBlock,
       kAllBitsSet, {write6}, {}, noCheck},
      {"dropped READ_CMA", [](Context& c) { knob(c, usb_sim::deviceRequest(5), dropped()); }, readBlock, kAllBitsSet,
       {read6}, {}, noCheck},
      {"dropped WRITE_MEM", [](Context& c) { knob(c, usb_sim::deviceRequest(6), dropped()); }, writeOnChip,
       kAllBitsSet, {write6}, {}, noCheck},
      {"dropped POST_INFER",
       [](Context& c) {
         lockCore0(c);
         knob(c, usb_sim::deviceRequest(7), dropped());
       },
       post, status(StatusCode::Driver_FailedToPostInfer), {"Failed to post infer command. retval: -6"}, {}, noCheck},
      {"dropped WAIT_DONE",
       [](Context& c) {
         lockCore0(c);
         // The post happens before the knob is set, so that only the following WAIT_DONE is
         // dropped.
         ASSERT_EQ(c.device.postInfer({kCore0}), StatusCode::OK);
         knob(c, usb_sim::deviceRequest(8), dropped());
       },
       wait, 0, {"Failed to wait until done interrupt. (retval: -6)"}, {}, noCheck},
      {"dropped LOCK_CORE", [](Context& c) { knob(c, usb_sim::deviceRequest(12), dropped()); }, lock,
       status(StatusCode::Driver_FailedToLockCore), {"Failed to lock core. retval: -6"}, {}, noCheck},
      {"dropped UNLOCK_CORE",
       [](Context& c) {
         lockCore0(c);
         knob(c, usb_sim::deviceRequest(13), dropped());
       },
       unlock, status(StatusCode::Driver_FailedToUnlockCore), {"Failed to unlock core. retval: -6"}, {}, noCheck},
      {"dropped slot request of a DDR write", [](Context& c) { knob(c, usb_sim::kSlotRequest, dropped()); },
       writeBlock, kAllBitsSet, {noSlot, "Failed to writeMemoryBuffer, -1"}, {}, noCheck},
      {"dropped slot request of an on-chip write", [](Context& c) { knob(c, usb_sim::kSlotRequest, dropped()); },
       writeOnChip, kAllBitsSet, {noSlot, "Failed to writeMemoryBuffer, -2"}, {}, noCheck},
      {"dropped slot request of a read", [](Context& c) { knob(c, usb_sim::kSlotRequest, dropped()); }, readBlock,
       kAllBitsSet, {noSlot, "Failed to readMemoryBuffer, -3"}, {}, noCheck},
      {"ALLOC_CMA repeats an address",
       [](Context& c) { c.service->setAllocAnswer(usb_sim::AllocAnswer::RepeatLast); }, allocate,
       status(StatusCode::Driver_FailedToAllocateModelMemory),
       {"Model memory of 4096 bytes placed at 0x800000000 overlaps an allocated block; given back"}, {},
       gaveBack(0x800000000)},
      {"ALLOC_CMA overlaps a block",
       [](Context& c) { c.service->setAllocAnswer(usb_sim::AllocAnswer::OverlapLast); }, allocate,
       status(StatusCode::Driver_FailedToAllocateModelMemory),
       {"Model memory of 4096 bytes placed at 0x800001000 overlaps an allocated block; given back"}, {},
       gaveBack(0x800001000)},
      {"ALLOC_CMA answers 0", [](Context& c) { c.service->setAllocAnswer(usb_sim::AllocAnswer::Zero); }, allocate,
       status(StatusCode::Driver_FailedToAllocateModelMemory),
       {"allocateModelMemory: the memory of QUENDAL device usb0 is exhausted: 4096 bytes asked, 17179860992 bytes "
        "free"},
       {},
       [blockUnchanged](Context& c) {
         blockUnchanged(c);
         // An ALLOC_CMA answer of 0 is reported as exhausted memory and is not given back, so no
         // FREE_CMA may follow.
         EXPECT_EQ(c.service->countRequests(usb_sim::deviceRequest(3)), 0u);
       }},
      {"dropped locks refuse the unlock",
       [](Context& c) {
         lockCore0(c);
         // The service forgets device 0's locks while the client still believes it holds core 0.
         // The following unlock or post is then refused with -7.
         c.service->dropLocks(0);
       },
       unlock, status(StatusCode::Driver_FailedToUnlockCore), {"Failed to unlock core. retval: -7"}, {}, noCheck},
      {"dropped locks refuse the post",
       [](Context& c) {
         lockCore0(c);
         c.service->dropLocks(0);
       },
       post, status(StatusCode::Driver_FailedToPostInfer), {"Failed to post infer command. retval: -7"}, {}, noCheck},
  };
}

TEST(UsbFaultTest, EveryFaultFailsCleanly) {
  for (const FaultRow& row : faultRows()) {
    SCOPED_TRACE(row.name);
    // A fresh service for each row keeps knobs, allocations and locks from leaking into the next
    // row.
    nq_test::UsbService service;
    auto device = usb_test::openDevice(0);
    ASSERT_NE(device->client(), nullptr);
    uint64_t block = 0;
    ASSERT_EQ(device->allocateModelMemory(8192, &block, 0), StatusCode::OK);
    Context context{service, *device, block};
    // Requests are cleared after prepare, so checks such as gaveBack and countRequests see only
    // the operation's traffic.
    row.prepare(context);
    service->clearRequests();

    // Baseline of pooled idle handles. Without a stop, the row must end with this same count.
    const size_t handles = device->client()->idleHandles();
    // The service may still be closing the listing's connection of the open.
    ASSERT_TRUE(usb_test::waitUntil([&] { return service->connectionCount() == handles; }));
    const size_t connections = handles;
    ASSERT_EQ(service->pendingRequests(), 0u);

    // Captured after prepare, so only the operation's lines and the stop's lines count.
    nq_test::LogCapture log;
    auto start = std::chrono::steady_clock::now();
    auto outcome = std::async(std::launch::async, [&] { return row.operation(context); });
    if (row.stopWhen) {
      ASSERT_TRUE(usb_test::waitUntil([&] { return row.stopWhen(context); }, 5s));
      // The clock restarts at the stop, so the 2 s limit measures the reaction to the stop and not
      // the wait before it, which can take up to 5 s.
      start = std::chrono::steady_clock::now();
      service->stop();
    }
    // getBounded caps the wait at 10 s, so a hung operation cannot block the loop.
    EXPECT_EQ(usb_test::getBounded(outcome, 10s), row.result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    std::vector<std::string> lines = row.lines;
    for (std::string& line : lines) {
      // Only the first occurrence in each line is replaced; every row has at most one.
      if (const size_t at = line.find(kPipeInLine); at != std::string::npos) {
        line.replace(at, kPipeInLine.size(), platform::quendalDevicePipeName(service.prefix(), "usb0"));
      }
    }
    EXPECT_EQ(log.messages(spdlog::level::err), lines);
    // Together with the err comparison, the captured total must equal the number of expected
    // lines.
    EXPECT_EQ(log.total(), row.lines.size());
    if (row.check) row.check(context);

    // Any request the operation left pending must drain, even after a failure.
    EXPECT_TRUE(usb_test::waitUntil([&] { return service->pendingRequests() == 0; }));
    if (row.stopWhen) {
      // A broken connection drops the whole pool (the service may have
      // restarted), and nothing is left to reconnect to: the device is lost.
      EXPECT_EQ(device->client()->idleHandles(), 0u);
      EXPECT_EQ(service->connectionCount(), 0u);
    } else {
      EXPECT_EQ(device->client()->idleHandles(), handles);
      EXPECT_TRUE(usb_test::waitUntil([&] { return service->connectionCount() == connections; }))
          << service->connectionCount() << " connections, " << connections << " before";
    }
  }
}

// A reply held past the request's bound: the request fails in bounded time
// and the connection is closed. A service that did not answer is asked
// nothing more for the device: the request's line says which pipe did not
// answer what within which bound, the device is gone, and every later call
// fails at once with the same reason. A core lock is the one wait without a
// bound; another open's wait is its own.
struct HeldReplyRow {
  // Each row delays one request and expects the device either to end or to go on; the request
  // field decides which.
  std::string name;
  usb_sim::RequestId held;
  std::chrono::milliseconds delay;
  std::function<void(Context&)> prepare;
  std::function<int64_t(Context&)> operation;
  // Expected return of operation, compared exactly.
  int64_t result;
  // The operation's line, before ": QUENDAL device usb0 is lost: ", and the
  // request the device is lost on; no line when the device goes on.
  std::string operationName;
  // Empty for a device that goes on; the test derives `ends` from whether this is empty.
  std::string request;
  // The elapsed time must be at least this and less than this plus 2 s.
  std::chrono::milliseconds atLeast;  // the bound that applies, or the delay of a lock
  // Lines of a device that goes on, given the device pipe's name.
  std::function<std::vector<std::string>(const std::string&)> lines;
};

// The pipe of device `name` of the service in use.
std::string devicePipe(const std::string& name) {
  // Uses the prefix the process has in force at the call, which is the one the row's service
  // listens on.
  return platform::quendalDevicePipeName(platform::platformNamePrefix(), name);
}

// Milliseconds as the lines give them in seconds: 300 as "0.3".
std::string seconds(std::chrono::milliseconds bound) {
  std::ostringstream text;
  text << static_cast<double>(bound.count()) / 1000.0;
  return text.str();
}

TEST(UsbFaultTest, RepliesHeldPastTheirBoundEndTheDevice) {
  // The reply bound the test installs for ordinary requests; it is 0.3 s in the lines.
  constexpr auto kBound = 300ms;
  // Added to a wait's own timeout: WAIT_DONE of 50 ms is bounded at 250 ms.
  constexpr auto kWaitMargin = 200ms;
  // Long enough that only the bound can end the operation within the 10 s of getBounded.
  constexpr auto kHeld = 30s;
  const auto post = [](Context& c) { return status(c.device.postInfer({kCore0})); };
  // Leaves a posted run on core 0 so that waitCore has something to wait for.
  const auto running = [](Context& c) {
    lockCore0(c);
    ASSERT_EQ(c.device.postInfer({kCore0}), StatusCode::OK);
  };
  const auto nothing = [](Context&) {};
  const std::vector<HeldReplyRow> rows = {
      {"WAIT_DONE of 50 ms", usb_sim::deviceRequest(8), kHeld, running,
       [](Context& c) { return int64_t{c.device.waitCore(kCore0, 50'000'000, 0)}; }, 0, "waitCore", "IOC_WAIT_DONE",
       50ms + kWaitMargin},
      {"WRITE_CMA", usb_sim::deviceRequest(4), kHeld, nothing, writeBlock, kAllBitsSet, "writeMemoryBuffer",
       "IOC_WRITE_CMA", kBound},
      {"READ_CMA", usb_sim::deviceRequest(5), kHeld, nothing, readBlock, kAllBitsSet, "readMemoryBuffer",
       "IOC_READ_CMA", kBound},
      {"slot request of an on-chip write", usb_sim::kSlotRequest, kHeld, nothing, writeOnChip, kAllBitsSet,
       "writeMemoryBuffer", "IOC_GET_SLOT_INDEX", kBound},
      {"ALLOC_CMA", usb_sim::deviceRequest(2), kHeld, nothing, allocate,
       status(StatusCode::Driver_FailedToAllocateModelMemory), "allocateModelMemory", "IOC_ALLOC_CMA", kBound},
      {"FREE_CMA", usb_sim::deviceRequest(3), kHeld, nothing,
       [](Context& c) { return status(c.device.freeModelMemory(c.block)); },
       status(StatusCode::Driver_FailedToFreeModelMemory), "freeModelMemory", "IOC_FREE_CMA", kBound},
      {"POST_INFER", usb_sim::deviceRequest(7), kHeld, lockCore0, post, status(StatusCode::Driver_FailedToPostInfer),
       "postInfer", "IOC_POST_INFER", kBound},
      {"UNLOCK_CORE", usb_sim::deviceRequest(13), kHeld, lockCore0,
       [](Context& c) { return status(c.device.unlockCore(kCore0, CoreMode::Single)); },
       status(StatusCode::Driver_FailedToUnlockCore), "unlockCore", "IOC_UNLOCK_CORE", kBound},
      {"DRIVER_INFO of another open", usb_sim::deviceRequest(19), kHeld, nothing,
       [](Context&) { return int64_t{QuendalDevice(0, true).client() != nullptr}; }, 0, "", "", kBound,
       [](const std::string& pipe) {
         // Another open of the same device fails on its own DRIVER_INFO, and the first device goes
         // on.
         return std::vector<std::string>{"Failed to get NPU driver info. (dev_no: 0): the USB host service's pipe '" +
                                         pipe + "' did not answer IOC_DRIVER_INFO within 0.3 s."};
       }},
      {"LOCK_CORE held past every bound still locks", usb_sim::deviceRequest(12), 3 * kBound, nothing,
       [](Context& c) {
         CoreId locked;
         return status(c.device.lockCore({kCore0}, &locked, CoreMode::Single, nullptr, nullptr));
       },
       status(StatusCode::OK), "", "", 3 * kBound, [](const std::string&) { return std::vector<std::string>{}; }},
  };
  for (const HeldReplyRow& row : rows) {
    SCOPED_TRACE(row.name);
    nq_test::UsbService service;
    auto device = usb_test::openDevice(0);
    ASSERT_NE(device->client(), nullptr);
    uint64_t block = 0;
    ASSERT_EQ(device->allocateModelMemory(8192, &block, 0), StatusCode::OK);
    Context context{service, *device, block};
    row.prepare(context);
    // Baseline taken before the delayed request; a device that goes on must end with exactly this
    // many idle handles.
    const size_t handles = device->client()->idleHandles();
    RequestKnobs knobs;
    knobs.delay = row.delay;
    service->setKnobs(row.held, knobs);
    // True when the row names a request, which means the device is expected to be lost.
    const bool ends = !row.request.empty();
    // For WRITE_CMA this reads "…did not answer IOC_WRITE_CMA within 0.3 s; open the device
    // again."
    const std::string lost = ": QUENDAL device usb0 is lost: its USB host service's pipe '" + devicePipe("usb0") +
                             "' did not answer " + row.request + " within " + seconds(row.atLeast) +
                             " s; open the device again.";
    const std::vector<std::string> lines =
        ends ? std::vector<std::string>{row.operationName + lost} : row.lines(devicePipe("usb0"));

    // Installed after prepare, so the row's setup runs without these short bounds. The object's
    // scope ends at the end of the loop body.
    nq_test::ScopedReplyBounds bounds({kBound.count(), kBound.count(), kWaitMargin.count()});
    {
      // Scoped to the operation alone; the second capture below starts fresh for the follow-up
      // call.
      nq_test::LogCapture log;
      const auto start = std::chrono::steady_clock::now();
      auto outcome = std::async(std::launch::async, [&] { return row.operation(context); });
      const int64_t result = usb_test::getBounded(outcome, 10s);
      const auto elapsed = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(log.messages(spdlog::level::err), lines);
      EXPECT_EQ(log.total(), lines.size());
      EXPECT_EQ(result, row.result);
      EXPECT_GE(elapsed, row.atLeast);
      EXPECT_LT(elapsed, row.atLeast + 2s);
    }
    // The connection that waited is closed, not given back: its reply may
    // still come. A device that ends drops the rest as well.
    EXPECT_EQ(device->client()->idleHandles(), ends ? 0u : handles);
    // Knobs are cleared before the follow-up call, so a device that goes on answers it normally.
    service->clearKnobs();
    service->clearRequests();
    nq_test::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    uint64_t more = 0;
    EXPECT_EQ(device->allocateModelMemory(4096, &more, 0),
              ends ? StatusCode::Driver_FailedToAllocateModelMemory : StatusCode::OK);
    // A lost device must refuse at once without asking the service, and a device that goes on must
    // answer quickly. Either way the call finishes under one bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
    EXPECT_EQ(log.messages(spdlog::level::err),
              ends ? std::vector<std::string>{"allocateModelMemory" + lost} : std::vector<std::string>{});
    // A lost device sends no ALLOC_CMA at all; a device that goes on sends exactly one.
    EXPECT_EQ(service->countRequests(usb_sim::deviceRequest(2)), ends ? 0u : 1u);
  }
}

}  // namespace
}  // namespace vantorel
