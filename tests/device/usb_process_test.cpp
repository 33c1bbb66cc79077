// The simulated service as a process of its own (nq_usb_service_sim): devices
// found through it, data moved through its sections, a service killed during a
// transfer or between calls, a service stopped under its clients, and a clean
// stop on SIGTERM.
// And two client processes writing on-chip memory of one device at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "device/quendal_device.h"
#include "nq_test/log_capture.h"
#include "nq_test/usb_service.h"
#include "nqruntime/accelerator.h"
#include "platform/name_prefix.h"
#include "platform/shared_section.h"
#include "usb_child_process.h"
#include "usb_test_util.h"
#include "usb_writer_pattern.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using usb_test::ChildProcess;
using usb_test::serviceArguments;
using usb_test::ServiceProcess;
using usb_test::threadsOf;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
const CoreId kCore0{Cluster::Cluster0, Core::Core0};

class UsbProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    // A write to a service that is gone must fail, not raise SIGPIPE.
    ::signal(SIGPIPE, SIG_DFL);
    prefix_ = nq_test::freshPlatformPrefix();
    previous_prefix_ = platform::setPlatformNamePrefixOverride(prefix_);
    previous_timings_ = setPipeOpenTimings(nq_test::UsbService::kFastTimings);
  }
  void TearDown() override {
    for (const char* name : {"ra0", "rb0"}) {
      int error = 0;
      platform::SharedSection::unlink(platform::quendalSectionName(prefix_, name), error);
    }
    setPipeOpenTimings(previous_timings_);
    platform::setPlatformNamePrefixOverride(previous_prefix_);
  }

  std::string prefix_;
  std::optional<std::string> previous_prefix_;
  PipeOpenTimings previous_timings_;
};

TEST_F(UsbProcessTest, DevicesOfAServiceProcess) {
  ServiceProcess service(prefix_, {"3:ra0:ra", "8:rb0:rb"});
  ASSERT_TRUE(service.started());
  ASSERT_EQ(service.firstLine(), "ready");

  EXPECT_EQ(QuendalDevice::scanByDeviceType(true), (std::map<uint32_t, std::vector<int>>{{0, {3}}, {1, {8}}}));

  StatusCode status = StatusCode::OK;
  auto driver = QuendalDevice::create(1, 0, true, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(static_cast<QuendalDevice&>(*driver).client()->name, "rb0");

  uint64_t block = 0;
  ASSERT_EQ(driver->allocateModelMemory(5 * kMiB, &block, 0), StatusCode::OK);
  std::vector<uint8_t> data(5 * kMiB);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + (i >> 16));
  ASSERT_EQ(driver->writeMemoryBuffer(block, 0, data.size(), data.data()), data.size());
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(driver->readMemoryBuffer(block, 0, back.size(), back.data()), back.size());
  EXPECT_TRUE(back == data);

  // Killed while 64 MiB move: the write in flight fails, and its one line
  // says that the service is gone.
  uint64_t large = 0;
  ASSERT_EQ(driver->allocateModelMemory(64 * kMiB, &large, 0), StatusCode::OK);
  const std::vector<uint8_t> bulk(64 * kMiB, 0x6b);
  std::atomic<int> written{0};
  nq_test::LogCapture log;
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) {
      if (driver->writeMemoryBuffer(large, 0, bulk.size(), bulk.data()) != bulk.size()) return i;
      written++;
    }
    return -1;
  });
  while (written.load() == 0 && writer.wait_for(1ms) != std::future_status::ready) {
  }
  service.stopWith(SIGKILL);
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
  EXPECT_GE(writer.get(), 1);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"writeMemoryBuffer: QUENDAL device rb0 is lost: its USB host service is gone: "
                                     "nothing listens on pipe '" +
                                     platform::quendalDevicePipeName(prefix_, "rb0") + "'; open the device again."});
  driver.reset();
}

// A service killed and not started again: the call that finds it gone fails
// at once with one line naming the pipe nobody listens on, and every later
// call does the same, asking nothing.
TEST_F(UsbProcessTest, AKilledServiceLeavesItsDeviceLostWithOneLine) {
  ServiceProcess service(prefix_, {"0:rb0:rb"});
  ASSERT_EQ(service.firstLine(), "ready");
  auto device = usb_test::openDevice(0);
  uint64_t block = 0;
  ASSERT_EQ(device->allocateModelMemory(8192, &block, 0), StatusCode::OK);
  service.stopWith(SIGKILL);
  const std::string lost = ": QUENDAL device rb0 is lost: its USB host service is gone: nothing listens on pipe '" +
                           platform::quendalDevicePipeName(prefix_, "rb0") + "'; open the device again.";
  for (int round = 0; round < 2; ++round) {
    for (const usb_test::DeviceCall& call : usb_test::everyDeviceCall()) {
      SCOPED_TRACE(call.name + ", round " + std::to_string(round));
      nq_test::LogCapture log;
      const auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(call.succeeded(*device, block));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
      EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{call.function + lost});
      EXPECT_EQ(log.total(), 1u);
    }
  }
}

TEST_F(UsbProcessTest, SigtermUnlinksTheSections) {
  ServiceProcess service(prefix_, {"0:ra0:ra", "1:rb0:rb"});
  ASSERT_TRUE(service.started());
  ASSERT_EQ(service.firstLine(), "ready");
  const std::string ra = platform::quendalSectionName(prefix_, "ra0");
  const std::string rb = platform::quendalSectionName(prefix_, "rb0");
  EXPECT_TRUE(platform::SharedSection::exists(ra));
  EXPECT_TRUE(platform::SharedSection::exists(rb));
  {
    // A connected client does not keep the service from stopping.
    auto device = std::make_unique<QuendalDevice>(0, true);
    ASSERT_NE(device->client(), nullptr);
    EXPECT_EQ(service.stopWith(SIGTERM), 0);
  }
  EXPECT_FALSE(platform::SharedSection::exists(ra));
  EXPECT_FALSE(platform::SharedSection::exists(rb));
}

TEST_F(UsbProcessTest, OnChipWritesOfTwoProcessesKeepTheirBytes) {
  nq_test::UsbService service;
  // Each write's slot stays granted a while before its transfer arrives.
  usb_sim::RequestKnobs slow;
  slow.delay = 1ms;
  service->setKnobs(usb_sim::deviceRequest(6), slow);
  auto device = usb_test::openDevice(0);
  ASSERT_NE(device->client(), nullptr);

  // Every write goes to a place of its own (usb_onchip_writer's layout), so
  // each one that reports success can be checked afterwards.
  constexpr int kWrites = 300;
  constexpr size_t kSize = 4096;
  constexpr int kOurs = 0;
  constexpr int kTheirs = 1;
  const auto offsetOf = [](int writer, int round) { return (uint64_t(writer) * kWrites + round) * kSize; };
  std::atomic<bool> theirsDone{false};
  auto ours = std::async(std::launch::async, [&] {
    std::string results;
    // Until the other process has finished, so that the two overlap.
    for (int round = 0; round < kWrites && (round < 10 || !theirsDone); ++round) {
      const auto data = usb_test::writerPattern(kSize, kOurs, round);
      results +=
          device->writeMemoryBuffer(0x100b00000, offsetOf(kOurs, round), kSize, data.data()) == kSize ? '1' : '0';
    }
    return results;
  });
  ChildProcess theirs({NQ_USB_ONCHIP_WRITER, service.prefix(), std::to_string(kTheirs), std::to_string(kWrites),
                       std::to_string(kSize)});
  ASSERT_TRUE(theirs.started());
  const std::string theirResults = theirs.firstLine();
  EXPECT_EQ(theirs.wait(), 0);
  theirsDone = true;
  const std::string ourResults = usb_test::getBounded(ours);

  ASSERT_EQ(theirResults.size(), size_t{kWrites});
  for (const auto& [writer, results] : {std::pair{kOurs, ourResults}, std::pair{kTheirs, theirResults}}) {
    int wrong = 0;
    for (int round = 0; round < static_cast<int>(results.size()); ++round) {
      if (results[round] == '1' &&
          service->peekOnChip(0, 4, offsetOf(writer, round), kSize) != usb_test::writerPattern(kSize, writer, round)) {
        wrong++;
      }
    }
    EXPECT_EQ(wrong, 0) << "writer " << writer << " reported success with other bytes";
    EXPECT_EQ(results.find('0'), std::string::npos) << "writer " << writer << " failed: " << results;
  }
}

// A read's bytes reach the client through its slot after the reply: the slot
// stays the reader's until the reader asks for a slot again, though another
// process fills slots meanwhile.
TEST_F(UsbProcessTest, AReadsSlotStaysWithItsReaderUntilItAsksAgain) {
  nq_test::UsbService service;
  auto device = usb_test::openDevice(0);
  ASSERT_NE(device->client(), nullptr);
  constexpr size_t kSize = 4096;
  constexpr int kTheirWrites = 20;
  uint64_t block = 0;
  ASSERT_EQ(device->allocateModelMemory(kSize, &block, 0), StatusCode::OK);
  const auto data = usb_test::writerPattern(kSize, 0, 0);
  ASSERT_EQ(device->writeMemoryBuffer(block, 0, kSize, data.data()), kSize);

  // The read's steps by hand, its bytes left in the slot while the other process writes.
  QuendalClient* client = device->client();
  const uint32_t slot = get_slot_index(client, block);
  ASSERT_LT(slot, kQuendalSlotCount);
  QuendalTransferRequest request{0, kSize, 0, block};
  ASSERT_EQ(quendal_ioctl(client, quendal::IOC_READ_CMA, &request), 0);
  ChildProcess theirs(
      {NQ_USB_ONCHIP_WRITER, service.prefix(), "1", std::to_string(kTheirWrites), std::to_string(kSize)});
  ASSERT_TRUE(theirs.started());
  EXPECT_EQ(theirs.firstLine(), std::string(kTheirWrites, '1'));
  EXPECT_EQ(theirs.wait(), 0);
  const uint8_t* bytes = client->view + uint64_t{slot} * kQuendalSlotSize;
  EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes)) << "slot " << slot << " was filled by another process";

  // Asking again gives the slot back; the next read through it is whole.
  std::vector<uint8_t> back(kSize);
  ASSERT_EQ(device->readMemoryBuffer(block, 0, kSize, back.data()), kSize);
  EXPECT_EQ(back, data);
  EXPECT_EQ(service->slotCollisions(), 0u);
}

// A client process that dies holding the core (with a second lock of its own
// waiting behind it) and 12 GiB of the card's 16: the service gives all of it
// back, so another client locks the core and gets 12 GiB, and no thread of
// the service stays behind for the dead one.
TEST_F(UsbProcessTest, AClientThatDiesGivesBackItsCoreAndMemory) {
  struct Death {
    const char* name;
    const char* mode;  // of usb_holding_client
    bool killed;
  };
  for (const Death& death : {Death{"_exit", "exit", false}, Death{"SIGKILL", "stay", true}}) {
    SCOPED_TRACE(death.name);
    ServiceProcess service(prefix_, {"0:rb0:rb"});
    ASSERT_EQ(service.firstLine(), "ready");
    const size_t idleThreads = threadsOf(service.pid());
    ChildProcess holder({NQ_USB_HOLDING_CLIENT, prefix_, "hold", std::to_string(12 * kGiB), death.mode});
    ASSERT_EQ(holder.firstLine(30s), "held");
    {
      auto device = usb_test::openDevice(0);
      auto locking = std::async(std::launch::async, [&] {
        CoreId locked;
        return device->lockCore({kCore0}, &locked, CoreMode::Single, nullptr, nullptr);
      });
      if (death.killed) {
        holder.stopWith(SIGKILL);
      } else {
        EXPECT_EQ(holder.wait(), 4);
      }
      if (locking.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the core stayed with a client that had gone";
        // Ends the wait.
        service.stopWith(SIGKILL);
        locking.get();
        continue;
      }
      EXPECT_EQ(locking.get(), StatusCode::OK);
      for (int i = 0; i < 3; ++i) {
        uint64_t block = 0;
        EXPECT_EQ(device->allocateModelMemory(4 * kGiB, &block, 0), StatusCode::OK) << "block " << i;
      }
    }
    EXPECT_TRUE(usb_test::waitUntil([&] { return threadsOf(service.pid()) == idleThreads; }, 10'000ms))
        << threadsOf(service.pid()) << " threads, " << idleThreads << " before the clients came";
  }
}

// Clients that read once and then idle hold no transfer slot: more of them
// than the service has slots all read, and a client beside them still moves
// its data.
TEST_F(UsbProcessTest, IdleReadersLeaveTheSlotsToOthers) {
  ServiceProcess service(prefix_, {"0:rb0:rb"});
  ASSERT_EQ(service.firstLine(), "ready");
  constexpr int kReaders = kQuendalSlotCount + 4;
  std::vector<std::unique_ptr<ChildProcess>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{NQ_USB_HOLDING_CLIENT, prefix_, "read"}));
  }
  for (int i = 0; i < kReaders; ++i) EXPECT_EQ(readers[i]->firstLine(60s), "read") << "reader " << i;

  auto device = usb_test::openDevice(0);
  uint64_t block = 0;
  ASSERT_EQ(device->allocateModelMemory(kMiB, &block, 0), StatusCode::OK);
  nq_test::LogCapture log;
  for (int round = 0; round < 8; ++round) {
    const auto data = usb_test::writerPattern(kMiB, 0, round);
    std::vector<uint8_t> back(kMiB);
    ASSERT_EQ(device->writeMemoryBuffer(block, 0, data.size(), data.data()), data.size()) << "round " << round;
    ASSERT_EQ(device->readMemoryBuffer(block, 0, back.size(), back.data()), back.size()) << "round " << round;
    EXPECT_TRUE(back == data) << "round " << round;
  }
  EXPECT_EQ(log.errors(), 0u);
}

// Client processes opening one device all at once while busy loops hold
// every core: the service takes their connections slowly, and each open
// waits for it rather than give up.
TEST_F(UsbProcessTest, OpensOfManyProcessesAtOnceOnBusyCoresAllGoThrough) {
  ServiceProcess service(prefix_, {"0:rb0:rb"});
  ASSERT_EQ(service.firstLine(), "ready");
  constexpr int kOpeners = 24;
  const usb_test::BusyLoops load(3);
  std::vector<std::unique_ptr<ChildProcess>> openers;
  for (int i = 0; i < kOpeners; ++i) {
    openers.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{NQ_USB_HOLDING_CLIENT, prefix_, "read"}));
  }
  for (int i = 0; i < kOpeners; ++i) EXPECT_EQ(openers[i]->firstLine(120s), "read") << "opener " << i;
}

struct AttachmentRow {
  std::string device;
  std::string name;  // as the service lists it
  bool card;
  uint32_t revision;
};

TEST_F(UsbProcessTest, AFourthFieldServesADeviceAsACard) {
  const std::vector<AttachmentRow> rows = {
      {"0:dev0:rb:pcie", "dev0", true, 1}, {"1:dev1:ra:pcie", "dev1", true, 0}, {"2:dev2:rb:usb", "dev2", false, 1},
      {"3:dev3:ra", "dev3", false, 0},     {"4:a:b:rb:pcie", "a:b", true, 1},
  };
  std::vector<std::string> devices;
  for (const AttachmentRow& row : rows) devices.push_back(row.device);
  ServiceProcess service(prefix_, devices);
  ASSERT_TRUE(service.started());
  ASSERT_EQ(service.firstLine(), "ready");
  const QuendalScan scan = QuendalDevice::scanServiceDevices();
  const std::vector<QuendalDeviceEntry> listed = getDeviceList();
  for (size_t i = 0; i < rows.size(); ++i) {
    const AttachmentRow& row = rows[i];
    SCOPED_TRACE(row.device);
    ASSERT_LT(i, listed.size());
    EXPECT_EQ(listed[i].name, row.name);
    const auto& kind = row.card ? scan.cards : scan.usb;
    const auto& other = row.card ? scan.usb : scan.cards;
    const auto found = kind.find(row.revision);
    ASSERT_NE(found, kind.end());
    EXPECT_NE(std::find(found->second.begin(), found->second.end(), static_cast<int>(i)), found->second.end());
    for (const auto& [revision, ids] : other) {
      EXPECT_EQ(std::find(ids.begin(), ids.end(), static_cast<int>(i)), ids.end());
    }
  }
  EXPECT_EQ(service.stopWith(SIGTERM), 0);
}

TEST_F(UsbProcessTest, BadArgumentsAreRefused) {
  for (const std::vector<std::string>& devices : {std::vector<std::string>{},
                                                  {"x:name:ra"},
                                                  {"0:name:rc"},
                                                  {"0::ra"},
                                                  {"0:ra"},
                                                  {"0:name:ra:pci"},
                                                  {"0:name:pcie"},
                                                  {"0::rb:pcie"}}) {
    ServiceProcess service(prefix_, devices);
    ASSERT_TRUE(service.started());
    EXPECT_EQ(service.firstLine(), "");
    EXPECT_EQ(service.stopWith(0), 2);
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> badValues = {
      {"--resident",
       {"", "4,4", "4,4,3,1", "0,4,3", "4,,3", "4,4,3:int", "4,4,3:", "4,4,x", "-4,4,3", "4096,4096,2",
        "123456789,1,1"}},
      {"--run-us", {"", "x", "-1", "1e3", "3600000001", "99999999999"}},
  };
  for (const auto& [option, values] : badValues) {
    for (const std::string& value : values) {
      SCOPED_TRACE(option + " " + value);
      std::vector<std::string> arguments = serviceArguments(prefix_, {"0:ra0:ra"});
      arguments.insert(arguments.end(), {option, value});
      ChildProcess service(arguments);
      ASSERT_TRUE(service.started());
      EXPECT_EQ(service.firstLine(), "");
      EXPECT_EQ(service.stopWith(0), 2);
    }
  }
}

TEST_F(UsbProcessTest, AStoppedServiceEndsTheRequestInItsBoundAndTheDeviceIsGoneAfter) {
  // The card's service stops (SIGSTOP) under an accelerator holding pinned
  // memory: the next allocation gives up at its bound and says that the
  // service did not answer, and what follows (the free of the memory held,
  // the accelerator's end) asks a service known not to answer nothing more.
  constexpr auto kBound = 1000ms;
  ServiceProcess service(prefix_, {"0:rb0:rb:pcie"});
  ASSERT_TRUE(service.started());
  ASSERT_EQ(service.firstLine(), "ready");
  StatusCode status = StatusCode::InternalError;
  auto accelerator = Accelerator::create("quendal-rb", status);
  ASSERT_EQ(status, StatusCode::OK);
  auto held = accelerator->allocatePinnedMemory<float>({1, 1024}, status);
  ASSERT_EQ(status, StatusCode::OK);

  service.pause();
  nq_test::ScopedReplyBounds bounds({kBound.count(), kBound.count(), kBound.count()});
  const std::string lost = "QUENDAL device rb0 is lost: its USB host service's pipe '" +
                           platform::quendalDevicePipeName(prefix_, "rb0") +
                           "' did not answer IOC_ALLOC_CMA within 1 s; open the device again.";
  {
    nq_test::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    auto more = std::async(std::launch::async, [&] {
      StatusCode sc = StatusCode::OK;
      const bool available = accelerator->allocatePinnedMemory<float>({1, 1024}, sc).isAvailable();
      return std::make_pair(available, sc);
    });
    const auto [available, sc] = usb_test::getBounded(more, 20s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(available);
    EXPECT_EQ(sc, StatusCode::Driver_FailedToAllocateModelMemory);
    EXPECT_GE(took, kBound);
    EXPECT_LT(took, kBound + 2s);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"allocateModelMemory: " + lost});
  }
  {
    nq_test::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    auto end = std::async(std::launch::async, [&] {
      { const auto last = std::move(held); }
      accelerator.reset();
    });
    usb_test::getBounded(end, 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"freeModelMemory: " + lost});
  }
}

}  // namespace
}  // namespace vantorel
