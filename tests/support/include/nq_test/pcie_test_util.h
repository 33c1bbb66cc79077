#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "device/orvix_device.h"
#include "device/pcie_client.h"
#include "nq_test/log_capture.h"
#include "platform/clock.h"
#include "platform/emulated/emulated_pcie.h"

namespace vantorel::pcie_test {

inline const CoreId kC0Core0{Cluster::Cluster0, Core::Core0};
inline const CoreId kC0Core1{Cluster::Cluster0, Core::Core1};
inline const CoreId kC0Core2{Cluster::Cluster0, Core::Core2};
inline const CoreId kC0Core3{Cluster::Cluster0, Core::Core3};
inline const CoreId kC0Global{Cluster::Cluster0, Core::GlobalCore};
inline const CoreId kC1Core0{Cluster::Cluster1, Core::Core0};
inline const CoreId kC1Core1{Cluster::Cluster1, Core::Core1};
inline const CoreId kC1Core2{Cluster::Cluster1, Core::Core2};
inline const CoreId kC1Core3{Cluster::Cluster1, Core::Core3};
inline const CoreId kC1Global{Cluster::Cluster1, Core::GlobalCore};
inline const std::vector<CoreId> kCluster0Cores = {kC0Core0, kC0Core1, kC0Core2, kC0Core3};

constexpr uint64_t kDdr = platform::kCardMemoryBase;
constexpr uint64_t kSecondNs = 1'000'000'000;

// Bytes from hex text; blanks and '|' separate nothing and may group fields.
inline std::vector<uint8_t> hexBytes(std::string_view text) {
  std::vector<uint8_t> bytes;
  int high = -1;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) continue;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  return bytes;
}

// Captures what the process writes to standard output while it lives, or
// until take() ends the capture. The logger writes there too: take() leaves
// its lines out (LogCapture sees them).
class StdoutCapture {
 public:
  StdoutCapture() { testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (active_) take();
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string take() {
    active_ = false;
    static const std::regex kLogLine(R"([TDIWEC]\d{4} \d\d:\d\d:\d\d\.\d{3} \d+ [^ ]+:\d+\] [^\n]*\n)");
    return std::regex_replace(testing::internal::GetCapturedStdout(), kLogLine, "");
  }

 private:
  bool active_ = true;
};

// Shortens the time after which requests other than lock and wait give up.
class RequestLimit {
 public:
  explicit RequestLimit(std::chrono::milliseconds limit) : previous_(pcieRequestTimeLimit()) {
    setPcieRequestTimeLimit(limit);
  }
  ~RequestLimit() { setPcieRequestTimeLimit(previous_); }
  RequestLimit(const RequestLimit&) = delete;
  RequestLimit& operator=(const RequestLimit&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

inline double elapsedMs(int64_t startNs) { return (platform::monotonicNowNs() - startNs) / 1e6; }

// One lockCore call and what it reported.
struct LockResult {
  StatusCode status = StatusCode::InternalError;
  CoreId core;
  uint64_t previous = 0;
  uint64_t sequence = 0;
};

inline LockResult lockCore(Driver& device, const std::vector<CoreId>& candidates, CoreMode mode) {
  LockResult result;
  result.status = device.lockCore(candidates, &result.core, mode, &result.previous, &result.sequence);
  return result;
}

// Opens the card at `pathNumber`; its connection details go to a discarded capture.
inline std::unique_ptr<OrvixDevice> openQuietly(int pathNumber) {
  StdoutCapture discard;
  auto device = std::make_unique<OrvixDevice>(pathNumber);
  if (!device->isOpen()) return nullptr;
  return device;
}

// A test with a card plugged at path number 0 and the device open on it.
class PcieTest : public testing::Test {
 protected:
  void SetUp() override {
    card_ = platform::plug(0, spec());
    ASSERT_TRUE(card_);
    device_ = openQuietly(0);
    ASSERT_NE(device_, nullptr);
    card_->clearRequestLog();
  }
  void TearDown() override {
    device_.reset();
    card_ = {};
  }
  virtual platform::CardSpec spec() const { return {}; }

  // A DMA buffer of the device, freed with the device.
  uint8_t* dmaBuffer(uint64_t size) {
    void* buffer = nullptr;
    EXPECT_EQ(device_->allocateHostMemory(&buffer, size), StatusCode::OK);
    return static_cast<uint8_t*>(buffer);
  }

  platform::PluggedCard card_;
  std::unique_ptr<OrvixDevice> device_;
};

}  // namespace vantorel::pcie_test
