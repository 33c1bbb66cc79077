// Faults of the card: requests that never complete, fail or come back short,
// memory placed elsewhere, a card reset and an unplugged card. Each ends in
// the operation's failure result within 2 s, with exactly its lines, and
// leaves mappings, allocations, locks and pending requests as they were.
#include <future>
#include <thread>

#include "nq_test/pcie_test_util.h"

namespace vantorel::pcie_test {
namespace {

using platform::CardKnobs;
using platform::CardRequest;

// Handed to RequestLimit, which is held across every row of the fault table.
constexpr auto kLimit = std::chrono::milliseconds(100);
constexpr double kBoundMs = 2000;

// What one row works on: the device it owns, the card it reaches, and the DMA buffer or model
// address a prepare step leaves for the act step.
struct Context {
  std::unique_ptr<OrvixDevice> device;
  platform::EmulatedPcieCard& card;
  uint8_t* buffer = nullptr;
  uint64_t address = 0;
};

// Every operation's result becomes a string, so one table can hold statuses, byte counts and
// booleans alike.
std::string text(StatusCode status) { return statusCodeToString(status); }

// An ASSERT inside a void helper returns only from the helper, and gtest still marks the test
// failed.
void withBuffer(Context& c) {
  void* buffer = nullptr;
  ASSERT_EQ(c.device->allocateHostMemory(&buffer, 4096), StatusCode::OK);
  c.buffer = static_cast<uint8_t*>(buffer);
}

// Locks core 0 in single mode, so unlock and post have a grant to act on.
void withLock(Context& c) { ASSERT_EQ(lockCore(*c.device, {kC0Core0}, CoreMode::Single).status, StatusCode::OK); }

// Locks core 0 and completes one run on it, so the faulted wait has a finished core to report.
void withDoneRun(Context& c) {
  withLock(c);
  ASSERT_EQ(c.device->postInfer({kC0Core0}), StatusCode::OK);
  ASSERT_TRUE(c.device->waitCore(kC0Core0, kSecondNs, 0));
}

// The block address goes into the context for freeModelMemory's act.
void withAllocation(Context& c) { ASSERT_EQ(c.device->allocateModelMemory(4096, &c.address, 0), StatusCode::OK); }

// Stdout text for a failed 4096-byte DMA buffer, with the size shown as 4KB.
const std::string kNoDmaBuffer =
    "*E: [SystemDriver] S/G DMA memory is not supported.\n\n"
    "*E: Sorry! No more linear physical heap memory : 4KB\n";

// One operation and the request kind that carries it.
struct Operation {
  std::string name;
  CardRequest kind;
  // Each value is tried as its own row, with the card's shortCount knob set to it for this request
  // kind.
  std::vector<uint64_t> shortCounts;
  // Optional, and it runs before the fault is set, so the preparation itself succeeds.
  std::function<void(Context&)> prepare;
  std::function<std::string(Context&)> act;
  // The expected return of act, as text.
  std::string result;
  std::string logged;  // the one error line starts with this; empty: nothing logged
  // The exact stdout expected while act runs; empty for most operations.
  std::string printed;
  bool waitsForever = false;  // a never-completing request keeps it waiting by design
};

const std::vector<Operation>& operations() {
  // Built once on first call and shared by every row.
  static const std::vector<Operation> ops = {
      {"verbose open", CardRequest::GetInfo, {0, 127}, [](Context& c) { c.device.reset(); },
       [](Context&) { return std::string(OrvixDevice(0).isOpen() ? "open" : "not open"); }, "not open", "", ""},
      {"allocateHostMemory", CardRequest::DmaMap, {23}, {},
       [](Context& c) {
         void* buffer = nullptr;
         return text(c.device->allocateHostMemory(&buffer, 4096));
       },
       "Driver_FailedToAllocateHostMemory", "allocateHostMemory: no DMA buffer of 4096 bytes", kNoDmaBuffer},
      {"freeHostMemory", CardRequest::DmaUnmap, {23}, withBuffer,
       [](Context& c) { return text(c.device->freeHostMemory(c.buffer)); }, "Driver_FailedToFreeHostMemory",
       "freeHostMemory: the driver did not unmap the DMA buffer", ""},
      {"writeRegister", CardRequest::RegisterWrite, {3}, {},
       [](Context& c) { return std::to_string(c.device->writeRegister(0x6f0040, 1)); }, "0",
       "writeRegister: writing 0x1 to register 0x6f0040 failed", ""},
      {"readRegister", CardRequest::RegisterRead, {3}, {},
       [](Context& c) { return std::to_string(c.device->readRegister(0x6f0040)); }, "0",
       "readRegister: reading register 0x6f0040 failed", ""},
      {"small write", CardRequest::SmallWrite, {15}, withBuffer,
       [](Context& c) { return std::to_string(c.device->writeMemoryBuffer(0x100000000, 0, 16, c.buffer)); }, "0",
       "writeMemoryBuffer: the driver did not move 16 bytes at device address 0x100000000", ""},
      {"writeMemoryBuffer", CardRequest::DmaTransfer, {4095}, withBuffer,
       [](Context& c) { return std::to_string(c.device->writeMemoryBuffer(kDdr, 0, 4096, c.buffer)); }, "0",
       "writeMemoryBuffer: the driver did not move 4096 bytes at device address 0x800000000", ""},
      {"readMemoryBuffer", CardRequest::DmaTransfer, {4095}, withBuffer,
       [](Context& c) { return std::to_string(c.device->readMemoryBuffer(kDdr, 0, 4096, c.buffer)); }, "0",
       "readMemoryBuffer: the driver did not move 4096 bytes at device address 0x800000000", ""},
      {"lockCore", CardRequest::Lock, {39}, {},
       [](Context& c) { return text(lockCore(*c.device, {kC0Core0}, CoreMode::Single).status); },
       "Driver_FailedToLockCore", "lockCore: cores [0x10001] in mode 0 were not locked", "", true},
      {"unlockCore", CardRequest::Unlock, {39}, withLock,
       [](Context& c) { return text(c.device->unlockCore(kC0Core0, CoreMode::Single)); }, "Driver_FailedToUnlockCore",
       "unlockCore: core 0x10001 in mode 0 was not unlocked", ""},
      {"postInfer", CardRequest::Post, {39}, withLock,
       [](Context& c) { return text(c.device->postInfer({kC0Core0})); }, "Driver_FailedToPostInfer",
       "postInfer: cores [0x10001] were not started", ""},
      {"postInferWithStart", CardRequest::Post, {39}, withLock,
       [](Context& c) { return text(c.device->postInferWithStart({kC0Core0}, 5)); }, "Driver_FailedToPostInfer",
       "postInferWithStart: cores [0x10001] were not started", ""},
      {"waitCore", CardRequest::Wait, {39}, withDoneRun,
       [](Context& c) { return std::string(c.device->waitCore(kC0Core0, 250'000'000, 0) ? "true" : "false"); },
       "false", "", ""},
      {"allocateModelMemory", CardRequest::Alloc, {31}, {},
       [](Context& c) {
         uint64_t address = 0;
         return text(c.device->allocateModelMemory(4096, &address, 0));
       },
       "BadAlloc", "allocateModelMemory: the driver allocated no 4096 bytes at 0x0", ""},
      {"freeModelMemory", CardRequest::Free, {31}, withAllocation,
       [](Context& c) { return text(c.device->freeModelMemory(c.address)); }, "Driver_FailedToFreeModelMemory",
       "freeModelMemory: the driver did not free 0x800000000; it stays allocated", ""},
  };
  return ops;
}

// Card-side resources sampled before and after a fault; the defaulted == compares all four.
struct Counts {
  size_t mappings;
  size_t allocations;
  size_t grants;
  size_t pending;
  bool operator==(const Counts&) const = default;
};

Counts countsOf(const platform::EmulatedPcieCard& card) {
  return {card.mappings(), card.allocations(), card.grants().size(), card.pendingRequests()};
}

// Each row plugs a fresh card and opens a fresh device, so one fault cannot leak into the next
// row. The snapshot is taken after prepare and before the knobs are set, so only the faulted act
// is measured against it.
void runRow(const Operation& op, const std::string& fault, const CardKnobs& knobs) {
  SCOPED_TRACE(op.name + ", " + fault);
  auto card = platform::plug(0);
  ASSERT_TRUE(card);
  Context context{openQuietly(0), *card};
  ASSERT_NE(context.device, nullptr);
  if (op.prepare) op.prepare(context);
  const Counts before = countsOf(*card);
  // The knobs apply to this request kind only.
  card->setKnobs(op.kind, knobs);

  nq_test::LogCapture log;
  StdoutCapture out;
  const int64_t start = platform::monotonicNowNs();
  EXPECT_EQ(op.act(context), op.result);
  // Only act's duration is timed; setup and teardown are excluded.
  const double took = elapsedMs(start);
  EXPECT_EQ(out.take(), op.printed);
  EXPECT_LT(took, kBoundMs);
  // A never-completing wait must not give up at once: it takes at least 390 ms.
  if (knobs.neverComplete && op.kind == CardRequest::Wait) {
    EXPECT_GE(took, 390.0);
  }
  EXPECT_EQ(log.warnings(), 0u);
  if (op.logged.empty()) {
    EXPECT_EQ(log.errors(), 0u);
  } else {
    const auto errors = log.messages(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    // rfind from position 0 matches only at the start, so logged must be a prefix of the line.
    EXPECT_EQ(errors[0].rfind(op.logged, 0), 0u) << errors[0];
  }
  EXPECT_TRUE(countsOf(*card) == before);
  // Knobs are cleared and teardown output is discarded before the device is destroyed, so teardown
  // requests succeed and print nothing into the checks.
  card->clearKnobs();
  StdoutCapture discard;
  context.device.reset();
}

TEST(PcieFaultTest, EveryRequestThatFailsComesBackShortOrNeverCompletes) {
  // The limit is held across every row below.
  RequestLimit limit(kLimit);
  for (const Operation& op : operations()) {
    // Every operation gets a failing row, one row per short count, and a never-completing row
    // unless it waits forever by design.
    runRow(op, "fails", {.fail = true});
    for (uint64_t count : op.shortCounts) runRow(op, "short by " + std::to_string(count), {.shortCount = count});
    if (!op.waitsForever) runRow(op, "never completes", {.neverComplete = true});
  }
}

TEST(PcieFaultTest, ARequestThatOutlastsItsCallerIsNoLongerTouched) {
  // The run ends after the wait gave up: its completion must not reach the
  // abandoned request's bytes.
  auto card = platform::plug(0, {.runLatency = std::chrono::milliseconds(300)});
  auto device = openQuietly(0);
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(lockCore(*device, {kC0Core0}, CoreMode::Single).status, StatusCode::OK);
  ASSERT_EQ(device->postInfer({kC0Core0}), StatusCode::OK);
  // A 1 ns wait against a 300 ms run fails, and right after it the card must hold no pending
  // request for the abandoned wait.
  EXPECT_FALSE(device->waitCore(kC0Core0, 1, 0));
  EXPECT_EQ(card->pendingRequests(), 0u);
  // A fresh wait of up to a second still sees the run finish.
  EXPECT_TRUE(device->waitCore(kC0Core0, kSecondNs, 0));
  EXPECT_EQ(card->pendingRequests(), 0u);
}

TEST(PcieFaultTest, MemoryPlacedElsewhereIsGivenBack) {
  const struct {
    platform::AllocPlacement placement;
    uint64_t wanted;
    std::string logged;
  } cases[] = {
      {platform::AllocPlacement::Elsewhere, 0x900000000,
       "allocateModelMemory: the driver placed 4096 bytes at 0x800000000 instead of 0x900000000 (0: any address); "
       "the block was freed"},
      {platform::AllocPlacement::AtZero, 0,
       "allocateModelMemory: the driver placed 4096 bytes at 0x0 instead of 0x0 (0: any address); the block was freed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    auto card = platform::plug(0);
    auto device = openQuietly(0);
    ASSERT_NE(device, nullptr);
    // Elsewhere puts the block at kDdr instead of the wanted 0x900000000, and AtZero returns
    // address 0 although any address was asked for. Both must end in BadAlloc, with the block
    // freed and address left 0.
    card->setAllocPlacement(c.placement);
    nq_test::LogCapture log;
    uint64_t address = 0;
    EXPECT_EQ(device->allocateModelMemory(4096, &address, c.wanted), StatusCode::BadAlloc);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{c.logged});
    EXPECT_EQ(card->allocations(), 0u);
  }
}

TEST(PcieFaultTest, ACardResetForgetsLocksAndTheirSequences) {
  auto card = platform::plug(0);
  auto device = openQuietly(0);
  ASSERT_NE(device, nullptr);
  const auto first = lockCore(*device, {kC0Core0}, CoreMode::Single);
  ASSERT_EQ(first.status, StatusCode::OK);
  ASSERT_EQ(device->unlockCore(first.core, CoreMode::Single), StatusCode::OK);
  const auto second = lockCore(*device, {kC0Core0}, CoreMode::Single);
  ASSERT_EQ(second.status, StatusCode::OK);
  ASSERT_EQ(second.previous, first.sequence);
  // dropLocks clears every grant at the card, as a reset would, while the device still acts as if
  // it holds core 0.
  card->dropLocks();
  EXPECT_TRUE(card->grants().empty());

  nq_test::LogCapture log;
  // Both requests on the dropped lock are refused, and each counts as one card violation.
  EXPECT_EQ(device->postInfer({kC0Core0}), StatusCode::Driver_FailedToPostInfer);
  EXPECT_EQ(device->unlockCore(kC0Core0, CoreMode::Single), StatusCode::Driver_FailedToUnlockCore);
  EXPECT_EQ(log.messages(spdlog::level::err),
            (std::vector<std::string>{"postInfer: cores [0x10001] were not started: the driver refused it",
                                      "unlockCore: core 0x10001 in mode 0 was not unlocked: the driver refused it"}));
  EXPECT_EQ(card->violations(), 2u);
  const auto afterReset = lockCore(*device, {kC0Core0}, CoreMode::Single);
  ASSERT_EQ(afterReset.status, StatusCode::OK);
  // After the reset previous is 0, yet the sequence keeps counting on from second's.
  EXPECT_EQ(afterReset.previous, 0u);
  EXPECT_EQ(afterReset.sequence, second.sequence + 1);
}

TEST(PcieFaultTest, UnpluggingFailsTheWaitAndTheLockPending) {
  auto card = platform::plug(0);
  auto device = openQuietly(0);
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(lockCore(*device, {kC0Core0}, CoreMode::Single).status, StatusCode::OK);

  nq_test::LogCapture log;
  // Core 1 never ran, so this wait would block for up to 10 s, and the lock waits on core 0, still
  // held above.
  auto waiting = std::async(std::launch::async, [&] { return device->waitCore(kC0Core1, 10 * kSecondNs, 0); });
  auto locking =
      std::async(std::launch::async, [&] { return lockCore(*device, {kC0Core0}, CoreMode::Single).status; });
  // Polls for up to about 5 s until both requests reach the card before unplugging.
  for (int i = 0; i < 5000 && card->pendingRequests() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(card->pendingRequests(), 2u);

  const int64_t start = platform::monotonicNowNs();
  // Both waiters must return within 2 s; only the lock logs, while the wait fails silently.
  card->unplug();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  ASSERT_EQ(locking.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_LT(elapsedMs(start), kBoundMs);
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(locking.get(), StatusCode::Driver_FailedToLockCore);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"lockCore: cores [0x10001] in mode 0 were not locked: the request failed"});
  EXPECT_EQ(card->pendingRequests(), 0u);
}

}  // namespace
}  // namespace vantorel::pcie_test
