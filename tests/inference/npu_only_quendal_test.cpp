// The quendal family: activation slots from the slot thread, inputs
// pre-uploaded, and the mapped road of quendal-rb, where tensors are
// converted straight into and out of the device's mapped window.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "npu_only_fixture.h"

namespace sched_test {
namespace {

using Op = nq_test::RecordingDriver::Op;

writer::MulticoreOptions quendal(uint32_t kind = 0) {
  writer::MulticoreOptions options;
  options.quendalRb = true;
  options.bundleKind = kind;
  return options;
}

TEST(NpuOnlyQuendal, MappedRoadAndOrdinaryRoadAreExact) {
  for (const uint32_t kind : {0u, 1u}) {
    SCOPED_TRACE(kind);
    LaunchedModel fixture(quendal(kind), ModelConfig(), DeviceKind::QuendalRb);
    ASSERT_EQ(fixture.status, StatusCode::OK);
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (uint32_t t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        for (uint32_t i = 0; i < 10; ++i) {
          const int batch = static_cast<int>((t + i) % 3) + 1;
          const Request request = infer(fixture.model(), batch, t * 10 + i);
          const std::vector<int> constants = coreConstants(request, false);
          if (request.status != StatusCode::OK || constants != std::vector<int>(static_cast<size_t>(batch), 1)) {
            ++failures;
          }
        }
      });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(failures, 0);
    // Kind 0 takes the mapped road, kind 1 the ordinary one.
    EXPECT_EQ(fixture.device().log()->count(Op::Map) > 0, kind == 0);
    fixture.expectClean();
  }
}

}  // namespace
}  // namespace sched_test
