// What a request run layer by layer drops after each layer, and the bytes
// its tensors hold: the release plan follows the readers, not removeActList,
// a block of storage counts once however many views reach it, kept in step
// as tensors come and go, and the lookups of a layer's inputs are charged to
// its request.
#include "inference/task/cpu_offload_run.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cpuops/host_work.h"
#include "model/model_desc.h"
#include "nq_test/log_capture.h"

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

// Tensors come and go by name: a block counts while any entry holds it, at
// the furthest element any of them reached, whether the request holds a few
// blocks or many.
TEST(CpuOffloadRun, HeldStorageFollowsItsEntries) {
  const tessar::Tensor block({4, 4}, tessar::DType::kF32);
  TensorMap tensors;
  HeldStorage held;
  putTensor(tensors, &held, "half", block.slice(0, 0, 2));
  EXPECT_EQ(held.bytes(), 32);
  putTensor(tensors, &held, "whole", block);
  EXPECT_EQ(held.bytes(), 64);
  eraseTensor(tensors, &held, "whole");
  EXPECT_EQ(held.bytes(), 64) << "the block stays while a view of it is held";
  putTensor(tensors, &held, "half", tessar::Tensor({2}, tessar::DType::kI64));
  EXPECT_EQ(held.bytes(), 16) << "a name given another tensor lets its first go";
  eraseTensor(tensors, &held, "half");
  eraseTensor(tensors, &held, "none");
  EXPECT_EQ(held.bytes(), 0);

  std::vector<tessar::Tensor> blocks;
  for (int i = 0; i < 100; ++i) {
    blocks.emplace_back(std::vector<int64_t>{i + 1}, tessar::DType::kU8);
    putTensor(tensors, &held, "b" + std::to_string(i), blocks.back());
    putTensor(tensors, &held, "v" + std::to_string(i), blocks.back().slice(0, 0, 1));
  }
  EXPECT_EQ(held.bytes(), 5050);
  EXPECT_EQ(held.bytes(), heldBytes(tensors));
  for (int i = 0; i < 100; i += 2) {
    eraseTensor(tensors, &held, "b" + std::to_string(i));
    eraseTensor(tensors, &held, "v" + std::to_string(i));
  }
  EXPECT_EQ(held.bytes(), 2550);
  EXPECT_EQ(held.bytes(), heldBytes(tensors));
}

// A layer that names one input many times copies its record each time: the
// copies are held as bytes of its request, which ends them at its bound with
// one line naming the layer.
TEST(CpuOffloadRun, ALayersInputCopiesAreHeldByItsRequest) {
  const tessar::Tensor deep(std::vector<int64_t>(64, 1), tessar::DType::kF32);
  const OpDesc often = host("often", Names(1000, "deep"));
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "held to 1 MiB" : "held to the default");
    HostRequestBounds bounds = hostRequestBounds();
    if (bounded) bounds.heldBytes = 1 << 20;
    HostWork work(bounds);
    const HostWork::Scope scope(work);
    TensorMap tensors{{"deep", deep}};
    nq_test::LogCapture log;
    EXPECT_EQ(runHostLayer(often, tensors, false), bounded ? StatusCode::Model_PredictError : StatusCode::OK);
    const Names want = bounded ? Names{"Layer often of type Relu was stopped: the host layers of its request may hold "
                                       "1048576 bytes at once."}
                               : Names{};
    EXPECT_EQ(log.messages(spdlog::level::err), want);
    tensors.erase("often");
    EXPECT_EQ(work.meter().bytesHeld(), 0) << "the charge goes with the layer";
  }
}

}  // namespace
}  // namespace vantorel
