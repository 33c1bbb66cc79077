// Eight threads prepare requests on one model at once, in mixed forms and
// layouts; each checks what it got. The model is only read.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "frontends_fixture.h"
#include "inference/request/sync_request.h"

namespace model_test {
namespace {

using Shape = std::vector<int64_t>;

class RequestThreadsTest : public ModelTest {};

TEST_F(RequestThreadsTest, MixedFormsOnOneModel) {
  Created created = create(write(writer::variantsModel(0x70000)));
  ASSERT_EQ(created.status, StatusCode::OK);
  ModelImpl& model = *created.model;
  PretendLaunched launched(model);  // nothing runs here

  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> failures{0};
  const auto check = [&](bool ok) {
    if (!ok) failures.fetch_add(1);
  };
  nq_test::LogCapture log;  // the refusals log from two threads at once
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<float> floats(2 * 8 * 16 * 3, static_cast<float>(t));
      std::vector<int8_t> bytes(2 * 8 * 16 * 3, static_cast<int8_t>(t));
      for (int round = 0; round < kRounds; ++round) {
        PreparedRequest request;
        switch (t % 4) {
          case 0: {  // arrays, HWC, variant 0
            std::vector<NDArray<float>> outputs;
            const std::vector<NDArray<float>> inputs = {NDArray<float>(floats.data(), {1, 4, 4, 3})};
            check(prepareSyncRequest(model, inputs, MemoryFormat::HWC, 0, outputs, request) == StatusCode::OK);
            check(request.variant == 0 && outputs.size() == 1 && outputs[0].shape() == Shape{1, 4, 4, 3});
            break;
          }
          case 1: {  // arrays, CHW, variant 1 at a height of its own
            std::vector<NDArray<float>> outputs;
            const std::vector<NDArray<float>> inputs = {NDArray<float>(floats.data(), {3, 4, 8})};
            check(prepareSyncRequest(model, inputs, MemoryFormat::CHW, 0, outputs, request) == StatusCode::OK);
            check(request.variant == 1 && outputs.size() == 1 && outputs[0].shape() == Shape{3, 4, 8});
            break;
          }
          case 2: {  // raw int8 to int8, variant 2, batch of two
            std::vector<std::vector<int8_t>> outputs;
            check(prepareSyncRequest(model, std::vector<int8_t*>{bytes.data()}, {{2, 8, 16, 3}}, MemoryFormat::HWC,
                                     0, outputs, request) == StatusCode::OK);
            check(request.variant == 2 && request.batch.batch == 2 && outputs.size() == 1 &&
                  outputs[0].size() == bytes.size());
            break;
          }
          default: {  // raw uint8 refused: no variant takes it
            std::vector<std::vector<float>> outputs;
            check(prepareSyncRequest(model, std::vector<uint8_t*>{reinterpret_cast<uint8_t*>(bytes.data())},
                                     {{4, 5, 3}}, MemoryFormat::HWC, 0, outputs,
                                     request) == StatusCode::Model_ShapeMismatched);
            check(outputs.empty());
            break;
          }
        }
        // The views are over this thread's own memory.
        if (!request.inputs.empty()) {
          const char* first = request.inputs[0].firstElement();
          check(first == reinterpret_cast<const char*>(floats.data()) ||
                first == reinterpret_cast<const char*>(bytes.data()));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(log.errors(), 2u * kRounds);
}

}  // namespace
}  // namespace model_test
