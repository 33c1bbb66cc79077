/*
 * Checks how the SIMD level is chosen. cpuFeaturesFromRegisters turns raw CPUID and XCR0 values
 * into CpuFeatures, resolveSimdLevel combines those features with the NQRUNTIME_SIMD_LEVEL text,
 * and the kernel table lists one row per built level. A single machine table drives the three
 * level tests, so each new row is checked for detection, for every variable value and for the
 * aborts at once. The table is built by taking features away from a fully equipped processor.
 * Whether the binary carries the AVX-512 row is read from the table and folded into every AVX-512
 * expectation.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <string>

#include "convert/simd/kernel_table.h"
#include "convert/simd/simd_dispatch.h"
#include "nq_test/log_capture.h"

namespace vantorel {
namespace {

// Leaf-1 bits belong to EDX for SSE2 and to ECX from FMA on; the leaf-7 bits all belong to EBX.
constexpr uint32_t kLeaf1Sse2 = 1u << 26;  // EDX
constexpr uint32_t kLeaf1Fma = 1u << 12;   // ECX
constexpr uint32_t kLeaf1OsXsave = 1u << 27;
constexpr uint32_t kLeaf1Avx = 1u << 28;
constexpr uint32_t kLeaf1F16c = 1u << 29;
constexpr uint32_t kLeaf7Avx2 = 1u << 5;   // EBX
constexpr uint32_t kLeaf7F = 1u << 16;
constexpr uint32_t kLeaf7Dq = 1u << 17;
constexpr uint32_t kLeaf7Bw = 1u << 30;
constexpr uint32_t kLeaf7Vl = 1u << 31;

// A processor with everything; rows take features away.
CpuidRegisters everything() {
  CpuidRegisters r;
  r.maxLeaf = 13;
  r.leaf1Edx = kLeaf1Sse2;
  r.leaf1Ecx = kLeaf1Fma | kLeaf1OsXsave | kLeaf1Avx | kLeaf1F16c;
  r.leaf7Ebx = kLeaf7Avx2 | kLeaf7F | kLeaf7Dq | kLeaf7Bw | kLeaf7Vl;
  // XCR0 of the full machine; each XCR0 row below clears exactly one bit of 0xE7 (0xE5, 0xE3,
  // 0xC7, 0xA7, 0x67), so each isolates one piece of saved register state.
  r.xcr0 = 0xE7;
  return r;
}

// One machine and the features detection must report for it; avx2 and avx512 are the CPU-side
// answers, and the AVX-512 one is combined with kAvx512Built where it is checked.
struct MachineRow {
  const char* what;
  CpuidRegisters registers;
  bool avx2;
  bool avx512;  // before asking whether AVX-512 is built in
};

std::vector<MachineRow> machines() {
  // Copies the full machine and applies one change, so each row differs from everything() only in
  // what its lambda clears or replaces.
  auto without = [](auto change) {
    CpuidRegisters r = everything();
    change(r);
    return r;
  };
  // The expectations encode the rules. AVX2 needs FMA, F16C, AVX, AVX2 and OSXSAVE, a highest leaf
  // of at least 7, and both the SSE and AVX state bits of XCR0. AVX-512 further needs F, DQ, BW,
  // VL and the three remaining state bits, and losing any of these leaves AVX2 intact. The SSE2
  // bit gates neither.
  return {
      {"everything", everything(), true, true},
      {"AVX2 only", without([](auto& r) { r.leaf7Ebx = kLeaf7Avx2; r.xcr0 = 0x7; }), true, false},
      {"no OSXSAVE: XCR0 counts as 0", without([](auto& r) { r.leaf1Ecx &= ~kLeaf1OsXsave; }), false, false},
      {"XCR0 without SSE state", without([](auto& r) { r.xcr0 = 0xE5; }), false, false},
      {"XCR0 without AVX state", without([](auto& r) { r.xcr0 = 0xE3; }), false, false},
      {"XCR0 without opmask state", without([](auto& r) { r.xcr0 = 0xC7; }), true, false},
      {"XCR0 without upper ZMM state", without([](auto& r) { r.xcr0 = 0xA7; }), true, false},
      {"XCR0 without high ZMM state", without([](auto& r) { r.xcr0 = 0x67; }), true, false},
      {"no FMA", without([](auto& r) { r.leaf1Ecx &= ~kLeaf1Fma; }), false, false},
      {"no F16C", without([](auto& r) { r.leaf1Ecx &= ~kLeaf1F16c; }), false, false},
      {"no AVX", without([](auto& r) { r.leaf1Ecx &= ~kLeaf1Avx; }), false, false},
      {"no AVX2", without([](auto& r) { r.leaf7Ebx &= ~kLeaf7Avx2; }), false, false},
      {"AVX-512 without F", without([](auto& r) { r.leaf7Ebx &= ~kLeaf7F; }), true, false},
      {"AVX-512 without DQ", without([](auto& r) { r.leaf7Ebx &= ~kLeaf7Dq; }), true, false},
      {"AVX-512 without BW", without([](auto& r) { r.leaf7Ebx &= ~kLeaf7Bw; }), true, false},
      {"AVX-512 without VL", without([](auto& r) { r.leaf7Ebx &= ~kLeaf7Vl; }), true, false},
      {"highest leaf below 7", without([](auto& r) { r.maxLeaf = 6; }), false, false},
      {"no SSE2 bit", without([](auto& r) { r.leaf1Edx = 0; }), true, true},
  };
}

// True only when the binary carries an AVX-512 kernel row; detection then never reports AVX-512
// without it, whatever the registers say.
const bool kAvx512Built = findKernelRow(SimdLevel::AVX512) != nullptr;

TEST(SimdLevelSelection, FeaturesComeFromTheRawRegisters) {
  for (const MachineRow& m : machines()) {
    const CpuFeatures f = cpuFeaturesFromRegisters(m.registers);
    EXPECT_EQ(f.avx2, m.avx2) << m.what;
    // The CPU answer ANDed with the build, so the same table passes on binaries with and without
    // the AVX-512 row.
    EXPECT_EQ(f.avx512, m.avx512 && kAvx512Built) << m.what;
    // sse2 mirrors the leaf-1 EDX bit alone; the no-SSE2 row is where it turns false while AVX2
    // and AVX-512 stay true.
    EXPECT_EQ(f.sse2, (m.registers.leaf1Edx & kLeaf1Sse2) != 0) << m.what;
  }
}

// Crosses every machine with every variable value; forced levels a machine lacks abort the process
// and are left to the death test.
TEST(SimdLevelSelection, VariableValuesOnEveryMachine) {
  struct Value {
    std::optional<std::string> text;
    // A fixed level, or Detected for whatever automatic selection picks on the machine.
    enum { Detected, Avx512, Avx2, Sse2 } wants;
    bool warns;
  };
  // Matching ignores case (AvX2, Auto) but not surrounding spaces: " avx2", "avx2 " and "avx" are
  // unknown, warn once and fall back to detection. Unset, empty and auto select the detected level
  // with no warning.
  const Value values[] = {
      {std::nullopt, Value::Detected, false}, {"", Value::Detected, false},    {"AVX512", Value::Avx512, false},
      {"avx2", Value::Avx2, false},           {"AvX2", Value::Avx2, false},    {" avx2", Value::Detected, true},
      {"avx2 ", Value::Detected, true},       {"avx", Value::Detected, true},  {"sse2", Value::Sse2, false},
      {"SSE2", Value::Sse2, false},           {"auto", Value::Detected, false}, {"Auto", Value::Detected, false},
  };
  for (const MachineRow& m : machines()) {
    const CpuFeatures f = cpuFeaturesFromRegisters(m.registers);
    // Automatic selection must give the widest level the features allow.
    const SimdLevel detected = f.avx512 ? SimdLevel::AVX512 : f.avx2 ? SimdLevel::AVX2 : SimdLevel::SSE2;
    for (const Value& v : values) {
      // Forcing AVX-512 or AVX2 on a machine without it aborts, so such pairs cannot run in this
      // process.
      const bool aborts = (v.wants == Value::Avx512 && !f.avx512) || (v.wants == Value::Avx2 && !f.avx2);
      if (aborts) continue;  // the death test below
      // Forced SSE2 is honoured on every machine, the no-SSE2 row included, since it is never
      // among the aborting cases.
      const SimdLevel want = v.wants == Value::Avx512 ? SimdLevel::AVX512
                             : v.wants == Value::Avx2 ? SimdLevel::AVX2
                             : v.wants == Value::Sse2 ? SimdLevel::SSE2
                                                      : detected;
      // A fresh capture per value, so warning and total counts refer to this one call.
      nq_test::LogCapture log;
      EXPECT_EQ(resolveSimdLevel(v.text ? v.text->c_str() : nullptr, f), want)
          << m.what << " / '" << v.text.value_or("<unset>") << "'";
      if (v.warns) {
        // ASSERT ends this value before the indexing below could read a message that is not there.
        ASSERT_EQ(log.warnings(), 1u) << m.what << " / '" << *v.text << "'";
        EXPECT_EQ(log.messages(spdlog::level::warn)[0],
                  "Unknown NQRUNTIME_SIMD_LEVEL='" + *v.text + "'; falling back to auto.");
      }
      // Beyond the one warning for unknown text, resolving logs nothing at any level.
      EXPECT_EQ(log.total(), v.warns ? 1u : 0u) << m.what << " / '" << v.text.value_or("<unset>") << "'";
    }
  }
}

// The log line of the abort, sent to standard error where the death test looks.
void resolveWithStderrLog(const char* value, const CpuFeatures& f) {
  // EXPECT_DEATH runs this in the child process, so the extra sink is added only there and the
  // parent's logger keeps its sinks.
  spdlog::default_logger()->sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  resolveSimdLevel(value, f);
}

TEST(SimdLevelSelectionDeathTest, AForcedLevelThatIsMissingAborts) {
  // The threadsafe style re-executes the test binary for each death statement instead of forking
  // the running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const MachineRow& m : machines()) {
    const CpuFeatures f = cpuFeaturesFromRegisters(m.registers);
    if (!f.avx512) {
      // The pattern is a regular expression, so parentheses and the final period are escaped; the
      // message names the level in lower case, though upper case was requested.
      EXPECT_DEATH(resolveWithStderrLog("AVX512", f),
                   "NQRUNTIME_SIMD_LEVEL=avx512 requested, but AVX-512 is not available \\(either not built into "
                   "this binary or not supported by this CPU\\)\\. Aborting\\.")
          << m.what;
    }
    // Every row here that lacks AVX2 lacks AVX-512 too, so both aborts are checked on it.
    if (!f.avx2) {
      EXPECT_DEATH(resolveWithStderrLog("avx2", f),
                   "NQRUNTIME_SIMD_LEVEL=avx2 requested, but AVX2 is not available \\(either not built into this "
                   "binary or not supported by this CPU\\)\\. Aborting\\.")
          << m.what;
    }
  }
}

// Rows come in the order SSE2, AVX2, then AVX-512 when built, with block sizes 16, 32 and 64 and
// their required feature masks.
TEST(KernelTable, OneRowPerBuiltLevelWithItsBlockSizeAndMembers) {
  const auto rows = kernelTable();
  // want[] holds three entries; the loop reads only as many as the table has.
  ASSERT_EQ(rows.size(), kAvx512Built ? 3u : 2u);
  const struct {
    SimdLevel level;
    const char* name;
    int block;
    uint32_t features;
  } want[] = {{SimdLevel::SSE2, "baseline", 16, kSse2LevelFeatures},
              {SimdLevel::AVX2, "avx2", 32, kAvx2LevelFeatures},
              {SimdLevel::AVX512, "avx512", 64, kAvx512LevelFeatures}};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].level, want[i].level);
    EXPECT_STREQ(rows[i].name, want[i].name);
    EXPECT_EQ(rows[i].blockSize, want[i].block);
    EXPECT_EQ(rows[i].requiredFeatures, want[i].features);
    // findKernelRow must return the table's own row, not a copy, so comparing addresses checks
    // identity.
    EXPECT_EQ(findKernelRow(want[i].level), &rows[i]);
  }
  // The AVX2 and AVX-512 kernels use FMA and F16C.
  for (uint32_t needed : {kCpuFma, kCpuF16c}) {
    EXPECT_NE(kAvx2LevelFeatures & needed, 0u);
    EXPECT_NE(kAvx512LevelFeatures & needed, 0u);
  }
  // Members that a level does not have are null.
  const KernelTableRow& baseline = rows[0];
  // Each level fills only the transpose entries it has. The baseline has tiles8 for transpose8 and
  // transpose16 but not for transpose32, and AVX2 adds transpose32.tiles8. The AVX-512 row leaves
  // transpose32.tiles8 empty, providing tiles8Region instead, and adds transpose8.tiles16.
  EXPECT_NE(baseline.transpose8.tiles8, nullptr);
  EXPECT_NE(baseline.transpose16.tiles8, nullptr);
  EXPECT_EQ(baseline.transpose32.tiles8, nullptr);
  EXPECT_EQ(baseline.transpose8.tiles16, nullptr);
  EXPECT_NE(rows[1].transpose32.tiles8, nullptr);
  EXPECT_EQ(rows[1].transpose32.tiles16, nullptr);
  if (kAvx512Built) {
    EXPECT_EQ(rows[2].transpose32.tiles8, nullptr);
    EXPECT_NE(rows[2].transpose32.tiles8Region, nullptr);
    EXPECT_NE(rows[2].transpose8.tiles16, nullptr);
  }
}

}  // namespace
}  // namespace vantorel
