#pragma once

// Requests through runNPUOnlyVariant on a launched multicore model over the
// small device, and what they must leave behind.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "sched_fixture.h"

namespace sched_test {

inline ModelConfig singleOnLocalCores() {
  ModelConfig config;
  config.setSingleCoreMode(localCores());
  return config;
}

inline ModelConfig multiOnBothClusters() {
  ModelConfig config;
  config.setMultiCoreMode({Cluster::Cluster0, Cluster::Cluster1});
  return config;
}

// The model launched on its accelerator; disposed at the end.
class LaunchedModel : public SmallDeviceModel {
 public:
  explicit LaunchedModel(const writer::MulticoreOptions& options = {}, ModelConfig config = ModelConfig(),
                         DeviceKind kind = DeviceKind::OrvixRb)
      : SmallDeviceModel(options, std::move(config), kind) {
    launch();
  }
  LaunchedModel(const writer::ModelSpec& spec, ModelConfig config, DeviceKind kind = DeviceKind::OrvixRb)
      : SmallDeviceModel(spec, std::move(config), kind) {
    launch();
  }
  void launch() {
    status = model().launch(accelerator());
    launchBuffers_ = model().mMemoryPool.buffersInUse();
  }
  ~LaunchedModel() {
    if (model().isLaunched()) model().dispose();
  }

  // Nothing of a request is left: pool buffers, slots, core locks, misuse.
  void expectClean() {
    // Only what launch drew for the program images.
    EXPECT_EQ(model().mMemoryPool.buffersInUse(), launchBuffers_);
    // A worker drops its task's share of a slot just after the task ends.
    for (int i = 0; i < 1000 && model().mActivationManager.slotsInUse() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(model().mActivationManager.slotsInUse(), 0);
    EXPECT_EQ(device().lockedCores(), 0u);
    const auto counters = device().counters();
    EXPECT_EQ(counters.postOnUnlockedCore, 0u);
    EXPECT_EQ(counters.overlappingRuns, 0u);
    EXPECT_EQ(counters.strayUnlocks, 0u);
  }

  StatusCode status = StatusCode::InternalError;

 private:
  size_t launchBuffers_ = 0;
};

struct Request {
  StatusCode status = StatusCode::InternalError;
  tessar::Tensor input;
  std::vector<tessar::Tensor> outputs;
};

// A float32 request on `input` (its first extent is the batch), HWC, on
// variant 0 and its bundle 0 with the request record `info`.
inline Request runWith(ModelImpl& model, tessar::Tensor input, InferInfo info) {
  Request request;
  request.input = std::move(input);
  const int batch = static_cast<int>(request.input.shape[0]);
  const OpDesc& layer = *model.mModelDescs[0].getFirstNPUOpDesc();
  request.outputs = model.mNPUOpDescs[0].createOutputTensors(layer.outputSrcShapes, batch, info.outputSeqlens,
                                                             tessar::DType::kF32, MemoryFormat::HWC);
  request.status = model.runNPUOnlyVariant({request.input}, request.outputs, 0, static_cast<uint8_t>(MemoryFormat::HWC),
                                           info, 0, model.mNextInferId++, layer);
  return request;
}

// The same with the record the bundle's checks make of the request.
inline Request inferOn(ModelImpl& model, tessar::Tensor input) {
  StatusCode status = StatusCode::InternalError;
  InferInfo info = model.mNPUOpDescs[0].acquireInferInfo({input.shape}, false, 0u, status);
  if (status != StatusCode::OK) {
    Request request;
    request.status = status;
    request.input = std::move(input);
    return request;
  }
  return runWith(model, std::move(input), std::move(info));
}

// A float32 [batch, 4, 4, 3] input with values below 100 from `seed`.
inline tessar::Tensor sampleInput(int batch, uint32_t seed) {
  tessar::Tensor input(std::vector<int64_t>{batch, 4, 4, 3}, tessar::DType::kF32);
  auto* values = reinterpret_cast<float*>(input.firstElement());
  for (int64_t i = 0; i < input.numel(); ++i) values[i] = static_cast<float>((seed * 7 + i * 3) % 100);
  return input;
}

// A request on that input.
inline Request infer(ModelImpl& model, int batch, uint32_t seed) { return inferOn(model, sampleInput(batch, seed)); }

// The batch parameters {1, 0, i} of `count` rows: a request on the gc sample
// whose chunk the scheduler cuts into as many tasks.
inline std::vector<BatchParam> batchRows(int count) {
  std::vector<BatchParam> rows;
  for (int i = 0; i < count; ++i) rows.push_back({1, 0, i});
  return rows;
}

// A run hook that pauses each run for a random time below `maxUs`: runs of
// random length let the other threads in at every step.
inline nq_test::SmallDevice::RunHook randomPauses(int maxUs) {
  return [maxUs](const nq_test::SmallDevice::Run&, nq_test::SmallDevice&) {
    thread_local std::mt19937 random(std::hash<std::thread::id>()(std::this_thread::get_id()));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % static_cast<unsigned>(maxUs)));
  };
}

// A float32 [batch, 4, 4, 3] view that is not contiguous (two axes swapped).
inline tessar::Tensor transposedInput(int batch) {
  return tessar::Tensor(std::vector<int64_t>{batch, 4, 4, 3}, tessar::DType::kF32).fill_(1.0).transpose(1, 2);
}

// Each sample's output is its input plus the constant of the core it ran on:
// any local core in Single mode, local core m of a cluster for sample m of a
// Multi chunk. Returns the constants, one per sample.
inline std::vector<int> coreConstants(const Request& request, bool multi) {
  std::vector<int> constants;
  const int64_t batch = request.input.shape[0];
  const int64_t per = request.input.numel() / batch;
  const auto* in = reinterpret_cast<const float*>(request.input.firstElement());
  const auto* out = reinterpret_cast<const float*>(request.outputs.at(0).firstElement());
  for (int64_t s = 0; s < batch; ++s) {
    const float c = out[s * per] - in[s * per];
    for (int64_t i = 0; i < per; ++i) {
      if (out[s * per + i] - in[s * per + i] != c) {
        ADD_FAILURE() << "sample " << s << " element " << i << ": " << out[s * per + i] << " for " << in[s * per + i];
        return {};
      }
    }
    const int constant = static_cast<int>(c);
    if (multi) {
      const int m = static_cast<int>(s % 4);
      EXPECT_TRUE(constant == m + 1 || constant == m + 5) << "sample " << s << " ran with constant " << constant;
    } else {
      EXPECT_TRUE(constant >= 1 && constant <= 8) << "sample " << s << " ran with constant " << constant;
    }
    constants.push_back(constant);
  }
  return constants;
}

// The minimal file for quendal-rb with its input in Core0's SRAM and its
// output in DDR, with the RMEM word of its DDR displacement.
inline constexpr uint64_t kSramInput = 0x109000000, kFileOutput = 0x800001000;
inline constexpr uint64_t kDisplacementRmem = 0x100c00000 + 4 * 4;
inline writer::ModelSpec inputInSramOnQuendalRb() {
  writer::ModelSpec spec = writer::minimalModel(0x70000, 4);
  writer::BundleSpec& bundle = spec.bundles.at(0);
  bundle.inputs.at(0).placements.at(0).address = kSramInput;
  zft::RmemId displacement;  // type 0: the DDR displacement
  displacement.id = (kDisplacementRmem - 0x100c00000) / 4;
  bundle.rmem_ids = {displacement};
  return spec;
}

// That file's program, as its core would run it: the input (4 x 4 x 64 int8)
// copied to the output, the output's DDR address moved by the displacement.
inline nq_test::SmallDevice::RunHook copyInputToOutput() {
  return [](const nq_test::SmallDevice::Run&, nq_test::SmallDevice& device) {
    const auto displacement = static_cast<int32_t>(device.readWord(kDisplacementRmem));
    uint8_t bytes[4 * 4 * 64];
    device.readDevice(kSramInput, bytes, sizeof bytes);
    device.writeDevice(kFileOutput + static_cast<int64_t>(displacement), bytes, sizeof bytes);
  };
}

}  // namespace sched_test
