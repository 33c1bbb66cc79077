// The launch target's dictionary against what it is for: the model-file
// words the file-level targets use, and every type text the host runs, both
// as text and as the MessagePack string a layer description holds.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "cpuops/op_dispatch.h"

namespace fuzz_dictionary_test {
namespace {

// The entries of a libFuzzer dictionary: one quoted string a line, with
// \\, \" and \xNN escapes, an optional name before it; '#' starts a comment.
// Nullopt when a line is none of these, as libFuzzer refuses such a file.
std::optional<std::set<std::string>> entriesOf(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::set<std::string> entries;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t open = line.find('"');
    if (open == std::string::npos || line.size() < open + 2 || line.back() != '"') return std::nullopt;
    std::string entry;
    for (size_t i = open + 1; i + 1 < line.size(); ++i) {
      if (line[i] != '\\') {
        entry += line[i];
      } else if (i + 2 < line.size() && (line[i + 1] == '\\' || line[i + 1] == '"')) {
        entry += line[++i];
      } else if (i + 4 < line.size() && line[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(line[i + 2])) &&
                 std::isxdigit(static_cast<unsigned char>(line[i + 3]))) {
        entry += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
        i += 3;
      } else {
        return std::nullopt;
      }
    }
    entries.insert(entry);
  }
  return entries;
}

std::string messagePackOf(const std::string& text) {
  const std::vector<uint8_t> bytes = nlohmann::json::to_msgpack(nlohmann::json(text));
  return std::string(bytes.begin(), bytes.end());
}

TEST(LaunchDictionary, HoldsTheModelFileWordsAndEveryHostTypeText) {
  const std::optional<std::set<std::string>> launch = entriesOf(NQ_FUZZ_DIR "/launch.dict");
  const std::optional<std::set<std::string>> modelFile = entriesOf(NQ_FUZZ_DIR "/zft.dict");
  ASSERT_TRUE(launch.has_value());
  ASSERT_TRUE(modelFile.has_value());
  for (const std::string& word : *modelFile) EXPECT_EQ(launch->count(word), 1u) << word;
  for (const std::span<const vantorel::HostLayerRow> group : vantorel::hostLayerRowGroups()) {
    for (const vantorel::HostLayerRow& row : group) {
      EXPECT_EQ(launch->count(row.name), 1u) << row.name;
      EXPECT_EQ(launch->count(messagePackOf(row.name)), 1u) << row.name << " as MessagePack";
    }
  }
}

}  // namespace
}  // namespace fuzz_dictionary_test
