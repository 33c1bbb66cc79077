// Runs whose inputs are packed or constant (a broadcast operand) take typed loops: at every run
// length, from shifted starts and past the streaming size, they write what the element-by-element
// loop writes, and nothing outside the run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tessar/kernel_util.h"
#include "tessar/operator_records.h"

namespace {

using namespace vantorel::tessar;
using internal::RunKernel;

constexpr int64_t kLongestShort = 70;
constexpr uint8_t kUntouched = 0xA5;

// Element values of `dtype` that reach the types' edges: signs, zeros, infinities, NaN and
// denormals for floats, the wrap-around points for integers, 0 and 1 for bool. Long inputs repeat
// their first 257 values.
std::vector<char> inputBytes(DType dtype, int64_t count, std::mt19937& rng) {
  const int64_t size = elementSize(dtype);
  const int64_t drawn = std::min<int64_t>(count, 257);
  std::vector<char> out(static_cast<size_t>(count * size));
  std::uniform_real_distribution<double> normal(-60.0, 60.0);
  for (int64_t i = 0; i < drawn; ++i) {
    char* p = out.data() + i * size;
    if (dtype == DType::kBool) {
      *p = static_cast<char>(rng() % 2);
    } else if (dtype == DType::kF32 || dtype == DType::kF64) {
      const double specials[] = {0.0, -0.0, INFINITY, -INFINITY, NAN, 4.9e-324, 1e-40, 3.0, -2.5};
      const double v = rng() % 4 == 0 ? specials[rng() % std::size(specials)] : normal(rng);
      if (dtype == DType::kF32) {
        internal::store<float>(p, static_cast<float>(v));
      } else {
        internal::store<double>(p, v);
      }
    } else {
      for (int64_t b = 0; b < size; ++b) p[b] = static_cast<char>(rng());
    }
  }
  for (int64_t i = drawn; i < count; ++i) std::memcpy(out.data() + i * size, out.data() + (i % drawn) * size, size);
  return out;
}

bool sameElement(DType outType, const char* a, const char* b) {
  if (outType == DType::kF32) {
    const float x = internal::load<float>(a), y = internal::load<float>(b);
    if (std::isnan(x) && std::isnan(y)) return true;
  } else if (outType == DType::kF64) {
    const double x = internal::load<double>(a), y = internal::load<double>(b);
    if (std::isnan(x) && std::isnan(y)) return true;
  }
  return std::memcmp(a, b, static_cast<size_t>(elementSize(outType))) == 0;
}

// One kernel with its operand types: result first, then each input.
struct KernelCase {
  std::string name;
  RunKernel kernel;
  DType outType;
  std::vector<DType> inTypes;
};

// Runs `c` over `count` positions with each input packed or constant (bit j - 1 of `constants`
// set: input j constant), the result `shift` bytes into its buffer. The reference is the same
// kernel with the result at twice its element size apart, which takes the element-by-element loop.
// Input values of every element type, drawn once; runs read them from varying positions.
struct InputPool {
  static constexpr int64_t kDrawn = 256;
  std::vector<char> bytes[kNumDTypes];
  int64_t count;
  InputPool(int64_t n, unsigned seed) : count(n) {
    std::mt19937 rng(seed);
    for (int d = 0; d < kNumDTypes; ++d) bytes[d] = inputBytes(static_cast<DType>(d), count + kDrawn, rng);
  }
  char* at(DType t, int64_t position) { return bytes[static_cast<int>(t)].data() + position % kDrawn * elementSize(t); }
};

void checkRun(const KernelCase& c, unsigned constants, int64_t count, int64_t shift, InputPool& pool) {
  const int64_t outSize = elementSize(c.outType);
  const int nops = static_cast<int>(c.inTypes.size()) + 1;
  char* ptrs[internal::kMaxOperands];
  int64_t steps[internal::kMaxOperands], referenceSteps[internal::kMaxOperands];
  for (int j = 1; j < nops; ++j) {
    const DType t = c.inTypes[j - 1];
    ptrs[j] = pool.at(t, count * 7 + shift * 3 + j * 31 + constants);
    steps[j] = referenceSteps[j] = (constants >> (j - 1)) & 1 ? 0 : elementSize(t);
  }
  std::vector<char> out(static_cast<size_t>(count * outSize + shift + 16), static_cast<char>(kUntouched));
  std::vector<char> reference(static_cast<size_t>(std::max<int64_t>(count, 1) * 2 * outSize));
  ptrs[0] = out.data() + shift;
  steps[0] = outSize;
  c.kernel(ptrs, steps, count, nullptr);
  ptrs[0] = reference.data();
  referenceSteps[0] = 2 * outSize;
  c.kernel(ptrs, referenceSteps, count, nullptr);
  const std::string where = c.name + " constants " + std::to_string(constants) + " count " + std::to_string(count) +
                            " shift " + std::to_string(shift);
  for (int64_t b = 0; b < static_cast<int64_t>(out.size()); ++b) {
    if (b < shift || b >= shift + count * outSize) {
      ASSERT_EQ(static_cast<uint8_t>(out[b]), kUntouched) << where << ": wrote byte " << b << " outside the run";
    }
  }
  for (int64_t i = 0; i < count; ++i) {
    ASSERT_TRUE(sameElement(c.outType, out.data() + shift + i * outSize, reference.data() + 2 * i * outSize))
        << where << ": position " << i;
  }
}

const records::Id kBoolResults[] = {records::kLess,         records::kLessEqual, records::kGreater,
                                    records::kGreaterEqual, records::kEqual,     records::kNotEqual,
                                    records::kLogicalAnd,   records::kLogicalOr, records::kLogicalXor};
const records::Id kFloatResults[] = {records::kErf,  records::kExp,        records::kLog,    records::kSqrt,
                                     records::kTanh, records::kReciprocal, records::kSigmoid};

DType floatOf(DType d) { return d == DType::kF64 ? DType::kF64 : DType::kF32; }

bool listed(const records::Id* ids, size_t n, int id) { return std::find(ids, ids + n, id) != ids + n; }

// Every entry of every binary and unary record.
std::vector<KernelCase> operatorCases() {
  std::vector<KernelCase> out;
  for (int id = records::kAbs; id <= records::kNotEqual; ++id) {
    const OperatorRecord& rec = record(static_cast<records::Id>(id));
    const bool binary = id >= records::kBitwiseAnd;
    for (int d = 0; d < kNumDTypes; ++d) {
      const DType dtype = static_cast<DType>(d);
      const RunKernel kernel = rec.runKernel(dtype);
      if (kernel == nullptr) continue;
      DType outType = dtype;
      if (listed(kBoolResults, std::size(kBoolResults), id) || id == records::kLogicalNot) outType = DType::kBool;
      if (listed(kFloatResults, std::size(kFloatResults), id)) outType = floatOf(dtype);
      std::vector<DType> in = binary ? std::vector<DType>{dtype, dtype} : std::vector<DType>{dtype};
      out.push_back({std::string(rec.name) + " " + dtypeName(dtype), kernel, outType, in});
    }
  }
  return out;
}

// Copies and conversions between every pair of element types.
std::vector<KernelCase> movingCases() {
  std::vector<KernelCase> out;
  for (int s = 0; s < kNumDTypes; ++s) {
    for (int d = 0; d < kNumDTypes; ++d) {
      const DType src = static_cast<DType>(s), dst = static_cast<DType>(d);
      const RunKernel kernel = s == d ? internal::copyRunKernel(src) : internal::convertRunKernel(src, dst);
      out.push_back({std::string("move ") + dtypeName(src) + " to " + dtypeName(dst), kernel, dst, {src}});
    }
  }
  return out;
}

void checkEveryShortRun(const std::vector<KernelCase>& cases, unsigned seed) {
  InputPool pool(kLongestShort, seed);
  for (const KernelCase& c : cases) {
    const unsigned combinations = 1u << c.inTypes.size();
    for (unsigned constants = 0; constants < combinations; ++constants) {
      for (int64_t count = 0; count <= kLongestShort; ++count) {
        for (int64_t shift : {0, 1}) {
          checkRun(c, constants, count, shift, pool);
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(TessarRunInputs, OperatorsAtEveryShortRunLength) { checkEveryShortRun(operatorCases(), 1); }

TEST(TessarRunInputs, CopiesAndConversionsAtEveryShortRunLength) { checkEveryShortRun(movingCases(), 2); }

TEST(TessarRunInputs, StreamedRunsWithConstantInputs) {
  // Runs of at least 1 MiB of results, which the operators stream (copies and conversions do not),
  // from an aligned start and from one element in, with a tail: results of 1, 4 and 8 bytes, fills
  // and lanes.
  InputPool pool(internal::kStreamBytes + 64, 3);
  const std::vector<KernelCase> all = operatorCases();
  const std::vector<KernelCase> moving = movingCases();
  const char* names[] = {"+ float32", "< int32", "exp float32"};
  std::vector<KernelCase> picked;
  for (const char* name : names) {
    for (const KernelCase& c : all) {
      if (c.name == name) picked.push_back(c);
    }
  }
  ASSERT_EQ(picked.size(), std::size(names));
  picked.push_back(moving[static_cast<int>(DType::kF32) * kNumDTypes + static_cast<int>(DType::kF32)]);
  picked.push_back(moving[static_cast<int>(DType::kU8) * kNumDTypes + static_cast<int>(DType::kF64)]);
  for (const KernelCase& c : picked) {
    const int64_t outSize = elementSize(c.outType);
    const int64_t count = internal::kStreamBytes / outSize + 37;
    const unsigned combinations = 1u << c.inTypes.size();
    for (unsigned constants = 1; constants < combinations; ++constants) {
      for (int64_t shift : {int64_t{0}, outSize}) {
        checkRun(c, constants, count, shift, pool);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(TessarRunInputs, ConstantInputInsideTheResultKeepsElementOrder) {
  // The run's first result overwrites the constant that later positions read: they read the new value.
  std::vector<float> buffer = {1.0f, 0.0f, 0.0f, 0.0f};
  const float two = 2.0f;
  char* ptrs[3] = {reinterpret_cast<char*>(buffer.data()), reinterpret_cast<char*>(buffer.data()),
                   const_cast<char*>(reinterpret_cast<const char*>(&two))};
  const int64_t steps[3] = {4, 0, 0};
  record(records::kAdd).runKernel(DType::kF32)(ptrs, steps, 4, nullptr);
  EXPECT_EQ(buffer, (std::vector<float>{3.0f, 5.0f, 5.0f, 5.0f}));
}

}  // namespace
