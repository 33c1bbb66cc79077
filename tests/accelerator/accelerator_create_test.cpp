// Opening accelerators through the exported facade: creation on emulated
// cards and simulated USB devices, NQRUNTIME_VISIBLE_DEVICES, the facade's
// overloads and moves, and the free device-listing functions.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accelerator/acc_impl.h"
#include "accelerator_test_util.h"
#include "nq_test/log_capture.h"
#include "nq_test/scoped_env.h"
#include "nqruntime/accelerator.h"
#include "platform/emulated/emulated_pcie.h"

namespace vantorel {
namespace {

using acc_test::NoUsbService;
using acc_test::QuietStdout;
using nq_test::LogCapture;
using nq_test::ScopedEnv;

constexpr uint32_t kOrvixSetUpOffset = 0xFC1206C;

// Which of the cards holds an open file: the one an accelerator opened
// exclusively (scans close theirs before they return). -1 for none.
int openCard(const std::vector<platform::PluggedCard>& cards) {
  // Starts at -1 so that a scan finding no open card returns -1; a second open card fails the
  // expectation, and the later index is returned.
  int open = -1;
  for (size_t i = 0; i < cards.size(); ++i) {
    if (cards[i]->openFiles() > 0) {
      EXPECT_EQ(open, -1) << "two cards are open";
      open = static_cast<int>(i);
    }
  }
  return open;
}

// Plugs emulated cards at paths 0 to count-1; the returned handles keep the cards present until
// the vector is destroyed.
std::vector<platform::PluggedCard> plugCards(int count) {
  std::vector<platform::PluggedCard> cards;
  for (int i = 0; i < count; ++i) cards.push_back(platform::plug(i));
  return cards;
}

TEST(AcceleratorCreateTest, AnOrvixAcceleratorWritesItsSetUpRegister) {
  NoUsbService noUsb;
  auto card = platform::plug(0);
  QuietStdout quiet;
  StatusCode sc = StatusCode::InternalError;
  auto accelerator = Accelerator::create("orvix-rb", 0, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  ASSERT_NE(accelerator, nullptr);
  const auto writes = card->registerLog();
  // Exactly one register access is logged during creation, and it must be a write.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE(writes.front().write);
  EXPECT_EQ(writes.front().offset, kOrvixSetUpOffset);
  EXPECT_EQ(writes.front().value, 0u);
  EXPECT_EQ(card->openFiles(), 1u);

  // Destroying the accelerator must close the card's file, so the count drops from 1 to 0.
  accelerator.reset();
  EXPECT_EQ(card->openFiles(), 0u);
}

TEST(AcceleratorCreateTest, AutoNamesTheKindItOpened) {
  struct Row {
    std::string name;
    std::string opened;
  };
  NoUsbService noUsb;
  auto card = platform::plug(0);
  QuietStdout quiet;
  // Kind names match without regard to case, and "auto" picks the only kind present; with one
  // emulated card and no USB service, every row opens orvix-rb.
  for (const Row& row : std::vector<Row>{{"auto", "orvix-rb"}, {"ORVIX", "orvix-rb"}, {"Orvix-Rb", "orvix-rb"}}) {
    StatusCode sc = StatusCode::InternalError;
    auto accelerator = Accelerator::create(row.name, sc);
    ASSERT_EQ(sc, StatusCode::OK) << row.name;
    EXPECT_EQ(accelerator->getDeviceName(), row.opened);
  }
  StatusCode sc = StatusCode::InternalError;
  // The overload that takes only a device number resolves the kind as "auto" does.
  auto byNumber = Accelerator::create(0, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  EXPECT_EQ(byNumber->getDeviceName(), "orvix-rb");
}

TEST(AcceleratorCreateTest, UsbAcceleratorsOpenThroughTheService) {
  // Two simulated USB devices of different kinds are served, so each kind's device 0 exists and
  // there is only one rb device.
  auto usb = acc_test::usbService({nq_test::UsbService::ra(3, "a"), nq_test::UsbService::rb(5, "b")});
  StatusCode sc = StatusCode::InternalError;
  auto rb = Accelerator::create("quendal-rb-usb", 0, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  EXPECT_EQ(rb->getDeviceName(), "quendal-rb-usb");
  auto ra = Accelerator::create("quendal-ra-usb", sc);
  ASSERT_EQ(sc, StatusCode::OK);
  EXPECT_EQ(ra->getDeviceName(), "quendal-ra-usb");
  // The ra accelerator's implementation must carry a hardware description.
  EXPECT_EQ(AcceleratorAccess::impl(*ra)->hwDesc.has_value(), true);

  LogCapture log;
  // The only rb device is number 0, so number 1 fails with Driver_NotInitialized and the closing
  // error line.
  EXPECT_EQ(Accelerator::create("quendal-rb-usb", 1, sc), nullptr);
  EXPECT_EQ(sc, StatusCode::Driver_NotInitialized);
  EXPECT_TRUE(log.contains("Accelerator not created."));
}

TEST(AcceleratorCreateTest, NothingPresentGivesNullAndOneLine) {
  NoUsbService noUsb;
  LogCapture log;
  StatusCode sc = StatusCode::OK;
  // With no card plugged and no USB service, "auto" finds nothing: Acc_DeviceNotFound and exactly
  // two error lines.
  EXPECT_EQ(Accelerator::create(sc), nullptr);
  EXPECT_EQ(sc, StatusCode::Acc_DeviceNotFound);
  EXPECT_EQ(log.messages(spdlog::level::err),
            (std::vector<std::string>{"No NPU device found in the system.", "Accelerator not created."}));
}

TEST(AcceleratorCreateTest, AnExactKindWithoutDeviceFailsAtTheOpen) {
  NoUsbService noUsb;
  LogCapture log;
  StatusCode sc = StatusCode::OK;
  // Naming the kind skips discovery, so the failure comes from opening device #0 and gives
  // Driver_NotInitialized instead of Acc_DeviceNotFound.
  EXPECT_EQ(Accelerator::create("orvix-rb", 0, sc), nullptr);
  EXPECT_EQ(sc, StatusCode::Driver_NotInitialized);
  EXPECT_EQ(log.messages(spdlog::level::err),
            (std::vector<std::string>{"Orvix device #0 not found.", "Accelerator not created."}));
}

TEST(AcceleratorCreateTest, TheDeprecatedOverloadWarnsOnce) {
  NoUsbService noUsb;
  auto card = platform::plug(0);
  QuietStdout quiet;
  LogCapture log;
  StatusCode sc = StatusCode::InternalError;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  auto accelerator = Accelerator::create(0, true, sc);
#pragma GCC diagnostic pop
  ASSERT_EQ(sc, StatusCode::OK);
  EXPECT_EQ(accelerator->getDeviceName(), "orvix-rb");
  EXPECT_EQ(log.messages(spdlog::level::warn),
            std::vector<std::string>{"Deprecated: `Accelerator::create(int dev_no, bool verbose, StatusCode& sc)`. "
                                     "Use `Accelerator::create(int dev_no, StatusCode& sc)` instead."});
}

TEST(AcceleratorCreateTest, MovesHandTheDeviceOver) {
  NoUsbService noUsb;
  // Two cards, so that second can hold card 1 while first holds card 0.
  auto cards = plugCards(2);
  QuietStdout quiet;
  StatusCode sc = StatusCode::InternalError;
  auto first = Accelerator::create("orvix-rb", 0, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  auto second = Accelerator::create("orvix-rb", 1, sc);
  ASSERT_EQ(sc, StatusCode::OK);

  // The device of `first` is closed by the assignment, so it can be opened again.
  *first = std::move(*second);
  // After the move assignment card 0 is closed, and card 1's file now belongs to first, whose
  // devNo becomes 1.
  EXPECT_EQ(cards[0]->openFiles(), 0u);
  EXPECT_EQ(cards[1]->openFiles(), 1u);
  EXPECT_EQ(AcceleratorAccess::impl(*first)->devNo, 1);
  // Card 0 opens again only because the assignment released it.
  auto again = Accelerator::create("orvix-rb", 0, sc);
  EXPECT_EQ(sc, StatusCode::OK);
  EXPECT_NE(again, nullptr);

  // A self move assignment through a reference must leave first usable and card 1 open exactly
  // once.
  Accelerator& self = *first;
  *first = std::move(self);
  EXPECT_EQ(first->getDeviceName(), "orvix-rb");
  EXPECT_EQ(cards[1]->openFiles(), 1u);

  // Move construction hands the device over without opening or closing a file.
  Accelerator moved(std::move(*first));
  EXPECT_EQ(moved.getDeviceName(), "orvix-rb");
  EXPECT_EQ(cards[1]->openFiles(), 1u);
}

TEST(AcceleratorCreateTest, AMovedFromFacadeRefusesWithOneLine) {
  NoUsbService noUsb;
  auto card = platform::plug(0);
  QuietStdout quiet;
  StatusCode sc = StatusCode::InternalError;
  auto source = Accelerator::create("orvix-rb", 0, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  // After this move, source has no device, and each call on it must log exactly one error.
  Accelerator target(std::move(*source));

  {
    LogCapture log;
    EXPECT_EQ(source->getDeviceName(), "");
    EXPECT_EQ(log.errors(), 1u);
  }
  {
    LogCapture log;
    sc = StatusCode::OK;
    // Shape {2, 3}: the result must be an unavailable buffer with null data, an empty shape and
    // size 0, and the status Driver_NotInitialized.
    const PinnedMemory<float> pinned = source->allocatePinnedMemory<float>({2, 3}, sc);
    EXPECT_EQ(sc, StatusCode::Driver_NotInitialized);
    EXPECT_EQ(log.errors(), 1u);
    EXPECT_FALSE(pinned.isAvailable());
    EXPECT_EQ(pinned.data(), nullptr);
    EXPECT_TRUE(pinned.shape().empty());
    EXPECT_EQ(pinned.size(), 0u);
  }
}

// One row: a value of NQRUNTIME_VISIBLE_DEVICES (nullopt: unset) against cards
// at paths 0, 1 and 2, and what each device number 0 to 2 gives.
struct VisibleRow {
  // nullopt leaves the variable unset while the row runs.
  std::optional<std::string> variable;
  // The expected device numbers, both for "auto" and for orvix-rb.
  std::vector<int> available;
  // Per device number: the card opened, or -1 with the error lines.
  std::vector<int> opened;
  // Empty for each number whose open succeeds.
  std::vector<std::vector<std::string>> errors;
};

// Builds the exact error text for a device number past the end of the variable's list.
std::string notVisible(int devNo, const std::string& variable) {
  return "Device #" + std::to_string(devNo) + " is not visible (NQRUNTIME_VISIBLE_DEVICES='" + variable +
         "'). Please make sure that `NQRUNTIME_VISIBLE_DEVICES` is properly set.";
}

TEST(VisibleDevicesTest, PositionsOfTheVariableChooseTheCard) {
  const std::string kNotCreated = "Accelerator not created.";
  const std::string kDuplicate = "Duplicate device IDs found in NQRUNTIME_VISIBLE_DEVICES='1,1'";
  // Row "2,0": number 0 takes position 0 and opens card 2, number 1 opens card 0, and number 2
  // lies past both entries. Row "3,1": position 0 names card 3, which is absent, so only number 1
  // opens, on card 1. Row "1,1": the duplicate makes every number fail.
  const std::vector<VisibleRow> rows = {
      {std::nullopt, {0, 1, 2}, {0, 1, 2}, {{}, {}, {}}},
      // "0" counts as unset: the numbers go to the backend unchanged.
      {"0", {0, 1, 2}, {0, 1, 2}, {{}, {}, {}}},
      {"2,0", {0, 1}, {2, 0, -1}, {{}, {}, {notVisible(2, "2,0"), kNotCreated}}},
      {"3,1",
       {1},
       {-1, 1, -1},
       {{"Orvix device #3 not found.", kNotCreated}, {}, {notVisible(2, "3,1"), kNotCreated}}},
      {"1,1",
       {},
       {-1, -1, -1},
       {{kDuplicate, kNotCreated}, {kDuplicate, kNotCreated}, {kDuplicate, kNotCreated}}},
  };
  NoUsbService noUsb;
  auto cards = plugCards(3);
  for (const VisibleRow& row : rows) {
    // Failures are labelled with the variable's value, or "(unset)".
    SCOPED_TRACE(row.variable.value_or("(unset)"));
    // Set while no accelerator (and so no runtime thread) lives.
    ScopedEnv variable("NQRUNTIME_VISIBLE_DEVICES", row.variable);
    {
      LogCapture log;
      EXPECT_EQ(getAvailableDeviceNumbers(), row.available);
      EXPECT_EQ(getAvailableDeviceNumbers("orvix-rb"), row.available);
    }
    for (int devNo = 0; devNo < 3; ++devNo) {
      SCOPED_TRACE(devNo);
      QuietStdout quiet;
      LogCapture log;
      StatusCode sc = StatusCode::InternalError;
      auto accelerator = Accelerator::create("orvix-rb", devNo, sc);
      // Index into the row's tables; -1 means the open must fail.
      const int expectedCard = row.opened[static_cast<size_t>(devNo)];
      EXPECT_EQ(log.messages(spdlog::level::err), row.errors[static_cast<size_t>(devNo)]);
      if (expectedCard < 0) {
        EXPECT_EQ(accelerator, nullptr);
        EXPECT_EQ(sc, StatusCode::Driver_NotInitialized);
        // A failed open must leave no card holding a file.
        EXPECT_EQ(openCard(cards), -1);
        continue;
      }
      ASSERT_EQ(sc, StatusCode::OK);
      EXPECT_EQ(openCard(cards), expectedCard);
      // The facade keeps the caller's number, not the path of the card it opened.
      EXPECT_EQ(AcceleratorAccess::impl(*accelerator)->devNo, devNo);
    }
  }
}

TEST(VisibleDevicesTest, TwoKindsPresentRefuseTheVariable) {
  // An emulated card and a simulated USB ra device make two kinds present.
  auto card = platform::plug(0);
  auto usb = acc_test::usbService({nq_test::UsbService::ra(0, "a")});
  ScopedEnv variable("NQRUNTIME_VISIBLE_DEVICES", "1,0");
  for (const std::string name : {"orvix-rb", "quendal-ra-usb"}) {
    LogCapture log;
    StatusCode sc = StatusCode::OK;
    EXPECT_EQ(Accelerator::create(name, 0, sc), nullptr) << name;
    EXPECT_EQ(sc, StatusCode::Driver_NotInitialized);
    EXPECT_EQ(log.messages(spdlog::level::err),
              (std::vector<std::string>{"`NQRUNTIME_VISIBLE_DEVICES` is not supported in multiple devices.",
                                        "Accelerator not created."}));
    // A refused create must leave the card closed.
    EXPECT_EQ(card->openFiles(), 0u);
  }
  // Listing does not apply the rule: it filters the kind's own numbers.
  EXPECT_EQ(getAvailableDeviceNumbers("orvix-rb"), std::vector<int>{1});
  // With two kinds present, "auto" settles on no single kind, so the list is empty.
  EXPECT_TRUE(getAvailableDeviceNumbers().empty());
}

TEST(AvailableDevicesTest, NamesOfTheKindsPresent) {
  {
    NoUsbService noUsb;
    EXPECT_TRUE(getAvailableDevices().empty());
    EXPECT_TRUE(getAvailableDeviceNumbers().empty());
  }
  auto cards = plugCards(2);
  auto usb = acc_test::usbService({nq_test::UsbService::rb(0, "b")});
  // Each present kind is listed by name, in this order.
  EXPECT_EQ(getAvailableDevices(), (std::vector<std::string>{"orvix-rb", "quendal-rb-usb"}));
  // The shorter names select each kind's own numbers: the two cards give 0 and 1, and the one USB
  // device gives 0.
  EXPECT_EQ(getAvailableDeviceNumbers("orvix"), (std::vector<int>{0, 1}));
  EXPECT_EQ(getAvailableDeviceNumbers("quendal-usb"), (std::vector<int>{0}));
  // "auto" is ambiguous here.
  EXPECT_TRUE(getAvailableDeviceNumbers().empty());
}

}  // namespace
}  // namespace vantorel
