#pragma once

// Fuzz inputs as models of host layers. The bytes are read as a structure,
// not as a file: a layer count, then for each layer a type from the table of
// host-layer types, its inputs (names of the model input, of the echo
// bundle's output or of earlier layers, possibly one name many times), its
// source shape and the keys its type reads, each value drawn by the bytes
// from small numbers, sizes that matter (2^24, 2^31 - 1, ...) or raw bits;
// lists may be long, filled or ramps, so a short input can ask for a rank
// of 4,000 or 50,000 inputs. Whatever the bytes, the result is a model
// description the writer can write, and most are models the runtime
// creates and runs, reaching the operators rather than a parse error.
// Bytes past the end read as zeros.
//
// The seeds program writes inputs through encode(), the inverse of decode():
// decode(encode(model)) is the model again.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zft/writer/model_desc_doc.h"

namespace host_layer_input {

// How the value of one key is drawn and written.
enum class Kind : uint8_t {
  kInt,           // a JSON integer
  kBool,          // true or false
  kNumber,        // a JSON number, integral or not
  kText,          // one of the key's texts
  kIntList,       // a list of integers
  kNullableList,  // absent, null or a list of integers
  kShaped,        // a shape under the key and values under `values`
  kConstants,     // "constant", "constant2", their shapes and the is_const flags
};

struct Key {
  const char* name;
  Kind kind;
  std::span<const char* const> texts = {};  // kText
  const char* values = nullptr;             // kShaped: the key of the values
};

// A layer type as the fuzz input names it: the type text and the keys it reads.
struct LayerType {
  const char* name;
  std::span<const Key> keys;
};

// The text of the pseudo type that adds an NPU layer running the echo bundle.
inline constexpr const char* kNpuLayer = "(npu)";

// Every type an input may choose: each type text the host runs, two that
// construction accepts and the host refuses, and the NPU layer.
std::span<const LayerType> layerTypes();

// Values of a list of numbers or of a tensor, with their shape.
struct ShapedValues {
  std::vector<int64_t> shape;
  std::vector<double> values;
};

// The value of one key, in the fields its kind uses.
struct Value {
  int64_t integer = 0;         // kInt; kBool 0 or 1; kText the text's index; kNullableList 0 absent, 1 null, 2 list
  double number = 0.0;         // kNumber
  std::vector<int64_t> ints;   // kIntList, kNullableList
  ShapedValues shaped;         // kShaped
  // kConstants: each present with a shape (empty: none written) and values.
  bool hasConstant = false;
  bool hasConstant2 = false;
  ShapedValues constant;
  ShapedValues constant2;
  // "is_const_first", "_second", "_third": 0 absent, 1 false, 2 true.
  uint8_t constFlags[3] = {0, 0, 0};
};

// Names are referred to by their position among the names made so far:
// "image", "feat", then each layer's (copies included), taken modulo their
// count.
struct Layer {
  size_t type = 0;                // position in layerTypes()
  std::vector<int64_t> inputs;    // names read
  std::vector<int64_t> srcShape;
  std::vector<Value> values;      // one per key of the type, in its order
  bool hasRemoved = false;
  std::vector<int64_t> removed;   // names in removeActList
  int64_t copies = 1;             // layers of this description in a row, each with a name of its own
  bool chained = false;           // each copy after the first reads the copy before in place of its first input
  int64_t dataFormats = -1;       // -1: no "dataformats" key; else one of dataFormatChoices()
};

struct Model {
  std::vector<Layer> layers;
  std::vector<int64_t> outputs;  // the model's outputs; none: the last name
};

// The "dataformats" lists an input may give a host layer.
std::span<const std::vector<std::string>> dataFormatChoices();

// What an input may ask for at most: the layers of a model, copies included,
// and the elements of all its lists together, each copy's counted, with
// each layer counted as kLayerElements more. Beyond them lists and copies
// are cut short. In the fuzz build, unoptimised and instrumented, a list
// element costs some 40 microseconds to write, read and hand to its layer,
// and a layer up to two milliseconds, so no model takes more than three or
// four seconds of its request's time-out before its layers work.
inline constexpr int64_t kMaxLayers = 16;
inline constexpr int64_t kMaxLayersWithCopies = 2048;
inline constexpr int64_t kMaxListElements = int64_t{1} << 16;
inline constexpr int64_t kLayerElements = 32;

Model decode(const uint8_t* data, size_t size);
std::vector<uint8_t> encode(const Model& model);

// The model description: the echo model's input "image" and NPU layer "npu"
// making "feat", then the layers.
vantorel::zft::writer::ModelDescDoc describe(const Model& model);

// The position of a type text in layerTypes(); aborts when there is none.
size_t typeIndex(const std::string& name);

}  // namespace host_layer_input
