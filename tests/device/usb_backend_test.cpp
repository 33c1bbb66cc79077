// QuendalDevice against the simulated service: where data may go, how it is
// split into slots, model memory, cores and waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "device/quendal_device.h"
#include "hwprof/hardware_description.h"
#include "nq_test/log_capture.h"
#include "nq_test/usb_service.h"
#include "usb_test_util.h"

namespace vantorel {
namespace {

// Transfer calls return this all-ones value when they refuse or fail.
constexpr uint64_t kFailed = std::numeric_limits<uint64_t>::max();
// One mebibyte; the transfer pieces below are 2 MiB each.
constexpr uint64_t kMiB = 1 << 20;
const CoreId kCore0{Cluster::Cluster0, Core::Core0};

// Deterministic bytes in which i * 7 alone would repeat every 256 bytes; the i >> 12 term shifts
// each 4 KiB piece, so byte 0 is seed while byte 4096 is seed + 1, and data landing a piece off
// shows up.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 12));
  return bytes;
}

// Decodes a logged request payload as record T; the size check flags a mismatch, but the copy is
// still bounded by the smaller size so a short payload is not read past its end.
template <typename T>
T payloadOf(const usb_sim::LoggedRequest& request) {
  T record{};
  EXPECT_EQ(request.payload.size(), sizeof(T));
  std::memcpy(&record, request.payload.data(), std::min(sizeof(T), request.payload.size()));
  return record;
}

// Returns the logged requests with the given code, keeping the order in which the service received
// them.
std::vector<usb_sim::LoggedRequest> requestsOf(usb_sim::SimulatedUsbService& service, uint32_t code) {
  std::vector<usb_sim::LoggedRequest> found;
  for (const auto& request : service.requests()) {
    if (request.code == code) found.push_back(request);
  }
  return found;
}

// service_ is declared before device_, so the simulated service exists before the device opens it
// and outlives it on teardown.
class UsbBackendTest : public testing::Test {
 protected:
  void SetUp() override { device_ = usb_test::openDevice(0); }

  // Allocates at the bump address, wanted 0; EXPECT rather than ASSERT lets the caller continue
  // with whatever address came back.
  uint64_t allocate(uint64_t size) {
    uint64_t address = 0;
    EXPECT_EQ(device_->allocateModelMemory(size, &address, 0), StatusCode::OK);
    return address;
  }

  nq_test::UsbService service_;
  std::unique_ptr<QuendalDevice> device_;
};

// One on-chip region kind and the tag the service reports for it in the high 32 bits of a
// request's start.
struct RegionCase {
  int type;
  uint32_t tag;
};

// A write to an on-chip region becomes one IOC_WRITE_MEM whose start is the region tag shifted
// left by 32 and whose offset is the distance into the region: 0x40 into the region plus offset
// 0x10 gives 0x50.
TEST_F(UsbBackendTest, OnChipWritesGoToTheRegionOfTheirMegabyte) {
  const hwprof::HardwareDescription description("quendal-ra");
  const hwprof::CoreDescription& core = description.getCluster(0x10000).getCore(1);
  const std::vector<RegionCase> cases = {{hwprof::IMEM, 1}, {hwprof::CLMEM, 2}, {hwprof::DLMEM, 3},
                                         {hwprof::WMEM, 4}, {hwprof::RMEM, 5},  {hwprof::SRAM, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(hwprof::memoryRegionName(c.type));
    const uint64_t region = core.getRegionAddress(c.type);
    ASSERT_NE(region, 0u);
    ASSERT_LT(region, QuendalDevice::kDdrBase);
    const auto data = pattern(48, static_cast<uint8_t>(c.tag));
    // Clearing the log for each region makes the single write found below belong to this case
    // alone.
    service_->clearRequests();
    nq_test::LogCapture log;
    ASSERT_EQ(device_->writeMemoryBuffer(region + 0x40, 0x10, data.size(), data.data()), data.size());
    EXPECT_EQ(log.total(), 0u);
    const auto writes = requestsOf(service_.service(), quendal::IOC_WRITE_MEM);
    ASSERT_EQ(writes.size(), 1u);
    const auto request = payloadOf<QuendalTransferRequest>(writes[0]);
    // The request carries the caller's buffer address itself, so the service reads the bytes from
    // that buffer.
    EXPECT_EQ(request.host, reinterpret_cast<uint64_t>(data.data()));
    EXPECT_EQ(request.size, data.size());
    EXPECT_EQ(request.offset, 0x50u);
    EXPECT_EQ(request.start, uint64_t{c.tag} << 32);
    EXPECT_EQ(service_->peekOnChip(0, c.tag, 0x50, data.size()), data);
  }
}

TEST_F(UsbBackendTest, TransfersThatMayNotHappen) {
  // Two adjacent 4096-byte blocks: the refusal cases depend on where block ends and next begins.
  const uint64_t block = allocate(4096);
  const uint64_t next = allocate(4096);
  ASSERT_EQ(next, block + 4096);
  std::vector<uint8_t> data(256, 0x11);
  struct Case {
    std::string name;
    std::function<uint64_t()> transfer;
    std::string error;  // empty: silent
  };
  // Each case must return kFailed and send no request; an empty error means it must also log
  // nothing at all. Examples: next + 4000 with 200 bytes ends at 4200, past 4096; block + 8192 is
  // next + 4096, above both; block + 4000 with 200 bytes crosses into next.
  const std::vector<Case> cases = {
      {"on-chip address outside every region", [&] { return device_->writeMemoryBuffer(0x100d00000, 0, 16, data.data()); },
       "Not allowed non DDR base address, 0x100d00000"},
      {"on-chip read", [&] { return device_->readMemoryBuffer(0x100800000, 0, 16, data.data()); },
       "Not available to read IMEM|CMEM|DMEM|L2SRAM"},
      {"DDR write past the end of every allocation",
       [&] { return device_->writeMemoryBuffer(next, 4000, 200, data.data()); }, ""},
      {"DDR write above every allocation",
       [&] { return device_->writeMemoryBuffer(next + 4096, 0, 16, data.data()); }, ""},
      {"an offset carrying the transfer out of its allocation",
       [&] { return device_->writeMemoryBuffer(block, 8192, 16, data.data()); }, ""},
      {"an offset that spans two allocations",
       [&] { return device_->writeMemoryBuffer(block, 4000, 200, data.data()); }, ""},
      {"an offset that wraps", [&] { return device_->writeMemoryBuffer(block, ~uint64_t{0} - 8, 16, data.data()); },
       ""},
      {"a length that wraps", [&] { return device_->readMemoryBuffer(block, 16, ~uint64_t{0} - 8, data.data()); }, ""},
      {"DDR read past the end", [&] { return device_->readMemoryBuffer(next, 4095, 2, data.data()); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->clearRequests();
    nq_test::LogCapture log;
    EXPECT_EQ(c.transfer(), kFailed);
    EXPECT_TRUE(service_->requests().empty());
    if (c.error.empty()) {
      EXPECT_EQ(log.total(), 0u);
    } else {
      EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{c.error});
      EXPECT_EQ(log.total(), 1u);
    }
  }
  service_->clearRequests();
  // Zero-length transfers report 0 bytes and send nothing to the service.
  EXPECT_EQ(device_->writeMemoryBuffer(block, 0, 0, data.data()), 0u);
  EXPECT_EQ(device_->readMemoryBuffer(block, 0, 0, data.data()), 0u);
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(UsbBackendTest, OffsetsAddressInsideTheAllocation) {
  const uint64_t first = allocate(4096);
  const uint64_t second = allocate(4096);
  const auto data = pattern(64, 3);
  // Base and offset name one address; the allocation holding it takes the bytes.
  ASSERT_EQ(device_->writeMemoryBuffer(first, 4096 + 32, data.size(), data.data()), data.size());
  EXPECT_EQ(service_->peekDdr(0, second + 32, data.size()), data);
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(device_->readMemoryBuffer(second, 32, back.size(), back.data()), back.size());
  EXPECT_EQ(back, data);
  const auto writes = requestsOf(service_.service(), quendal::IOC_WRITE_CMA);
  ASSERT_EQ(writes.size(), 1u);
  // The request is rewritten against the allocation that holds the address: start second and
  // offset 32, not start first and offset 4128.
  EXPECT_EQ(payloadOf<QuendalTransferRequest>(writes[0]).start, second);
  EXPECT_EQ(payloadOf<QuendalTransferRequest>(writes[0]).offset, 32u);
}

TEST_F(UsbBackendTest, LargeTransfersMoveInPiecesOfOneSlot) {
  const uint64_t block = allocate(6 * kMiB);
  const auto data = pattern(5 * kMiB, 9);
  service_->clearRequests();
  // 5 MiB at offset 0x1000 moves in pieces of at most 2 MiB: 2, 2 and 1 MiB at offsets 0x1000,
  // 0x1000 + 2 MiB and 0x1000 + 4 MiB.
  ASSERT_EQ(device_->writeMemoryBuffer(block, 0x1000, data.size(), data.data()), data.size());
  std::vector<uint8_t> back(data.size());
  // The read names block + 0x1000 with offset 0, yet the loop below expects start block and the
  // same offsets as the write, because the address is resolved to its allocation.
  ASSERT_EQ(device_->readMemoryBuffer(block + 0x1000, 0, back.size(), back.data()), back.size());
  // EXPECT_TRUE on == keeps a failure from printing two 5 MiB vectors.
  EXPECT_TRUE(back == data);
  EXPECT_TRUE(service_->peekDdr(0, block + 0x1000, data.size()) == data);

  for (const uint32_t code : {quendal::IOC_WRITE_CMA, quendal::IOC_READ_CMA}) {
    const auto transfers = requestsOf(service_.service(), code);
    ASSERT_EQ(transfers.size(), 3u);
    const uint64_t sizes[] = {2 * kMiB, 2 * kMiB, kMiB};
    for (size_t i = 0; i < transfers.size(); ++i) {
      const auto request = payloadOf<QuendalTransferRequest>(transfers[i]);
      EXPECT_EQ(request.size, sizes[i]);
      EXPECT_EQ(request.offset, 0x1000 + i * 2 * kMiB);
      EXPECT_EQ(request.start, block);
    }
  }
  // One slot request per piece: three for the write and three for the read.
  EXPECT_EQ(service_->countRequests(usb_sim::kSlotRequest), 6u);
  EXPECT_EQ(service_->slotCollisions(), 0u);
}

// A transfer goes through the slot given back last, whose memory the caches
// likely still hold, rather than through the next of all 32 in turn.
TEST_F(UsbBackendTest, TheSlotGivenBackLastIsGrantedNext) {
  // Each block's transfer goes through its own slot; the two must differ so the order of granting
  // can be seen.
  const uint64_t first = allocate(4096), second = allocate(4096);
  QuendalClient* client = device_->client();
  const uint32_t slotOfFirst = get_slot_index(client, first);
  const uint32_t slotOfSecond = get_slot_index(client, second);
  ASSERT_LT(slotOfFirst, kQuendalSlotCount);
  ASSERT_LT(slotOfSecond, kQuendalSlotCount);
  ASSERT_NE(slotOfFirst, slotOfSecond);
  // A raw 64-byte IOC_WRITE_CMA on the block, which returns the block's slot when it finishes.
  const auto giveBack = [&](uint64_t block) {
    QuendalTransferRequest request{0, 64, 0, block};
    ASSERT_EQ(quendal_ioctl(client, quendal::IOC_WRITE_CMA, &request), 0);
  };
  giveBack(first);
  EXPECT_EQ(get_slot_index(client, first), slotOfFirst);
  giveBack(second);
  giveBack(first);
  // first was given back last, so its slot goes to the next request, for second; second's slot,
  // given back before it, goes to first.
  EXPECT_EQ(get_slot_index(client, second), slotOfFirst);
  EXPECT_EQ(get_slot_index(client, first), slotOfSecond);

  EXPECT_EQ(service_->slotCollisions(), 0u);
}

TEST_F(UsbBackendTest, AFailedReadLeavesTheDestinationAlone) {
  const uint64_t block = allocate(4096);
  const auto data = pattern(512, 1);
  ASSERT_EQ(device_->writeMemoryBuffer(block, 0, data.size(), data.data()), data.size());
  // The service answers the read's device request with a bad acknowledgement, so the read fails
  // with -7.
  usb_sim::RequestKnobs knobs;
  knobs.acknowledgement = 0x0bad;
  service_->setKnobs(usb_sim::deviceRequest(5), knobs);
  std::vector<uint8_t> destination(data.size(), 0xcd);
  nq_test::LogCapture log;
  EXPECT_EQ(device_->readMemoryBuffer(block, 0, destination.size(), destination.data()), kFailed);
  // The destination keeps its 0xcd fill, so no bytes of the failed read reach it.
  EXPECT_EQ(destination, std::vector<uint8_t>(data.size(), 0xcd));
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"Failed to readMemoryBuffer, -7"});
}

TEST_F(UsbBackendTest, ModelMemory) {
  nq_test::LogCapture log;
  uint64_t address = 0;
  // The wanted address is not the service's concern.
  ASSERT_EQ(device_->allocateModelMemory(100, &address, 0x900000000), StatusCode::OK);
  // The wanted address is dropped, and the service places the block at kDdrBase.
  EXPECT_EQ(address, QuendalDevice::kDdrBase);
  uint64_t second = 0;
  ASSERT_EQ(device_->allocateModelMemory(5000, &second, 0), StatusCode::OK);
  // The 100-byte block still takes a whole 4096 bytes of address space, so the next block starts
  // at kDdrBase + 4096.
  EXPECT_EQ(second, QuendalDevice::kDdrBase + 4096);
  // The service records the sizes asked for, 100 and 5000, not the rounded ones.
  EXPECT_EQ(service_->allocations(0), (std::map<uint64_t, uint64_t>{{address, 100}, {second, 5000}}));
  const auto allocation = payloadOf<QuendalAllocRequest>(requestsOf(service_.service(), quendal::IOC_ALLOC_CMA)[0]);
  EXPECT_EQ(allocation.size, 100u);
  // The allocation request's address field is 0, showing the wanted address was not sent.
  EXPECT_EQ(allocation.address, 0u);
  EXPECT_EQ(log.total(), 0u);

  // An address inside a block is not a block start, so freeing it fails and names the address in
  // the log.
  EXPECT_EQ(device_->freeModelMemory(address + 8), StatusCode::Driver_WrongBaseAddress);
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"No model memory for mem_addr=0x800000008"});
  EXPECT_EQ(device_->freeModelMemory(address), StatusCode::OK);
  EXPECT_EQ(device_->freeModelMemory(address), StatusCode::Driver_WrongBaseAddress);
  EXPECT_EQ(service_->allocations(0), (std::map<uint64_t, uint64_t>{{second, 5000}}));
  // A freed block takes no transfers.
  uint8_t byte = 1;
  // After the free the address belongs to no allocation, so the transfer is refused.
  EXPECT_EQ(device_->writeMemoryBuffer(address, 0, 1, &byte), kFailed);
}

// Memory the service hands out holds nothing of the blocks freed before it,
// as a kernel driver's would; the blocks beside it keep their bytes, also
// where they share a 64 KiB page of the service's memory with it.
TEST_F(UsbBackendTest, AllocatedMemoryReadsZero) {
  struct Case {
    std::string name;
    uint64_t freed;
    uint64_t allocated;
  };
  // Freed and allocated sizes are mixed so the new block is equal to, smaller than and larger than
  // the freed one, and in the last case both sit within one 64 KiB page.
  const std::vector<Case> cases = {
      {"the same size", 8192, 8192},
      {"smaller than the freed block", 3 * 65536, 4096 + 100},
      {"larger than the freed block", 4096, 3 * 65536 + 10},
      {"less than a page", 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t neighbour = allocate(4096);
    const auto kept = pattern(4096, 1);
    ASSERT_EQ(device_->writeMemoryBuffer(neighbour, 0, kept.size(), kept.data()), kept.size());
    // The freed block is filled with a pattern that differs from the neighbour's, so leftover
    // bytes cannot pass as zero.
    const uint64_t freed = allocate(c.freed);
    const auto earlier = pattern(c.freed, 2);
    ASSERT_EQ(device_->writeMemoryBuffer(freed, 0, earlier.size(), earlier.data()), earlier.size());
    ASSERT_EQ(device_->freeModelMemory(freed), StatusCode::OK);

    const uint64_t block = allocate(c.allocated);
    // The new block must reuse the freed address, or the zero check would prove nothing about the
    // freed bytes.
    ASSERT_EQ(block, freed);
    std::vector<uint8_t> back(c.allocated, 0xcd);
    ASSERT_EQ(device_->readMemoryBuffer(block, 0, back.size(), back.data()), back.size());
    EXPECT_EQ(std::count(back.begin(), back.end(), 0), static_cast<ptrdiff_t>(back.size())) << "bytes not zero";
    EXPECT_EQ(service_->peekDdr(0, neighbour, kept.size()), kept);
    // Both blocks are freed at the end, so each case starts with no live blocks of its own.
    ASSERT_EQ(device_->freeModelMemory(block), StatusCode::OK);
    ASSERT_EQ(device_->freeModelMemory(neighbour), StatusCode::OK);
  }
}

TEST_F(UsbBackendTest, CoreSelection) {
  struct Case {
    std::vector<CoreId> cores;
    std::string error;
  };
  // Any core other than cluster 0, core 0 is refused before a request is sent, including a second
  // entry behind a valid kCore0.
  const std::vector<Case> cases = {
      {{{Cluster::Cluster0, Core::Core1}}, "Unexpected core, 2"},
      {{{Cluster::Cluster1, Core::Core0}}, "Unexpected cluster, 131072"},
      {{kCore0, {Cluster::Cluster0, Core::Core3}}, "Unexpected core, 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    nq_test::LogCapture log;
    service_->clearRequests();
    CoreId locked;
    EXPECT_EQ(device_->lockCore(c.cores, &locked, CoreMode::Single, nullptr, nullptr), StatusCode::Model_NoTargetCores);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{c.error});
    EXPECT_TRUE(service_->requests().empty());
  }
  nq_test::LogCapture log;
  // postInfer needs exactly one core; a repeated kCore0 counts as two, and an empty list counts as
  // none.
  EXPECT_EQ(device_->postInfer({kCore0, kCore0}), StatusCode::Driver_FailedToPostInfer);
  EXPECT_EQ(device_->postInfer({}), StatusCode::Driver_FailedToPostInfer);
  EXPECT_EQ(log.messages(spdlog::level::err), (std::vector<std::string>{"Expected exactly one target core, got 2.",
                                                                         "Expected exactly one target core, got 0."}));
}

TEST_F(UsbBackendTest, LockRunWaitUnlock) {
  CoreId locked;
  // 99 marks the outputs, so the checks below prove lockCore overwrote them.
  uint64_t previous = 99;
  uint64_t sequence = 99;
  ASSERT_EQ(device_->lockCore({kCore0}, &locked, CoreMode::Single, &previous, &sequence), StatusCode::OK);
  EXPECT_EQ(locked, kCore0);
  // The first lock reports sequence 1 and previous 0; the second lock further down reports 2 and
  // 1.
  EXPECT_EQ(sequence, 1u);
  EXPECT_EQ(previous, 0u);
  EXPECT_TRUE(service_->lockState(0).locked);
  const auto lock = payloadOf<QuendalLockRequest>(requestsOf(service_.service(), quendal::IOC_LOCK_CORE)[0]);
  EXPECT_EQ(lock.selection, 1);

  ASSERT_EQ(device_->postInfer({kCore0}), StatusCode::OK);
  // 5,000,000,000 ns is sent as 5000 ms.
  EXPECT_TRUE(device_->waitCore(kCore0, 5'000'000'000, 0));
  const auto post = payloadOf<QuendalCoreRequest>(requestsOf(service_.service(), quendal::IOC_POST_INFER)[0]);
  EXPECT_EQ(post.cluster, 0);
  EXPECT_EQ(post.core, 0);
  // Whole milliseconds, rounded down.
  EXPECT_TRUE(device_->waitCore(kCore0, 999'999, 0));
  const auto waits = requestsOf(service_.service(), quendal::IOC_WAIT_DONE);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(payloadOf<QuendalWaitRequest>(waits[0]).timeoutMs, 5000u);
  EXPECT_EQ(payloadOf<QuendalWaitRequest>(waits[1]).timeoutMs, 0u);

  ASSERT_EQ(device_->unlockCore(locked, CoreMode::Single), StatusCode::OK);
  EXPECT_FALSE(service_->lockState(0).locked);
  ASSERT_EQ(device_->lockCore({kCore0}, &locked, CoreMode::Single, &previous, &sequence), StatusCode::OK);
  EXPECT_EQ(sequence, 2u);
  EXPECT_EQ(previous, 1u);
  ASSERT_EQ(device_->unlockCore(locked, CoreMode::Single), StatusCode::OK);

  // Calls the USB device does not carry out give fixed answers: OK, OK, 0, 0, and no mapping with
  // Driver_WrongBaseAddress.
  EXPECT_EQ(device_->postInferWithStart({kCore0}, 0x40), StatusCode::OK);
  EXPECT_EQ(device_->syncMappedMemory(0, 0, 0, true), StatusCode::OK);
  EXPECT_EQ(device_->writeRegister(0x10300000, 1), 0);
  EXPECT_EQ(device_->readRegister(0x10300000), 0u);
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(device_->getMappedHostAddress(QuendalDevice::kDdrBase, 4, &status), nullptr);
  EXPECT_EQ(status, StatusCode::Driver_WrongBaseAddress);
}

TEST_F(UsbBackendTest, AWaitWithoutARunTimesOut) {
  nq_test::LogCapture log;
  // With no run posted, even a zero timeout fails, and the service's -7 is logged.
  EXPECT_FALSE(device_->waitCore(kCore0, 0, 0));
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"Failed to wait until done interrupt. (retval: -7)"});
}

// Model memory mapped into the host on a card the service serves: a window
// over the whole block that synchronisation fills from the device and empties
// into it. USB devices map nothing.
class UsbCardTest : public testing::Test {
 protected:
  // Service device 1, marked as attached over PCIe, so the device opened on it maps model memory.
  static usb_sim::DeviceSpec card() {
    usb_sim::DeviceSpec spec = nq_test::UsbService::rb(1, "card1");
    spec.attachment = usb_sim::Attachment::Pcie;
    return spec;
  }
  void SetUp() override { ASSERT_NE(card_.client(), nullptr); }

  uint64_t allocate(uint64_t size) {
    uint64_t address = 0;
    EXPECT_EQ(card_.allocateModelMemory(size, &address, 0), StatusCode::OK);
    return address;
  }

  // The service serves device 0 over USB and device 1 as the card, and is built before card_ opens
  // device 1.
  nq_test::UsbService service_{{nq_test::UsbService::ra(0, "usb0"), card()}};
  QuendalDevice card_{1, false};
};

TEST_F(UsbCardTest, TheWindowFollowsTheDevice) {
  // Three slots' worth, so that synchronisation moves it in pieces.
  const uint64_t size = 5 * kMiB + 123;
  const uint64_t block = allocate(size);
  StatusCode status = StatusCode::InternalError;
  auto* window = static_cast<uint8_t*>(card_.getMappedHostAddress(block + 16, 64, &status));
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_NE(window, nullptr);
  // The range started 16 bytes in, so stepping back 16 gives the start of the block's window.
  window -= 16;
  // One window per block, wherever in it the range lies.
  EXPECT_EQ(card_.getMappedHostAddress(block + size - 1, 1, &status), window + size - 1);
  // A new window starts zeroed over all size bytes.
  EXPECT_EQ(std::count(window, window + size, 0), static_cast<long>(size));

  const std::vector<uint8_t> written = pattern(size, 3);
  std::memcpy(window, written.data(), size);
  // Syncing toward the device copies the whole window into the service's memory.
  EXPECT_EQ(card_.syncMappedMemory(block, 0, size, true), StatusCode::OK);
  EXPECT_EQ(service_->peekDdr(1, block, size), written);

  const std::vector<uint8_t> there = pattern(4096, 9);
  // The 4096 bytes straddle the 2 MiB piece boundary, so syncing them back crosses two pieces.
  service_->pokeDdr(1, block + 2 * kMiB - 100, there);
  EXPECT_EQ(card_.syncMappedMemory(block, 2 * kMiB - 100, 4096, false), StatusCode::OK);
  EXPECT_TRUE(std::equal(there.begin(), there.end(), window + 2 * kMiB - 100));
  // Outside the range synchronised, the window keeps what the host wrote.
  EXPECT_EQ(window[2 * kMiB - 101], written[2 * kMiB - 101]);
  EXPECT_EQ(card_.freeModelMemory(block), StatusCode::OK);
}

// A refusal check: call gets the USB device, the card, the service and the card's 8192-byte block,
// and returns its status; errors is the exact list of logged errors.
struct MappingRow {
  std::string name;
  std::function<StatusCode(QuendalDevice& usb, QuendalDevice& card, usb_sim::SimulatedUsbService&, uint64_t)> call;
  StatusCode status;
  std::vector<std::string> errors;
};

TEST_F(UsbCardTest, MappingRefusals) {
  const uint64_t block = allocate(8192);
  // Returns the mapping status and checks that a null window always goes with an error status and
  // a window with OK.
  const auto map = [](QuendalDevice& device, uint64_t address, uint64_t length) {
    StatusCode status = StatusCode::InternalError;
    const void* window = device.getMappedHostAddress(address, length, &status);
    EXPECT_EQ(window == nullptr, status != StatusCode::OK);
    return status;
  };
  // Rows run in order on one card and block: the never-mapped row must precede the last row, which
  // maps the block.
  const std::vector<MappingRow> rows = {
      {"a USB device maps nothing",
       [&](QuendalDevice& usb, QuendalDevice&, auto&, uint64_t) {
         uint64_t own = 0;
         EXPECT_EQ(usb.allocateModelMemory(64, &own, 0), StatusCode::OK);
         return map(usb, own, 64);
       },
       StatusCode::Driver_WrongBaseAddress, {}},
      {"a USB device has nothing to synchronise",
       [](QuendalDevice& usb, QuendalDevice&, auto&, uint64_t) { return usb.syncMappedMemory(0, 0, 64, true); },
       StatusCode::OK, {}},
      {"a range past its block", [&](QuendalDevice&, QuendalDevice& card, auto&, uint64_t b) { return map(card, b + 8000, 200); },
       StatusCode::Driver_WrongBaseAddress, {"No model memory holds 0x800001f40 + 200 bytes to map"}},
      {"a block never mapped",
       [](QuendalDevice&, QuendalDevice& card, auto&, uint64_t b) { return card.syncMappedMemory(b, 0, 64, false); },
       StatusCode::Driver_FailedToSyncMappedMemory, {"No mapped model memory holds 0x800000000 + 64 bytes"}},
      {"a freed block",
       [&](QuendalDevice&, QuendalDevice& card, auto&, uint64_t) {
         const uint64_t freed = allocate(64);
         EXPECT_EQ(map(card, freed, 64), StatusCode::OK);
         EXPECT_EQ(card.freeModelMemory(freed), StatusCode::OK);
         return card.syncMappedMemory(freed, 0, 64, true);
       },
       StatusCode::Driver_FailedToSyncMappedMemory, {"No mapped model memory holds 0x800002000 + 64 bytes"}},
      {"a read the service drops",
       [&](QuendalDevice&, QuendalDevice& card, usb_sim::SimulatedUsbService& service, uint64_t b) {
         EXPECT_EQ(map(card, b, 64), StatusCode::OK);
         usb_sim::RequestKnobs drop;
         drop.dropConnection = true;
         service.setKnobs(usb_sim::deviceRequest(5), drop);
         const StatusCode status = card.syncMappedMemory(b, 0, 64, false);
         service.clearKnobs();
         return status;
       },
       StatusCode::Driver_FailedToSyncMappedMemory, {"Failed to syncMappedMemory, -6"}},
  };
  // A second device opened on service device 0, the USB one, for the rows about USB mapping.
  QuendalDevice usb(0, true);
  ASSERT_NE(usb.client(), nullptr);
  for (const MappingRow& row : rows) {
    SCOPED_TRACE(row.name);
    nq_test::LogCapture log;
    EXPECT_EQ(row.call(usb, card_, service_.service(), block), row.status);
    EXPECT_EQ(log.messages(spdlog::level::err), row.errors);
  }
}

}  // namespace
}  // namespace vantorel
