#pragma once

// One layer of a model variant as its model-description document gives it:
// name, type, tensor names, whether the host runs it, and the attributes and
// constants of its type.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nqruntime/status_code.h"
#include "tessar/indexing.h"
#include "tessar/tensor.h"

namespace vantorel {

// Layer types; each but Unknown is reached from exactly one lower-case text.
enum class OpDescType : uint8_t {
  Adding = 0,
  Abs = 1,
  And = 2,
  Div = 3,
  Exp = 4,
  Floor = 5,
  Input = 6,
  MatMul = 7,
  Minimum = 8,
  Multiply = 9,
  NonZero = 10,
  Not = 11,
  Relu = 12,
  Rsqrt = 13,
  Sqrt = 14,
  Sigmoid = 15,
  Softplus = 16,
  Sub = 17,
  Tanh = 18,
  Erf = 19,
  HardSwish = 20,
  AddPartial = 21,
  AddingConstant = 22,
  GridSample = 23,
  ArgMax = 24,
  Cast = 25,
  Concatenate = 26,
  Clip = 27,
  DeviceBridge = 28,
  DivConstant = 29,
  Equal = 30,
  Flatten = 31,
  GatherND = 32,
  Gather = 33,
  GatherConstant = 34,
  GatherElements = 35,
  GemmConstant = 36,
  InstanceNormalization = 37,
  Greater = 38,
  GroupNormalization = 39,
  LayerNormalization = 40,
  Less = 41,
  Mod = 42,
  MultiplyConstant = 43,
  NonMaxSuppression = 44,
  Or = 45,
  Pow = 46,
  Pooling = 47,
  ReduceMax = 48,
  ReduceMean = 49,
  ReduceProd = 50,
  ReduceSum = 51,
  Reshape = 52,
  Resize = 53,
  ScatterND = 54,
  Slice = 55,
  Softmax = 56,
  Squeeze = 57,
  StridedSlice = 58,
  SubConstant = 59,
  Tile = 60,
  TopKIndices = 61,
  TopKValues = 62,
  Transpose = 63,
  Unpack = 64,
  Unsqueeze = 65,
  Where = 66,
  Xor = 67,
  Log = 68,
  Split = 69,
  Expand = 70,
  Range = 71,
  InputConstant = 72,
  ReduceMin = 73,
  Nms = 74,
  Shape = 75,
  ConstantOfShape = 76,
  Bridge = 77,
  Reverse = 78,
  HeaderView = 79,
  Flip = 80,
  MelottsPiecewiseRationalQuadraticTransform = 81,
  DeepLearning = 82,
  Unknown = 83,
};

// Values of a description in the kinds its keys take. An int is a JSON
// number or boolean, a fraction truncated toward zero; a value beyond the
// target type saturates (NaN gives the lowest value) instead of wrapping or
// converting with undefined behaviour. A float beyond float's range is
// +-infinity. A double is a number only. Other kinds raise the JSON library's
// type error.
int32_t jsonToInt32(const nlohmann::json& value);
int64_t jsonToInt64(const nlohmann::json& value);
float jsonToFloat(const nlohmann::json& value);
double jsonToDouble(const nlohmann::json& value);
std::vector<int32_t> jsonToInt32List(const nlohmann::json& value);
std::vector<int64_t> jsonToInt64List(const nlohmann::json& value);
// Numbers (and booleans) as doubles.
std::vector<double> jsonToNumberList(const nlohmann::json& value);

// The value under `key` of a description map, in the kinds above. A missing
// key raises the JSON library's out_of_range error and a value of another
// kind (or a description that is no map) its type error, each with a text
// that names the key, the kind it holds and what was found instead: the
// caller can say which key of which layer was wrong.
std::string stringAt(const nlohmann::json& desc, const std::string& key);
bool booleanAt(const nlohmann::json& desc, const std::string& key);
int32_t int32At(const nlohmann::json& desc, const std::string& key);
float floatAt(const nlohmann::json& desc, const std::string& key);
double doubleAt(const nlohmann::json& desc, const std::string& key);
std::vector<int32_t> int32ListAt(const nlohmann::json& desc, const std::string& key);
std::vector<int64_t> int64ListAt(const nlohmann::json& desc, const std::string& key);
std::vector<double> numberListAt(const nlohmann::json& desc, const std::string& key);
std::vector<std::string> stringListAt(const nlohmann::json& desc, const std::string& key);
// A map under `key`, such as a document's "info".
const nlohmann::json& mapAt(const nlohmann::json& desc, const std::string& key);

class OpDescTypeMapper {
 public:
  // The type of a text in any letter case; Unknown after one error line.
  static OpDescType fromString(const std::string& text);
};

// A range of a list field given as start and length, so that copies of the
// record stay valid.
struct ListView {
  size_t start = 0;
  size_t length = 0;
};

class OpDesc {
 public:
  // Reads the common keys and checks the layer type. `status` is OK once the
  // common keys are read, NotImplemented for a type the host cannot run. The
  // JSON library's errors (a missing required key, a value of another kind)
  // leave as its exceptions, their texts naming the key (see stringAt).
  OpDesc(const nlohmann::json& desc, int defaultBundleIndex, StatusCode* status);

  // Fills constant, constant2 and the three operand flags from the constant keys.
  void parseConstants(const nlohmann::json& desc);
  // The float32 tensor of the values under `key`, shaped by `key` + "_shape"
  // when given; undefined when the key is absent or the shape does not fit.
  tessar::Tensor parseConstantTensor(const nlohmann::json& desc, const std::string& key) const;

  // Runs the host layer on its runtime inputs (one per name of inputList).
  // OK with the result; NotImplemented for a type text no row runs;
  // Model_PredictError for fewer inputs than the row reads, an operand it
  // refuses, a result the tensor library could not make, or an operand,
  // result or work beyond what one host layer may do (op_dispatch.h). Never
  // writes into its inputs or constants; the result may share their storage.
  tessar::Tensor runCPU(const std::vector<tessar::Tensor>& inputs, StatusCode* status) const;

  // The operands of a two- or three-operand layer: the runtime inputs and the
  // constants in the positions the flags give. A missing operand is the
  // undefined tensor, after one error line.
  std::pair<tessar::Tensor, tessar::Tensor> prepareInputs2(const std::vector<tessar::Tensor>& inputs) const;
  std::tuple<tessar::Tensor, tessar::Tensor, tessar::Tensor> prepareInputs3(
      const std::vector<tessar::Tensor>& inputs) const;

  // Reshape of in0 to newShape, a 0 entry taking in0's extent there unless
  // allowzero is set. OK; a 0 beyond in0's rank stays 0 after one error line.
  StatusCode predictReshape(const std::vector<tessar::Tensor>& inputs, tessar::Tensor& result) const;
  // in0 squeezed at axes, unsqueezed at unsqueezeAxes, then permuted by perm.
  // Model_PredictError when perm's length is not the rank.
  StatusCode predictBridge(const std::vector<tessar::Tensor>& inputs, tessar::Tensor& result) const;
  // The slices of `data` the index tuples of `indices` (last dimension) name,
  // below batchDims leading dimensions both share. Every index is checked
  // before anything is selected; `output` is left as it was on failure.
  StatusCode predictGatherND(tessar::Tensor data, tessar::Tensor indices, int batchDims,
                             tessar::Tensor& output) const;
  // A copy of the data with the updates written where the index tuples point,
  // later positions winning. Every tuple is checked before the first write.
  StatusCode updateScatterNDtensor(const std::vector<tessar::Tensor>& inputs, tessar::Tensor& output) const;
  // Adds `extent` once to every negative element, in place: callers hand it
  // a tensor of their own.
  static void normalizeGatherIndices(tessar::Tensor& indices, int64_t extent);

  std::string layerName;
  std::string layerType;
  std::vector<std::string> inputList;
  std::vector<std::string> outputList;
  std::vector<int64_t> srcShape;
  // An NPU layer: the variant's source shape of each name of outputList, set
  // by the variant's description. Variants sharing a bundle keep their own.
  std::vector<std::vector<int64_t>> outputSrcShapes;
  std::vector<std::string> removeActList;
  bool isUnsupported = false;
  // The NPU bundle of an NPU layer; -1 for a host layer.
  int32_t bundleIndex = -1;
  tessar::DType constantDType = tessar::DType::kF32;
  std::vector<int64_t> perm;
  ListView permView;
  std::vector<int64_t> split;
  ListView splitView;
  std::vector<int64_t> repeats;
  ListView repeatsView;
  bool allowzero = false;
  int32_t axis = 0;
  int32_t batchDims = 0;
  bool keepDims = false;
  std::vector<int32_t> axes;
  std::vector<int32_t> unsqueezeAxes;
  std::vector<int32_t> starts;
  std::vector<int32_t> ends;
  std::vector<int32_t> steps;
  std::vector<int64_t> reverseAxes;
  bool noopWithEmptyAxes = false;
  int32_t splitIndex = 0;
  tessar::Tensor powExponent;
  tessar::Tensor constant;
  tessar::Tensor constant2;
  tessar::Tensor scale;
  tessar::Tensor bias;
  bool isConstFirst = false;
  bool isConstSecond = false;
  bool isConstThird = false;
  int32_t maxOutput = 0;
  double iouThreshold = 0.0;
  double scoreThreshold = -99999.0;
  bool isCenter = false;
  double epsilon = 0.0;
  int32_t numGroup = 0;
  std::vector<int64_t> normalizedShape;
  bool largest = false;
  bool sorted = false;
  std::string reduction;
  int32_t fmod = 0;
  int32_t start = 0;
  int32_t end = 0;
  float value = 0.0f;
  tessar::DType castType = tessar::DType::kUndefined;
  std::string resizeMode;
  std::vector<std::string> dataformats;
  float clipMin = std::numeric_limits<float>::lowest();
  float clipMax = std::numeric_limits<float>::max();
  int32_t alignCorner = 0;
  std::string gridMode;
  std::string gridPaddingMode;
  std::string poolMode;
  int32_t kernelWidth = 0;
  int32_t kernelHeight = 0;
  int32_t strideWidth = 0;
  int32_t strideHeight = 0;
  std::string padMode;
  int32_t padWest = 0;
  int32_t padEast = 0;
  int32_t padNorth = 0;
  int32_t padSouth = 0;
  bool isIncludePad = false;
  std::vector<int64_t> newShape;
  int32_t filterChannels = 0;
  int32_t numBins = 0;
  float tailBound = 0.0f;
  std::unordered_map<std::string, tessar::DType> castTypes;

  // Reduction and resize layers, on the first runtime input. OK with the
  // result in `output`; Model_PredictError after one error line.
  StatusCode predictReduce(const std::vector<tessar::Tensor>& inputs, tessar::Tensor& output) const;
  StatusCode predictResize(const std::vector<tessar::Tensor>& inputs, tessar::Tensor& output) const;
  // Greedy suppression per image and class over boxes [B, N, 4] and scores
  // [B, C, N]: rows (image, class, box) in the boxes' element type.
  // Model_PredictError, before it starts, when the pairs of boxes it may
  // compare or the rows it may make are beyond what a host layer may do.
  StatusCode predictNonMaxSuppression(const std::vector<tessar::Tensor>& inputs, tessar::Tensor& output) const;
  // The inverse rational-quadratic spline of a signal [B, 1, T, c] with its
  // knots per element in parameters [B, 1, T, c * (3 * numBins - 1)].
  StatusCode predictMeloTTSTransform(const std::vector<tessar::Tensor>& inputs, tessar::Tensor& output) const;
  // Linear tails outside [-tailBound, tailBound], the spline inside.
  tessar::Tensor piecewiseRationalQuadraticTransform(const tessar::Tensor& x, const tessar::Tensor& widths,
                                                     const tessar::Tensor& heights,
                                                     const tessar::Tensor& derivatives, float tailBound,
                                                     float minBinWidth, float minBinHeight,
                                                     float minDerivative) const;
  // (values, log |det J|) of values [n] through the splines of rows [n, nb].
  std::pair<tessar::Tensor, tessar::Tensor> rationalQuadraticSpline(
      const tessar::Tensor& values, const tessar::Tensor& widths, const tessar::Tensor& heights,
      const tessar::Tensor& derivatives, bool inverse, float left, float right, float bottom, float top,
      float minBinWidth, float minBinHeight, float minDerivative) const;
  // The bin of each value among its row of knots [n, nb + 1], the last knot
  // raised by `eps`; always within [0, nb - 1].
  static tessar::Tensor searchSorted(const tessar::Tensor& knots, const tessar::Tensor& values, double eps);

 private:
  // Step 5 of construction: the keys of the layer's type.
  void readTypeKeys(const nlohmann::json& desc, OpDescType type, StatusCode* status);
};

// The tensor's elements as doubles, in row-major order.
std::vector<double> asDoubleVector(const tessar::Tensor& tensor);

}  // namespace vantorel
