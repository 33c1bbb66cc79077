// Requests that wait in the simulated service cost it nothing while they
// wait: each wakes when what it waits for comes free or its connection
// closes, not on a schedule of its own.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nq_test/usb_service.h"
#include "platform/shared_section.h"
#include "usb_child_process.h"
#include "usb_raw_client.h"
#include "usb_test_util.h"

namespace vantorel {
namespace {

using usb_test::RawClient;
using namespace std::chrono_literals;

constexpr size_t kWaiters = 1000;
// Descriptors of this process that are not the waiters' connections.
constexpr size_t kOtherDescriptors = 64;

TEST(UsbWaiterTest, RequestsWaitingForTheCoreCostNoProcessorTime) {
  // Each waiter is one connection here and one in the service, which takes as
  // many descriptors as it may have.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const size_t waiters =
      std::min<size_t>(kWaiters, limit.rlim_cur - std::min<size_t>(limit.rlim_cur, kOtherDescriptors));
  if (waiters < 200) GTEST_SKIP() << "only " << limit.rlim_cur << " descriptors may be open";

  const std::string prefix = nq_test::freshPlatformPrefix();
  struct Unlink {
    std::string section;
    ~Unlink() {
      int error = 0;
      platform::SharedSection::unlink(section, error);
    }
  } unlink{platform::quendalSectionName(prefix, "usb0")};
  usb_test::ServiceProcess service(prefix, {"0:usb0:ra"});
  ASSERT_EQ(service.firstLine(), "ready");
  RawClient holder(prefix, "usb0");
  ASSERT_NE(holder.lock(), 0u);
  const size_t idle = usb_test::threadsOf(service.pid());

  std::vector<std::unique_ptr<RawClient>> waiting;
  const QuendalLockRequest request{0, 0, 0, 1};
  for (size_t i = 0; i < waiters; ++i) {
    waiting.push_back(std::make_unique<RawClient>(prefix, "usb0"));
    ASSERT_TRUE(waiting.back()->connected()) << "waiter " << i;
    ASSERT_TRUE(waiting.back()->send(quendal::IOC_LOCK_CORE, &request, sizeof(request)));
  }
  ASSERT_TRUE(usb_test::waitUntil([&] { return usb_test::threadsOf(service.pid()) >= idle + waiters; }, 60'000ms));
  // Every request has arrived and waits once no thread of the service runs any more.
  usb_test::waitUntil(
      [&] {
        const uint64_t before = usb_test::contextSwitches(service.pid());
        std::this_thread::sleep_for(100ms);
        return usb_test::contextSwitches(service.pid()) == before;
      },
      20'000ms);

  const double before = usb_test::cpuSeconds(service.pid());
  std::this_thread::sleep_for(2s);
  const double spent = usb_test::cpuSeconds(service.pid()) - before;
  EXPECT_LT(spent, 0.25) << waiters << " waiting requests cost " << spent << " s of processor time in 2 s";

  // Half the waiters go: their requests end with their connections.
  waiting.resize(waiters / 2);
  EXPECT_TRUE(usb_test::waitUntil([&] { return usb_test::threadsOf(service.pid()) <= idle + waiters / 2; }, 20'000ms));
  // The core comes free: one of those left has it.
  ASSERT_EQ(holder.unlock(), kQuendalAcknowledgement);
  size_t granted = 0;
  usb_test::waitUntil(
      [&] {
        for (auto& client : waiting) granted += client->receive(0ms).size() == sizeof(QuendalLockRequest);
        return granted > 0;
      },
      10'000ms);
  EXPECT_EQ(granted, 1u);
}

// Every slot is taken by client X: 31 granted for transfers still to come,
// one kept with the bytes of X's last read. Another process's slot request
// waits; X asks again for an address it was granted, which gives its read's
// slot back: the waiting request has that slot at once.
TEST(UsbWaiterTest, ASlotGivenBackByAnotherRequestEndsTheWait) {
  usb_sim::ServiceConfig config;
  config.devices = {nq_test::UsbService::ra(0, "usb0")};
  config.slotWait = 20'000ms;
  nq_test::UsbService service(config);
  RawClient x(service.prefix(), "usb0");
  const uint64_t block = x.allocate(4096);
  ASSERT_NE(block, 0u);
  for (uint64_t address = 1; address < kQuendalSlotCount; ++address) ASSERT_LT(x.slot(address), kQuendalSlotCount);
  ASSERT_LT(x.slot(block), kQuendalSlotCount);
  ASSERT_EQ(x.transfer(quendal::IOC_READ_CMA, block, 4096), kQuendalAcknowledgement);

  usb_test::ClientProcess waiter([&] {
    RawClient other(service.prefix(), "usb0");
    const auto start = std::chrono::steady_clock::now();
    const uint32_t slot = other.slot(uint64_t{1} << 40);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return usb_test::Report{slot, static_cast<uint64_t>(waited.count())};
  });
  ASSERT_TRUE(usb_test::waitUntil([&] { return service->pendingRequests() == 1; }, 10'000ms));
  // Arrived, it soon waits: a slot given back before then is found without waking.
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(x.slot(1), kQuendalSlotCount);
  const usb_test::Report report = waiter.report();
  ASSERT_EQ(report.size(), 3u);
  EXPECT_LT(report[1], kQuendalSlotCount);
  // Half the service's wait: a wait that ended only at its bound found the slot then.
  EXPECT_LT(report[2], 10'000u) << "the waiting request had its slot only after " << report[2] << " ms";
}

}  // namespace
}  // namespace vantorel
