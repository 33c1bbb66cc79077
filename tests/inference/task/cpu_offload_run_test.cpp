// What a request run layer by layer drops after each layer, and the bytes
// its tensors hold: the release plan follows the readers, not removeActList,
// and a block of storage counts once however many views reach it.
#include "inference/task/cpu_offload_run.h"
#include "model/model_desc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vantorel {
namespace {

using Names = std::vector<std::string>;

OpDesc described(nlohmann::json desc) {
  StatusCode status = StatusCode::InternalError;
  OpDesc layer(desc, 0, &status);
  EXPECT_EQ(status, StatusCode::OK);
  return layer;
}

// A host layer; its result is named after it. Its removeActList names every
// tensor it reads, which the plan must not follow.
OpDesc host(const std::string& name, const Names& inputs) {
  return described({{"layerName", name},
                    {"layerType", "Relu"},
                    {"inputList", inputs},
                    {"outputList", {name}},
                    {"isUnsupported", true},
                    {"srcShape", {1}},
                    {"removeActList", inputs}});
}

OpDesc npu(const std::string& name, const Names& inputs, const Names& outputs) {
  return described({{"layerName", name},
                    {"layerType", "DeepLearning"},
                    {"inputList", inputs},
                    {"outputList", outputs},
                    {"isUnsupported", false},
                    {"removeActList", Names{}}});
}

struct PlanRow {
  const char* name;
  std::vector<OpDesc> layers;
  Names outputs;
  std::vector<Names> dead;
};

TEST(CpuOffloadRun, TensorsGoAfterTheirLastReader) {
  const std::vector<PlanRow> rows = {
      {"a chain drops each tensor after its reader",
       {host("a", {"in"}), host("b", {"a"}), host("c", {"b"})},
       {"c"},
       {{"in"}, {"a"}, {"b"}}},
      {"a tensor read twice goes after its second reader",
       {host("a", {"in"}), host("b", {"a"}), host("c", {"a", "b"})},
       {"c"},
       {{"in"}, {}, {"a", "b"}}},
      {"outputs stay, read or not", {host("a", {"in"}), host("b", {"a"})}, {"a", "b"}, {{"in"}, {}}},
      {"a result nobody reads goes at once", {host("a", {"in"}), host("b", {"in"})}, {"b"}, {{"a"}, {"in"}}},
      {"a name made again is held until its first value's last reader",
       {npu("n1", {"in"}, {"t", "unused"}), host("h", {"t"}), npu("n2", {"h"}, {"t"}), host("out", {"t"})},
       {"out"},
       {{"in", "unused"}, {"t"}, {"h"}, {"t"}}},
  };
  for (const PlanRow& row : rows) {
    EXPECT_EQ(namesDeadAfterEachLayer(row.layers, row.outputs), row.dead) << row.name;
  }
}

TEST(CpuOffloadRun, HeldBytesCountEachBlockOnce) {
  const tessar::Tensor block({4, 4}, tessar::DType::kF32);
  const tessar::Tensor other({3}, tessar::DType::kI64);
  const tessar::Tensor one({1}, tessar::DType::kF32);
  float caller[16] = {};
  const struct {
    const char* name;
    TensorMap tensors;
    int64_t bytes;
  } rows[] = {
      {"one block", {{"a", block}}, 64},
      {"views of one block", {{"a", block}, {"b", block.reshape({16})}, {"c", block.transpose(0, 1)}}, 64},
      {"a view that reaches part of its block", {{"b", block.slice(0, 0, 2)}}, 32},
      {"the furthest view decides", {{"a", block.slice(0, 1, 2)}, {"b", block.slice(0, 3, 4)}}, 64},
      {"two blocks", {{"a", block}, {"b", other}}, 88},
      {"an expanded view of one element", {{"a", one.expand({1 << 20})}}, 4},
      {"caller memory", {{"a", tessar::Tensor(caller, {16}, tessar::DType::kF32)}}, 0},
      {"nothing", {}, 0},
  };
  for (const auto& row : rows) EXPECT_EQ(heldBytes(row.tensors), row.bytes) << row.name;
}

}  // namespace
}  // namespace vantorel
