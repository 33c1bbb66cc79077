#pragma once

// The resident preset launched over the small device that runs its program,
// and NPUData for its input and output.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../task/npu_only_fixture.h"
#include "accelerator/npu_data_impl.h"
#include "nq_test/resident_program.h"

namespace resident_test {

using namespace sched_test;
using internal::NPUDataAccess;

constexpr CoreId kCore0{Cluster::Cluster0, Core::Core0};

inline ModelConfig onCore0(int slots = -1) {
  ModelConfig config;
  config.setSingleCoreMode({kCore0});
  if (slots >= 0) config.setActivationSlots(slots);
  return config;
}

inline writer::ResidentOptions extents(uint32_t h, uint32_t w, uint32_t c, bool floatInput = false) {
  writer::ResidentOptions options;
  options.height = h;
  options.width = w;
  options.channel = c;
  options.floatInput = floatInput;
  return options;
}

inline NPUDataImpl& implOf(const NPUData& data) { return *NPUDataAccess::impl(data); }

class ResidentModel : public LaunchedModel {
 public:
  explicit ResidentModel(DeviceKind kind = DeviceKind::OrvixRb, const writer::ResidentOptions& options = {},
                         ModelConfig config = onCore0())
      : LaunchedModel(writer::residentModel(0x70000, kind == DeviceKind::OrvixRb ? 3 : 4, options), std::move(config),
                      kind),
        options_(options) {
    device().setRunHook(nq_test::ResidentProgram(*accelerator().hwDesc, elements(), options.floatInput)
                            .smallDeviceHook());
  }

  uint64_t elements() const { return uint64_t{options_.height} * options_.width * options_.channel; }
  std::vector<int64_t> shape(bool chw = false) const {
    if (chw) return {1, options_.channel, options_.height, options_.width};
    return {1, options_.height, options_.width, options_.channel};
  }

  // Input 0 holding `values` (in the shape's layout), on the model's
  // accelerator with `upload`, else in host memory.
  template <typename T>
  NPUData input(const std::vector<T>& values, bool upload, bool chw = false) {
    StatusCode status = StatusCode::InternalError;
    const DataType type = std::is_same_v<T, float> ? DataType::Float32 : DataType::Uint8;
    NPUData data = model().acquireInputNPUData(0, shape(chw), 0, false, type, status);
    EXPECT_EQ(status, StatusCode::OK);
    EXPECT_EQ(implOf(data).hostSize(), values.size() * sizeof(T));
    std::memcpy(implOf(data).hostData(), values.data(), values.size() * sizeof(T));
    if (upload) {
      EXPECT_EQ(implOf(data).launch(accelerator()), StatusCode::OK);
    }
    return data;
  }

  // Output 0 as float, on the accelerator with `upload`.
  NPUData output(bool upload, bool chw = false) {
    StatusCode status = StatusCode::InternalError;
    std::vector<int64_t> plain = shape(chw);
    NPUData data = model().acquireOutputNPUData(0, plain, 0, upload, DataType::Float32, status);
    EXPECT_EQ(status, StatusCode::OK);
    return data;
  }

  std::vector<uint8_t> pattern(uint32_t seed) const {
    std::vector<uint8_t> values(elements());
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>((seed * 31 + i * 7) % 200);
    return values;
  }

  // The host values of data brought back from wherever it lives.
  static std::vector<float> valuesOf(NPUData& data) {
    EXPECT_EQ(data.cpu(), StatusCode::OK);
    const NPUDataImpl& impl = implOf(data);
    const auto* values = static_cast<const float*>(impl.hostData());
    return std::vector<float>(values, values + impl.hostSize() / sizeof(float));
  }

  size_t relocationSets() {
    std::lock_guard lock(model().mMutex);
    size_t sets = 0;
    for (const auto& preps : model().mPinnedPrepMaps) {
      for (const auto& [core, prep] : preps) sets += prep.relocationSets.size();
    }
    return sets;
  }

 private:
  writer::ResidentOptions options_;
};

// What the program makes of `input` on Core0 of Cluster0.
template <typename T>
std::vector<float> plusCore0(const std::vector<T>& input) {
  std::vector<float> out(input.size());
  for (size_t i = 0; i < input.size(); ++i) out[i] = static_cast<float>(input[i]) + 1.0f;
  return out;
}

}  // namespace resident_test
