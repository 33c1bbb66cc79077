// What a client process of the simulated service holds is its own: another
// process, of whatever user, that names its block or its core is refused as
// a request on nothing held is, and the service says who asked for what; the
// holder's bytes and lock stay as they were. A process holds across all of
// its connections.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nq_test/log_capture.h"
#include "nq_test/usb_service.h"
#include "platform/shared_section.h"
#include "usb_raw_client.h"
#include "usb_test_util.h"

namespace vantorel {
namespace {

using usb_test::inChild;
using usb_test::RawClient;
using usb_test::Report;
using namespace std::chrono_literals;

constexpr uint64_t kBlockBytes = 4096;
constexpr uint32_t kServed = kQuendalAcknowledgement;
constexpr uint32_t kRefused = usb_sim::kRefused;

std::vector<uint8_t> pattern() {
  std::vector<uint8_t> bytes(kBlockBytes);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x40 + i * 13);
  return bytes;
}

// Client A, this process, with a block of its pattern on device usb0 of an
// in-process service, and the slots as every client maps them; the rows of a
// table reach all of it.
class UsbOwnerTest : public testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(a_.connected());
    int error = 0;
    ASSERT_EQ(platform::SharedSection::open(sectionName(), section_, error), platform::SharedSection::Open::Mapped);
    block_ = a_.allocate(kBlockBytes);
    ASSERT_NE(block_, 0u);
    const uint32_t slot = a_.slot(block_);
    ASSERT_LT(slot, kQuendalSlotCount);
    std::memcpy(slotBytes(slot), pattern().data(), kBlockBytes);
    ASSERT_EQ(a_.transfer(quendal::IOC_WRITE_CMA, block_, kBlockBytes), kServed);
    // Whatever a read puts there later is the read's.
    std::memset(slotBytes(slot), 0, kBlockBytes);
  }

  std::string sectionName() const { return platform::quendalSectionName(service_.prefix(), "usb0"); }
  uint8_t* slotBytes(uint64_t slot) { return section_.data() + slot * kQuendalSlotSize; }
  // A reads its block back through its own slot.
  std::vector<uint8_t> readBack() {
    const uint32_t slot = a_.slot(block_);
    if (slot >= kQuendalSlotCount || a_.transfer(quendal::IOC_READ_CMA, block_, kBlockBytes) != kServed) return {};
    return {slotBytes(slot), slotBytes(slot) + kBlockBytes};
  }

  nq_test::UsbService service_;
  RawClient a_{service_.prefix(), "usb0"};
  platform::SharedSection section_;
  uint64_t block_ = 0;
};

struct ForeignRow {
  std::string name;
  bool lockFirst;  // A holds the core (and has run on it) before
  // In the other process: its requests, reported.
  std::function<Report(UsbOwnerTest&)> other;
  // Given the report (the pid first), what the test then expects.
  std::function<void(UsbOwnerTest&, const Report&)> check;
  // The service's line, from the other's pid and A's.
  std::function<std::string(uint64_t other, uint64_t block)> line;
};

TEST_F(UsbOwnerTest, AnotherProcessTouchesNothingOfA) {
  const uint64_t self = static_cast<uint64_t>(::getpid());
  const auto ofA = [self](const char* function, const std::string& what, const char* held) {
    return [=](uint64_t other, uint64_t block) {
      return fmt::format("{}: client {} may not {} of QUENDAL device usb0: client {} {}; refused", function, other,
                         fmt::format(fmt::runtime(what), block), self, held);
    };
  };
  const std::vector<ForeignRow> rows = {
      {"B reads A's block through a slot of its own", false,
       [](UsbOwnerTest& t) {
         RawClient b(t.service_.prefix(), "usb0");
         const uint32_t slot = b.slot(t.block_);
         return Report{slot, b.transfer(quendal::IOC_READ_CMA, t.block_, kBlockBytes)};
       },
       [](UsbOwnerTest& t, const Report& r) {
         EXPECT_EQ(r[2], kRefused);
         ASSERT_LT(r[1], kQuendalSlotCount);
         EXPECT_NE(std::vector<uint8_t>(t.slotBytes(r[1]), t.slotBytes(r[1]) + kBlockBytes), pattern())
             << "A's bytes reached B's slot";
       },
       ofA("transfer", "read block 0x{:x}", "allocated it")},
      {"B writes into A's block", false,
       [](UsbOwnerTest& t) {
         RawClient b(t.service_.prefix(), "usb0");
         platform::SharedSection own;
         int error = 0;
         if (platform::SharedSection::open(t.sectionName(), own, error) != platform::SharedSection::Open::Mapped) {
           return Report{};
         }
         const uint32_t slot = b.slot(t.block_);
         if (slot >= kQuendalSlotCount) return Report{};
         std::memset(own.data() + uint64_t{slot} * kQuendalSlotSize, 0xee, kBlockBytes);
         return Report{b.transfer(quendal::IOC_WRITE_CMA, t.block_, kBlockBytes)};
       },
       [](UsbOwnerTest&, const Report& r) { EXPECT_EQ(r[1], kRefused); },
       ofA("transfer", "write into block 0x{:x}", "allocated it")},
      {"B frees A's block, then C allocates", false,
       [](UsbOwnerTest& t) { return Report{RawClient(t.service_.prefix(), "usb0").free(t.block_)}; },
       [](UsbOwnerTest& t, const Report& r) {
         EXPECT_EQ(r[1], kRefused);
         EXPECT_EQ(t.service_->allocations(0).count(t.block_), 1u);
         const Report c = inChild([&] { return Report{RawClient(t.service_.prefix(), "usb0").allocate(kBlockBytes)}; });
         ASSERT_EQ(c.size(), 2u);
         EXPECT_NE(c[1], 0u);
         EXPECT_NE(c[1], t.block_) << "C was given A's live block";
       },
       ofA("freeBlock", "free block 0x{:x}", "allocated it")},
      {"B unlocks the core A holds", true,
       [](UsbOwnerTest& t) { return Report{RawClient(t.service_.prefix(), "usb0").unlock()}; },
       [](UsbOwnerTest& t, const Report& r) {
         EXPECT_EQ(r[1], kRefused);
         EXPECT_TRUE(t.service_->lockState(0).locked);
       },
       ofA("unlockCore", "unlock core 0", "holds it")},
      {"B runs under A's lock", true,
       [](UsbOwnerTest& t) { return Report{RawClient(t.service_.prefix(), "usb0").post()}; },
       [](UsbOwnerTest&, const Report& r) { EXPECT_EQ(r[1], kRefused); }, ofA("postRun", "run on core 0", "holds it")},
      {"B waits for the run of A's lock", true,
       [](UsbOwnerTest& t) { return Report{RawClient(t.service_.prefix(), "usb0").wait(1000)}; },
       [](UsbOwnerTest&, const Report& r) { EXPECT_EQ(r[1], kRefused); },
       ofA("waitForRun", "wait for the run on core 0", "holds it")},
  };
  for (const ForeignRow& row : rows) {
    SCOPED_TRACE(row.name);
    uint64_t token = 0;
    if (row.lockFirst) {
      token = a_.lock();
      ASSERT_NE(token, 0u);
      ASSERT_EQ(a_.post(), kServed);
      ASSERT_EQ(a_.wait(10'000), kServed);
    }
    nq_test::LogCapture log;
    const Report report = inChild([&] { return row.other(*this); });
    ASSERT_GE(report.size(), 2u);
    row.check(*this, report);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{row.line(report[0], block_)});

    EXPECT_EQ(readBack(), pattern()) << "A's bytes changed";
    if (row.lockFirst) {
      EXPECT_EQ(service_->lockState(0).token, token);
      EXPECT_EQ(a_.post(), kServed) << "A's lock was taken from it";
      EXPECT_EQ(a_.wait(10'000), kServed);
      EXPECT_EQ(a_.unlock(), kServed);
    }
  }
}

// A waits for a run that never ends; its lock is taken from it (the service
// forgets its locks) and C locks and runs: C's run ends nothing of A's wait,
// which is refused once the lock it began under has gone.
TEST_F(UsbOwnerTest, AWaitForARunEndsWithTheLockItBeganUnder) {
  service_->setInferLatency(std::chrono::microseconds::max());
  ASSERT_NE(a_.lock(), 0u);
  ASSERT_EQ(a_.post(), kServed);
  const QuendalWaitRequest wait{20'000, 0, 0};
  ASSERT_TRUE(a_.send(quendal::IOC_WAIT_DONE, &wait, sizeof(wait)));
  // Dropped once A's wait has seen the lock it waits under.
  ASSERT_TRUE(usb_test::waitUntil([&] { return service_->lockState(0).runWaits == 1; }));
  service_->dropLocks(0);
  service_->setInferLatency(std::chrono::microseconds(200));
  const Report c = inChild([&] {
    RawClient other(service_.prefix(), "usb0");
    const uint64_t token = other.lock();
    return Report{token, other.post(), other.wait(10'000)};
  });
  ASSERT_EQ(c.size(), 4u);
  EXPECT_NE(c[1], 0u);
  EXPECT_EQ(c[3], kServed);
  const std::vector<uint8_t> reply = a_.receive();
  ASSERT_EQ(reply.size(), 4u);
  uint32_t word = 0;
  std::memcpy(&word, reply.data(), 4);
  EXPECT_EQ(word, kRefused) << "A's wait ended with another's run";
}

// A process of another user may use the service for its own blocks, and
// nothing of root's.
TEST_F(UsbOwnerTest, AClientOfAnotherUserHoldsOnlyItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a client of uid 65534 here";
  ASSERT_NE(a_.lock(), 0u);
  nq_test::LogCapture log;
  const Report report = inChild(
      [&] {
        RawClient other(service_.prefix(), "usb0");
        const uint64_t own = other.allocate(kBlockBytes);
        return Report{own, other.free(own), other.free(block_), other.unlock()};
      },
      true);
  ASSERT_EQ(report.size(), 5u);
  EXPECT_NE(report[1], 0u) << "its own allocation was refused";
  EXPECT_EQ(report[2], kServed) << "its own free was refused";
  EXPECT_EQ(report[3], kRefused);
  EXPECT_EQ(report[4], kRefused);
  EXPECT_EQ(log.errors(), 2u);
  EXPECT_EQ(service_->allocations(0), (std::map<uint64_t, uint64_t>{{block_, kBlockBytes}}));
  EXPECT_EQ(readBack(), pattern());
  EXPECT_EQ(a_.unlock(), kServed);
}

// The runtime's client spreads one process's requests over many connections
// and opens new ones: each serves what the process holds.
TEST_F(UsbOwnerTest, EveryConnectionOfTheProcessServesItsHoldings) {
  RawClient again(service_.prefix(), "usb0");
  ASSERT_TRUE(again.connected());
  nq_test::LogCapture log;
  const uint32_t slot = again.slot(block_);
  ASSERT_LT(slot, kQuendalSlotCount);
  EXPECT_EQ(again.transfer(quendal::IOC_READ_CMA, block_, kBlockBytes), kServed);
  EXPECT_EQ(std::vector<uint8_t>(slotBytes(slot), slotBytes(slot) + kBlockBytes), pattern());
  ASSERT_NE(a_.lock(), 0u);
  EXPECT_EQ(again.post(), kServed);
  EXPECT_EQ(again.wait(10'000), kServed);
  EXPECT_EQ(again.unlock(), kServed);
  // A closes the connection it allocated on; the block stays with the process.
  a_.close();
  EXPECT_EQ(again.free(block_), kServed);
  EXPECT_EQ(log.errors(), 0u);
}

}  // namespace
}  // namespace vantorel
