// Configuration resolution, the file checks, the core-mode filter and the
// target cores, on in-memory model files against the embedded hardware.

#include <gtest/gtest.h>

#include "model/model_checks.h"
#include "model_fixture.h"
#include "nq_test/make_bundle.h"

namespace model_test {
namespace {

// Builds an in-memory ZFT with one bundle per spec, kept in the order given.
zft::ZFT fileOf(const std::vector<writer::BundleSpec>& specs) {
  std::vector<zft::Bundle> bundles;
  for (const writer::BundleSpec& spec : specs) bundles.push_back(nq_test::makeBundle(spec));
  zft::ZFT file;
  file.setBundles(std::move(bundles));
  return file;
}

// A bundle whose core configurations are exactly these, all in one mode.
writer::BundleSpec bundleWithCores(CoreMode mode, const std::vector<CoreId>& cores) {
  writer::BundleSpec bundle = singleBundle({Core::Core0});
  // Only the core configuration list is replaced; the placements singleBundle made for Core0 are
  // left as they were.
  bundle.cores.clear();
  for (const CoreId& id : cores) bundle.cores.push_back(coreConfig(id.cluster, id.core, mode));
  return bundle;
}

// Core0 to Core3 of the cluster in that order, with GlobalCore appended last when asked, so
// (Cluster0, true) gives five ids.
std::vector<CoreId> clusterCores(Cluster cluster, bool withGlobalCore) {
  std::vector<CoreId> cores;
  for (const Core core : {Core::Core0, Core::Core1, Core::Core2, Core::Core3}) cores.push_back({cluster, core});
  if (withGlobalCore) cores.push_back({cluster, Core::GlobalCore});
  return cores;
}

// a is taken by value, so the result is a copy of a followed by b.
std::vector<CoreId> concat(std::vector<CoreId> a, const std::vector<CoreId>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Result of one resolveConfig call; the InternalError default shows up in a failure if the call
// never sets the status.
struct Resolved {
  std::vector<BundleConfig> configs;
  StatusCode status = StatusCode::InternalError;
  std::vector<std::string> errors;
};

// Gives every bundle the same ModelConfig and keeps only the error-level lines logged during the
// call; orvix-rb is the default hardware.
Resolved resolve(const zft::ZFT& file, const ModelConfig& config, const std::string& hw = "orvix-rb") {
  Resolved resolved;
  nq_test::LogCapture log;
  resolved.configs = resolveConfig(std::vector<ModelConfig>(file.getBundles().size(), config), file, hardware(hw),
                                   resolved.status);
  resolved.errors = log.messages(spdlog::level::err);
  return resolved;
}

// ModelConfig(2) asks for two cores under automatic allocation; the candidate list still holds all
// eight local cores (Core0 to Core3 of both clusters, no GlobalCore), while numCores stays at 2.
TEST(ResolveConfig, SingleWithAutomaticAllocationTakesEveryLocalCore) {
  const Resolved resolved = resolve(fileOf({singleBundle({Core::Core0})}), ModelConfig(2));
  ASSERT_EQ(resolved.status, StatusCode::OK);
  ASSERT_EQ(resolved.configs.size(), 1u);
  const BundleConfig& config = resolved.configs[0];
  EXPECT_EQ(config.coreMode, CoreMode::Single);
  EXPECT_EQ(config.policy, CoreAllocationPolicy::Auto);
  EXPECT_EQ(config.coreIds, concat(clusterCores(Cluster::Cluster0, false), clusterCores(Cluster::Cluster1, false)));
  EXPECT_EQ(config.numCores, 2);
  EXPECT_EQ(config.activationSlots, 16);
}

// The core list follows cluster number, not the order given: clusters {Cluster1, Cluster0} yield
// Cluster0's five cores and then Cluster1's five, and a repeated Cluster0 yields its five cores
// once, while clusters is kept exactly as passed.
TEST(ResolveConfig, ClusterModesTakeEveryCoreOfTheirClustersOnce) {
  const zft::ZFT multi = fileOf({bundleWithCores(CoreMode::Multi, clusterCores(Cluster::Cluster0, true))});
  const std::vector<CoreId> both = concat(clusterCores(Cluster::Cluster0, true), clusterCores(Cluster::Cluster1, true));
  struct Case {
    std::vector<Cluster> clusters;
    std::vector<CoreId> cores;
  };
  for (const Case& c : {Case{{Cluster::Cluster1, Cluster::Cluster0}, both},
                        Case{{Cluster::Cluster0, Cluster::Cluster0}, clusterCores(Cluster::Cluster0, true)}}) {
    ModelConfig config;
    ASSERT_TRUE(config.setMultiCoreMode(c.clusters));
    const Resolved resolved = resolve(multi, config);
    ASSERT_EQ(resolved.status, StatusCode::OK);
    EXPECT_EQ(resolved.configs[0].coreIds, c.cores);
    EXPECT_EQ(resolved.configs[0].numCores, static_cast<int>(c.cores.size()));
    EXPECT_EQ(resolved.configs[0].clusters, c.clusters);
  }

  // Global8 takes both clusters and all ten cores even though the bundle names only Cluster0's
  // GlobalCore.
  ModelConfig global8;
  global8.setGlobal8CoreMode();
  const Resolved all =
      resolve(fileOf({bundleWithCores(CoreMode::Global8, {{Cluster::Cluster0, Core::GlobalCore}})}), global8);
  ASSERT_EQ(all.status, StatusCode::OK);
  EXPECT_EQ(all.configs[0].clusters, (std::vector<Cluster>{Cluster::Cluster0, Cluster::Cluster1}));
  EXPECT_EQ(all.configs[0].coreIds, both);
  EXPECT_EQ(all.configs[0].numCores, 10);
}

// Each refusal must set its own status, log exactly the one error line shown, and return no
// configs.
TEST(ResolveConfig, Refusals) {
  ModelConfig multiOnCluster1;
  multiOnCluster1.setMultiCoreMode({Cluster::Cluster1});
  struct Case {
    const char* name;
    zft::ZFT file;
    ModelConfig config;
    std::string hw;
    StatusCode status;
    std::string line;
  };
  // The messages are compared whole, including the numbers they print; ModelConfig(9) asks for one
  // core more than the eight local cores reported for orvix-rb.
  const std::vector<Case> cases = {
      {"mode not in the bundle", fileOf({singleBundle({Core::Core0})}), multiOnCluster1, "orvix-rb",
       StatusCode::Model_ZFTAndModelConfigNotMatch, "bundle[0] doesn't support the core mode(1)"},
      {"cluster not on the device", fileOf({bundleWithCores(CoreMode::Multi, clusterCores(Cluster::Cluster0, true))}),
       multiOnCluster1, "quendal-rb", StatusCode::Model_NoTargetCores,
       "Invalid cluster: Cluster 20000 is not available on the quendal-rb device."},
      {"more cores than the device", fileOf({singleBundle({Core::Core0})}), ModelConfig(9), "orvix-rb",
       StatusCode::Model_NoTargetCores, "Invalid `num_cores` value: 9. orvix-rb device has 8 local cores."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Resolved resolved = resolve(c.file, c.config, c.hw);
    EXPECT_EQ(resolved.status, c.status);
    EXPECT_EQ(resolved.errors, std::vector<std::string>{c.line});
    EXPECT_TRUE(resolved.configs.empty());
  }
}

struct Detected {
  std::vector<ModelConfig> configs;
  StatusCode status = StatusCode::InternalError;
  std::vector<std::string> errors;
};

// Same capture pattern as resolve, but for detectSupportedCoreMode, with the default ModelConfig
// unless one is passed.
Detected detect(const zft::ZFT& file, const ModelConfig& config = ModelConfig()) {
  Detected detected;
  nq_test::LogCapture log;
  detected.configs = detectSupportedCoreMode(file, std::vector<ModelConfig>(file.getBundles().size(), config),
                                             hardware(), detected.status);
  detected.errors = log.messages(spdlog::level::err);
  return detected;
}

// A bundle offering only multi-mode cores on Cluster0 is detected as Multi on Cluster0 alone.
TEST(DetectSupportedCoreMode, FromTheCoreConfigurations) {
  Detected multi = detect(fileOf({bundleWithCores(CoreMode::Multi, clusterCores(Cluster::Cluster0, true))}));
  ASSERT_EQ(multi.status, StatusCode::OK);
  EXPECT_EQ(multi.configs[0].getCoreMode(), CoreMode::Multi);
  EXPECT_EQ(multi.configs[0].getClusters(), std::vector<Cluster>{Cluster::Cluster0});

  writer::BundleSpec relocatable = singleBundle({Core::Core0});
  // A single relocation record in mode 0 lets the Single bundle take every local core of both
  // clusters, not just its Core0.
  relocatable.relocation_info.resize(1);
  relocatable.relocation_info[0].core_mode = 0;
  Detected single = detect(fileOf({relocatable}));
  ASSERT_EQ(single.status, StatusCode::OK);
  EXPECT_EQ(single.configs[0].getCoreMode(), CoreMode::Single);
  EXPECT_EQ(single.configs[0].getCoreIds(),
            concat(clusterCores(Cluster::Cluster0, false), clusterCores(Cluster::Cluster1, false)));

  writer::BundleSpec relocatableMulti = bundleWithCores(CoreMode::Multi, clusterCores(Cluster::Cluster0, false));
  relocatableMulti.relocation_info.resize(1);
  // A relocation record left at its defaults widens a multi-mode bundle from Cluster0 to both
  // clusters.
  Detected clusters = detect(fileOf({relocatableMulti}));
  EXPECT_EQ(clusters.configs[0].getClusters(), (std::vector<Cluster>{Cluster::Cluster0, Cluster::Cluster1}));
}

// Detection gives two activation slots by default, but a value the caller set (3 here) is kept.
TEST(DetectSupportedCoreMode, UserSlotsSurviveTheSetter) {
  const zft::ZFT file = fileOf({singleBundle({Core::Core0})});
  EXPECT_EQ(detect(file).configs[0].getActivationSlots(), 2);
  ModelConfig withSlots;
  withSlots.setActivationSlots(3);
  EXPECT_EQ(detect(file, withSlots).configs[0].getActivationSlots(), 3);
}

// Each faulty bundle is placed after a valid one, which is why every message names bundle 1.
TEST(DetectSupportedCoreMode, Refusals) {
  writer::BundleSpec noCores = singleBundle({Core::Core0});
  noCores.cores.clear();
  writer::BundleSpec badMode = singleBundle({Core::Core0});
  // 7 lies outside the core modes used in this file, so the ZFT is rejected as holding an invalid
  // mode.
  badMode.cores[0].core_mode = 7;
  writer::BundleSpec twoModes = singleBundle({Core::Core0});
  twoModes.cores.push_back(coreConfig(Cluster::Cluster0, Core::Core1, CoreMode::Multi));
  struct Case {
    writer::BundleSpec bundle;
    std::string line;
  };
  for (const Case& c :
       {Case{noCores, "Bundle 1 of the ZFT has no core configuration."},
        Case{badMode, "The ZFT contains an invalid CoreMode"},
        Case{twoModes,
             "`CoreMode::Auto` can be used only when each bundle of the ZFT has exactly one core mode, but bundle 1 "
             "has more than one. Please set the core mode explicitly."}}) {
    const Detected detected = detect(fileOf({singleBundle({Core::Core0}), c.bundle}));
    EXPECT_EQ(detected.status, StatusCode::Model_ZFTAndModelConfigNotMatch);
    EXPECT_EQ(detected.errors, std::vector<std::string>{c.line});
  }
}

// Both records are in mode 0: with one of them in group 0 the bundle counts as relocatable for
// Single, with both in group 0 it does not, and it also does not for Global or when two configs
// are given for one bundle.
TEST(IsRelocatable, CountsTheRecordsOfGroupZeroInTheMode) {
  writer::BundleSpec bundle = singleBundle({Core::Core0});
  bundle.relocation_info.resize(2);
  for (zft::RelocationInfo& record : bundle.relocation_info) record.core_mode = 0;
  bundle.relocation_info[0].group = 0;
  bundle.relocation_info[1].group = 1;
  BundleConfig single;
  single.coreMode = CoreMode::Single;
  EXPECT_TRUE(isRelocatable(fileOf({bundle}), {single}));
  bundle.relocation_info[1].group = 0;
  EXPECT_FALSE(isRelocatable(fileOf({bundle}), {single}));
  BundleConfig global = single;
  global.coreMode = CoreMode::Global;
  EXPECT_FALSE(isRelocatable(fileOf({bundle}), {global}));
  EXPECT_FALSE(isRelocatable(fileOf({bundle}), {single, single}));
}

struct Matched {
  bool match = false;
  std::vector<std::string> errors;
};

// Runs doesZFTAndModelConfigMatch under log capture and keeps its error lines.
Matched match(const zft::ZFT& file, const std::vector<BundleConfig>& configs) {
  Matched matched;
  nq_test::LogCapture log;
  matched.match = doesZFTAndModelConfigMatch(file, configs);
  matched.errors = log.messages(spdlog::level::err);
  return matched;
}

// The bundle offers Single on Core0 and Core1 and Multi on Cluster0; with its one rmem entry set
// to type 2, two single cores are refused with the cache message, while Multi over Cluster0's five
// cores passes.
TEST(DoesZFTAndModelConfigMatch, CacheModelsOnOneCoreUnlessClusterModes) {
  writer::BundleSpec bundle = singleBundle({Core::Core0, Core::Core1});
  addMode(bundle, CoreMode::Multi, clusterCores(Cluster::Cluster0, true), clusterCores(Cluster::Cluster0, false),
          {{Cluster::Cluster0, Core::GlobalCore}});
  bundle.rmem_ids.resize(1);
  bundle.rmem_ids[0].type = 2;
  const zft::ZFT file = fileOf({bundle});
  BundleConfig single;
  single.coreMode = CoreMode::Single;
  single.coreIds = {{Cluster::Cluster0, Core::Core0}, {Cluster::Cluster0, Core::Core1}};
  single.numCores = 2;
  const Matched refused = match(file, {single});
  EXPECT_FALSE(refused.match);
  EXPECT_EQ(refused.errors, std::vector<std::string>{"Model using cache is allowed to use only one NPU core."});
  BundleConfig multi;
  multi.coreMode = CoreMode::Multi;
  multi.coreIds = clusterCores(Cluster::Cluster0, true);
  multi.numCores = 5;
  EXPECT_TRUE(match(file, {multi}).match);
}

// Under Auto with Single mode, a bundle whose only core is a multi-mode Cluster1 Core2 is refused,
// and the error lists the modes and cores the file does offer as a table.
TEST(DoesZFTAndModelConfigMatch, AutomaticAllocationWithoutSingleCoresShowsTheTable) {
  const zft::ZFT file = fileOf({bundleWithCores(CoreMode::Multi, {{Cluster::Cluster1, Core::Core2}})});
  BundleConfig config;
  config.coreMode = CoreMode::Single;
  config.policy = CoreAllocationPolicy::Auto;
  config.numCores = 1;
  const Matched matched = match(file, {config});
  EXPECT_FALSE(matched.match);
  EXPECT_EQ(matched.errors,
            std::vector<std::string>{
                "Core allocation policy is set to `Auto`, but no supported single-core mode cores are detected in the "
                "ZFT file. The ZFT file supports the following core mode and cores.\n"
                "+---------------------------------------------------------------------------------------+\n"
                "|                            Supported Core Modes and Cores                             |\n"
                "+------------+-----------+--------------------------------------------------------------+\n"
                "| Core Mode  | Cluster   | Cores                                                        |\n"
                "+------------+-----------+--------------------------------------------------------------+\n"
                "| Multi      | Cluster1  | [Core2]                                                      |\n"
                "+------------+-----------+--------------------------------------------------------------+\n"});
}

// Global mode needs a GlobalCore among the core configurations, so a global-mode Core0 fails; mode
// 5 is unknown and is logged in hex. Only the start of the first message is compared, through
// rfind at position 0.
TEST(DoesSupportedCoresMatchGivenCoreModeAndCores, GlobalAndUnknownModes) {
  const std::vector<zft::CoreConfig> cores = {coreConfig(Cluster::Cluster0, Core::Core0, CoreMode::Global)};
  nq_test::LogCapture log;
  EXPECT_FALSE(doesSupportedCoresMatchGivenCoreModeAndCores(cores, CoreMode::Global, {}));
  EXPECT_FALSE(doesSupportedCoresMatchGivenCoreModeAndCores(cores, static_cast<CoreMode>(5), {}));
  const std::vector<std::string> errors = log.messages(spdlog::level::err);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("The ModelConfig object specifies global core mode, but no global cores are included", 0),
            0u);
  EXPECT_EQ(errors[1], "Unexpected core mode, 0x5");
  EXPECT_TRUE(doesSupportedCoresMatchGivenCoreModeAndCores(
      {coreConfig(Cluster::Cluster0, Core::GlobalCore, CoreMode::Global)}, CoreMode::Global, {}));
}

// Single takes the first local core in the target list (Cluster0 Core1), Multi on Cluster1 takes
// that cluster's GlobalCore, and Global8 takes the whole list unchanged.
TEST(BuildBundleTargetCoreIds, PerBundleByMode) {
  ModelImpl model("unused.zft", ModelConfig());
  BundleConfig single;
  single.coreMode = CoreMode::Single;
  BundleConfig multi;
  multi.coreMode = CoreMode::Multi;
  multi.clusters = {Cluster::Cluster1};
  BundleConfig global8;
  global8.coreMode = CoreMode::Global8;
  model.mBundleConfigs = {single, multi, global8};
  model.mTargetCoreIds = {{Cluster::Cluster1, Core::GlobalCore}, {Cluster::Cluster0, Core::Core1}};
  EXPECT_EQ(model.buildBundleTargetCoreIds(), StatusCode::OK);
  EXPECT_EQ(model.mBundleTargetCoreIds,
            (std::vector<std::vector<CoreId>>{{{Cluster::Cluster0, Core::Core1}},
                                              {{Cluster::Cluster1, Core::GlobalCore}},
                                              model.mTargetCoreIds}));

  // With only a GlobalCore left, the Single bundle 0 has no core, and the whole call returns
  // Model_NoTargetCores.
  model.mTargetCoreIds = {{Cluster::Cluster0, Core::GlobalCore}};
  nq_test::LogCapture log;
  EXPECT_EQ(model.buildBundleTargetCoreIds(), StatusCode::Model_NoTargetCores);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"No target core is available for bundle 0 with core mode 0x0."});
}

// Under Manual the call is refused and logs an error; under Auto the list is stored in the order
// given, unsorted, and isTarget reports only the ids it holds.
TEST(SetTargetCoreIds, OnlyUnderAutomaticAllocationAndInTheGivenOrder) {
  ModelImpl model("unused.zft", ModelConfig());
  BundleConfig config;
  config.policy = CoreAllocationPolicy::Manual;
  model.mBundleConfigs = {config};
  const std::vector<CoreId> unsorted = {{Cluster::Cluster1, Core::Core2}, {Cluster::Cluster0, Core::Core3}};
  {
    nq_test::LogCapture log;
    EXPECT_FALSE(model.setTargetCoreIds(unsorted));
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"setTargetCoreIds only allows AutoMode"});
  }
  model.mBundleConfigs[0].policy = CoreAllocationPolicy::Auto;
  EXPECT_TRUE(model.setTargetCoreIds(unsorted));
  EXPECT_EQ(model.mTargetCoreIds, unsorted);
  EXPECT_TRUE(model.isTarget({Cluster::Cluster0, Core::Core3}));
  EXPECT_FALSE(model.isTarget({Cluster::Cluster0, Core::Core2}));
}

struct Checked {
  bool result = false;
  std::vector<std::string> errors;
};

// Runs any callable returning bool under log capture and keeps its error lines.
template <typename Check>
Checked runCheck(Check check) {
  Checked checked;
  nq_test::LogCapture log;
  checked.result = check();
  checked.errors = log.messages(spdlog::level::err);
  return checked;
}

// Every failed check logs its own line, and the summary line always comes last.
TEST(CheckZFT, EveryTestIsMadeBeforeTheSummary) {
  const std::string summary = "The ZFT file is invalid. Please check if it was compiled properly.";
  const Checked empty = runCheck([] { return checkZFT(zft::ZFT()); });
  EXPECT_FALSE(empty.result);
  EXPECT_EQ(empty.errors, (std::vector<std::string>{"No bundle in the ZFT.", summary}));

  writer::BundleSpec bare = singleBundle({Core::Core0});
  bare.inputs.clear();
  bare.outputs.clear();
  bare.section_binaries.clear();
  const Checked none = runCheck([&] { return checkZFT(fileOf({bare})); });
  EXPECT_EQ(none.errors, (std::vector<std::string>{"No input data in the ZFT.", "No output data in the ZFT.",
                                                   "No section binaries data in the ZFT.", summary}));
  // A file whose second bundle is bare still passes, because its first bundle is complete.
  EXPECT_TRUE(checkZFT(fileOf({singleBundle({Core::Core0}), bare})));
}

TEST(CheckZFTCoresAtEachMode, DesignationsLieOnTheModesCores) {
  // Multi on Cluster0: I/O on the four cores, sections on the GlobalCore.
  const auto multiBundle = [] {
    writer::BundleSpec bundle = singleBundle({Core::Core0});
    addMode(bundle, CoreMode::Multi, clusterCores(Cluster::Cluster0, true), clusterCores(Cluster::Cluster0, false),
            {{Cluster::Cluster0, Core::GlobalCore}});
    return bundle;
  };
  EXPECT_TRUE(checkZFTCores(fileOf({multiBundle()})));

  writer::BundleSpec threeCores = multiBundle();
  // Removing Core3's multi-mode placement leaves the first input on three of the mode's four
  // cores, which must be reported as an INPUT mismatch.
  std::erase_if(threeCores.inputs[0].placements, [](const zft::Placement& p) {
    return p.core_config.core_mode == 1 && p.core_config.core_id.core == Core::Core3;
  });
  const Checked input = runCheck([&] { return checkZFTCoresAtEachMode(fileOf({threeCores}), CoreMode::Multi); });
  EXPECT_FALSE(input.result);
  EXPECT_EQ(input.errors, std::vector<std::string>{"The ZFT file is invalid. A core mismatch was detected in INPUT "
                                                   "designations (core mode 0x1). Please check if it was compiled "
                                                   "properly."});

  // A copy of the section with type 3, moved from the GlobalCore to Core2, makes the multi-mode
  // section designations disagree, and the error names section 0x3.
  writer::BundleSpec sectionElsewhere = multiBundle();
  writer::SectionBinarySpec second = sectionElsewhere.section_binaries[0];
  second.record.type = 3;
  second.record.placements.back().core_config = coreConfig(Cluster::Cluster0, Core::Core2, CoreMode::Multi);
  sectionElsewhere.section_binaries.push_back(second);
  const Checked section =
      runCheck([&] { return checkZFTCoresAtEachMode(fileOf({sectionElsewhere}), CoreMode::Multi); });
  EXPECT_EQ(section.errors, std::vector<std::string>{"The ZFT file is invalid. A core mismatch was detected in binary "
                                                     "section 0x3 (core mode 0x1). Please check if it was compiled "
                                                     "properly."});

  // Global with a GlobalCore in each cluster: Cluster0's alone holds the bundle.
  writer::BundleSpec global = singleBundle({Core::Core0});
  addMode(global, CoreMode::Global,
          {{Cluster::Cluster0, Core::GlobalCore}, {Cluster::Cluster1, Core::GlobalCore}},
          {{Cluster::Cluster0, Core::GlobalCore}}, {{Cluster::Cluster0, Core::GlobalCore}});
  EXPECT_TRUE(checkZFTCoresAtEachMode(fileOf({global}), CoreMode::Global));
}

// Filtering to Single keeps only what is placed in mode 0, with order unchanged.
TEST(FilterBundlesByCoreMode, KeepsTheResolvedModeInOrder) {
  writer::BundleSpec bundle = singleBundle({Core::Core0, Core::Core1});
  addMode(bundle, CoreMode::Multi, clusterCores(Cluster::Cluster0, true), clusterCores(Cluster::Cluster0, false),
          {{Cluster::Cluster0, Core::GlobalCore}});
  zft::Output multiOnly = bundle.outputs[0];
  multiOnly.name = "multi only";
  // This output keeps only its multi-mode placements, so the filter must drop it entirely.
  std::erase_if(multiOnly.placements, [](const zft::Placement& p) { return p.core_config.core_mode == 0; });
  bundle.outputs.push_back(multiOnly);
  zft::CacheDesignation cache;
  cache.name = "kv";
  cache.batches.resize(2);
  // The first cache batch keeps only its single-mode placement; the second has none and is
  // removed, leaving one batch.
  cache.batches[0].placements = {placementOn(Cluster::Cluster0, Core::Core1, CoreMode::Multi, 0x10),
                                 placementOn(Cluster::Cluster0, Core::Core1, CoreMode::Single, 0x20)};
  cache.batches[1].placements = {placementOn(Cluster::Cluster0, Core::Core1, CoreMode::Multi, 0x30)};
  bundle.cache_designations = {cache};
  bundle.relocation_info.resize(2);
  // The mode-1 relocation record is dropped and the mode-0 record is kept together with its extra
  // address 7.
  bundle.relocation_info[0].core_mode = 1;
  bundle.relocation_info[1].core_mode = 0;
  bundle.relocation_info[1].extra_addresses = {7};

  BundleConfig single;
  single.coreMode = CoreMode::Single;
  const std::vector<zft::Bundle> filtered = filterBundlesByCoreMode(fileOf({bundle}).getBundles(), {single});
  ASSERT_EQ(filtered.size(), 1u);
  const zft::Bundle& kept = filtered[0];
  ASSERT_EQ(kept.getCores().size(), 2u);
  EXPECT_EQ(kept.getCores()[1].core_id, (CoreId{Cluster::Cluster0, Core::Core1}));
  ASSERT_EQ(kept.getOutputs().size(), 1u);
  ASSERT_EQ(kept.getInputs()[0].placements.size(), 2u);
  for (const zft::Placement& p : kept.getInputs()[0].placements) EXPECT_EQ(p.core_config.core_mode, 0u);
  EXPECT_EQ(kept.getSectionBinaryList()[0].placements.size(), 2u);
  ASSERT_EQ(kept.getCacheDesignations().size(), 1u);
  ASSERT_EQ(kept.getCacheDesignations()[0].batches.size(), 1u);
  EXPECT_EQ(kept.getCacheDesignations()[0].batches[0].placements,
            std::vector<zft::Placement>{placementOn(Cluster::Cluster0, Core::Core1, CoreMode::Single, 0x20)});
  ASSERT_EQ(kept.getRelocationInfo().size(), 1u);
  EXPECT_EQ(kept.getRelocationInfo()[0].extra_addresses, std::vector<uint64_t>{7});
}

// Under the default policy the targets are the union of the configs' cores, sorted and without
// duplicates: {C0 Core3, C0 Core0} plus {C0 Core0, C1 Core0} gives C0 Core0, C0 Core3, C1 Core0.
TEST(CollectTargetCoreIds, PerPolicy) {
  const std::vector<zft::Bundle> bundles =
      fileOf({singleBundle({Core::Core0, Core::Core1, Core::Core2}), singleBundle({Core::Core1, Core::Core2})})
          .getBundles();
  BundleConfig manual;
  manual.coreIds = {{Cluster::Cluster0, Core::Core3}, {Cluster::Cluster0, Core::Core0}};
  BundleConfig manual2;
  manual2.coreIds = {{Cluster::Cluster0, Core::Core0}, {Cluster::Cluster1, Core::Core0}};
  EXPECT_EQ(collectTargetCoreIds(bundles, {manual, manual2}, false),
            (std::vector<CoreId>{{Cluster::Cluster0, Core::Core0},
                                 {Cluster::Cluster0, Core::Core3},
                                 {Cluster::Cluster1, Core::Core0}}));

  BundleConfig automatic;
  automatic.policy = CoreAllocationPolicy::Auto;
  automatic.coreIds = clusterCores(Cluster::Cluster0, false);
  // Under Auto with false, only the candidates present in both bundles remain (Core1 and Core2 of
  // Cluster0); with true, the full candidate list comes back.
  EXPECT_EQ(collectTargetCoreIds(bundles, {automatic, automatic}, false),
            (std::vector<CoreId>{{Cluster::Cluster0, Core::Core1}, {Cluster::Cluster0, Core::Core2}}));
  EXPECT_EQ(collectTargetCoreIds(bundles, {automatic, automatic}, true), clusterCores(Cluster::Cluster0, false));
}

}  // namespace
}  // namespace model_test
