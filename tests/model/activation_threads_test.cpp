// Threads on the activation slots and on one NPU op description. No sleeps:
// ordering is shown with latches and flags set before the step they guard.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "model/activation_manager.h"
#include "opdesc_fixture.h"

namespace opdesc_test {
namespace {

// A manager with `slots` slots: a relocatable multi-activation model of one bundle.
std::unique_ptr<ActivationManager> managerWith(int32_t slots) {
  // Runs the activation slots and a built NPU op description from several threads at once.
  // managerWith gives a one-bundle relocatable model with the asked number of slots. The tests
  // check that a slot is never held twice, that acquire waits for a release, that close frees
  // every waiter with -1, and that guards shared through shared_ptr give each slot back exactly
  // once whichever way a task ends. Latches line the threads up at the start, so the contention
  // happens without sleeps. The last test compares concurrent const reads of one description
  // against a result computed before the threads start.
  writer::BundleSpec spec = minimalSpec();
  zft::RelocationInfo record;
  // One input block of kind 1 and one output block of kind 2, each 0x1000 bytes, which gives a
  // stride of 0x1000 per slot.
  record.blocks[0x800000000] = zft::RelocationBlock{0x800000000, 0x1000, 1};
  record.blocks[0x800001000] = zft::RelocationBlock{0x800001000, 0x1000, 2};
  spec.relocation_info = {record};
  zft::RmemId mode;
  mode.type = 16;
  spec.rmem_ids = {mode};
  zft::ZFT file;
  file.setBundles({nq_test::makeBundle(spec)});
  auto manager = std::make_unique<ActivationManager>();
  // EXPECT rather than ASSERT, because ASSERT cannot return from a function that returns a value;
  // a failed setup still reports.
  EXPECT_EQ(manager->initialize(file, true, slots, hardware()), StatusCode::OK);
  EXPECT_EQ(manager->getNumSlots(), slots);
  return manager;
}

TEST(ActivationThreads, EightThreadsCyclingThreeSlotsNeverShareOne) {
  const auto manager = managerWith(3);
  // One counter per slot of how many threads claim it at that moment.
  std::array<std::atomic<int>, 3> holders{};
  std::atomic<int> overlaps{0};
  std::latch start(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 2000; ++i) {
        const int32_t slot = manager->acquire();
        // A slot outside 0 to 2 adds 1000 and ends the thread, so it cannot be mistaken for a few
        // overlaps.
        if (slot < 0 || slot > 2) {
          overlaps.fetch_add(1000);
          return;
        }
        // fetch_add returns the old count: a nonzero value means another thread held the same slot
        // when this one got it.
        if (holders[slot].fetch_add(1) != 0) overlaps.fetch_add(1);
        holders[slot].fetch_sub(1);
        manager->release(slot);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(manager->slotsInUse(), 0);
}

TEST(ActivationThreads, ASecondAcquireWaitsForTheRelease) {
  const auto manager = managerWith(1);
  // The main thread takes the only slot, so the waiter's acquire cannot return until it is
  // released.
  ASSERT_EQ(manager->acquire(), 0);
  std::atomic<bool> releasing{false};
  std::atomic<bool> returnedEarly{false};
  std::atomic<int32_t> second{-2};
  std::latch started(1);
  std::thread waiter([&] {
    // The count-down comes before acquire, so the waiter may not be blocked yet when the main
    // thread goes on. The test only shows that acquire did not return before the release began.
    started.count_down();
    const int32_t slot = manager->acquire();
    // The only slot is held until the main thread starts to release it.
    if (!releasing.load()) returnedEarly = true;
    second = slot;
  });
  started.wait();
  // The flag is set before release, so a waiter that sees it false has returned without the slot
  // being given back.
  releasing = true;
  manager->release(0);
  waiter.join();
  EXPECT_FALSE(returnedEarly.load());
  EXPECT_EQ(second.load(), 0);
  // The waiter received slot 0, and the main thread gives it back on the waiter's behalf.
  manager->release(0);
}

TEST(ActivationThreads, CloseFreesEveryWaiterWithMinusOne) {
  const auto manager = managerWith(2);
  ASSERT_EQ(manager->acquire(), 0);
  ASSERT_EQ(manager->acquire(), 1);
  // Both slots are held, so all four waiters must wait in acquire.
  std::latch started(4);
  std::vector<std::thread> waiters;
  std::array<std::atomic<int32_t>, 4> results{};
  for (size_t t = 0; t < 4; ++t) {
    waiters.emplace_back([&, t] {
      started.count_down();
      results[t] = manager->acquire();
    });
  }
  started.wait();
  // A waiter that reaches acquire only after close still gets -1, because later calls return -1 as
  // well.
  manager->close();
  for (std::thread& waiter : waiters) waiter.join();
  for (const auto& result : results) EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(manager->acquire(), -1) << "later calls too";
  // Slots lent before the close still come back.
  manager->release(0);
  manager->release(1);
  EXPECT_EQ(manager->slotsInUse(), 0);
  manager->reopen();
  EXPECT_EQ(manager->acquire(), 0);
  manager->release(0);
}

// One task of a scripted run: it holds a share of a slot and ends by one of
// several paths, each of which must give the slot back exactly once.
enum class Ending { Completes, FailsEarly, Throws, HandedOn, SharedWithNext };

// lease is taken by value, so each call holds its own reference. Completes drops it on return,
// FailsEarly drops it at once, Throws drops it while unwinding, and the two hand-on endings move
// it into `later`.
void runTask(std::shared_ptr<ActivationSlotGuard> lease, Ending ending, std::vector<std::shared_ptr<ActivationSlotGuard>>& later) {
  switch (ending) {
    case Ending::Completes:
      return;
    case Ending::FailsEarly:
      lease.reset();
      return;
    case Ending::Throws:
      throw std::runtime_error("task failed");
    case Ending::HandedOn:
    case Ending::SharedWithNext:
      later.push_back(std::move(lease));
      return;
  }
}

TEST(ActivationThreads, GuardsDroppedOnEveryPathGiveEverySlotBack) {
  const auto manager = managerWith(3);
  std::latch start(6);
  std::vector<std::thread> threads;
  std::atomic<int> negative{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 300; ++i) {
        std::vector<std::shared_ptr<ActivationSlotGuard>> later;
        // A request of two tasks sharing one slot, the way a task path leases it.
        auto lease = std::make_shared<ActivationSlotGuard>(manager->acquireSlot());
        if (!lease->holdsSlot()) negative.fetch_add(1);
        // (i + t) % 5 walks through all five endings, with each thread starting at a different
        // one.
        const Ending ending = static_cast<Ending>((i + t) % 5);
        try {
          runTask(lease, ending, later);
          // The second task reuses the lease. After a throw it never runs, and for SharedWithNext
          // it simply completes. The slot is released only when the last reference, possibly in
          // `later`, is dropped.
          runTask(lease, ending == Ending::SharedWithNext ? Ending::Completes : ending, later);
        } catch (const std::runtime_error&) {
        }
        lease.reset();
        later.clear();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(negative.load(), 0);
  EXPECT_EQ(manager->slotsInUse(), 0);
  // All three slots are free again and are lent lowest first.
  EXPECT_EQ(manager->acquire(), 0);
  EXPECT_EQ(manager->acquire(), 1);
  EXPECT_EQ(manager->acquire(), 2);
}

TEST(ActivationThreads, EightThreadsReadOneDescription) {
  writer::BundleSpec spec = minimalSpec();
  zft::SequenceLength record;
  record.type = 0;
  record.max_sequence_length = 8;
  record.inputs[0] = {axisOf(0)};
  record.outputs[0] = {axisOf(0)};
  record.sequence_rmem_indexes = {0};
  spec.sequence_lengths = {record};
  spec.inputs[0].sequence_index_height = spec.outputs[0].sequence_index_height = 0;
  spec.inputs[0].sequence_limit = 8;
  zft::RmemId length;
  length.type = 1;
  spec.rmem_ids = {length};
  // One bundle with a sequence-length record of maximum 8 on input and output axis 0, selected by
  // rmem type 1.
  const Built built = build(spec);
  ASSERT_EQ(built.status, StatusCode::OK);
  const NPUOpDesc& desc = *built.desc;
  const CoreId core{Cluster::Cluster0, Core::Core0};

  StatusCode status = StatusCode::InternalError;
  // The reference results are computed once on the main thread, before any worker reads the
  // description.
  const InferInfo expected = desc.acquireInferInfo({{2, 32, 4, 3}}, false, std::vector<BatchParam>{{3, 0, 0}, {5, 0, 1}}, status);
  ASSERT_EQ(status, StatusCode::OK);
  CoreAddressTables expectedTables;
  ASSERT_EQ(desc.getCoreAddressTables(CoreMode::Single, {core}, {core}, core, expectedTables), StatusCode::OK);

  std::latch start(8);
  std::atomic<int> differences{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Every thread repeats the same three const queries and counts any status or result that
    // differs from the reference.
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 200; ++i) {
        StatusCode s = StatusCode::InternalError;
        const InferInfo info = desc.acquireInferInfo({{2, 32, 4, 3}}, false, std::vector<BatchParam>{{3, 0, 0}, {5, 0, 1}}, s);
        if (s != StatusCode::OK || !(info == expected)) differences.fetch_add(1);
        CoreAddressTables tables;
        if (desc.getCoreAddressTables(CoreMode::Single, {core}, {core}, core, tables) != StatusCode::OK ||
            tables.inputAddresses != expectedTables.inputAddresses) {
          differences.fetch_add(1);
        }
        std::vector<std::vector<int64_t>> shapes, batched;
        if (desc.calcUserOutputShapes(2, MemoryFormat::HWC, info.outputSeqlens, shapes, batched) != StatusCode::OK ||
            batched != std::vector<std::vector<int64_t>>{{2, 32, 4, 3}}) {
          differences.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(differences.load(), 0);
}

}  // namespace
}  // namespace opdesc_test
