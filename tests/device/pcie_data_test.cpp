// Memory, registers, allocations, locks and runs through the device.
#include <future>
#include <mutex>
#include <numeric>
#include <thread>

#include "nq_test/huge_pages.h"
#include "nq_test/pcie_test_util.h"

namespace vantorel::pcie_test {
namespace {

using DataTest = PcieTest;

// Builds size bytes from i times a fixed odd constant plus seed, shifted right 13 and cut to 8
// bits, so different seeds give different contents and written data can be told from zero bytes.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 2654435761u + seed) >> 13);
  return bytes;
}

TEST_F(DataTest, TransfersNeedTheStartOfADmaBuffer) {
  uint8_t* buffer = dmaBuffer(4096);
  std::vector<uint8_t> plain(64);
  card_->clearRequestLog();
  // Both pointers are refused: buffer + 1 lies inside a DMA buffer but not at its start, and plain
  // is ordinary heap memory; each call returns 0 and logs one line.
  for (void* host : {static_cast<void*>(buffer + 1), static_cast<void*>(plain.data())}) {
    nq_test::LogCapture log;
    EXPECT_EQ(device_->writeMemoryBuffer(kDdr, 0, 16, host), 0u);
    EXPECT_EQ(device_->readMemoryBuffer(kDdr, 0, 16, host), 0u);
    EXPECT_EQ(log.messages(spdlog::level::err),
              (std::vector<std::string>{"This is not a DMA memory.", "This is not a DMA memory."}));
  }
  // A size of 0 returns before the lookup.
  nq_test::LogCapture log;
  // plain is not DMA memory, yet with size 0 nothing is checked, logged or sent.
  EXPECT_EQ(device_->writeMemoryBuffer(kDdr, 0, 0, plain.data()), 0u);
  EXPECT_EQ(device_->readMemoryBuffer(kDdr, 0, 0, buffer), 0u);
  EXPECT_EQ(log.total(), 0u);
  EXPECT_TRUE(card_->requestLog().empty());
}

TEST_F(DataTest, ALengthPastTheBufferSendsNothing) {
  uint8_t* buffer = dmaBuffer(4096);
  card_->clearRequestLog();
  nq_test::LogCapture log;
  // 4097 is one byte past the 4096-byte buffer, and the read asks for twice its size; each call
  // logs one error and sends no request, so the card sees no violation.
  EXPECT_EQ(device_->writeMemoryBuffer(kDdr, 0, 4097, buffer), 0u);
  EXPECT_EQ(device_->readMemoryBuffer(kDdr, 0, 8192, buffer), 0u);
  EXPECT_EQ(log.errors(), 2u);
  EXPECT_TRUE(log.contains("writeMemoryBuffer: 4097 bytes at device address 0x800000000 exceed the DMA buffer"));
  EXPECT_TRUE(card_->requestLog().empty());
  EXPECT_EQ(card_->violations(), 0u);
}

TEST_F(DataTest, FiveMebibytesAtAnOddDeviceOffsetReadBackEqual) {
  // A base 0x10000 past kDdr plus the odd offset 0x1235 puts the device start off any page
  // boundary.
  constexpr uint64_t kSize = 5 << 20;
  constexpr uint64_t kBase = kDdr + 0x10000;
  constexpr uint64_t kOffset = 0x1235;
  uint8_t* source = dmaBuffer(kSize);
  uint8_t* target = dmaBuffer(kSize);
  const auto bytes = pattern(kSize, 7);
  std::copy(bytes.begin(), bytes.end(), source);

  ASSERT_EQ(device_->writeMemoryBuffer(kBase, kOffset, kSize, source), kSize);
  ASSERT_EQ(device_->readMemoryBuffer(kBase, kOffset, kSize, target), kSize);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), target));
  // peek reads the card's memory directly, so this checks that the write landed at base plus
  // offset, not only that the round trip agrees.
  EXPECT_EQ(card_->peek(kBase + kOffset, kSize), bytes);
  // Neighbours never written read 0.
  EXPECT_EQ(card_->peek(kBase + kOffset - 16, 16), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(card_->peek(kBase + kOffset + kSize, 16), std::vector<uint8_t>(16, 0));
  // 1 GiB past kDdr was never written and reads back as zeros.
  ASSERT_EQ(device_->readMemoryBuffer(kDdr + (uint64_t{1} << 30), 0, 4096, target), 4096u);
  EXPECT_EQ(std::vector<uint8_t>(target, target + 4096), std::vector<uint8_t>(4096, 0));
}

TEST_F(DataTest, SmallWritesLandInTheirWindow) {
  uint8_t* buffer = dmaBuffer(2048);
  const auto bytes = pattern(2048, 3);
  std::copy(bytes.begin(), bytes.end(), buffer);
  // The address lies below kDdr, and the last logged request shows the write went as a small
  // write, not a DMA transfer.
  ASSERT_EQ(device_->writeMemoryBuffer(0x100001000, 0, 2048, buffer), 2048u);
  EXPECT_EQ(card_->peek(0x100001000, 2048), bytes);
  EXPECT_EQ(card_->requestLog().back().code, platform::IOCTL_PCIE_SMALL_WRITE);
}

TEST_F(DataTest, AnUnmappableBufferPrintsTheOutOfHeapMessage) {
  // A short count of 0 on the mapping request makes the DMA map of the new buffer fail.
  card_->setKnobs(platform::CardRequest::DmaMap, {.shortCount = 0});
  nq_test::LogCapture log;
  StdoutCapture out;
  // Preset to a non-null value so the test sees the call clear it.
  void* buffer = reinterpret_cast<void*>(1);
  EXPECT_EQ(device_->allocateHostMemory(&buffer, 1536), StatusCode::Driver_FailedToAllocateHostMemory);
  EXPECT_EQ(buffer, nullptr);
  // 1536 bytes print as 1KB 512 Byte, the same text heapSizeText gives.
  EXPECT_EQ(out.take(),
            "*E: [SystemDriver] S/G DMA memory is not supported.\n\n"
            "*E: Sorry! No more linear physical heap memory : 1KB 512 Byte\n");
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"allocateHostMemory: no DMA buffer of 1536 bytes"});
  // The failed map leaves no mapping behind.
  EXPECT_EQ(card_->mappings(), 0u);
}

TEST(PcieHeapSizeText, BreaksTheSizeIntoUnits) {
  const struct {
    uint64_t size;
    std::string text;
  } cases[] = {
      {1536, "1KB 512 Byte"},
      {(uint64_t{1} << 30) + 3 * 1024, "1GB 3KB"},
      {5, "5 Byte"},
      {uint64_t{1} << 20, "1MB"},
      {(uint64_t{3} << 30) + (uint64_t{2} << 20) + 1024 + 1, "3GB 2MB 1KB 1 Byte"},
      {0, ""},
  };
  // Units that come to zero are left out, so 1 GiB plus 3 KiB gives 1GB 3KB with no MB part.
  for (const auto& c : cases) EXPECT_EQ(heapSizeText(c.size), c.text) << c.size;
}

TEST_F(DataTest, HostMemoryIsDmaMemoryOfTheDevice) {
  void* buffer = nullptr;
  ASSERT_EQ(device_->allocateHostMemory(&buffer, 1000), StatusCode::OK);
  // 1000 bytes, not a page multiple, still come back aligned to kDmaAlignment with one mapping at
  // the card.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % OrvixDevice::kDmaAlignment, 0u);
  EXPECT_EQ(card_->mappings(), 1u);

  nq_test::LogCapture log;
  int other = 0;
  // &other was never allocated here, so freeing it fails with one error; freeing buffer a second
  // time fails once its mapping is gone.
  EXPECT_EQ(device_->freeHostMemory(&other), StatusCode::Driver_FailedToFreeHostMemory);
  EXPECT_EQ(log.errors(), 1u);
  EXPECT_EQ(device_->freeHostMemory(buffer), StatusCode::OK);
  EXPECT_EQ(card_->mappings(), 0u);
  EXPECT_EQ(device_->freeHostMemory(buffer), StatusCode::Driver_FailedToFreeHostMemory);

  // 4 GiB no longer fits the mapping's 32-bit length: refused before any request.
  card_->clearRequestLog();
  log.clear();
  buffer = reinterpret_cast<void*>(1);
  EXPECT_EQ(device_->allocateHostMemory(&buffer, uint64_t{1} << 32), StatusCode::Driver_FailedToAllocateHostMemory);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(log.errors(), 1u);
  EXPECT_TRUE(card_->requestLog().empty());
}

// DMA buffers of a huge page and more, the pools' host buffers, are faulted
// in huge pages where the kernel offers them.
TEST_F(DataTest, LargeHostMemoryLiesInHintedHugePages) {
  if (!nq_test::hugePagesOffered()) {
    GTEST_SKIP() << "the kernel offers no transparent huge pages (setting never or absent)";
  }
  for (const uint64_t size : {uint64_t{2} << 20, (uint64_t{5} << 20) + 1}) {
    SCOPED_TRACE(size);
    void* buffer = nullptr;
    ASSERT_EQ(device_->allocateHostMemory(&buffer, size), StatusCode::OK);
    std::memset(buffer, 0x5a, size);
    // The same checks as the driver's huge-page test, but through the device, which must also drop
    // each buffer's mapping on free.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % vcommon::kHugePageBytes, 0u);
    EXPECT_TRUE(nq_test::hintedForHugePages(buffer, size));
    EXPECT_EQ(device_->freeHostMemory(buffer), StatusCode::OK);
    EXPECT_EQ(card_->mappings(), 0u);
  }
}

TEST_F(DataTest, RegistersGoByTheirOffsetInTheWindow) {
  // writeRegister returns 4 on success, and the card logs the access at offset 0x40 within the
  // window rather than at the full address.
  EXPECT_EQ(device_->writeRegister(OrvixDevice::kRegisterWindow + 0x40, 7), 4);
  EXPECT_EQ(device_->readRegister(OrvixDevice::kRegisterWindow + 0x40), 7u);
  // A register never written reads 0 and is still logged as the third access.
  EXPECT_EQ(device_->readRegister(OrvixDevice::kRegisterWindow + 0x44), 0u);
  const auto accesses = card_->registerLog();
  ASSERT_EQ(accesses.size(), 3u);
  EXPECT_TRUE(accesses[0].write);
  EXPECT_EQ(accesses[0].offset, 0x40u);
  EXPECT_EQ(accesses[0].value, 7u);
  EXPECT_FALSE(accesses[1].write);
  EXPECT_EQ(accesses[1].value, 7u);
}

TEST_F(DataTest, ModelMemoryIsPlacedWhereTheCardAllows) {
  uint64_t first = 0;
  uint64_t second = 0;
  uint64_t wanted = 0;
  ASSERT_EQ(device_->allocateModelMemory(100, &first, 0), StatusCode::OK);
  ASSERT_EQ(device_->allocateModelMemory(100, &second, 0), StatusCode::OK);
  ASSERT_EQ(device_->allocateModelMemory(0x1000, &wanted, 0x900000000), StatusCode::OK);
  EXPECT_EQ(first, kDdr);
  // 100 bytes still take a 4096-byte slot, so the second block starts one page after the first.
  EXPECT_EQ(second, kDdr + 4096);
  EXPECT_EQ(wanted, 0x900000000u);

  nq_test::LogCapture log;
  uint64_t overlapping = 0;
  // kDdr + 50 falls inside first, so placing a block there fails with BadAlloc. Freeing an address
  // 8 bytes into second is refused because it is not a block start. Neither call changes the
  // card's three allocations.
  EXPECT_EQ(device_->allocateModelMemory(16, &overlapping, kDdr + 50), StatusCode::BadAlloc);
  EXPECT_EQ(device_->freeModelMemory(kDdr + 4096 + 8), StatusCode::Driver_FailedToFreeModelMemory);
  EXPECT_EQ(log.errors(), 2u);
  EXPECT_EQ(card_->allocations(), 3u);
  EXPECT_EQ(device_->freeModelMemory(first), StatusCode::OK);
  EXPECT_EQ(device_->freeModelMemory(first), StatusCode::Driver_FailedToFreeModelMemory);
  EXPECT_EQ(card_->allocations(), 2u);
}

TEST_F(DataTest, DestructionReleasesBuffersAndMemory) {
  dmaBuffer(4096);
  dmaBuffer(8192);
  uint64_t address = 0;
  ASSERT_EQ(device_->allocateModelMemory(4096, &address, 0), StatusCode::OK);
  // Two DMA buffers make two mappings; model memory counts as an allocation, not a mapping.
  ASSERT_EQ(card_->mappings(), 2u);
  // Destroying the device must release every mapping, allocation and open file without the card
  // flagging a violation.
  device_.reset();
  EXPECT_EQ(card_->mappings(), 0u);
  EXPECT_EQ(card_->allocations(), 0u);
  EXPECT_EQ(card_->openFiles(), 0u);
  EXPECT_EQ(card_->violations(), 0u);
}

TEST_F(DataTest, MappedMemoryIsNotOffered) {
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(device_->getMappedHostAddress(kDdr, 16, &status), nullptr);
  EXPECT_EQ(status, StatusCode::Driver_WrongBaseAddress);
  // Syncing still reports OK although no mapped address is offered.
  EXPECT_EQ(device_->syncMappedMemory(kDdr, 0, 16, true), StatusCode::OK);
}

// Uses EXPECT, not ASSERT, so a failed lock is reported but the caller still gets the grant to
// inspect.
LockResult lock(OrvixDevice& device, const std::vector<CoreId>& candidates, CoreMode mode) {
  const auto grant = lockCore(device, candidates, mode);
  EXPECT_EQ(grant.status, StatusCode::OK);
  return grant;
}

TEST_F(DataTest, LockReportsTheCoreTheCardGranted) {
  const auto first = lock(*device_, {kC0Core0, kC0Core1}, CoreMode::Single);
  const auto second = lock(*device_, {kC0Core0, kC0Core1}, CoreMode::Single);
  EXPECT_EQ(first.core, kC0Core0);
  EXPECT_EQ(second.core, kC0Core1);
  // Sequences count grants from 1, and previous is the sequence of the core's last grant, or 0
  // when it had none.
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(second.sequence, 2u);
  EXPECT_EQ(first.previous, 0u);
  EXPECT_EQ(second.previous, 0u);
  ASSERT_EQ(device_->unlockCore(first.core, CoreMode::Single), StatusCode::OK);
  const auto again = lock(*device_, {kC0Core0}, CoreMode::Single);
  // Relocking core 0 after its unlock reports the first grant as previous and takes the next
  // sequence, 3.
  EXPECT_EQ(again.previous, first.sequence);
  EXPECT_EQ(again.sequence, 3u);

  // With cores 0 and 1 of cluster 0 still held single, the Multi request is granted kC1Global.
  const auto cluster1 = lock(*device_, {kC0Global, kC1Global}, CoreMode::Multi);
  EXPECT_EQ(cluster1.core, kC1Global);
  EXPECT_EQ(device_->unlockCore(cluster1.core, CoreMode::Multi), StatusCode::OK);
  ASSERT_EQ(device_->unlockCore(again.core, CoreMode::Single), StatusCode::OK);
  ASSERT_EQ(device_->unlockCore(second.core, CoreMode::Single), StatusCode::OK);

  // Global with all ten cores locks both clusters and unlocks naming the handle's cluster.
  const auto both = lock(*device_,
                          {kC0Core0, kC0Core1, kC0Core2, kC0Core3, kC0Global, kC1Core0, kC1Core1, kC1Core2, kC1Core3,
                           kC1Global},
                          CoreMode::Global);
  // One grant covers all ten cores and carries kC0Global as its handle.
  EXPECT_EQ(both.core, kC0Global);
  EXPECT_EQ(card_->grants().size(), 1u);
  EXPECT_EQ(device_->unlockCore(both.core, CoreMode::Global), StatusCode::OK);
  EXPECT_TRUE(card_->grants().empty());
  EXPECT_EQ(card_->violations(), 0u);
}

TEST_F(DataTest, LockWaitsForTheHolder) {
  const auto held = lock(*device_, {kC0Core0}, CoreMode::Single);
  auto waiting = std::async(std::launch::async, [&] { return lock(*device_, {kC0Core0}, CoreMode::Single); });
  // After 300 ms the second lock is still blocked, with one request pending at the card.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(card_->pendingRequests(), 1u);
  ASSERT_EQ(device_->unlockCore(held.core, CoreMode::Single), StatusCode::OK);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto next = waiting.get();
  EXPECT_EQ(next.core, kC0Core0);
  // The waiter gets the same core once it is free, and previous links it to the holder's grant.
  EXPECT_EQ(next.previous, held.sequence);
}

class RunTest : public PcieTest {
 protected:
  // Each run takes 20 ms at the card, so a wait on it must last at least that long.
  platform::CardSpec spec() const override { return {.runLatency = std::chrono::milliseconds(20)}; }
};

TEST_F(RunTest, AStartedRunCompletesWithTheHooksResults) {
  constexpr uint64_t kOutput = kDdr + 0x4000;
  const auto results = pattern(1024, 11);
  std::mutex mutex;
  std::vector<platform::CardRun> runs;
  // The hook writes the results into card memory and records the run; it may run off the test
  // thread, so runs is only touched under mutex.
  card_->setRunHook([&](const platform::CardRun& run, platform::CardMemory& memory) {
    memory.write(kOutput, results.data(), results.size());
    std::lock_guard lock(mutex);
    runs.push_back(run);
  });
  const auto grant = lock(*device_, {kC0Core2}, CoreMode::Single);
  ASSERT_EQ(grant.core, kC0Core2);

  const int64_t start = platform::monotonicNowNs();
  ASSERT_EQ(device_->postInferWithStart({grant.core}, 0xabcd), StatusCode::OK);
  EXPECT_TRUE(device_->waitCore(grant.core, kSecondNs, 0));
  EXPECT_GE(elapsedMs(start), 20.0);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(runs.size(), 1u);
    // Core 2 of cluster 0 sets bit 2 of the first mask byte, giving 0x04, while cluster 1's byte
    // stays 0.
    EXPECT_EQ(runs[0].masks, (std::array<uint8_t, 2>{0x04, 0x00}));
    EXPECT_TRUE(runs[0].start);
    EXPECT_EQ(runs[0].startValue, 0xabcdu);
  }
  uint8_t* readBack = dmaBuffer(1024);
  // The hook's bytes are read back through the device like any other device memory.
  ASSERT_EQ(device_->readMemoryBuffer(kOutput, 0, 1024, readBack), 1024u);
  EXPECT_TRUE(std::equal(results.begin(), results.end(), readBack));

  // Nothing ran on another core: its wait runs out of time.
  EXPECT_FALSE(device_->waitCore(kC0Core3, 1'000'000, 0));
  // The wait that timed out leaves no request pending at the card.
  EXPECT_EQ(card_->pendingRequests(), 0u);

  // A plain post carries no start.
  ASSERT_EQ(device_->postInfer({grant.core}), StatusCode::OK);
  EXPECT_TRUE(device_->waitCore(grant.core, kSecondNs, 0));
  std::lock_guard lock(mutex);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_FALSE(runs[1].start);
}

TEST_F(DataTest, AWaitOfZeroNanosecondsStillChecks) {
  const auto grant = lock(*device_, {kC0Core0}, CoreMode::Single);
  ASSERT_EQ(device_->postInfer({grant.core}), StatusCode::OK);
  ASSERT_TRUE(device_->waitCore(grant.core, kSecondNs, 0));
  // A time-out of 0 still reads the state, so the finished core reports done.
  EXPECT_TRUE(device_->waitCore(grant.core, 0, 0));

  const int64_t start = platform::monotonicNowNs();
  EXPECT_FALSE(device_->waitCore(kC1Core0, 0, 0));
  // On a core that never ran, a time-out of 0 returns false well within a second instead of
  // blocking.
  EXPECT_LT(elapsedMs(start), 1000.0);
}

}  // namespace
}  // namespace vantorel::pcie_test
