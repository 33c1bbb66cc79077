#include "vcommon/fs_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string_view>

#include "nq_test/allocation_failure.h"
#include "nq_test/log_capture.h"
#include "nq_test/scoped_env.h"
#include "vcommon/file_set_manifest.h"

namespace {

// Set by a test that plays another process in a shared temporary directory:
// the next directory made is swapped for a symbolic link to this target.
std::string g_swap_for_link_to;

// Set by a test that plays a file system failing one rename: the renameat2
// call (any flags) or the rename call of this number, counted from 1 while
// this is set, fails with EIO; and whether the file system swaps names.
struct RenameFailure {
  int renameat2Call = 0;
  int renameCall = 0;
  bool swaps = true;
  int renameat2Calls = 0;
  int renameCalls = 0;
};
std::optional<RenameFailure> g_rename_failure;

// Set by a test that plays a system where files cannot be made without a
// name: /proc, through which they would be named, is not there.
bool g_no_proc = false;

}  // namespace

extern "C" int access(const char* path, int mode) noexcept {
  if (g_no_proc && std::string_view(path).starts_with("/proc")) {
    errno = ENOENT;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_faccessat, AT_FDCWD, path, mode));
}

// Every renameat2 and rename of this executable comes here first.
extern "C" int renameat2(int oldDirectory, const char* oldPath, int newDirectory, const char* newPath,
                         unsigned int flags) noexcept {
  if (g_rename_failure) {
    if (++g_rename_failure->renameat2Calls == g_rename_failure->renameat2Call) {
      errno = EIO;
      return -1;
    }
    if (!g_rename_failure->swaps && (flags & RENAME_EXCHANGE) != 0) {
      errno = EINVAL;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_renameat2, oldDirectory, oldPath, newDirectory, newPath, flags));
}

extern "C" int rename(const char* oldPath, const char* newPath) noexcept {
  if (g_rename_failure && ++g_rename_failure->renameCalls == g_rename_failure->renameCall) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, oldPath, AT_FDCWD, newPath, 0));
}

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

using vantorel::vcommon::BinaryFileSet;
using vantorel::vcommon::BinaryFileWriter;
using vantorel::vcommon::createTempDirectory;
using vantorel::vcommon::DirectoryFileSet;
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

// Two files written as one set over names that held a file or nothing: they
// take their places together or not at all. A commit whose second rename
// fails gives the first name back what it held, and a set given up before
// commit changes nothing; either way no other name is left in the directory.
// Only where the file system cannot swap names does the first keep the new
// file, with a line that says so.
TEST_F(FsUtils, BinaryFileSetReplacesItsFilesTogetherOrNotAtAll) {
  struct Case {
    const char* what;
    bool existed[2];
    RenameFailure failure;
    bool commit;
    // What each name holds afterwards: 'n' the new file, 'o' the old one, '-' nothing.
    const char* after;
    // The lines, "%0" and "%1" standing for the two paths.
    std::vector<std::string> lines;
  };
  const std::string eio = "Input/output error";
  const Case cases[] = {
      {"both replaced", {true, true}, {}, true, "nn", {}},
      {"one made, one replaced", {false, true}, {}, true, "nn", {}},
      {"both replaced without swapping", {true, true}, {.swaps = false}, true, "nn", {}},
      {"given up before commit", {true, false}, {}, false, "o-", {}},
      {"the second swap fails", {true, true}, {.renameat2Call = 2}, true, "oo",
       {"Failed to write file \"%1\": " + eio}},
      {"the second swap after a made file fails", {false, true}, {.renameat2Call = 3}, true, "-o",
       {"Failed to write file \"%1\": " + eio}},
      {"the second, made file fails", {true, false}, {.renameat2Call = 3}, true, "o-",
       {"Failed to write file \"%1\": " + eio}},
      {"the second rename fails without swapping", {true, true}, {.renameCall = 2, .swaps = false}, true, "no",
       {"Failed to write file \"%1\": " + eio,
        "Failed to put back file \"%0\": the file system cannot swap names; it holds the new file"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path directory = root_ / ("set" + std::to_string(n++));
    std::filesystem::create_directory(directory);
    const std::string paths[] = {(directory / "a.bin").string(), (directory / "b.bin").string()};
    for (int i = 0; i < 2; ++i) {
      if (c.existed[i]) std::ofstream(paths[i], std::ios::binary) << "old" << i;
    }
    nq_test::LogCapture log;
    {
      BinaryFileSet set;
      for (int i = 0; i < 2; ++i) {
        BinaryFileWriter* file = set.open(paths[i]);
        ASSERT_NE(file, nullptr);
        const std::string bytes = "new" + std::to_string(i);
        ASSERT_TRUE(file->write(bytes.data(), bytes.size()));
      }
      if (c.commit) {
        g_rename_failure = c.failure;
        const bool committed = set.commit();
        g_rename_failure.reset();
        EXPECT_EQ(committed, c.lines.empty());
      }
    }
    std::vector<std::string> lines;
    for (std::string line : c.lines) {
      for (int i = 0; i < 2; ++i) {
        const std::string mark = "%" + std::to_string(i);
        if (const size_t at = line.find(mark); at != std::string::npos) line.replace(at, mark.size(), paths[i]);
      }
      lines.push_back(line);
    }
    EXPECT_EQ(log.messages(spdlog::level::err), lines);
    for (int i = 0; i < 2; ++i) {
      if (c.after[i] == '-') {
        EXPECT_FALSE(std::filesystem::exists(paths[i])) << paths[i];
        continue;
      }
      std::vector<uint8_t> held;
      EXPECT_TRUE(readBinaryFile(paths[i], held));
      EXPECT_EQ(std::string(held.begin(), held.end()), (c.after[i] == 'n' ? "new" : "old") + std::to_string(i))
          << paths[i];
    }
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      EXPECT_TRUE(entry.path() == paths[0] || entry.path() == paths[1]) << "left behind: " << entry.path();
    }
  }
}

// Memory that runs out anywhere in a set's life, and stays out: no exception
// leaves it, and it commits whole or leaves the names as they were, with no
// temporary file.
TEST_F(FsUtils, BinaryFileSetUnderMemoryThatRunsOut) {
  const std::string paths[] = {(root_ / "a.bin").string(), (root_ / "b.bin").string()};
  const std::string bytes[] = {"new0", "new1"};
  bool reached = true, committed = false;
  for (size_t passed = 0; reached; ++passed) {
    SCOPED_TRACE(passed);
    std::ofstream(paths[0], std::ios::binary) << "old0";
    std::filesystem::remove(paths[1]);
    committed = false;
    {
      BinaryFileSet set;
      nq_test::AllocationWall wall(passed);
      const auto writeBoth = [&] {
        BinaryFileWriter* first = set.open(paths[0]);
        if (first == nullptr || !first->write(bytes[0].data(), bytes[0].size())) return false;
        BinaryFileWriter* second = set.open(paths[1]);
        return second != nullptr && second->write(bytes[1].data(), bytes[1].size()) && set.commit();
      };
      bool threw = false;
      try {
        committed = writeBoth();
      } catch (...) {
        threw = true;
      }
      reached = wall.reached();
      wall.lift();
      EXPECT_FALSE(threw);
    }
    std::vector<uint8_t> held;
    EXPECT_TRUE(readBinaryFile(paths[0], held));
    EXPECT_EQ(std::string(held.begin(), held.end()), committed ? "new0" : "old0");
    EXPECT_EQ(std::filesystem::exists(paths[1]), committed);
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
      EXPECT_TRUE(entry.path() == paths[0] || entry.path() == paths[1]) << "left behind: " << entry.path();
    }
  }
  EXPECT_TRUE(committed) << "past the last allocation";
}

// A set in a directory commits its manifest first: a rename that fails after
// it gives the manifest back too, so that the directory holds the earlier set
// and the manifest that lists it.
TEST_F(FsUtils, ADirectorySetWhoseRenameFailsLeavesTheEarlierSetAndManifest) {
  const auto writeSet = [&](const char* bytes) {
    DirectoryFileSet set;
    if (!set.begin(root_.string(), "set.manifest", [](std::string_view) { return true; })) return false;
    BinaryFileWriter* file = set.open("a.bin");
    return file != nullptr && file->write(bytes, std::strlen(bytes)) && set.commit();
  };
  ASSERT_TRUE(writeSet("old"));
  std::vector<uint8_t> manifest;
  ASSERT_TRUE(readBinaryFile((root_ / "set.manifest").string(), manifest));
  nq_test::LogCapture log;
  g_rename_failure = RenameFailure{.renameat2Call = 2};
  EXPECT_FALSE(writeSet("new"));
  g_rename_failure.reset();
  EXPECT_EQ(
      log.messages(spdlog::level::err),
      std::vector<std::string>{"Failed to write file \"" + (root_ / "a.bin").string() + "\": Input/output error"});
  std::vector<uint8_t> held;
  ASSERT_TRUE(readBinaryFile((root_ / "a.bin").string(), held));
  EXPECT_EQ(std::string(held.begin(), held.end()), "old");
  ASSERT_TRUE(readBinaryFile((root_ / "set.manifest").string(), held));
  EXPECT_EQ(held, manifest);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root_)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "set.manifest"}));
}

// Where files cannot be made without a name, a writer's temporary file has
// one while it is written: a writer killed then leaves it, and the next set
// in the directory removes it.
TEST_F(FsUtils, TemporaryFilesWithNamesOfAKilledWriterGoWithTheNextSet) {
  const auto names = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(root_)) found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  };
  const auto everything = [](std::string_view) { return true; };
  std::fflush(nullptr);
  const pid_t writer = ::fork();
  if (writer == 0) {
    g_no_proc = true;
    DirectoryFileSet set;
    if (!set.begin(root_.string(), "set.manifest", everything)) _exit(2);
    BinaryFileWriter* file = set.open("a.bin");
    if (file == nullptr || !file->write("new", 3)) _exit(2);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  const std::vector<std::string> left = names();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(std::regex_match(left[0], std::regex("a\\.bin\\.[0-9A-Za-z]{8}\\.tmp"))) << left[0];
  EXPECT_TRUE(std::regex_match(left[1], std::regex("set\\.manifest\\.[0-9A-Za-z]{8}\\.tmp"))) << left[1];
  DirectoryFileSet set;
  ASSERT_TRUE(set.begin(root_.string(), "set.manifest", everything));
  BinaryFileWriter* file = set.open("a.bin");
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->write("next", 4));
  ASSERT_TRUE(set.commit());
  EXPECT_EQ(names(), (std::vector<std::string>{"a.bin", "set.manifest"}));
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
