// Model creation: every refusal with its status and exact error lines, the
// successful creations, and what a created model holds.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "model_fixture.h"

namespace model_test {
namespace {

// Checks model creation against ZFT files built in the test. Each refusal case makes a spec and a
// ModelConfig through factory lambdas. The fixture writes the spec to disk, and create() must then
// return the case's status, no model, and exactly the listed error lines, with "{path}" replaced
// by the written file's path. Helpers such as twoCoreSpec, multiBundle, withDoc and withChangedDoc
// start from minimalSpec and change one thing, so each case isolates one cause of refusal. The
// other tests create models that succeed and inspect the resulting ModelImpl fields, descriptions,
// warnings and model numbers; kMismatch is the closing line shared by several ZFT/ModelConfig
// mismatch refusals.
constexpr const char* kMismatch =
    "The ZFT file does not match the ModelConfig object. Please update the ModelConfig object if necessary.";

// One bundle, Single on Cluster0's Core0 and Core1.
writer::ModelSpec twoCoreSpec() {
  // Starts from the minimal spec so its metadata and device stay as they are, and only the bundle
  // list is replaced.
  writer::ModelSpec spec = minimalSpec();
  spec.bundles = {singleBundle({Core::Core0, Core::Core1})};
  return spec;
}

// Builds an explicit Single-mode config on Cluster0; a rejected core list is recorded as a test
// failure through EXPECT_TRUE, but the config is still returned so the case goes on running.
ModelConfig singleOn(std::vector<Core> cores) {
  ModelConfig config;
  std::vector<CoreId> ids;
  for (const Core core : cores) ids.push_back(CoreId{Cluster::Cluster0, core});
  EXPECT_TRUE(config.setSingleCoreMode(ids));
  return config;
}

// A Multi bundle on Cluster0: I/O on its four cores, sections on its GlobalCore.
writer::BundleSpec multiBundle(uint32_t index) {
  // Starts from a single-core bundle so the index, tensor names and first placement addresses
  // carry over, then rewrites every core reference to Multi mode.
  writer::BundleSpec bundle = singleBundle({Core::Core0}, index);
  bundle.cores.clear();
  // Pointers let the same rewrite serve both the first input and the first output; front()
  // requires singleBundle to have given each of them at least one placement.
  for (auto* placements : {&bundle.inputs[0].placements, &bundle.outputs[0].placements}) {
    // The first placement's address is kept and reused for all four cores, so every core reads and
    // writes I/O at the same offset.
    const uint64_t address = placements->front().address;
    placements->clear();
    for (const Core core : {Core::Core0, Core::Core1, Core::Core2, Core::Core3}) {
      placements->push_back(placementOn(Cluster::Cluster0, core, CoreMode::Multi, address));
    }
  }
  // GlobalCore is added to the core list as well, because the section binary below is placed on
  // it.
  for (const Core core : {Core::Core0, Core::Core1, Core::Core2, Core::Core3, Core::GlobalCore}) {
    bundle.cores.push_back(coreConfig(Cluster::Cluster0, core, CoreMode::Multi));
  }
  bundle.section_binaries[0].record.placements = {
      placementOn(Cluster::Cluster0, Core::GlobalCore, CoreMode::Multi, 0x100800000)};
  return bundle;
}

// Used directly as the config factory of the async cases, since a plain function converts to the
// std::function field.
ModelConfig asyncConfig() {
  ModelConfig config;
  config.setAsyncPipelineEnabled(true);
  return config;
}

// Takes the spec by value and replaces all of its metadata with the single document given, so any
// earlier metadata entries are dropped.
writer::ModelSpec withDoc(writer::ModelSpec spec, const writer::ModelDescDoc& doc) {
  spec.metadata = {writer::metadatumOf(doc)};
  return spec;
}

// The minimal model described by chainDoc(1) with `change` made to its document.
writer::ModelSpec withChangedDoc(const std::function<void(nlohmann::json&)>& change) {
  // Works on the JSON form so a case can put a value of the wrong kind under any key, then packs
  // it with nlohmann's to_msgpack so the metadata bytes carry the change.
  nlohmann::json document = chainDoc(1).toJson();
  change(document);
  writer::ModelSpec spec = minimalSpec();
  spec.metadata = {writer::metadatumOf(nlohmann::json::to_msgpack(document))};
  return spec;
}

// The spec and config members are factories called inside the test body, so each run builds fresh
// objects from the one static case list.
struct RefusalCase {
  const char* name;
  std::function<writer::ModelSpec()> spec;
  std::function<ModelConfig()> config;
  StatusCode status;
  // Every error line, in order; "{path}" stands for the model file.
  std::vector<std::string> lines;
};

// Googletest prints a parameter with this overload in failure output; printing only the name
// avoids dumping the struct, whose std::function members have no readable form.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

std::string withPath(std::string line, const std::string& path) {
  // Only the first "{path}" is replaced; in the cases below no line holds it more than once.
  const auto at = line.find("{path}");
  // 6 is the length of "{path}": with path "/tmp/m.zft", "Failed to decode ..., {path}: x" becomes
  // "Failed to decode ..., /tmp/m.zft: x".
  if (at != std::string::npos) line.replace(at, 6, path);
  return line;
}

// The vector is built once on first call and returned by reference; ValuesIn copies its entries
// into the test parameters.
const std::vector<RefusalCase>& refusalCases() {
  static const std::vector<RefusalCase> cases = {
      {"SequenceIndexOutOfRange",
       [] {
         writer::ModelSpec spec = minimalSpec();
         // The expected message shows the rule: the value must be -1 or lie below the sequence
         // length, and with a length of 0 the value -2 passes neither test.
         spec.bundles[0].inputs[0].sequence_index_height = -2;
         return spec;
       },
       [] { return ModelConfig(); }, StatusCode::Model_BrokenZFT,
       {"Bundle 0 input 0: sequence_index_height -2 is neither -1 nor below the 0 sequence length(s)."}},
      {"UnknownTargetDevice", [] { return minimalSpec(0x60000, 1); }, [] { return ModelConfig(); },
       StatusCode::Model_IsNotSupportedHardware,
       {"Target device of model is not supported: code 1; known codes: 0 (quendal-ra), 2 (quendal-ra), 3 (orvix-rb), "
        "4 (quendal-rb), 5 (quendal-rc), 6 (orvix-rc), 7 (quendal-rb-usb)."}},
      {"ForcedBundleOutOfRange",
       [] {
         writer::ModelSpec spec = minimalSpec();
         spec.bundles.push_back(singleBundle({Core::Core0}, 1));
         return spec;
       },
       [] {
         ModelConfig config;
         // With two bundles the valid indices are 0 and 1, so index 2 is out of range; the message
         // names the last valid index.
         config.forceSingleNPUBundle(2);
         return config;
       },
       StatusCode::Model_ZFTAndModelConfigNotMatch,
       {"The forced NPU bundle index (2) in the model configuration is out of range. The ZFT file \"{path}\" "
        "contains 2 NPU bundles, with the last index being 1."}},
      {"NoBundle",
       [] {
         writer::ModelSpec spec = minimalSpec();
         // An empty bundle list gives a specific line followed by the generic invalid-ZFT line,
         // and both must appear in that order.
         spec.bundles.clear();
         return spec;
       },
       [] { return ModelConfig(); }, StatusCode::Model_BrokenZFT,
       {"No bundle in the ZFT.", "The ZFT file is invalid. Please check if it was compiled properly."}},
      {"NoInputNoOutput",
       [] {
         // Clearing both lists yields one line for each missing side before the generic line, so
         // the check does not stop at the first problem.
         writer::ModelSpec spec = minimalSpec();
         spec.bundles[0].inputs.clear();
         spec.bundles[0].outputs.clear();
         return spec;
       },
       [] { return ModelConfig(); }, StatusCode::Model_BrokenZFT,
       {"No input data in the ZFT.", "No output data in the ZFT.",
        "The ZFT file is invalid. Please check if it was compiled properly."}},
      {"ErrorClusterCore",
       [] {
         writer::ModelSpec spec = minimalSpec();
         // A core on Cluster::Error is refused before any mode or placement check is made.
         spec.bundles[0].cores = {coreConfig(Cluster::Error, Core::Core0, CoreMode::Single)};
         return spec;
       },
       [] { return ModelConfig(); }, StatusCode::Model_BrokenZFT,
       {"Invalid target core (Core id 0x7fff0001) detected."}},
      {"InputOnAnotherCore",
       [] {
         writer::ModelSpec spec = minimalSpec();
         // The input is placed on Core1 while the bundle's cores hold only Core0, so the input
         // designation names a core the bundle does not run on.
         spec.bundles[0].inputs[0].placements = {
             placementOn(Cluster::Cluster0, Core::Core1, CoreMode::Single, 0x800000000)};
         return spec;
       },
       [] { return ModelConfig(); }, StatusCode::Model_BrokenZFT,
       {"The ZFT file is invalid. A core mismatch was detected in INPUT designations (core mode 0x0). Please check "
        "if it was compiled properly."}},
      {"AutoOverTwoModes",
       [] {
         writer::ModelSpec spec = minimalSpec();
         // Adding a Multi mode gives bundle 0 two core modes, so the default config's automatic
         // core mode cannot choose one.
         addMode(spec.bundles[0], CoreMode::Multi, {{Cluster::Cluster0, Core::Core0}},
                 {{Cluster::Cluster0, Core::Core0}}, {});
         return spec;
       },
       [] { return ModelConfig(); }, StatusCode::Model_ZFTAndModelConfigNotMatch,
       {"`CoreMode::Auto` can be used only when each bundle of the ZFT has exactly one core mode, but bundle 0 has "
        "more than one. Please set the core mode explicitly."}},
      {"CoreNotOnDevice", [] { return minimalSpec(0x60000, 4); },
       [] {
         ModelConfig config;
         // The device code 4 spec reports no Cluster1 core, so naming Cluster1 Core0 is refused
         // with Model_NoTargetCores.
         config.setSingleCoreMode({CoreId{Cluster::Cluster1, Core::Core0}});
         return config;
       },
       StatusCode::Model_NoTargetCores,
       {"Invalid core ID: {Cluster 20000, Core 1} is not available on the quendal-rb device."}},
      {"TooManyAutomaticCores", [] { return minimalSpec(); }, [] { return ModelConfig(9); },
       StatusCode::Model_NoTargetCores, {"Invalid `num_cores` value: 9. orvix-rb device has 8 local cores."}},
      {"NoSlotsWithoutRelocation", [] { return minimalSpec(); },
       [] {
         ModelConfig config = singleOn({Core::Core0});
         // Zero activation slots is accepted only for relocatable models, and the default minimal
         // spec carries no relocation data.
         config.setActivationSlots(0);
         return config;
       },
       StatusCode::Model_NotSupported,
       {"ModelConfig::setActivationSlots(0) (empty I/O) requires a relocatable (ZFTv7+) model."}},
      {"LaterBundleLacksConfiguredCore",
       [] {
         // Bundle 0 runs on Core0 and Core1 but bundle 1 only on Core0; the table in the message
         // lists just Core0, the one core both bundles carry, so asking for Core1 fails.
         writer::ModelSpec spec = twoCoreSpec();
         spec.bundles.push_back(singleBundle({Core::Core0}, 1));
         return withDoc(spec, chainDoc(2));
       },
       [] { return singleOn({Core::Core0, Core::Core1}); }, StatusCode::Model_ZFTAndModelConfigNotMatch,
       {"The cores specified in the ModelConfig object include cores that are not covered by the ZFT file. Please "
        "ensure all specified cores are included in the ZFT file. The ZFT file supports the following core mode and "
        "cores.\n"
        "+---------------------------------------------------------------------------------------+\n"
        "|                            Supported Core Modes and Cores                             |\n"
        "+------------+-----------+--------------------------------------------------------------+\n"
        "| Core Mode  | Cluster   | Cores                                                        |\n"
        "+------------+-----------+--------------------------------------------------------------+\n"
        "| Single     | Cluster0  | [Core0]                                                      |\n"
        "+------------+-----------+--------------------------------------------------------------+\n",
        kMismatch}},
      {"AutomaticCoresNotSharedByAllBundles",
       [] {
         writer::ModelSpec spec = minimalSpec();
         // Worked count: the bundles share only Core0 and Core1, so two shared cores are fewer
         // than the three requested by ModelConfig(3).
         spec.bundles = {singleBundle({Core::Core0, Core::Core1, Core::Core2}),
                         singleBundle({Core::Core0, Core::Core1, Core::Core3}, 1)};
         return withDoc(spec, chainDoc(2));
       },
       [] { return ModelConfig(3); }, StatusCode::Model_ZFTAndModelConfigNotMatch,
       {"Core allocation policy is set to `Auto`, but the number of supported single-core mode cores (2) in the ZFT "
        "file is less than the requested number of cores (3) for automatic allocation. Adjust the configuration "
        "accordingly.",
        kMismatch}},
      {"CacheOnTwoCores",
       [] {
         writer::ModelSpec spec = twoCoreSpec();
         // With this RMEM id the model is treated as using cache, and the two-core config then
         // breaks the one-core rule for such models.
         zft::RmemId cache;
         cache.type = 2;
         cache.id = 4;
         spec.bundles[0].rmem_ids = {cache};
         return spec;
       },
       [] { return singleOn({Core::Core0, Core::Core1}); }, StatusCode::Model_ZFTAndModelConfigNotMatch,
       {"Model using cache is allowed to use only one NPU core.", kMismatch}},
      // Without RMEM ids the model has one activation area, which cannot be
      // copied for the eight cores that a relocatable model is given by default.
      {"RelocatableWithOneAreaOverEightCores",
       [] {
         // Version 0x70000 together with the relocation record below makes the model relocatable,
         // which leads to the default eight-core expansion named in the message.
         writer::ModelSpec spec = minimalSpec(0x70000);
         zft::RelocationInfo record;
         record.core_mode = 0;
         record.group = 0;
         // The single block is keyed by its own start address; it is the only activation area the
         // expansion has to copy.
         record.blocks[0x800000000] = zft::RelocationBlock{0x800000000, 0x2000, 1};
         spec.bundles[0].relocation_info = {record};
         return spec;
       },
       [] { return ModelConfig(); }, StatusCode::Model_BrokenZFT,
       {"[RELOCATION] Without multi-activation the expansion needs one activation slot per target: 8 target(s) "
        "(Cluster0 Core0, Cluster0 Core1, Cluster0 Core2, Cluster0 Core3, Cluster1 Core0, Cluster1 Core1, Cluster1 "
        "Core2, Cluster1 Core3), 1 slot(s). A single-core mode on 1 core(s), or a model with multi-activation, would "
        "serve.",
        "[RELOCATION] ZFT expansion failed."}},
      {"AsyncOverTwoCoreModes",
       [] {
         // Two NPU-only variants, one per bundle.
         writer::ModelSpec spec = minimalSpec();
         // The second bundle uses Multi mode while the first stays Single, which gives the two
         // core modes the message counts.
         spec.bundles.push_back(multiBundle(1));
         writer::ModelDescDoc second;
         second.inputs = {"image"};
         second.outputs = {"scores"};
         second.shapes = {{"image", {1, 4, 4, 3}}, {"scores", {1, 4, 4, 3}}};
         // The last argument puts this NPU layer on bundle 1, and the second metadata entry
         // describes the variant running that bundle.
         second.addNPULayer("npu_1", {"image"}, {"scores"}, 1);
         spec.metadata = {writer::metadatumOf(chainDoc(1)), writer::metadatumOf(second)};
         return spec;
       },
       asyncConfig,
       StatusCode::NotImplemented,
       {"Asynchronous inference is not supported for models whose bundles use different core modes (2 core modes "
        "found). Please disable the asynchronous pipeline by calling `ModelConfig::setAsyncPipelineEnabled(false)` "
        "before creating the model."}},
      {"AsyncWithHostLayer",
       [] {
         writer::ModelDescDoc doc = chainDoc(1);
         // Making relu the model output puts a host-run layer after the NPU output, so the model
         // needs CPU work and the async pipeline refuses it.
         doc.outputs = {"relu"};
         doc.shapes["relu"] = {1, 4, 4, 3};
         doc.addCPULayer("relu", "Relu", {"scores"}, {1, 4, 4, 3});
         return withDoc(minimalSpec(), doc);
       },
       asyncConfig,
       StatusCode::NotImplemented,
       {"Asynchronous inference is not supported yet for models that require CPU offloading. Please disable the "
        "asynchronous pipeline by calling `ModelConfig::setAsyncPipelineEnabled(false)` before creating the model."}},
      {"MetadataLengthZero",
       [] {
         writer::ModelSpec spec = minimalSpec();
         // An empty byte vector is given as metadata, which is refused before any decoding is
         // attempted.
         spec.metadata = {writer::metadatumOf(std::vector<uint8_t>{})};
         return spec;
       },
       [] { return ModelConfig(); }, StatusCode::Model_BrokenZFT, {"Metadata size should be larger than 0"}},
      {"TwoBundlesWithoutMetadata",
       [] {
         writer::ModelSpec spec = minimalSpec();
         // Two bundles and no metadata leave nothing to say which bundle serves which variant, so
         // the bundle count must be 1.
         spec.bundles.push_back(singleBundle({Core::Core0}, 1));
         return spec;
       },
       [] { return ModelConfig(); }, StatusCode::Model_BrokenZFT,
       {"If metadata is not given, the number of bundle has to be 1, but it is 2"}},
      {"NPUOnlyInputsSwapped",
       [] {
         writer::ModelSpec spec = minimalSpec();
         // The copy gets a new name and its own address, so the bundle has two distinct inputs in
         // the order image, mask.
         zft::Input second = spec.bundles[0].inputs[0];
         second.name = "mask";
         second.placements[0].address = 0x800002000;
         spec.bundles[0].inputs.push_back(second);
         writer::ModelDescDoc doc;
         doc.inputs = {"image", "mask"};
         doc.outputs = {"scores"};
         doc.shapes = {{"image", {1, 4, 4, 3}}, {"mask", {1, 4, 4, 3}}, {"scores", {1, 4, 4, 3}}};
         // The NPU layer lists mask before image, against the model's input order, which an
         // NPU-only model may not have.
         doc.addNPULayer("npu_0", {"mask", "image"}, {"scores"});
         return withDoc(spec, doc);
       },
       [] { return ModelConfig(); }, StatusCode::Model_BrokenZFT,
       {"NPU-only model input order mismatch: the model input order does not match the order expected by the NPU "
        "operation."}},
      {"OnlyInputLayers",
       [] {
         writer::ModelDescDoc doc;
         doc.inputs = {"image"};
         doc.outputs = {"image"};
         doc.shapes = {{"image", {1, 4, 4, 3}}};
         // The document has only an input layer, so no supported OpDesc exists to run.
         doc.addInputLayer("image");
         return withDoc(minimalSpec(), doc);
       },
       [] { return ModelConfig(); }, StatusCode::Model_BrokenZFT,
       {"The ZFT file must contain at least one supported OpDesc, but none were found."}},
      {"LayerTypeOutput",
       [] {
         writer::ModelDescDoc doc = chainDoc(1);
         // "Output" is not a known layer type string, and the refusal reports both the failed type
         // lookup and the missing implementation.
         doc.addCPULayer("out", "Output", {"scores"}, {1, 4, 4, 3});
         return withDoc(minimalSpec(), doc);
       },
       [] { return ModelConfig(); }, StatusCode::NotImplemented,
       {"Unknown string representation of OpDescType: Output", "Layer Output is not implemented yet in cpp."}},
      {"BundleIndexPastBundles",
       [] {
         writer::ModelDescDoc doc;
         doc.inputs = {"image"};
         doc.outputs = {"scores"};
         doc.shapes = {{"image", {1, 4, 4, 3}}, {"scores", {1, 4, 4, 3}}};
         // NPU index 5 points past the single bundle, whose only valid index is 0.
         doc.addNPULayer("npu_0", {"image"}, {"scores"}, 5);
         return withDoc(minimalSpec(), doc);
       },
       [] { return ModelConfig(); }, StatusCode::Model_BrokenZFT,
       {"Layer npu_0 has NPU index 5, but the model has 1 NPU bundles."}},
      {"OutputListLongerThanBundle",
       [] {
         writer::ModelDescDoc doc;
         doc.inputs = {"image"};
         doc.outputs = {"scores", "extra"};
         doc.shapes = {{"image", {1, 4, 4, 3}}, {"scores", {1, 4, 4, 3}}, {"extra", {1, 8}}};
         // The layer names two outputs while bundle 0 from the minimal spec has one output
         // designation.
         doc.addNPULayer("npu_0", {"image"}, {"scores", "extra"});
         return withDoc(minimalSpec(), doc);
       },
       [] { return ModelConfig(); }, StatusCode::Model_BrokenZFT,
       {"Layer npu_0 lists 2 outputs, but NPU bundle 0 has 1."}},
      {"MissingShapeEntry",
       [] {
         writer::ModelDescDoc doc = chainDoc(1);
         // Every tensor the description names needs a shape entry, so removing the one for scores
         // is refused.
         doc.shapes.erase("scores");
         return withDoc(minimalSpec(), doc);
       },
       [] { return ModelConfig(); }, StatusCode::Model_BrokenZFT,
       {"Model description metadata has no `srcShapeMap` entry for \"scores\"."}},
      {"DeeplyNestedDocument",
       [] {
         std::vector<uint8_t> bytes(99, 0x91);  // arrays of one element, 100 deep
         bytes.push_back(0x90);
         writer::ModelSpec spec = minimalSpec();
         spec.metadata = {writer::metadatumOf(bytes)};
         return spec;
       },
       [] { return ModelConfig(); }, StatusCode::Model_BrokenZFT,
       {"Model description metadata is nested too deeply, {path}"}},
      {"ModelInputsNotAList",
       [] { return withChangedDoc([](nlohmann::json& d) { d["info"]["modelInputList"] = 5; }); },
       [] { return ModelConfig(); }, StatusCode::Model_BrokenZFT,
       {"Model description metadata is malformed: [json.exception.type_error.302] key \"modelInputList\": expected "
        "a list of strings, found a number"}},
      {"LayerKeyOfAnotherKind",
       [] { return withChangedDoc([](nlohmann::json& d) { d["npu_0"]["isUnsupported"] = 1; }); },
       [] { return ModelConfig(); }, StatusCode::Model_BrokenZFT,
       {"Layer \"npu_0\" (layerOrder[0]) of the model description is malformed: [json.exception.type_error.302] key "
        "\"isUnsupported\": expected true or false, found a number"}},
      {"ByteAfterTheDocument",
       [] {
         std::vector<uint8_t> bytes = chainDoc(1).toMessagePack();
         // A byte added after a complete document leaves trailing input; the error names position
         // size + 1, so a 200-byte document is reported at byte 201.
         bytes.push_back(0xc0);
         writer::ModelSpec spec = minimalSpec();
         spec.metadata = {writer::metadatumOf(bytes)};
         return spec;
       },
       [] { return ModelConfig(); }, StatusCode::Model_BrokenZFT,
       {"Failed to decode model description metadata, {path}: [json.exception.parse_error.110] parse error at byte " +
        std::to_string(chainDoc(1).toMessagePack().size() + 1) +
        ": syntax error while parsing MessagePack value: expected end of input; last byte: 0xC0"}},
  };
  return cases;
}

// Combines the model fixture, which gives write() and create(), with the RefusalCase parameter.
class RefusalTest : public ModelTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, RefusesWithItsStatusAndLines) {
  const RefusalCase& c = GetParam();
  const std::string path = write(c.spec());
  const ModelConfig config = c.config();
  // Constructing a ModelImpl directly takes a model number too, so this records where the counter
  // stands just before create() runs.
  const uint32_t before = ModelImpl(path, config).mModelId;
  Created created = create(path, config);
  EXPECT_EQ(created.status, c.status);
  EXPECT_EQ(created.model, nullptr);
  std::vector<std::string> expected;
  // The path is known only after write(), so placeholders are filled here instead of in the static
  // case list.
  for (const std::string& line : c.lines) expected.push_back(withPath(line, path));
  EXPECT_EQ(created.errors, expected);
  // The failed creation used a number up.
  EXPECT_EQ(ModelImpl(path, config).mModelId, before + 2);
}

// The generator names each instance after its case, so every case name must be unique and usable
// as a test name.
INSTANTIATE_TEST_SUITE_P(Creation, RefusalTest, ::testing::ValuesIn(refusalCases()),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

using CreationTest = ModelTest;

TEST_F(CreationTest, MissingFileFailsToLoad) {
  const Created created = create((dir_ / "absent.zft").string());
  EXPECT_EQ(created.status, StatusCode::Model_FailedToLoadZFT);
  EXPECT_EQ(created.model, nullptr);
  ASSERT_FALSE(created.errors.empty());
  // Only the last line is compared, so any lines logged before it are left unchecked.
  EXPECT_EQ(created.errors.back(), "Failed to load model.");
}

TEST_F(CreationTest, MinimalModelOfEachVersion) {
  // The minimal spec must produce the same model under all three format versions; SCOPED_TRACE
  // labels any failure with the version being checked.
  for (const uint32_t version : {0x60000u, 0x70000u, 0x70001u}) {
    SCOPED_TRACE(version);
    const Created created = create(write(minimalSpec(version)));
    ASSERT_EQ(created.status, StatusCode::OK);
    ASSERT_NE(created.model, nullptr);
    EXPECT_TRUE(created.errors.empty());
    const ModelImpl& model = *created.model;
    ASSERT_EQ(model.mModelDescs.size(), 1u);
    const ModelDesc& desc = model.mModelDescs[0];
    EXPECT_TRUE(desc.mNPUOnly);
    EXPECT_TRUE(desc.mMetadataPath.empty());
    EXPECT_EQ(desc.mModelInputNames, std::vector<std::string>{"input_0"});
    EXPECT_EQ(desc.mModelOutputNames, std::vector<std::string>{"output_0"});
    // The shape keeps the three trailing dimensions while the source shape keeps the leading 1, as
    // the two expectations show.
    EXPECT_EQ(desc.mInputShapes, (std::vector<std::vector<int64_t>>{{4, 4, 3}}));
    EXPECT_EQ(desc.mInputSrcShapes, (std::vector<std::vector<int64_t>>{{1, 4, 4, 3}}));
    EXPECT_EQ(desc.mOutputShapes, (std::vector<std::vector<int64_t>>{{4, 4, 3}}));
    EXPECT_EQ(model.mInputDataTypes, std::vector<DataType>{DataType::Float32});
    EXPECT_EQ(model.mOutputDataTypes, std::vector<DataType>{DataType::Float32});
    EXPECT_EQ(model.mBundleAllInputsType5, std::vector<bool>{false});
    EXPECT_EQ(model.mBundleAllOutputsType5, std::vector<bool>{false});
    EXPECT_EQ(model.mTargetCoreIds, (std::vector<CoreId>{{Cluster::Cluster0, Core::Core0}}));
    EXPECT_EQ(model.mActivationManager.getNumSlots(), 1);
    ASSERT_EQ(model.mInputBufferInfos.size(), 1u);
    // The input keeps its original channel count of 3, matching the last shape dimension, while
    // the output buffer's channel field is checked as 64.
    EXPECT_EQ(model.mInputBufferInfos[0][0].original_channel, 3u);
    EXPECT_EQ(model.mOutputBufferInfos[0][0].channel, 64u);
    // No version, 0x70000 and 0x70001 included, makes the minimal spec relocatable, because it has
    // no relocation records.
    EXPECT_FALSE(model.mRelocatable);
    EXPECT_EQ(desc.getFirstNPUOpDesc()->inputList, std::vector<std::string>{"input_0"});
    EXPECT_EQ(desc.getFirstNPUOpDesc()->outputSrcShapes, (std::vector<std::vector<int64_t>>{{1, 4, 4, 3}}));
    EXPECT_FALSE(model.mLaunched);
    EXPECT_EQ(model.mUseGCScheduling, 0);
  }
}

TEST_F(CreationTest, DescribedModel) {
  // A described model brings its own metadata, so the description has a metadata path and real
  // tensor names instead of input_0 and output_0.
  const Created created = create(write(writer::describedModel(0x60000)));
  ASSERT_EQ(created.status, StatusCode::OK);
  const ModelDesc& desc = created.model->mModelDescs.at(0);
  EXPECT_TRUE(desc.mNPUOnly);
  EXPECT_FALSE(desc.mMetadataPath.empty());
  EXPECT_EQ(desc.mModelInputNames, std::vector<std::string>{"image"});
  EXPECT_EQ(desc.mModelOutputNames, std::vector<std::string>{"scores"});
  ASSERT_EQ(desc.mOpDescs.size(), 1u);
  // With a single op, the first and last NPU op lookups must both return that same entry.
  EXPECT_EQ(desc.getFirstNPUOpDesc(), &desc.mOpDescs[0]);
  EXPECT_EQ(desc.getLastNPUOpDesc(), &desc.mOpDescs[0]);
}

TEST_F(CreationTest, ForcedBundleGetsOneSynthesisedVariant) {
  writer::ModelSpec spec = withDoc(minimalSpec(), chainDoc(2));
  spec.bundles.push_back(singleBundle({Core::Core0}, 1));
  // Renaming bundle 1's input shows which bundle survives after forcing.
  spec.bundles[1].inputs[0].name = "second";
  ModelConfig config;
  // Forcing bundle 1 keeps only that bundle and builds one description for it, with an empty
  // metadata path although the file carries a two-bundle document.
  config.forceSingleNPUBundle(1);
  const Created created = create(write(spec), config);
  ASSERT_EQ(created.status, StatusCode::OK);
  EXPECT_EQ(created.model->mZFT.getBundles().size(), 1u);
  EXPECT_EQ(created.model->mZFT.getBundles()[0].getInputs()[0].name, "second");
  ASSERT_EQ(created.model->mModelDescs.size(), 1u);
  EXPECT_TRUE(created.model->mModelDescs[0].mMetadataPath.empty());
}

TEST_F(CreationTest, AutomaticAllocationKeepsTheCoresEveryBundleHas) {
  writer::ModelSpec spec = minimalSpec();
  spec.bundles = {singleBundle({Core::Core0, Core::Core1, Core::Core2}),
                  singleBundle({Core::Core0, Core::Core1, Core::Core3}, 1)};
  // Two cores are asked for and exactly the two that both bundles carry, Core0 and Core1, are
  // given; the two-bundle document makes the model not NPU-only.
  const Created created = create(write(withDoc(spec, chainDoc(2))), ModelConfig(2));
  ASSERT_EQ(created.status, StatusCode::OK) << ::testing::PrintToString(created.errors);
  EXPECT_EQ(created.model->mTargetCoreIds,
            (std::vector<CoreId>{{Cluster::Cluster0, Core::Core0}, {Cluster::Cluster0, Core::Core1}}));
  EXPECT_FALSE(created.model->mModelDescs[0].mNPUOnly);
}

TEST_F(CreationTest, GlobalCoreSchedulingWarning) {
  const std::string path = write(minimalSpec());
  {
    // ScopedEnv sets the variable only for this block, so each create() reads the value set around
    // it.
    nq_test::ScopedEnv flag("NQRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", "0");
    const Created created = create(path);
    ASSERT_EQ(created.status, StatusCode::OK);
    EXPECT_TRUE(created.warnings.empty());
  }
  {
    nq_test::ScopedEnv flag("NQRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", "1");
    // With the flag set, the minimal model has no GC executor scenario, so creation still succeeds
    // and warns that host scheduling is used instead.
    const Created created = create(path);
    ASSERT_EQ(created.status, StatusCode::OK);
    EXPECT_EQ(created.warnings,
              std::vector<std::string>{"GlobalCore scheduling is enabled, but this model has no GC executor scenario "
                                       "to run. Falling back to host scheduling."});
  }
}

TEST_F(CreationTest, ConsecutiveModelNumbers) {
  const std::string path = write(minimalSpec());
  // Two creations from the same file in a row must receive consecutive model numbers.
  const Created first = create(path);
  const Created second = create(path);
  ASSERT_NE(first.model, nullptr);
  ASSERT_NE(second.model, nullptr);
  EXPECT_EQ(second.model->mModelId, first.model->mModelId + 1);
}

TEST_F(CreationTest, CacheRecordsFollowTheDesignations) {
  writer::ModelSpec spec = minimalSpec();
  zft::CacheDesignation cache;
  cache.name = "kv";
  cache.size = 0x100;
  cache.cache_type = 1;
  zft::CacheBatch batch;
  batch.batch_index = 0;
  batch.placements = {placementOn(Cluster::Cluster0, Core::Core0, CoreMode::Single, 0x800003000)};
  // Both batches share one placement and differ only in batch_index, so the record must count
  // batches from the designation's list.
  cache.batches = {batch, batch};
  cache.batches[1].batch_index = 1;
  // Two identical designations must give two records; duplicates are kept, not merged.
  spec.bundles[0].cache_designations = {cache, cache};
  const Created created = create(write(spec));
  ASSERT_EQ(created.status, StatusCode::OK) << ::testing::PrintToString(created.errors);
  ASSERT_EQ(created.model->mCacheInfos.size(), 2u);
  for (const CacheRecord& record : created.model->mCacheInfos) {
    // Each record's fields come from its designation: cache_type 1 is read as CacheType::Batch,
    // and the layer hash is computed from the name "kv".
    EXPECT_EQ(record.cache_type, CacheType::Batch);
    EXPECT_EQ(record.name, "kv");
    EXPECT_EQ(record.layer_hash, makeLayerHash("kv"));
    EXPECT_EQ(record.size, 0x100u);
    EXPECT_EQ(record.num_batches, 2u);
    EXPECT_EQ(record.batches.size(), 2u);
  }
}

}  // namespace
}  // namespace model_test
