/*
 * Turns fuzz bytes into a small host-layer model and back. Reader decodes bytes into a Model of
 * layers, each a type from kLayerTypes with one Value per key; Writer encodes such a Model so that
 * decode reads it back; describe renders a Model as a model-description document. decode never
 * fails: bytes past the end read as zero, and one element budget caps how many list elements an
 * input can ask for, including the lists that copies repeat. encode must write fields in exactly
 * the order decode reads them, and it aborts on a model it cannot express. describe puts an input
 * layer and an NPU layer before the decoded layers, and layers name their inputs by position in a
 * growing list of names.
 */
#include "host_layer_input.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

namespace host_layer_input {

namespace {

using nlohmann::json;

// Keys by type, in the order the bytes give their values.
constexpr Key kConstantKeys[] = {{"constant", Kind::kConstants}};
constexpr Key kAxisKeys[] = {{"axis", Kind::kInt}};
// A text key's value is a byte modulo the list's size, so an entry's index here is what the byte
// picks. Reordering a list changes what stored inputs mean.
constexpr const char* kCastTexts[] = {"float64", "float32", "int64", "int32", "int8", "uint8", "bool", "int16"};
constexpr Key kCastKeys[] = {{"data_type", Kind::kText, kCastTexts}};
constexpr Key kClipKeys[] = {{"clip_min_value", Kind::kNumber}, {"clip_max_value", Kind::kNumber}};
constexpr Key kArgMaxKeys[] = {{"axis", Kind::kInt}, {"keepdims", Kind::kBool}};
constexpr Key kTopKKeys[] = {
    {"constant", Kind::kConstants}, {"axis", Kind::kInt}, {"largest", Kind::kBool}, {"sorted", Kind::kBool}};
// The fourth field names the attribute that receives the values, while the key's own name receives
// the shape; describeValue writes both.
constexpr Key kPowKeys[] = {{"pow_shape", Kind::kShaped, {}, "pow"}};
constexpr Key kModKeys[] = {{"fmod", Kind::kInt}, {"constant", Kind::kConstants}};
// newShape takes one of three forms, chosen by a byte modulo 3: absent, null, or a list.
constexpr Key kReshapeKeys[] = {
    {"allowzero", Kind::kBool}, {"newShape", Kind::kNullableList}, {"constant", Kind::kConstants}};
constexpr Key kBridgeKeys[] = {
    {"squeeze_axes", Kind::kIntList}, {"unsqueeze_axes", Kind::kIntList}, {"permute_axes", Kind::kIntList}};
constexpr Key kTransposeKeys[] = {{"perm", Kind::kIntList}};
constexpr Key kSplitKeys[] = {{"split", Kind::kIntList}, {"axis", Kind::kInt}, {"split_index", Kind::kInt}};
constexpr Key kTileKeys[] = {{"repeats", Kind::kIntList}};
constexpr Key kAxesKeys[] = {{"axes", Kind::kIntList}};
constexpr Key kReverseKeys[] = {{"reverse_axes", Kind::kIntList}};
constexpr Key kGatherKeys[] = {{"constant", Kind::kConstants}, {"axis", Kind::kInt}};
constexpr Key kGatherNdKeys[] = {{"constant", Kind::kConstants}, {"batch_dims", Kind::kInt}};
constexpr const char* kReductionTexts[] = {"none", "", "add"};
constexpr Key kScatterNdKeys[] = {{"constant", Kind::kConstants}, {"reduction", Kind::kText, kReductionTexts}};
constexpr Key kSliceKeys[] = {
    {"axes", Kind::kIntList}, {"starts", Kind::kIntList}, {"ends", Kind::kIntList}, {"steps", Kind::kIntList}};
constexpr Key kShapeKeys[] = {{"start", Kind::kInt}, {"end", Kind::kInt}};
constexpr Key kConstantOfShapeKeys[] = {{"value", Kind::kNumber}};
constexpr Key kInstanceNormKeys[] = {
    {"scale_shape", Kind::kShaped, {}, "scale"}, {"bias_shape", Kind::kShaped, {}, "bias"}, {"epsilon", Kind::kNumber}};
constexpr Key kGroupNormKeys[] = {{"scale_shape", Kind::kShaped, {}, "scale"},
                                  {"bias_shape", Kind::kShaped, {}, "bias"},
                                  {"epsilon", Kind::kNumber},
                                  {"num_group", Kind::kInt}};
constexpr Key kLayerNormKeys[] = {{"scale_shape", Kind::kShaped, {}, "scale"},
                                  {"bias_shape", Kind::kShaped, {}, "bias"},
                                  {"epsilon", Kind::kNumber},
                                  {"normalized_shape", Kind::kIntList}};
constexpr const char* kPadModeTexts[] = {"constant", "reflect"};
constexpr const char* kPoolModeTexts[] = {"avgpool", "maxpool"};
constexpr Key kPoolingKeys[] = {{"pad_mode", Kind::kText, kPadModeTexts},
                                {"pool_mode", Kind::kText, kPoolModeTexts},
                                {"kernel_height", Kind::kInt},
                                {"kernel_width", Kind::kInt},
                                {"stride_height", Kind::kInt},
                                {"stride_width", Kind::kInt},
                                {"pad_west", Kind::kInt},
                                {"pad_east", Kind::kInt},
                                {"pad_north", Kind::kInt},
                                {"pad_south", Kind::kInt},
                                {"is_include_pad", Kind::kBool}};
constexpr Key kReduceKeys[] = {
    {"keep_dims", Kind::kBool}, {"noop_with_empty_axes", Kind::kBool}, {"reduce_axes", Kind::kIntList}};
constexpr const char* kResizeTexts[] = {"nearest", "linear", "cubic"};
constexpr Key kResizeKeys[] = {{"resize_mode", Kind::kText, kResizeTexts}};
constexpr Key kNmsKeys[] = {
    {"max_output", Kind::kInt}, {"iou_thres", Kind::kNumber}, {"score_thres", Kind::kNumber}, {"is_center", Kind::kBool}};
constexpr Key kSplineKeys[] = {
    {"filter_channels", Kind::kInt}, {"num_bins", Kind::kInt}, {"tail_bound", Kind::kNumber}};
constexpr const char* kGridModeTexts[] = {"bilinear", "nearest"};
constexpr const char* kGridPaddingTexts[] = {"zeros", "border"};
constexpr Key kGridSampleKeys[] = {{"align_corner", Kind::kInt},
                                   {"grid_mode", Kind::kText, kGridModeTexts},
                                   {"grid_padding_mode", Kind::kText, kGridPaddingTexts},
                                   {"constant", Kind::kConstants}};

// A layer's type is its input byte modulo this table's size, and encode writes the index back as
// one byte. Inserting or reordering entries changes what every stored input decodes to.
constexpr LayerType kLayerTypes[] = {
    {"Input", {}},
    {"InputConstant", kConstantKeys},
    {"inputConstant", kConstantKeys},
    {"Relu", {}},
    {"Sigmoid", {}},
    {"Tanh", {}},
    {"Sqrt", {}},
    {"Exp", {}},
    {"Log", {}},
    {"Abs", {}},
    {"Not", {}},
    {"Softplus", {}},
    {"Adding", {}},
    {"Sub", {}},
    {"Multiply", {}},
    {"Div", {}},
    {"AddingConstant", kConstantKeys},
    {"MultiplyConstant", kConstantKeys},
    {"SubConstant", kConstantKeys},
    {"DivConstant", kConstantKeys},
    {"Pow", kPowKeys},
    {"MatMul", {}},
    {"And", kConstantKeys},
    {"Or", kConstantKeys},
    {"Xor", kConstantKeys},
    {"Less", kConstantKeys},
    {"Equal", kConstantKeys},
    {"Greater", kConstantKeys},
    {"Mod", kModKeys},
    {"Where", kConstantKeys},
    {"Cast", kCastKeys},
    {"Clip", kClipKeys},
    {"Softmax", kAxisKeys},
    {"ArgMax", kArgMaxKeys},
    {"TopKValues", kTopKKeys},
    {"TopKIndices", kTopKKeys},
    {"Range", kConstantKeys},
    {"NonZero", {}},
    {"Reshape", kReshapeKeys},
    {"Bridge", kBridgeKeys},
    {"Expand", kConstantKeys},
    {"Transpose", kTransposeKeys},
    {"Split", kSplitKeys},
    {"Concatenate", kAxisKeys},
    {"Tile", kTileKeys},
    {"Flatten", kAxisKeys},
    {"Squeeze", kAxesKeys},
    {"Unsqueeze", kAxesKeys},
    {"Flip", kAxesKeys},
    {"Reverse", kReverseKeys},
    {"Gather", kGatherKeys},
    {"GatherConstant", kGatherKeys},
    {"GatherElements", kAxisKeys},
    {"HeaderView", {}},
    {"Slice", kSliceKeys},
    {"Shape", kShapeKeys},
    {"ConstantOfShape", kConstantOfShapeKeys},
    {"GatherND", kGatherNdKeys},
    {"ScatterND", kScatterNdKeys},
    {"InstanceNormalization", kInstanceNormKeys},
    {"GroupNormalization", kGroupNormKeys},
    {"LayerNormalization", kLayerNormKeys},
    {"Pooling", kPoolingKeys},
    {"ReduceMin", kReduceKeys},
    {"ReduceMax", kReduceKeys},
    {"ReduceProd", kReduceKeys},
    {"ReduceMean", kReduceKeys},
    {"ReduceSum", kReduceKeys},
    {"Resize", kResizeKeys},
    {"NMS", kNmsKeys},
    {"MeloTTSPiecewiseRationalQuadraticTransform", kSplineKeys},
    // Accepted when the model is created, refused by the host at the request.
    {"GridSample", kGridSampleKeys},
    {"nms", kNmsKeys},
    {kNpuLayer, {}},
};

// A byte modulo five picks one of these when both data-format flag bits are set. describe writes
// the chosen list, including the empty one, as the dataformats attribute.
const std::vector<std::string> kDataFormatChoices[] = {{"NCHW"}, {"NHWC"}, {}, {"NHWC", "NCHW"}, {"CHW"}};

// Integers a value may name in one byte: sizes at and around the bounds of
// a tensor, a list, a rank and the integer types.
constexpr int64_t kInterestingIntegers[48] = {
    128, 255, 256, 1000, 1024, 2048, 4000, 4096, 8192, 8400, 10000, 16383, 16384, 32768, 50000, 50001,
    65536, 131072, 160000, 262144, 524288, int64_t{1} << 20, int64_t{1} << 24, int64_t{1} << 26,
    int64_t{1} << 27, int64_t{1} << 28, 536862720, 536870911, int64_t{1} << 30,
    std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(), int64_t{1} << 31,
    int64_t{1} << 32, int64_t{1} << 40, int64_t{1} << 62, std::numeric_limits<int64_t>::max(),
    std::numeric_limits<int64_t>::min(), -65, -128, -129, -1000, -4000, -65536, -(int64_t{1} << 24),
    -(int64_t{1} << 31) - 1, -99999, 80, 8191};
constexpr double kInterestingReals[8] = {0.5,  -0.5, 0.25, 1.5, 1e-5, 1e30, std::numeric_limits<double>::quiet_NaN(),
                                         std::numeric_limits<double>::infinity()};
// List lengths a list header names with one more byte.
constexpr int64_t kLongLengths[8] = {32, 100, 1000, 4000, 10000, 20000, 50001, 65536};

// Value bytes: 0x00-0x7f themselves, 0x80-0xbf -64 to -1, 0xc0-0xef an
// interesting integer, 0xf0-0xf7 an interesting real (numbers) or four
// bytes of int32 (integers), 0xf8-0xff eight bytes of a double (numbers)
// or of an int64 (integers).
constexpr uint8_t kTable = 0xc0;
constexpr uint8_t kWide = 0xf0;
constexpr uint8_t kRaw = 0xf8;

// List header: the mode in the top three bits (4 one value repeated, 5 a
// ramp of step 1 from a value, 6 a ramp from a value by a step, else each
// element), the length in the low five: 0-28 itself, 29 a long length
// named by the next byte, 30 the next three bytes, 31 the count a shape
// gives (values of a constant; 0 elsewhere).
constexpr uint8_t kFill = 4;
constexpr uint8_t kRampByOne = 5;
constexpr uint8_t kRamp = 6;
// Codes below this are lengths in their own right, and Writer compares a length against this
// bound. kLongLength is the header code for a long length and shares its value.
constexpr uint8_t kShortLengths = 29;
constexpr uint8_t kLongLength = 29;
constexpr uint8_t kRawLength = 30;
constexpr uint8_t kDerivedLength = 31;

// Layer flag bits, each combination of two or three bits so that random
// bytes ask for the costlier parts less often.
constexpr uint8_t kRemovedBits = 0x03;
constexpr uint8_t kCopiesBits = 0x1c;
constexpr uint8_t kChainedBit = 0x20;
constexpr uint8_t kDataFormatBits = 0xc0;

// Values of a derived length at most: a constant of more elements is
// written with a length of its own.
constexpr int64_t kMaxDerivedLength = int64_t{1} << 16;

// Differences and ramps go through uint64_t, so overflow wraps instead of being undefined. Because
// wrappingRamp uses the same arithmetic, start + step * i rebuilds the values from any start and
// step the Writer derived. For example, going from INT64_MAX to INT64_MIN gives a step of 1.
int64_t wrappingStep(int64_t from, int64_t to) {
  return static_cast<int64_t>(static_cast<uint64_t>(to) - static_cast<uint64_t>(from));
}

// Writer chooses a real ramp only when realRamp rebuilds every value bit for bit. If a rounded
// step misses even one element, the list falls back to writing each element.
double realStep(double from, double to) { return to - from; }

int64_t wrappingRamp(int64_t start, int64_t step, int64_t i) {
  return static_cast<int64_t>(static_cast<uint64_t>(start) + static_cast<uint64_t>(step) * static_cast<uint64_t>(i));
}

double realRamp(double start, double step, int64_t i) { return start + step * static_cast<double>(i); }

// The number of elements a shape holds when it is at most kMaxDerivedLength, else 0.
int64_t derivedLength(const std::vector<int64_t>& shape) {
  int64_t count = 1;
  for (const int64_t extent : shape) {
    // Checking before multiplying keeps count within kMaxDerivedLength and away from overflow. A
    // zero extent makes the count 0, and an empty shape gives 1. For example, {4, 4, 3} gives 48
    // and {-1, 2} gives 0.
    if (extent < 0 || (extent > 0 && count > kMaxDerivedLength / extent)) return 0;
    count *= extent;
  }
  return count <= kMaxDerivedLength ? count : 0;
}

// Reads the byte format that decode and readValue use. Each call consumes bytes from the front,
// and once the input runs out every byte reads as 0, so any input, even an empty one, decodes to
// some model.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }

  // Little-endian: the first byte read is the lowest. raw(3) yields lengths up to 2^24 - 1.
  uint64_t raw(int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= uint64_t{byte()} << (8 * i);
    return value;
  }

  int64_t integer() {
    const uint8_t b = byte();
    // For example, 0x05 gives 5, 0xbf gives -1, 0xc0 gives the first interesting integer (128),
    // and 0xf0 reads the next four bytes as a sign-extended int32.
    if (b < kTable) return small(b);
    if (b < kWide) return kInterestingIntegers[b - kTable];
    if (b < kRaw) return static_cast<int32_t>(static_cast<uint32_t>(raw(4)));
    return static_cast<int64_t>(raw(8));
  }

  double number() {
    const uint8_t b = byte();
    // Uses the same byte ranges as integer, except that 0xf0-0xf7 index kInterestingReals instead
    // of reading an int32. From 0xf8 up, eight raw bytes are reinterpreted, so NaNs and infinities
    // of any bit pattern can appear.
    if (b < kTable) return static_cast<double>(small(b));
    if (b < kWide) return static_cast<double>(kInterestingIntegers[b - kTable]);
    if (b < kRaw) return kInterestingReals[b - kWide];
    return std::bit_cast<double>(raw(8));
  }

  std::vector<int64_t> integers(int64_t derived = 0) {
    return list<int64_t>([this] { return integer(); }, wrappingRamp, derived);
  }
  std::vector<double> numbers(int64_t derived = 0) {
    return list<double>([this] { return number(); }, realRamp, derived);
  }

  // The values list may use the derived length code to match the shape's element count without
  // naming it. For example, shape {2, 3} lets header code 31 mean 6 values. A shape with a
  // negative extent, or with more than kMaxDerivedLength elements, makes that code mean 0.
  ShapedValues shaped() {
    ShapedValues s;
    s.shape = integers();
    s.values = numbers(derivedLength(s.shape));
    return s;
  }

  // A count of at least 1 and at most `most`.
  int64_t count(int64_t most) { return std::clamp<int64_t>(integer(), 1, std::max<int64_t>(most, 1)); }

  // List elements the input may still ask for.
  int64_t budget() const { return budget_; }
  // Never drives the budget below zero; later lists then just get length 0.
  void spend(int64_t elements) { budget_ -= std::min(elements, budget_); }

 private:
  // For 0x80-0xbf, subtracting 0xc0 gives -64 to -1.
  static int64_t small(uint8_t b) { return b < 0x80 ? b : int64_t{b} - kTable; }

  template <typename T, typename Element, typename Ramp>
  std::vector<T> list(Element element, Ramp ramp, int64_t derived) {
    // Header examples: 0xa5 is mode 5 with length 5, so one more element byte 0x03 yields {3, 4,
    // 5, 6, 7}. 0xc3 is mode 6 with length 3 and reads a start and then a step. Modes 0-3 and 7
    // read each element.
    const uint8_t header = byte();
    const uint8_t mode = header >> 5;
    const uint8_t code = header & 0x1f;
    int64_t length = code;
    if (code == kLongLength) {
      length = kLongLengths[byte() % std::size(kLongLengths)];
    } else if (code == kRawLength) {
      length = static_cast<int64_t>(raw(3));
    } else if (code == kDerivedLength) {
      length = derived;
    }
    // The length is capped by what the budget has left before anything is reserved, so even a raw
    // length of 2^24 - 1 reserves only what the budget allows. The capped length is what gets
    // spent.
    length = std::min(length, budget_);
    budget_ -= length;
    std::vector<T> values;
    values.reserve(static_cast<size_t>(length));
    // For fill and ramp modes, the start (and the step) are read even when the capped length is 0.
    // Those headers therefore always consume their element bytes.
    if (mode == kFill) {
      values.assign(static_cast<size_t>(length), element());
    } else if (mode == kRampByOne || mode == kRamp) {
      const T start = element();
      const T step = mode == kRamp ? element() : T{1};
      for (int64_t i = 0; i < length; ++i) values.push_back(ramp(start, step, i));
    } else {
      for (int64_t i = 0; i < length; ++i) values.push_back(element());
    }
    return values;
  }

  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  // Starts full for each Reader, so one decode shares a single budget across all of its lists.
  int64_t budget_ = kMaxListElements;
};

// Writes what Reader reads back. A value it cannot write (a list longer
// than three bytes of length say) ends the program: only the seeds
// program writes, from values chosen to fit.
class Writer {
 public:
  // The encoded input; each call appends to it in call order.
  std::vector<uint8_t> bytes;

  void byte(uint8_t b) { bytes.push_back(b); }

  void raw(uint64_t value, int count) {
    for (int i = 0; i < count; ++i) byte(static_cast<uint8_t>(value >> (8 * i)));
  }

  // Picks the shortest form that Reader decodes back to v: one byte for -64..127, one byte for an
  // interesting integer, five bytes for any other int32, and nine bytes otherwise. For example,
  // 1000 writes 0xc3, and 200 writes 0xf0 followed by four bytes.
  void integer(int64_t v) {
    if (const std::optional<uint8_t> b = small(v)) return byte(*b);
    const auto found = std::find(std::begin(kInterestingIntegers), std::end(kInterestingIntegers), v);
    if (found != std::end(kInterestingIntegers)) {
      return byte(static_cast<uint8_t>(kTable + (found - std::begin(kInterestingIntegers))));
    }
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
      byte(kWide);
      return raw(static_cast<uint32_t>(static_cast<int32_t>(v)), 4);
    }
    byte(kRaw);
    raw(static_cast<uint64_t>(v), 8);
  }

  void number(double d) {
    // -0.0 is kept out of the small forms because they would read back as +0.0. It, and any value
    // not matched below, goes out as eight raw bytes, which Reader reinterprets bit for bit.
    const bool integral = std::isfinite(d) && d == std::trunc(d) && !(d == 0 && std::signbit(d));
    if (integral && d >= -64 && d <= 127) return byte(*small(static_cast<int64_t>(d)));
    for (size_t i = 0; integral && i < std::size(kInterestingIntegers); ++i) {
      if (static_cast<double>(kInterestingIntegers[i]) == d) return byte(static_cast<uint8_t>(kTable + i));
    }
    // Matched by bit pattern, so only the exact NaN in kInterestingReals gets the one-byte form;
    // any other NaN takes the raw form.
    for (size_t i = 0; i < std::size(kInterestingReals); ++i) {
      if (std::bit_cast<uint64_t>(kInterestingReals[i]) == std::bit_cast<uint64_t>(d)) {
        return byte(static_cast<uint8_t>(kWide + i));
      }
    }
    byte(kRaw);
    raw(std::bit_cast<uint64_t>(d), 8);
  }

  void integers(const std::vector<int64_t>& values, int64_t derived = 0) {
    list(values, derived, [this](int64_t v) { integer(v); }, wrappingRamp, wrappingStep,
         [](int64_t a, int64_t b) { return a == b; });
  }
  void numbers(const std::vector<double>& values, int64_t derived = 0) {
    list(values, derived, [this](double v) { number(v); }, realRamp, realStep,
         [](double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); });
  }

  // Passes the shape's element count, so a values list of exactly that size is written with the
  // derived code instead of its length, mirroring Reader::shaped.
  void shaped(const ShapedValues& s) {
    integers(s.shape);
    numbers(s.values, derivedLength(s.shape));
  }

 private:
  static std::optional<uint8_t> small(int64_t v) {
    if (v >= 0 && v < 0x80) return static_cast<uint8_t>(v);
    if (v >= -64 && v < 0) return static_cast<uint8_t>(v + kTable);
    return std::nullopt;
  }

  template <typename T, typename Element, typename Ramp, typename Step, typename Same>
  void list(const std::vector<T>& values, int64_t derived, Element element, Ramp ramp, Step stepOf, Same same) {
    const int64_t length = static_cast<int64_t>(values.size());
    const auto follows = [&](T start, T step) {
      for (int64_t i = 0; i < length; ++i) {
        if (!same(values[static_cast<size_t>(i)], ramp(start, step, i))) return false;
      }
      return true;
    };
    uint8_t mode = 0;
    // Fill is tried first, then a ramp by one, then a general ramp whose step comes from the first
    // two values. Fill needs two elements and ramps need three, since shorter lists cost no more
    // when written element by element.
    if (length >= 2 && std::all_of(values.begin(), values.end(), [&](T v) { return same(v, values[0]); })) {
      mode = kFill;
    } else if (length >= 3 && follows(values[0], T{1})) {
      mode = kRampByOne;
    } else if (length >= 3 && follows(values[0], stepOf(values[0], values[1]))) {
      mode = kRamp;
    }
    const int64_t* longLength = std::find(std::begin(kLongLengths), std::end(kLongLengths), length);
    uint8_t code = kRawLength;
    // The order of these tests matters. A length below 29 is always written directly, even when it
    // equals derived; only longer lengths use the derived code, then a long-length index, then
    // three raw bytes. For example, 48 values over shape {4, 4, 3} take code 31, while 1000 values
    // elsewhere take code 29 and index byte 2.
    if (length < kShortLengths) {
      code = static_cast<uint8_t>(length);
    } else if (length == derived) {
      code = kDerivedLength;
    } else if (longLength != std::end(kLongLengths)) {
      code = kLongLength;
    } else if (length >= (int64_t{1} << 24)) {
      std::fprintf(stderr, "host_layer_input: a list of %lld elements cannot be written\n",
                   static_cast<long long>(length));
      std::abort();
    }
    // mode is at most 6 and code at most 31, so the header fits in one byte exactly as Reader
    // splits it.
    byte(static_cast<uint8_t>(mode << 5 | code));
    if (code == kLongLength) byte(static_cast<uint8_t>(longLength - std::begin(kLongLengths)));
    if (code == kRawLength) raw(static_cast<uint64_t>(length), 3);
    if (mode == kFill || mode == kRampByOne) {
      element(values[0]);
    } else if (mode == kRamp) {
      element(values[0]);
      element(stepOf(values[0], values[1]));
    } else {
      for (const T& v : values) element(v);
    }
  }
};

// Consumes exactly the bytes that writeValue produces for the same key, so the two switches must
// change together.
Value readValue(Reader& in, const Key& key) {
  Value v;
  switch (key.kind) {
    case Kind::kInt:
      v.integer = in.integer();
      break;
    case Kind::kBool:
      v.integer = in.byte() & 1;
      break;
    case Kind::kNumber:
      v.number = in.number();
      break;
    case Kind::kText:
      // For example, kCastTexts has eight entries, so byte 0x0a picks index 2, which is int64.
      v.integer = in.byte() % key.texts.size();
      break;
    case Kind::kIntList:
      v.ints = in.integers();
      break;
    case Kind::kNullableList:
      // 0 leaves the key out, 1 writes null, and 2 reads a list; describeValue gives the values
      // these meanings.
      v.integer = in.byte() % 3;
      if (v.integer == 2) v.ints = in.integers();
      break;
    case Kind::kShaped:
      v.shaped = in.shaped();
      break;
    case Kind::kConstants: {
      // Bits 0 and 1 of the first byte say which constants follow. The second byte holds three
      // base-3 digits, lowest first, so 23 gives flags {2, 1, 2}; anything above 26 in that byte
      // is dropped.
      const uint8_t present = in.byte();
      uint8_t flags = in.byte();
      for (uint8_t& flag : v.constFlags) {
        flag = flags % 3;
        flags /= 3;
      }
      v.hasConstant = present & 1;
      v.hasConstant2 = present & 2;
      if (v.hasConstant) v.constant = in.shaped();
      if (v.hasConstant2) v.constant2 = in.shaped();
      break;
    }
  }
  return v;
}

// Mirrors readValue. For kBool and kText, the stored index is written as the byte itself, and
// readValue maps it back through & 1 or the modulo.
void writeValue(Writer& out, const Key& key, const Value& v) {
  switch (key.kind) {
    case Kind::kInt:
      out.integer(v.integer);
      break;
    case Kind::kBool:
    case Kind::kText:
      out.byte(static_cast<uint8_t>(v.integer));
      break;
    case Kind::kNumber:
      out.number(v.number);
      break;
    case Kind::kIntList:
      out.integers(v.ints);
      break;
    case Kind::kNullableList:
      out.byte(static_cast<uint8_t>(v.integer));
      if (v.integer == 2) out.integers(v.ints);
      break;
    case Kind::kShaped:
      out.shaped(v.shaped);
      break;
    case Kind::kConstants:
      out.byte(static_cast<uint8_t>((v.hasConstant ? 1 : 0) | (v.hasConstant2 ? 2 : 0)));
      // Inverse of the base-3 split in readValue; each flag must be 0, 1 or 2 for its digit to
      // come back.
      out.byte(static_cast<uint8_t>(v.constFlags[0] + 3 * v.constFlags[1] + 9 * v.constFlags[2]));
      if (v.hasConstant) out.shaped(v.constant);
      if (v.hasConstant2) out.shaped(v.constant2);
      break;
  }
}

// Writes one key's value into a layer's attributes.
void describeValue(json& attributes, const Key& key, const Value& v) {
  switch (key.kind) {
    case Kind::kInt:
      attributes[key.name] = v.integer;
      break;
    case Kind::kBool:
      attributes[key.name] = v.integer != 0;
      break;
    case Kind::kNumber:
      attributes[key.name] = v.number;
      break;
    case Kind::kText:
      attributes[key.name] = key.texts[static_cast<size_t>(v.integer)];
      break;
    case Kind::kIntList:
      attributes[key.name] = v.ints;
      break;
    case Kind::kNullableList:
      // A value of 0 leaves the attribute absent, which is distinct from an explicit null.
      if (v.integer == 1) attributes[key.name] = nullptr;
      if (v.integer == 2) attributes[key.name] = v.ints;
      break;
    case Kind::kShaped:
      // key.values names the sibling attribute: for example, pow_shape gets the shape and pow gets
      // the values.
      attributes[key.name] = v.shaped.shape;
      attributes[key.values] = v.shaped.values;
      break;
    case Kind::kConstants: {
      // The values are always written, but the shape only when it is non-empty, so a constant with
      // an empty shape appears as a bare list.
      const auto constant = [&](const char* name, const ShapedValues& s) {
        attributes[name] = s.values;
        if (!s.shape.empty()) attributes[std::string(name) + "_shape"] = s.shape;
      };
      if (v.hasConstant) constant("constant", v.constant);
      if (v.hasConstant2) constant("constant2", v.constant2);
      constexpr const char* kFlags[] = {"is_const_first", "is_const_second", "is_const_third"};
      for (size_t i = 0; i < 3; ++i) {
        // A flag of 0 omits the attribute, 1 writes false and 2 writes true.
        if (v.constFlags[i] != 0) attributes[kFlags[i]] = v.constFlags[i] == 2;
      }
      break;
    }
  }
}

}  // namespace

std::span<const LayerType> layerTypes() { return kLayerTypes; }

std::span<const std::vector<std::string>> dataFormatChoices() { return kDataFormatChoices; }

// Searches linearly for an exact, case-sensitive name, so InputConstant and inputConstant are
// different entries. An unknown name aborts instead of returning an index.
size_t typeIndex(const std::string& name) {
  for (size_t i = 0; i < std::size(kLayerTypes); ++i) {
    if (name == kLayerTypes[i].name) return i;
  }
  std::fprintf(stderr, "host_layer_input: no layer type %s\n", name.c_str());
  std::abort();
}

// Reads bytes in the order encode writes them. The layer count is 1 plus the first byte modulo
// kMaxLayers, so a model always has at least one layer; the loop also stops once copies have used
// up kMaxLayersWithCopies.
Model decode(const uint8_t* data, size_t size) {
  Reader in(data, size);
  Model model;
  const int64_t layers = 1 + in.byte() % kMaxLayers;
  int64_t copiesLeft = kMaxLayersWithCopies;
  for (int64_t i = 0; i < layers && copiesLeft > 0; ++i) {
    Layer layer;
    // budgetBefore and the fixed kLayerElements charge let the cost of this layer's lists be
    // measured below. The charge also makes layers with empty lists drain the budget.
    const int64_t budgetBefore = in.budget();
    in.spend(kLayerElements);
    layer.type = in.byte() % std::size(kLayerTypes);
    const uint8_t flags = in.byte();
    layer.inputs = in.integers();
    layer.srcShape = in.integers();
    for (const Key& key : kLayerTypes[layer.type].keys) layer.values.push_back(readValue(in, key));
    // Each optional part needs every bit of its group set, which is how encode writes them.
    layer.hasRemoved = (flags & kRemovedBits) == kRemovedBits;
    if (layer.hasRemoved) layer.removed = in.integers();
    if ((flags & kCopiesBits) == kCopiesBits) {
      // Every copy is a layer with the layer's lists again.
      const int64_t elements = std::max<int64_t>(budgetBefore - in.budget(), 1);
      // Each copy may cost as much as the layer did, so the copy count is capped by the remaining
      // budget divided by that cost, plus the original, and by copiesLeft. For example, a layer
      // costing 10 with 35 left allows at most 4 copies, and then 30 more is spent.
      layer.copies = in.count(std::min(copiesLeft, 1 + in.budget() / elements));
      layer.chained = (flags & kChainedBit) != 0;
      in.spend((layer.copies - 1) * elements);
    }
    if ((flags & kDataFormatBits) == kDataFormatBits) {
      layer.dataFormats = in.byte() % std::size(kDataFormatChoices);
    }
    // copiesLeft counts each copy as a layer of its own.
    copiesLeft -= layer.copies;
    model.layers.push_back(std::move(layer));
  }
  // Read after all layers, so a truncated input leaves outputs empty, and describe then takes the
  // last layer's name as the output.
  model.outputs = in.integers();
  return model;
}

// Inverse of decode for models that decode could produce. decode clamps copies against its own
// budget again, so a copy count comes back unchanged only when that budget allows it.
std::vector<uint8_t> encode(const Model& model) {
  Writer out;
  if (model.layers.empty() || static_cast<int64_t>(model.layers.size()) > kMaxLayers) {
    std::fprintf(stderr, "host_layer_input: a model of %zu layers cannot be written\n", model.layers.size());
    std::abort();
  }
  // Stored as size - 1 to match the 1 + in decode; the check above keeps it within kMaxLayers.
  out.byte(static_cast<uint8_t>(model.layers.size() - 1));
  for (const Layer& layer : model.layers) {
    out.byte(static_cast<uint8_t>(layer.type));
    uint8_t flags = 0;
    if (layer.hasRemoved) flags |= kRemovedBits;
    // A chained layer sets the copies bits even with a single copy, since decode reads the chained
    // bit only inside that group.
    if (layer.copies != 1 || layer.chained) flags |= kCopiesBits;
    if (layer.chained) flags |= kChainedBit;
    if (layer.dataFormats >= 0) flags |= kDataFormatBits;
    out.byte(flags);
    out.integers(layer.inputs);
    out.integers(layer.srcShape);
    // layer.values must hold one Value per key of the type, in key order.
    const std::span<const Key> keys = kLayerTypes[layer.type].keys;
    for (size_t k = 0; k < keys.size(); ++k) writeValue(out, keys[k], layer.values[k]);
    if (layer.hasRemoved) out.integers(layer.removed);
    if ((flags & kCopiesBits) == kCopiesBits) out.integer(layer.copies);
    if (layer.dataFormats >= 0) out.byte(static_cast<uint8_t>(layer.dataFormats));
  }
  out.integers(model.outputs);
  return out.bytes;
}

// Every document starts with an input layer named image and an NPU layer that reads image and
// writes feat, both shaped {1, 4, 4, 3}. The decoded layers follow and can reference these two
// names and any earlier layer name.
vantorel::zft::writer::ModelDescDoc describe(const Model& model) {
  vantorel::zft::writer::ModelDescDoc doc;
  const std::vector<int64_t> image = {1, 4, 4, 3};
  doc.inputs = {"image"};
  doc.shapes = {{"image", image}, {"feat", image}};
  doc.addInputLayer("image");
  doc.addNPULayer("npu", {"image"}, {"feat"});
  std::vector<std::string> names = {"image", "feat"};
  const auto nameAt = [&](int64_t position) {
    const auto count = static_cast<int64_t>(names.size());
    // Positions wrap in both directions. With names {image, feat}, position 5 picks feat, and so
    // does -3, since (-3 % 2 + 2) % 2 is 1.
    return names[static_cast<size_t>((position % count + count) % count)];
  };
  const auto namesAt = [&](const std::vector<int64_t>& positions) {
    std::vector<std::string> listed;
    listed.reserve(positions.size());
    for (const int64_t position : positions) listed.push_back(nameAt(position));
    return listed;
  };
  for (size_t i = 0; i < model.layers.size(); ++i) {
    const Layer& layer = model.layers[i];
    const LayerType& type = kLayerTypes[layer.type];
    json attributes = json::object();
    for (size_t k = 0; k < type.keys.size(); ++k) describeValue(attributes, type.keys[k], layer.values[k]);
    if (layer.dataFormats >= 0) attributes["dataformats"] = kDataFormatChoices[layer.dataFormats];
    // Resolved once before the copies, so unchained copies all read the same names rather than
    // names added by earlier copies.
    const std::vector<std::string> inputs = namesAt(layer.inputs);
    for (int64_t copy = 0; copy < layer.copies; ++copy) {
      // Copy 0 keeps the plain name l<i>; the third copy of layer 2 is l2_2.
      const std::string name = "l" + std::to_string(i) + (copy == 0 ? "" : "_" + std::to_string(copy));
      std::vector<std::string> read = inputs;
      // A chained copy reads the previous copy's output as its first input, since names.back() is
      // the name just pushed. A layer with no inputs gains an input for this.
      if (layer.chained && copy > 0) {
        if (read.empty()) read.emplace_back();
        read[0] = names.back();
      }
      const bool npu = std::string(type.name) == kNpuLayer;
      if (npu) {
        doc.addNPULayer(name, std::move(read), {name}, 0);
      } else {
        // Removed names are resolved against the names known so far, which include earlier copies
        // of this layer.
        doc.addCPULayer(name, type.name, std::move(read), layer.srcShape, attributes,
                        layer.hasRemoved ? namesAt(layer.removed) : std::vector<std::string>{});
      }
      // What srcShapeMap says of a model output: never empty.
      doc.shapes[name] = !layer.srcShape.empty() ? layer.srcShape : npu ? image : std::vector<int64_t>{1};
      // Pushed after each copy, so later layers and the next chained copy can name it.
      names.push_back(name);
    }
  }
  // With no outputs given, the last name pushed becomes the single model output.
  doc.outputs = model.outputs.empty() ? std::vector<std::string>{names.back()} : namesAt(model.outputs);
  return doc;
}

}  // namespace host_layer_input
