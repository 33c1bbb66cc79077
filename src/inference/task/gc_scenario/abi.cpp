/*
 * Reads the executor ABI from JSON text into an Abi and packs one Command into the words its
 * OpSpec describes. ParseAbiJson runs the whole text through JsonParser first, then pulls each
 * section out with the lenient helpers below. With those helpers, a section of the wrong kind
 * shows up as a missing key or an empty list rather than a type fault. FindOpInAbi reaches an op's
 * spec through its OpName text. EncodeFields appends that many words and fills each field from a
 * fixed value or a named command parameter.
 */
#include "inference/task/gc_scenario/abi.h"

#include <cstring>

#include "inference/task/gc_scenario/json_reader.h"

namespace gc_scenario {

namespace {

// Objects and arrays read as empty where something else stands.
const JsonValue& asObject(const JsonValue& value) {
  // Built once on first use and never destroyed, so the returned reference stays valid; a
  // non-object reads as an object with no keys, and a later RequireKey on it throws "missing key".
  static const auto& kEmpty = *new JsonValue([] {
    JsonValue empty;
    empty.kind = JsonKind::Object;
    return empty;
  }());
  return value.kind == JsonKind::Object ? value : kEmpty;
}

// A non-array reads as an empty list, so the loops over "ops" and "fields" then run zero times.
const std::vector<JsonValue>& asArray(const JsonValue& value) {
  static const auto& kEmpty = *new std::vector<JsonValue>;
  return value.kind == JsonKind::Array ? value.array : kEmpty;
}

// Any non-string value, a number included, reads as the empty string.
std::string asText(const JsonValue& value) { return value.kind == JsonKind::String ? value.string : std::string(); }

// Throws "missing key" when the key is absent; a non-number found under it reads 0 through
// ToUint32.
uint32_t requiredNumber(const JsonValue& object, const char* key) {
  return JsonParser::ToUint32(JsonParser::RequireKey(object, key));
}

}  // namespace

// Each name must equal the op's "name" in the ABI, since FindOpInAbi looks ops up by this text.
const char* OpName(Op op) {
  switch (op) {
    case Op::SET_IMEM_DMA_SIZE:
      return "SET_IMEM_DMA_SIZE";
    case Op::SET_BATCH_COUNT:
      return "SET_BATCH_COUNT";
    case Op::RUN_LOCAL:
      return "RUN_LOCAL";
    case Op::RUN_LOCAL_ON_CORE:
      return "RUN_LOCAL_ON_CORE";
    case Op::WAIT_LOCAL:
      return "WAIT_LOCAL";
    case Op::SYNC_CLUSTER:
      return "SYNC_CLUSTER";
    case Op::RUN_GLOBAL:
      return "RUN_GLOBAL";
    case Op::RUN_CLUSTER:
      return "RUN_CLUSTER";
    case Op::NOP:
      return "NOP";
    case Op::HALT:
      return "HALT";
    case Op::COPY_DATA:
      return "COPY_DATA";
  }
  return "?";
}

Abi ParseAbiJson(const std::string& text) {
  JsonParser parser(text.data(), text.data() + text.size());
  const JsonValue document = parser.ParseDocument();
  const JsonValue& root = asObject(document);
  Abi abi;
  abi.abi_version = asText(JsonParser::RequireKey(root, "abi_version"));

  for (const JsonValue& element : asArray(JsonParser::RequireKey(root, "ops"))) {
    const JsonValue& op = asObject(element);
    OpSpec spec;
    spec.words = requiredNumber(op, "words");
    if (spec.words > kMaxAbiWords) throw std::runtime_error("ABI JSON: op words exceeds 65536");
    for (const JsonValue& fieldElement : asArray(JsonParser::RequireKey(op, "fields"))) {
      const JsonValue& field = asObject(fieldElement);
      FieldSpec f;
      f.name = asText(JsonParser::RequireKey(field, "name"));
      f.bit = requiredNumber(field, "bit");
      f.width = requiredNumber(field, "width");
      // A field with a "value" member is fixed, and EncodeFields writes that value without looking
      // at the command's parameters; any other field must come from a parameter of the same name.
      const auto value = field.object.find("value");
      if (value != field.object.end()) {
        f.has_value = true;
        f.value = JsonParser::ToUint32(value->second);
      }
      spec.fields.push_back(std::move(f));
    }
    // A later op with the same name replaces the earlier one.
    abi.ops.insert_or_assign(asText(JsonParser::RequireKey(op, "name")), std::move(spec));
  }

  const JsonValue& rmem = asObject(JsonParser::RequireKey(root, "rmem"));
  abi.scenario_chunk = requiredNumber(rmem, "scenario_chunk");
  // Optional; left at 0, it turns off the rmem size check that RunLocal lowering makes.
  if (const auto total = rmem.object.find("total_words"); total != rmem.object.end()) {
    abi.total_words = JsonParser::ToUint32(total->second);
  }

  // Optional section; when it is absent, lc_words stays 0, which the scenario builder reads as an
  // ABI without a start-info block.
  if (const auto found = root.object.find("lc_start_info"); found != root.object.end()) {
    const JsonValue& block = asObject(found->second);
    abi.lc_words = requiredNumber(block, "words");
    if (abi.lc_words == 0) throw std::runtime_error("ABI JSON: lc_start_info.words cannot be 0");
    if (abi.lc_words > kMaxAbiWords) throw std::runtime_error("ABI JSON: lc_start_info.words exceeds 65536");
    // Offsets are word indices into the block: with words 8, an offset of 7 passes and an offset
    // of 8 throws.
    for (const auto& [key, value] : asObject(JsonParser::RequireKey(block, "offsets")).object) {
      const uint32_t offset = JsonParser::ToUint32(value);
      if (offset >= abi.lc_words) {
        throw std::runtime_error("ABI JSON: lc_start_info offset '" + key + "' is outside the block (>= words)");
      }
      abi.lc_offsets[key] = offset;
    }
  }

  const JsonValue& dram = asObject(JsonParser::RequireKey(root, "draminfo"));
  abi.addr_shift = requiredNumber(dram, "addr_shift");
  if (abi.addr_shift < 1 || abi.addr_shift > 31) throw std::runtime_error("ABI JSON: draminfo.addr_shift must be 1..31");
  // Checked after draminfo, so a document lacking draminfo reports that key even when
  // scenario_chunk is 0.
  if (abi.scenario_chunk == 0) throw std::runtime_error("ABI JSON: rmem.scenario_chunk cannot be 0");
  return abi;
}

const OpSpec& FindOpInAbi(const Abi& abi, Op op) {
  const auto found = abi.ops.find(OpName(op));
  if (found == abi.ops.end()) throw std::runtime_error(std::string("op not in ABI: ") + OpName(op));
  return found->second;
}

void EncodeFields(const OpSpec& spec, const Command& command, std::vector<uint32_t>& out) {
  const size_t first = out.size();
  // The words are appended as zeros, and each field is ORed into them; after a throw, the appended
  // words stay in `out`.
  out.resize(first + spec.words, 0);
  const std::string opName = OpName(command.op);
  for (const FieldSpec& field : spec.fields) {
    uint32_t value = field.value;
    if (!field.has_value) {
      const Command::Param* param = nullptr;
      // Only the first four parameters are searched, the size of Command::params, and unnamed ones
      // never match.
      for (uint32_t i = 0; i < command.param_count && i < 4; ++i) {
        if (command.params[i].name != nullptr && field.name == command.params[i].name) {
          param = &command.params[i];
          break;
        }
      }
      if (param == nullptr) throw LinkError(opName + ": param '" + field.name + "' missing");
      value = param->value;
    }
    // Width 8 admits 0..255 and width 0 admits only 0; width 32 or more skips this test and is
    // left to the word-boundary test below.
    if (field.width < 32 && value > (uint64_t{1} << field.width) - 1) {
      throw LinkError(opName + " param '" + field.name + "' > " + std::to_string(field.width) +
                      "bit \xE2\x80\x94 cannot encode");
    }
    // The bit index runs across the op's words: bit 40 is word 1 at shift 8, while bit 28 with
    // width 8 throws because 28 + 8 exceeds 32.
    const uint32_t word = field.bit / 32;
    const uint32_t shift = field.bit % 32;
    if (word >= spec.words || uint64_t{shift} + field.width > 32) {
      throw LinkError(opName + " field '" + field.name + "' exceeds word boundary");
    }
    const uint32_t masked = field.width < 32 ? value & ((uint32_t{1} << field.width) - 1) : value;
    out[first + word] |= static_cast<uint32_t>(uint64_t{masked} << shift);
  }
}

}  // namespace gc_scenario
