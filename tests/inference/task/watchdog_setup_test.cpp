// What the watchdog sets up before a run: RMEM values by type, the INITSTART
// patch, IMEM_INIT, start values, supplementary programs, and its settings
// from the environment.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "model/npu_instructions.h"
#include "sched_fixture.h"

namespace sched_test {
namespace {

using Op = nq_test::RecordingDriver::Op;

constexpr CoreId kCore0{Cluster::Cluster0, Core::Core0};
// The base address of RMEM word 0. slotsOf places word w at this base plus 4·w.
constexpr uint64_t kRmemBase = 0x100c00000;  // Core0 of Cluster0 on orvix-rb
constexpr uint64_t kImem = 0x100800000;
// The slot offset used for pre-upload. The watchdog must carry it into RMEM words of types 13, 16
// and 17, into a start value, or into a patched image.
constexpr uint64_t kSlot1 = 0x3000;

// The watchdog reads its settings from the environment here, so any ScopedEnv must already be in
// place when this is called.
std::unique_ptr<NPUWatchdog> watchdogOn(SmallDeviceModel& fixture, std::vector<CoreId> cores,
                                        CoreMode mode = CoreMode::Single) {
  return std::make_unique<NPUWatchdog>(fixture.model(), fixture.accelerator(), mode, std::move(cores), 0,
                                       NPUWatchdog::readSettings());
}

// Puts a task's inputs where the scheduler's pre-upload would, in `slot`.
void preUpload(SmallDeviceModel& fixture, NPUTask& task, const std::vector<CoreId>& cores, uint64_t offset) {
  // Sample m goes to cores[m]'s input at `offset`, so `cores` needs one entry per sample.
  for (size_t m = 0; m < task.inputs[0].size(); ++m) {
    const TrackedBuffer& buffer = task.inputs[0][m];
    fixture.device().writeDevice(fixture.program().layout().at(cores[m]).input + offset, buffer.data, buffer.size);
  }
  task.inputsPreUploaded = true;
}

struct RmemRecord {
  uint8_t type;
  uint32_t word;
};

std::vector<RmemSlot> slotsOf(const std::vector<RmemRecord>& records) {
  std::vector<RmemSlot> slots;
  // For example, word 3 gets the address kRmemBase + 0xc.
  for (const RmemRecord& r : records) slots.push_back(RmemSlot{r.type, r.word, kRmemBase + uint64_t{r.word} * 4});
  return slots;
}

// Traces RMEM setup record by record. Type 0 takes the old model region offset, types 13, 16 and
// 17 take the slot, and the value-carrying types take the request value at their position. Words
// 12 and 13 keep their prior contents, and a single write of words 0 to 11 reaches the device.
TEST(WatchdogRmem, EveryTypeGetsItsValueAndOnlyWrittenWordsAreSent) {
  SmallDeviceModel fixture;
  fixture.loadPrograms();
  // Word 0 (type 0) must read back as 0xfffff000, which is -0x1000 as a 32-bit word.
  fixture.model().mOldModelRegionOffset = -0x1000;
  // Word k holds the record at position k; words 12 and 13 take no value.
  const std::vector<RmemRecord> records = {{0, 0},   {13, 1},  {16, 2},  {17, 3},  {1, 4},  {2, 5},  {11, 6},
                                           {15, 7},  {18, 8},  {19, 9},  {20, 10}, {21, 11}, {3, 12}, {14, 13}};
  fixture.model().mNPUOpDescs[0].mRmemSlots[kCore0] = slotsOf(records);
  // Fills all fourteen words with the bytes that read back as 0xdeadbeef, so untouched words can
  // be told apart.
  for (uint32_t w = 0; w < 14; ++w) fixture.device().writeDevice(kRmemBase + w * 4, "\xef\xbe\xad\xde", 4);
  auto watchdog = watchdogOn(fixture, {kCore0});
  TaskBuffers buffers;
  std::future<bool> done;
  NPUTask task = makeTask(buffers, CoreMode::Single, 1, done);
  task.rmemValues.clear();
  // Value k goes with record k, so word 4 (type 1) gets 104 and word 11 (type 21) gets 111.
  for (int32_t k = 0; k < 14; ++k) task.rmemValues.push_back(100 + k);
  preUpload(fixture, task, {kCore0}, kSlot1);
  ASSERT_EQ(lockAndRun(*watchdog, fixture.device(), task, 1), StatusCode::OK);
  EXPECT_TRUE(done.get());
  const uint32_t expected[] = {0xfffff000, kSlot1, kSlot1, kSlot1, 104, 105, 106,
                               107,        108,    109,    110,    111, 0xdeadbeef, 0xdeadbeef};
  for (uint32_t w = 0; w < 14; ++w) EXPECT_EQ(fixture.device().readWord(kRmemBase + w * 4), expected[w]) << w;
  const auto writes = fixture.device().log()->of(Op::Write);
  // There is exactly one RMEM write, of 12 words (48 bytes) from word 0, so words 12 and 13 are
  // never sent.
  const auto rmem = std::count_if(writes.begin(), writes.end(), [](const auto& c) { return c.address == kRmemBase; });
  EXPECT_EQ(rmem, 1);
  for (const auto& call : writes) {
    if (call.address == kRmemBase) {
      EXPECT_EQ(call.length, 12u * 4);
    }
  }
}

struct Refusal {
  const char* what;
  // A "fatal" refusal calls the watchdog's fatal error handler once; the short-value row calls it
  // never.
  std::vector<RmemRecord> records;  // empty: the core has no RMEM entry
  bool shortValues;
  StatusCode status;
  const char* line;
  // The model's state is lost: the owner is told. A request's own values
  // that fall short fail that request only.
  bool fatal;
};

TEST(WatchdogRmem, RefusesWhatItCannotSetUp) {
  // Types 12 and 22 are logged in hex (0xc, 0x16). In the last row, record 1 (type 1) needs
  // request value 1 but the task carries only one value, so lockAndRun still returns OK while the
  // task itself fails.
  const Refusal refusals[] = {
      {"type 12", {{13, 0}, {12, 1}}, false, StatusCode::Model_InvalidRmemType,
       "Failed to write RMEM: Invalid RmemType, 0xc", true},
      {"type 22", {{22, 0}}, false, StatusCode::Model_InvalidRmemType, "Failed to write RMEM: Invalid RmemType, 0x16",
       true},
      {"no entry for the core", {}, false, StatusCode::Model_BrokenZFT,
       "Cannot set up RMEM: bundle 0 has no RMEM entry for core 0x10001.", true},
      {"a value list shorter than the records", {{13, 0}, {1, 1}}, true, StatusCode::OK,
       "Cannot set up RMEM: bundle 0: RMEM record 1 of core 0x10001 needs a request value, the request has 1.", false},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    SmallDeviceModel fixture;
    fixture.loadPrograms();
    auto& slots = fixture.model().mNPUOpDescs[0].mRmemSlots;
    if (r.records.empty()) {
      slots.erase(kCore0);
    } else {
      slots[kCore0] = slotsOf(r.records);
    }
    auto watchdog = watchdogOn(fixture, {kCore0});
    int fatalCalls = 0;
    watchdog->setFatalErrorHandler([&] { ++fatalCalls; });
    TaskBuffers buffers;
    std::future<bool> done;
    NPUTask task = makeTask(buffers, CoreMode::Single, 1, done);
    // Gives one zero per record, so only the record type or the missing entry can cause the
    // refusal.
    if (!r.shortValues) task.rmemValues.assign(r.records.size(), 0);
    nq_test::LogCapture log;
    EXPECT_EQ(lockAndRun(*watchdog, fixture.device(), task), r.status);
    EXPECT_FALSE(done.get());
    EXPECT_EQ(fatalCalls, r.fatal ? 1 : 0);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{r.line});
    // Each refusal comes before any core is locked or any RMEM word is written.
    EXPECT_EQ(fixture.device().lockedCores(), 0u);
    EXPECT_EQ(fixture.device().counters().rmemWrites, 0u);
  }
}

TEST(WatchdogRmem, RecordOutsideItsImageIsRefused) {
  SmallDeviceModel fixture;
  fixture.loadPrograms();
  // Word index and address disagree: word 5 at the address of word 0.
  fixture.model().mNPUOpDescs[0].mRmemSlots[kCore0] = {RmemSlot{13, 5, kRmemBase}};
  auto watchdog = watchdogOn(fixture, {kCore0});
  TaskBuffers buffers;
  std::future<bool> done;
  NPUTask task = makeTask(buffers, CoreMode::Single, 1, done);
  nq_test::LogCapture log;
  EXPECT_EQ(lockAndRun(*watchdog, fixture.device(), task), StatusCode::Model_BrokenZFT);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{
                "Cannot set up RMEM: bundle 0: RMEM record 0 of core 0x10001 (word 5) lies outside its image."});
}

// Program images that carry RMEM commands get the values patched in before
// they go up; RMEM itself is then not written.
TEST(WatchdogRmem, InitstartImagesArePatchedBeforeUpload) {
  SmallDeviceModel fixture;
  fixture.loadPrograms(3);
  // A three-word instruction stream that appendNPUCommands extends with RMEM commands.
  const uint64_t program[] = {27ull << 58, 0, 26ull << 58};
  const std::span<const uint8_t> stream(reinterpret_cast<const uint8_t*>(program), sizeof program);
  std::vector<uint8_t> withCommands, expected;
  ASSERT_EQ(appendNPUCommands(stream, {{0, 0}}, "orvix-rb", withCommands), 0);
  // The same stream with kSlot1 in place of 0, which is what the watchdog must upload after
  // patching.
  ASSERT_EQ(appendNPUCommands(stream, {{0, kSlot1}}, "orvix-rb", expected), 0);
  NPUBinBufferSet& binary = fixture.model().mNPUBinBuffers[0];
  // Marks the bundle's images as carrying the commands, so the core's image built with value 0 is
  // the one patched.
  binary.commandsAppended = true;
  for (CoreImage& image : binary.coreImages) {
    if (image.core == kCore0) image.buffer = fixture.hostCopy(withCommands);
  }
  auto watchdog = watchdogOn(fixture, {kCore0});
  TaskBuffers buffers;
  std::future<bool> done;
  NPUTask task = makeTask(buffers, CoreMode::Single, 1, done);
  preUpload(fixture, task, {kCore0}, kSlot1);
  ASSERT_EQ(lockAndRun(*watchdog, fixture.device(), task, 1), StatusCode::OK);
  EXPECT_TRUE(done.get());
  std::vector<uint8_t> uploaded(expected.size());
  // Reads back the IMEM after the run and compares it byte for byte with the kSlot1 version.
  fixture.device().readDevice(kImem, uploaded.data(), uploaded.size());
  EXPECT_EQ(uploaded, expected);
  EXPECT_EQ(fixture.device().counters().rmemWrites, 0u);
}

// A Multi watchdog drives a cluster's GlobalCore: RMEM goes to every target
// core of the cluster and each sample of the chunk runs on its local core.
TEST(WatchdogRmem, GlobalCoreWritesRmemOfItsClusterAndRunsFourSamples) {
  writer::MulticoreOptions options;
  options.multi = true;
  ModelConfig config;
  config.setMultiCoreMode({Cluster::Cluster0, Cluster::Cluster1});
  SmallDeviceModel fixture(options, config);
  fixture.loadPrograms();
  // The watchdog targets only Cluster1's GlobalCore, and the four local cores of that cluster
  // receive the samples.
  const CoreId global{Cluster::Cluster1, Core::GlobalCore};
  auto watchdog = watchdogOn(fixture, {global}, CoreMode::Multi);
  TaskBuffers buffers;
  std::future<bool> done;
  NPUTask task;
  task.inputs = buffers.inputs(4, kSampleBytes, 40);
  task.outputs = buffers.outputs(4, kSampleBytes);
  task.coreMode = CoreMode::Multi;
  task.rmemValues = {0};
  task.group = std::make_shared<DmaSyncManager>();
  done = task.done.get_future();
  std::vector<CoreId> locals;
  // Samples 0 to 3 are pre-uploaded to Core0 to Core3 of Cluster1, in that order.
  for (const Core c : {Core::Core0, Core::Core1, Core::Core2, Core::Core3}) locals.push_back({Cluster::Cluster1, c});
  preUpload(fixture, task, locals, kSlot1);
  ASSERT_EQ(lockAndRun(*watchdog, fixture.device(), task, 1), StatusCode::OK);
  EXPECT_TRUE(done.get());
  for (size_t m = 0; m < 4; ++m) {
    SCOPED_TRACE(m);
    // Each output matches what locals[m] computes from sample m, so sample m ran on that local
    // core.
    EXPECT_EQ(bytesOf(task.outputs[0][m]), expectedOutput(bytesOf(task.inputs[0][m]), locals[m]));
    EXPECT_EQ(fixture.device().readWord(fixture.program().layout().at(locals[m]).rmemWord), kSlot1);
  }
  // The four local cores and the GlobalCore of the target list.
  EXPECT_EQ(fixture.device().counters().rmemWrites, 5u);
  // Every core the watchdog posted to had been locked first.
  EXPECT_EQ(fixture.device().counters().postOnUnlockedCore, 0u);
}

TEST(WatchdogRun, StartValueCarriesTheSlotOffset) {
  writer::MulticoreOptions options;
  options.startValue = true;
  SmallDeviceModel fixture(options);
  fixture.loadPrograms();
  auto watchdog = watchdogOn(fixture, {kCore0});
  TaskBuffers buffers;
  std::future<bool> done;
  NPUTask task = makeTask(buffers, CoreMode::Single, 3, done);
  preUpload(fixture, task, {kCore0}, kSlot1);
  ASSERT_EQ(lockAndRun(*watchdog, fixture.device(), task, 1), StatusCode::OK);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(bytesOf(task.outputs[0][0]), expectedOutput(bytesOf(task.inputs[0][0]), kCore0));
  // With a start value the slot offset travels in the single start post rather than in RMEM, so
  // there is no plain post and no RMEM write.
  const auto starts = fixture.device().log()->of(Op::PostInferWithStart);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].address, kSlot1);
  EXPECT_EQ(fixture.device().log()->count(Op::PostInfer), 0u);
  EXPECT_EQ(fixture.device().counters().rmemWrites, 0u);
}

// With loadPrograms(2) a run posts twice (init program, then the run) and writes IMEM once.
// Without an image for the target core, the run is refused before any core is locked or IMEM is
// written.
TEST(WatchdogRun, ImemInitRunsFirstAndOnlyForItsOwnCores) {
  {
    SmallDeviceModel fixture;
    fixture.loadPrograms(2);
    auto watchdog = watchdogOn(fixture, {kCore0});
    TaskBuffers buffers;
    std::future<bool> done;
    NPUTask task = makeTask(buffers, CoreMode::Single, 5, done);
    ASSERT_EQ(lockAndRun(*watchdog, fixture.device(), task), StatusCode::OK);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(bytesOf(task.outputs[0][0]), expectedOutput(bytesOf(task.inputs[0][0]), kCore0));
    EXPECT_EQ(fixture.device().log()->count(Op::PostInfer), 2u);
    EXPECT_EQ(fixture.device().log()->count(Op::Write, kImem), 1u);
  }
  SmallDeviceModel fixture;
  fixture.loadPrograms(2);
  auto& images = fixture.model().mNPUBinBuffers[0].coreImages;
  // Removes kCore0's image, leaving the watchdog's only core without an init image.
  std::erase_if(images, [](const CoreImage& image) { return image.core == kCore0; });
  auto watchdog = watchdogOn(fixture, {kCore0});
  TaskBuffers buffers;
  std::future<bool> done;
  NPUTask task = makeTask(buffers, CoreMode::Single, 5, done);
  nq_test::LogCapture log;
  EXPECT_EQ(lockAndRun(*watchdog, fixture.device(), task), StatusCode::Acc_NoIMemInitFound);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"No IMEM_INIT found"});
  EXPECT_EQ(fixture.device().lockedCores(), 0u);
  EXPECT_EQ(fixture.device().counters().imemWrites, 0u);
}

// A supplementary program runs with its arguments in RMEM; the bundle's own
// IMEM goes back afterwards.
TEST(WatchdogRun, SupplementaryProgramWritesItsArgumentsAndRestoresImem) {
  SmallDeviceModel fixture;
  fixture.loadPrograms();
  SectionBufferSet& sections = fixture.model().mSectionBuffers[0];
  SupplementaryProgram program;
  program.argumentSlots = {3, 4, 5, 6, 7, 8, 9, 10};
  program.coreImages.push_back(CoreImage{fixture.hostCopy(std::vector<uint8_t>(64, 0x77)), kCore0, kImem});
  sections.supplementaryPrograms = {program};
  // Record types are 13, 4 and 2. Type 4 is second in argumentSlots, so word 1 takes
  // supplementaryArgs[1] = 0xA1. Type 2 is not listed, so the one write is word 1.
  fixture.model().mNPUOpDescs[0].mRmemSlots[kCore0] = slotsOf({{13, 0}, {4, 1}, {2, 2}});
  auto watchdog = watchdogOn(fixture, {kCore0});
  NPUTask task;
  task.supplementary = true;
  task.supplementaryIndex = 0;
  task.supplementaryArgs = {0xA0, 0xA1};
  std::future<bool> done = task.done.get_future();
  ASSERT_EQ(lockAndRun(*watchdog, fixture.device(), task), StatusCode::OK);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(fixture.device().readWord(kRmemBase + 4), 0xA1u);
  // Only words of listed types are written.
  EXPECT_EQ(fixture.device().counters().rmemWrites, 1u);
  // Two IMEM writes: the supplementary program, then the section's own image restored.
  EXPECT_EQ(fixture.device().log()->count(Op::Write, kImem), 2u);
  std::vector<uint8_t> imem(256);
  fixture.device().readDevice(kImem, imem.data(), imem.size());
  const CoreImage& own = sections.coreImages.front();
  EXPECT_EQ(imem, std::vector<uint8_t>(own.buffer.data, own.buffer.data + own.buffer.size));
}

// A supplementary run holds no slot: with a start value it takes slot 0's.
TEST(WatchdogRun, SupplementaryRunStartsWithSlotZero) {
  writer::MulticoreOptions options;
  options.startValue = true;
  SmallDeviceModel fixture(options);
  fixture.loadPrograms();
  SupplementaryProgram program;
  program.argumentSlots = {3};
  // The program lists one argument slot but has no core images, and the task passes no arguments;
  // the run still logs no error.
  fixture.model().mSectionBuffers[0].supplementaryPrograms = {program};
  auto watchdog = watchdogOn(fixture, {kCore0});
  NPUTask task;
  task.supplementary = true;
  std::future<bool> done = task.done.get_future();
  nq_test::LogCapture log;
  ASSERT_EQ(lockAndRun(*watchdog, fixture.device(), task), StatusCode::OK);
  EXPECT_TRUE(done.get());
  const auto starts = fixture.device().log()->of(Op::PostInferWithStart);
  ASSERT_EQ(starts.size(), 1u);
  // The start post carries 0, which is slot 0's offset in this model.
  EXPECT_EQ(starts[0].address, 0u);
  EXPECT_EQ(log.errors(), 0u);
}

// After a supplementary run the core holds the section payload as the file
// has it, not the bundle's launch image (relocated or patched): the next
// ordinary run writes its own image again, and an IMEM_INIT bundle runs its
// init program again.
TEST(WatchdogRun, AnOrdinaryRunAfterASupplementaryOneReloadsItsOwnImage) {
  // Kind 1 is a plain bundle and kind 2 uses IMEM_INIT.
  for (const uint8_t kind : {uint8_t{1}, uint8_t{2}}) {
    SCOPED_TRACE(kind);
    writer::MulticoreOptions options;
    options.imemInit = kind == 2;
    SmallDeviceModel fixture(options);
    fixture.loadPrograms(kind);
    SectionBufferSet& sections = fixture.model().mSectionBuffers[0];
    // The section payload is 0x11 bytes, different from the launch image, so the readback below
    // shows which one was uploaded last.
    sections.coreImages = {CoreImage{fixture.hostCopy(std::vector<uint8_t>(256, 0x11)), kCore0, kImem}};
    SupplementaryProgram program;
    program.argumentSlots = {3};
    program.coreImages.push_back(CoreImage{fixture.hostCopy(std::vector<uint8_t>(64, 0x77)), kCore0, kImem});
    sections.supplementaryPrograms = {program};
    auto watchdog = watchdogOn(fixture, {kCore0});
    TaskBuffers buffers;
    const auto ordinary = [&](uint8_t first) {
      std::future<bool> done;
      NPUTask task = makeTask(buffers, CoreMode::Single, first, done);
      ASSERT_EQ(lockAndRun(*watchdog, fixture.device(), task), StatusCode::OK);
      EXPECT_TRUE(done.get());
      EXPECT_EQ(bytesOf(task.outputs[0][0]), expectedOutput(bytesOf(task.inputs[0][0]), kCore0));
    };
    ordinary(1);
    NPUTask supplementary;
    supplementary.supplementary = true;
    supplementary.supplementaryArgs = {0xA0};
    std::future<bool> done = supplementary.done.get_future();
    ASSERT_EQ(lockAndRun(*watchdog, fixture.device(), supplementary), StatusCode::OK);
    EXPECT_TRUE(done.get());
    // Posts are counted here so that only the second ordinary run's posts are compared below.
    const size_t postsBefore = fixture.device().log()->count(Op::PostInfer);
    ordinary(2);
    // The launch image went up a second time, after the supplementary program and the section payload.
    EXPECT_EQ(fixture.device().log()->count(Op::Write, kImem), 4u);
    const CoreImage& own = fixture.model().mNPUBinBuffers[0].coreImages.front();
    std::vector<uint8_t> imem(own.buffer.size);
    fixture.device().readDevice(kImem, imem.data(), imem.size());
    EXPECT_EQ(imem, std::vector<uint8_t>(own.buffer.data, own.buffer.data + own.buffer.size));
    // IMEM_INIT: the init program ran again before the run itself.
    EXPECT_EQ(fixture.device().log()->count(Op::PostInfer) - postsBefore, kind == 2 ? 2u : 1u);
  }
}

// Unset or empty gives the 10 s default, and "50" gives 50 ms = 50'000'000 ns. The largest
// accepted value, 18446744073709 ms, is 18446744073709000000 ns, just under 2^64. A non-numeric
// value such as "50ms" falls back to the default with one error logged.
TEST(WatchdogSettings, TimeoutFromTheEnvironment) {
  SmallDeviceModel fixture;
  const struct {
    std::optional<std::string> value;
    uint64_t ns;
  } rows[] = {{std::nullopt, 10'000'000'000ull},
              {"", 10'000'000'000ull},
              {"50", 50'000'000ull},
              {"0", 0},
              {"18446744073709", 18446744073709ull * 1'000'000}};
  for (const auto& row : rows) {
    nq_test::ScopedEnv env("NQRUNTIME_NPU_TIMEOUT_MS", row.value);
    EXPECT_EQ(watchdogOn(fixture, {kCore0})->timeoutNs(), row.ns) << row.value.value_or("unset");
  }
  nq_test::ScopedEnv env("NQRUNTIME_NPU_TIMEOUT_MS", "50ms");
  nq_test::LogCapture log;
  EXPECT_EQ(watchdogOn(fixture, {kCore0})->timeoutNs(), 10'000'000'000ull);
  EXPECT_EQ(log.errors(), 1u);
}

TEST(WatchdogSettingsDeathTest, TimeoutPastSixtyFourBitsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SmallDeviceModel fixture;
  // 18446744073710 ms is 18446744073710000000 ns, which exceeds 2^64 - 1, so the conversion
  // overflows and the process ends.
  nq_test::ScopedEnv env("NQRUNTIME_NPU_TIMEOUT_MS", "18446744073710");
  EXPECT_DEATH(
      {
        // The log goes to standard output; the death test reads standard error.
        ::dup2(2, 1);
        watchdogOn(fixture, {kCore0});
      },
      "18446744073710 ms overflows uint64_t when converted to nanoseconds \\(max 18446744073709 ms\\)");
}

// The setting is "delay;directory", and the directory gains a trailing slash. "0" alone is
// disabled without a warning, while a missing delay or an empty directory is disabled with one. A
// 32-character delay is refused, but the 31-character "…01" is read as 1.
TEST(WatchdogSettings, DumpSettingAndDump) {
  SmallDeviceModel fixture;
  fixture.loadPrograms();
  const struct {
    const char* value;
    bool enabled;
    int32_t delay;
    const char* directory;
    bool warned;
  } rows[] = {
      {"5;/some/dir", true, 5, "/some/dir/", false},
      {"0;/some/dir/", true, 0, "/some/dir/", false},
      {"0", false, 0, "", false},
      {"/some/dir", false, 0, "", true},
      {"12;", false, 0, "", true},
      {"00000000000000000000000000000001;/d", false, 0, "", true},
      {"0000000000000000000000000000001;/d", true, 1, "/d/", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    nq_test::ScopedEnv env("NQRUNTIME_DEV_DUMP_DDR_BIN", row.value);
    nq_test::LogCapture log;
    auto watchdog = watchdogOn(fixture, {kCore0});
    EXPECT_EQ(watchdog->dumpEnabled(), row.enabled);
    EXPECT_EQ(watchdog->dumpDelayMs(), row.delay);
    EXPECT_EQ(watchdog->dumpDirectory(), row.directory);
    EXPECT_EQ(log.warnings(), row.warned ? 1u : 0u);
  }

  // Dumps go into a directory under TMPDIR, which must be set.
  const std::filesystem::path dir = std::filesystem::path(std::getenv("TMPDIR")) / "dumps";
  std::filesystem::create_directory(dir);
  nq_test::ScopedEnv env("NQRUNTIME_DEV_DUMP_DDR_BIN", "0;" + dir.string());
  auto watchdog = watchdogOn(fixture, {kCore0});
  TaskBuffers buffers;
  std::future<bool> done;
  NPUTask task = makeTask(buffers, CoreMode::Single, 8, done);
  ASSERT_EQ(lockAndRun(*watchdog, fixture.device(), task), StatusCode::OK);
  EXPECT_TRUE(done.get());
  // From the core's input at 0x800000000 to the end of its type-8 section.
  const std::filesystem::path file = dir / "bundle_0_0.bin";
  ASSERT_TRUE(std::filesystem::exists(file));
  // 0x5100 bytes is the span from the core's input to the end of its type-8 section.
  EXPECT_EQ(std::filesystem::file_size(file), 0x5100u);
}

}  // namespace
}  // namespace sched_test
