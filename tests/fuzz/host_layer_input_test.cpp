// What the host-layer fuzz target makes of its bytes (fuzz/host_layer_input.h):
// every type text the host runs is among its types; its seeds read back as
// they were written and describe the models they are named after; and
// arbitrary bytes mostly make models the runtime creates, whose layers a
// request then reaches.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cpuops/op_dispatch.h"
#include "host_layer_input.h"
#include "model_file_input.h"
#include "nqruntime/model.h"
#include "vcommon/log.h"
#include "zft/writer/model_writer.h"
#include "zft/writer/presets.h"

namespace host_layer_input_test {
namespace {

namespace input = host_layer_input;
using nlohmann::json;

std::vector<uint8_t> bytesOf(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::map<std::string, std::vector<uint8_t>> seeds() {
  std::map<std::string, std::vector<uint8_t>> found;
  for (const auto& entry : std::filesystem::directory_iterator(NQ_HOST_LAYERS_SEEDS)) {
    found.emplace(entry.path().stem().string(), bytesOf(entry.path()));
  }
  return found;
}

json describedBy(const std::vector<uint8_t>& bytes) {
  return input::describe(input::decode(bytes.data(), bytes.size())).toJson();
}

// The description of the layer of `type` (the first of them).
const json& layerOf(const json& doc, const std::string& type) {
  static const json none;
  for (const json& name : doc["info"]["layerOrder"]) {
    if (doc[name.get<std::string>()]["layerType"] == type) return doc[name.get<std::string>()];
  }
  ADD_FAILURE() << "no layer of type " << type;
  return none;
}

TEST(HostLayerInput, TypesHoldEveryTypeTheHostRuns) {
  std::set<std::string> types;
  for (const input::LayerType& type : input::layerTypes()) types.insert(type.name);
  for (const std::span<const vantorel::HostLayerRow> group : vantorel::hostLayerRowGroups()) {
    for (const vantorel::HostLayerRow& row : group) EXPECT_EQ(types.count(row.name), 1u) << row.name;
  }
}

TEST(HostLayerInput, SeedsReadBackAsWritten) {
  const auto all = seeds();
  EXPECT_GE(all.size(), 30u);
  for (const auto& [name, bytes] : all) {
    EXPECT_EQ(input::encode(input::decode(bytes.data(), bytes.size())), bytes) << name;
  }
}

// A few seeds against the models they are named after: ranks, repeated
// inputs, many layers and outputs that only long lists and copies give.
TEST(HostLayerInput, SeedsDescribeTheirModels) {
  const auto all = seeds();
  const auto doc = [&](const std::string& name) {
    const auto found = all.find(name);
    EXPECT_NE(found, all.end()) << name;
    return found == all.end() ? json::object() : describedBy(found->second);
  };
  const json split = doc("split-rank-4000-into-50001");
  EXPECT_EQ(layerOf(split, "Split")["split"], std::vector<int64_t>(50001, 1));
  std::vector<double> extents(4000, 1.0);
  extents[0] = 50001;
  EXPECT_EQ(split["l1"]["constant"], extents);

  const json relu = doc("relu-reading-a-rank-4000-input-50000-times");
  EXPECT_EQ(layerOf(relu, "Relu")["inputList"], std::vector<std::string>(50000, "l2"));

  const json concatenate = doc("concatenate-1500-constants");
  const json& inputs = layerOf(concatenate, "Concatenate")["inputList"];
  ASSERT_EQ(inputs.size(), 1500u);
  EXPECT_EQ(inputs.front(), "l0");
  EXPECT_EQ(inputs[1], "l0_1");
  EXPECT_EQ(inputs.back(), "l0_1499");
  EXPECT_EQ(concatenate["l0_1499"]["layerType"], "InputConstant");

  const json outputs = doc("seven-outputs-expanded-to-2p27-less-128");
  EXPECT_EQ(outputs["info"]["modelOutputList"],
            (std::vector<std::string>{"l2", "l2_1", "l2_2", "l2_3", "l2_4", "l2_5", "l2_6"}));
  EXPECT_EQ(outputs["l1"]["constant"], std::vector<double>{134217600});

  const json npu = doc("npu-batch-of-2p15-from-a-host-layer");
  EXPECT_EQ(layerOf(npu, "DeepLearning")["inputList"], std::vector<std::string>{"image"});
  EXPECT_EQ(npu["l3"]["inputList"], std::vector<std::string>{"l2"});
  EXPECT_EQ(npu["l3"]["isUnsupported"], false);

  const json poolings = doc("twenty-padded-poolings");
  EXPECT_EQ(poolings["l1_19"]["inputList"], std::vector<std::string>{"l1_18"});
  EXPECT_EQ(poolings["l1_19"]["pad_south"], 8192);
  EXPECT_EQ(poolings["l1_19"]["dataformats"], std::vector<std::string>{"NCHW"});
}

// Zero bytes, and bytes cut anywhere, still make a model: what is missing reads as zeros.
TEST(HostLayerInput, ShortInputsMakeModels) {
  EXPECT_EQ(input::describe(input::decode(nullptr, 0)).toJson()["info"]["modelOutputList"],
            std::vector<std::string>{"l0"});
  const std::vector<uint8_t> bytes = seeds().at("nms-8400-boxes-80-classes");
  for (size_t cut = 0; cut < bytes.size(); cut += 7) {
    const json doc = describedBy({bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)});
    EXPECT_FALSE(doc["info"]["layerOrder"].empty());
  }
}

// Most inputs are models the runtime creates: their descriptions reach the
// layers rather than ending at a parse error.
TEST(HostLayerInput, ArbitraryBytesMostlyMakeModelsTheRuntimeCreates) {
  spdlog::level::level_enum level = spdlog::get_level();
  spdlog::set_level(spdlog::level::off);
  std::mt19937 random(64);
  constexpr int kInputs = 40;
  int created = 0;
  for (int i = 0; i < kInputs; ++i) {
    std::vector<uint8_t> bytes(32 + random() % 96);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    vantorel::zft::writer::ModelSpec spec = vantorel::zft::writer::echoModel(0x70000);
    spec.metadata = {vantorel::zft::writer::metadatumOf(input::describe(input::decode(bytes.data(), bytes.size())))};
    const fuzz_support::MemoryFile file(vantorel::zft::writer::ModelWriter().write(spec).bytes);
    vantorel::StatusCode status = vantorel::StatusCode::InternalError;
    if (vantorel::Model::create(file.path(), status) != nullptr) ++created;
  }
  spdlog::set_level(level);
  EXPECT_GE(created, kInputs / 2) << created << " of " << kInputs << " inputs made models the runtime creates";
}

}  // namespace
}  // namespace host_layer_input_test
