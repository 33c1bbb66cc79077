#pragma once

// One model variant, read from its model-description document: the model
// inputs and outputs with their shapes, the layers in execution order and the
// first and last layer the NPU runs. Optionally writes the variant's layer
// graph as graphviz text (NQRUNTIME_DEV_DUMP_GRAPH).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/npu_op_desc.h"
#include "cpuops/op_desc.h"
#include "nqruntime/status_code.h"

namespace vantorel {

class ModelDesc {
 public:
  ModelDesc() = default;
  // The layer pointers point into the object's own layer list: a copy would
  // point into another object's. Moves keep the list's storage.
  ModelDesc(const ModelDesc&) = delete;
  ModelDesc& operator=(const ModelDesc&) = delete;
  ModelDesc(ModelDesc&&) noexcept = default;
  ModelDesc& operator=(ModelDesc&&) noexcept = default;

  // Reads bytes [offset, offset + length) of the file at `path`, or without a
  // path the synthesised document of the model's single NPU op description,
  // and fills this object; each NPU layer keeps its output source shapes. A
  // document that does not decode, or a key that is missing or of another
  // kind, gives Model_BrokenZFT with one line naming the layer and the key.
  StatusCode init(const std::optional<std::string>& path, const std::vector<NPUOpDesc>& npuOpDescs, uint64_t offset,
                  uint64_t length);

  // Whether this variant takes a request of these shapes, one per input, in
  // `format`: a shape without four dimensions gets a leading 1, and the three
  // after the first must each equal the expected extent (positive or 0) or be
  // a multiple of it (negative). Fewer dimensions than that match nothing.
  bool doesInputShapeMatch(const std::vector<std::vector<int64_t>>& shapes, MemoryFormat format) const;

  const OpDesc* getFirstNPUOpDesc() const { return mFirstNPUOpDesc; }
  const OpDesc* getLastNPUOpDesc() const { return mLastNPUOpDesc; }

  std::string mMetadataPath;
  std::vector<std::string> mModelInputNames;
  std::vector<std::string> mModelOutputNames;
  // Per model input, the shape without its leading dimension when it has four.
  std::vector<std::vector<int64_t>> mInputShapes;
  std::vector<std::vector<int64_t>> mInputSrcShapes;
  // Per model output, the shape without a leading 1.
  std::vector<std::vector<int64_t>> mOutputShapes;
  // The layers in execution order, "input" layers left out.
  std::vector<OpDesc> mOpDescs;
  // Per layer, the tensors a request drops once it has run (namesDeadAfterEachLayer).
  std::vector<std::vector<std::string>> mNamesDeadAfterLayer;
  const OpDesc* mFirstNPUOpDesc = nullptr;
  const OpDesc* mLastNPUOpDesc = nullptr;
  bool mNPUOnly = false;
  bool mSupportBatchLLM = false;

 private:
  StatusCode decode(const nlohmann::json& document, const std::vector<NPUOpDesc>& npuOpDescs);
  // The steps of decode; the JSON library's errors leave as exceptions.
  StatusCode decodeDocument(const nlohmann::json& document, const std::vector<NPUOpDesc>& npuOpDescs);
};

// Deepest container nesting a description document may have: the MessagePack
// reader recurses once per level.
inline constexpr size_t kMaxMetadataNesting = 64;

// Whether the first MessagePack value of `bytes` nests its containers no
// deeper than `maxDepth`; what the walk cannot follow passes (the decoder
// refuses it on its own).
bool nestingWithin(const std::vector<uint8_t>& bytes, size_t maxDepth);

// The document of a model file without one: one NPU layer "model" with inputs
// "input_<i>" and outputs "output_<i>" of the bundle's original extents
// (negative where the extent may vary).
nlohmann::json makeDefaultModelDescription(const NPUOpDesc& npuOpDesc);

// For each of `layers`, the names of the tensors it reads or makes that no
// later layer reads and that are not among `outputs`: a request drops them
// once the layer has run, whatever the layers' removeActList say.
std::vector<std::vector<std::string>> namesDeadAfterEachLayer(const std::vector<OpDesc>& layers,
                                                              const std::vector<std::string>& outputs);

// Pieces of the graph dump.
std::string writeNPUOpDot(const OpDesc& layer, int index);
std::string writeCPUOpDot(const OpDesc& layer, int index);
std::string writeOpNodeDot(const OpDesc& layer, const std::string& typeRow, int index);
std::string writeTensorNodeDot(const std::string& name, const std::vector<int64_t>& shape, bool isModelIO);
// Replaces the file at `path` whole: writers running at once each leave a
// complete file. Failures are logged only.
void writeFile(const std::string& path, const std::string& text);

}  // namespace vantorel
