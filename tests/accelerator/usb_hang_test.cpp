// A USB host service that accepts connections and never answers: the device
// scan gives up within its bound with a warning and goes on without USB
// devices, so "auto" opens the emulated PCIe card beside it (the test runs with
// NQRUNTIME_DEV_EMULATED_PCIE=1).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "accelerator_test_util.h"
#include "nq_test/log_capture.h"
#include "nqruntime/accelerator.h"
#include "platform/message_pipe.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

// Something that listens where the service would while it lives.
struct Listener {
  virtual ~Listener() = default;
};

// The simulated service with one device, one of its requests never answered.
struct SilentService : Listener {
  explicit SilentService(usb_sim::RequestId held)
      : service(acc_test::usbService({nq_test::UsbService::ra(0, "usb0")})) {
    usb_sim::RequestKnobs never;
    never.delay = std::chrono::hours(1);
    (*service)->setKnobs(held, never);
  }
  std::unique_ptr<nq_test::UsbService> service;
};

// A listener on the main pipe that accepts and says nothing at all, not even
// the handshake below the protocol.
struct MuteListener : Listener {
  MuteListener() {
    int error = 0;
    const std::string name = platform::quendalMainPipeName(platform::platformNamePrefix());
    EXPECT_TRUE(platform::MessagePipeListener::listen(name, listener, error)) << error;
    acceptor = std::thread([this] {
      platform::MessagePipe pipe;
      while (listener.accept(pipe)) held.push_back(std::move(pipe));
    });
  }
  ~MuteListener() override {
    listener.shutdown();
    acceptor.join();
  }
  acc_test::NoUsbService names;
  platform::MessagePipeListener listener;
  std::vector<platform::MessagePipe> held;
  std::thread acceptor;
};

struct HangRow {
  std::string name;
  std::function<std::unique_ptr<Listener>()> make;
  std::string warning;
};

TEST(UsbHangTest, AServiceThatNeverAnswersLeavesTheCardToAuto) {
  constexpr int64_t kBoundMs = 300;
  const std::vector<HangRow> rows = {
      {"the device listing", [] { return std::make_unique<SilentService>(usb_sim::kListingRequest); },
       "quendal' did not answer the device listing within 0.3 s; going on without USB devices."},
      {"the driver information of the listed device",
       [] { return std::make_unique<SilentService>(usb_sim::deviceRequest(19)); },
       "quendal_usb0' did not answer IOC_DRIVER_INFO within 0.3 s; ignoring."},
      {"the handshake of the main pipe", [] { return std::make_unique<MuteListener>(); },
       "quendal' did not answer a connection within 2 s; going on without USB devices."},
  };
  for (const HangRow& row : rows) {
    SCOPED_TRACE(row.name);
    const auto listener = row.make();
    nq_test::ScopedReplyBounds bounds({kBoundMs, kBoundMs, kBoundMs});
    std::optional<acc_test::QuietStdout> quiet(std::in_place);
    nq_test::LogCapture log;

    const auto start = std::chrono::steady_clock::now();
    auto opening = std::async(std::launch::async, [] {
      StatusCode sc = StatusCode::InternalError;
      auto accelerator = Accelerator::create("auto", sc);
      return std::make_pair(sc, accelerator ? accelerator->getDeviceName() : std::string());
    });
    if (opening.wait_for(20s) != std::future_status::ready) {
      quiet.reset();
      ADD_FAILURE() << "opening \"auto\" hangs";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    const auto [sc, name] = opening.get();
    EXPECT_EQ(sc, StatusCode::OK);
    EXPECT_EQ(name, "orvix-rb");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(log.contains(row.warning));
    EXPECT_EQ(log.errors(), 0u);
  }
}

}  // namespace
}  // namespace vantorel
