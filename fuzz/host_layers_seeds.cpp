// Writes the seeds of the host-layer fuzz target into a folder: inputs
// (host_layer_input.h) of the models whose host layers once did more than
// their request's bounds allow, of the ordinary work those bounds must let
// through, and a few layers of every type over the echo bundle's output.
//   host_layers_seeds DIR
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_layer_input.h"
#include "zft/writer/model_desc_doc.h"

namespace {

namespace input = host_layer_input;
using nlohmann::json;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "host_layers_seeds: %s\n", what.c_str());
  std::exit(1);
}

input::ShapedValues shapedAt(const json& attributes, const std::string& shapeKey, const std::string& valuesKey) {
  input::ShapedValues s;
  if (attributes.contains(shapeKey)) s.shape = attributes.at(shapeKey).get<std::vector<int64_t>>();
  if (attributes.contains(valuesKey)) s.values = attributes.at(valuesKey).get<std::vector<double>>();
  return s;
}

// The value of `key` as a layer's attributes give it (the keys of the test
// files); a key they lack takes the value zero bytes would give.
input::Value valueOf(const input::Key& key, const json& attributes) {
  input::Value v;
  const bool given = attributes.contains(key.name);
  const json& a = given ? attributes.at(key.name) : json();
  switch (key.kind) {
    case input::Kind::kInt:
      if (given) v.integer = a.get<int64_t>();
      break;
    case input::Kind::kBool:
      if (given) v.integer = a.get<bool>() ? 1 : 0;
      break;
    case input::Kind::kNumber:
      if (given) v.number = a.get<double>();
      break;
    case input::Kind::kText:
      for (size_t i = 0; given && i < key.texts.size(); ++i) {
        if (a.get<std::string>() == key.texts[i]) v.integer = static_cast<int64_t>(i);
      }
      if (given && key.texts[static_cast<size_t>(v.integer)] != a.get<std::string>()) {
        fail(std::string("no text ") + a.dump() + " for " + key.name);
      }
      break;
    case input::Kind::kIntList:
      if (given) v.ints = a.get<std::vector<int64_t>>();
      break;
    case input::Kind::kNullableList:
      v.integer = !given ? 0 : a.is_null() ? 1 : 2;
      if (v.integer == 2) v.ints = a.get<std::vector<int64_t>>();
      break;
    case input::Kind::kShaped:
      v.shaped = shapedAt(attributes, key.name, key.values);
      break;
    case input::Kind::kConstants: {
      v.hasConstant = attributes.contains("constant");
      v.hasConstant2 = attributes.contains("constant2");
      v.constant = shapedAt(attributes, "constant_shape", "constant");
      v.constant2 = shapedAt(attributes, "constant2_shape", "constant2");
      const char* flags[] = {"is_const_first", "is_const_second", "is_const_third"};
      for (size_t i = 0; i < 3; ++i) {
        if (attributes.contains(flags[i])) v.constFlags[i] = attributes.at(flags[i]).get<bool>() ? 2 : 1;
      }
      break;
    }
  }
  return v;
}

// Whether a type reads `name`: one of its keys or what such a key writes.
bool reads(const input::LayerType& type, const std::string& name) {
  for (const input::Key& key : type.keys) {
    if (name == key.name || (key.values != nullptr && name == key.values)) return true;
    if (key.kind == input::Kind::kConstants &&
        (name == "constant_shape" || name == "constant2" || name == "constant2_shape" || name.rfind("is_const_", 0) == 0)) {
      return true;
    }
  }
  return name == "dataformats";
}

struct Options {
  int64_t copies = 1;
  bool chained = false;
};

// A model of layers added one by one; each returns the position of its
// layer's name (of its first copy's), by which later layers name it.
class Seed {
 public:
  static constexpr int64_t kFeat = 1;

  int64_t layer(const std::string& type, std::vector<int64_t> inputs, std::vector<int64_t> srcShape,
                const json& attributes = json::object(), const Options& options = {}) {
    input::Layer layer;
    layer.type = input::typeIndex(type);
    const input::LayerType& t = input::layerTypes()[layer.type];
    for (const auto& entry : attributes.items()) {
      if (!reads(t, entry.key())) fail(type + " reads no key " + entry.key());
    }
    layer.inputs = std::move(inputs);
    layer.srcShape = std::move(srcShape);
    for (const input::Key& key : t.keys) layer.values.push_back(valueOf(key, attributes));
    if (attributes.contains("dataformats")) {
      const auto formats = attributes.at("dataformats").get<std::vector<std::string>>();
      const auto choices = input::dataFormatChoices();
      for (size_t i = 0; i < choices.size(); ++i) {
        if (choices[i] == formats) layer.dataFormats = static_cast<int64_t>(i);
      }
      if (layer.dataFormats < 0) fail("no data-format choice " + attributes.at("dataformats").dump());
    }
    layer.copies = options.copies;
    layer.chained = options.chained;
    model_.layers.push_back(std::move(layer));
    const int64_t position = names_;
    names_ += options.copies;
    return position;
  }

  // A host layer holding `values` in `shape`.
  int64_t constant(const std::vector<double>& values, const std::vector<int64_t>& shape) {
    return layer("InputConstant", {}, shape, {{"constant", values}, {"constant_shape", shape}});
  }

  // A one constant expanded to `extents`.
  int64_t expanded(const std::vector<double>& extents) {
    const int64_t one = constant({1}, std::vector<int64_t>(extents.size(), 1));
    const int64_t sizes = constant(extents, {static_cast<int64_t>(extents.size())});
    return layer("Expand", {one, sizes}, {1});
  }

  // The last layer's name (its last copy's).
  int64_t last() const { return names_ - 1; }

  input::Model done(std::vector<int64_t> outputs = {}) {
    model_.outputs = std::move(outputs);
    return std::move(model_);
  }

 private:
  input::Model model_;
  int64_t names_ = 2;
};

constexpr double k2p19 = 1 << 19;
constexpr double k2p20 = 1 << 20;
constexpr double k2p24 = 1 << 24;
constexpr double k2p26 = 1 << 26;
// Just below what one float32 tensor may hold by default.
constexpr double kWide = 536862720;
// Float32 elements close to the most one tensor may hold in the fuzz target,
// and exact in float32 as constants are.
constexpr int64_t kLargestTensor = (int64_t{1} << 27) - 128;

std::vector<int64_t> repeated(int64_t name, int64_t times) { return std::vector<int64_t>(static_cast<size_t>(times), name); }

// `count` boxes that all overlap wholly, each with the score 1: with an
// overlap threshold above 1 none suppresses another.
input::Model manyBoxes(double count) {
  Seed s;
  const int64_t box = s.constant({0, 0, 1, 1}, {1, 1, 4});
  const int64_t boxExtents = s.constant({1, count, 4}, {3});
  const int64_t score = s.constant({1}, {1, 1, 1});
  const int64_t scoreExtents = s.constant({1, 1, count}, {3});
  const int64_t boxes = s.layer("Expand", {box, boxExtents}, {1});
  const int64_t scores = s.layer("Expand", {score, scoreExtents}, {1});
  s.layer("NMS", {boxes, scores}, {1},
          {{"max_output", 0}, {"iou_thres", 1.5}, {"score_thres", -99999.0}, {"is_center", false}});
  return s.done();
}

input::Model reduceOverAxisZero(int repeats) {
  Seed s;
  const int64_t wide = s.expanded({1, k2p26});
  s.layer("ReduceSum", {wide}, {1},
          {{"reduce_axes", std::vector<int>(static_cast<size_t>(repeats), 0)},
           {"keep_dims", true},
           {"noop_with_empty_axes", false}});
  return s.done();
}

input::Model paddedPoolings(int64_t layers) {
  Seed s;
  const int64_t p = s.constant({1}, {1, 1, 1, 1});
  s.layer("Pooling", {p}, {1},
          vantorel::zft::writer::paddedPoolingAttributes(),
          {.copies = layers, .chained = true});
  return s.done();
}

input::Model overTuples(bool scatter) {
  constexpr double kTuples = 268434432;
  Seed s;
  const int64_t data = s.constant({1, 2, 3, 4}, {4});
  const int64_t tuple = s.constant({1}, {1, 1});
  const int64_t tupleExtents = s.constant({kTuples, 1}, {2});
  const int64_t tuples = s.layer("Expand", {tuple, tupleExtents}, {1});
  if (!scatter) {
    s.layer("GatherND", {data, tuples}, {1}, {{"batch_dims", 0}});
    return s.done();
  }
  const int64_t update = s.constant({9}, {1});
  const int64_t updateExtents = s.constant({kTuples}, {1});
  const int64_t updates = s.layer("Expand", {update, updateExtents}, {1});
  s.layer("ScatterND", {data, updates, tuples}, {1}, {{"reduction", "none"}});
  return s.done();
}

input::Model emptyBoxes() {
  Seed s;
  const int64_t box = s.constant({0, 0, 1, 1}, {1, 1, 4});
  const int64_t boxExtents = s.constant({131072, 0, 4}, {3});
  const int64_t score = s.constant({1}, {1, 1, 1});
  const int64_t scoreExtents = s.constant({131072, 131072, 0}, {3});
  const int64_t box64 = s.layer("Cast", {box}, {1}, {{"data_type", "float64"}});
  const int64_t score64 = s.layer("Cast", {score}, {1}, {{"data_type", "float64"}});
  const int64_t boxes = s.layer("Expand", {box64, boxExtents}, {1});
  const int64_t scores = s.layer("Expand", {score64, scoreExtents}, {1});
  s.layer("NMS", {boxes, scores}, {1},
          {{"max_output", 0}, {"iou_thres", 0.5}, {"score_thres", -99999.0}, {"is_center", false}});
  return s.done();
}

// A one expanded to `extents`, then `type` over it.
input::Model expandThen(const std::vector<double>& extents, const std::string& type, const json& attributes) {
  Seed s;
  const int64_t wide = s.expanded(extents);
  s.layer(type, {wide}, {1}, attributes);
  return s.done();
}

// The cases that earlier host layers escaped their bounds with, or ended
// at them: each once the meter's, now a seed to start from.
std::vector<std::pair<std::string, input::Model>> boundCases() {
  std::vector<std::pair<std::string, input::Model>> cases;
  const json reduceAll = {{"reduce_axes", json::array()}, {"keep_dims", false}, {"noop_with_empty_axes", false}};
  cases.emplace_back("reduce-sum-axis-0-twenty-times", reduceOverAxisZero(20));
  cases.emplace_back("reduce-sum-axis-0-two-hundred-times", reduceOverAxisZero(200));
  cases.emplace_back("slice-axis-0-twenty-times",
                     expandThen({k2p26}, "Slice",
                                {{"axes", std::vector<int>(20, 0)},
                                 {"starts", std::vector<int>(20, 0)},
                                 {"ends", std::vector<int>(20, 1 << 26)},
                                 {"steps", std::vector<int>(20, 1)}}));
  cases.emplace_back("padded-pooling", paddedPoolings(1));
  cases.emplace_back("twenty-padded-poolings", paddedPoolings(20));
  {
    Seed s;
    const int64_t start = s.constant({0}, {1});
    const int64_t limit = s.constant({k2p26}, {1});
    const int64_t delta = s.constant({1}, {1});
    const int64_t k = s.constant({k2p26}, {1});
    const int64_t range = s.layer("Range", {start, limit, delta}, {1});
    s.layer("TopKValues", {range, k}, {1}, {{"axis", 0}, {"largest", true}, {"sorted", true}});
    cases.emplace_back("range-then-top-k-of-all", s.done());
  }
  cases.emplace_back("nms-over-lists-of-no-box", emptyBoxes());
  cases.emplace_back("nms-every-pair-of-2p20-boxes", manyBoxes(k2p20));
  cases.emplace_back("nms-every-pair-of-20000-boxes", manyBoxes(20000));
  {
    Seed s;
    const int64_t wide = s.expanded({kWide});
    s.layer("ReduceSum", {wide}, {1}, reduceAll, {.copies = 100});
    cases.emplace_back("hundred-sums-of-a-wide-view", s.done());
  }
  cases.emplace_back("gather-nd-over-2p28-tuples", overTuples(false));
  cases.emplace_back("scatter-nd-over-2p28-tuples", overTuples(true));
  cases.emplace_back("expand-then-reduce-sum", expandThen({1, k2p20, k2p20, k2p20}, "ReduceSum", reduceAll));
  cases.emplace_back("expand-then-argmax", expandThen({k2p20, k2p20}, "ArgMax", {{"axis", -1}, {"keepdims", false}}));
  {
    // Ordinary work: [2048, 2048] by itself.
    Seed s;
    const int64_t wide = s.expanded({2048, 2048});
    s.layer("MatMul", {wide, wide}, {1});
    cases.emplace_back("matmul-2048-square", s.done());
  }
  {
    Seed s;
    const int64_t extents = s.constant({k2p20, k2p20}, {2});
    s.layer("ConstantOfShape", {extents}, {1}, {{"value", 0.5}});
    cases.emplace_back("constant-of-shape-2p40", s.done());
  }
  {
    Seed s;
    const int64_t one = s.constant({1}, {1, 1});
    s.layer("Tile", {one}, {1}, {{"repeats", {1 << 20, 1 << 20}}});
    cases.emplace_back("tile-2p40", s.done());
  }
  {
    Seed s;
    s.layer("Pooling", {Seed::kFeat}, {1},
            {{"dataformats", {"NHWC"}},
             {"pad_mode", "constant"},
             {"pool_mode", "avgpool"},
             {"kernel_height", 1},
             {"kernel_width", 524288},
             {"stride_height", 1},
             {"stride_width", 1},
             {"pad_west", 524286},
             {"pad_east", 524286},
             {"pad_north", 0},
             {"pad_south", 0},
             {"is_include_pad", true}});
    cases.emplace_back("pooling-windows-across-2p20-columns", s.done());
  }
  {
    Seed s;
    const int64_t wide = s.expanded({kWide});
    const int64_t half = s.constant({0.5}, {1});
    s.layer("Adding", {wide, half}, {1}, json::object(), {.copies = 3});
    cases.emplace_back("three-addings-over-a-wide-view", s.done());
  }
  {
    // Each layer adds 1 to the one before, from a view of ones: the meter ends it.
    Seed s;
    const int64_t wide = s.expanded({k2p24});
    s.layer("AddingConstant", {wide}, {1}, {{"constant", {1.0}}}, {.copies = 64, .chained = true});
    cases.emplace_back("chain-of-64-additions", s.done());
  }
  return cases;
}

// A view of ones of rank `rank` whose first extent is `first`.
int64_t rankView(Seed& s, int64_t rank, double first = 1) {
  std::vector<double> extents(static_cast<size_t>(rank), 1.0);
  extents[0] = first;
  return s.expanded(extents);
}

// Ranks, lists and work the meter did not see, and ordinary work it refused.
// Where a case's sizes would take more work or bytes than the fuzz target's
// bounds allow before the layer it is about, or more layers or list
// elements than an input may have, they are as large as those let them be.
std::vector<std::pair<std::string, input::Model>> escapeCases() {
  std::vector<std::pair<std::string, input::Model>> cases;
  // At rank 4,000, then at 64, the most a tensor may have.
  for (const int64_t rank : {4000, 64}) {
    {
      Seed s;
      const int64_t wide = rankView(s, rank, 50001);
      s.layer("Split", {wide}, {1}, {{"split", std::vector<int64_t>(50001, 1)}, {"axis", 0}, {"split_index", 0}});
      cases.emplace_back("split-rank-" + std::to_string(rank) + "-into-50001", s.done());
    }
    {
      Seed s;
      const int64_t wide = rankView(s, rank);
      s.layer("Relu", repeated(wide, 50000), {1});
      cases.emplace_back("relu-reading-a-rank-" + std::to_string(rank) + "-input-50000-times", s.done());
    }
  }
  {
    Seed s;
    const int64_t ones = s.expanded({k2p19});
    const int64_t ranked = s.layer("ConstantOfShape", {ones}, {1}, {{"value", 0.0}});
    s.layer("Unsqueeze", {ranked}, {1}, {{"axes", {0}}}, {.copies = 10, .chained = true});
    cases.emplace_back("constant-of-shape-rank-2p19-then-unsqueezes", s.done());
  }
  {
    Seed s;
    const int64_t ones = s.expanded({k2p20});
    const int64_t one = s.constant({1}, {1});
    s.layer("Expand", {one, ones}, {1});
    cases.emplace_back("expand-to-rank-2p20", s.done());
  }
  {
    Seed s;
    const int64_t one = s.constant({1}, {1});
    std::vector<int64_t> axes(60000);
    for (size_t i = 0; i < axes.size(); ++i) axes[i] = static_cast<int64_t>(i);
    s.layer("Unsqueeze", {one}, {1}, {{"axes", axes}});
    cases.emplace_back("unsqueeze-60000-axes", s.done());
  }
  {
    Seed s;
    const int64_t start = s.constant({0}, {1});
    const int64_t limit = s.constant({k2p20}, {1});
    const int64_t delta = s.constant({1}, {1});
    const int64_t range = s.layer("Range", {start, limit, delta}, {1});
    const int64_t hit = s.layer("Equal", {range}, {1}, {{"constant", {5.0}}});
    std::vector<int64_t> shape(4000, 1);
    shape[0] = 1 << 20;
    const int64_t ranked = s.layer("Reshape", {hit}, {1}, {{"allowzero", false}, {"newShape", shape}});
    s.layer("NonZero", {ranked}, {1});
    cases.emplace_back("nonzero-one-hit-in-2p20-at-rank-4000", s.done());
  }
  for (const char* mode : {"linear", "nearest"}) {
    Seed s;
    const int64_t one = s.constant({1}, {1, 1, 1, 1});
    s.layer("Resize", {one}, {1, 1, 1, kLargestTensor}, {{"resize_mode", mode}});
    cases.emplace_back(std::string("resize-") + mode + "-to-2p27-less-128-columns", s.done());
  }
  cases.emplace_back("slice-step-minus-one-over-2p20",
                     expandThen({k2p20}, "Slice",
                                {{"axes", {0}}, {"starts", {-1}}, {"ends", {-2147483647 - 1}}, {"steps", {-1}}}));
  {
    Seed s;
    const int64_t first = s.layer("InputConstant", {}, {1}, {{"constant", {1.0}}}, {.copies = 1500});
    std::vector<int64_t> all(1500);
    for (size_t i = 0; i < all.size(); ++i) all[i] = first + static_cast<int64_t>(i);
    s.layer("Concatenate", all, {1}, {{"axis", 0}});
    cases.emplace_back("concatenate-1500-constants", s.done());
  }
  {
    Seed s;
    // Seven views of ones, each as large as one tensor may be, as outputs.
    const int64_t one = s.constant({1}, {1});
    const int64_t extents = s.constant({kLargestTensor}, {1});
    const int64_t first = s.layer("Expand", {one, extents}, {1}, json::object(), {.copies = 7});
    std::vector<int64_t> outputs(7);
    for (size_t i = 0; i < outputs.size(); ++i) outputs[i] = first + static_cast<int64_t>(i);
    cases.emplace_back("seven-outputs-expanded-to-2p27-less-128", s.done(outputs));
  }
  {
    Seed s;
    const int64_t batch = s.expanded({32768, 4, 4, 3});
    s.layer(input::kNpuLayer, {batch}, {1, 4, 4, 3});
    cases.emplace_back("npu-batch-of-2p15-from-a-host-layer", s.done());
  }
  {
    // One tensor named as the model's output again and again.
    Seed s;
    const int64_t wide = s.expanded({k2p20});
    const int64_t ones = s.layer("Relu", {wide}, {1});
    cases.emplace_back("outputs-naming-one-tensor-1500-times", s.done(std::vector<int64_t>(1500, ones)));
  }
  // The echo bundle's output at rank 30,000 (20,000 where a layer takes
  // two axes lists), and a layer over every axis; then the same at rank 64,
  // the most a tensor may have, where the layers run.
  const auto atRank = [](Seed& s, int64_t rank) {
    std::vector<int64_t> shape(static_cast<size_t>(rank), 1);
    shape[0] = 48;
    return s.layer("Reshape", {Seed::kFeat}, {1}, {{"allowzero", false}, {"newShape", shape}});
  };
  const auto everyAxis = [](int64_t rank) {
    std::vector<int64_t> axes(static_cast<size_t>(rank));
    for (size_t i = 0; i < axes.size(); ++i) axes[i] = static_cast<int64_t>(i);
    return axes;
  };
  for (const auto& [rank, bridgeRank] : {std::pair<int64_t, int64_t>{30000, 20000}, {64, 64}}) {
    {
      Seed s;
      s.layer("Squeeze", {atRank(s, rank)}, {1}, {{"axes", everyAxis(rank)}});
      cases.emplace_back("squeeze-every-axis-of-rank-" + std::to_string(rank), s.done());
    }
    {
      Seed s;
      s.layer("ReduceSum", {atRank(s, rank)}, {1},
              {{"reduce_axes", everyAxis(rank)}, {"keep_dims", true}, {"noop_with_empty_axes", false}});
      cases.emplace_back("reduce-sum-every-axis-of-rank-" + std::to_string(rank), s.done());
    }
    {
      Seed s;
      s.layer("Bridge", {atRank(s, bridgeRank)}, {1},
              {{"squeeze_axes", everyAxis(bridgeRank)},
               {"unsqueeze_axes", everyAxis(bridgeRank)},
               {"permute_axes", json::array()}});
      cases.emplace_back("bridge-every-axis-of-rank-" + std::to_string(bridgeRank), s.done());
    }
  }
  {
    // 8,400 disjoint boxes and 80 classes of scores from 0 to 0.999: most
    // pass the threshold, and none suppresses another.
    Seed s;
    const int64_t start = s.constant({0}, {1});
    const int64_t delta = s.constant({1}, {1});
    const int64_t boxCount = s.constant({33600}, {1});
    const int64_t scoreCount = s.constant({672000}, {1});
    const int64_t corners = s.layer("Range", {start, boxCount, delta}, {1});
    const int64_t boxes = s.layer("Reshape", {corners}, {1}, {{"allowzero", false}, {"newShape", {1, 8400, 4}}});
    const int64_t ramp = s.layer("Range", {start, scoreCount, delta}, {1});
    const int64_t wrapped = s.layer("Mod", {ramp}, {1}, {{"fmod", 1}, {"constant", {1000.0}}});
    const int64_t fractions = s.layer("DivConstant", {wrapped}, {1}, {{"constant", {1000.0}}});
    const int64_t scores = s.layer("Reshape", {fractions}, {1}, {{"allowzero", false}, {"newShape", {1, 80, 8400}}});
    s.layer("NMS", {boxes, scores}, {1},
            {{"max_output", 0}, {"iou_thres", 0.5}, {"score_thres", 0.25}, {"is_center", false}});
    cases.emplace_back("nms-8400-boxes-80-classes", s.done());
  }
  return cases;
}

// Every type in a row of layers over the echo bundle's output, each with
// the values zero bytes give its keys, each reading the one before.
std::vector<std::pair<std::string, input::Model>> typeCases() {
  std::vector<std::pair<std::string, input::Model>> cases;
  const auto types = input::layerTypes();
  constexpr size_t kPerSeed = 15;
  for (size_t first = 0; first < types.size(); first += kPerSeed) {
    Seed s;
    int64_t previous = Seed::kFeat;
    for (size_t t = first; t < std::min(types.size(), first + kPerSeed); ++t) {
      previous = s.layer(types[t].name, {previous, Seed::kFeat}, {1, 4, 4, 3});
    }
    cases.emplace_back("types-" + std::to_string(first / kPerSeed), s.done());
  }
  return cases;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: host_layers_seeds DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  std::vector<std::pair<std::string, input::Model>> seeds = boundCases();
  for (auto* more : {escapeCases, typeCases}) {
    for (auto& seed : more()) seeds.push_back(std::move(seed));
  }
  for (const auto& [name, model] : seeds) {
    const std::vector<uint8_t> bytes = input::encode(model);
    std::ofstream file(dir / (name + ".bin"), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) fail("cannot write " + (dir / (name + ".bin")).string());
  }
  return 0;
}
