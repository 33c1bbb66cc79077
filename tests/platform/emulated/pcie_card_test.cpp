// The emulated card through the platform's device files: opens, lock order,
// clean-up when a file closes, violations, placement, memory and knobs.
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "nq_test/allocation_failure.h"
#include "nq_test/pcie_test_util.h"

namespace vantorel::pcie_test {
namespace {

using platform::DeviceFile;
using platform::IoOutcome;
using platform::IoRequest;
using platform::PCIeRunRequest;
using platform::ShareMode;

// Views a record's own bytes as a read-only span, so one fixed-layout request struct can serve as
// both the input and the output buffer of a submit; this only makes sense for plain structs whose
// bytes are the whole of their value.
template <typename Record>
std::span<const uint8_t> bytesOf(const Record& record) {
  return {reinterpret_cast<const uint8_t*>(&record), sizeof(Record)};
}

// Copies the first sizeof(Record) bytes of a request's output back into a record; memcpy instead
// of a pointer cast sidesteps alignment and aliasing. The result only means something once the
// request has completed and its output holds a reply of that type.
template <typename Record>
Record replyOf(IoRequest& request) {
  Record record;
  std::memcpy(&record, request.output().data(), sizeof(Record));
  return record;
}

// A nonzero error fails the test but the file, possibly null, is still returned, so each caller
// decides whether to assert on it.
std::unique_ptr<DeviceFile> openFile(ShareMode mode, int pathNumber = 0) {
  int error = 0;
  auto file = DeviceFile::open(platform::pcieDevicePath(pathNumber), mode, error);
  EXPECT_EQ(error, 0);
  return file;
}

// The same record is passed as input and as output, so the card's reply lands in the request's
// output buffer where replyOf reads it; mode fills modeOrStart, which the lock tests use to choose
// single or cluster locking.
std::shared_ptr<IoRequest> sendRun(DeviceFile& file, platform::RunCommand command, uint8_t mask0, uint8_t mask1,
                                   uint32_t mode = 0) {
  PCIeRunRequest request;
  request.command = static_cast<uint32_t>(command);
  request.masks[0] = mask0;
  request.masks[1] = mask1;
  request.modeOrStart = mode;
  return file.submit(platform::IOCTL_PCIE_RUN, bytesOf(request), bytesOf(request));
}

// True only when the request itself finished Ok and the reply's command word carries
// kRunSucceeded; a pending, failed or aborted request, or a command the card refused, all give
// false.
bool succeeded(IoRequest& request) {
  return request.outcome() == IoOutcome::Ok && (replyOf<PCIeRunRequest>(request).command & platform::kRunSucceeded);
}

// Allocation and freeing share one record of address and size; the control code alone picks which
// is done.
std::shared_ptr<IoRequest> sendMemory(DeviceFile& file, uint32_t code, uint64_t address, uint64_t size) {
  platform::PCIeDeviceMemoryRequest request;
  request.address = address;
  request.size = size;
  return file.submit(code, bytesOf(request), bytesOf(request));
}

// A wanted address of 0 leaves placement to the card. A reply result of 0 is turned into address
// 0, so every test below reads 0 as refusal.
uint64_t allocate(DeviceFile& file, uint64_t size, uint64_t wanted = 0) {
  auto request = sendMemory(file, platform::IOCTL_PCIE_ALLOC_DEVICE_MEMORY, wanted, size);
  EXPECT_EQ(request->outcome(), IoOutcome::Ok);
  const auto reply = replyOf<platform::PCIeDeviceMemoryRequest>(*request);
  return reply.result == 0 ? 0 : reply.address;
}

TEST(PcieCardTest, SharedOpensNeverConflictExclusiveOpensExcludeEachOther) {
  auto card = platform::plug(0);
  auto shared1 = openFile(ShareMode::Shared);
  auto exclusive = openFile(ShareMode::Exclusive);
  auto shared2 = openFile(ShareMode::Shared);
  ASSERT_TRUE(shared1 && exclusive && shared2);
  int error = 0;
  // With a shared and an exclusive file open, a second exclusive open fails with EBUSY; once the
  // exclusive file closes, an exclusive open succeeds although two shared files stay open.
  EXPECT_EQ(DeviceFile::open(card->path(), ShareMode::Exclusive, error), nullptr);
  EXPECT_EQ(error, EBUSY);
  exclusive.reset();
  EXPECT_NE(openFile(ShareMode::Exclusive), nullptr);
  // A path number with no card plugged fails with ENOENT.
  EXPECT_EQ(DeviceFile::open(platform::pcieDevicePath(7), ShareMode::Shared, error), nullptr);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(platform::errorText(ENOENT), "No such file or directory");

  // After unplugging, the path no longer opens, a file opened earlier gets Failed rather than
  // Pending for a new lock, and card(0) finds nothing.
  card->unplug();
  EXPECT_EQ(DeviceFile::open(platform::pcieDevicePath(0), ShareMode::Shared, error), nullptr);
  EXPECT_EQ(error, ENOENT);
  auto request = sendRun(*shared1, platform::RunCommand::Lock, 1, 0);
  EXPECT_EQ(request->outcome(), IoOutcome::Failed);
  EXPECT_EQ(platform::card(0), nullptr);
}

TEST(PcieCardTest, LocksAreGrantedInArrivalOrderWithThePreviousGrantOfTheCore) {
  auto card = platform::plug(0);
  auto a = openFile(ShareMode::Shared);
  auto b = openFile(ShareMode::Shared);
  auto c = openFile(ShareMode::Shared);
  // The first lock of the core is granted at once; the next two, from other files, stay pending in
  // the order sent.
  auto first = sendRun(*a, platform::RunCommand::Lock, 0x01, 0);
  ASSERT_TRUE(succeeded(*first));
  auto second = sendRun(*b, platform::RunCommand::Lock, 0x01, 0);
  auto third = sendRun(*c, platform::RunCommand::Lock, 0x01, 0);
  EXPECT_EQ(second->outcome(), IoOutcome::Pending);
  EXPECT_EQ(third->outcome(), IoOutcome::Pending);

  ASSERT_TRUE(succeeded(*sendRun(*a, platform::RunCommand::Unlock, 0x01, 0)));
  ASSERT_TRUE(succeeded(*second));
  EXPECT_EQ(third->outcome(), IoOutcome::Pending);
  // Each unlock grants the core to the oldest waiter only, and the new grant's word24 repeats the
  // word16 of the grant before it, chaining the grants in order.
  EXPECT_EQ(replyOf<PCIeRunRequest>(*second).word24, replyOf<PCIeRunRequest>(*first).word16);
  ASSERT_TRUE(succeeded(*sendRun(*b, platform::RunCommand::Unlock, 0x01, 0)));
  ASSERT_TRUE(succeeded(*third));
  EXPECT_EQ(replyOf<PCIeRunRequest>(*third).word24, replyOf<PCIeRunRequest>(*second).word16);
  ASSERT_TRUE(succeeded(*sendRun(*c, platform::RunCommand::Unlock, 0x01, 0)));

  // A cluster grant covers its cores: the next single grant reports it as the one before.
  auto group = sendRun(*a, platform::RunCommand::Lock, 0x10, 0, platform::kLockCluster);
  // The cluster lock's reply widens masks[0] to the full cluster mask and reports 0 in word24.
  ASSERT_TRUE(succeeded(*group));
  EXPECT_EQ(replyOf<PCIeRunRequest>(*group).masks[0], platform::kFullClusterMask);
  EXPECT_EQ(replyOf<PCIeRunRequest>(*group).word24, 0u);
  ASSERT_TRUE(succeeded(*sendRun(*a, platform::RunCommand::Unlock, 0x1f, 0, platform::kLockCluster)));
  auto single = sendRun(*a, platform::RunCommand::Lock, 0x01, 0);
  ASSERT_TRUE(succeeded(*single));
  // A single-core lock taken after the cluster grant names that grant's word16 as its predecessor,
  // so a cluster grant counts as the previous grant of each core it covered.
  EXPECT_EQ(replyOf<PCIeRunRequest>(*single).word24, replyOf<PCIeRunRequest>(*group).word16);

  // Nothing to grant: refused rather than waiting for ever.
  EXPECT_FALSE(succeeded(*sendRun(*a, platform::RunCommand::Lock, 0x10, 0, platform::kLockSingle)));
  // An unknown lock mode is refused too; neither refusal counts as a violation, as the next line
  // checks.
  EXPECT_FALSE(succeeded(*sendRun(*a, platform::RunCommand::Lock, 0x01, 0, 5)));
  EXPECT_EQ(card->violations(), 0u);
}

TEST(PcieCardTest, ClosingAFileReleasesWhatItHeld) {
  auto card = platform::plug(0);
  auto holder = openFile(ShareMode::Shared);
  auto other = openFile(ShareMode::Shared);
  std::vector<uint8_t> host(256);
  platform::PCIeDmaMapping mapping;
  mapping.hostAddress = reinterpret_cast<uint64_t>(host.data());
  mapping.length = 256;
  ASSERT_EQ(holder->submit(platform::IOCTL_PCIE_DMA_MAP, bytesOf(mapping), bytesOf(mapping))->outcome(),
            IoOutcome::Ok);
  ASSERT_NE(allocate(*holder, 4096), 0u);
  // The holder keeps a DMA mapping, an allocation, a cluster lock that makes the other file's lock
  // wait, and a parked Wait, all for the close to undo.
  ASSERT_TRUE(succeeded(*sendRun(*holder, platform::RunCommand::Lock, 0, 0x1f, platform::kLockCluster)));
  auto waiting = sendRun(*other, platform::RunCommand::Lock, 0, 0x04);
  EXPECT_EQ(waiting->outcome(), IoOutcome::Pending);
  auto parked = sendRun(*holder, platform::RunCommand::Wait, 0x01, 0);
  EXPECT_EQ(parked->outcome(), IoOutcome::Pending);

  // Closing aborts the parked wait, hands the lock to the waiter, frees the mapping and memory,
  // and leaves only the waiter's grant and one open file.
  holder.reset();
  EXPECT_EQ(parked->outcome(), IoOutcome::Aborted);
  EXPECT_TRUE(succeeded(*waiting));
  EXPECT_EQ(card->mappings(), 0u);
  EXPECT_EQ(card->allocations(), 0u);
  EXPECT_EQ(card->grants().size(), 1u);
  EXPECT_EQ(card->openFiles(), 1u);
}

TEST(PcieCardTest, ViolationsAreCounted) {
  // A five-second run latency keeps the posted run going, so the second Post meets a run still in
  // progress.
  auto card = platform::plug(0, {.runLatency = std::chrono::seconds(5)});
  auto file = openFile(ShareMode::Shared);
  std::vector<uint8_t> host(256);
  platform::PCIeDmaMapping mapping;
  mapping.hostAddress = reinterpret_cast<uint64_t>(host.data());
  mapping.length = 256;
  auto mapped = file->submit(platform::IOCTL_PCIE_DMA_MAP, bytesOf(mapping), bytesOf(mapping));
  const uint64_t handle = replyOf<platform::PCIeDmaMapping>(*mapped).handle;
  ASSERT_NE(handle, 0u);

  const auto transfer = [&](uint64_t mappingHandle, uint32_t offset, uint32_t length) {
    const platform::PCIeTransferRequest request{1, 0, mappingHandle, kDdr, offset, length};
    return file->submit(platform::IOCTL_PCIE_DMA_TRANSFER, bytesOf(request), {})->outcome();
  };
  EXPECT_EQ(transfer(handle, 0, 256), IoOutcome::Ok);
  EXPECT_EQ(transfer(handle + 1, 0, 16), IoOutcome::Failed);  // unknown handle
  // 128 plus 129 ends one byte past the 256 mapped bytes.
  EXPECT_EQ(transfer(handle, 128, 129), IoOutcome::Failed);   // past the mapped length
  EXPECT_FALSE(succeeded(*sendRun(*file, platform::RunCommand::Post, 0x01, 0)));    // not locked
  EXPECT_FALSE(succeeded(*sendRun(*file, platform::RunCommand::Unlock, 0x01, 0)));  // not held
  ASSERT_TRUE(succeeded(*sendRun(*file, platform::RunCommand::Lock, 0x01, 0)));
  ASSERT_TRUE(succeeded(*sendRun(*file, platform::RunCommand::Post, 0x01, 0)));
  EXPECT_FALSE(succeeded(*sendRun(*file, platform::RunCommand::Post, 0x01, 0)));  // still running
  // Five: the two bad transfers, the Post and Unlock without a lock, and the second Post.
  EXPECT_EQ(card->violations(), 5u);
}

TEST(PcieCardTest, AllocationsTakeTheFirstAlignedFitInsideTheMemory) {
  auto card = platform::plug(0, {.memorySize = 64 * 1024});
  auto file = openFile(ShareMode::Shared);
  const uint64_t a = allocate(*file, 100);
  const uint64_t b = allocate(*file, 100);
  // Each block starts on a 4096 boundary, so two 100-byte blocks land at kDdr and kDdr+4096.
  EXPECT_EQ(a, kDdr);
  EXPECT_EQ(b, kDdr + 4096);
  EXPECT_EQ(sendMemory(*file, platform::IOCTL_PCIE_FREE_DEVICE_MEMORY, a, 100)->outcome(), IoOutcome::Ok);
  EXPECT_EQ(allocate(*file, 4096), kDdr);
  // After freeing the first block, 4096 bytes fit at kDdr again; 4097 cannot fit below b at
  // kDdr+4096, so the next aligned start, kDdr+8192, is taken.
  EXPECT_EQ(allocate(*file, 4097), kDdr + 8192);

  const struct {
    uint64_t size;
    uint64_t wanted;
  } refused[] = {
      {16, kDdr + 4000},                 // overlaps the block at kDdr
      {16, kDdr - 4096},                 // below the memory
      {4096, kDdr + 64 * 1024 - 4095},   // past its end
      {0, 0},                            // nothing to place
      {64 * 1024, 0},                    // no room left
      {16, std::numeric_limits<uint64_t>::max() - 8},
  };
  // The last row asks near the top of the address space, where address plus size would wrap past
  // 64 bits.
  for (const auto& r : refused) EXPECT_EQ(allocate(*file, r.size, r.wanted), 0u) << r.size << " at " << r.wanted;
  // 60 KiB plus 16 bytes stays inside the 64 KiB memory and clears every earlier block.
  EXPECT_EQ(allocate(*file, 16, kDdr + 60 * 1024), kDdr + 60 * 1024);
  // Freeing needs the start of a block.
  EXPECT_EQ(sendMemory(*file, platform::IOCTL_PCIE_FREE_DEVICE_MEMORY, kDdr + 8, 0)->outcome(), IoOutcome::Failed);
  // Four blocks: b, the 4096 at kDdr, the 4097 at kDdr+8192 and the one at 60 KiB.
  EXPECT_EQ(card->allocations(), 4u);
}

TEST(PcieCardTest, DeviceMemoryIsSparseAndReadsZeroWhereUnwritten) {
  platform::CardMemory memory;
  std::vector<uint8_t> bytes(3 * platform::CardMemory::kPageBytes);
  // Reading memory never written yields zeros and creates no pages.
  memory.read(0x123456789, bytes.data(), bytes.size());
  EXPECT_EQ(bytes, std::vector<uint8_t>(bytes.size(), 0));
  EXPECT_EQ(memory.pages(), 0u);

  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  const uint64_t address = 5 * platform::CardMemory::kPageBytes - 3;
  memory.write(address, bytes.data(), bytes.size());
  // Three pages written from three bytes before page 5 touch pages 4 through 7: four pages.
  EXPECT_EQ(memory.pages(), 4u);
  std::vector<uint8_t> back(bytes.size() + 6);
  memory.read(address - 3, back.data(), back.size());
  EXPECT_EQ(std::vector<uint8_t>(back.begin() + 3, back.end() - 3), bytes);
  // Three bytes read on each side of the write come back zero.
  EXPECT_EQ(back[0] | back[1] | back[2] | back[back.size() - 1], 0);
}

TEST(PcieCardTest, DelayedRequestsCompleteLateOrNotAtAllWhenCancelled) {
  auto card = platform::plug(0);
  // Allocations on this card complete 50 ms after they are sent, so the request below is still
  // pending right after submit.
  card->setKnobs(platform::CardRequest::Alloc, {.delay = std::chrono::milliseconds(50)});
  auto file = openFile(ShareMode::Shared);
  const int64_t start = platform::monotonicNowNs();
  auto late = sendMemory(*file, platform::IOCTL_PCIE_ALLOC_DEVICE_MEMORY, 0, 4096);
  EXPECT_EQ(card->pendingRequests(), 1u);
  ASSERT_TRUE(late->waitFor(std::chrono::seconds(2)));
  EXPECT_GE(elapsedMs(start), 50.0);
  // A result of 1 is what allocate above takes as success.
  EXPECT_EQ(replyOf<platform::PCIeDeviceMemoryRequest>(*late).result, 1u);

  auto cancelled = sendMemory(*file, platform::IOCTL_PCIE_ALLOC_DEVICE_MEMORY, 0, 4096);
  file->cancel(cancelled);
  EXPECT_EQ(cancelled->outcome(), IoOutcome::Aborted);
  // Sleeping past the 50 ms delay shows the cancelled allocation never took effect later.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(card->allocations(), 1u);
  EXPECT_EQ(card->pendingRequests(), 0u);
}

// A driver that has started a run waits for it with requests it made
// beforehand: with no memory left to anyone, the waits still park, the run
// still ends and each wait hears of it, so no core is given back that runs.
TEST(PcieCardTest, WaitsForAPostedRunTakeNoMemory) {
  // The 100 ms run latency keeps the run going while the waits park.
  auto card = platform::plug(0, {.runLatency = std::chrono::milliseconds(100)});
  // The card's own log of requests is no part of what a driver asks of it.
  card->setRequestLog(false);
  auto file = openFile(ShareMode::Shared);
  ASSERT_TRUE(succeeded(*sendRun(*file, platform::RunCommand::Lock, 0x01, 0)));
  PCIeRunRequest record;
  record.command = static_cast<uint32_t>(platform::RunCommand::Wait);
  record.masks[0] = 0x00;  // cluster 0, core 0
  // More than one: a cancelled wait and its retry both wait for the run.
  std::vector<std::shared_ptr<IoRequest>> waits;
  // The requests are built before the wall goes up, so their own construction is outside it.
  for (int i = 0; i < 3; ++i) {
    waits.push_back(std::make_shared<IoRequest>(platform::IOCTL_PCIE_RUN, bytesOf(record), bytesOf(record)));
  }
  ASSERT_TRUE(succeeded(*sendRun(*file, platform::RunCommand::Post, 0x01, 0)));
  // Filled inside the wall, so recording the outcomes adds nothing to what the wall sees.
  std::array<bool, 3> ended{};
  {
    nq_test::AllocationWall wall(0);
    for (const auto& wait : waits) file->submit(wait);
    for (size_t i = 0; i < waits.size(); ++i) ended[i] = waits[i]->waitFor(std::chrono::seconds(10));
    wall.lift();
    // reached() is false here, so nothing between raising and lifting the wall ran into it.
    EXPECT_FALSE(wall.reached());
  }
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_TRUE(ended[i]) << "wait " << i;
    EXPECT_TRUE(succeeded(*waits[i])) << "wait " << i;
  }
  EXPECT_EQ(card->pendingRequests(), 0u);
  // Each wait heard the run end, so unlocking now is no violation.
  EXPECT_TRUE(succeeded(*sendRun(*file, platform::RunCommand::Unlock, 0x01, 0)));
  EXPECT_EQ(card->violations(), 0u);
}

TEST(PcieCardTest, TheRequestLogCanBeTurnedOff) {
  auto card = platform::plug(0);
  auto file = openFile(ShareMode::Shared);
  allocate(*file, 16);
  EXPECT_EQ(card->requestLog().size(), 1u);
  card->setRequestLog(false);
  allocate(*file, 16);
  // With the log off, a further allocation adds no entry.
  EXPECT_EQ(card->requestLog().size(), 1u);
  EXPECT_EQ(platform::card(0).get(), &*card);
  // While card 0 stays plugged, card(0) returns the same object and a second plug of 0 gives
  // nothing.
  EXPECT_FALSE(platform::plug(0));
}

}  // namespace
}  // namespace vantorel::pcie_test
