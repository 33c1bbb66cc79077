// The model summary of model files, against golden texts, and the files it
// refuses with an empty text and one error line.
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "model_fixture.h"
#include "nqruntime/accelerator.h"

namespace model_test {
namespace {

std::string readGolden(const std::string& name) {
  // Opened in binary mode, so the golden's bytes, line endings included, are compared as stored.
  std::ifstream file(std::string(NQ_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Six inputs into one NPU layer of three outputs, read by a host layer; the
// bundle offers two modes in two clusters. Two variants over the one bundle
// read different output shapes.
writer::ModelSpec layersModel() {
  writer::ModelSpec model = minimalSpec(0x70000);
  writer::BundleSpec& bundle = model.bundles[0];
  // Copies are taken before the lists are cleared. Each new input and output is built from the
  // minimal model's one input or output.
  const zft::Input input = bundle.inputs[0];
  const zft::Output output = bundle.outputs[0];
  bundle.inputs.clear();
  bundle.outputs.clear();
  for (int i = 0; i < 6; ++i) {
    bundle.inputs.push_back(input);
    bundle.inputs.back().name = "in" + std::to_string(i);
    // Input i moves 0x10000 * i above the copied input's address. For example, in2 is placed
    // 0x20000 above it.
    bundle.inputs.back().placements[0].address += 0x10000 * static_cast<uint64_t>(i);
  }
  for (int i = 0; i < 3; ++i) {
    bundle.outputs.push_back(output);
    bundle.outputs.back().name = "out" + std::to_string(i);
    // Output i moves 0x100000 + 0x10000 * i above the copied output's address. For example, out1
    // is placed 0x110000 above it.
    bundle.outputs.back().placements[0].address += 0x100000 + 0x10000 * static_cast<uint64_t>(i);
  }
  bundle.cores.push_back(coreConfig(Cluster::Cluster1, Core::Core2, CoreMode::Multi));
  bundle.cores.push_back(coreConfig(Cluster::Cluster1, Core::GlobalCore, CoreMode::Multi));
  // Cleared so that exactly one description per variant follows, two in all.
  model.metadata.clear();
  for (int variant = 0; variant < 2; ++variant) {
    writer::ModelDescDoc doc;
    for (int i = 0; i < 6; ++i) {
      doc.inputs.push_back("in" + std::to_string(i));
      doc.shapes["in" + std::to_string(i)] = {1, 4, 4, 3};
      doc.addInputLayer("in" + std::to_string(i));
    }
    // The model outputs list "post" in place of "out0", because out0 only feeds the host layer.
    doc.outputs = {"post", "out1", "out2"};
    // Variant 0 gives out0 and post 3 channels and variant 1 gives them 4. This is the only
    // difference between the two descriptions.
    doc.shapes["out0"] = {1, 4, 4, 3 + variant};
    doc.shapes["out1"] = {1, 2, 8, 3};
    doc.shapes["out2"] = {1, 16, 3};
    doc.shapes["post"] = {1, 4, 4, 3 + variant};
    doc.addNPULayer("npu_0", doc.inputs, {"out0", "out1", "out2"}, 0);
    doc.addCPULayer("post", "relu", {"out0"}, {1, 4, 4, 3 + variant});
    model.metadata.push_back(writer::metadatumOf(doc));
  }
  return model;
}

// Runs each test inside dir_ so that files are written and summarised by bare name.
class SummaryTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    // Saved before changing directory, so TearDown can go back before the base fixture's TearDown
    // runs.
    previous_ = std::filesystem::current_path();
    // The summary prints the path as given: relative paths keep the goldens free of the test's directory.
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    ModelTest::TearDown();
  }

  std::filesystem::path previous_;
};

TEST_F(SummaryTest, GoldenTexts) {
  const struct {
    const char* file;
    writer::ModelSpec spec;
    const char* golden;
  } cases[] = {
      {"minimal.zft", minimalSpec(0x60000), "summary_minimal_60000.txt"},
      {"minimal.zft", minimalSpec(0x70000), "summary_minimal_70000.txt"},
      {"described.zft", writer::describedModel(0x70000), "summary_described.txt"},
      {"variants.zft", writer::variantsModel(0x70000), "summary_variants.txt"},
      {"layers.zft", layersModel(), "summary_layers.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    // Two cases share minimal.zft. Each write replaces the file before its own summary is taken.
    write(c.spec, c.file);
    nq_test::LogCapture log;
    const std::string text = getModelSummary(c.file);
    EXPECT_EQ(text, readGolden(c.golden));
    // A golden case must log no error at all, not just give the matching text.
    EXPECT_EQ(log.errors(), 0u);
  }
}

TEST_F(SummaryTest, ALongPathPushesItsLineWider) {
  // A 74-character name, far longer than the other rows' values.
  const std::string name = std::string(70, 'p') + ".zft";
  write(minimalSpec(0x70000), name);
  std::istringstream text(getModelSummary(name));
  std::string line;
  std::getline(text, line);
  EXPECT_EQ(line.size(), 89u);
  std::getline(text, line);
  // The path is printed whole, with no shortening, between the table's borders.
  EXPECT_EQ(line, "| ZFT File Path      | " + name + " |");
}

// Files that give no summary: an empty text and one error line naming the file.
TEST_F(SummaryTest, RefusedFilesGiveAnEmptyText) {
  writer::ModelSpec twoBundles = minimalSpec(0x70000);
  twoBundles.bundles.push_back(twoBundles.bundles[0]);
  // A second copy of the one bundle, given index 1.
  twoBundles.bundles[1].index = 1;
  writer::ModelSpec undecodable = writer::describedModel(0x70000);
  undecodable.metadata = {writer::metadatumOf(std::vector<uint8_t>{0xc1, 0x00})};
  writer::ModelSpec numberList = writer::describedModel(0x70000);
  nlohmann::json json = [] {
    writer::ModelDescDoc d;
    d.inputs = {"image"};
    d.outputs = {"scores"};
    d.shapes = {{"image", {1, 4, 4, 3}}, {"scores", {1, 4, 4, 3}}};
    d.addInputLayer("image");
    d.addNPULayer("npu_0", {"image"}, {"scores"});
    return d.toJson();
  }();
  // Sets the input list to a number instead of a list, while the msgpack stays decodable.
  json["info"]["modelInputList"] = 7;
  numberList.metadata = {writer::metadatumOf(nlohmann::json::to_msgpack(json))};
  writer::ModelSpec noBundle = minimalSpec(0x70000);
  noBundle.bundles.clear();

  const struct {
    const char* file;
    std::optional<writer::ModelSpec> spec;
    std::string line;
  } cases[] = {
      {"missing.zft", std::nullopt, "Failed to load zft file: missing.zft"},
      {"target1.zft", minimalSpec(0x70000, 1), "Unsupported target device in zft file: target1.zft"},
      {"two.zft", twoBundles, "Failed to init ModelDesc from zft file: two.zft"},
      {"undecodable.zft", undecodable, "Failed to init ModelDesc from metadatas in zft file: undecodable.zft"},
      {"number.zft", numberList, "Failed to init ModelDesc from metadatas in zft file: number.zft"},
      {"nobundle.zft", noBundle, "Failed to parse bundles in zft file: nobundle.zft"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    if (c.spec.has_value()) write(*c.spec, c.file);
    nq_test::LogCapture log;
    EXPECT_EQ(getModelSummary(c.file), "");
    const std::vector<std::string> errors = log.messages(spdlog::level::err);
    // Stops this test if no error was logged, so back() below is never called on an empty vector.
    ASSERT_FALSE(errors.empty());
    // Only the prefix up to and including the file name is compared. Anything the line adds after
    // it is allowed.
    EXPECT_EQ(errors.back().substr(0, c.line.size()), c.line);
  }
}

}  // namespace
}  // namespace model_test
