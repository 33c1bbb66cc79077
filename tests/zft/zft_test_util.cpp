/*
 * Supplies the zft tests with a scratch directory removed with its contents, readers for hex
 * fixtures, byte ranges and directory listings, and expectMatches, which compares a loaded ZFT
 * with the writer description it came from. expectMatches walks header words, properties, the GC
 * executor, metadata and every bundle's records. It reads each payload back through the record's
 * path, offset and size via expectPayload, so a record pointing at the wrong file or offset fails
 * even when its size is right. QuietLog empties the default logger's sinks for its lifetime and
 * puts them back on destruction.
 */
#include "zft_test_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <bit>
#include <fstream>
#include <sstream>

namespace zft_test {

using namespace vantorel;
namespace writer = zft::writer;

// Everything after a '#' on a line is dropped and each remaining whitespace-separated word is
// parsed as hexadecimal into one byte, so "0a ff # tag" yields 0x0a, 0xff; a missing file fails
// the expectation and returns an empty vector.
std::vector<uint8_t> readHexFixture(const std::string& name) {
  std::ifstream in(std::string(NQ_ZFT_FIXTURES) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<uint8_t> bytes;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string word;
    while (words >> word) bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
  }
  return bytes;
}

ScratchDir::ScratchDir() {
  // mkdtemp replaces the XXXXXX in the string's own buffer, so pattern names the created directory
  // afterwards; failure throws rather than leaving path_ empty.
  std::string pattern = (std::filesystem::temp_directory_path() / "zft_test_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

std::string ScratchDir::write(const std::string& name, const std::vector<uint8_t>& bytes) const {
  const std::string file = (path_ / name).string();
  // trunc replaces an earlier file of the same name, so one directory can take "model.zft" case
  // after case; the stream closes when the function returns, before the caller loads the path.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return file;
}

std::vector<uint8_t> readRange(const std::string& path, uint64_t offset, uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> bytes(size);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  // A range running past the end of the file comes back shorter, holding only the bytes read, so
  // comparing it with the expected payload fails instead of matching padding; an unopenable file
  // gives an empty vector.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

std::vector<std::string> listDirectory(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error_code overload a missing directory yields an empty list; sorting makes
  // comparisons independent of iteration order.
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

template <typename Description>
void expectSameScaleBits(const Description& got, const Description& want) {
  // Bit patterns are compared so NaN scales and the sign of zero are checked, which float == would
  // not do.
  ASSERT_EQ(got.scales.size(), want.scales.size());
  for (size_t i = 0; i < got.scales.size(); ++i) {
    EXPECT_EQ(std::bit_cast<uint32_t>(got.scales[i]), std::bit_cast<uint32_t>(want.scales[i])) << i;
  }
}

// Where a payload should be found: the model file itself or an extracted file.
void expectPayload(const zft::ZFT& zft, bool in_place, const std::string& model_path, const std::string& file_name,
                   const std::string& path, uint64_t offset, uint64_t size, const std::vector<uint8_t>& payload) {
  // Only an extracted payload must start at offset 0 of a file named file_name in the temporary
  // directory; in place any offset inside the model file is accepted, and either way the bytes
  // read back must equal the payload.
  if (in_place) {
    EXPECT_EQ(path, model_path);
  } else {
    EXPECT_EQ(path, (zft.getTempDirectory() / file_name).string());
    EXPECT_EQ(offset, 0u);
  }
  EXPECT_EQ(size, payload.size());
  EXPECT_EQ(readRange(path, offset, size), payload) << file_name;
}

void expectMetadata(const zft::ZFT& zft, const std::vector<zft::Metadatum>& got,
                    const std::vector<writer::MetadatumSpec>& want, bool in_place, const std::string& model_path,
                    const std::string& prefix) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(prefix + std::to_string(i));
    const zft::Metadatum& g = got[i];
    const zft::Metadatum& w = want[i].record;
    EXPECT_EQ(g.size, w.size);
    EXPECT_EQ(g.type, w.type);
    EXPECT_EQ(std::vector<uint8_t>({g.bit0, g.bit1, g.bit2, g.bit3, g.bit4, g.bit13}),
              std::vector<uint8_t>({w.bit0, w.bit1, w.bit2, w.bit3, w.bit4, w.bit13}));
    EXPECT_EQ(g.in_place, in_place);
    EXPECT_TRUE(g.data.empty());
    // A set bit4 marks a record without a payload, which must keep an empty path and offset 0;
    // other payloads are looked for in prefix plus index plus ".bin", e.g. "meta1.bin".
    if (w.bit4) {
      EXPECT_EQ(g.path, "");
      EXPECT_EQ(g.offset, 0u);
    } else {
      expectPayload(zft, in_place, model_path, prefix + std::to_string(i) + ".bin", g.path, g.offset, g.size,
                    want[i].payload);
    }
  }
}

}  // namespace

void expectMatches(const zft::ZFT& zft, const writer::ModelSpec& d, bool in_place, const std::string& model_path) {
  // The major version is the upper 16 bits, so 0x20002 >> 16 gives 2.
  const bool v2 = (d.version >> 16) == 2;
  EXPECT_EQ(zft.getFormatVersion(), d.version);
  EXPECT_EQ(zft.getTargetDevice(), d.target_device);
  EXPECT_EQ(zft.getHeaderWord3(), d.header_word3);
  EXPECT_EQ(zft.getHeaderWord4(), d.header_word4);
  std::map<std::string, std::string> properties;
  for (const auto& [key, value] : d.properties) properties.try_emplace(key, value);  // the first value of a key wins
  EXPECT_EQ(zft.getProperties(), properties);
  const zft::GcExecutor& g = zft.getGcExecutor();
  // GC executor records are checked only from 0x70001 on, where is_present follows the low bit of
  // properties_word; earlier versions must leave the default object.
  if (d.version >= 0x70001) {
    EXPECT_EQ(g.is_present, d.gc_executor.properties_word & 1);
    EXPECT_EQ(g.in_place, in_place);
    EXPECT_TRUE(g.executor_data.empty());
    EXPECT_TRUE(g.abi_data.empty());
    const struct {
      const char* file;
      const std::string& path;
      uint64_t offset;
      uint32_t size;
      const std::vector<uint8_t>& payload;
    } payloads[] = {{"gc_executor.bin", g.executor_path, g.executor_offset, g.executor_size, d.gc_executor.executor},
                    {"abi.bin", g.abi_path, g.abi_offset, g.abi_size, d.gc_executor.abi}};
    for (const auto& p : payloads) {
      if (p.payload.empty()) {
        EXPECT_EQ(p.size, 0u);
        EXPECT_EQ(p.path, "");
        EXPECT_EQ(p.offset, 0u);
      } else {
        expectPayload(zft, in_place, model_path, p.file, p.path, p.offset, p.size, p.payload);
      }
    }
  } else {
    EXPECT_EQ(g, zft::GcExecutor{});
  }
  EXPECT_EQ(zft.getTempDirectory().empty(), in_place);
  if (v2) {
    // The file-level metadata of version 2 is a copy of the first bundle's.
    const std::vector<writer::MetadatumSpec> none;
    expectMetadata(zft, zft.getMetadata(), d.bundles.empty() ? none : d.bundles[0].metadata, in_place, model_path,
                   "meta");
  } else {
    expectMetadata(zft, zft.getMetadata(), d.metadata, in_place, model_path, "model_meta");
  }
  ASSERT_EQ(zft.getBundles().size(), d.bundles.size());
  for (size_t b = 0; b < d.bundles.size(); ++b) {
    SCOPED_TRACE("bundle " + std::to_string(b));
    const zft::Bundle& got = zft.getBundles()[b];
    const writer::BundleSpec& want = d.bundles[b];
    EXPECT_EQ(got.getIndex(), want.index);
    // Version 2 names bundle 0's files "meta", the same as the file-level copy, and puts the
    // others in a per-bundle subdirectory, so bundle 1 metadata 0 is "bundle1/meta0.bin"; later
    // versions use "model1_meta0.bin".
    const std::string meta_prefix = v2 ? (b == 0 ? std::string("meta") : "bundle" + std::to_string(b) + "/meta")
                                       : "model" + std::to_string(b) + "_meta";
    expectMetadata(zft, got.getMetadata(), want.metadata, in_place, model_path, meta_prefix);
    EXPECT_EQ(got.getCores(), want.cores);
    EXPECT_EQ(got.getInputs(), want.inputs);
    // The loop stops at the shorter list so a count mismatch already reported above does not index
    // past the end.
    for (size_t i = 0; i < std::min(got.getInputs().size(), want.inputs.size()); ++i) {
      expectSameScaleBits(got.getInputs()[i], want.inputs[i]);
    }
    EXPECT_EQ(got.getOutputs(), want.outputs);
    for (size_t i = 0; i < std::min(got.getOutputs().size(), want.outputs.size()); ++i) {
      expectSameScaleBits(got.getOutputs()[i], want.outputs[i]);
    }
    EXPECT_EQ(got.getSequenceLengths(), want.sequence_lengths);
    EXPECT_EQ(got.getRmemIds(), want.rmem_ids);
    EXPECT_EQ(got.getCacheDesignations(), want.cache_designations);
    EXPECT_EQ(got.getRelocationInfo(), want.relocation_info);
    const auto& binaries = got.getSectionBinaryList();
    ASSERT_EQ(binaries.size(), want.section_binaries.size());
    for (size_t s = 0; s < binaries.size(); ++s) {
      SCOPED_TRACE("binary " + std::to_string(s));
      const zft::SectionBinary& g = binaries[s];
      const zft::SectionBinary& w = want.section_binaries[s].record;
      EXPECT_EQ(g.placements, w.placements);
      EXPECT_EQ(g.size, w.size);
      EXPECT_EQ(g.bit0, w.bit0);
      EXPECT_EQ(g.bit1, w.bit1);
      EXPECT_EQ(g.type, w.type);
      EXPECT_EQ(g.flags_high, w.flags_high);
      EXPECT_EQ(g.in_place, in_place);
      if (w.bit0) {
        EXPECT_EQ(g.path, "");
        EXPECT_EQ(g.offset, 0u);
      } else {
        expectPayload(zft, in_place, model_path, "bundle" + std::to_string(b) + "_binary" + std::to_string(s) + ".bin",
                      g.path, g.offset, g.size, want.section_binaries[s].payload);
      }
    }
  }
}

}  // namespace zft_test

namespace zft_test {

QuietLog::QuietLog() {
  auto& sinks = spdlog::default_logger()->sinks();
  saved_ = sinks;
  sinks.clear();
}

QuietLog::~QuietLog() { spdlog::default_logger()->sinks() = saved_; }

}  // namespace zft_test
