/*
 * Checks the driver's core wait, host memory allocation and mapping lookup through
 * nq_test::ScriptedDriver, which replays given status-register values and counts the reads.
 * waitCore reports done once bit 15 of the register is set, and it reads at least once even with a
 * time-out of 0. Host memory comes back page aligned, with large sizes in huge pages, and
 * impossible sizes fail with a null pointer and one error line.
 */
#include "device/driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nq_test/huge_pages.h"
#include "nq_test/log_capture.h"
#include "nq_test/scripted_driver.h"

namespace vantorel {
namespace {

constexpr uint64_t kStatusRegister = 0x4000'1000;
const CoreId kCore{Cluster::Cluster0, Core::Core0};

TEST(DriverTest, WaitCorePollsTheStatusRegister) {
  struct Case {
    std::string name;
    std::vector<uint32_t> values;
    uint64_t timeoutNs;
    bool done;
    int reads;
  };
  const std::vector<Case> cases = {
      {"done register, time-out 0", {0x8000}, 0, true, 1},
      {"idle register, time-out 0", {0}, 0, false, 1},
      {"done on the third read", {0, 0, 0x8000}, 10'000'000'000, true, 3},
      {"only bit 15 counts", {0x7fff, 0x0001, 0x8001}, 10'000'000'000, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nq_test::ScriptedDriver driver(c.values);
    // Time-outs are in nanoseconds, so 10'000'000'000 is 10 s, ample for three reads; in the last
    // case 0x7fff and 0x0001 lack bit 15 and 0x8001 has it.
    EXPECT_EQ(driver.waitCore(kCore, c.timeoutNs, kStatusRegister), c.done);
    EXPECT_EQ(driver.registerReads(), c.reads);
    EXPECT_EQ(driver.lastRegisterAddress(), kStatusRegister);
  }
}

TEST(DriverTest, WaitCoreTimesOutOnAnIdleRegister) {
  nq_test::ScriptedDriver driver({0});
  // 2 ms of an idle register must cost more than one read, so the wait polls again before it gives
  // up.
  EXPECT_FALSE(driver.waitCore(kCore, 2'000'000, kStatusRegister));
  EXPECT_GE(driver.registerReads(), 2);
}

TEST(DriverTest, HostMemoryIsPageAligned) {
  nq_test::ScriptedDriver driver;
  for (const uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{4096}, uint64_t{5000}}) {
    SCOPED_TRACE(size);
    void* memory = nullptr;
    ASSERT_EQ(driver.allocateHostMemory(&memory, size), StatusCode::OK);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % 4096, 0u);
    // Writing every byte checks that the whole requested size is usable; size 0 writes nothing.
    std::memset(memory, 0x5a, size);
    EXPECT_EQ(driver.freeHostMemory(memory), StatusCode::OK);
  }
  EXPECT_EQ(driver.freeHostMemory(nullptr), StatusCode::OK);
}

// Host buffers of a huge page and more are faulted in huge pages where the kernel offers them.
TEST(DriverTest, LargeHostMemoryLiesInHintedHugePages) {
  if (!nq_test::hugePagesOffered()) {
    GTEST_SKIP() << "the kernel offers no transparent huge pages (setting never or absent)";
  }
  nq_test::ScriptedDriver driver;
  for (const uint64_t size : {uint64_t{2} << 20, (uint64_t{5} << 20) + 1}) {
    SCOPED_TRACE(size);
    void* memory = nullptr;
    ASSERT_EQ(driver.allocateHostMemory(&memory, size), StatusCode::OK);
    std::memset(memory, 0x5a, size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % vcommon::kHugePageBytes, 0u);
    EXPECT_TRUE(nq_test::hintedForHugePages(memory, size));
    EXPECT_EQ(driver.freeHostMemory(memory), StatusCode::OK);
  }
}

TEST(DriverTest, ImpossibleHostMemoryFailsWithOneErrorLine) {
  nq_test::ScriptedDriver driver;
  for (const uint64_t size : {uint64_t{1} << 62, ~uint64_t{0}}) {
    SCOPED_TRACE(size);
    nq_test::LogCapture log;
    int dummy = 0;
    // Points somewhere first, so the null check proves the failure clears it.
    void* memory = &dummy;
    EXPECT_EQ(driver.allocateHostMemory(&memory, size), StatusCode::Driver_FailedToAllocateHostMemory);
    EXPECT_EQ(memory, nullptr);
    ASSERT_EQ(log.errors(), 1u);
    EXPECT_NE(log.messages(spdlog::level::err)[0].find("errno"), std::string::npos);
  }
}

TEST(DriverTest, NoMappingByDefault) {
  nq_test::ScriptedDriver driver;
  StatusCode sc = StatusCode::OK;
  // sc starts as OK, so the error status must be written by the call.
  EXPECT_EQ(driver.getMappedHostAddress(0x1000, 16, &sc), nullptr);
  EXPECT_EQ(sc, StatusCode::Driver_WrongBaseAddress);
}

}  // namespace
}  // namespace vantorel
