#pragma once

// The names a directory holds, sorted: what a test compares a directory's
// contents against.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace nq_test {

inline std::vector<std::string> directoryListing(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace nq_test
