/*
 * Counts trace events by streaming the file through a SAX handler that tracks nesting depth. It
 * counts only values directly inside a top-level array, so it checks syntax without building a
 * document. Any other shape, a syntax error or an unreadable file gives no value, and an empty
 * array gives zero.
 */
#include "trace_file.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace trace_test {
namespace {

// Counts the elements of a top-level array without building the document.
struct ElementCount : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(false); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // Only depth 1 counts. In [1,{"a":2}] the 1 and the object count but the 2 inside the object
  // does not, which gives 2.
  bool value() {
    if (depth == 1) ++elements;
    return depth > 0;  // a lone value is no array
  }
  bool open(bool array) {
    // At depth 0 only an array may open, and its own value() call sees depth 0 and counts nothing.
    if (depth == 0 && !array) return false;
    value();
    ++depth;
    return true;
  }
  bool close() {
    --depth;
    return true;
  }

  size_t depth = 0;
  size_t elements = 0;
};

}  // namespace

std::optional<size_t> traceEvents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ElementCount count;
  // A parse_error, or any callback returning false, makes sax_parse return false.
  if (!nlohmann::json::sax_parse(text, &count)) return std::nullopt;
  // The outer array itself was counted as a value of depth 0.
  return count.elements;
}

}  // namespace trace_test
