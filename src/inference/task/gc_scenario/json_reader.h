#pragma once

// The small JSON reader of the GlobalCore executor ABI: enough JSON for the
// ABI document the launch prints, with failures thrown as std::runtime_error
// "ABI JSON parse failed: <reason>".

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace gc_scenario {

enum class JsonKind : uint8_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

// Only the member of its kind is meaningful; the others stay empty or zero.
struct JsonValue {
  JsonKind kind = JsonKind::Null;
  bool boolean = false;
  double number = 0.0;
  std::string string;
  std::vector<JsonValue> array;
  std::map<std::string, JsonValue> object;
};

class JsonParser {
 public:
  // Containers deeper than this are refused: each level costs a frame of the
  // reader's recursion, and the text comes from the model file.
  static constexpr size_t kMaxDepth = 64;

  JsonParser(const char* position, const char* end) : pos_(position), end_(end) {}

  JsonValue ParseDocument();
  JsonValue ParseValue();
  JsonValue ParseObject();
  JsonValue ParseArray();
  std::string ParseString();
  JsonValue ParseNumber();
  JsonValue ParseLiteral();

  // The member under `key`; throws "ABI JSON: missing key '<key>'".
  static const JsonValue& RequireKey(const JsonValue& object, const std::string& key);
  // The number truncated toward zero; a non-number reads 0. Throws outside 0 to 4294967295.
  static uint32_t ToUint32(const JsonValue& value);

  [[noreturn]] static void Fail(const std::string& reason);

 private:
  void SkipWhiteSpace();
  bool AtEnd() const { return pos_ >= end_; }
  void Compare(const char* literal);

  const char* pos_;
  const char* end_;
  size_t depth_ = 0;
};

}  // namespace gc_scenario
