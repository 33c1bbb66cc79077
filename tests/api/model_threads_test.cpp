// Eight threads share one launched Model, each with its own request form and
// layout and its own values, and each checks what comes back; then eight
// threads run every variant of one model through its handles.
#include <atomic>
#include <chrono>
#include <thread>

#include "api/model_access.h"
#include "facade_fixture.h"
#include "model/model_impl.h"
#include "nq_test/sanitized.h"

namespace facade_test {
namespace {

constexpr int kThreads = 8;
constexpr int kRequests = 20;

// One request of thread `t`; true when every value came back as expected.
bool request(Model& model, int t, int round) {
  const float offset = static_cast<float>(t * 3 + round) * 0.375f;
  std::vector<float> values = ramp(48, offset);
  const std::vector<float*> pointers{values.data()};
  const bool chw = t % 2 == 1;
  const std::vector<int64_t> shape = chw ? std::vector<int64_t>{1, 3, 4, 4} : std::vector<int64_t>{1, 4, 4, 3};
  const std::vector<NDArray<float>> arrays{NDArray<float>(values.data(), shape)};
  StatusCode status = StatusCode::InternalError;
  std::vector<float> got;
  switch (t % 4) {
    case 0:
    case 1: {
      const std::vector<NDArray<float>> outputs = chw ? model.inferCHW(arrays, status) : model.infer(arrays, status);
      if (status != StatusCode::OK || outputs.size() != 1) return false;
      got.assign(outputs[0].data(), outputs[0].data() + outputs[0].size());
      break;
    }
    case 2: {
      std::vector<std::vector<float>> outputs;
      status = chw ? model.inferCHW(pointers, outputs, {shape}) : model.infer(pointers, outputs, {shape});
      if (status != StatusCode::OK || outputs.size() != 1) return false;
      got = outputs[0];
      break;
    }
    default: {
      // int8 data: the values themselves come back.
      std::vector<int8_t> bytes(48);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<int8_t>((i * 7 + t * 13 + round) % 256 - 128);
      const std::vector<int8_t*> raw{bytes.data()};
      const std::vector<std::vector<float>> outputs =
          chw ? model.inferCHWToFloat(raw, status) : model.inferToFloat(raw, status);
      if (status != StatusCode::OK || outputs.size() != 1) return false;
      return outputs[0] == std::vector<float>(bytes.begin(), bytes.end());
    }
  }
  if (got.size() != values.size()) return false;
  for (size_t i = 0; i < values.size(); ++i) {
    if (got[i] != echoed(values[i])) return false;
  }
  return true;
}

TEST_F(FacadeTest, EightThreadsShareOneModel) {
  std::unique_ptr<Model> model = launched(writer::echoModel(0x70000));
  ASSERT_NE(model, nullptr);
  const uint64_t firstId = ModelAccess::impl(*model)->mNextInferId.load();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRequests; ++round) {
        if (!request(*model, t, round)) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each request took exactly one id of the shared counter, so no two shared one.
  EXPECT_EQ(ModelAccess::impl(*model)->mNextInferId.load() - firstId, uint64_t{kThreads * kRequests});
}

class HandleThreadsTest : public SharedCardTest {};

#if NQ_TEST_SANITIZED
constexpr std::chrono::milliseconds kHandleRunTime{500};
#else
constexpr std::chrono::milliseconds kHandleRunTime{2000};
#endif

// The request shape of each variant of the variants preset.
const std::vector<int64_t> kVariantShapes[] = {{1, 4, 4, 3}, {1, 4, 8, 3}, {8, 16, 3}};

// One round on the manual data path of `handle`'s variant: buffers taken,
// filled, run, read back and given back. Empty when any step failed.
std::vector<float> manualRound(Model& model, const ModelVariantHandle& handle, std::vector<float>& values) {
  std::vector<Buffer> inputs = handle.acquireInputBuffer({});
  std::vector<std::vector<Buffer>> outputs = handle.acquireOutputBuffers(1, {});
  std::vector<std::vector<float>> read;
  const bool ran = inputs.size() == 1 && outputs.size() == 1 &&
                   handle.repositionInputs(std::vector<float*>{values.data()}, inputs, {}) == StatusCode::OK &&
                   model.inferBuffer(std::vector<std::vector<Buffer>>{{inputs[0]}}, outputs,
                                     {kVariantShapes[handle.getVariantIdx()]}, 0) == StatusCode::OK &&
                   handle.repositionOutputs(outputs, read, {}) == StatusCode::OK && read.size() == 1;
  const bool released =
      handle.releaseBuffer(inputs) == StatusCode::OK && handle.releaseBuffers(outputs) == StatusCode::OK;
  return ran && released ? read[0] : std::vector<float>{};
}

TEST_F(HandleThreadsTest, EveryVariantThroughItsHandlesFromEightThreads) {
  std::unique_ptr<Model> model = launched(writer::variantsModel(0x70000));
  ASSERT_NE(model, nullptr);
  ModelImpl& impl = *ModelAccess::impl(*model);
  // The program images the launch holds.
  const size_t held = impl.mMemoryPool.buffersInUse();
  // Per thread and variant: its own values and what a serial run makes of them.
  std::vector<std::vector<float>> values[kThreads];
  std::vector<std::vector<float>> expected[kThreads];
  {
    std::vector<std::unique_ptr<ModelVariantHandle>> handles;
    for (int v = 0; v < 3; ++v) {
      StatusCode status = StatusCode::InternalError;
      handles.push_back(model->getModelVariantHandle(v, status));
      ASSERT_EQ(status, StatusCode::OK);
    }
    for (int t = 0; t < kThreads; ++t) {
      for (int v = 0; v < 3; ++v) {
        // Within what every variant's scale keeps unsaturated, different per thread and variant.
        std::vector<float> own(8 * 16 * 3);
        for (size_t i = 0; i < own.size(); ++i) own[i] = static_cast<float>((i * 37 + t * 11 + v * 5) % 253) / 8 - 15;
        values[t].push_back(own);
        expected[t].push_back(manualRound(*model, *handles[static_cast<size_t>(v)], values[t].back()));
        ASSERT_FALSE(expected[t].back().empty()) << t << " " << v;
      }
    }
  }
  std::atomic<int> wrong{0};
  std::atomic<int> rounds{0};
  const auto until = std::chrono::steady_clock::now() + kHandleRunTime;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::unique_ptr<ModelVariantHandle>> handles;
      for (int v = 0; v < 3; ++v) {
        StatusCode status = StatusCode::InternalError;
        handles.push_back(model->getModelVariantHandle(v, status));
      }
      while (std::chrono::steady_clock::now() < until) {
        for (int v = 0; v < 3; ++v) {
          const size_t i = static_cast<size_t>(v);
          if (manualRound(*model, *handles[i], values[t][i]) != expected[t][i]) wrong.fetch_add(1);
          rounds.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0) << "of " << rounds.load();
  EXPECT_GE(rounds.load(), kThreads * 3);
  EXPECT_EQ(impl.mMemoryPool.buffersInUse(), held);
  EXPECT_EQ(impl.mActivationManager.slotsInUse(), 0);
}

}  // namespace
}  // namespace facade_test
