#include "vcommon/fs_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>

#include "nq_test/allocation_failure.h"
#include "nq_test/log_capture.h"
#include "nq_test/scoped_env.h"

namespace {

// Set by a test that plays another process in a shared temporary directory:
// the next directory made is swapped for a symbolic link to this target.
std::string g_swap_for_link_to;

}  // namespace

// Every mkdir of this executable comes here first (the libraries call it by name).
extern "C" int mkdir(const char* path, mode_t mode) noexcept {
  const int result = ::mkdirat(AT_FDCWD, path, mode);
  if (result == 0 && !g_swap_for_link_to.empty()) {
    ::rmdir(path);
    if (::symlink(g_swap_for_link_to.c_str(), path) != 0) std::abort();
    g_swap_for_link_to.clear();
  }
  return result;
}

namespace {

using vantorel::vcommon::BinaryFileWriter;
using vantorel::vcommon::createTempDirectory;
using vantorel::vcommon::readBinaryFile;
using vantorel::vcommon::writeBinaryFile;

// Each test gets its own temporary directory through TMPDIR.
class FsUtils : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "fs_utils_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    tmpdir_.emplace("TMPDIR", root_.string());
  }
  void TearDown() override {
    tmpdir_.reset();
    std::error_code error;
    std::filesystem::remove_all(root_, error);
  }

  std::filesystem::path root_;
  std::optional<nq_test::ScopedEnv> tmpdir_;
};

TEST_F(FsUtils, CreateTempDirectoryNamesAndMode) {
  const std::filesystem::path directory = createTempDirectory("zft_", 8);
  EXPECT_EQ(directory.parent_path(), root_);
  EXPECT_TRUE(std::regex_match(directory.filename().string(), std::regex("zft_[0-9A-Za-z]{8}")));
  struct stat info {};
  ASSERT_EQ(::stat(directory.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_NE(createTempDirectory("zft_", 8), directory);
}

TEST_F(FsUtils, CreateTempDirectoryWithLengthZeroIsTakenAfterTheFirst) {
  EXPECT_EQ(createTempDirectory("only", 0), root_ / "only");
  nq_test::LogCapture log;
  EXPECT_TRUE(createTempDirectory("only", 0).empty());
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"Failed to create a temp directory."});
}

TEST_F(FsUtils, CreateTempDirectoryRaisesOtherFailures) {
  const std::filesystem::path file = root_ / "file";
  std::ofstream(file) << "x";
  ::setenv("TMPDIR", file.c_str(), 1);
  EXPECT_THROW(createTempDirectory("zft_", 8), std::filesystem::filesystem_error);
}

TEST_F(FsUtils, WriteBinaryFile) {
  const std::string empty = (root_ / "empty.bin").string();
  EXPECT_TRUE(writeBinaryFile(empty, nullptr, 0));
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);

  const std::string path = (root_ / "data.bin").string();
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_TRUE(writeBinaryFile(path, bytes, 3));
  EXPECT_TRUE(writeBinaryFile(path, bytes, 2));  // replaces, not appends
  std::vector<uint8_t> back;
  ASSERT_TRUE(readBinaryFile(path, back));
  EXPECT_EQ(back, (std::vector<uint8_t>{1, 2}));

  const std::string nowhere = (root_ / "missing" / "x.bin").string();
  nq_test::LogCapture log;
  EXPECT_FALSE(writeBinaryFile(nowhere, bytes, 3));
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"Failed to open file \"" + nowhere + "\": No such file or directory"});
}

// A writer replaces the file only on commit, keeping its permissions: given
// up before, it leaves the file as it was; either way no other name is left
// in the directory.
TEST_F(FsUtils, BinaryFileWriterReplacesAFileOnlyOnCommit) {
  const std::string path = (root_ / "cache.bin").string();
  const uint8_t bytes[] = {4, 5, 6, 7};
  const auto contents = [&] {
    std::vector<uint8_t> back;
    EXPECT_TRUE(readBinaryFile(path, back));
    return back;
  };
  const auto onlyTheFile = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_)) names.push_back(entry.path().string());
    EXPECT_EQ(names, std::vector<std::string>{path});
  };
  {
    BinaryFileWriter writer;
    ASSERT_TRUE(writer.open(path));
    ASSERT_TRUE(writer.write(bytes, 2));
    ASSERT_TRUE(writer.commit());
  }
  EXPECT_EQ(contents(), (std::vector<uint8_t>{4, 5}));
  onlyTheFile();
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  {
    BinaryFileWriter writer;
    ASSERT_TRUE(writer.open(path));
    ASSERT_TRUE(writer.write(bytes, 4));
  }
  EXPECT_EQ(contents(), (std::vector<uint8_t>{4, 5}));
  onlyTheFile();
  {
    BinaryFileWriter writer;
    ASSERT_TRUE(writer.open(path));
    ASSERT_TRUE(writer.write(bytes + 1, 3));
    ASSERT_TRUE(writer.commit());
  }
  EXPECT_EQ(contents(), (std::vector<uint8_t>{5, 6, 7}));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  onlyTheFile();
}

TEST_F(FsUtils, ReadBinaryFile) {
  const std::string fifo = (root_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string empty = (root_ / "empty").string();
  std::ofstream(empty).flush();
  const std::string normal = (root_ / "normal").string();
  std::ofstream(normal, std::ios::binary) << "abc";
  const std::string missing = (root_ / "missing").string();
  const std::string directory = root_.string();

  const struct {
    std::string path;
    bool ok;
    std::vector<uint8_t> bytes;
    std::string error;
  } cases[] = {
      {missing, false, {}, "Failed to open file \"" + missing + "\": No such file or directory"},
      {directory, false, {}, "Failed to open file \"" + directory + "\": Is a directory"},
      {fifo, false, {}, "Failed to open file \"" + fifo + "\": Invalid argument"},
      {empty, true, {}, ""},
      {normal, true, {'a', 'b', 'c'}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<uint8_t> out{9};
    nq_test::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(readBinaryFile(c.path, out), c.ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    if (c.ok) {
      EXPECT_EQ(out, c.bytes);
      EXPECT_EQ(log.errors(), 0u);
    } else {
      EXPECT_EQ(out, std::vector<uint8_t>{9}) << "left as it was";
      EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{c.error});
    }
  }
}

TEST_F(FsUtils, CreateTempDirectoryGivesAnAbsolutePathForARelativeTmpdir) {
  const std::filesystem::path previous_cwd = std::filesystem::current_path();
  std::filesystem::create_directories(root_ / "work" / "tmp");
  std::filesystem::current_path(root_ / "work");
  ::setenv("TMPDIR", "tmp", 1);
  const std::filesystem::path directory = createTempDirectory("zft_", 8);
  std::filesystem::current_path(root_);
  EXPECT_TRUE(directory.is_absolute()) << directory;
  EXPECT_EQ(directory.parent_path(), root_ / "work" / "tmp");
  EXPECT_TRUE(std::filesystem::is_directory(directory));
  std::filesystem::current_path(previous_cwd);
}

TEST_F(FsUtils, CreateTempDirectoryLeavesASwappedInLinkTargetAlone) {
  // Between mkdir and setting the mode, another process replaces the new
  // directory by a link to a directory of the victim's.
  const std::filesystem::path target = root_ / "victim";
  std::filesystem::create_directory(target);
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  std::filesystem::create_directory(root_ / "tmp");
  ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  g_swap_for_link_to = target.string();
  EXPECT_THROW(createTempDirectory("zft_", 8), std::filesystem::filesystem_error);
  g_swap_for_link_to.clear();
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u) << "the link target changed";
}

TEST_F(FsUtils, CreateTempDirectoryModeIsNotNarrowedByTheUmask) {
  const mode_t previous = ::umask(0277);
  const std::filesystem::path directory = createTempDirectory("zft_", 8);
  ::umask(previous);
  struct stat info {};
  ASSERT_EQ(::lstat(directory.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(FsUtils, CreateTempDirectoryWithAFailingRandomSource) {
  nq_test::LogCapture log;
  std::filesystem::path directory;
  EXPECT_NO_THROW(directory = createTempDirectory("zft_", 8, []() -> uint32_t {
                    throw std::runtime_error("random_device: rdrand failed");
                  }));
  EXPECT_TRUE(directory.empty());
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"Failed to create a temp directory: no random source (random_device: rdrand failed)."});
  EXPECT_TRUE(std::filesystem::is_empty(root_));
}

TEST_F(FsUtils, ReadBinaryFileOfUnusualSizes) {
  // A sparse file larger than the memory there is: refused with the open-failure text.
  const std::string sparse = (root_ / "sparse").string();
  std::ofstream(sparse).flush();
  std::filesystem::resize_file(sparse, uint64_t{1} << 30);
  {
    std::vector<uint8_t> out{9};
    nq_test::LogCapture log;
    nq_test::AllocationFailure memory_runs_out(64 << 20);
    bool ok = true;
    EXPECT_NO_THROW(ok = readBinaryFile(sparse, out));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(memory_runs_out.happened());
    EXPECT_EQ(out, std::vector<uint8_t>{9});
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{"Failed to open file \"" + sparse + "\": Cannot allocate memory"});
  }

  // A kernel file that reports size 0 but has bytes is read to its end.
  std::vector<uint8_t> status;
  nq_test::LogCapture log;
  ASSERT_TRUE(readBinaryFile("/proc/self/status", status));
  EXPECT_EQ(log.errors(), 0u);
  const std::string text(status.begin(), status.end());
  EXPECT_TRUE(text.starts_with("Name:")) << text;
  EXPECT_NE(text.find("\nPid:"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
