// Device kinds present in the machine and the resolution of device names
// against them: emulated PCIe cards and an in-process USB host service make
// the devices present.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accelerator_test_util.h"
#include "device/device_kinds.h"
#include "nq_test/log_capture.h"
#include "platform/emulated/emulated_pcie.h"

namespace vantorel {
namespace {

using acc_test::NoUsbService;
using nq_test::UsbService;

enum class PresentSet { None, Orvix, RaUsb, RaAndRbUsb, OrvixAndRaUsb };

// Labels each set for SCOPED_TRACE; the final empty return is reached only by a value outside the
// five enumerators.
std::string setName(PresentSet set) {
  switch (set) {
    case PresentSet::None:
      return "none";
    case PresentSet::Orvix:
      return "orvix";
    case PresentSet::RaUsb:
      return "ra-usb";
    case PresentSet::RaAndRbUsb:
      return "ra-usb + rb-usb";
    case PresentSet::OrvixAndRaUsb:
      return "orvix + ra-usb";
  }
  return "";
}

// Makes the devices of one set present while it lives.
class PresentDevices {
 public:
  // An ORVIX card at slot 0 is plugged for Orvix and OrvixAndRaUsb. A USB host service with an ra
  // device at id 0 is started for RaUsb and OrvixAndRaUsb, and with ra at 0 plus rb at 1 for
  // RaAndRbUsb. None and Orvix instead hold a NoUsbService, so exactly one of usb_ and no_usb_ is
  // ever set.
  explicit PresentDevices(PresentSet set) {
    const bool orvix = set == PresentSet::Orvix || set == PresentSet::OrvixAndRaUsb;
    if (orvix) card_ = platform::plug(0);
    switch (set) {
      case PresentSet::RaUsb:
      case PresentSet::OrvixAndRaUsb:
        usb_ = acc_test::usbService({UsbService::ra(0, "usb0")});
        break;
      case PresentSet::RaAndRbUsb:
        usb_ = acc_test::usbService({UsbService::ra(0, "usb0"), UsbService::rb(1, "usb1")});
        break;
      default:
        no_usb_.emplace();
    }
  }

 private:
  // Left default-constructed when the set has no ORVIX card. The three members release their
  // devices when the object is destroyed, so a set is present only for the scope that holds it.
  platform::PluggedCard card_;
  std::unique_ptr<UsbService> usb_;
  std::optional<NoUsbService> no_usb_;
};

// The list every unknown-device error quotes, in this order, after "Supported: [".
const std::string kSupported =
    "auto, orvix, orvix-rb, quendal, quendal-ra, quendal-rb, quendal-usb, quendal-ra-usb, quendal-rb-usb";

// The built-in rows, as the records resolution must return.
const std::map<DeviceKind, DeviceConfig> kRows = {
    {DeviceKind::OrvixRb, {DeviceKind::OrvixRb, "orvix-rb", "orvix-rb", "orvix-rb", DeviceFamily::Orvix, 1}},
    {DeviceKind::QuendalRa, {DeviceKind::QuendalRa, "quendal-ra", "quendal-ra", "quendal-ra", DeviceFamily::Quendal, 0}},
    {DeviceKind::QuendalRb, {DeviceKind::QuendalRb, "quendal-rb", "quendal-rb", "quendal-rb", DeviceFamily::Quendal, 1}},
    {DeviceKind::QuendalRaUsb,
     {DeviceKind::QuendalRaUsb, "quendal-ra-usb", "quendal-ra", "quendal-ra", DeviceFamily::Quendal, 0}},
    {DeviceKind::QuendalRbUsb,
     {DeviceKind::QuendalRbUsb, "quendal-rb-usb", "quendal-rb-usb", "quendal-rb", DeviceFamily::Quendal, 1}},
};

// With no USB service present, each exact kind name resolves to its row and logs nothing. Only the
// two -usb kinds count as USB, every row passes the embedded-hardware check, and the simulated
// record differs from the row only in its Sleep family.
TEST(DeviceKindsTest, TheBuiltInRows) {
  NoUsbService noUsb;
  nq_test::LogCapture log;
  for (const auto& [kind, row] : kRows) {
    SCOPED_TRACE(std::string(row.name));
    StatusCode status = StatusCode::InternalError;
    EXPECT_EQ(resolveDeviceConfig(std::string(row.name), status), row);
    EXPECT_EQ(status, StatusCode::OK);
    EXPECT_EQ(isUsbKind(kind), kind == DeviceKind::QuendalRaUsb || kind == DeviceKind::QuendalRbUsb);
    EXPECT_EQ(checkHardwareEmbedded(row), StatusCode::OK);

    DeviceConfig simulated = row;
    simulated.family = DeviceFamily::Sleep;
    EXPECT_EQ(simulatedDeviceConfig(kind), simulated);
  }
  EXPECT_EQ(log.total(), 0u);
}

// A resolved of nullopt means the returned record must equal a value-initialized DeviceConfig.
struct Expectation {
  StatusCode status;
  std::string message;                 // "" for none
  std::optional<DeviceKind> resolved;  // the record, or the zero record
};

Expectation found(DeviceKind kind) { return {StatusCode::OK, "", kind}; }
// The label is the family as it appears in the message, e.g. "ORVIX" gives "No ORVIX device found
// in the system.".
Expectation notFound(const std::string& label) {
  return {StatusCode::Acc_DeviceNotFound, "No " + label + " device found in the system.", std::nullopt};
}

// "auto" and "AUTO" give the same outcome, so the name is matched without regard to case. Its
// outcome is one kind when exactly one is present, a listing of kinds when several are, and the
// generic NPU message when none is. A family name resolves only to a present USB kind, or is
// ambiguous when both USB kinds are present.
TEST(DeviceResolutionTest, NamesAgainstTheDevicesPresent) {
  const Expectation noDevice{StatusCode::Acc_DeviceNotFound, "No NPU device found in the system.", std::nullopt};
  const Expectation autoRaRb{StatusCode::Acc_AmbiguousDevice,
                             "Multiple NPU types found: [quendal-ra-usb, quendal-rb-usb]. Please specify one "
                             "explicitly.",
                             std::nullopt};
  const Expectation autoOrvixRa{StatusCode::Acc_AmbiguousDevice,
                                "Multiple NPU types found: [orvix-rb, quendal-ra-usb]. Please specify one explicitly.",
                                std::nullopt};
  const Expectation usbRaRb{StatusCode::Acc_AmbiguousDevice,
                            "Multiple kinds of QUENDAL-usb target devices are present. Please specify the exact "
                            "target device name, e.g. quendal-ra-usb, quendal-rb-usb.",
                            std::nullopt};
  // The names whose outcome depends on what is present.
  const std::map<PresentSet, std::map<std::string, Expectation>> table = {
      {PresentSet::None,
       {{"auto", noDevice},
        {"AUTO", noDevice},
        {"orvix", notFound("ORVIX")},
        {"quendal", notFound("QUENDAL")},
        {"quendal-usb", notFound("QUENDAL-usb")}}},
      {PresentSet::Orvix,
       {{"auto", found(DeviceKind::OrvixRb)},
        {"AUTO", found(DeviceKind::OrvixRb)},
        {"orvix", found(DeviceKind::OrvixRb)},
        {"quendal", notFound("QUENDAL")},
        {"quendal-usb", notFound("QUENDAL-usb")}}},
      {PresentSet::RaUsb,
       {{"auto", found(DeviceKind::QuendalRaUsb)},
        {"AUTO", found(DeviceKind::QuendalRaUsb)},
        {"orvix", notFound("ORVIX")},
        {"quendal", notFound("QUENDAL")},
        {"quendal-usb", found(DeviceKind::QuendalRaUsb)}}},
      {PresentSet::RaAndRbUsb,
       {{"auto", autoRaRb},
        {"AUTO", autoRaRb},
        {"orvix", notFound("ORVIX")},
        {"quendal", notFound("QUENDAL")},
        {"quendal-usb", usbRaRb}}},
      {PresentSet::OrvixAndRaUsb,
       {{"auto", autoOrvixRa},
        {"AUTO", autoOrvixRa},
        {"orvix", found(DeviceKind::OrvixRb)},
        {"quendal", notFound("QUENDAL")},
        {"quendal-usb", found(DeviceKind::QuendalRaUsb)}}},
  };
  // Names whose outcome is the same whatever is present: exact kinds resolve
  // without a device, anything else is unknown and quoted as typed.
  const std::map<std::string, Expectation> everywhere = {
      {"Orvix-RB", found(DeviceKind::OrvixRb)},
      {"quendal-ra-usb", found(DeviceKind::QuendalRaUsb)},
      {"rb", {StatusCode::Acc_UnknownDevice, "Unknown or unsupported device \"rb\". Supported: [" + kSupported + "].",
              std::nullopt}},
      {"orvix-rc",
       {StatusCode::Acc_UnknownDevice, "Unknown or unsupported device \"orvix-rc\". Supported: [" + kSupported + "].",
        std::nullopt}},
      {"Quendal-RC",
       {StatusCode::Acc_UnknownDevice,
        "Unknown or unsupported device \"Quendal-RC\". Supported: [" + kSupported + "].", std::nullopt}},
  };

  // PresentDevices is scoped to one pass of this loop, so each set's devices are gone before the
  // next set is made.
  for (const auto& [set, rows] : table) {
    PresentDevices present(set);
    std::map<std::string, Expectation> all = rows;
    // std::map::insert keeps an existing key. The two maps share no name, so every entry of both
    // is checked.
    all.insert(everywhere.begin(), everywhere.end());
    for (const auto& [name, expected] : all) {
      SCOPED_TRACE(setName(set) + " / " + name);
      nq_test::LogCapture log;
      StatusCode status = StatusCode::InternalError;
      const DeviceConfig config = resolveDeviceConfig(name, status);
      EXPECT_EQ(status, expected.status);
      // A failed resolution must return the zero record, not a partially filled one.
      EXPECT_EQ(config, expected.resolved ? kRows.at(*expected.resolved) : DeviceConfig{});
      const auto errors = log.messages(spdlog::level::err);
      if (expected.message.empty()) {
        // gtest evaluates the streamed text only on failure, so front() is reached only when
        // errors is non-empty.
        EXPECT_TRUE(errors.empty()) << errors.front();
      } else {
        // A failure logs exactly one error line, not one per attempt.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors.front(), expected.message);
      }
    }
  }
}

// The status starts as OK so that the check shows the call overwrote it. The fields asserted here
// are what DeviceConfig{} holds, which the comparisons in NamesAgainstTheDevicesPresent rely on.
TEST(DeviceResolutionTest, TheZeroRecordOfAFailedResolution) {
  NoUsbService noUsb;
  nq_test::LogCapture log;
  StatusCode status = StatusCode::OK;
  const DeviceConfig config = resolveDeviceConfig("orvix-rd", status);
  EXPECT_EQ(status, StatusCode::Acc_UnknownDevice);
  EXPECT_EQ(config.kind, DeviceKind::OrvixRb);
  EXPECT_TRUE(config.name.empty() && config.hwName.empty() && config.chipName.empty());
  EXPECT_EQ(config.family, DeviceFamily::Orvix);
  EXPECT_EQ(config.subType, 0u);
}

// Each present kind lists the single device number 0, in the order of the names.
TEST(DeviceResolutionTest, KindsAndNumbersListedPerPresentSet) {
  struct Row {
    PresentSet set;
    std::vector<std::string> names;
  };
  const std::vector<Row> rows = {
      {PresentSet::None, {}},
      {PresentSet::Orvix, {"orvix-rb"}},
      {PresentSet::RaUsb, {"quendal-ra-usb"}},
      {PresentSet::RaAndRbUsb, {"quendal-ra-usb", "quendal-rb-usb"}},
      {PresentSet::OrvixAndRaUsb, {"orvix-rb", "quendal-ra-usb"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(setName(row.set));
    PresentDevices present(row.set);
    EXPECT_EQ(listAvailableDeviceNames(), row.names);
    for (const std::string& name : row.names) EXPECT_EQ(listDeviceNumbers(name), std::vector<int>{0}) << name;
  }
}

// Numbers are counted from 0 within one kind, whatever the slot or service id. The rb devices at
// ids 4 and 9 become 0 and 1, and the card at slot 3 becomes 1. The family name "orvix" lists the
// ORVIX cards as "orvix-rb" does.
TEST(DeviceResolutionTest, DeviceNumbersCountTheDevicesOfOneKind) {
  auto card0 = platform::plug(0);
  auto card1 = platform::plug(3);
  auto usb = acc_test::usbService({UsbService::rb(4, "b0"), UsbService::ra(7, "a0"), UsbService::rb(9, "b1")});
  EXPECT_EQ(listDeviceNumbers("orvix-rb"), (std::vector<int>{0, 1}));
  EXPECT_EQ(listDeviceNumbers("quendal-rb-usb"), (std::vector<int>{0, 1}));
  EXPECT_EQ(listDeviceNumbers("quendal-ra-usb"), (std::vector<int>{0}));
  EXPECT_EQ(listDeviceNumbers("orvix"), (std::vector<int>{0, 1}));
}

// An unknown name logs its one unknown-device error and lists nothing. A known kind with no device
// lists nothing and logs nothing.
TEST(DeviceResolutionTest, ListingNumbersOfNamesWithoutDevices) {
  NoUsbService noUsb;
  {
    nq_test::LogCapture log;
    EXPECT_TRUE(listDeviceNumbers("rb").empty());
    const auto errors = log.messages(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front(), "Unknown or unsupported device \"rb\". Supported: [" + kSupported + "].");
  }
  // Each literal is copied into a std::string, so listDeviceNumbers gets a string argument.
  for (const std::string name : {"orvix-rb", "quendal-ra", "quendal-rb", "quendal-ra-usb", "quendal-rb-usb"}) {
    nq_test::LogCapture log;
    EXPECT_TRUE(listDeviceNumbers(name).empty()) << name;
    EXPECT_EQ(log.total(), 0u) << name;
  }
}

// Only hwName is changed, yet the message names the record's name "quendal-rb" and the hardware
// this build includes.
TEST(DeviceResolutionTest, NotEmbeddedHardwareIsAnUnknownDevice) {
  nq_test::LogCapture log;
  DeviceConfig config = simulatedDeviceConfig(DeviceKind::QuendalRb);
  config.hwName = "quendal-rz";
  const std::string kNotIncluded =
      "Device \"quendal-rb\" is not included in this build. Available: [orvix-rb, orvix-rc, quendal-ra, "
      "quendal-rb, quendal-rb-usb, quendal-rc].";
  EXPECT_EQ(checkHardwareEmbedded(config), StatusCode::Acc_UnknownDevice);
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{kNotIncluded});

  // Opening such a record fails the same way, before any device is touched.
  log.clear();
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(AcceleratorImpl::createWith(config, 0, status), nullptr);
  EXPECT_EQ(status, StatusCode::Acc_UnknownDevice);
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{kNotIncluded});
}

// The value 3 is a family that openDevice does not open: it returns nullptr with
// Driver_NotInitialized. The Sleep family opens at device number 5 with no device made present by
// this test.
TEST(DeviceResolutionTest, OpeningAnUnknownFamilyFails) {
  DeviceConfig config = simulatedDeviceConfig(DeviceKind::OrvixRb);
  config.family = static_cast<DeviceFamily>(3);
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(openDevice(config, 0, status), nullptr);
  EXPECT_EQ(status, StatusCode::Driver_NotInitialized);

  config.family = DeviceFamily::Sleep;
  EXPECT_NE(openDevice(config, 5, status), nullptr);
  EXPECT_EQ(status, StatusCode::OK);
}

// Types 0 and 2 both name quendal-ra, which is compatible with its USB kind as well. Types 5 and 6
// have names but no compatible devices, and 1, 8 and 0xffffffff have neither.
TEST(DeviceKindsTest, HardwareTypesToDeviceNames) {
  struct Row {
    uint32_t hwType;
    std::string name;
    std::vector<std::string> compatible;
  };
  const std::vector<Row> rows = {
      {0, "quendal-ra", {"quendal-ra", "quendal-ra-usb"}},
      {1, "", {}},
      {2, "quendal-ra", {"quendal-ra", "quendal-ra-usb"}},
      {3, "orvix-rb", {"orvix-rb"}},
      {4, "quendal-rb", {"quendal-rb"}},
      {5, "quendal-rc", {}},
      {6, "orvix-rc", {}},
      {7, "quendal-rb-usb", {"quendal-rb-usb"}},
      {8, "", {}},
      {0xffffffff, "", {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(hwTypeToDeviceName(row.hwType), row.name) << row.hwType;
    EXPECT_EQ(getCompatibleDeviceNames(row.hwType), row.compatible) << row.hwType;
  }
}

}  // namespace
}  // namespace vantorel
