// The extraction directory: its name and mode, who removes it and when.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <regex>

#include "nq_test/log_capture.h"
#include "zft/writer/model_writer.h"
#include "zft_test_util.h"

namespace {

using namespace vantorel;
namespace writer = zft::writer;

// Runs each test with a temporary directory and a working directory of its own.
class ZftExtraction : public testing::Test {
 protected:
  void SetUp() override {
    const char* previous = std::getenv("TMPDIR");
    // An unset TMPDIR leaves previous_tmpdir_ empty, so TearDown can unset the variable instead of
    // setting it to an empty string.
    if (previous != nullptr) previous_tmpdir_ = previous;
    previous_cwd_ = std::filesystem::current_path();
    tmp_ = scratch_.path() / "tmp";
    work_ = scratch_.path() / "work";
    std::filesystem::create_directory(tmp_);
    std::filesystem::create_directory(work_);
    // The fixture goes into the scratch directory beside tmp and work, so those two start empty
    // and the entry checks see only what a load creates.
    model_ = scratch_.write("model.zft", zft_test::readHexFixture("golden_v3.hex"));
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    // Making work_ the working directory lets each test check that extraction writes nothing into
    // the current directory.
    std::filesystem::current_path(work_);
  }

  // Restores the working directory and TMPDIR that SetUp saved, since both are process-wide and
  // would otherwise leak into later tests.
  void TearDown() override {
    std::filesystem::current_path(previous_cwd_);
    if (previous_tmpdir_) {
      ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  std::vector<std::string> tmpEntries() const { return zft_test::listDirectory(tmp_); }
  std::vector<std::string> workEntries() const { return zft_test::listDirectory(work_); }

  zft_test::ScratchDir scratch_;
  std::filesystem::path tmp_, work_;
  std::string model_;
  // The optional tells "TMPDIR was unset" apart from "TMPDIR was set to an empty string".
  std::optional<std::string> previous_tmpdir_;
  std::filesystem::path previous_cwd_;
};

TEST_F(ZftExtraction, DirectoryNameModeAndFilesGoWithTheObject) {
  std::filesystem::path directory;
  {
    zft::ZFT zft;
    ASSERT_TRUE(zft.load(model_, false));
    directory = zft.getTempDirectory();
    EXPECT_EQ(directory.parent_path(), tmp_);
    // The name is "zft_" followed by exactly eight letters or digits, and the directory sits
    // directly under TMPDIR.
    EXPECT_TRUE(std::regex_match(directory.filename().string(), std::regex("zft_[0-9A-Za-z]{8}")))
        << directory.filename();
    struct stat info {};
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    // Masking with 07777 drops the file-type bits and keeps permissions, setuid, setgid and
    // sticky; 0700 means owner-only access.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // The golden fixture yields three payload files, one per record that carries a payload.
    EXPECT_EQ(zft_test::listDirectory(directory),
              (std::vector<std::string>{"bundle0_binary0.bin", "model0_meta0.bin", "model_meta0.bin"}));
  }
  // Leaving the block destroyed the only ZFT holding the directory, so its files and the directory
  // itself must be gone.
  EXPECT_FALSE(std::filesystem::exists(directory));
  EXPECT_TRUE(tmpEntries().empty());
  EXPECT_TRUE(workEntries().empty());
}

TEST_F(ZftExtraction, FailedLoadLeavesNothingAndKeepsTheObject) {
  zft::ZFT zft;
  ASSERT_TRUE(zft.load(model_, false));
  const zft::ZFT before = zft;
  const std::filesystem::path directory = zft.getTempDirectory();

  // Cut before the bundle's closing boundary, after every payload was written.
  std::vector<uint8_t> bytes = zft_test::readHexFixture("golden_v3.hex");
  bytes.resize(bytes.size() - 2);
  // Recomputing the checksum over the shortened bytes lets reading reach the cut, which produces
  // the two errors counted below.
  writer::writeChecksum(bytes);
  const std::string damaged = scratch_.write("damaged.zft", bytes);
  {
    nq_test::LogCapture log;
    EXPECT_FALSE(zft.load(damaged, false));
    EXPECT_EQ(log.errors(), 2u);  // the short read and the boundary
  }
  // Only the first load's directory may remain, so the failed load left no directory of its own.
  EXPECT_EQ(tmpEntries(), std::vector<std::string>{directory.filename().string()});
  EXPECT_TRUE(workEntries().empty());
  EXPECT_EQ(zft.getTempDirectory(), directory);
  EXPECT_EQ(zft.getBundles(), before.getBundles());
  EXPECT_EQ(zft.getMetadata(), before.getMetadata());
  EXPECT_EQ(zft_test::listDirectory(directory).size(), 3u);
}

TEST_F(ZftExtraction, CopiesShareTheDirectoryUntilTheLastGoes) {
  auto original = std::make_unique<zft::ZFT>();
  ASSERT_TRUE(original->load(model_, false));
  // Kept as a string so it can be checked after every ZFT holding it has been destroyed.
  const std::string payload = original->getBundles()[0].getSectionBinaryList()[0].path;
  {
    const zft::ZFT copy = *original;
    EXPECT_EQ(copy.getTempDirectory(), original->getTempDirectory());
  }
  EXPECT_TRUE(std::filesystem::exists(payload)) << "the original's files outlive a copy";
  auto copy = std::make_unique<zft::ZFT>(*original);
  original.reset();
  EXPECT_TRUE(std::filesystem::exists(payload)) << "and a copy's outlive the original";
  copy.reset();
  // The last holder is gone, so the payload and its directory are removed.
  EXPECT_FALSE(std::filesystem::exists(payload));
  EXPECT_TRUE(tmpEntries().empty());
}

TEST_F(ZftExtraction, ReloadMakesANewDirectory) {
  zft::ZFT zft;
  ASSERT_TRUE(zft.load(model_, false));
  const std::filesystem::path first = zft.getTempDirectory();
  // The copy keeps the first directory alive while zft reloads.
  zft::ZFT holder = zft;
  ASSERT_TRUE(zft.load(model_, false));
  const std::filesystem::path second = zft.getTempDirectory();
  EXPECT_NE(first, second);
  EXPECT_TRUE(std::filesystem::exists(first)) << "still held by the copy";
  // Assigning a default ZFT drops the holder's share of the first directory.
  holder = zft::ZFT();
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_EQ(tmpEntries(), std::vector<std::string>{second.filename().string()});
  // An in-place load extracts nothing, so it has no directory and releases the second one.
  ASSERT_TRUE(zft.load(model_, true));
  EXPECT_TRUE(zft.getTempDirectory().empty());
  EXPECT_TRUE(tmpEntries().empty()) << "an in-place reload releases the old directory";
}

TEST_F(ZftExtraction, UnusableTemporaryDirectoryFailsTheLoad) {
  const std::filesystem::path file = scratch_.path() / "not_a_directory";
  // A regular file at the TMPDIR path makes creating a directory beneath it fail.
  scratch_.write("not_a_directory", {1});
  ::setenv("TMPDIR", file.c_str(), 1);
  zft::ZFT zft;
  {
    nq_test::LogCapture log;
    EXPECT_FALSE(zft.load(model_, false));
    const auto errors = log.messages(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Failed to create a temp directory")) << errors[0];
  }
  EXPECT_TRUE(workEntries().empty());
  // An in-place load needs no temporary directory, so the same object still loads.
  EXPECT_TRUE(zft.load(model_, true));
}

TEST_F(ZftExtraction, InPlaceLoadOfAMissingFileMakesNoDirectory) {
  zft::ZFT zft;
  nq_test::LogCapture log;
  // Neither mode may create a directory when the model file cannot be opened.
  EXPECT_FALSE(zft.load((scratch_.path() / "missing.zft").string(), true));
  EXPECT_FALSE(zft.load((scratch_.path() / "missing.zft").string(), false));
  EXPECT_TRUE(tmpEntries().empty());
  EXPECT_TRUE(workEntries().empty());
}

TEST_F(ZftExtraction, RelativeTmpdirSurvivesAChangeOfWorkingDirectory) {
  ::setenv("TMPDIR", "../tmp", 1);  // relative to the working directory `work`
  const std::filesystem::path elsewhere = scratch_.path() / "a" / "b";
  std::filesystem::create_directories(elsewhere);
  auto zft = std::make_unique<zft::ZFT>();
  ASSERT_TRUE(zft->load(model_, false));
  const std::filesystem::path directory = zft->getTempDirectory();
  std::vector<std::string> payload_paths;
  std::vector<std::vector<uint8_t>> payloads;
  // Reads each payload now, so it can be compared after the working directory changes.
  for (const auto& record : zft->getBundles()[0].getSectionBinaryList()) {
    if (record.path.empty()) continue;  // a record without payload
    payload_paths.push_back(record.path);
    payloads.push_back(zft_test::readRange(record.path, 0, record.size));
  }
  for (const auto& record : zft->getMetadata()) {
    if (record.path.empty()) continue;  // a record without payload
    payload_paths.push_back(record.path);
    payloads.push_back(zft_test::readRange(record.path, 0, record.size));
  }
  ASSERT_FALSE(payloads.empty());

  // From elsewhere, "../tmp" names another directory; a decoy there must survive.
  std::filesystem::current_path(elsewhere);
  // elsewhere is scratch/a/b, so "../tmp" now resolves to scratch/a/tmp; the decoy has the
  // extraction directory's name there.
  const std::filesystem::path decoy = elsewhere / ".." / ".." / "a" / "tmp" / directory.filename();
  std::filesystem::create_directories(decoy);
  // The recorded paths must still reach the same bytes once the working directory has changed.
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_FALSE(payloads[i].empty()) << payload_paths[i];
    EXPECT_EQ(zft_test::readRange(payload_paths[i], 0, payloads[i].size()), payloads[i]) << payload_paths[i];
  }
  // Destruction must remove the directory under tmp_, not the decoy that "../tmp" now names.
  zft.reset();
  EXPECT_TRUE(std::filesystem::exists(decoy)) << "the guard removed a directory it did not make";
  EXPECT_TRUE(tmpEntries().empty()) << "the extraction directory stays behind";
  EXPECT_TRUE(workEntries().empty());
}

}  // namespace
