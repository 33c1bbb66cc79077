// Operator records, long float32 sums, transcendental bits and the matmul variants.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tessar/free_functions.h"
#include "tessar/functional.h"
#include "tessar/matmul.h"
#include "tessar/operator_records.h"
#include "tessar/stream_arith.h"
#include "tessar/tensor.h"
#include "tessar_test_util.h"

namespace {

using namespace vantorel::tessar;
using tessar_test::make;
using tessar_test::values;
using V = std::vector<int64_t>;

// ---------------------------------------------------------------------------------------------
// Records

TEST(TessarRecords, NamesAndEmptyEntriesInTableOrder) {
  // Kernel entries in DType order (uint8 ... float64, bool): A all eight, B all but bool,
  // I the integers, F the floats.
  const std::string A = "11111111", B = "11111110", I = "11111000", F = "00000110";
  // One row per record, in the order of kOperatorRecords. Each string has one character per DType
  // code, so the last character is bool. For example, abs uses B, so it has no bool kernel. "sum"
  // appears twice: the B row is the reduction, and the A row is the running sum that borrows the
  // "+" kernels.
  const std::pair<const char*, std::string> expected[] = {
      {"abs", B},         {"bitwise_not", I}, {"erf", A},        {"exp", A},       {"hardswish", F}, {"log", A},
      {"logical_not", A}, {"negate", B},      {"reciprocal", A}, {"sigmoid", A},   {"sqrt", A},      {"square", B},
      {"tanh", A},        {"bitwise_and", I}, {"clamp_max", B},  {"clamp_min", B}, {"fmod", A},      {"logical_and", A},
      {"logical_or", A},  {"logical_xor", A}, {"maximum", A},    {"pow", B},       {"remainder", A}, {"+", A},
      {"-", B},           {"*", A},           {"/", A},          {"<", A},         {"<=", A},        {">", A},
      {">=", A},          {"==", A},          {"!=", A},         {"argmax", B},    {"argmin", B},    {"max", A},
      {"min", A},         {"sum", B},         {"prod", B},       {"sum", A},       {"ones", A},      {"zeros", A},
  };
  // A record added without a row here fails to compile, instead of going unchecked.
  static_assert(std::size(expected) == records::kCount);
  for (int i = 0; i < records::kCount; ++i) {
    const OperatorRecord& rec = kOperatorRecords[i];
    std::string pattern;
    // The pattern is built by asking hasKernel for each code from 0 to kNumDTypes-1, so the i-th
    // character of the string corresponds to DType code i.
    for (int d = 0; d < kNumDTypes; ++d) pattern += rec.hasKernel(static_cast<DType>(d)) ? '1' : '0';
    EXPECT_STREQ(rec.name, expected[i].first) << i;
    EXPECT_EQ(pattern, expected[i].second) << rec.name;
    // kUndefined must report no kernel in any record.
    EXPECT_FALSE(rec.hasKernel(DType::kUndefined)) << rec.name;
  }
  // The running sum holds the kernels of "+"; the reductions hold rows kernels.
  for (int d = 0; d < kNumDTypes; ++d) {
    // The function pointers are compared, so the running sum must use the very kernels of "+" for
    // each dtype.
    EXPECT_EQ(record(records::kRunningSum).runKernel(static_cast<DType>(d)),
              record(records::kAdd).runKernel(static_cast<DType>(d)));
  }
  // The reduction has no element-run kernel for float32, only a rows kernel.
  EXPECT_EQ(record(records::kSum).runKernel(DType::kF32), nullptr);
  EXPECT_NE(record(records::kSum).rowsKernel(DType::kF32), nullptr);
}

TEST(TessarRecords, UnreachableEntriesStayDefined) {
  // "/", fmod, remainder and reciprocal on integers: no method selects them; they compute in
  // float64 and store by the conversion rules, division by zero included.
  const Tensor a = make<int32_t>({4}, DType::kI32, {7, -7, 1, INT32_MIN});
  // Each column is one case, traced in float64: 7/2 = 3.5 stores 3, -7/2 stores -3, 1/0 is
  // infinite, and INT32_MIN/-1 = 2147483648 does not fit, so both of the last two store INT32_MIN.
  const Tensor b = make<int32_t>({4}, DType::kI32, {2, 2, 0, -1});
  EXPECT_EQ(values<int32_t>(a.binaryOp(record(records::kDiv), b, std::nullopt, false)),
            (std::vector<int32_t>{3, -3, INT32_MIN, INT32_MIN}));
  // fmod keeps the dividend's sign: fmod(-7, 2) = -1. fmod(1, 0) is NaN and stores INT32_MIN.
  // fmod(INT32_MIN, -1) is -0 and stores 0.
  EXPECT_EQ(values<int32_t>(a.binaryOp(record(records::kFmod), b, std::nullopt, false)),
            (std::vector<int32_t>{1, -1, INT32_MIN, 0}));
  // remainder takes the divisor's sign, so -7 and 2 give 1 where fmod gave -1. The zero divisor
  // and the INT32_MIN row behave as they do for fmod.
  EXPECT_EQ(values<int32_t>(a.binaryOp(record(records::kRemainder), b, std::nullopt, false)),
            (std::vector<int32_t>{1, 1, INT32_MIN, 0}));
  // Reciprocal of int32 input with a float32 output: 1/4 = 0.25, and 1/0 is positive infinity, not
  // a refusal.
  EXPECT_EQ(
      values<float>(make<int32_t>({2}, DType::kI32, {4, 0}).unaryOp(record(records::kReciprocal), DType::kF32, false)),
      (std::vector<float>{0.25f, std::numeric_limits<float>::infinity()}));
  // NaN compares unequal to itself, so != gives 1 for the NaN element and 0 for 1.0. The bool
  // result is read back as bytes.
  const Tensor withNan = make<float>({2}, DType::kF32, {1.0f, std::numeric_limits<float>::quiet_NaN()});
  const Tensor ne = withNan.binaryOp(record(records::kNotEqual), withNan, std::nullopt, true);
  EXPECT_EQ(values<uint8_t>(ne), (std::vector<uint8_t>{0, 1}));
}

TEST(TessarRecords, LargeRunsStreamTheSameResults) {
  // Runs of at least 1 MiB of results are streamed past the caches: from any start alignment,
  // with head and tail elements, they hold what the element-by-element path gives.
  const int64_t n = (int64_t{1} << 20) / 4 + 37;
  // Eight spare elements per buffer leave room for the destination shifts of up to 12 bytes and
  // the 4-byte offset of the first source.
  std::vector<char> a((n + 8) * 4), b((n + 8) * 4), d((n + 8) * 4);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-100.0f, 100.0f);
  for (int64_t i = 0; i < n + 8; ++i) {
    const float x = u(rng), y = u(rng);
    std::memcpy(a.data() + i * 4, &x, 4);
    std::memcpy(b.data() + i * 4, &y, 4);
  }
  const internal::RunKernel add = record(records::kAdd).runKernel(DType::kF32);
  const internal::RunKernel exp = record(records::kExp).runKernel(DType::kF32);
  // Shifts 0, 4, 8 and 12 move the destination through every 4-byte position within 16 bytes.
  // Shift 2 leaves it off even float alignment. Source a is read from +4, so its alignment differs
  // from that of b.
  for (int64_t shift : {0, 4, 8, 12, 2}) {
    // Pointer order is destination, then operands. Each step of 4 bytes makes every run
    // contiguous.
    char* const binaryPtrs[3] = {d.data() + shift, a.data() + 4, b.data()};
    const int64_t binarySteps[3] = {4, 4, 4};
    add(binaryPtrs, binarySteps, n, nullptr);
    // Sampling every 997th element keeps the check cheap over about 262 thousand results. The last
    // element is checked separately below, to cover the tail.
    for (int64_t i = 0; i < n; i += 997) {
      float x, y, z;
      std::memcpy(&x, a.data() + 4 + i * 4, 4);
      std::memcpy(&y, b.data() + i * 4, 4);
      std::memcpy(&z, d.data() + shift + i * 4, 4);
      ASSERT_EQ(z, x + y) << shift << " " << i;
    }
    float last, x, y;
    std::memcpy(&last, d.data() + shift + (n - 1) * 4, 4);
    std::memcpy(&x, a.data() + 4 + (n - 1) * 4, 4);
    std::memcpy(&y, b.data() + (n - 1) * 4, 4);
    EXPECT_EQ(last, x + y) << shift;
    // Exp reads a from offset 0, unlike the add above, so the unary run starts with a different
    // source alignment.
    char* const unaryPtrs[2] = {d.data() + shift, a.data()};
    const int64_t unarySteps[2] = {4, 4};
    exp(unaryPtrs, unarySteps, n, nullptr);
    // Elements 0 to 3 fall in any unaligned head, n / 2 in the streamed body, and the last two in
    // the tail.
    for (int64_t i : {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{3}, n / 2, n - 2, n - 1}) {
      float z;
      std::memcpy(&x, a.data() + i * 4, 4);
      std::memcpy(&z, d.data() + shift + i * 4, 4);
      ASSERT_EQ(z, ::expf(x)) << shift << " " << i;
    }
  }
}

// Every streamed-arithmetic variant the processor runs gives the IEEE result of each operation,
// from any start alignment and at every tail length.
template <typename T>
void checkStreamArith(const internal::StreamArithVariant& variant, std::mt19937& rng) {
  // Each variant holds one table of kernels per element width, indexed by operation code.
  const internal::StreamArithKernel* kernels = sizeof(T) == 4 ? variant.float32 : variant.float64;
  std::uniform_real_distribution<double> u(-50.0, 50.0);
  // Signed zeros, an infinity, NaN and the smallest subnormal exercise the IEEE cases that fast
  // paths tend to alter.
  const T specials[] = {T(0), -T(0), std::numeric_limits<T>::infinity(), std::numeric_limits<T>::quiet_NaN(),
                        std::numeric_limits<T>::denorm_min()};
  constexpr int64_t kMax = 80;
  std::vector<T> a(kMax), b(kMax);
  for (int64_t i = 0; i < kMax; ++i) {
    // Indices with i % 11 == 3 take a special: i = 3 takes specials[3], which is NaN, and i = 14
    // takes specials[4], the subnormal.
    a[i] = i % 11 == 3 ? specials[i % 5] : static_cast<T>(u(rng));
    // For b, i = 5 takes specials[0], which is +0, so division by zero is covered too.
    b[i] = i % 13 == 5 ? specials[i % 5] : static_cast<T>(u(rng));
  }
  for (int op = 0; op < internal::kNumStreamArith; ++op) {
    for (int64_t count = 0; count <= 40; ++count) {
      for (int64_t shift = 0; shift < 8; ++shift) {
        for (bool scalarB : {false, true}) {
          // Every slot starts at 7. Room for a shift of up to 7 plus 40 results keeps every store
          // inside the vector.
          std::vector<T> out(kMax + 8, T(7));
          // With scalarB the kernel must use b[0] for every element, as the expected values below
          // assume.
          kernels[op](reinterpret_cast<char*>(out.data() + shift), reinterpret_cast<const char*>(a.data()),
                      reinterpret_cast<const char*>(b.data()), count, scalarB);
          for (int64_t i = 0; i < kMax + 8; ++i) {
            // Slots before shift and at or past shift + count must still hold 7, so count 0 must
            // write nothing at all.
            if (i < shift || i >= shift + count) {
              ASSERT_EQ(out[i], T(7)) << variant.name << " wrote outside at " << i;
              continue;
            }
            const T x = a[i - shift], y = scalarB ? b[0] : b[i - shift];
            // Every operation code other than add, subtract and multiply is checked as division.
            const T want = op == internal::kStreamAdd   ? x + y
                           : op == internal::kStreamSub ? x - y
                           : op == internal::kStreamMul ? x * y
                                                        : x / y;
            // NaN results match as a class, since their payloads may differ. Everything else must
            // match bit for bit, so +0 and -0 are told apart.
            const bool same = (std::isnan(want) && std::isnan(out[i])) || std::memcmp(&want, &out[i], sizeof(T)) == 0;
            ASSERT_TRUE(same) << variant.name << " op " << op << " count " << count << " shift " << shift << " at " << i
                              << ": " << out[i] << " vs " << want;
          }
        }
      }
    }
  }
}

// The parameter is an index into kStreamArithVariants.
class TessarStreamArithVariant : public ::testing::TestWithParam<int> {};

TEST_P(TessarStreamArithVariant, IeeeResultsAtEveryTailAndAlignment) {
  const internal::StreamArithVariant& variant = internal::kStreamArithVariants[GetParam()];
  // A variant that needs instructions this processor lacks is skipped, not run.
  if (!variant.supported()) GTEST_SKIP() << variant.name << " is not supported by this processor";
  // Seeding by index gives each variant its own reproducible data.
  std::mt19937 rng(GetParam());
  checkStreamArith<float>(variant, rng);
  checkStreamArith<double>(variant, rng);
}

// The range covers every variant, and the test names are the variants' names.
INSTANTIATE_TEST_SUITE_P(Variants, TessarStreamArithVariant, ::testing::Range(0, internal::kNumStreamArithVariants),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(internal::kStreamArithVariants[info.param].name);
                         });

TEST(TessarStreamArith, DispatchPicksTheBestSupportedVariant) {
  // __builtin_cpu_supports is the GCC and Clang query of the running processor.
  EXPECT_STREQ(internal::selectedStreamArithVariant().name, __builtin_cpu_supports("avx2") ? "avx2" : "sse2");
}

// ---------------------------------------------------------------------------------------------
// Softmax: the fused pass gives the composition's bits

template <typename T>
void expectSoftmaxBits(const Tensor& x, int64_t dim) {
  // The reference keeps the reduced dimension, so m and the sum broadcast back over x.
  const auto [m, positions] = x.max(dim, true);
  const Tensor e = (x - m).exp();
  const Tensor want = e / e.sum(dim, true);
  const Tensor got = vantorel::tessar::nn::functional::softmax(x, dim);
  ASSERT_EQ(got.shape, want.shape);
  const std::vector<T> g = values<T>(got), w = values<T>(want);
  for (size_t i = 0; i < g.size(); ++i) {
    // NaN matches NaN whatever its payload; every other value must match bit for bit.
    const bool same = (std::isnan(g[i]) && std::isnan(w[i])) || std::memcmp(&g[i], &w[i], sizeof(T)) == 0;
    ASSERT_TRUE(same) << formatShape(x.shape) << " dim " << dim << " at " << i << ": " << g[i] << " vs " << w[i];
  }
}

TEST(TessarSoftmax, FusedPassEqualsTheComposition) {
  std::mt19937 rng(5);
  std::normal_distribution<double> normal(0.0, 8.0);
  // The infinity and NaN reach rows through both the maximum and the sum.
  const double specials[] = {
      0.0, -0.0, 1e30, -1e30, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  // The shapes cover a rank-1 single element, a rank-3 tensor and a wide 70 × 1000 case.
  for (const V& shape : {V{3, 7}, V{70, 1000}, V{130, 3}, V{4, 6, 5}, V{1}, V{9, 33}}) {
    int64_t count = 1;
    for (int64_t e : shape) count *= e;
    std::vector<float> f(static_cast<size_t>(count));
    std::vector<double> d(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
      // Every 53rd element, starting at index 7, takes a special in turn: index 7 gets 0.0, and
      // index 60 gets -0.0.
      const double v = i % 53 == 7 ? specials[(i / 53) % 6] : normal(rng);
      f[static_cast<size_t>(i)] = static_cast<float>(v);
      d[static_cast<size_t>(i)] = v;
    }
    // Zero rows of mixed signs: the maximum's sign cannot show.
    if (count >= 7) {
      // Even indices get +0 and odd ones get -0, so the first seven elements hold both signs.
      for (int i = 0; i < 7; ++i) f[static_cast<size_t>(i)] = d[static_cast<size_t>(i)] = (i % 2 ? -0.0 : 0.0);
    }
    const Tensor tf = make<float>(shape, DType::kF32, f), td = make<double>(shape, DType::kF64, d);
    // dim runs from -rank to rank - 1, so negative dimensions are checked as well: for {4, 6, 5},
    // dims -3 to 2.
    for (int64_t dim = -static_cast<int64_t>(shape.size()); dim < static_cast<int64_t>(shape.size()); ++dim) {
      expectSoftmaxBits<float>(tf, dim);
      expectSoftmaxBits<double>(td, dim);
    }
  }
  // Along an extent-0 dimension there is nothing to normalise, for every type.
  for (DType t : {DType::kF32, DType::kI32}) {
    for (int64_t dim : {0, 1}) {
      // The result is float32 even for int32 input.
      const Tensor r = vantorel::tessar::nn::functional::softmax(Tensor(V{2, 0}, t), dim);
      EXPECT_EQ(r.shape, V({2, 0}));
      EXPECT_EQ(r.dtype, DType::kF32);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Long float32 sums: past 2^24 equal elements a sum added element by element stops growing.
// Broadcast views repeat a few stored elements, so that the long sums need little memory.

struct LongSum {
  // Shown by SCOPED_TRACE when a row fails.
  const char* name;
  // Ones of the stored shape, of which the first `kept` of the last dimension (all: 0) are seen
  // over `shape`.
  V stored;
  int64_t kept;
  V shape;
  // The reduction applied to the broadcast view.
  Tensor (*reduce)(const Tensor&);
  // Expected values in result order.
  std::vector<float> want;
};

Tensor whole(const Tensor& x) { return x.sum(); }
Tensor wholeMean(const Tensor& x) { return x.mean(); }
// -1 is the last dimension, and false drops it from the result.
Tensor rowSums(const Tensor& x) { return x.sum(-1, false); }
Tensor columnSums(const Tensor& x) { return x.sum(0, false); }
Tensor columnMeans(const Tensor& x) { return x.mean(0, false); }

TEST(TessarLongSums, EqualElementsPastTwoToThe24) {
  // kLong = 2^24 + 2^22 = 20971520, a multiple of 2^22 and so exact in float32. A plain float32
  // running sum of ones would stop at 16777216.
  constexpr int64_t kLong = (int64_t{1} << 24) + (int64_t{1} << 22);
  constexpr float kSum = static_cast<float>(kLong);
  // The views that keep half of each stored row have inner dimensions that are no single run.
  const std::vector<LongSum> rows = {
      {"mean of 2^25 stored ones", {int64_t{1} << 25}, 0, {int64_t{1} << 25}, wholeMean, {1.0f}},
      {"sum of 2^27 repeated ones", {1}, 0, {int64_t{1} << 27}, whole, {134217728.0f}},
      {"rows of stored ones, four at a time", {1, kLong}, 0, {4, kLong}, rowSums, std::vector<float>(4, kSum)},
      {"rows of repeated ones", {1, 1}, 0, {2, kLong}, rowSums, std::vector<float>(2, kSum)},
      {"columns of repeated ones", {1, 2}, 0, {kLong, 2}, columnSums, std::vector<float>(2, kSum)},
      {"mean of columns of a view", {1, 2, 4}, 2, {kLong, 2, 2}, columnMeans, std::vector<float>(4, 1.0f)},
      {"sum of a view", {1, 2, 128}, 64, {kLong / 32, 2, 64}, whole, {4.0f * kSum}},
  };
  // In "sum of a view", {1, 2, 128} keeps 64 columns and expands to {kLong/32, 2, 64}. That is
  // kLong/32 × 128 = 4 × kLong ones, hence 4 × kSum.
  for (const LongSum& row : rows) {
    SCOPED_TRACE(row.name);
    Tensor stored = full(row.stored, 1.0f);
    // slice(-1, 0, kept) keeps the first `kept` entries of the last dimension, so the view's rows
    // are not contiguous in memory.
    if (row.kept > 0) stored = stored.slice(-1, 0, row.kept);
    const Tensor result = row.reduce(stored.expand(row.shape));
    ASSERT_EQ(result.dtype, DType::kF32);
    EXPECT_EQ(values<float>(result), row.want);
  }
}

// ---------------------------------------------------------------------------------------------
// Transcendentals: the bits of the C library function

template <typename T>
std::vector<T> sample(uint32_t seed) {
  std::vector<T> v;
  const T inf = std::numeric_limits<T>::infinity();
  const T nan = std::numeric_limits<T>::quiet_NaN();
  // Fixed values first: signed zeros, the type's extremes, subnormals, infinities, NaN and small
  // integers. The random values follow.
  for (T e : {T(0),
              -T(0),
              T(1),
              T(-1),
              T(0.5),
              T(-0.5),
              T(88.7),
              T(89),
              T(-103.9),
              T(-104),
              T(709.8),
              T(-745.2),
              T(1e-30),
              T(-1e-30),
              std::numeric_limits<T>::denorm_min(),
              std::numeric_limits<T>::max(),
              std::numeric_limits<T>::lowest(),
              std::numeric_limits<T>::min(),
              inf,
              -inf,
              nan,
              T(3),
              T(-3),
              T(100)}) {
    v.push_back(e);
  }
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 30.0);
  // A standard deviation of 30 puts many values where exp overflows or underflows.
  for (int i = 0; i < 2000; ++i) v.push_back(static_cast<T>(normal(rng)));
  for (int i = 0; i < 1000; ++i) {
    // Arbitrary bit patterns: every exponent, NaN payloads included.
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    // For float32 the 64-bit draw is truncated to 32 bits before its bits are copied.
    const Bits bits = static_cast<Bits>(rng());
    T x;
    std::memcpy(&x, &bits, sizeof x);
    v.push_back(x);
  }
  return v;
}

template <typename T>
void expectSameBits(const Tensor& got, const std::vector<T>& want, const char* what) {
  ASSERT_EQ(got.dtype, sizeof(T) == 4 ? DType::kF32 : DType::kF64) << what;
  const std::vector<T> g = values<T>(got);
  ASSERT_EQ(g.size(), want.size()) << what;
  for (size_t i = 0; i < g.size(); ++i) {
    // Unlike the other checks in this file, NaN payloads must match here too.
    EXPECT_EQ(std::memcmp(&g[i], &want[i], sizeof(T)), 0) << what << " at " << i << ": " << g[i] << " vs " << want[i];
  }
}

TEST(TessarTranscendentals, Float32BitsOfTheCLibrary) {
  const std::vector<float> x = sample<float>(1);
  const Tensor t = make<float>({static_cast<int64_t>(x.size())}, DType::kF32, x);
  // Applies the C library function element by element, giving the expected bits.
  auto map = [&](float (*f)(float)) {
    std::vector<float> out;
    for (float v : x) out.push_back(f(v));
    return out;
  };
  expectSameBits(t.exp(), map([](float v) { return ::expf(v); }), "expf");
  expectSameBits(t.log(), map([](float v) { return ::logf(v); }), "logf");
  expectSameBits(t.erf(), map([](float v) { return ::erff(v); }), "erff");
  expectSameBits(t.tanh(), map([](float v) { return ::tanhf(v); }), "tanhf");
  expectSameBits(t.sqrt(), map([](float v) { return ::sqrtf(v); }), "sqrtf");
  // The reference formula fixes the order of operations that the tensor's sigmoid must reproduce.
  expectSameBits(t.sigmoid(), map([](float v) { return 1.0f / (::expf(-v) + 1.0f); }), "sigmoid");
  // The one-element exponent tensor broadcasts over all 3024 samples.
  expectSameBits(t.pow(Tensor(V{1}, DType::kF32).fill_(1.5)), map([](float v) { return ::powf(v, 1.5f); }), "powf");
  expectSameBits(t.fmod(Tensor(V{1}, DType::kF32).fill_(-2.5)), map([](float v) { return ::fmodf(v, -2.5f); }),
                 "fmodf");
}

TEST(TessarTranscendentals, Float64BitsOfTheCLibrary) {
  const std::vector<double> x = sample<double>(2);
  const Tensor t = make<double>({static_cast<int64_t>(x.size())}, DType::kF64, x);
  auto map = [&](double (*f)(double)) {
    std::vector<double> out;
    for (double v : x) out.push_back(f(v));
    return out;
  };
  expectSameBits(t.exp(), map([](double v) { return ::exp(v); }), "exp");
  expectSameBits(t.log(), map([](double v) { return ::log(v); }), "log");
  expectSameBits(t.erf(), map([](double v) { return ::erf(v); }), "erf");
  expectSameBits(t.tanh(), map([](double v) { return ::tanh(v); }), "tanh");
  expectSameBits(t.sqrt(), map([](double v) { return ::sqrt(v); }), "sqrt");
  expectSameBits(t.sigmoid(), map([](double v) { return 1.0 / (::exp(-v) + 1.0); }), "sigmoid");
  // A rank-0 float64 exponent is broadcast in the same way.
  expectSameBits(t.pow(Tensor(0.75, DType::kF64)), map([](double v) { return ::pow(v, 0.75); }), "pow");
}

TEST(TessarTranscendentals, IntegersGoThroughFloat32) {
  // 16777217 is 2^24 + 1, which float32 cannot hold, so its expf is that of 16777216. INT64_MAX
  // becomes 2^63.
  const std::vector<int64_t> x = {0, 1, -1, 7, 16777217, -16777217, INT64_MAX, INT64_MIN, 123456789012345};
  const Tensor t = tensor(x);
  std::vector<float> want;
  for (int64_t v : x) want.push_back(::expf(static_cast<float>(v)));
  // expectSameBits also requires the result dtype to be float32.
  expectSameBits(t.exp(), want, "expf of int64");
  want.clear();
  for (int64_t v : x) want.push_back(::logf(static_cast<float>(v)));
  expectSameBits(t.log(), want, "logf of int64");
}

// ---------------------------------------------------------------------------------------------
// Matmul variants: every variant the processor runs gives the reference's bits

struct Buffers {
  // Each buffer is filled with one leading byte before the data.
  std::vector<char> lhs, rhs, out;
  // One byte in, so that no element is naturally aligned.
  template <typename T>
  T* at(std::vector<char>& b) {
    return reinterpret_cast<T*>(b.data() + 1);
  }
};

template <typename T>
void fill(std::vector<char>& b, int64_t n, std::mt19937& rng) {
  // n elements plus the leading byte.
  b.assign(static_cast<size_t>(n) * sizeof(T) + 1, 0);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  for (int64_t i = 0; i < n; ++i) {
    T v = static_cast<T>(u(rng));
    // Later assignments win: at i = 5, 5 % 97 == 5 gives NaN. An index meeting both the NaN and
    // infinity rules gets infinity.
    if (i % 17 == 3) v = -T(0);
    if (i % 97 == 5) v = std::numeric_limits<T>::quiet_NaN();
    if (i % 89 == 7) v = std::numeric_limits<T>::infinity();
    // memcpy stores each value into its misaligned slot.
    std::memcpy(b.data() + 1 + i * static_cast<int64_t>(sizeof(T)), &v, sizeof v);
  }
}

template <typename T>
void checkVariant(const internal::MatmulVariant& variant, int32_t m, int32_t n, int32_t k, std::mt19937& rng) {
  Buffers in;
  // lhs is m × k and rhs is k × n, row-major as filled.
  fill<T>(in.lhs, int64_t{m} * k, rng);
  fill<T>(in.rhs, int64_t{k} * n, rng);
  // A byte before and after the output: nothing is written outside it.
  std::vector<char> want(static_cast<size_t>(m) * n * sizeof(T) + 2, 0x5a), got = want;
  // Variant 0 is the reference every other variant must match, including for k = 0.
  const auto& reference = internal::kMatmulVariants[0];
  if constexpr (sizeof(T) == 4) {
    reference.matmulFloat(m, n, k, in.at<float>(in.lhs), in.at<float>(in.rhs),
                          reinterpret_cast<float*>(want.data() + 1));
    variant.matmulFloat(m, n, k, in.at<float>(in.lhs), in.at<float>(in.rhs), reinterpret_cast<float*>(got.data() + 1));
  } else {
    reference.matmulDouble(m, n, k, in.at<double>(in.lhs), in.at<double>(in.rhs),
                           reinterpret_cast<double*>(want.data() + 1));
    variant.matmulDouble(m, n, k, in.at<double>(in.lhs), in.at<double>(in.rhs),
                         reinterpret_cast<double*>(got.data() + 1));
  }
  // Bit for bit, except that NaNs count as one value: which operand's payload an addition of two
  // NaNs passes on is the compiler's choice of operand order.
  for (int64_t i = 0; i < int64_t{m} * n; ++i) {
    T w, g;
    std::memcpy(&w, want.data() + 1 + i * static_cast<int64_t>(sizeof(T)), sizeof w);
    std::memcpy(&g, got.data() + 1 + i * static_cast<int64_t>(sizeof(T)), sizeof g);
    const bool same = (std::isnan(w) && std::isnan(g)) || std::memcmp(&w, &g, sizeof w) == 0;
    ASSERT_TRUE(same) << variant.name << " " << (sizeof(T) == 4 ? "float" : "double") << " m=" << m << " n=" << n
                      << " k=" << k << " at " << i << ": " << g << " vs " << w;
  }
  // The guard bytes on both sides must equal the reference's.
  EXPECT_EQ(got[0], want[0]);
  EXPECT_EQ(got.back(), want.back());
}

class TessarMatmulVariant : public ::testing::TestWithParam<int> {};

TEST_P(TessarMatmulVariant, BitEqualToTheReference) {
  const internal::MatmulVariant& variant = internal::kMatmulVariants[GetParam()];
  if (!variant.supported()) GTEST_SKIP() << variant.name << " is not supported by this processor";
  std::mt19937 rng(GetParam());
  // Every column tail (up to two vectors of 8 floats and one more) and row tail, then K across
  // the block boundary.
  for (int32_t m : {1, 3, 4, 5, 9}) {
    for (int32_t n = 1; n <= 35; ++n) {
      for (int32_t k : {0, 1, 2, 7}) {
        checkVariant<float>(variant, m, n, k, rng);
        checkVariant<double>(variant, m, n, k, rng);
      }
    }
  }
  // Floats use six rows and doubles five, so both row tails meet the K boundary.
  for (int32_t k : {255, 256, 257, 520}) {
    for (int32_t n : {8, 16, 19, 33}) {
      checkVariant<float>(variant, 6, n, k, rng);
      checkVariant<double>(variant, 5, n, k, rng);
    }
  }
}

TEST_P(TessarMatmulVariant, FirstTermStoredAndNoFusedMultiplyAdd) {
  const internal::MatmulVariant& variant = internal::kMatmulVariants[GetParam()];
  if (!variant.supported()) GTEST_SKIP() << variant.name << " is not supported by this processor";
  // -0.0 * 1 stays -0.0 only when the first product is stored rather than added to 0.
  const float negZero[1] = {-0.0f}, one[1] = {1.0f};
  // 7 shows whether the single output element is overwritten.
  float out[1] = {7.0f};
  variant.matmulFloat(1, 1, 1, negZero, one, out);
  EXPECT_TRUE(std::signbit(out[0])) << variant.name;
  // -(1 + 2^-22) + (1 + 2^-23)^2 is 2^-46 when the second product is fused into the addition
  // and 0 when it is rounded first. Sixteen columns reach the vector code of every variant.
  const float e = std::ldexp(1.0f, -23);
  const float lhs[2] = {-1.0f, 1 + e};
  // rhs is 2 × 16 row-major: row 0 is 1 + 2e in every column, and row 1 is 1 + e.
  float rhs[2 * 16];
  for (int c = 0; c < 16; ++c) {
    rhs[c] = 1 + 2 * e;
    rhs[16 + c] = 1 + e;
  }
  float prod[16];
  variant.matmulFloat(1, 16, 2, lhs, rhs, prod);
  // Rounding the product first gives (1 + e)^2 → 1 + 2e, so each column must be exactly 0.
  for (float p : prod) EXPECT_EQ(p, 0.0f) << variant.name;
}

// Test names come from the variant names.
std::string variantName(const ::testing::TestParamInfo<int>& info) {
  return internal::kMatmulVariants[info.param].name;
}

INSTANTIATE_TEST_SUITE_P(Variants, TessarMatmulVariant, ::testing::Range(0, internal::kNumMatmulVariants), variantName);

TEST(TessarMatmul, DispatchPicksTheBestSupportedVariant) {
  // The chosen variant must also run on this processor.
  const internal::MatmulVariant& chosen = internal::selectedMatmulVariant();
  EXPECT_TRUE(chosen.supported());
  EXPECT_STREQ(chosen.name, __builtin_cpu_supports("avx2") ? "avx2" : "sse2");
}

}  // namespace
