// Damaged, truncated and inflated files, the container checks and the checksum.

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "nq_test/log_capture.h"
#include "nq_test/random_model.h"
#include "saveload.h"
#include "zft/writer/model_writer.h"
#include "zft/writer/presets.h"
#include "zft_test_util.h"

namespace {

using namespace vantorel;
namespace writer = zft::writer;

// Builds, for every format version in kFormatVersions, two random models (seeds 3 and 11) and one
// model with every field set, all written with alternating boundary words; the label carries the
// version in hex so a failing trace names its image, and each FileImage keeps the offsets of its
// size fields for the inflation test.
std::vector<std::pair<std::string, writer::FileImage>> images() {
  std::vector<std::pair<std::string, writer::FileImage>> out;
  for (uint32_t version : writer::kFormatVersions) {
    for (uint32_t seed : {3u, 11u}) {
      out.emplace_back(
          fmt::format("random 0x{:x} seed {}", version, seed),
          writer::ModelWriter({seed, writer::BoundaryWords::Alternating}).write(nq_test::randomModel(seed, version)));
    }
    out.emplace_back(
        fmt::format("all fields 0x{:x}", version),
        writer::ModelWriter({0x5eed, writer::BoundaryWords::Alternating}).write(writer::allFieldsModel(version)));
  }
  return out;
}

TEST(ZftDamage, EveryTruncationIsRefused) {
  zft_test::ScratchDir dir;
  // The fixtures are cut in both modes; the larger models in place only, to keep the run short.
  std::vector<std::tuple<std::string, std::vector<uint8_t>, bool>> files;
  // These three fixtures get a true flag, so they are cut at every length and loaded both in place
  // and extracted.
  for (const char* name : {"golden_v3.hex", "golden_v4.hex", "golden_v4_empty.hex"}) {
    files.emplace_back(name, zft_test::readHexFixture(name), true);
  }
  // The all-fields models carry every record kind of their version.
  for (uint32_t version : writer::kFormatVersions) {
    files.emplace_back(fmt::format("all fields 0x{:x}", version),
                       writer::ModelWriter().write(writer::allFieldsModel(version)).bytes, false);
  }
  // QuietLog and the stderr capture keep the thousands of expected refusals out of the test
  // output; the captured text is read back and dropped at the end.
  zft_test::QuietLog quiet;
  testing::internal::CaptureStderr();
  for (const auto& [name, bytes, extract_too] : files) {
    // Cuts of the larger models step by 5 bytes, which still meets every byte of every 4-byte field over the file.
    const size_t step = extract_too ? 1 : 5;
    // The loop stops one byte short of the full size, so the intact file is never loaded here;
    // length 0 yields an empty file.
    for (size_t length = 0; length < bytes.size(); length += step) {
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
      // The checksum is rewritten over each cut, so a load cannot be refused merely for a stale
      // checksum; the refusal must come from the missing bytes.
      writer::writeChecksum(cut);
      const std::string path = dir.write("cut.zft", cut);
      for (bool in_place : {true, false}) {
        // Files with a false flag are loaded in place only.
        if (!in_place && !extract_too) continue;
        zft::ZFT zft;
        EXPECT_FALSE(zft.load(path, in_place)) << name << " cut at " << length;
      }
    }
  }
  testing::internal::GetCapturedStderr();
}

TEST(ZftDamage, InflatedCountsAndSizesAreRefusedWithTheirText) {
  zft_test::ScratchDir dir;
  zft_test::QuietLog quiet;
  for (const auto& [name, image] : images()) {
    // An image without size fields would make the loop below test nothing, so it stops the test
    // instead.
    ASSERT_FALSE(image.size_fields.empty());
    for (const writer::SizeField& field : image.size_fields) {
      // Counts the bytes after the field; for a 200-byte file with a 4-byte field at offset 40
      // this gives 156, so writing 157 claims one byte more than the file holds.
      const uint64_t remaining = image.bytes.size() - field.offset - field.width;
      for (uint64_t value : {uint64_t{0xFFFFFFFF}, remaining + 1}) {
        SCOPED_TRACE(name + ": " + field.label + " = " + std::to_string(value));
        std::vector<uint8_t> bytes = image.bytes;
        // Copies the first field.width bytes of the 64-bit value over the field; both 0xFFFFFFFF
        // and remaining + 1 are then tried.
        std::memcpy(bytes.data() + field.offset, &value, field.width);
        writer::writeChecksum(bytes);
        const std::string path = dir.write("inflated.zft", bytes);
        for (bool in_place : {true, false}) {
          nq_test::LogCapture log;
          zft::ZFT zft;
          EXPECT_FALSE(zft.load(path, in_place));
          const auto errors = log.messages(spdlog::level::err);
          // Each inflated load must log exactly one error line, which must name a count or the
          // payload and say that it does not fit.
          ASSERT_EQ(errors.size(), 1u);
          EXPECT_TRUE(errors[0].find(" count ") != std::string::npos || errors[0].starts_with("ZFT payload of "))
              << errors[0];
          EXPECT_NE(errors[0].find("does not fit in the"), std::string::npos) << errors[0];
        }
      }
    }
  }
}

TEST(ZftDamage, TwentyByteFileFailsAtTheMetadataTag) {
  std::vector<uint8_t> bytes = zft_test::readHexFixture("golden_v3.hex");
  // Keeps only the first 20 bytes, then rewrites the checksum so the load gets past that check and
  // fails on the metadata tag.
  bytes.resize(20);
  writer::writeChecksum(bytes);
  zft_test::ScratchDir dir;
  nq_test::LogCapture log;
  zft::ZFT zft;
  EXPECT_FALSE(zft.load(dir.write("short.zft", bytes), true));
  EXPECT_EQ(log.messages(spdlog::level::err),
            (std::vector<std::string>{"Failed to read zft, 0 != 1", "Wrong ZFT Metadata Magic (0x0)."}));
  // A ZFT that has never loaded reports 0x7fffffff, so this value shows that the failed load
  // changed nothing.
  EXPECT_EQ(zft.getFormatVersion(), 0x7fffffffu) << "a failed load leaves the object unchanged";
}

// Each case is a file image plus the error log line and the stderr text it should produce; the
// test replaces the stderr text with fixed messages for the magic and version cases.
struct ContainerCase {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* error;        // the one error line, or empty
  const char* stderr_text;  // what goes to standard error, or empty
};

// Writes the version word at bytes 4 to 7 of the empty v4 fixture and rewrites the checksum, so
// only the version can cause a refusal; 0x80000 is reported as ZFTv8.
std::vector<uint8_t> headerWith(uint32_t version) {
  std::vector<uint8_t> bytes = zft_test::readHexFixture("golden_v4_empty.hex");
  std::memcpy(bytes.data() + 4, &version, 4);
  writer::writeChecksum(bytes);
  return bytes;
}

// Takes the vector by value so each case gets its own altered copy; no checksum is rewritten.
std::vector<uint8_t> swapped(std::vector<uint8_t> bytes, size_t a, size_t b) {
  std::swap(bytes[a], bytes[b]);
  return bytes;
}

// Alters byte 16 of a copy without rewriting the checksum, which the case expects to fail the
// total checksum check.
std::vector<uint8_t> storedWordChanged(std::vector<uint8_t> bytes) {
  bytes[16] += 1;
  return bytes;
}

TEST(ZftContainer, MagicVersionAndChecksum) {
  const std::vector<uint8_t> v3 = zft_test::readHexFixture("golden_v3.hex");
  const std::string broken = "The ZFT file may be broken or corrupeted.\n";
  const ContainerCase cases[] = {
      {"body bytes swapped", swapped(v3, 40, 41), "", ""},
      {"stored word changed", storedWordChanged(v3), "Validation Failed, Total Checksum Error!", ""},
      {"empty", {}, "", ""},
      {"seven bytes", {'.', 'Z', 'F', 'T', 0, 0, 4}, "", ""},
      {"wrong magic", swapped(v3, 0, 1), "", ""},
      {"version 8", headerWith(0x80000), "", "Unable to load; No matching ZFT version! (detected: ZFTv8)\n"},
      {"version 0x6fff0000", headerWith(0x6fff0000), "", ""},
      {"version 0x7fffffff", headerWith(0x7fffffff), "", ""},
  };
  zft_test::ScratchDir dir;
  for (const ContainerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("model.zft", c.bytes);
    nq_test::LogCapture log;
    testing::internal::CaptureStderr();
    zft::ZFT zft;
    const bool loaded = zft.load(path, true);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string name = c.name;
    // This case keeps the stored checksum unchanged and still expects a load with no error lines,
    // so it skips the refusal checks below.
    if (name == "body bytes swapped") {
      EXPECT_TRUE(loaded);
      EXPECT_EQ(log.errors(), 0u);
      continue;
    }
    EXPECT_FALSE(loaded);
    // An empty file, a seven-byte file and a file whose first two bytes are swapped all print the
    // same invalid-magic text.
    if (name == "empty" || name == "seven bytes" || name == "wrong magic") {
      EXPECT_EQ(err, "Unable to load; Invalid magic value detected. " + broken);
    } else if (name.starts_with("version 0x")) {
      EXPECT_EQ(err, "Unable to load; Invalid format version detected. " + broken);
    } else {
      EXPECT_EQ(err, c.stderr_text);
    }
    // An empty error field means the load must log no error line at all; only the stored-word case
    // expects one.
    if (*c.error != '\0') {
      EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{c.error});
    } else {
      EXPECT_EQ(log.errors(), 0u);
    }
  }
}

// Root opens every file whatever its mode; for its scope the calling thread
// gives up that override, so that a mode of 0 means what it says.
class WithoutFileAccessOverride {
 public:
  // capget with version 3 fills two data words. Both capabilities are below 32, so clearing them
  // in word 0 is enough. Only the effective set is lowered, which leaves the permitted set able to
  // restore them. If capget or capset fails, changed_ stays false and the thread keeps its rights.
  WithoutFileAccessOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    changed_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  // Restores the saved sets only when the lowering succeeded, so a failed capget never writes
  // zeroed sets back.
  ~WithoutFileAccessOverride() {
    if (changed_) ::syscall(SYS_capset, &header_, saved_);
  }
  // Copies are deleted so a saved state is restored at most once.
  WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
  WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool changed_ = false;
};

TEST(ZftContainer, PathsThatAreNoModelFile) {
  zft_test::ScratchDir dir;
  const std::string missing = (dir.path() / "missing.zft").string();
  const std::string directory = (dir.path() / "sub").string();
  std::filesystem::create_directory(directory);
  const std::string fifo = (dir.path() / "fifo").string();
  // Opening a FIFO for reading blocks until a writer appears, which is why each load below is
  // timed.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string unreadable = dir.write("unreadable.zft", zft_test::readHexFixture("golden_v3.hex"));
  // Mode 0 alone denies reading only once the override is dropped by as_a_plain_user below.
  ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
  const struct {
    std::string path;
    std::vector<std::string> errors;
  } cases[] = {
      {missing, {"Unable to load; No such file exists:'" + missing + "'"}},
      {directory, {"Unable to load; Is a directory: '" + directory + "'"}},
      {fifo, {"Unable to load; Cannot open a file: '" + fifo + "'", "Reason: Not a regular file"}},
      {unreadable, {"Unable to load; Cannot open a file: '" + unreadable + "'", "Reason: Permission denied"}},
  };
  WithoutFileAccessOverride as_a_plain_user;
  for (const auto& c : cases) {
    for (bool in_place : {true, false}) {
      nq_test::LogCapture log;
      zft::ZFT zft;
      const auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(zft.load(c.path, in_place));
      // Five seconds bounds the load, so a loader that waits on the FIFO fails here instead of
      // hanging the run.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
      EXPECT_EQ(log.messages(spdlog::level::err), c.errors);
      // No refused path may leave a temporary directory behind, in either mode.
      EXPECT_TRUE(zft.getTempDirectory().empty());
    }
  }
  // The scratch directory must hold only what the test created, so neither mode left extracted
  // files next to the inputs.
  EXPECT_EQ(zft_test::listDirectory(dir.path()), (std::vector<std::string>{"fifo", "sub", "unreadable.zft"}));
}

TEST(ZftContainer, ChecksumOverAFileThatShrankFails) {
  zft_test::ScratchDir dir;
  const std::vector<uint8_t> bytes = zft_test::readHexFixture("golden_v4.hex");
  const std::string path = dir.write("model.zft", bytes);
  // The Loader records the file size when it opens, before the file shrinks.
  zft::Loader loader(path);
  ASSERT_TRUE(loader.isOpen());
  ASSERT_EQ(loader.getSize(), bytes.size());
  // Cutting 10 bytes after opening makes the checksum read come up short against the recorded
  // size.
  std::filesystem::resize_file(path, bytes.size() - 10);  // the loader's size now exceeds the file
  nq_test::LogCapture log;
  EXPECT_FALSE(zft::v2::verify(loader));
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"Failed to read zft for checksum"});
}

TEST(ZftContainer, ChecksumOfAFileWhoseStoredWordIsZeroIsNotFree) {
  // A zero stored word once passed whenever the checksum read came up short.
  zft_test::ScratchDir dir;
  std::vector<uint8_t> bytes = zft_test::readHexFixture("golden_v4.hex");
  // Zeroes the stored checksum word at bytes 16 to 19; truncating to 100 bytes after the Loader
  // opens then makes the checksum read come up short.
  std::memset(bytes.data() + 16, 0, 4);
  const std::string path = dir.write("model.zft", bytes);
  zft::Loader loader(path);
  std::filesystem::resize_file(path, 100);
  nq_test::LogCapture log;
  EXPECT_FALSE(zft::v2::verify(loader));
}

}  // namespace
