#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vantorel::vcommon {

// Makes a fresh directory, mode 0700, named the prefix and `length` random
// letters or digits, in the system temporary directory (TMPDIR). Returns an
// empty path after 100 taken names; other file-system failures are thrown as
// std::filesystem::filesystem_error.
std::filesystem::path createTempDirectory(const std::string& prefix, size_t length);
// The same with the seed of each name drawn from `seed` instead of std::random_device.
std::filesystem::path createTempDirectory(const std::string& prefix, size_t length,
                                          const std::function<uint32_t()>& seed);

// Writes size bytes to the file, replacing it; false when it cannot be written.
bool writeBinaryFile(const std::string& path, const void* data, size_t size);

// Reads a whole regular file; false (and a log line) when it cannot be read.
bool readBinaryFile(const std::string& path, std::vector<uint8_t>& out);

}  // namespace vantorel::vcommon
