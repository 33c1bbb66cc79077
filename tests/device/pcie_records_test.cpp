// Golden request records: the control code and raw input bytes of every
// request the device backend sends, read from the card's request log.
#include <fmt/format.h>

#include <functional>
#include <limits>

#include "nq_test/pcie_test_util.h"

namespace vantorel::pcie_test {
namespace {

using platform::IOCTL_PCIE_ALLOC_DEVICE_MEMORY;
using platform::IOCTL_PCIE_DMA_MAP;
using platform::IOCTL_PCIE_DMA_TRANSFER;
using platform::IOCTL_PCIE_DMA_UNMAP;
using platform::IOCTL_PCIE_FREE_DEVICE_MEMORY;
using platform::IOCTL_PCIE_GET_INFO;
using platform::IOCTL_PCIE_REGISTER;
using platform::IOCTL_PCIE_RUN;
using platform::IOCTL_PCIE_SMALL_WRITE;

// A core handle whose cluster is Error. The rows below expect lock, post and unlock with it to
// fail, and wait to return false, without sending any request.
const CoreId kInvalidCore{Cluster::Error, Core::Core0};
// Cast so that lockCore receives a mode it must reject. The row using it expects no request and
// one logged error.
constexpr auto kUnsupportedMode = static_cast<CoreMode>(7);

// Shared by a row's prepare and act steps. buffer stays null unless withBuffer ran, and its
// address replaces "{host}" in the expected bytes.
struct Context {
  OrvixDevice& device;
  platform::EmulatedPcieCard& card;
  uint8_t* buffer = nullptr;
};

// One expected request: a control code plus its input bytes written as hex text, which the test
// converts with hexBytes.
struct Record {
  uint32_t code;
  std::string hex;  // "{host}" stands for the DMA buffer's address
};

// prepare runs before the request log is cleared, so its requests are never checked. act must
// produce exactly the listed records, in order, plus exactly `errors` error-level log messages.
struct GoldenRow {
  std::string name;
  std::function<void(Context&)> prepare;
  std::function<void(Context&)> act;
  std::vector<Record> records;
  size_t errors = 0;
};

// ASSERT inside a void helper returns only from the helper. A failed lock is recorded, but the
// calling row keeps running.
void lock(Context& c, const std::vector<CoreId>& cores, CoreMode mode) {
  ASSERT_EQ(lockCore(c.device, cores, mode).status, StatusCode::OK);
}

// Allocating the host buffer sends a DMA map request. As an act, that request is the golden record
// of the mapping row. As a prepare, it is cleared before act runs.
void withBuffer(Context& c) {
  void* buffer = nullptr;
  ASSERT_EQ(c.device.allocateHostMemory(&buffer, 0x1000), StatusCode::OK);
  c.buffer = static_cast<uint8_t*>(buffer);
}

// Writes the pointer's eight bytes lowest first, each as two hex digits, giving 16 characters. For
// example, address 0x1234 gives "3412000000000000".
std::string hostHex(const void* pointer) {
  auto address = reinterpret_cast<uint64_t>(pointer);
  std::string hex;
  for (int i = 0; i < 8; ++i, address >>= 8) hex += fmt::format("{:02x}", address & 0xff);
  return hex;
}

// Three 8-byte zero fields, written the same way as the hex fields they end.
const std::string kZeros24 = "0000000000000000 0000000000000000 0000000000000000";

// A function-local static, so the row functions are built once. The test below replays them in
// order, each on a fresh card.
const std::vector<GoldenRow>& goldenRows() {
  static const std::vector<GoldenRow> rows = {
      {"information request of a quiet open", {},
       [](Context&) { ASSERT_NE(createSystemDriver(0, false), nullptr); },
       {{IOCTL_PCIE_GET_INFO, std::string(256, '0')}}},
      {"DMA buffer mapping", {}, withBuffer,
       {{IOCTL_PCIE_DMA_MAP, "0000000000000000 {host} 00100000 00000000"}}},
      {"DMA buffer unmapping", withBuffer,
       [](Context& c) { ASSERT_EQ(c.device.freeHostMemory(c.buffer), StatusCode::OK); },
       {{IOCTL_PCIE_DMA_UNMAP, "0100000000000000 {host} 00100000 00000000"}}},
      {"write of 64 bytes at device offset 0x10", withBuffer,
       [](Context& c) { ASSERT_EQ(c.device.writeMemoryBuffer(kDdr, 0x10, 64, c.buffer), 64u); },
       {{IOCTL_PCIE_DMA_TRANSFER, "01000000 00000000 0100000000000000 1000000008000000 00000000 40000000"}}},
      {"read of 64 bytes at device offset 0x10", withBuffer,
       [](Context& c) { ASSERT_EQ(c.device.readMemoryBuffer(kDdr, 0x10, 64, c.buffer), 64u); },
       {{IOCTL_PCIE_DMA_TRANSFER, "00000000 00000000 0100000000000000 1000000008000000 00000000 40000000"}}},
      {"2048 bytes to 0x1_0000_1000 take the small write", withBuffer,
       [](Context& c) { ASSERT_EQ(c.device.writeMemoryBuffer(0x100001000, 0, 2048, c.buffer), 2048u); },
       {{IOCTL_PCIE_SMALL_WRITE, "05000000 00080000 00100000"}}},
      {"2049 bytes to 0x1_0000_1000 take the DMA transfer", withBuffer,
       [](Context& c) { ASSERT_EQ(c.device.writeMemoryBuffer(0x100000000, 0x1000, 2049, c.buffer), 2049u); },
       {{IOCTL_PCIE_DMA_TRANSFER, "01000000 00000000 0100000000000000 0010000001000000 00000000 01080000"}}},
      {"2048 bytes to 0x2_0000_0000 take the DMA transfer", withBuffer,
       [](Context& c) { ASSERT_EQ(c.device.writeMemoryBuffer(0x200000000, 0, 2048, c.buffer), 2048u); },
       {{IOCTL_PCIE_DMA_TRANSFER, "01000000 00000000 0100000000000000 0000000002000000 00000000 00080000"}}},
      {"register write goes by its offset in the window", {},
       [](Context& c) { ASSERT_EQ(c.device.writeRegister(0xFC1206C, 0xdeadbeef), 4); },
       {{IOCTL_PCIE_REGISTER, "03000000 6c20520f efbeadde"}}},
      {"register read", {}, [](Context& c) { c.device.readRegister(0x6f0010); },
       {{IOCTL_PCIE_REGISTER, "02000000 10000000 00000000"}}},
      {"allocation anywhere", {},
       [](Context& c) {
         // A wanted address of 0 leaves placement to the device. The next row passes an address,
         // and only the second field of its record differs.
         uint64_t address = 0;
         ASSERT_EQ(c.device.allocateModelMemory(0x2000, &address, 0), StatusCode::OK);
       },
       {{IOCTL_PCIE_ALLOC_DEVICE_MEMORY, "0000000000000000 0000000000000000 0020000000000000 0c00000000000000"}}},
      {"allocation at a wanted address", {},
       [](Context& c) {
         uint64_t address = 0;
         ASSERT_EQ(c.device.allocateModelMemory(0x2000, &address, 0x900000000), StatusCode::OK);
       },
       {{IOCTL_PCIE_ALLOC_DEVICE_MEMORY, "0000000000000000 0000000009000000 0020000000000000 0c00000000000000"}}},
      {"free sends the record the allocation returned",
       [](Context& c) {
         // Allocate first so the free below has memory to release. The allocation's own request is
         // cleared and not checked.
         uint64_t address = 0;
         ASSERT_EQ(c.device.allocateModelMemory(0x2000, &address, 0), StatusCode::OK);
       },
       [](Context& c) { ASSERT_EQ(c.device.freeModelMemory(kDdr), StatusCode::OK); },
       {{IOCTL_PCIE_FREE_DEVICE_MEMORY, "0100000000000000 0000000008000000 0020000000000000 0c00000000000000"}}},
      // Lock modes by core mode.
      {"lock Single", {}, [](Context& c) { lock(c, {kC0Core0}, CoreMode::Single); },
       {{IOCTL_PCIE_RUN, "00000000 00000000 01000000 00000000 " + kZeros24}}},
      {"lock Multi", {}, [](Context& c) { lock(c, {kC0Global, kC1Global}, CoreMode::Multi); },
       {{IOCTL_PCIE_RUN, "00000000 00000000 10100000 01000000 " + kZeros24}}},
      {"lock Global with all ten cores locks both clusters", {},
       [](Context& c) {
         // All ten cores in Global mode. Compare the next row, where one cluster's five cores
         // produce a different record.
         lock(c,
              {kC0Core0, kC0Core1, kC0Core2, kC0Core3, kC0Global, kC1Core0, kC1Core1, kC1Core2, kC1Core3, kC1Global},
              CoreMode::Global);
       },
       {{IOCTL_PCIE_RUN, "00000000 00000000 1f1f0000 02000000 " + kZeros24}}},
      {"lock Global with one cluster's cores locks a cluster", {},
       [](Context& c) { lock(c, {kC1Core0, kC1Core1, kC1Core2, kC1Core3, kC1Global}, CoreMode::Global); },
       {{IOCTL_PCIE_RUN, "00000000 00000000 001f0000 01000000 " + kZeros24}}},
      {"lock Global4", {}, [](Context& c) { lock(c, {kC0Global}, CoreMode::Global4); },
       {{IOCTL_PCIE_RUN, "00000000 00000000 10000000 01000000 " + kZeros24}}},
      {"lock Global8", {}, [](Context& c) { lock(c, {kC0Global}, CoreMode::Global8); },
       {{IOCTL_PCIE_RUN, "00000000 00000000 10000000 02000000 " + kZeros24}}},
      {"lock Single of cluster 1 core 1 and its handle", {},
       [](Context& c) {
         // Besides the request, the returned handle must name the exact core that was locked.
         const auto locked = lockCore(c.device, {kC1Core1}, CoreMode::Single);
         ASSERT_EQ(locked.status, StatusCode::OK);
         EXPECT_EQ(locked.core, kC1Core1);
       },
       {{IOCTL_PCIE_RUN, "00000000 00000000 00020000 00000000 " + kZeros24}}},
      {"lock Single passes over a cluster holding only the global core", {},
       [](Context& c) {
         // The cluster-0 global core is passed over in Single mode, so cluster 1 core 3 is the
         // core chosen.
         const auto locked = lockCore(c.device, {kC0Global, kC1Core3}, CoreMode::Single);
         ASSERT_EQ(locked.status, StatusCode::OK);
         EXPECT_EQ(locked.core, kC1Core3);
       },
       {{IOCTL_PCIE_RUN, "00000000 00000000 10080000 00000000 " + kZeros24}}},
      {"lock in an unsupported mode sends nothing", {},
       [](Context& c) {
         // The unsupported mode is refused before any request is built. The row expects one error
         // log.
         EXPECT_EQ(lockCore(c.device, {kC0Core0}, kUnsupportedMode).status, StatusCode::Driver_FailedToLockCore);
       },
       {},
       1},
      // Unlock masks and modes.
      {"unlock Single keeps the handle's mask", [](Context& c) { lock(c, {kC0Core1}, CoreMode::Single); },
       [](Context& c) { ASSERT_EQ(c.device.unlockCore(kC0Core1, CoreMode::Single), StatusCode::OK); },
       {{IOCTL_PCIE_RUN, "01000000 00000000 02000000 00000000 " + kZeros24}}},
      {"unlock Multi fills the handle's cluster", [](Context& c) { lock(c, {kC1Global}, CoreMode::Multi); },
       [](Context& c) { ASSERT_EQ(c.device.unlockCore(kC1Global, CoreMode::Multi), StatusCode::OK); },
       {{IOCTL_PCIE_RUN, "01000000 00000000 001f0000 01000000 " + kZeros24}}},
      {"unlock Global8 sends both full masks whatever the handle",
       [](Context& c) { lock(c, {kC0Global}, CoreMode::Global8); },
       [](Context& c) { ASSERT_EQ(c.device.unlockCore(kC1Core2, CoreMode::Global8), StatusCode::OK); },
       {{IOCTL_PCIE_RUN, "01000000 00000000 1f1f0000 02000000 " + kZeros24}}},
      // Post and wait.
      {"post",
       [](Context& c) {
         // Hold two cores so that the post below covers both in a single request.
         lock(c, {kC0Core0}, CoreMode::Single);
         lock(c, {kC0Core1}, CoreMode::Single);
       },
       [](Context& c) { ASSERT_EQ(c.device.postInfer({kC0Core0, kC0Core1}), StatusCode::OK); },
       {{IOCTL_PCIE_RUN, "02000000 00000000 03000000 00000000 " + kZeros24}}},
      {"post with start", [](Context& c) { lock(c, {kC0Core0}, CoreMode::Single); },
       [](Context& c) { ASSERT_EQ(c.device.postInferWithStart({kC0Core0}, 0x12345678), StatusCode::OK); },
       {{IOCTL_PCIE_RUN,
         "02000000 00000000 01000000 78563412 0100000000000000 0000000000000000 0000000000000000"}}},
      {"wait names cluster and core index",
       [](Context& c) {
         // Post during prepare so the wait has a run to wait for. Only the wait request is
         // compared.
         lock(c, {kC1Core2}, CoreMode::Single);
         ASSERT_EQ(c.device.postInfer({kC1Core2}), StatusCode::OK);
       },
       [](Context& c) { ASSERT_TRUE(c.device.waitCore(kC1Core2, kSecondNs, 0)); },
       {{IOCTL_PCIE_RUN, "03000000 00000000 11000000 00000000 " + kZeros24}}},
      {"wait on a global core",
       [](Context& c) {
         // A global core has to be locked in Multi mode before it can be posted and waited on.
         lock(c, {kC0Global}, CoreMode::Multi);
         ASSERT_EQ(c.device.postInfer({kC0Global}), StatusCode::OK);
       },
       [](Context& c) { ASSERT_TRUE(c.device.waitCore(kC0Global, kSecondNs, 0)); },
       {{IOCTL_PCIE_RUN, "03000000 00000000 20000000 00000000 " + kZeros24}}},
      // An invalid core sends nothing.
      {"post of an invalid core", {},
       [](Context& c) { EXPECT_EQ(c.device.postInfer({kC0Core0, kInvalidCore}), StatusCode::Driver_FailedToPostInfer); },
       {},
       1},
      {"lock of an invalid core", {},
       [](Context& c) {
         // The invalid cluster is refused before any request is sent, and one error is logged.
         EXPECT_EQ(lockCore(c.device, {kInvalidCore}, CoreMode::Single).status, StatusCode::Driver_FailedToLockCore);
       },
       {},
       1},
      {"unlock of an invalid core", {},
       [](Context& c) {
         // A handle naming Core::All counts as invalid for unlock, even though its cluster is
         // valid.
         EXPECT_EQ(c.device.unlockCore({Cluster::Cluster0, Core::All}, CoreMode::Single),
                   StatusCode::Driver_FailedToUnlockCore);
       },
       {},
       1},
      {"wait on an invalid core", {}, [](Context& c) { EXPECT_FALSE(c.device.waitCore(kInvalidCore, kSecondNs, 0)); },
       {}},
  };
  return rows;
}

TEST(PcieRecordsTest, EveryRequestCarriesItsGoldenRecord) {
  for (const GoldenRow& row : goldenRows()) {
    SCOPED_TRACE(row.name);
    // Each row gets a new card and a new device, so no lock, mapping or log entry carries over
    // from an earlier row.
    auto card = platform::plug(0);
    ASSERT_TRUE(card);
    auto device = openQuietly(0);
    ASSERT_NE(device, nullptr);
    Context context{*device, *card};
    if (row.prepare) row.prepare(context);
    // Clear the log here so that only requests sent by act are compared.
    card->clearRequestLog();
    nq_test::LogCapture log;
    row.act(context);
    // The count must match exactly. The invalid-core wait row leaves errors at 0, so it also
    // checks that waitCore logs nothing.
    EXPECT_EQ(log.errors(), row.errors);

    const auto logged = card->requestLog();
    // ASSERT rather than EXPECT, so the loop below never indexes past either vector.
    ASSERT_EQ(logged.size(), row.records.size());
    for (size_t i = 0; i < logged.size(); ++i) {
      std::string hex = row.records[i].hex;
      // Only rows that allocated a buffer contain "{host}", so context.buffer is not null when it
      // is substituted.
      if (const auto at = hex.find("{host}"); at != std::string::npos) hex.replace(at, 6, hostHex(context.buffer));
      EXPECT_EQ(logged[i].code, row.records[i].code) << "request " << i;
      EXPECT_EQ(logged[i].input, hexBytes(hex)) << "request " << i;
    }
  }
}

// The nanosecond wait is rounded up to whole milliseconds, so kMs + 1 ns gives 2. The result is
// capped at 0xfffffffe, which even exactly 0xffffffff ms and UINT64_MAX ns reach.
TEST(PcieRecordsTest, WaitAsksForWholeMillisecondsRoundedUpWithoutWrapping) {
  constexpr uint64_t kMs = 1'000'000;
  const struct {
    uint64_t ns;
    uint32_t ms;
  } cases[] = {
      {0, 1},  // 0 would ask for no limit at all
      {1, 1},
      {kMs, 1},
      {kMs + 1, 2},
      {10'000'000'000, 10'000},
      {0xfffffffdull * kMs, 0xfffffffd},
      {0xfffffffeull * kMs, 0xfffffffe},
      {0xffffffffull * kMs, 0xfffffffe},
      {(uint64_t{1} << 32) * kMs, 0xfffffffe},  // 2^32 ms would wrap to 0
      {std::numeric_limits<uint64_t>::max(), 0xfffffffe},
  };
  for (const auto& c : cases) EXPECT_EQ(waitMilliseconds(c.ns), c.ms) << c.ns << " ns";
}

}  // namespace
}  // namespace vantorel::pcie_test
