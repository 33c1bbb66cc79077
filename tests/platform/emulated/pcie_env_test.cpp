// Cards present through NQRUNTIME_DEV_EMULATED_PCIE. Each case runs in its own
// ctest entry with the variable set as the case needs; it is read once.
#include <cstdlib>

#include "nq_test/pcie_test_util.h"

namespace vantorel::pcie_test {
namespace {

constexpr const char* kVariable = "NQRUNTIME_DEV_EMULATED_PCIE";

std::string variable() {
  const char* value = std::getenv(kVariable);
  return value == nullptr ? "(unset)" : value;
}

TEST(PcieEnvironment, ThreeCardsFromTheVariable) {
  ASSERT_EQ(variable(), "3") << "run through the ctest entry pcie_env_3_cards";
  EXPECT_EQ(OrvixDevice::getDeviceNumbers(OrvixDevice::kSupportedRevision), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(platform::card(3), nullptr);

  StatusCode status = StatusCode::InternalError;
  StdoutCapture details;
  auto device = OrvixDevice::create(OrvixDevice::kSupportedRevision, 2, status);
  details.take();
  ASSERT_EQ(status, StatusCode::OK);
  const auto card = platform::card(2);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->openFiles(), 1u);
  uint64_t address = 0;
  EXPECT_EQ(device->allocateModelMemory(4096, &address, 0), StatusCode::OK);
  // Cards of the environment live as long as the process: they keep no request log.
  EXPECT_TRUE(card->requestLog().empty());
  EXPECT_FALSE(platform::plug(1));
}

TEST(PcieEnvironment, NoCardsWithoutTheVariable) {
  ASSERT_EQ(variable(), "(unset)") << "run through the ctest entry pcie_env_no_cards";
  EXPECT_EQ(OrvixDevice::getDeviceNumbers(OrvixDevice::kSupportedRevision), std::vector<int>{});
  // Read once: setting it later changes nothing.
  setenv(kVariable, "3", 1);
  EXPECT_EQ(OrvixDevice::getDeviceNumbers(OrvixDevice::kSupportedRevision), std::vector<int>{});
  unsetenv(kVariable);
}

TEST(PcieEnvironment, AtMostSixtyFourCards) {
  ASSERT_EQ(variable(), "70") << "run through the ctest entry pcie_env_64_cards";
  nq_test::LogCapture log;
  EXPECT_EQ(OrvixDevice::getDeviceNumbers(OrvixDevice::kSupportedRevision).size(), 64u);
  EXPECT_EQ(log.messages(spdlog::level::warn),
            std::vector<std::string>{"NQRUNTIME_DEV_EMULATED_PCIE=70 asks for more than 64 cards; 64 are present"});
}

}  // namespace
}  // namespace vantorel::pcie_test
