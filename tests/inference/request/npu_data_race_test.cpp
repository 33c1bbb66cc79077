// NPUData going while the model that ran on them goes, and then their
// accelerator: a datum leaves the model's registry as it goes, and neither
// side may reach the other once it is gone.

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "nq_test/log_capture.h"
#include "resident_fixture.h"

namespace resident_test {
namespace {

struct RaceCase {
  const char* name;
  bool onDevice;
};

class NPUDataRace : public testing::TestWithParam<RaceCase> {};

TEST_P(NPUDataRace, DataGoWhileTheirModelGoes) {
  constexpr int kRounds = 150, kData = 4;
  ScratchDirectory dir;
  const std::string path = dir.write(writer::residentModel(0x70000, 3));
  StatusCode status = StatusCode::InternalError;
  const DeviceConfig row = resolveDeviceConfig("orvix-rb", status);
  const hwprof::HardwareDescription hardware("orvix-rb");
  nq_test::LogCapture quiet;
  for (int round = 0; round < kRounds; ++round) {
    std::unique_ptr<AcceleratorImpl> accelerator =
        AcceleratorImpl::createWith(row, std::make_unique<nq_test::SmallDevice>(hardware), 0, status);
    ASSERT_EQ(status, StatusCode::OK);
    std::unique_ptr<ModelImpl> model = ModelImpl::create(path, onCore0(), status);
    ASSERT_EQ(status, StatusCode::OK);
    const Designation& designation = model->mNPUOpDescs[0].mInputDesignations[0];
    std::vector<std::shared_ptr<NPUDataImpl>> data;
    for (int i = 0; i < kData; ++i) {
      data.push_back(NPUDataImpl::create({1, 4, 4, 3}, designation, true, DataType::Uint8,
                                         GetParam().onDevice ? accelerator.get() : nullptr, status));
      ASSERT_EQ(status, StatusCode::OK);
      data.back()->registerUser(model.get());
    }
    std::barrier start(2);
    std::thread dropper([&] {
      start.arrive_and_wait();
      for (size_t i = 0; i < data.size(); ++i) {
        // Half are released while their handle still lives, half go with it.
        if (i % 2 == 0) data[i]->release();
        data[i].reset();
      }
    });
    start.arrive_and_wait();
    model.reset();
    accelerator.reset();
    dropper.join();
  }
}

INSTANTIATE_TEST_SUITE_P(Residencies, NPUDataRace,
                         testing::Values(RaceCase{"HostData", false}, RaceCase{"DeviceData", true}),
                         [](const testing::TestParamInfo<RaceCase>& info) { return info.param.name; });

}  // namespace
}  // namespace resident_test
