// Eight threads share one launched Model, each with its own request form and
// layout and its own values, and each checks what comes back.
#include <atomic>
#include <thread>

#include "api/model_access.h"
#include "facade_fixture.h"
#include "model/model_impl.h"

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

}  // namespace
}  // namespace facade_test
