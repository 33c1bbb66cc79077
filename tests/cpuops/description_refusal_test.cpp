// Malformed model descriptions of the cpu-offload and cpu-nn presets through
// the exported Model::create: every single-key change ends in a status, never
// an exception; a wrong layer key is refused with Model_BrokenZFT and one line
// naming the layer, the key and what was wrong.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../model/model_fixture.h"
#include "nq_test/log_capture.h"
#include "nqruntime/nqruntime.h"

namespace model_test {
namespace {

using nlohmann::json;

struct Sample {
  std::string name;
  writer::ModelSpec spec;
  json document;  // its description
};

std::vector<Sample> samples() {
  std::vector<Sample> list;
  for (writer::ModelSpec spec : {writer::cpuOffloadModel(0x70000, 3), writer::cpuNnModel(0x70000, 3)}) {
    json document = json::from_msgpack(spec.metadata.at(0).payload);
    list.push_back({list.empty() ? "cpu-offload" : "cpu-nn", std::move(spec), std::move(document)});
  }
  return list;
}

struct Attempt {
  StatusCode status = StatusCode::InternalError;
  bool created = false;
  bool threw = false;
  std::vector<std::string> errors;
};

class DescriptionRefusalTest : public ModelTest {
 protected:
  // Model::create on the sample with `document` as its description.
  Attempt createWith(const Sample& sample, const json& document) {
    writer::ModelSpec spec = sample.spec;
    spec.metadata = {writer::metadatumOf(json::to_msgpack(document))};
    const std::string path = write(spec);
    Attempt attempt;
    nq_test::LogCapture log;
    try {
      attempt.created = Model::create(path, attempt.status) != nullptr;
    } catch (...) {
      attempt.threw = true;
    }
    attempt.errors = log.messages(spdlog::level::err);
    return attempt;
  }
};

// One change of a layer's key per kind, on both samples.
TEST_F(DescriptionRefusalTest, AWrongLayerKeyIsRefusedWithOneLine) {
  struct Row {
    std::string sample;
    const char* layer;
    size_t position;  // in layerOrder
    const char* key;
    std::optional<json> value;  // none: the key is removed
    std::string error;
  };
  const std::vector<Row> rows = {
      {"cpu-offload", "classes", 7, "axis", "last",
       "[json.exception.type_error.302] key \"axis\": expected a number, found a string"},
      {"cpu-offload", "w", 3, "constant_shape", 24,
       "[json.exception.type_error.302] key \"constant_shape\": expected a list of numbers, found a number"},
      {"cpu-offload", "centered", 2, "srcShape", std::nullopt,
       "[json.exception.out_of_range.403] key \"srcShape\" is missing"},
      {"cpu-offload", "probs", 6, "inputList", json::array({"logits", 3}),
       "[json.exception.type_error.302] key \"inputList\": expected a list of strings, found a list holding a "
       "string, a number"},
      {"cpu-offload", "classes", 7, "keepdims", 0,
       "[json.exception.type_error.302] key \"keepdims\": expected true or false, found a number"},
      {"cpu-nn", "pooled", 3, "kernel_height", "2",
       "[json.exception.type_error.302] key \"kernel_height\": expected a number, found a string"},
      {"cpu-nn", "mean", 4, "reduce_axes", 2,
       "[json.exception.type_error.302] key \"reduce_axes\": expected a list of numbers, found a number"},
      {"cpu-nn", "resized", 2, "resize_mode", std::nullopt,
       "[json.exception.out_of_range.403] key \"resize_mode\" is missing"},
      {"cpu-nn", "pooled", 3, "dataformats", json::array({json::array({"NHWC"})}),
       "[json.exception.type_error.302] key \"dataformats\": expected a list of strings, found a list holding a "
       "list"},
  };
  const std::vector<Sample> all = samples();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sample + " " + row.layer + " " + row.key);
    const Sample& sample = all[row.sample == all[0].name ? 0 : 1];
    json document = sample.document;
    json& layer = document.at(row.layer);
    ASSERT_TRUE(layer.contains(row.key));
    if (row.value) {
      layer[row.key] = *row.value;
    } else {
      layer.erase(row.key);
    }
    const Attempt attempt = createWith(sample, document);
    EXPECT_FALSE(attempt.threw);
    EXPECT_FALSE(attempt.created);
    EXPECT_EQ(attempt.status, StatusCode::Model_BrokenZFT);
    EXPECT_EQ(attempt.errors, std::vector<std::string>{"Layer \"" + std::string(row.layer) + "\" (layerOrder[" +
                                                        std::to_string(row.position) +
                                                        "]) of the model description is malformed: " + row.error});
  }
}

// Every key of both documents at any depth, removed or given a value of each
// kind, and every list one element longer or shorter or holding another kind:
// creation ends in a status, with an error line when it refuses.
TEST_F(DescriptionRefusalTest, EverySingleKeyChangeEndsInAStatus) {
  for (const Sample& sample : samples()) {
    const json& original = sample.document;
    const json flat = original.flatten();
    // Every key path: each leaf's, and every map's and list's above it.
    std::vector<json::json_pointer> keys;
    for (const auto& [path, value] : flat.items()) {
      for (json::json_pointer p(path); !p.empty(); p = p.parent_pointer()) {
        if (original.at(p.parent_pointer()).is_array()) continue;
        if (std::find(keys.begin(), keys.end(), p) == keys.end()) keys.push_back(p);
      }
    }
    for (const char* key : {"/npu", "/npu/isUnsupported", "/info/layerOrder", "/info/srcShapeMap/feat"}) {
      ASSERT_NE(std::find(keys.begin(), keys.end(), json::json_pointer(key)), keys.end()) << key;
    }
    for (const json::json_pointer& key : keys) {
      const json value = original.at(key);
      std::vector<std::pair<std::string, std::function<void(json&)>>> kinds = {
          {"removed", nullptr},
          {"a number", [](json& v) { v = 7; }},
          {"a string", [](json& v) { v = "x"; }},
          {"a map", [](json& v) { v = json::object({{"x", 1}}); }},
          {"an empty list", [](json& v) { v = json::array(); }},
      };
      if (value.is_array() && !value.empty()) {
        kinds.push_back({"one element more", [](json& v) { v.push_back(v.back()); }});
        kinds.push_back({"one element fewer", [](json& v) { v.erase(v.size() - 1); }});
        kinds.push_back({"an element of another kind", [](json& v) { v[0] = v[0].is_string() ? json(3) : json("x"); }});
      }
      for (const auto& [kind, change] : kinds) {
        SCOPED_TRACE(sample.name + " " + key.to_string() + ": " + kind);
        json document = original;
        if (change) {
          change(document.at(key));
        } else {
          document.at(key.parent_pointer()).erase(key.back());
        }
        const Attempt attempt = createWith(sample, document);
        EXPECT_FALSE(attempt.threw);
        EXPECT_EQ(attempt.created, attempt.status == StatusCode::OK);
        if (attempt.status != StatusCode::OK) {
          EXPECT_FALSE(attempt.errors.empty());
        }
      }
    }
  }
}

}  // namespace
}  // namespace model_test
