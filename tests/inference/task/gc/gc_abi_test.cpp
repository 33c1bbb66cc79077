// The executor ABI: the JSON reader's reasons, the document's checks, the
// packing of one command, the executor's RMEM layout, and the preset's ABI
// through MessagePack and the launch's print.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "inference/task/gc_run.h"
#include "inference/task/gc_scenario/abi.h"
#include "inference/task/gc_scenario/json_reader.h"
#include "nq_test/log_capture.h"
#include "zft/writer/presets.h"

namespace {

using namespace gc_scenario;

// A valid document with `rmem` and `draminfo` as given and `extra` members.
std::string document(const std::string& rmem = R"({"scenario_chunk":16})",
                     const std::string& draminfo = R"({"addr_shift":4})", const std::string& extra = "") {
  // Joins the pieces as plain text, so `extra` lands right after the draminfo object and before
  // the closing brace and must begin with a comma. Nothing is checked here, which lets rows hand
  // broken rmem or draminfo text straight to the parser.
  return R"({"abi_version":"1","ops":[],"rmem":)" + rmem + R"(,"draminfo":)" + draminfo + extra + "}";
}

// Turns one parse into the text a row compares. LinkError messages get a prefix, other
// runtime_error messages come back bare, and a document that parses gives "no error", so a row
// expecting a refusal shows that text when the parser accepts it. No row in Refusals expects the
// prefix.
std::string parseError(const std::string& text) {
  try {
    ParseAbiJson(text);
  } catch (const LinkError& error) {
    return std::string("LinkError: ") + error.what();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no error";
}

TEST(GcAbi, MinimalDocument) {
  // The default document fills only abi_version, ops, scenario_chunk and addr_shift; total_words,
  // lc_words and lc_offsets read as zero or empty when their keys are absent.
  const Abi abi = ParseAbiJson(document());
  EXPECT_EQ(abi.abi_version, "1");
  EXPECT_TRUE(abi.ops.empty());
  EXPECT_EQ(abi.scenario_chunk, 16u);
  EXPECT_EQ(abi.total_words, 0u);
  EXPECT_EQ(abi.lc_words, 0u);
  EXPECT_TRUE(abi.lc_offsets.empty());
  EXPECT_EQ(abi.addr_shift, 4u);
  // A fractional number is cut toward zero: 16.7 gives 16.
  EXPECT_EQ(ParseAbiJson(document(R"({"scenario_chunk":16.7})")).scenario_chunk, 16u);
  // A repeated key keeps its last value; numbers read as strtod reads their longest prefix.
  EXPECT_EQ(ParseAbiJson(document(R"({"scenario_chunk":3,"scenario_chunk":+5e0})")).scenario_chunk, 5u);
  EXPECT_EQ(ParseAbiJson(document(R"({"scenario_chunk":1.2.3})")).scenario_chunk, 1u);
  // A lone minus sign has no digits, so total_words reads 0 rather than being refused.
  EXPECT_EQ(ParseAbiJson(document(R"({"scenario_chunk":7,"total_words":-})")).total_words, 0u);
}

TEST(GcAbi, Refusals) {
  // A block of 4 words (0..3) whose offset is 4, one past its last word, which is the case refused
  // as outside the block.
  const std::string lcBlock = R"(,"lc_start_info":{"words":4,"offsets":{"imem_dma_size":4}})";
  std::string deep = "1";
  // 65 arrays inside the outer object make 66 levels, one past the limit; the 63 below make 64,
  // which are still read, so the limit is 64 levels counting the object.
  for (int i = 0; i < 65; ++i) deep = "[" + deep + "]";
  std::string deepest = "1";
  for (int i = 0; i < 63; ++i) deepest = "[" + deepest + "]";
  struct Row {
    const char* name;
    std::string text;
    std::string error;
  };
  // Each row is a text and the one message expected. Where a document breaks two rules, as in the
  // shift-before-chunk row, only the first check reached is reported.
  const std::vector<Row> rows = {
      {"chunk 0", document(R"({"scenario_chunk":0})"), "ABI JSON: rmem.scenario_chunk cannot be 0"},
      {"shift checked before chunk", document(R"({"scenario_chunk":0})", R"({"addr_shift":0})"),
       "ABI JSON: draminfo.addr_shift must be 1..31"},
      {"shift 32", document(R"({"scenario_chunk":1})", R"({"addr_shift":32})"),
       "ABI JSON: draminfo.addr_shift must be 1..31"},
      {"negative chunk", document(R"({"scenario_chunk":-1})"), "ABI JSON: number is out of uint32 range"},
      {"chunk 2^32", document(R"({"scenario_chunk":4294967296})"), "ABI JSON: number is out of uint32 range"},
      {"unicode escape", R"({"abi_version":"\u0041"})", "ABI JSON parse failed: unsupported escape"},
      {"escape at end", R"({"abi_version":"\)", "ABI JSON parse failed: invalid escape"},
      {"unterminated", R"({"abi_version":"1)", "ABI JSON parse failed: unterminated string"},
      {"array trailing comma", R"({"ops":[1,]})", "ABI JSON parse failed: expected value"},
      {"array unclosed", R"({"ops":[1 2]})", "ABI JSON parse failed: expected ',' or ']'"},
      {"object trailing comma", R"({"a":1,})", "ABI JSON parse failed: expected object key"},
      {"no colon", R"({"a" 1})", "ABI JSON parse failed: expected ':'"},
      {"object unclosed", R"({"a":1 "b":2})", "ABI JSON parse failed: expected ',' or '}'"},
      {"trailing garbage", document() + "x", "ABI JSON parse failed: trailing garbage"},
      {"literal", R"({"a":nul})", "ABI JSON parse failed: literal mismatch"},
      {"false misspelt", R"({"a":fals})", "ABI JSON parse failed: literal mismatch"},
      {"empty text", "", "ABI JSON parse failed: expected value"},
      {"65 levels", R"({"a":)" + deep + "}", "ABI JSON parse failed: nesting too deep"},
      {"64 levels read, then the missing key", R"({"a":)" + deepest + "}", "ABI JSON: missing key 'abi_version'"},
      {"missing rmem", R"({"abi_version":"1","ops":[]})", "ABI JSON: missing key 'rmem'"},
      {"rmem not an object", document("7"), "ABI JSON: missing key 'scenario_chunk'"},
      {"op without words", R"({"abi_version":"1","ops":[{"fields":[],"name":"NOP"}]})",
       "ABI JSON: missing key 'words'"},
      {"op of 65537 words", R"({"abi_version":"1","ops":[{"words":65537,"fields":[],"name":"NOP"}]})",
       "ABI JSON: op words exceeds 65536"},
      {"field without width", R"({"abi_version":"1","ops":[{"words":1,"fields":[{"name":"a","bit":0}]}]})",
       "ABI JSON: missing key 'width'"},
      {"op without name", R"({"abi_version":"1","ops":[{"words":1,"fields":[]}]})", "ABI JSON: missing key 'name'"},
      {"block of 0 words", document(R"({"scenario_chunk":1})", R"({"addr_shift":4})", R"(,"lc_start_info":{"words":0})"),
       "ABI JSON: lc_start_info.words cannot be 0"},
      {"block of 65537 words",
       document(R"({"scenario_chunk":1})", R"({"addr_shift":4})", R"(,"lc_start_info":{"words":65537,"offsets":{}})"),
       "ABI JSON: lc_start_info.words exceeds 65536"},
      {"block without words", document(R"({"scenario_chunk":1})", R"({"addr_shift":4})", R"(,"lc_start_info":{})"),
       "ABI JSON: missing key 'words'"},
      {"offset outside", document(R"({"scenario_chunk":1})", R"({"addr_shift":4})", lcBlock),
       "ABI JSON: lc_start_info offset 'imem_dma_size' is outside the block (>= words)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parseError(row.text), row.error);
  }
}

TEST(GcAbi, Encoding) {
  OpSpec spec;
  spec.words = 2;
  // Field specs read as name, first bit, width, whether the value is fixed, and the fixed value.
  // Here op holds 3 in bits 0..7 whatever the command says, core takes bits 8..11, and dram_offset
  // fills the whole second word.
  spec.fields = {{"op", 0, 8, true, 3}, {"dram_offset", 32, 32, false, 0}, {"core", 8, 4, false, 0}};
  Command command;
  command.op = Op::RUN_LOCAL_ON_CORE;
  command.params[0] = {"core", 5};
  command.params[1] = {"dram_offset", 0xFFFFFFFFu};
  command.params[2] = {"unused", 9};
  command.param_count = 3;
  std::vector<uint32_t> words = {7};
  // EncodeFields appends to what the vector already holds. The 7 stays, word 0 is 3 | 5 << 8 =
  // 0x503, and word 1 is 0xFFFFFFFF; the parameter named unused has no field and is dropped.
  EncodeFields(spec, command, words);
  EXPECT_EQ(words, (std::vector<uint32_t>{7, 0x503, 0xFFFFFFFF}));

  struct Row {
    const char* name;
    FieldSpec field;
    uint32_t value;
    std::string error;
  };
  // Each row packs one field into a two-word op. The value 16 needs 5 bits. Bits 30..33 cross from
  // word 0 into word 1, and bit 64 is past the 64 bits two words give. A field named size finds no
  // such parameter among the command's.
  const std::vector<Row> rows = {
      {"value above the width", {"core", 8, 4}, 16,
       "RUN_LOCAL_ON_CORE param 'core' > 4bit \xE2\x80\x94 cannot encode"},
      {"across a word", {"core", 30, 4}, 1, "RUN_LOCAL_ON_CORE field 'core' exceeds word boundary"},
      {"past the op", {"core", 64, 4}, 1, "RUN_LOCAL_ON_CORE field 'core' exceeds word boundary"},
      {"no such parameter", {"size", 8, 4}, 1, "RUN_LOCAL_ON_CORE: param 'size' missing"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OpSpec one{2, {row.field}};
    Command c;
    c.op = Op::RUN_LOCAL_ON_CORE;
    c.params[0] = {"core", row.value};
    c.param_count = 1;
    std::vector<uint32_t> out;
    try {
      EncodeFields(one, c, out);
      ADD_FAILURE() << "encoded";
    } catch (const LinkError& error) {
      EXPECT_EQ(error.what(), row.error);
    }
  }
  // An op value outside the named ones gives "?" rather than failing.
  EXPECT_STREQ(OpName(static_cast<Op>(11)), "?");
  EXPECT_STREQ(OpName(Op::COPY_DATA), "COPY_DATA");
  // A default Abi holds no ops, so any lookup is refused with the op's name.
  Abi abi;
  try {
    FindOpInAbi(abi, Op::HALT);
    ADD_FAILURE() << "found";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "op not in ABI: HALT");
  }
}

// The words of the executor's RMEM layout; 2^32 + 5 must not read as 5.
TEST(GcAbi, RmemLayout) {
  struct Row {
    const char* name;
    nlohmann::json abi;
    bool valid;
    std::string error;
  };
  // Builds an ABI whose rmem section holds the two DRAM info words and the given mode, so each row
  // varies only the mode.
  const auto rmem = [](nlohmann::json mode) {
    return nlohmann::json{{"rmem", {{"scenario_dram_info", 8}, {"imem_dram_info", 12}, {"mode", mode}}}};
  };
  // mode must be a non-negative integer that fits uint32. 4294967295 is the largest kept,
  // 4294967301 is refused instead of wrapping to 5, and 1.0 is refused though its value is whole.
  // Each refusal logs exactly one error naming the entry.
  const std::vector<Row> rows = {
      {"valid", rmem(3), true, ""},
      {"largest", rmem(4294967295ull), true, ""},
      {"2^32 + 5", rmem(4294967301ull), false, "The GC executor ABI has no valid \"rmem.mode\" entry."},
      {"negative", rmem(-1), false, "The GC executor ABI has no valid \"rmem.mode\" entry."},
      {"float", rmem(1.0), false, "The GC executor ABI has no valid \"rmem.mode\" entry."},
      {"missing", nlohmann::json{{"rmem", {{"mode", 1}}}}, false,
       "The GC executor ABI has no valid \"rmem.scenario_dram_info\" entry."},
      {"no section", nlohmann::json::array(), false, "The GC executor ABI has no \"rmem\" section."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    nq_test::LogCapture log;
    vantorel::GcRmemLayout layout;
    EXPECT_EQ(vantorel::parseGCExecutorRmemLayout(row.abi, layout), row.valid);
    if (row.valid) {
      EXPECT_EQ(layout.scenario_dram_info, 8u);
      EXPECT_EQ(layout.mode, row.abi["rmem"]["mode"].get<uint32_t>());
      EXPECT_EQ(log.errors(), 0u);
    } else {
      EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{row.error});
    }
  }
}

// The preset's ABI is what the model file carries and what the launch reads back.
TEST(GcAbi, PresetThroughMessagePack) {
  const std::string literal = vantorel::zft::writer::kGcAbiText;
  const std::vector<uint8_t> packed = nlohmann::json::to_msgpack(nlohmann::json::parse(literal));
  const nlohmann::json decoded = nlohmann::json::from_msgpack(packed);
  // Dumping with no indent and strict UTF-8 handling must give back the literal exactly. So the
  // preset text is already compact, and its object keys are in the sorted order nlohmann::json
  // keeps.
  EXPECT_EQ(decoded.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict), literal);
  // The same text, read by the runtime's own parser, gives the counts and sizes the preset is
  // built with.
  const Abi abi = ParseAbiJson(literal);
  EXPECT_EQ(abi.ops.size(), 11u);
  EXPECT_EQ(abi.scenario_chunk, 6u);
  EXPECT_EQ(abi.lc_words, 8u);
  EXPECT_EQ(abi.addr_shift, 4u);
  EXPECT_EQ(abi.ops.at("COPY_DATA").words, 4u);
}

}  // namespace
