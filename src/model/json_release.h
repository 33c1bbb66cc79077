#pragma once

// Description documents that go without taking memory. The JSON library's
// destructor of a non-empty array or object first moves the children into a
// list it allocates; one that finds no memory ends the process, since a
// destructor may not throw. A document emptied from the leaves up goes
// without allocating, so documents that may go while memory is out (on the
// way out of an exception, or at the end of a step behind which memory ran
// out) are emptied first.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

namespace vantorel {

// Empties `document` from the leaves up, allocating nothing. Recurses once
// per level of nesting, which the readers bound.
inline void drainJson(nlohmann::json& document) noexcept {
  if (document.is_array()) {
    for (nlohmann::json& item : document) drainJson(item);
    document.get_ref<nlohmann::json::array_t&>().clear();
  } else if (document.is_object()) {
    for (auto item = document.begin(); item != document.end(); ++item) drainJson(*item);
    document.get_ref<nlohmann::json::object_t&>().clear();
  }
}

// Empties the document it watches on every way out of its scope.
class JsonDrain {
 public:
  explicit JsonDrain(nlohmann::json& document) : document_(document) {}
  ~JsonDrain() { drainJson(document_); }
  JsonDrain(const JsonDrain&) = delete;
  JsonDrain& operator=(const JsonDrain&) = delete;

 private:
  nlohmann::json& document_;
};

// Reads the MessagePack `bytes` (strictly: nothing after the value) into
// `document`, throwing the library's parse errors as from_msgpack does. The
// value is built in `document` itself, so that what was read before memory
// ran out is the caller's to empty, not the library's to destroy.
inline void readMsgpack(const std::vector<uint8_t>& bytes, nlohmann::json& document) {
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> builder(document, true);
  nlohmann::json::sax_parse(bytes, &builder, nlohmann::json::input_format_t::msgpack, true);
}

}  // namespace vantorel
