// The exported entry points on NPUData and pinned buffers: the Model forms
// reach the model's requests with their layout, and an empty NPUData handle
// refuses every member with one line. Memory that runs out for good in the
// calls on NPUData ends that call alone, and giving memory back takes none.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

#include "../inference/request/resident_fixture.h"
#include "api/model_access.h"
#include "nq_test/allocation_failure.h"
#include "nq_test/log_capture.h"
#include "nq_test/point_alarm.h"
#include "platform/emulated/emulated_pcie.h"

namespace resident_test {
namespace {

// A Model over the resident preset, launched on a small device of `kind`.
struct FacadeModel {
  explicit FacadeModel(DeviceKind kind) {
    StatusCode status = StatusCode::InternalError;
    model = Model::create(dir.write(writer::residentModel(0x70000, kind == DeviceKind::OrvixRb ? 3 : 4)), onCore0(),
                          status);
    EXPECT_EQ(status, StatusCode::OK);
    const DeviceConfig row = resolveDeviceConfig(kind == DeviceKind::OrvixRb ? "orvix-rb" : "quendal-rb", status);
    const hwprof::HardwareDescription hardware{std::string(row.hwName)};
    auto device = std::make_unique<nq_test::SmallDevice>(hardware);
    device->setRunHook(nq_test::ResidentProgram(hardware, 48, false).smallDeviceHook());
    accelerator = AcceleratorImpl::createWith(row, std::move(device), 0, status);
    EXPECT_EQ(status, StatusCode::OK);
    launched = impl().launch(*accelerator);
  }
  ~FacadeModel() {
    if (model) model->dispose();
  }
  ModelImpl& impl() { return *ModelAccess::impl(*model); }

  ScratchDirectory dir;
  std::unique_ptr<AcceleratorImpl> accelerator;
  std::unique_ptr<Model> model;
  StatusCode launched = StatusCode::InternalError;
};

std::vector<uint8_t> sample() {
  std::vector<uint8_t> values(48);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i * 3);
  return values;
}

TEST(NPUDataFacade, ModelFormsOnNPUData) {
  FacadeModel f(DeviceKind::OrvixRb);
  ASSERT_EQ(f.launched, StatusCode::OK);
  const std::vector<uint8_t> values = sample();
  for (const bool chw : {false, true}) {
    SCOPED_TRACE(chw ? "CHW" : "HWC");
    StatusCode status = StatusCode::InternalError;
    const std::vector<int64_t> shape = chw ? std::vector<int64_t>{1, 3, 4, 4} : std::vector<int64_t>{1, 4, 4, 3};
    NPUData input = f.impl().acquireInputNPUData(0, shape, 0, false, DataType::Uint8, status);
    ASSERT_EQ(status, StatusCode::OK);
    std::memcpy(implOf(input).hostData(), values.data(), values.size());
    ASSERT_EQ(implOf(input).launch(*f.accelerator), StatusCode::OK);
    std::vector<NPUData> inputs{input};
    std::vector<NPUData> made = chw ? f.model->inferCHW(inputs, status, 0) : f.model->infer(inputs, status, 0);
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].devNo(), 0);
    EXPECT_EQ(made[0].deviceName(), "orvix-rb");
    EXPECT_EQ(made[0].dataType(), DataType::Float32);
    EXPECT_EQ(ResidentModel::valuesOf(made[0]), plusCore0(values));
    EXPECT_EQ(made[0].devNo(), -1);
    // Into outputs the caller holds; the wrong layout is refused.
    std::vector<NPUData> outputs{made[0]};
    ASSERT_EQ(implOf(outputs[0]).launch(*f.accelerator), StatusCode::OK);
    EXPECT_EQ(chw ? f.model->inferCHW(inputs, outputs, 0) : f.model->infer(inputs, outputs, 0), StatusCode::OK);
    nq_test::LogCapture quiet;
    EXPECT_EQ(chw ? f.model->infer(inputs, outputs, 0) : f.model->inferCHW(inputs, outputs, 0),
              StatusCode::Model_ShapeMismatched);
  }
}

TEST(NPUDataFacade, ModelFormsOnPinnedBuffers) {
  FacadeModel f(DeviceKind::QuendalRb);
  ASSERT_EQ(f.launched, StatusCode::OK);
  const std::vector<uint8_t> values = sample();
  StatusCode status = StatusCode::InternalError;
  PinnedMemory<uint8_t> input = f.accelerator->allocatePinnedMemory<uint8_t>({4, 4, 3}, status);
  ASSERT_EQ(status, StatusCode::OK);
  std::copy(values.begin(), values.end(), input.data());
  std::vector<PinnedMemory<float>> outputs = f.model->inferPinnedMemory(std::vector{input}, 0, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(std::vector<float>(outputs[0].data(), outputs[0].data() + 48), plusCore0(values));
  EXPECT_EQ(f.model->inferPinnedMemory(std::vector{input}, outputs, 0), StatusCode::OK);
  // Float inputs reach the request too: this model takes uint8, so it is refused.
  PinnedMemory<float> floats = f.accelerator->allocatePinnedMemory<float>({4, 4, 3}, status);
  std::vector<PinnedMemory<float>> none;
  EXPECT_EQ(f.model->inferPinnedMemory(std::vector{floats}, none, 0), StatusCode::Model_NotSupported);
}

TEST(NPUDataFacade, EmptyHandleRefusesEveryMember) {
  NPUData empty = internal::NPUDataAccess::wrap(nullptr);
  NPUData other = internal::NPUDataAccess::wrap(nullptr);
  nq_test::LogCapture log;
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(empty.copyFrom(other), StatusCode::InternalError);
  EXPECT_EQ(empty.cpu(), StatusCode::InternalError);
  EXPECT_EQ(empty.dataType(), DataType::Error);
  EXPECT_EQ(empty.devNo(), -1);
  EXPECT_EQ(empty.deviceName(), "");
  EXPECT_TRUE(empty.shape().empty());
  EXPECT_EQ(internal::NPUDataAccess::rawData(empty, status), nullptr);
  EXPECT_EQ(status, StatusCode::InternalError);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>(7, "This NPUData is empty. Check the status code of the acquiring call."));
}

// The resident preset with a float input on one core of an emulated card
// whose cores run its program, through the exported objects.
class ResidentCard {
 public:
  ResidentCard() : card_(platform::plug(0, platform::CardSpec{})) {
    // The card's log and its cores' work stand for the device, which takes no memory of the host.
    card_->setRequestLog(false);
    const platform::RunHook run =
        nq_test::ResidentProgram(hwprof::HardwareDescription("orvix-rb"), kElements, true).cardHook();
    card_->setRunHook([run](const platform::CardRun& started, platform::CardMemory& memory) {
      const nq_test::AllocationWall::Exemption exempt;
      run(started, memory);
    });
    accelerator_ = Accelerator::create("orvix-rb", status);
    if (status != StatusCode::OK) return;
    model_ = Model::create(dir_.write(writer::residentModel(0x70000, 3, extents(4, 4, 3, true))), onCore0(), status);
    if (status == StatusCode::OK) status = model_->launch(*accelerator_);
  }
  ~ResidentCard() {
    if (model_) model_->dispose();
  }
  ResidentCard(const ResidentCard&) = delete;
  ResidentCard& operator=(const ResidentCard&) = delete;

  static constexpr size_t kElements = 48;
  static std::vector<int64_t> shape() { return {1, 4, 4, 3}; }

  Accelerator& accelerator() { return *accelerator_; }
  Model& model() { return *model_; }

  // Input data holding `values`, on the card when `onDevice`.
  NPUData data(const std::vector<float>& values, bool onDevice) {
    StatusCode made = StatusCode::InternalError;
    NPUData data = model_->acquireInputNPUData(shape(), 0, false, DataType::Float32, made);
    EXPECT_EQ(made, StatusCode::OK);
    std::memcpy(implOf(data).hostData(), values.data(), values.size() * sizeof(float));
    if (onDevice) {
      EXPECT_EQ(data.launch(*accelerator_), StatusCode::OK);
    }
    return data;
  }
  // What `data` holds, wherever it lives, read without moving it.
  std::vector<float> valuesOf(NPUData& data) {
    StatusCode made = StatusCode::InternalError;
    NPUData copy = implOf(data).isInput()
                       ? model_->acquireInputNPUData(data.shape(), 0, false, DataType::Float32, made)
                       : model_->acquireOutputNPUData(data.shape(), 0, false, DataType::Float32, made);
    if (made != StatusCode::OK || copy.copyFrom(data) != StatusCode::OK) return {};
    const auto* values = static_cast<const float*>(implOf(copy).hostData());
    return std::vector<float>(values, values + kElements);
  }
  // What the card and the model's pool hold, besides the launch's own.
  std::pair<size_t, size_t> held() {
    return {card_->allocations(), ModelAccess::impl(*model_)->mMemoryPool.buffersInUse()};
  }

  StatusCode status = StatusCode::InternalError;

 private:
  ScratchDirectory dir_;
  platform::PluggedCard card_;
  std::unique_ptr<Accelerator> accelerator_;
  std::unique_ptr<Model> model_;
};

std::vector<float> ramp() {
  std::vector<float> values(ResidentCard::kElements);
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.5f * static_cast<float>(i) - 7.0f;
  return values;
}

// One call on NPUData, its objects made outside the wall: `call` runs under
// the wall, and again after it when it failed; `data` then hold `expected`.
struct WallPoint {
  std::vector<NPUData> data;
  std::function<StatusCode(std::vector<NPUData>&)> call;
  std::vector<float> expected;
};

struct WallRow {
  const char* name;
  std::function<WallPoint(ResidentCard&)> make;
};

WallPoint copyPoint(ResidentCard& f, bool intoDevice, bool fromDevice) {
  return {{f.data(std::vector<float>(ResidentCard::kElements, 99.0f), intoDevice), f.data(ramp(), fromDevice)},
          [](std::vector<NPUData>& d) { return d[0].copyFrom(d[1]); },
          ramp()};
}

const WallRow kWallRows[] = {
    {"cpu of a run's output",
     [](ResidentCard& f) {
       std::vector<NPUData> inputs{f.data(ramp(), true)};
       StatusCode ran = StatusCode::InternalError;
       std::vector<NPUData> outputs = f.model().infer(inputs, ran, 0);
       EXPECT_EQ(ran, StatusCode::OK);
       EXPECT_EQ(outputs.size(), 1u);
       return WallPoint{
           {outputs.at(0), inputs[0]}, [](std::vector<NPUData>& d) { return d[0].cpu(); }, plusCore0(ramp())};
     }},
    {"cpu",
     [](ResidentCard& f) {
       return WallPoint{{f.data(ramp(), true)}, [](std::vector<NPUData>& d) { return d[0].cpu(); }, ramp()};
     }},
    {"launch",
     [](ResidentCard& f) {
       Accelerator* accelerator = &f.accelerator();
       return WallPoint{{f.data(ramp(), false)},
                        [accelerator](std::vector<NPUData>& d) { return d[0].launch(*accelerator); },
                        ramp()};
     }},
    {"copyFrom, host from host", [](ResidentCard& f) { return copyPoint(f, false, false); }},
    {"copyFrom, host from device", [](ResidentCard& f) { return copyPoint(f, false, true); }},
    {"copyFrom, device from device", [](ResidentCard& f) { return copyPoint(f, true, true); }},
    {"copyFrom, device from host", [](ResidentCard& f) { return copyPoint(f, true, false); }},
};

bool outOfMemory(StatusCode status) {
  return status == StatusCode::BadAlloc || status == StatusCode::Driver_FailedToAllocateHostMemory ||
         status == StatusCode::Driver_FailedToAllocateModelMemory;
}

// Every call on NPUData while every allocation of every thread from the k-th
// on is refused, for every k up to past the call's own count: the call ends,
// OK or out of memory, and nothing else; once the wall is lifted the same
// call on the same objects succeeds, the data hold what it should, and the
// release of every handle returns and gives back what the data held.
TEST(NPUDataWall, EveryCallEndsAloneAndTheSameCallSucceedsOnceMemoryIsBack) {
  ResidentCard f;
  ASSERT_EQ(f.status, StatusCode::OK);
  const std::pair<size_t, size_t> launched = f.held();
  nq_test::PointAlarm alarm;
  for (const WallRow& row : kWallRows) {
    SCOPED_TRACE(row.name);
    size_t count = 0;
    {
      WallPoint point = row.make(f);
      const nq_test::AllocationWall wall(std::numeric_limits<size_t>::max());
      ASSERT_EQ(point.call(point.data), StatusCode::OK);
      count = wall.requests();
    }
    size_t failed = 0;
    std::vector<std::string> problems;
    for (size_t k = 0; k <= count + count / 4 + 8; ++k) {
      const auto problem = [&](const std::string& what) {
        problems.push_back(std::string(row.name) + ", k = " + std::to_string(k) + ": " + what);
      };
      WallPoint point = row.make(f);
      alarm.arm(row.name, k);
      StatusCode status = StatusCode::InternalError;
      bool escaped = false;
      {
        nq_test::LogCapture quiet(spdlog::level::err);
        nq_test::AllocationWall wall(k);
        try {
          status = point.call(point.data);
        } catch (...) {
          wall.lift();
          escaped = true;
        }
      }
      if (escaped) {
        problem("an exception left the call");
      } else if (status != StatusCode::OK && !outOfMemory(status)) {
        problem("ended with " + statusCodeToString(status));
      } else if (status != StatusCode::OK) {
        ++failed;
        const StatusCode again = point.call(point.data);
        if (again != StatusCode::OK) problem("the same call after the wall: " + statusCodeToString(again));
      }
      if (f.valuesOf(point.data[0]) != point.expected) problem("the data do not hold what the call should leave");
      point.data.clear();
      alarm.disarm();
      if (f.held() != launched) problem("memory of the data still held after their release");
      if (AcceleratorAccess::impl(f.accelerator())->npuDataCount() != 0) problem("data still on the accelerator");
    }
    std::printf("%s: %zu allocations, %zu points out of memory\n", row.name, count, failed);
    // A copy between host memories takes none.
    if (count > 0) {
      EXPECT_GT(failed, 0u) << "the wall never met the call";
    }
    EXPECT_EQ(problems, std::vector<std::string>{});
  }
}

// Giving memory back takes none: with every allocation refused, the last
// handle of data a run used gives its device memory back, and buffers go
// back to the model's pool through every release form.
TEST(NPUDataWall, ReleasesTakeNoMemory) {
  ResidentCard f;
  ASSERT_EQ(f.status, StatusCode::OK);
  const std::pair<size_t, size_t> launched = f.held();
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<ModelVariantHandle> handle = f.model().getModelVariantHandle(0, status);
  ASSERT_EQ(status, StatusCode::OK);
  struct Release {
    const char* name;
    std::function<std::function<StatusCode()>()> make;
  };
  const Release releases[] = {
      {"last handle of data a run used",
       [&] {
         auto inputs = std::make_shared<std::vector<NPUData>>(std::vector<NPUData>{f.data(ramp(), true)});
         StatusCode ran = StatusCode::InternalError;
         auto outputs = std::make_shared<std::vector<NPUData>>(f.model().infer(*inputs, ran, 0));
         EXPECT_EQ(ran, StatusCode::OK);
         return [inputs, outputs] {
           inputs->clear();
           outputs->clear();
           return StatusCode::OK;
         };
       }},
      {"Model::releaseBuffer",
       [&] {
         auto buffers = std::make_shared<std::vector<Buffer>>(f.model().acquireInputBuffer({}));
         const std::vector<Buffer> outputs = f.model().acquireOutputBuffer({});
         buffers->insert(buffers->end(), outputs.begin(), outputs.end());
         return [&f, buffers] { return f.model().releaseBuffer(*buffers); };
       }},
      {"ModelVariantHandle::releaseBuffer",
       [&] {
         auto buffers = std::make_shared<std::vector<Buffer>>(handle->acquireInputBuffer({}));
         return [&handle, buffers] { return handle->releaseBuffer(*buffers); };
       }},
      {"Model::releaseBuffers",
       [&] {
         auto lists = std::make_shared<std::vector<std::vector<Buffer>>>(
             std::vector<std::vector<Buffer>>{f.model().acquireInputBuffer({}), f.model().acquireOutputBuffer({})});
         return [&f, lists] { return f.model().releaseBuffers(*lists); };
       }},
  };
  nq_test::PointAlarm alarm;
  for (const Release& release : releases) {
    SCOPED_TRACE(release.name);
    const std::function<StatusCode()> call = release.make();
    ASSERT_NE(f.held(), launched);
    alarm.arm(release.name, 0);
    StatusCode released = StatusCode::InternalError;
    bool reached = false;
    bool escaped = false;
    {
      nq_test::AllocationWall wall(0);
      try {
        released = call();
      } catch (...) {
        escaped = true;
      }
      reached = wall.reached();
    }
    alarm.disarm();
    EXPECT_FALSE(escaped);
    EXPECT_FALSE(reached);
    EXPECT_EQ(released, StatusCode::OK);
    EXPECT_EQ(f.held(), launched);
    EXPECT_EQ(AcceleratorAccess::impl(f.accelerator())->npuDataCount(), 0u);
  }
}

}  // namespace
}  // namespace resident_test
