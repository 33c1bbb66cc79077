// Large tensor storage is taken in huge pages where the kernel offers them,
// and is charged to a meter as before: the bytes the tensor holds, no more.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "nq_test/huge_pages.h"
#include "tessar/tensor.h"
#include "tessar/work_meter.h"

namespace {

using namespace vantorel::tessar;
using vantorel::vcommon::kHugePageBytes;
using V = std::vector<int64_t>;

// From the threshold up, made as the library makes storage: by the
// constructor, and by an operator's result.
TEST(TensorStorage, LargeStorageLiesInHintedHugePages) {
  if (!nq_test::hugePagesOffered()) {
    GTEST_SKIP() << "the kernel offers no transparent huge pages (setting never or absent)";
  }
  const struct {
    const char* name;
    V shape;
    DType dtype;
  } cases[] = {
      {"2 MiB of float32", V{1 << 19}, DType::kF32},
      {"3 MiB and a byte of uint8", V{3 << 20 | 1}, DType::kU8},
      {"24 MiB of int64", V{1024, 3, 1024}, DType::kI64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tensor made(c.shape, c.dtype);
    ASSERT_TRUE(made.defined());
    made.fill_(3);
    const Tensor result = made + 1;
    ASSERT_TRUE(result.defined());
    const size_t bytes = static_cast<size_t>(made.numel()) * made.elementSize;
    for (const Tensor* t : std::vector<const Tensor*>{&made, &result}) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(t->data.ptr) % kHugePageBytes, 0u);
      EXPECT_TRUE(nq_test::hintedForHugePages(t->data.ptr, bytes));
    }
    EXPECT_EQ(result.to(DType::kF32).item<float>(), 4.0f);
  }
}

// A meter is charged the bytes asked for, not the whole huge pages behind them.
TEST(TensorStorage, AMeterIsChargedTheTensorsBytes) {
  WorkMeter meter(std::numeric_limits<int64_t>::max(), int64_t{1} << 30);
  {
    const WorkMeter::Scope scope(&meter);
    const Tensor t(V{static_cast<int64_t>(kHugePageBytes) + 4}, DType::kU8);
    ASSERT_TRUE(t.defined());
    EXPECT_EQ(meter.bytesHeld(), static_cast<int64_t>(kHugePageBytes) + 4);
  }
  EXPECT_EQ(meter.bytesHeld(), 0);
}

}  // namespace
