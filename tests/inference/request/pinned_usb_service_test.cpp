// Pinned buffers over the simulated USB host service: a quendal-rb card that
// the service serves, whose runs carry out the resident preset's program.
// Allocating, writing, inferring and reading back run end to end through the
// public API and give what the ordinary request on the same input gives;
// giving a buffer back needs no memory.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "../task/sched_fixture.h"
#include "nq_test/allocation_failure.h"
#include "nq_test/resident_program.h"
#include "nq_test/usb_service.h"
#include "nqruntime/nqruntime.h"

namespace vantorel {
namespace {

constexpr CoreId kCore0{Cluster::Cluster0, Core::Core0};

TEST(PinnedUsbService, APinnedRequestOnACardGivesTheOrdinaryResult) {
  usb_sim::DeviceSpec card = nq_test::UsbService::rb(0, "card0");
  card.attachment = usb_sim::Attachment::Pcie;
  nq_test::UsbService service({card});
  const std::vector<int64_t> shape = {4, 4, 3};
  const uint64_t elements = 4 * 4 * 3;
  const nq_test::ResidentProgram program(hwprof::HardwareDescription{"quendal-rb"}, elements, false);
  service->setRunHook(program.serviceHook(service.service()));

  sched_test::ScratchDirectory directory;
  const std::string path = directory.write(zft::writer::residentModel(0x70000, 4));
  StatusCode status = StatusCode::InternalError;
  const std::unique_ptr<Accelerator> accelerator = Accelerator::create("quendal-rb", 0, status);
  ASSERT_EQ(status, StatusCode::OK);
  ModelConfig config;
  config.setSingleCoreMode({kCore0});
  const std::unique_ptr<Model> model = Model::create(path, config, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(model->launch(*accelerator), StatusCode::OK);

  std::vector<uint8_t> values(elements);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i * 5 + 3);
  std::vector<NDArray<float>> expected;
  ASSERT_EQ(model->infer(std::vector{NDArray<uint8_t>(values.data(), {1, 4, 4, 3})}, expected), StatusCode::OK);
  ASSERT_EQ(expected.size(), 1u);
  const std::vector<float> ordinary(expected[0].data(), expected[0].data() + expected[0].size());
  // The program ran: each value plus core 0's constant, never 0 here.
  ASSERT_EQ(ordinary[0], values[0] + 1.0f);

  PinnedMemory<uint8_t> input = accelerator->allocatePinnedMemory<uint8_t>(shape, status);
  ASSERT_EQ(status, StatusCode::OK);
  std::memcpy(input.data(), values.data(), values.size());
  std::vector<PinnedMemory<float>> outputs = model->inferPinnedMemory(std::vector{input}, 0, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_EQ(outputs[0].size(), elements * sizeof(float));
  EXPECT_EQ(std::vector<float>(outputs[0].data(), outputs[0].data() + elements), ordinary);

  // Again into the same output, on other values: the window follows the device.
  for (uint8_t& value : values) value = static_cast<uint8_t>(value ^ 0x5a);
  std::memcpy(input.data(), values.data(), values.size());
  ASSERT_EQ(model->infer(std::vector{NDArray<uint8_t>(values.data(), {1, 4, 4, 3})}, expected), StatusCode::OK);
  ASSERT_EQ(model->inferPinnedMemory(std::vector{input}, outputs, 0), StatusCode::OK);
  EXPECT_EQ(std::vector<float>(outputs[0].data(), outputs[0].data() + elements),
            std::vector<float>(expected[0].data(), expected[0].data() + expected[0].size()));
}

// Giving a pinned buffer back takes no memory of the thread that does it:
// the buffer's block goes back to the service even when that thread can
// allocate nothing, as on the way out of a request that ran out of memory.
TEST(PinnedUsbService, APinnedBufferGoesBackWithoutMemory) {
  usb_sim::DeviceSpec card = nq_test::UsbService::rb(0, "card0");
  card.attachment = usb_sim::Attachment::Pcie;
  nq_test::UsbService service({card});
  StatusCode status = StatusCode::InternalError;
  const std::unique_ptr<Accelerator> accelerator = Accelerator::create("quendal-rb", 0, status);
  ASSERT_EQ(status, StatusCode::OK);
  const size_t before = service->allocations(0).size();
  std::optional<PinnedMemory<uint8_t>> buffer = accelerator->allocatePinnedMemory<uint8_t>({4, 4, 3}, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(service->allocations(0).size(), before + 1);
  {
    const nq_test::AllocationFailure failure(0, 0, nq_test::AllocationFailure::Threads::This);
    buffer.reset();
    EXPECT_FALSE(failure.happened());
  }
  EXPECT_EQ(service->allocations(0).size(), before);
}

}  // namespace
}  // namespace vantorel
