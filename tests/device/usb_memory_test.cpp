// The USB backend and its client when memory runs out for good from some
// allocation on (a wall over every thread of the process): a device scan,
// the calls that scan, an allocation of device memory and a request on a
// broken connection each fail alone (std::bad_alloc, or the call's own
// failure) or are right, leave no thread running, nothing held at the
// service and the client's connections open, and the same call is right
// once the wall is lifted. The service is a process of its own, out of the
// wall's reach.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "device/quendal_client.h"
#include "device/quendal_device.h"
#include "nq_test/allocation_failure.h"
#include "nq_test/process_threads.h"
#include "nq_test/scoped_env.h"
#include "nq_test/usb_service.h"
#include "nqruntime/accelerator.h"
#include "platform/name_prefix.h"
#include "platform/process_fork.h"
#include "platform/shared_section.h"
#include "usb_child_process.h"
#include "usb_test_util.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using usb_test::ServiceProcess;
using usb_test::waitUntil;

const std::vector<std::string> kDevices = {"0:usb0:rb", "1:usb1:rb", "2:usb2:rb"};
const std::vector<std::string> kDeviceNames = {"usb0", "usb1", "usb2"};

enum class Outcome { Right, OutOfMemory, Failed };

const char* nameOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::Right:
      return "right";
    case Outcome::OutOfMemory:
      return "std::bad_alloc";
    case Outcome::Failed:
      return "failed";
  }
  return "?";
}

class UsbMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_DFL);
    prefix_ = nq_test::freshPlatformPrefix();
    previous_prefix_ = platform::setPlatformNamePrefixOverride(prefix_);
    previous_timings_ = setPipeOpenTimings(nq_test::UsbService::kFastTimings);
    service_ = std::make_unique<ServiceProcess>(prefix_, kDevices);
    ASSERT_TRUE(service_->started());
    ASSERT_EQ(service_->firstLine(), "ready");
  }
  void TearDown() override {
    service_.reset();
    for (const std::string& name : kDeviceNames) {
      int error = 0;
      platform::SharedSection::unlink(platform::quendalSectionName(prefix_, name), error);
    }
    setPipeOpenTimings(previous_timings_);
    platform::setPlatformNamePrefixOverride(previous_prefix_);
  }

  // `call` behind a wall letting each `passed` in turn through, from 0 until
  // the call no longer meets it: each time its outcome is one `allowed`, no
  // thread it started is left, and `after` (the same call, say) is right
  // once the wall is lifted.
  void sweep(const std::function<Outcome()>& call, const std::vector<Outcome>& allowed,
             const std::function<void()>& after) {
    const auto threadsNow = nq_test::threadsWithoutParked;
    const size_t threads = threadsNow();
    size_t refusals = 0;
    for (size_t passed = 0;; ++passed) {
      SCOPED_TRACE("wall after " + std::to_string(passed) + " allocations");
      Outcome outcome = Outcome::Failed;
      bool reached = false;
      {
        nq_test::AllocationWall wall(passed);
        try {
          outcome = call();
        } catch (const std::bad_alloc&) {
          outcome = Outcome::OutOfMemory;
        }
        wall.lift();
        reached = wall.reached();
      }
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), outcome), allowed.end()) << nameOf(outcome);
      EXPECT_TRUE(waitUntil([&] { return threadsNow() == threads; })) << "a thread of the call still runs";
      after();
      if (outcome != Outcome::Right) ++refusals;
      if (!reached || testing::Test::HasFailure()) break;
    }
    EXPECT_GT(refusals, 0u) << "the wall never met the call";
  }

  std::string prefix_;
  std::optional<std::string> previous_prefix_;
  PipeOpenTimings previous_timings_;
  std::unique_ptr<ServiceProcess> service_;
};

const std::map<uint32_t, std::vector<int>> kScan = {{1, {0, 1, 2}}};

TEST_F(UsbMemoryTest, AScanFailsAloneAndTheNextOneIsRight) {
  // Only the service's devices: no emulated card beside them.
  const nq_test::ScopedEnv noCard("NQRUNTIME_DEV_EMULATED_PCIE", "0");
  const std::vector<Outcome> rightOrOut = {Outcome::Right, Outcome::OutOfMemory};
  const struct {
    const char* name;
    std::function<bool()> call;  // whether what it gave is right
    std::vector<Outcome> allowed;
  } rows[] = {
      {"the scan", [] { return QuendalDevice::scanByDeviceType(true) == kScan; }, rightOrOut},
      {"the device numbers",
       [] { return getAvailableDeviceNumbers("quendal-rb-usb") == std::vector<int>{0, 1, 2}; }, rightOrOut},
      {"the device kinds", [] { return getAvailableDevices() == std::vector<std::string>{"quendal-rb-usb"}; },
       rightOrOut},
      // The open after the scan may also fail on a connection it had no memory for.
      {"an accelerator on the last device",
       [] {
         StatusCode status = StatusCode::InternalError;
         const std::unique_ptr<Accelerator> accelerator = Accelerator::create("quendal-rb-usb", 2, status);
         return status == StatusCode::OK && accelerator != nullptr &&
                accelerator->getDeviceName() == "quendal-rb-usb";
       },
       {Outcome::Right, Outcome::OutOfMemory, Outcome::Failed}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sweep([&] { return row.call() ? Outcome::Right : Outcome::Failed; }, row.allowed,
          [&] { EXPECT_TRUE(row.call()); });
    if (HasFailure()) return;
  }
}

TEST_F(UsbMemoryTest, AScanWithoutRoomToNoteItsConnectionFailsRatherThanLeaveDevicesOut) {
  // The process notes each connection it opens (a fork puts inert ones in
  // their place): with as many held as that list last grew to, the scan's
  // first connection grows it. The list doubles from one, and nothing before
  // held as many as these. Behind walls further and further on, the scan
  // meets the growth once; no scan in between, which would grow the list.
  std::vector<int> held;
  for (int i = 0; i < 256; ++i) {
    held.push_back(platform::openPrivateSocket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    ASSERT_GE(held.back(), 0);
  }
  bool right = false;
  for (size_t passed = 0; !right && passed < 1000; ++passed) {
    SCOPED_TRACE("wall after " + std::to_string(passed) + " allocations");
    nq_test::AllocationWall wall(passed);
    try {
      const auto found = QuendalDevice::scanByDeviceType(true);
      wall.lift();
      EXPECT_EQ(found, kScan) << "a device was left out";
      right = true;
    } catch (const std::bad_alloc&) {
    }
  }
  EXPECT_TRUE(right);
  EXPECT_EQ(QuendalDevice::scanByDeviceType(true), kScan);
  for (const int fd : held) platform::closeDescriptor(fd);
}

// A device of the service opened before any wall.
std::unique_ptr<QuendalDevice> openDevice(int index) {
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<Driver> driver = QuendalDevice::create(1, index, true, status);
  EXPECT_EQ(status, StatusCode::OK);
  return std::unique_ptr<QuendalDevice>(static_cast<QuendalDevice*>(driver.release()));
}

TEST_F(UsbMemoryTest, AnAllocationWithoutMemoryForItsRecordGivesTheBlockBack) {
  const std::unique_ptr<QuendalDevice> device = openDevice(0);
  ASSERT_NE(device, nullptr);
  // Where the next block goes while nothing is held: the service hands out the first room.
  uint64_t first = 0;
  ASSERT_EQ(device->allocateModelMemory(4096, &first, 0), StatusCode::OK);
  ASSERT_EQ(device->freeModelMemory(first), StatusCode::OK);
  const auto placedFirst = [&] {
    uint64_t block = 0;
    ASSERT_EQ(device->allocateModelMemory(4096, &block, 0), StatusCode::OK);
    EXPECT_EQ(block, first) << "a block of an allocation that failed is still held at the service";
    EXPECT_EQ(device->freeModelMemory(block), StatusCode::OK);
  };
  sweep(
      [&] {
        uint64_t block = 0;
        const StatusCode status = device->allocateModelMemory(4096, &block, 0);
        if (status != StatusCode::OK) return Outcome::Failed;
        // Given back past the wall, as a later call would.
        const nq_test::AllocationWall::Exemption exempt;
        EXPECT_EQ(device->freeModelMemory(block), StatusCode::OK);
        return Outcome::Right;
      },
      {Outcome::Right, Outcome::OutOfMemory}, placedFirst);
}

TEST_F(UsbMemoryTest, ACheckOfTheServiceWithoutMemoryKeepsTheClientsConnections) {
  // A request whose connection broke checks whether the service restarted,
  // with every pooled connection dropped meanwhile. Run out of memory there,
  // the check must leave the client connections: a service that sees every
  // connection of a process close releases what the process holds.
  constexpr int kHandles = 3;
  std::unique_ptr<QuendalClient> client;
  const auto openClient = [&] {
    ServiceWait wait;
    client = std::make_unique<QuendalClient>("usb0", kHandles, wait);
    ASSERT_EQ(client->idleHandles(), static_cast<size_t>(kHandles));
    // The connection the next request takes (the pool's back) breaks.
    std::lock_guard lock(client->poolMutex);
    client->pool.back().shutdown();
  };
  openClient();
  sweep(
      [&] {
        const int version = quendal_ioctl(client.get(), quendal::IOC_VERSION, nullptr);
        return version > 0 ? Outcome::Right : Outcome::Failed;
      },
      // The broken request itself fails, whatever the check did.
      {Outcome::Failed, Outcome::OutOfMemory},
      [&] {
        EXPECT_FALSE(quendal_is_lost(client.get())) << quendal_lost_reason(client.get());
        EXPECT_GT(client->idleHandles(), 0u) << "every connection of the client was closed";
        EXPECT_GT(quendal_ioctl(client.get(), quendal::IOC_VERSION, nullptr), 0);
        openClient();
      });
}

}  // namespace
}  // namespace vantorel
