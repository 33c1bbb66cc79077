#pragma once

// The resident preset launched over the small device that runs its program,
// and NPUData for its input and output.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "../task/npu_only_fixture.h"
#include "accelerator/npu_data_impl.h"
#include "accelerator/pinned_memory.h"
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

// A launched resident model, wherever it runs: what its requests need.
struct ResidentTarget {
  ModelImpl& model;
  AcceleratorImpl& accelerator;
  writer::ResidentOptions options;

  uint64_t elements() const { return uint64_t{options.height} * options.width * options.channel; }
  std::vector<int64_t> shape(bool chw = false) const {
    if (chw) return {1, options.channel, options.height, options.width};
    return {1, options.height, options.width, options.channel};
  }
  std::vector<uint8_t> pattern(uint32_t seed) const {
    std::vector<uint8_t> values(elements());
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>((seed * 31 + i * 7) % 200);
    return values;
  }

  // Input 0 holding `values` (in the shape's layout), on the model's
  // accelerator with `upload`, else in host memory.
  template <typename T>
  NPUData input(const std::vector<T>& values, bool upload, bool chw = false) const {
    StatusCode status = StatusCode::InternalError;
    const DataType type = std::is_same_v<T, float> ? DataType::Float32 : DataType::Uint8;
    NPUData data = model.acquireInputNPUData(0, shape(chw), 0, false, type, status);
    EXPECT_EQ(status, StatusCode::OK);
    EXPECT_EQ(implOf(data).hostSize(), values.size() * sizeof(T));
    std::memcpy(implOf(data).hostData(), values.data(), values.size() * sizeof(T));
    if (upload) {
      EXPECT_EQ(implOf(data).launch(accelerator), StatusCode::OK);
    }
    return data;
  }
};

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

  ResidentTarget target() { return {model(), accelerator(), options_}; }
  uint64_t elements() { return target().elements(); }
  std::vector<int64_t> shape(bool chw = false) { return target().shape(chw); }
  template <typename T>
  NPUData input(const std::vector<T>& values, bool upload, bool chw = false) {
    return target().input(values, upload, chw);
  }

  // Output 0 as float, on the accelerator with `upload`.
  NPUData output(bool upload, bool chw = false) {
    StatusCode status = StatusCode::InternalError;
    std::vector<int64_t> plain = shape(chw);
    NPUData data = model().acquireOutputNPUData(0, plain, 0, upload, DataType::Float32, status);
    EXPECT_EQ(status, StatusCode::OK);
    return data;
  }

  std::vector<uint8_t> pattern(uint32_t seed) { return target().pattern(seed); }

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

// Statuses of a call that found no memory: its own, or its allocator's.
inline bool outOfMemory(StatusCode status) {
  return status == StatusCode::BadAlloc || status == StatusCode::Driver_FailedToAllocateHostMemory ||
         status == StatusCode::Driver_FailedToAllocateModelMemory;
}

// The calls into the runtime of one request, run by the test as it likes (in
// a window where memory runs out, say); what they run allocates nothing of
// the test's own.
using Calls = std::function<StatusCode()>;
using Call = std::function<StatusCode(const Calls&)>;
inline StatusCode direct(const Calls& calls) { return calls(); }

// A request of one kind on the resident model, its inputs made beforehand:
// each run is one request, whose output values it gives (empty unless the
// status is OK).
using RunRequest = std::function<std::vector<float>(const Call&, StatusCode&)>;
// Makes the inputs of a request from `values` (a whole number of samples in
// the model's layout) and returns its run.
using RequestKind = std::function<RunRequest(const ResidentTarget&, const std::vector<uint8_t>& values)>;

inline std::vector<float> floatsOf(const std::vector<NDArray<float>>& arrays) {
  if (arrays.size() != 1) return {};
  return std::vector<float>(arrays[0].data(), arrays[0].data() + arrays[0].size());
}

// Host arrays, synchronously: a batch of every sample of `values`, into
// output arrays made beforehand.
inline RunRequest hostArrayRequest(const ResidentTarget& target, const std::vector<uint8_t>& values) {
  auto copy = std::make_shared<std::vector<uint8_t>>(values);
  std::vector<int64_t> shape = target.shape();
  shape[0] = static_cast<int64_t>(values.size() / target.elements());
  StatusCode made = StatusCode::InternalError;
  const NDArray<float> output(shape, made);
  EXPECT_EQ(made, StatusCode::OK);
  return [target, copy, shape, output](const Call& call, StatusCode& status) {
    const std::vector<NDArray<uint8_t>> inputs{NDArray<uint8_t>(copy->data(), shape)};
    std::vector<NDArray<float>> outputs{output};
    status = call([&] { return target.model.infer(inputs, outputs, MemoryFormat::HWC, 0); });
    return status == StatusCode::OK ? floatsOf(outputs) : std::vector<float>{};
  };
}

// Buffers drawn from the model and filled by the caller (the model's layout
// is the plain one), to float arrays.
inline RunRequest bufferRequest(const ResidentTarget& target, const std::vector<uint8_t>& values) {
  return [target, values](const Call& call, StatusCode& status) {
    const uint64_t elements = target.elements();
    const int batch = static_cast<int>(values.size() / elements);
    std::vector<std::vector<Buffer>> inputs;
    std::vector<NDArray<float>> outputs;
    status = call([&] {
      inputs = target.model.acquireInputBuffers(0, batch, {});
      if (inputs.size() != 1) return StatusCode::Driver_FailedToAllocateHostMemory;
      for (int s = 0; s < batch; ++s) std::memcpy(inputs[0][s].data, values.data() + s * elements, elements);
      const StatusCode ran = target.model.inferBufferToFloat(inputs, outputs, {}, 0);
      target.model.releaseBuffers(inputs);
      return ran;
    });
    return status == StatusCode::OK ? floatsOf(outputs) : std::vector<float>{};
  };
}

// NPUData (one sample) made in host memory for each run and, with `upload`,
// moved onto the model's accelerator, where the request runs on the calling
// thread; the output made by the request and brought back into host memory.
// The move there and the way back are calls of the request.
inline RunRequest npuDataRequest(const ResidentTarget& target, const std::vector<uint8_t>& values, bool upload) {
  return [target, values, upload](const Call& call, StatusCode& status) {
    std::vector<NPUData> inputs{target.input(values, false)};
    std::vector<NPUData> outputs;
    status = call([&] {
      StatusCode ran = upload ? implOf(inputs[0]).launch(target.accelerator) : StatusCode::OK;
      if (ran != StatusCode::OK) return ran;
      outputs = target.model.inferNPUData(inputs, 0, false, ran);
      return ran == StatusCode::OK ? implOf(outputs.at(0)).cpu() : ran;
    });
    return status == StatusCode::OK ? ResidentModel::valuesOf(outputs.at(0)) : std::vector<float>{};
  };
}
inline RunRequest hostDataRequest(const ResidentTarget& target, const std::vector<uint8_t>& values) {
  return npuDataRequest(target, values, false);
}
inline RunRequest residentDataRequest(const ResidentTarget& target, const std::vector<uint8_t>& values) {
  return npuDataRequest(target, values, true);
}

// Pinned buffers of a quendal device (one sample), the output made by the request.
inline RunRequest pinnedRequest(const ResidentTarget& target, const std::vector<uint8_t>& values) {
  StatusCode status = StatusCode::InternalError;
  std::vector<int64_t> shape = target.shape();
  shape.erase(shape.begin());
  PinnedMemory<uint8_t> input = target.accelerator.allocatePinnedMemory<uint8_t>(shape, status);
  EXPECT_EQ(status, StatusCode::OK);
  if (status == StatusCode::OK) std::copy(values.begin(), values.end(), input.data());
  return [target, input](const Call& call, StatusCode& status) {
    const std::vector<PinnedMemory<uint8_t>> inputs{input};
    std::vector<PinnedMemory<float>> outputs;
    status = call([&] {
      StatusCode ran = StatusCode::InternalError;
      outputs = target.model.inferPinnedMemory(inputs, 0, ran);
      return ran;
    });
    if (status != StatusCode::OK || outputs.size() != 1) return std::vector<float>{};
    return std::vector<float>(outputs[0].data(), outputs[0].data() + outputs[0].size() / sizeof(float));
  };
}

// The asynchronous pipeline (one sample), the future taken at once.
inline RunRequest asyncRequest(const ResidentTarget& target, const std::vector<uint8_t>& values) {
  auto copy = std::make_shared<std::vector<uint8_t>>(values);
  std::vector<int64_t> shape = target.shape();
  shape.erase(shape.begin());
  return [target, copy, shape](const Call& call, StatusCode& status) {
    const std::vector<NDArray<uint8_t>> inputs{NDArray<uint8_t>(copy->data(), shape)};
    std::vector<NDArray<float>> outputs;
    status = call([&] {
      StatusCode ran = StatusCode::InternalError;
      Future<float> future = target.model.inferAsync<float, uint8_t>(inputs, MemoryFormat::HWC, ran);
      if (ran == StatusCode::OK) outputs = future.get(ran);
      return ran;
    });
    return status == StatusCode::OK ? floatsOf(outputs) : std::vector<float>{};
  };
}

}  // namespace resident_test
