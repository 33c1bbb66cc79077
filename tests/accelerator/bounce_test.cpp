// Device transfers of any size through the accelerator's bounce buffer:
// loadToNPU, dumpFromNPU and resetNPUMemory over a RecordingDriver, and one
// round trip over an emulated PCIe card.

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "accelerator/acc_impl.h"
#include "accelerator_test_util.h"
#include "nq_test/log_capture.h"
#include "nq_test/recording_driver.h"
#include "platform/emulated/emulated_pcie.h"
#include "platform/pcie_records.h"

namespace vantorel {
namespace {

using nq_test::LogCapture;
using nq_test::RecordingDriver;
using Op = RecordingDriver::Op;

// The chunk size the tests expect the bounce buffer to use for each driver transfer.
constexpr uint64_t kMiB = 0x100000;
// A nonzero offset, so that a transfer placed at the wrong offset shows in the leading bytes that
// must stay unchanged.
constexpr uint64_t kOffset = 7;

std::vector<uint8_t> pattern(uint64_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  // The value varies with position and seed, plus an i >> 16 term so that successive 64 KiB spans
  // differ; the cast wraps, e.g. i = 2, seed 0 gives 262 - 256 = 6.
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 16));
  return bytes;
}

struct Chunk {
  uint64_t offset;
  uint64_t length;
};

// The driver calls of one transfer: (base, offset + i, n) per chunk of at most `chunk` bytes.
std::vector<Chunk> chunksOf(uint64_t count, uint64_t chunk) {
  std::vector<Chunk> chunks;
  // Example: count kMiB + 1 with chunk kMiB gives {7, kMiB} and {7 + kMiB, 1}; count 0 gives no
  // chunks.
  for (uint64_t i = 0; i < count; i += chunk) chunks.push_back({kOffset + i, std::min(count - i, chunk)});
  return chunks;
}

void expectTransfers(const std::vector<RecordingDriver::Call>& calls, uint64_t base, const std::vector<Chunk>& chunks) {
  // A mismatch in the number of calls stops the check before the per-call comparisons.
  ASSERT_EQ(calls.size(), chunks.size());
  for (size_t k = 0; k < calls.size(); ++k) {
    EXPECT_EQ(calls[k].address, base) << k;
    EXPECT_EQ(calls[k].offset, chunks[k].offset) << k;
    EXPECT_EQ(calls[k].length, chunks[k].length) << k;
  }
}

class BounceTest : public testing::Test {
 protected:
  // A QuendalRb accelerator over the recording driver with one model block; the log is cleared so
  // each test sees only its own calls.
  void SetUp() override {
    accelerator_ = acc_test::recordingAccelerator(DeviceKind::QuendalRb, driver_);
    ASSERT_NE(accelerator_, nullptr);
    ASSERT_EQ(driver_->allocateModelMemory(kBlock, &base_, 0), StatusCode::OK);
    driver_->log()->clear();
  }

  // 3 MiB + 2 bytes is exactly kOffset plus the largest count: 7 + 3 MiB - 5.
  static constexpr uint64_t kBlock = 3 * kMiB + 2;
  std::unique_ptr<AcceleratorImpl> accelerator_;
  RecordingDriver* driver_ = nullptr;
  uint64_t base_ = 0;
};

TEST_F(BounceTest, LoadAndDumpMoveEveryChunkToItsPlace) {
  // Counts: empty, one byte, exactly one chunk, one chunk plus one byte, and 3 MiB - 5, which
  // gives two full chunks and a tail of kMiB - 5.
  for (const uint64_t count : {uint64_t{0}, uint64_t{1}, kMiB, kMiB + 1, 3 * kMiB - 5}) {
    SCOPED_TRACE(count);
    driver_->log()->clear();
    // Zeroing the whole block lets the test check that bytes outside the range stay untouched.
    driver_->poke(base_, std::vector<uint8_t>(kBlock, 0));
    // Host and device use the same offset, so the source holds kOffset leading bytes that are not
    // sent.
    const std::vector<uint8_t> source = pattern(kOffset + count, static_cast<uint8_t>(count));
    ASSERT_EQ(accelerator_->loadToNPU(source.data(), base_, kOffset, count), StatusCode::OK);
    expectTransfers(driver_->log()->of(Op::Write), base_, chunksOf(count, kMiB));
    // Host byte offset + k went to device byte base + offset + k; nothing else moved.
    const std::vector<uint8_t> device = driver_->peek(base_, kBlock);
    EXPECT_TRUE(std::equal(source.begin() + kOffset, source.end(), device.begin() + kOffset));
    EXPECT_TRUE(std::all_of(device.begin(), device.begin() + kOffset, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(
        std::all_of(device.begin() + static_cast<ptrdiff_t>(kOffset + count), device.end(), [](uint8_t b) { return b == 0; }));

    // Filled with 0xEE to show that dump leaves the first kOffset host bytes alone.
    std::vector<uint8_t> destination(kOffset + count, 0xEE);
    ASSERT_EQ(accelerator_->dumpFromNPU(destination.data(), base_, kOffset, count), StatusCode::OK);
    expectTransfers(driver_->log()->of(Op::Read), base_, chunksOf(count, kMiB));
    EXPECT_TRUE(std::equal(source.begin() + kOffset, source.end(), destination.begin() + kOffset));
    EXPECT_TRUE(std::all_of(destination.begin(), destination.begin() + kOffset, [](uint8_t b) { return b == 0xEE; }));

    // One bounce buffer per call (none for 0 bytes), always given back.
    const size_t calls = count == 0 ? 0 : 2;
    EXPECT_EQ(driver_->log()->count(Op::AllocateHost), calls);
    EXPECT_EQ(driver_->log()->count(Op::FreeHost), calls);
    EXPECT_EQ(driver_->liveHostBuffers(), 0u);
    // For zero bytes no driver call of any kind is recorded.
    if (count == 0) {
      EXPECT_TRUE(driver_->log()->all().empty());
    }
  }
}

TEST_F(BounceTest, ResetWritesZerosOverTheRangeOnly) {
  for (const uint64_t count : {uint64_t{0}, uint64_t{1}, kMiB, kMiB + 1, 3 * kMiB - 5}) {
    SCOPED_TRACE(count);
    driver_->log()->clear();
    const std::vector<uint8_t> before = pattern(kBlock, 3);
    driver_->poke(base_, before);
    ASSERT_EQ(accelerator_->resetNPUMemory(base_, kOffset, count), StatusCode::OK);
    // Reset writes in chunks of min(count, kMiB), so count 1 is one write of 1 byte; count 0
    // yields no chunks.
    expectTransfers(driver_->log()->of(Op::Write), base_, chunksOf(count, std::min(count, kMiB)));
    const std::vector<uint8_t> after = driver_->peek(base_, kBlock);
    for (uint64_t i = 0; i < kBlock; ++i) {
      const bool inside = i >= kOffset && i < kOffset + count;
      if (after[i] != (inside ? 0 : before[i])) {
        // Stops at the first wrong byte to keep the report short.
        ADD_FAILURE() << "byte " << i;
        break;
      }
    }
    const auto allocations = driver_->log()->of(Op::AllocateHost);
    ASSERT_EQ(allocations.size(), count == 0 ? 0u : 1u);
    if (count != 0) {
      // The single bounce buffer is only as large as one chunk: min(count, kMiB).
      EXPECT_EQ(allocations.front().length, std::min(count, kMiB));
    }
    EXPECT_EQ(driver_->liveHostBuffers(), 0u);
  }
}

TEST_F(BounceTest, AShortTransferInTheSecondChunkFails) {
  // 2 MiB is exactly two full chunks, so the failing call is the last.
  const uint64_t count = 2 * kMiB;
  const std::vector<uint8_t> source = pattern(kOffset + count, 9);
  std::vector<uint8_t> destination(kOffset + count, 0);
  struct Row {
    std::string name;
    Op op;
    std::function<StatusCode()> call;
    StatusCode status;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"load", Op::Write, [&] { return accelerator_->loadToNPU(source.data(), base_, kOffset, count); },
       StatusCode::Driver_FailedToWriteMemoryBuffer,
       "Failed to load to NPU - writeMemoryBuffer wrote 4096 bytes, expected 1048576 bytes."},
      {"dump", Op::Read, [&] { return accelerator_->dumpFromNPU(destination.data(), base_, kOffset, count); },
       StatusCode::Driver_FailedToReadMemoryBuffer,
       "Failed to dump From NPU - readMemoryBuffer read 4096 bytes, expected 1048576 bytes."},
      {"reset", Op::Write, [&] { return accelerator_->resetNPUMemory(base_, kOffset, count); },
       StatusCode::Driver_FailedToWriteMemoryBuffer,
       "Failed to reset NPU memory - writeMemoryBuffer wrote 4096 bytes, expected 1048576 bytes."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    driver_->log()->clear();
    // The second call of row.op moves only 4096 bytes, which the expected messages report against
    // 1048576.
    driver_->failNth(row.op, 2, 4096);
    LogCapture log;
    EXPECT_EQ(row.call(), row.status);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{row.message});
    // No transfer follows the short one, and the single bounce buffer is still freed.
    EXPECT_EQ(driver_->log()->count(row.op), 2u);
    EXPECT_EQ(driver_->log()->count(Op::FreeHost), 1u);
    EXPECT_EQ(driver_->liveHostBuffers(), 0u);
  }
}

TEST_F(BounceTest, AFailedBounceAllocationGivesTheDriversStatus) {
  std::vector<uint8_t> bytes(kOffset + 10, 1);
  for (int call = 0; call < 3; ++call) {
    driver_->log()->clear();
    // Failing the first host allocation must return that status and move no data.
    driver_->failNth(Op::AllocateHost, 1);
    StatusCode status = StatusCode::OK;
    if (call == 0) status = accelerator_->loadToNPU(bytes.data(), base_, kOffset, 10);
    if (call == 1) status = accelerator_->dumpFromNPU(bytes.data(), base_, kOffset, 10);
    if (call == 2) status = accelerator_->resetNPUMemory(base_, kOffset, 10);
    EXPECT_EQ(status, StatusCode::Driver_FailedToAllocateHostMemory) << call;
    EXPECT_EQ(driver_->log()->count(Op::Write) + driver_->log()->count(Op::Read), 0u) << call;
  }
}

// Over an emulated card, a three-chunk transfer must make one DMA map request per call, leave no
// mapping, and put the source bytes into card memory.
TEST(BounceCardTest, ARoundTripOverAnEmulatedCard) {
  acc_test::NoUsbService noUsb;
  auto card = platform::plug(0);
  acc_test::QuietStdout quiet;
  StatusCode status = StatusCode::InternalError;
  auto accelerator = AcceleratorImpl::create("orvix-rb", 0, status);
  ASSERT_EQ(status, StatusCode::OK);
  const uint64_t count = 3 * kMiB - 5;
  uint64_t base = 0;
  ASSERT_EQ(accelerator->allocateModelMemory(kOffset + count, &base, 0), StatusCode::OK);

  auto dmaMaps = [&] {
    size_t maps = 0;
    // Counts the IOCTL_PCIE_DMA_MAP requests in the card's request log.
    for (const auto& request : card->requestLog()) maps += request.code == platform::IOCTL_PCIE_DMA_MAP ? 1 : 0;
    return maps;
  };
  const std::vector<uint8_t> source = pattern(kOffset + count, 77);
  card->clearRequestLog();
  ASSERT_EQ(accelerator->loadToNPU(source.data(), base, kOffset, count), StatusCode::OK);
  EXPECT_EQ(dmaMaps(), 1u);

  std::vector<uint8_t> destination(kOffset + count, 0);
  card->clearRequestLog();
  ASSERT_EQ(accelerator->dumpFromNPU(destination.data(), base, kOffset, count), StatusCode::OK);
  EXPECT_EQ(dmaMaps(), 1u);
  EXPECT_TRUE(std::equal(source.begin() + kOffset, source.end(), destination.begin() + kOffset));
  EXPECT_EQ(card->mappings(), 0u);
  // Reads card memory directly to confirm that the load itself placed the bytes.
  EXPECT_EQ(card->peek(base + kOffset, count), std::vector<uint8_t>(source.begin() + kOffset, source.end()));
}

}  // namespace
}  // namespace vantorel
