// Requests run by the GC executor of an emulated card: the whole road, the
// launch's refusals, the run's failures and what every path leaves behind.

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "gc_fixture.h"
#include "inference/task/gc_scenario/scenario.h"

namespace gc_test {
namespace {

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector, so
// comparing it with a non-empty blob fails instead of throwing.
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class GcCardTest : public GcTest {};

// Runs two rounds on one launched model. Each BatchParam is run twice, so three of them add 6 to
// every element. The cores list pairs the three request rows with cores 0, 1 and 2 for each of the
// two passes.
TEST_F(GcCardTest, ThreeBatchParamsEndToEnd) {
  ModelImpl* m = model(writer::gcModel(0x70001));
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->mGCExecutor.has_value());
  nq_test::ScopedEnv dump("NQRUNTIME_DEV_DUMP_GC_SCENARIO", dir_.string());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Without clearing, round 1 would also see round 0's run and the size check would fail.
    hook_->clear();
    nq_test::LogCapture log;
    // The round doubles as the input seed, so the two rounds feed different values through the
    // same launched executor.
    const Result result = infer(*m, batchParams(3), round);
    expectAdded(result, 6);
    EXPECT_EQ(log.errors(), 0u);
    // gtest evaluates the streamed message only when the check fails, so front() is never called
    // on an empty list.
    EXPECT_TRUE(hook_->problems().empty()) << hook_->problems().front();
    const auto runs = hook_->runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].gc, (CoreId{Cluster::Cluster0, Core::GlobalCore}));
    EXPECT_EQ(runs[0].ops, (std::vector<uint8_t>{0, 3, 3, 3, 4, 3, 3, 3, 4, 9}));
    EXPECT_EQ(runs[0].cores, (std::vector<uint32_t>{0, 1, 2, 0, 1, 2}));
    // The start record: the scenario and the executor, shifted by 4, and 0.
    EXPECT_EQ(runs[0].startRecord[1], m->mGCExecutor->deviceAddress >> 4);
    EXPECT_EQ(runs[0].startRecord[2], 0u);
    EXPECT_EQ(readFile((dir_ / "gc0.bin").string()), runs[0].blob);
    expectClean(*m);
  }
  // allocationsBefore_ is recorded by model() just before launch, so this checks that dispose
  // frees everything the launch and both requests allocated.
  EXPECT_EQ(m->dispose(), StatusCode::OK);
  EXPECT_EQ(card_->allocations(), allocationsBefore_);
}

TEST_F(GcCardTest, TwoClusters) {
  // With two clusters each GC gets its own run and blob, and the second GC's blob is dumped as
  // gc1.bin.
  ModelImpl* m = model(writer::gcModel(0x70001, {2, false}));
  ASSERT_NE(m, nullptr);
  nq_test::ScopedEnv dump("NQRUNTIME_DEV_DUMP_GC_SCENARIO", dir_.string());
  expectAdded(infer(*m, batchParams(3)), 6);
  const auto runs = hook_->runs();
  ASSERT_EQ(runs.size(), 2u);
  // Rows alternate between the clusters: GC 0 core 0, GC 1 core 0, GC 0 core 1.
  EXPECT_EQ(runs[0].ops, (std::vector<uint8_t>{0, 3, 3, 5, 3, 3, 5, 9}));
  EXPECT_EQ(runs[0].cores, (std::vector<uint32_t>{0, 1, 0, 1}));
  EXPECT_EQ(runs[1].gc, (CoreId{Cluster::Cluster1, Core::GlobalCore}));
  EXPECT_EQ(runs[1].ops, (std::vector<uint8_t>{0, 3, 5, 3, 5, 9}));
  EXPECT_EQ(readFile((dir_ / "gc1.bin").string()), runs[1].blob);
  expectClean(*m);
}

// Launch refusals roll back whole; a clean launch follows.
TEST_F(GcCardTest, LaunchRefusals) {
  // Builds the preset model with its ABI replaced by the msgpack encoding of the given JSON, so
  // each row changes one key of otherwise valid text.
  const auto withAbi = [](nlohmann::json abi) {
    writer::ModelSpec spec = writer::gcModel(0x70001);
    spec.gc_executor.abi = nlohmann::json::to_msgpack(abi);
    return spec;
  };
  const nlohmann::json preset = nlohmann::json::parse(writer::kGcAbiText);
  nlohmann::json wideMode = preset;
  // 4294967301 is 2^32 + 5, which does not fit 32 bits and must be refused rather than truncated
  // to 5.
  wideMode["rmem"]["mode"] = 4294967301ull;
  nlohmann::json floatMode = preset;
  // A float is refused even though its value is integral.
  floatMode["rmem"]["mode"] = 1.0;
  nlohmann::json shiftOne = preset;
  // With an address shift of 1, the executor's address no longer fits the start record. This is
  // reported at launch as InternalError, not as a broken model.
  shiftOne["draminfo"]["addr_shift"] = 1;
  writer::ModelSpec garbled = writer::gcModel(0x70001);
  // 0xc1 is the one byte msgpack never uses, so parsing fails at the first byte.
  garbled.gc_executor.abi = {0xc1};
  writer::ModelSpec deep = writer::gcModel(0x70001);
  // The row named "nested 65 deep" expects this input to be refused with the same message as
  // garbled bytes.
  deep.gc_executor.abi.assign(65, 0x91);
  deep.gc_executor.abi.push_back(0x01);
  writer::ModelSpec noProgram = writer::gcModel(0x70001);
  noProgram.gc_executor.executor.clear();
  // arrange runs after the model is created and before launch. It lets a row break the file
  // references of a model that parsed cleanly.
  struct Row {
    const char* name;
    writer::ModelSpec spec;
    std::function<void(ModelImpl&)> arrange;
    StatusCode status;
    std::string error;
  };
  const auto none = [](ModelImpl&) {};
  const std::vector<Row> rows = {
      {"msgpack", garbled, none, StatusCode::Model_BrokenZFT, "Failed to parse the GC executor ABI as msgpack."},
      {"nested 65 deep", deep, none, StatusCode::Model_BrokenZFT, "Failed to parse the GC executor ABI as msgpack."},
      {"missing key", withAbi({{"abi_version", "1"}}), none, StatusCode::Model_BrokenZFT,
       "The GC executor ABI is not valid: ABI JSON: missing key 'ops'"},
      {"not UTF-8", withAbi({{"abi_version", "\xff"}}), none, StatusCode::Model_BrokenZFT,
       "The GC executor ABI is not valid: [json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF"},
      {"mode 2^32 + 5", withAbi(wideMode), none, StatusCode::Model_BrokenZFT,
       "The GC executor ABI has no valid \"rmem.mode\" entry."},
      {"mode 1.0", withAbi(floatMode), none, StatusCode::Model_BrokenZFT,
       "The GC executor ABI has no valid \"rmem.mode\" entry."},
      {"empty program", noProgram, none, StatusCode::Model_BrokenZFT, "The GC executor program is empty."},
      {"ABI file gone",
       writer::gcModel(0x70001),
       [](ModelImpl& m) { const_cast<zft::GcExecutor&>(m.mZFT.getGcExecutor()).abi_path += ".gone"; },
       StatusCode::Model_BrokenZFT, "Failed to open the GC executor ABI file ("},
      {"program past the file's end",
       writer::gcModel(0x70001),
       [](ModelImpl& m) { const_cast<zft::GcExecutor&>(m.mZFT.getGcExecutor()).executor_offset += 1 << 20; },
       StatusCode::Model_BrokenZFT, "Failed to read the GC executor payload from the file ("},
      {"start record", withAbi(shiftOne), none, StatusCode::InternalError,
       "[1fffe] The GC start record cannot hold address 0x"},
  };
  // Every failed launch must leave the card's allocation count exactly where it was before the
  // loop.
  const size_t before = card_->allocations();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // launch is false so the fixture does not expect OK. Each row writes its own file, so the
    // file-based rows break only their own model.
    ModelImpl* m = model(row.spec, false, std::string(row.name) + ".zft");
    ASSERT_NE(m, nullptr);
    // The const_cast edits the parsed ZFT in place: a missing ABI path, or a program offset 1 MiB
    // past the file's end.
    row.arrange(*m);
    std::vector<std::string> errors;
    {
      // The capture is scoped to the launch alone, so only its error lines are counted.
      nq_test::LogCapture log;
      EXPECT_EQ(m->launch(*accelerator_), row.status);
      errors = log.messages(spdlog::level::err);
    }
    ASSERT_EQ(errors.size(), 1u);
    // rfind(prefix, 0) == 0 is a prefix test, because messages such as the file and address ones
    // end with text that varies.
    EXPECT_EQ(errors[0].rfind(row.error, 0), 0u) << errors[0];
    // A refused launch rolls back whole: no launched state, no executor, no card memory and no
    // pool buffer.
    EXPECT_FALSE(m->isLaunched());
    EXPECT_FALSE(m->mGCExecutor.has_value());
    EXPECT_EQ(card_->allocations(), before);
    EXPECT_EQ(m->mMemoryPool.buffersInUse(), 0u);
    {
      // With the switch unset, the GC payloads are not read, so the same model now launches. This
      // also shows the failed launch left it reusable.
      nq_test::ScopedEnv off("NQRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", std::nullopt);
      EXPECT_EQ(m->launch(*accelerator_), StatusCode::OK);
    }
    EXPECT_EQ(m->dispose(), StatusCode::OK);
  }
  // Unset, the payloads are never read: a garbled ABI launches.
  {
    nq_test::ScopedEnv off("NQRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", std::nullopt);
    // Here model() launches and expects OK despite the garbled ABI.
    ModelImpl* m = model(garbled, true, "unset.zft");
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->mGCExecutor.has_value());
    EXPECT_EQ(m->dispose(), StatusCode::OK);
  }
  // Without "@GCX": the warning, and host scheduling.
  writer::ModelSpec bare = writer::gcModel(0x70001);
  // An empty executor section makes the ZFT carry no GC executor at all, which is the fallback
  // case and not an error.
  bare.gc_executor = {};
  ModelImpl* m = model(bare, false, "bare.zft");
  ASSERT_NE(m, nullptr);
  nq_test::LogCapture log;
  EXPECT_EQ(m->launch(*accelerator_), StatusCode::OK);
  EXPECT_EQ(log.messages(spdlog::level::warn),
            std::vector<std::string>{
                "GlobalCore scheduling is enabled, but this ZFT does not support it. Falling back to host scheduling."});
  EXPECT_FALSE(m->mGCExecutor.has_value());
}

// The run's own refusals and device failures: status, the line, and nothing left.
TEST_F(GcCardTest, RunFailures) {
  ModelImpl* m = model(writer::gcModel(0x70001));
  ASSERT_NE(m, nullptr);
  // A batch of two, which infer cannot produce because the fixture always feeds 1x4x4x3.
  const tessar::Tensor two(std::vector<int64_t>{2, 4, 4, 3}, tessar::DType::kF32);
  struct Row {
    const char* name;
    std::function<StatusCode()> request;
    std::function<void()> after;
    StatusCode status;
    std::string error;
  };
  const auto none = [] {};
  // Returns a request that arms one failure knob, runs three BatchParams and disarms it. request
  // and knobs are copied into the inner lambda because it runs after knob returns.
  const auto knob = [&](platform::CardRequest request, platform::CardKnobs knobs) {
    return [&, request, knobs] {
      card_->setKnobs(request, knobs);
      const StatusCode status = infer(*m, batchParams(3)).status;
      card_->clearKnobs();
      return status;
    };
  };
  const std::vector<Row> rows = {
      {"batch of two",
       [&] {
         StatusCode status = StatusCode::OK;
         // Calls runModelByGC directly so the batch-of-two tensor reaches the executor's own
         // check.
         m->runModelByGC({two}, batchParams(1), 0, status);
         return status;
       },
       none, StatusCode::NotImplemented, "The GC executor supports batch_size == 1 only. (got 2)"},
      {"no BatchParam", [&] { return infer(*m, {}).status; }, none, StatusCode::Model_InvalidBatchParam,
       "The GC executor needs at least one BatchParam."},
      {"lock refused", knob(platform::CardRequest::Lock, {.fail = true}), none, StatusCode::Driver_FailedToLockCore,
       "lockCore: cores "},
      {"unlock refused", knob(platform::CardRequest::Unlock, {.fail = true}), [&] { card_->dropLocks(); },
       StatusCode::Driver_FailedToUnlockCore, "unlockCore: core 0x1fffe in mode 4 was not unlocked"},
      {"transfers fail", knob(platform::CardRequest::DmaTransfer, {.fail = true}), none,
       StatusCode::Driver_FailedToWriteMemoryBuffer, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> errors;
    {
      nq_test::LogCapture log;
      EXPECT_EQ(row.request(), row.status);
      errors = log.messages(spdlog::level::err);
    }
    row.after();
    // A device failure may log several lines, and the row's message is the last one.
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().rfind(row.error, 0), 0u) << errors.back();
    expectClean(*m);
    // After every failure the model must still run a one-parameter request, adding 2 for its two
    // runs.
    expectAdded(infer(*m, batchParams(1)), 2);
  }
}

TEST_F(GcCardTest, TimeOut) {
  ModelImpl* m = model(writer::gcModel(0x70001));
  ASSERT_NE(m, nullptr);
  // A 100 ms timeout keeps the test short while the card's wait never completes.
  nq_test::ScopedEnv timeout("NQRUNTIME_NPU_TIMEOUT_MS", "100");
  card_->setKnobs(platform::CardRequest::Wait, {.neverComplete = true});
  nq_test::LogCapture log;
  EXPECT_EQ(infer(*m, batchParams(1)).status, StatusCode::Acc_NPUTimeout);
  const std::vector<std::string> errors = log.messages(spdlog::level::err);
  // The timeout line is searched for among all error lines rather than required to be the only
  // one.
  EXPECT_NE(std::find(errors.begin(), errors.end(), "[1fffe] Timeout occurred while running the GC executor."),
            errors.end());
  // Knobs are cleared first so the cleanliness check is not affected by the stuck wait.
  card_->clearKnobs();
  expectClean(*m);
}

// An input recognised as channel-height-width is converted as such.
TEST_F(GcCardTest, ChannelMajorInput) {
  ModelImpl* m = model(writer::gcModel(0x70001));
  ASSERT_NE(m, nullptr);
  std::vector<float> chw(48);
  // Values i % 29 − 14 lie in [−14, 14] and do not repeat with the 16-element period of a channel
  // plane, so a wrong transposition would show.
  for (size_t i = 0; i < chw.size(); ++i) chw[i] = static_cast<float>(static_cast<int>(i) % 29 - 14);
  const tessar::Tensor input(chw.data(), std::vector<int64_t>{1, 3, 4, 4}, tessar::DType::kF32);
  StatusCode status = StatusCode::InternalError;
  const std::vector<tessar::Tensor> outputs = m->runModelByGC({input}, batchParams(1), 0, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(outputs.size(), 1u);
  const float* out = reinterpret_cast<const float*>(outputs[0].firstElement());
  for (int h = 0; h < 4; ++h) {
    for (int w = 0; w < 4; ++w) {
      for (int c = 0; c < 3; ++c) {
        // Output is height-width-channel: HWC index (h*4+w)*3+c must equal CHW element (c*4+h)*4+w
        // plus 2. For example, h=1, w=2, c=0 gives out[18] = chw[6] + 2 = −8 + 2 = −6.
        ASSERT_EQ(out[(h * 4 + w) * 3 + c], chw[static_cast<size_t>((c * 4 + h) * 4 + w)] + 2) << h << w << c;
      }
    }
  }
}

// A bundle with no request-valued RMEM entry takes an empty list without a
// row: nothing would run and the outputs would be stale.
TEST_F(GcCardTest, EmptyBatchParamList) {
  writer::ModelSpec spec = writer::gcModel(0x70001);
  // Clears every bundle's RMEM ids, so no BatchParam value is written to any layer.
  for (writer::BundleSpec& bundle : spec.bundles) bundle.rmem_ids.clear();
  ModelImpl* m = model(spec);
  ASSERT_NE(m, nullptr);
  // A non-empty list still runs in full: two params, two runs each, adding 4.
  expectAdded(infer(*m, batchParams(2)), 4);
  nq_test::LogCapture log;
  EXPECT_EQ(infer(*m, {}).status, StatusCode::Model_InvalidBatchParam);
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"The GC executor needs at least one BatchParam."});
  expectClean(*m);
}

// A request's BatchParams become RMEM values of every NPU layer, run by the
// GC executor or layer by layer: a negative length or size, or a cache id
// outside the model's cache batches (without a KV cache: the request's own),
// is refused with one line before anything reaches the card; the values at
// the edges of their ranges run.
TEST_F(GcCardTest, BatchParamsOutsideTheirRangesReachNothing) {
  writer::ModelSpec cached = writer::gcModel(0x70001);
  // Two batches of one KV cache (over the input's area), and no cached sequence length.
  zft::CacheDesignation cache;
  cache.name = "kv";
  cache.size = 48;
  // Two cache batches, ids 0 and 1, over the input's placements. This makes [0, 2) the valid
  // cache_id range for the cached model.
  for (uint32_t k = 0; k < 2; ++k) cache.batches.push_back({k, cached.bundles[0].inputs[0].placements});
  cached.bundles[0].cache_designations = {cache};
  // Without a KV cache, the bound is the request's own BatchParam count. For example, three params
  // allow ids in [0, 3), so {1,0,2},{1,0,0},{1,0,3} is refused at index 2 and not at index 0.
  const std::string noCache = "the request's batches: the model has no KV cache.";
  struct Row {
    const char* name;
    bool withCache;
    std::vector<BatchParam> params;
    std::string error;  // none: the request runs
  };
  const std::vector<Row> rows = {
      {"sequence_length -1", false, {{1, 0, 0}, {-1, 0, 1}}, "BatchParam[1] has sequence_length -1: it must be at least 0."},
      {"cache_size -5", false, {{1, -5, 0}}, "BatchParam[0] has cache_size -5: it must be at least 0."},
      {"cache_id -1", false, {{1, 0, -1}}, "BatchParam[0] has cache_id -1: it must lie in [0, 1), " + noCache},
      {"cache_id 2^31 - 1", false, {{1, 0, 0}, {1, 0, INT32_MAX}},
       "BatchParam[1] has cache_id 2147483647: it must lie in [0, 2), " + noCache},
      {"cache_id 3 of three batches", false, {{1, 0, 2}, {1, 0, 0}, {1, 0, 3}},
       "BatchParam[2] has cache_id 3: it must lie in [0, 3), " + noCache},
      {"cache_id 2 of two cache batches", true, {{1, 0, 2}},
       "BatchParam[0] has cache_id 2: it must lie in [0, 2), the model's cache batches."},
      {"lengths and sizes 0, ids 2 to 0", false, {{0, 0, 2}, {0, 0, 1}, {0, 0, 0}}, ""},
      {"cache_id 1 of two cache batches", true, {{1, 7, 1}}, ""},
  };
  for (const bool byGC : {true, false}) {
    // Without GlobalCore scheduling the layers run one after the other.
    std::optional<nq_test::ScopedEnv> layerByLayer;
    // The optional keeps the unset variable alive for both models of the layer-by-layer pass and
    // restores it when the iteration ends.
    if (!byGC) layerByLayer.emplace("NQRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", std::nullopt);
    for (const bool withCache : {false, true}) {
      ModelImpl* m = model(withCache ? cached : writer::gcModel(0x70001));
      ASSERT_NE(m, nullptr);
      // The executor exists exactly when GlobalCore scheduling is on, which confirms the switch
      // took effect.
      ASSERT_EQ(m->mGCExecutor.has_value(), byGC);
      for (const Row& row : rows) {
        if (row.withCache != withCache) continue;
        SCOPED_TRACE(std::string(row.name) + (byGC ? ", by the GC executor" : ", layer by layer"));
        hook_->clear();
        // The request log is cleared and enabled only around the inference, so a refused row can
        // prove that no request reached the card.
        card_->clearRequestLog();
        card_->setRequestLog(true);
        nq_test::LogCapture log;
        const StatusCode status = infer(*m, row.params).status;
        card_->setRequestLog(false);
        if (row.error.empty()) {
          EXPECT_EQ(status, StatusCode::OK);
          EXPECT_EQ(log.errors(), 0u);
          // Layer-by-layer runs bypass the GC hook, so only the GC pass records a run.
          EXPECT_EQ(hook_->runs().size(), byGC ? 1u : 0u);
        } else {
          EXPECT_EQ(status, StatusCode::Model_InvalidBatchParam);
          EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{row.error});
          EXPECT_TRUE(card_->requestLog().empty());
          EXPECT_TRUE(hook_->runs().empty());
        }
        expectClean(*m);
      }
      EXPECT_EQ(m->dispose(), StatusCode::OK);
    }
  }
}

TEST_F(GcCardTest, HostLayerRefused) {
  writer::ModelSpec spec = writer::gcModel(0x70001);
  writer::ModelDescDoc doc;
  doc.inputs = {"image"};
  doc.outputs = {"copy"};
  // Two NPU layers followed by a CPU Cast, in a model marked as supporting BatchLLM.
  doc.shapes = {{"image", {1, 4, 4, 3}}, {"mid", {1, 4, 4, 3}}, {"scores", {1, 4, 4, 3}}, {"copy", {1, 4, 4, 3}}};
  doc.supportBatchLLM = true;
  doc.addInputLayer("image");
  doc.addNPULayer("npu_0", {"image"}, {"mid"}, 0);
  doc.addNPULayer("npu_1", {"mid"}, {"scores"}, 1);
  doc.addCPULayer("copy", "Cast", {"scores"}, {1, 4, 4, 3}, {{"data_type", "float32"}});
  spec.metadata = {writer::metadatumOf(doc)};
  ModelImpl* m = model(spec);
  ASSERT_NE(m, nullptr);
  nq_test::LogCapture log;
  // The model launches (model() expects OK), and the CPU layer is refused only when a request
  // runs.
  EXPECT_EQ(infer(*m, batchParams(1)).status, StatusCode::NotImplemented);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"BatchLLM model should not include CPU Operators"});
  expectClean(*m);
}

}  // namespace
}  // namespace gc_test
