/*
 * Implements JsonParser as a recursive-descent reader over the byte range [pos_, end_).
 * ParseDocument reads one value and refuses anything after it but whitespace. ParseValue
 * dispatches on the first byte and counts container depth, and each Parse method moves pos_ past
 * what it consumed. Every fault goes through Fail, which throws, so no partial value is ever
 * returned. RequireKey and ToUint32 are static helpers used on the finished tree.
 */
#include "inference/task/gc_scenario/json_reader.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace gc_scenario {

namespace {

bool isNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// What the C library's strtod makes of `text` in the C locale: the longest
// prefix that is a number, 0 when there is none.
double toDouble(const char* first, const char* last) {
  // std::from_chars accepts no leading '+', so one sign is taken off here and applied to the
  // result afterwards.
  bool negative = false;
  if (first < last && (*first == '+' || *first == '-')) {
    negative = *first == '-';
    ++first;
  }
  // A second sign is no number: strtod reads nothing.
  if (first < last && (*first == '+' || *first == '-')) return 0.0;
  double value = 0.0;
  // from_chars reads the longest valid prefix, so "1.2.3" yields 1.2, while "e5" yields no number
  // and becomes 0 in the branch below.
  const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
  if (error == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as 0, as strtod gives them.
    bool tinyExponent = false;
    // An out-of-range result leaves `value` untouched, so an "e-" in the parsed text picks the
    // answer: "1e400" becomes HUGE_VAL and "1e-400" becomes 0.
    for (const char* p = first; p + 1 < end; ++p) {
      if ((*p == 'e' || *p == 'E') && p[1] == '-') tinyExponent = true;
    }
    value = tinyExponent ? 0.0 : HUGE_VAL;
  } else if (error != std::errc()) {
    value = 0.0;
  }
  // "-1e400" thus gives minus infinity, which ToUint32 later refuses.
  return negative ? -value : value;
}

}  // namespace

void JsonParser::Fail(const std::string& reason) { throw std::runtime_error("ABI JSON parse failed: " + reason); }

void JsonParser::SkipWhiteSpace() {
  while (!AtEnd() && (*pos_ == ' ' || *pos_ == '\t' || *pos_ == '\n' || *pos_ == '\r')) ++pos_;
}

JsonValue JsonParser::ParseDocument() {
  JsonValue value = ParseValue();
  SkipWhiteSpace();
  if (!AtEnd()) Fail("trailing garbage");
  return value;
}

JsonValue JsonParser::ParseValue() {
  SkipWhiteSpace();
  // Empty input falls through to ParseNumber, which fails with "expected value".
  if (AtEnd()) return ParseNumber();
  switch (*pos_) {
    case '"': {
      JsonValue value;
      value.kind = JsonKind::String;
      value.string = ParseString();
      return value;
    }
    case '[':
    case '{': {
      // Raised before descending and lowered once the container returns, so depth_ counts only the
      // containers open on the current path.
      if (depth_ >= kMaxDepth) Fail("nesting too deep");
      ++depth_;
      JsonValue value = *pos_ == '[' ? ParseArray() : ParseObject();
      --depth_;
      return value;
    }
    case 't':
    case 'f':
    case 'n':
      return ParseLiteral();
    default:
      return ParseNumber();
  }
}

void JsonParser::Compare(const char* literal) {
  for (; *literal != '\0'; ++literal, ++pos_) {
    if (AtEnd() || *pos_ != *literal) Fail("literal mismatch");
  }
}

JsonValue JsonParser::ParseLiteral() {
  SkipWhiteSpace();
  JsonValue value;
  if (!AtEnd() && *pos_ == 'n') {
    Compare("null");
    return value;
  }
  value.kind = JsonKind::Bool;
  // Only 't' picks true; any other byte is matched against "false" and fails unless the text
  // spells it.
  value.boolean = !AtEnd() && *pos_ == 't';
  Compare(value.boolean ? "true" : "false");
  return value;
}

std::string JsonParser::ParseString() {
  SkipWhiteSpace();
  // Both callers reach this only with pos_ on a quote, so the byte is skipped without a check.
  ++pos_;  // the opening quote
  std::string text;
  while (true) {
    if (AtEnd()) Fail("unterminated string");
    const char c = *pos_++;
    if (c == '"') return text;
    // Every byte other than a backslash, control bytes included, is copied as it stands.
    if (c != '\\') {
      text.push_back(c);
      continue;
    }
    if (AtEnd()) Fail("invalid escape");
    switch (const char escaped = *pos_++) {
      case '"':
      case '/':
      case '\\':
        text.push_back(escaped);
        break;
      case 'b':
        text.push_back('\b');
        break;
      case 'f':
        text.push_back('\f');
        break;
      case 'n':
        text.push_back('\n');
        break;
      case 'r':
        text.push_back('\r');
        break;
      case 't':
        text.push_back('\t');
        break;
      default:
        Fail("unsupported escape");
    }
  }
}

JsonValue JsonParser::ParseNumber() {
  SkipWhiteSpace();
  const char* first = pos_;
  if (!AtEnd() && (*pos_ == '+' || *pos_ == '-')) ++pos_;
  while (!AtEnd() && isNumberByte(*pos_)) ++pos_;
  if (pos_ == first) Fail("expected value");
  JsonValue value;
  value.kind = JsonKind::Number;
  value.number = toDouble(first, pos_);
  return value;
}

JsonValue JsonParser::ParseArray() {
  ++pos_;  // '['
  JsonValue value;
  value.kind = JsonKind::Array;
  SkipWhiteSpace();
  if (!AtEnd() && *pos_ == ']') {
    ++pos_;
    return value;
  }
  while (true) {
    value.array.push_back(ParseValue());
    SkipWhiteSpace();
    if (!AtEnd() && *pos_ == ',') {
      ++pos_;
      continue;
    }
    if (!AtEnd() && *pos_ == ']') {
      ++pos_;
      return value;
    }
    Fail("expected ',' or ']'");
  }
}

JsonValue JsonParser::ParseObject() {
  ++pos_;  // '{'
  JsonValue value;
  value.kind = JsonKind::Object;
  SkipWhiteSpace();
  if (!AtEnd() && *pos_ == '}') {
    ++pos_;
    return value;
  }
  while (true) {
    SkipWhiteSpace();
    if (AtEnd() || *pos_ != '"') Fail("expected object key");
    std::string key = ParseString();
    SkipWhiteSpace();
    if (AtEnd() || *pos_ != ':') Fail("expected ':'");
    ++pos_;
    // A repeated key keeps its last value.
    value.object.insert_or_assign(std::move(key), ParseValue());
    SkipWhiteSpace();
    if (!AtEnd() && *pos_ == ',') {
      ++pos_;
      continue;
    }
    if (!AtEnd() && *pos_ == '}') {
      ++pos_;
      return value;
    }
    Fail("expected ',' or '}'");
  }
}

const JsonValue& JsonParser::RequireKey(const JsonValue& object, const std::string& key) {
  const auto found = object.object.find(key);
  if (found == object.object.end()) throw std::runtime_error("ABI JSON: missing key '" + key + "'");
  return found->second;
}

uint32_t JsonParser::ToUint32(const JsonValue& value) {
  // NaN fails both comparisons and throws as well; 3.9 becomes 3, -0.5 throws, and -0.0 becomes 0.
  const double number = value.kind == JsonKind::Number ? value.number : 0.0;
  if (!(number >= 0.0 && number <= 4294967295.0)) throw std::runtime_error("ABI JSON: number is out of uint32 range");
  return static_cast<uint32_t>(number);
}

}  // namespace gc_scenario
