/*
 * Loads a model's description document and decodes it into the ModelDesc: the model input and
 * output names and shapes, the ordered layer descriptions checked against the NPU bundles, the
 * first and last NPU layers, and for each layer the names that can be dropped after it. init
 * either reads a MessagePack block from a byte range of the model file and checks its nesting
 * depth, or builds a default description for a single bundle. decode turns JSON exceptions into a
 * status around decodeDocument, which does the work. When the dump variable is set, decodeDocument
 * also writes a Graphviz dot graph of the layers and tensors to the path it holds, through
 * writeFile.
 */
#include "model/model_desc.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_set>

#include "model/cache_record.h"
#include "model/json_release.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// Environment variable whose value, when set, is the path the layer graph is written to.
constexpr const char* kDumpGraphVariable = "NQRUNTIME_DEV_DUMP_GRAPH";

// Reads a big-endian length of `width` bytes at `pos`; false past the end.
bool readLength(const std::vector<uint8_t>& bytes, size_t& pos, size_t width, uint64_t& value) {
  // Written as a subtraction so that pos + width cannot overflow; callers keep pos at most
  // bytes.size(). Bytes 0x01 0x02 with width 2 give 0x0102 = 258.
  if (bytes.size() - pos < width) return false;
  value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | bytes[pos++];
  return true;
}

}  // namespace

// Whether the first MessagePack value of `bytes` nests its containers no
// deeper than `maxDepth`. Walks the value without recursion; anything the
// walk cannot follow (a cut-off value, an unused type byte) passes, as the
// decoder refuses it on its own.
bool nestingWithin(const std::vector<uint8_t>& bytes, size_t maxDepth) {
  std::vector<uint64_t> pending;  // items still to come in each open container
  size_t pos = 0;
  while (pos < bytes.size()) {
    const uint8_t type = bytes[pos++];
    uint64_t skip = 0;
    uint64_t length = 0;
    bool container = false;
    uint64_t children = 0;
    // Positive fixints (0x00 to 0x7f) and negative fixints (0xe0 to 0xff) carry no payload.
    if (type <= 0x7f || type >= 0xe0) {
    } else if (type <= 0x8f) {
      container = true;
      // A fixmap counts its pairs in the low nibble, and each pair is a key and a value: 0x83
      // gives 6 children.
      children = 2ULL * (type & 0x0f);
    } else if (type <= 0x9f) {
      container = true;
      children = type & 0x0f;
    } else if (type <= 0xbf) {
      // A fixstr holds its byte length in the low five bits: 0xa5 is followed by 5 bytes.
      skip = type & 0x1f;
    } else {
      switch (type) {
        // nil, false and true have no payload.
        case 0xc0:
        case 0xc2:
        case 0xc3:
          break;
        // bin8 and str8 take a one-byte length, then that many bytes.
        case 0xc4:
        case 0xd9:
          if (!readLength(bytes, pos, 1, length)) return true;
          skip = length;
          break;
        case 0xc5:
        case 0xda:
          if (!readLength(bytes, pos, 2, length)) return true;
          skip = length;
          break;
        case 0xc6:
        case 0xdb:
          if (!readLength(bytes, pos, 4, length)) return true;
          skip = length;
          break;
        // ext8 is followed by its length, then one type byte and the data, hence the extra byte.
        case 0xc7:
          if (!readLength(bytes, pos, 1, length)) return true;
          skip = length + 1;
          break;
        case 0xc8:
          if (!readLength(bytes, pos, 2, length)) return true;
          skip = length + 1;
          break;
        case 0xc9:
          if (!readLength(bytes, pos, 4, length)) return true;
          skip = length + 1;
          break;
        case 0xcc:
        case 0xd0:
          skip = 1;
          break;
        case 0xcd:
        case 0xd1:
          skip = 2;
          break;
        case 0xca:
        case 0xce:
        case 0xd2:
          skip = 4;
          break;
        case 0xcb:
        case 0xcf:
        case 0xd3:
          skip = 8;
          break;
        // The fixext types have one type byte plus 1, 2, 4, 8 or 16 data bytes.
        case 0xd4:
          skip = 2;
          break;
        case 0xd5:
          skip = 3;
          break;
        case 0xd6:
          skip = 5;
          break;
        case 0xd7:
          skip = 9;
          break;
        case 0xd8:
          skip = 17;
          break;
        // array16 and array32 give the item count directly; map16 and map32 below double their
        // pair count.
        case 0xdc:
          if (!readLength(bytes, pos, 2, children)) return true;
          container = true;
          break;
        case 0xdd:
          if (!readLength(bytes, pos, 4, children)) return true;
          container = true;
          break;
        case 0xde:
          if (!readLength(bytes, pos, 2, children)) return true;
          children *= 2;
          container = true;
          break;
        case 0xdf:
          if (!readLength(bytes, pos, 4, children)) return true;
          children *= 2;
          container = true;
          break;
        default:
          return true;
      }
    }
    // A payload that runs past the end is left for the decoder to refuse.
    if (skip > bytes.size() - pos) return true;
    pos += skip;
    if (container) {
      // The new container's depth is the number of open containers plus one. With maxDepth 2, an
      // array inside an array inside an array finds pending.size() at 2 when the third array is
      // read, so 3 > 2 returns false. Empty containers still count toward the depth.
      if (pending.size() + 1 > maxDepth) return false;
      // An empty container is complete at once, so it goes on to the completion loop below.
      if (children > 0) {
        pending.push_back(children);
        continue;
      }
    }
    // One value is complete; so is every container it was the last item of.
    while (true) {
      // The first top-level value is finished; any bytes after it are not examined. For [1,2]
      // (0x92 0x01 0x02), 2 is pushed, and each integer lowers it until it is popped and pending
      // is empty.
      if (pending.empty()) return true;
      if (--pending.back() > 0) break;
      pending.pop_back();
    }
  }
  // The bytes ended inside a value; the decoder refuses the cut-off value.
  return true;
}

namespace {

// The quoted node id of a layer in the dot graph.
std::string opName(const std::string& layerName) { return fmt::format("\"op_{}\"", layerName); }

std::string inputEdge(const std::string& tensor, const std::string& layerName) {
  return fmt::format("  \"tensor_{}\" -> {}\n", tensor, opName(layerName));
}

std::string outputEdge(const std::string& layerName, const std::string& tensor) {
  return fmt::format("  {} -> \"tensor_{}\"\n", opName(layerName), tensor);
}

// Whole shapes of model inputs and outputs, as a status when the document lacks one.
StatusCode lookUpShape(const nlohmann::json& srcShapeMap, const std::string& name, std::vector<int64_t>& shape) {
  if (!srcShapeMap.contains(name)) {
    SPDLOG_ERROR("Model description metadata has no `srcShapeMap` entry for \"{}\".", name);
    return StatusCode::Model_BrokenZFT;
  }
  shape = int64ListAt(srcShapeMap, name);
  return StatusCode::OK;
}

// A linear search over any container of strings.
template <typename Names>
bool contains(const Names& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

StatusCode ModelDesc::init(const std::optional<std::string>& path, const std::vector<NPUOpDesc>& npuOpDescs,
                           uint64_t offset, uint64_t length) {
  // Without a path, a description is made for the one bundle, so more or fewer bundles cannot be
  // described.
  if (!path) {
    if (npuOpDescs.size() != 1) {
      SPDLOG_ERROR("If metadata is not given, the number of bundle has to be 1, but it is {}", npuOpDescs.size());
      return StatusCode::Model_BrokenZFT;
    }
    nlohmann::json document = makeDefaultModelDescription(npuOpDescs.front());
    const JsonDrain drain(document);
    return decode(document, npuOpDescs);
  }
  if (length == 0) {
    SPDLOG_ERROR("Metadata size should be larger than 0");
    return StatusCode::Model_BrokenZFT;
  }
  // The path is kept even when a later step fails.
  mMetadataPath = *path;
  std::ifstream file(*path, std::ios::binary);
  if (!file) {
    SPDLOG_ERROR("Failed to open model description JSON file, {}", *path);
    return StatusCode::Model_FailedToOpenModelDescFile;
  }
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  // The range test never computes offset + length in 64 bits. With size 100, offset 90 and length
  // 20, the check 20 > 100 - 90 fails the range. A negative size means tellg failed.
  if (size < 0 || offset > static_cast<uint64_t>(size) || length > static_cast<uint64_t>(size) - offset) {
    // The end is printed in 128 bits: offset + length may pass 2^64.
    SPDLOG_ERROR("Model description metadata range [{}, {}) is out of the ZFT file size {}, {}", offset,
                 static_cast<unsigned __int128>(offset) + length, static_cast<int64_t>(size), *path);
    return StatusCode::Model_BrokenZFT;
  }
  std::vector<uint8_t> bytes(length, 0);
  file.seekg(static_cast<std::streamoff>(offset));
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
  // A short read leaves gcount below length and is reported as a broken file.
  if (static_cast<uint64_t>(file.gcount()) != length) {
    SPDLOG_ERROR("Failed to read model description metadata, {}", *path);
    return StatusCode::Model_BrokenZFT;
  }
  file.close();
  // The depth is checked before decoding, so only documents nested at most kMaxMetadataNesting
  // levels reach readMsgpack.
  if (!nestingWithin(bytes, kMaxMetadataNesting)) {
    SPDLOG_ERROR("Model description metadata is nested too deeply, {}", *path);
    return StatusCode::Model_BrokenZFT;
  }
  nlohmann::json document;
  const JsonDrain drain(document);
  try {
    readMsgpack(bytes, document);
  } catch (const nlohmann::json::exception& error) {
    SPDLOG_ERROR("Failed to decode model description metadata, {}: {}", *path, error.what());
    return StatusCode::Model_BrokenZFT;
  }
  return decode(document, npuOpDescs);
}

StatusCode ModelDesc::decode(const nlohmann::json& document, const std::vector<NPUOpDesc>& npuOpDescs) {
  // A missing key or one of another kind is a broken file like any other,
  // not an exception for the application.
  try {
    return decodeDocument(document, npuOpDescs);
  } catch (const nlohmann::json::exception& error) {
    SPDLOG_ERROR("Model description metadata is malformed: {}", error.what());
    return StatusCode::Model_BrokenZFT;
  }
}

StatusCode ModelDesc::decodeDocument(const nlohmann::json& document, const std::vector<NPUOpDesc>& npuOpDescs) {
  const nlohmann::json& info = mapAt(document, "info");
  mModelInputNames = stringListAt(info, "modelInputList");
  mModelOutputNames = stringListAt(info, "modelOutputList");
  const nlohmann::json& srcShapeMap = mapAt(info, "srcShapeMap");
  for (const std::string& name : mModelInputNames) {
    std::vector<int64_t> shape;
    if (const StatusCode sc = lookUpShape(srcShapeMap, name, shape); sc != StatusCode::OK) return sc;
    mInputSrcShapes.push_back(shape);
    // The source shape is stored whole; a 4-dimensional shape then loses its first dimension, e.g.
    // [1,224,224,3] becomes [224,224,3]. Other ranks are kept as they are.
    if (shape.size() == 4) shape.erase(shape.begin());
    mInputShapes.push_back(std::move(shape));
  }
  for (const std::string& name : mModelOutputNames) {
    std::vector<int64_t> shape;
    if (const StatusCode sc = lookUpShape(srcShapeMap, name, shape); sc != StatusCode::OK) return sc;
    // An empty output shape is refused here because front() below needs an element.
    if (shape.empty()) {
      SPDLOG_ERROR("Model description metadata gives model output \"{}\" an empty shape.", name);
      return StatusCode::Model_BrokenZFT;
    }
    // A leading 1 is dropped from an output shape of any rank: [1,1000] becomes [1000], while
    // [2,5] is kept.
    if (shape.front() == 1) shape.erase(shape.begin());
    mOutputShapes.push_back(std::move(shape));
  }

  const char* dumpPath = std::getenv(kDumpGraphVariable);
  std::string graph;
  if (dumpPath != nullptr) graph = "digraph network {\n";
  // Counts the supported layers so far; each OpDesc receives the count, and it decides the
  // NPU-only case below.
  int npuLayers = 0;
  // Numbers the layers drawn in the graph; input layers are skipped and get no number.
  int graphIndex = 0;
  const std::vector<std::string> layerOrder = stringListAt(info, "layerOrder");
  for (size_t position = 0; position < layerOrder.size(); ++position) {
    const std::string& name = layerOrder[position];
    if (!document.contains(name)) {
      SPDLOG_ERROR("Model description metadata has no layer \"{}\" named in `layerOrder`.", name);
      return StatusCode::Model_BrokenZFT;
    }
    StatusCode sc = StatusCode::OK;
    try {
      // The OpDesc constructor reports its own failures through sc; JSON exceptions are caught
      // here so the message can name the layer.
      mOpDescs.emplace_back(document.at(name), npuLayers, &sc);
    } catch (const nlohmann::json::exception& error) {
      // The error names the key; the layer is known here only.
      SPDLOG_ERROR("Layer \"{}\" (layerOrder[{}]) of the model description is malformed: {}", name, position,
                   error.what());
      return StatusCode::Model_BrokenZFT;
    }
    if (sc != StatusCode::OK) return sc;
    OpDesc& layer = mOpDescs.back();
    // Input layers are built only to be dropped: they are not counted, drawn or kept.
    if (layer.layerType == "input") {
      mOpDescs.pop_back();
      continue;
    }
    if (!layer.isUnsupported) {
      const int32_t index = layer.bundleIndex;
      // bundleIndex must index npuOpDescs, since the checks below read that bundle's designations.
      if (index < 0 || static_cast<size_t>(index) >= npuOpDescs.size()) {
        SPDLOG_ERROR("Layer {} has NPU index {}, but the model has {} NPU bundles.", layer.layerName, index,
                     npuOpDescs.size());
        return StatusCode::Model_BrokenZFT;
      }
      const NPUOpDesc& npu = npuOpDescs[static_cast<size_t>(index)];
      // The run paths index the bundle's designations by the layer's tensor positions.
      if (layer.inputList.size() > npu.mInputDesignations.size()) {
        SPDLOG_ERROR("Layer {} lists {} inputs, but NPU bundle {} has {}.", layer.layerName, layer.inputList.size(),
                     index, npu.mInputDesignations.size());
        return StatusCode::Model_BrokenZFT;
      }
      if (layer.outputList.size() > npu.mOutputDesignations.size()) {
        SPDLOG_ERROR("Layer {} lists {} outputs, but NPU bundle {} has {}.", layer.layerName, layer.outputList.size(),
                     index, npu.mOutputDesignations.size());
        return StatusCode::Model_BrokenZFT;
      }
      // Kept with this variant's layer: other variants may name and shape the
      // same bundle's tensors otherwise.
      for (const std::string& output : layer.outputList) {
        std::vector<int64_t> shape;
        if (const StatusCode lookup = lookUpShape(srcShapeMap, output, shape); lookup != StatusCode::OK) return lookup;
        layer.outputSrcShapes.push_back(std::move(shape));
      }
      ++npuLayers;
    }
    if (dumpPath != nullptr) {
      graph += layer.isUnsupported ? writeCPUOpDot(layer, graphIndex) : writeNPUOpDot(layer, graphIndex);
      graph += '\n';
      ++graphIndex;
    }
  }
  if (dumpPath != nullptr) {
    for (const auto& entry : srcShapeMap.items()) {
      const std::string& name = entry.key();
      const bool isModelIO = contains(mModelInputNames, name) || contains(mModelOutputNames, name);
      graph += writeTensorNodeDot(name, int64ListAt(srcShapeMap, name), isModelIO);
    }
    graph += "}\n";
    writeFile(dumpPath, graph);
  }

  // The model is NPU-only when exactly one layer remains and it is an NPU layer. Its input and
  // output lists must then equal the model's lists in names and order.
  if (mOpDescs.size() == 1 && npuLayers == 1) {
    mNPUOnly = true;
    const OpDesc& layer = mOpDescs.front();
    if (mModelInputNames != layer.inputList) {
      SPDLOG_ERROR(
          "NPU-only model input order mismatch: the model input order does not match the order expected by the NPU "
          "operation.");
      return StatusCode::Model_BrokenZFT;
    }
    if (mModelOutputNames != layer.outputList) {
      SPDLOG_ERROR(
          "NPU-only model output order mismatch: the model output order does not match the order expected by the NPU "
          "operation.");
      return StatusCode::Model_BrokenZFT;
    }
  } else {
    mNPUOnly = false;
  }
  // These pointers into mOpDescs are taken only after the last emplace_back, whose reallocation
  // would have left earlier pointers dangling. They stay valid while mOpDescs is unchanged.
  for (const OpDesc& layer : mOpDescs) {
    if (layer.isUnsupported) continue;
    if (mFirstNPUOpDesc == nullptr) mFirstNPUOpDesc = &layer;
    mLastNPUOpDesc = &layer;
  }
  if (mFirstNPUOpDesc == nullptr) {
    SPDLOG_ERROR("The ZFT file must contain at least one supported OpDesc, but none were found.");
    return StatusCode::Model_BrokenZFT;
  }
  // The key is optional; without it mSupportBatchLLM keeps its value.
  if (info.contains("supportBatchLLM")) mSupportBatchLLM = booleanAt(info, "supportBatchLLM");
  mNamesDeadAfterLayer = namesDeadAfterEachLayer(mOpDescs, mModelOutputNames);
  return StatusCode::OK;
}

// For each layer, lists the names that no later layer reads and that are not model outputs, which
// can be released once that layer has run. A name appears at most once per layer. With A (x to y)
// and B (y to z) and output z, the walk from the end gives B dropping y and A dropping x, so the
// result is [{x},{y}].
std::vector<std::vector<std::string>> namesDeadAfterEachLayer(const std::vector<OpDesc>& layers,
                                                              const std::vector<std::string>& outputs) {
  std::vector<std::vector<std::string>> dead(layers.size());
  // Walked backwards: `live` holds what a later layer or the outputs read.
  std::unordered_set<std::string_view> live(outputs.begin(), outputs.end());
  for (size_t i = layers.size(); i-- > 0;) {
    const OpDesc& layer = layers[i];
    const auto dropUnlessLive = [&](const std::string& name) {
      if (live.count(name) == 0 && std::find(dead[i].begin(), dead[i].end(), name) == dead[i].end()) {
        dead[i].push_back(name);
      }
    };
    for (const std::string& name : layer.inputList) dropUnlessLive(name);
    // A host layer's single result bears the layer's name. It is erased after the check because
    // the result does not exist before this layer runs.
    if (layer.isUnsupported) {
      dropUnlessLive(layer.layerName);
      live.erase(layer.layerName);
    } else {
      for (const std::string& name : layer.outputList) dropUnlessLive(name);
      for (const std::string& name : layer.outputList) live.erase(name);
    }
    // This layer's inputs become live for the earlier layers.
    live.insert(layer.inputList.begin(), layer.inputList.end());
  }
  return dead;
}

// Describes a one-layer model, "model" of type DeepLearning, reading input_0.. and writing
// output_0.., with each tensor shaped [1, height, width, channel]. A dimension with a nonzero
// maximum is stored negated: original height 224 with max_height 448 gives -224, and with
// max_height 0 gives 224.
nlohmann::json makeDefaultModelDescription(const NPUOpDesc& npuOpDesc) {
  const auto shapeOf = [](const BufferInfo& info) {
    const auto extent = [](uint32_t original, uint32_t maximum) {
      return maximum != 0 ? -static_cast<int64_t>(original) : static_cast<int64_t>(original);
    };
    return std::vector<int64_t>{1, extent(info.original_height, info.max_height),
                                extent(info.original_width, info.max_width),
                                extent(info.original_channel, info.max_channel)};
  };
  // Built in place, with no temporary that holds an array or an object, and
  // emptied on the way out of an exception (json_release.h). Each key goes
  // in before its value is made, so that a value made in vain is never left
  // to a destructor: the library's operator[] may find no memory for the key.
  nlohmann::json document = nlohmann::json::object();
  const auto put = [](nlohmann::json& object, const std::string& key, const auto& value) {
    nlohmann::json& slot = object[key];
    slot = value;
  };
  try {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    for (size_t i = 0; i < npuOpDesc.mInputDesignations.size(); ++i) inputs.push_back("input_" + std::to_string(i));
    for (size_t i = 0; i < npuOpDesc.mOutputDesignations.size(); ++i) outputs.push_back("output_" + std::to_string(i));
    // Objects are made before keys go into them: the library's operator[]
    // makes a null value an object, and leaves it broken when that finds no memory.
    nlohmann::json& info = document["info"];
    info = nlohmann::json::object();
    put(info, "layerOrder", std::vector<std::string>{"model"});
    put(info, "modelInputList", inputs);
    put(info, "modelOutputList", outputs);
    put(info, "source", "nqruntime");
    nlohmann::json& srcShapeMap = info["srcShapeMap"];
    srcShapeMap = nlohmann::json::object();
    for (size_t i = 0; i < inputs.size(); ++i) {
      put(srcShapeMap, inputs[i], shapeOf(npuOpDesc.mInputDesignations[i].bufferInfo));
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
      put(srcShapeMap, outputs[i], shapeOf(npuOpDesc.mOutputDesignations[i].bufferInfo));
    }
    nlohmann::json& model = document["model"];
    model = nlohmann::json::object();
    put(model, "inputList", inputs);
    put(model, "isUnsupported", false);
    put(model, "layerName", "model");
    put(model, "layerType", "DeepLearning");
    put(model, "outputList", outputs);
    put(model, "removeActList", std::vector<int64_t>{});
    put(model, "srcShape", std::vector<int64_t>{-1});
  } catch (...) {
    drainJson(document);
    throw;
  }
  return document;
}

// Draws the layer as a two-row table: its one-based position and name, then the type row on a
// colour taken from the low 24 bits of the type row's hash.
std::string writeOpNodeDot(const OpDesc& layer, const std::string& typeRow, int index) {
  // Layers of one type share a colour.
  const uint64_t colour = fnv1a64(typeRow) & 0xffffff;
  std::string text = fmt::format("  {} [shape=plaintext label=<\n", opName(layer.layerName));
  text += "    <table align='center'>\n";
  text += fmt::format("      <tr><td>{}</td><td>{}</td></tr>\n", index + 1, layer.layerName);
  text += fmt::format("      <tr><td colspan='2' bgcolor='#{:x}'>{}</td></tr>\n", colour, typeRow);
  text += "    </table>>]\n";
  return text;
}

std::string writeNPUOpDot(const OpDesc& layer, int index) {
  std::string text;
  for (const std::string& input : layer.inputList) text += inputEdge(input, layer.layerName);
  text += writeOpNodeDot(layer, layer.layerType, index);
  for (const std::string& output : layer.outputList) text += outputEdge(layer.layerName, output);
  return text;
}

std::string writeCPUOpDot(const OpDesc& layer, int index) {
  std::string text;
  // inputConstant layers get no incoming edges.
  if (layer.layerType != "inputConstant") {
    for (const std::string& input : layer.inputList) text += inputEdge(input, layer.layerName);
  }
  text += writeOpNodeDot(layer, layer.layerType, index);
  // A host layer's result bears the layer's name.
  text += outputEdge(layer.layerName, layer.layerName);
  return text;
}

std::string writeTensorNodeDot(const std::string& name, const std::vector<int64_t>& shape, bool isModelIO) {
  // The label shows the name over the shape, e.g. "x\n[1, 224, 224, 3]"; model inputs and outputs
  // are drawn blue.
  return fmt::format("  \"tensor_{}\" [label=\"{}\\n[{}]\"{}]\n", name, name, fmt::join(shape, ", "),
                     isModelIO ? " color=blue" : "");
}

// Failures are only logged; the caller gets no status.
void writeFile(const std::string& path, const std::string& text) {
  // A private sibling renamed over the path: concurrent writers never mix
  // their texts, and a reader sees one whole graph or the previous one.
  static std::atomic<uint64_t> counter{0};
  // The process id keeps concurrent processes apart, and the counter keeps calls within one
  // process apart.
  const std::string temporary = fmt::format("{}.{}.{}.tmp", path, ::getpid(), counter.fetch_add(1));
  {
    std::ofstream file(temporary, std::ios::out | std::ios::trunc);
    if (!file) {
      SPDLOG_ERROR("Failed to open a file, {}", path);
      return;
    }
    file << text;
    file.close();
    // Checked after close, so a failure that only shows when the data is flushed is still caught.
    if (!file) {
      SPDLOG_ERROR("Failed to write a file, {}", path);
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    SPDLOG_ERROR("Failed to replace {}: {}", path, error.message());
    // When the rename fails, the temporary file is removed and the previous contents of path are
    // kept.
    std::filesystem::remove(temporary, error);
  }
}

}  // namespace vantorel
