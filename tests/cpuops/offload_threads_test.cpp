// Threads sharing one model with host layers: each request gets its own
// tensors by name and its own results.
#include <thread>

#include "offload_fixture.h"

namespace facade_test {
namespace {

class OffloadThreadsTest : public FacadeTest {};

TEST_F(OffloadThreadsTest, EightThreadsEachGetTheirOwnValues) {
  std::unique_ptr<Model> model = launched(writer::cpuOffloadModel(0x70000));
  ASSERT_NE(model, nullptr);
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  // Each thread writes only its own slot, so the counters need no lock, and join makes every count
  // visible to the final comparison.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied so each thread keeps its own index while the loop moves on; everything else is
    // shared by reference and lives until the joins.
    threads.emplace_back([&, t] {
      // Each thread builds its input from t * 5 and its expected values from that input, so every
      // request is checked against its own image.
      std::vector<float> image = integerInput(t * 5);
      const Expected want = expectedOffload(image);
      for (int round = 0; round < kRounds; ++round) {
        // Starts non-OK so an infer that never sets it counts as a failure.
        StatusCode status = StatusCode::InternalError;
        const std::vector<NDArray<float>> outputs =
            model->infer({NDArray<float>(image.data(), {1, 4, 4, 3})}, status);
        if (status != StatusCode::OK || outputs.size() != 2) {
          ++failures[static_cast<size_t>(t)];
          continue;
        }
        for (size_t i = 0; i < want.probs.size(); ++i) {
          if (std::fabs(outputs[0].data()[i] - want.probs[i]) > 1e-5f) ++failures[static_cast<size_t>(t)];
        }
        for (size_t i = 0; i < want.classes.size(); ++i) {
          if (outputs[1].data()[i] != want.classes[i]) ++failures[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace facade_test
