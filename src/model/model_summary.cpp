/*
 * Builds the text summary of a model file. It loads the file and maps its target device to a
 * hardware description. It then parses every bundle into an NPUOpDesc and builds one ModelDesc per
 * metadata record, or a single one when there are none. The text is assembled in a local string
 * stream and copied to `out` only at the end, so each early failure logs an error and leaves `out`
 * untouched. Layer tables come from each variant's ModelDesc, while the core-mode table and the
 * NPU-only data types read the first bundle. Every row is a set of fixed-width columns padded by
 * left and right.
 */
#include "model/model_summary.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <vector>

#include "core/type.h"
#include "device/device_kinds.h"
#include "hwprof/hardware_description.h"
#include "model/core_mode_table.h"
#include "model/internal_utils.h"
#include "model/model_desc.h"
#include "model/npu_op_desc.h"
#include "vcommon/log.h"
#include "zft/zft.h"

namespace vantorel {

namespace {

// Border lines drawn around the file section, the variant-count box and each variant block.
const char* const kFileLine = "+--------------------+------------------------------------------------------------------+";
const char* const kCountLine = "                    +-----------------------------------------------+";
const char* const kBlockLine = "+---------------------------------------------------------------------------------------+";

// Padded to `width`; a longer text is kept whole.
std::string left(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}
// Pads on the left instead, so the text is right-aligned; a longer text is likewise kept whole.
std::string right(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// The separator goes only between parts: {"a", "b"} with ", " gives "a, b", and an empty list
// gives an empty string.
std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) text += (i > 0 ? separator : "") + parts[i];
  return text;
}

// "[" + the shapes + "]", four shapes to a line; the ", " after a line's
// fourth shape stays at the end of that line.
std::vector<std::string> shapeLines(const std::vector<std::vector<int64_t>>& shapes) {
  // No shapes still yield one line, so writeShapes still prints the labelled row.
  if (shapes.empty()) return {"[]"};
  std::vector<std::string> lines;
  std::string line = "[";
  for (size_t i = 0; i < shapes.size(); ++i) {
    line += shapeText(shapes[i]);
    line += i + 1 < shapes.size() ? ", " : "]";
    // Breaks after every fourth shape except the last. Five shapes give two lines: "[s0, s1, s2,
    // s3, " and "s4]".
    if ((i + 1) % 4 == 0 && i + 1 < shapes.size()) {
      lines.push_back(line);
      line.clear();
    }
  }
  lines.push_back(line);
  return lines;
}

void writeShapes(std::ostream& out, const char* first, const std::vector<std::vector<int64_t>>& shapes) {
  const std::vector<std::string> lines = shapeLines(shapes);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 0) {
      out << first << left(lines[i], 66) << "|\n";
    } else {
      // Later lines are indented under the value column and shifted one space so they sit after
      // the opening "[".
      out << "|                     " << left(" " + lines[i], 66) << "|\n";
    }
  }
}

void writeRow(std::ostream& out, const std::string& index, const std::string& layer, const std::string& shape,
              const std::string& inputs) {
  // Columns are the index right-aligned in 4, two spaces, then layer 47, shape 22 and inputs 12. A
  // longer value pushes the closing bar right rather than being cut.
  out << '|' << right(index, 4) << "  " << left(layer, 47) << left(shape, 22) << left(inputs, 12) << "|\n";
}

// The positions of the earlier layers that produce the layer's inputs.
std::string inputIndexes(const std::vector<OpDesc>& layers, size_t j) {
  std::vector<std::string> indexes;
  // Each input name maps to the first earlier layer that produces it. A name that no earlier layer
  // produces adds nothing, and a layer with no matches shows "-".
  for (const std::string& name : layers[j].inputList) {
    for (size_t k = 0; k < j; ++k) {
      const OpDesc& earlier = layers[k];
      // An unsupported layer is matched by its own layer name, a supported one by any name in its
      // output list.
      const bool produces = earlier.isUnsupported
                                ? earlier.layerName == name
                                : std::find(earlier.outputList.begin(), earlier.outputList.end(), name) !=
                                      earlier.outputList.end();
      if (produces) {
        indexes.push_back(std::to_string(k));
        break;
      }
    }
  }
  return indexes.empty() ? "-" : join(indexes, ", ");
}

void writeLayers(std::ostream& out, const std::vector<OpDesc>& layers) {
  for (size_t j = 0; j < layers.size(); ++j) {
    const OpDesc& layer = layers[j];
    const std::string index = std::to_string(j);
    const std::string type = "(" + layer.layerType + ")";
    const std::string inputs = inputIndexes(layers, j);
    // Unsupported layers take one row with their single source shape, then a second row with the
    // type.
    if (layer.isUnsupported) {
      writeRow(out, index, layer.layerName, shapeText(layer.srcShape), inputs);
      writeRow(out, "", type, "", "");
      continue;
    }
    // The variant's own shapes: variants that share a bundle read different ones.
    const std::vector<std::vector<int64_t>>& shapes = layer.outputSrcShapes;
    // One row per output shape: the first row carries the index, name and input indexes, the
    // second the type. The shapes read as one bracketed list across the rows.
    for (size_t k = 0; k < shapes.size(); ++k) {
      const std::string shape = (k == 0 ? "[" : " ") + shapeText(shapes[k]) + (k + 1 == shapes.size() ? "]" : ",");
      writeRow(out, k == 0 ? index : "", k == 0 ? layer.layerName : k == 1 ? type : "", shape, k == 0 ? inputs : "");
    }
    // With a single shape the loop never reached a second row, so the type goes on a row of its
    // own.
    if (shapes.size() <= 1) writeRow(out, "", type, "", "");
  }
}

template <typename Record>
DataType firstDataType(const std::vector<Record>& records) {
  // An empty list gives DataType::Error; otherwise the first record's reported type stands for the
  // whole list.
  return records.empty() ? DataType::Error : reportedDataType(records.front(), true);
}

std::string dataTypeText(DataType type) { return "(" + toString(static_cast<zft::DataType>(type)) + ")"; }

void writeVariant(std::ostream& out, size_t i, const ModelDesc& desc, const zft::Bundle& first) {
  // Models that are not NPU-only are shown as Float32 on both sides; only NPU-only ones read the
  // first bundle's records.
  const DataType input = desc.mNPUOnly ? firstDataType(first.getInputs()) : DataType::Float32;
  const DataType output = desc.mNPUOnly ? firstDataType(first.getOutputs()) : DataType::Float32;
  out << kBlockLine << '\n';
  out << "|                                   Model Variant #" << left(std::to_string(i), 4)
      << "                                 |\n";
  out << kBlockLine << '\n';
  writeShapes(out, "| Input  - Shapes   : ", desc.mInputShapes);
  out << "|          DataType : " << left(dataTypeText(input), 66) << "|\n";
  writeShapes(out, "| Output - Shapes   : ", desc.mOutputShapes);
  out << "|          DataType : " << left(dataTypeText(output), 66) << "|\n";
  out << kBlockLine << '\n';
  out << "| Idx  Layer                                          Output shape          Input Layer |\n";
  out << "|      (type)                                                               Idxes       |\n";
  out << kBlockLine << '\n';
  writeLayers(out, desc.mOpDescs);
  out << kBlockLine << '\n';
}

}  // namespace

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + ")";
}

void writeModelSummary(const std::string& path, std::ostream& out) {
  zft::ZFT file;
  if (!file.load(path, true)) {
    SPDLOG_ERROR("Failed to load zft file: {}", path);
    return;
  }
  // An empty name means the target device maps to no device name, so the summary stops here.
  const std::string device = hwTypeToDeviceName(file.getTargetDevice());
  if (device.empty()) {
    SPDLOG_ERROR("Unsupported target device in zft file: {}", path);
    return;
  }
  const hwprof::HardwareDescription hardware(device);
  const std::vector<zft::Bundle>& bundles = file.getBundles();
  std::vector<NPUOpDesc> descs;
  descs.reserve(bundles.size());
  for (const zft::Bundle& bundle : bundles) {
    StatusCode status = StatusCode::OK;
    // Bundles are parsed in file order, and the first one whose constructor reports a failure ends
    // the summary.
    descs.emplace_back(bundle, hardware, status);
    if (status != StatusCode::OK) {
      SPDLOG_ERROR("Failed to parse bundles in zft file: {}", path);
      return;
    }
  }
  // The table and the data types read the first bundle.
  if (descs.empty()) {
    SPDLOG_ERROR("Failed to parse bundles in zft file: {}", path);
    return;
  }
  std::vector<ModelDesc> variants;
  const std::vector<zft::Metadatum>& metadata = file.getMetadata();
  // A file without metadata becomes one variant over all bundles, with offset and size 0.
  if (metadata.empty()) {
    if (variants.emplace_back().init(std::nullopt, descs, 0, 0) != StatusCode::OK) {
      SPDLOG_ERROR("Failed to init ModelDesc from zft file: {}", path);
      return;
    }
  } else {
    // Otherwise each metadata record becomes one variant, built from that record's path, offset
    // and size.
    for (const zft::Metadatum& record : metadata) {
      if (variants.emplace_back().init(record.path, descs, record.offset, record.size) != StatusCode::OK) {
        SPDLOG_ERROR("Failed to init ModelDesc from metadatas in zft file: {}", path);
        return;
      }
    }
  }

  // Everything goes to a local stream first, so each failure above has written nothing to `out`.
  std::ostringstream text;
  text << kFileLine << '\n';
  text << "| ZFT File Path      | " << left(path, 64) << " |\n";
  text << kFileLine << '\n';
  text << "| Target Device(s)   | " << left(join(getCompatibleDeviceNames(file.getTargetDevice()), ", "), 64)
       << " |\n";
  text << kFileLine << '\n';
  text << '\n';
  writeSupportedCoreModesTable(bundles.front().getCores(), text);
  text << '\n';
  text << kCountLine << '\n';
  text << "                    |       Total Number of Model Variants: " << left(std::to_string(variants.size()), 5)
       << "   |\n";
  text << kCountLine << '\n';
  for (size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) text << '\n';
    // Each variant is handed the first bundle, from which its NPU-only data types are read.
    writeVariant(text, i, variants[i], bundles.front());
  }
  out << text.str();
}

}  // namespace vantorel
