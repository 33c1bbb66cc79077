#include "vcommon/file_set_manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "checksum64_portable.h"
#include "nq_test/allocation_failure.h"
#include "nq_test/directory_listing.h"
#include "nq_test/log_capture.h"
#include "vcommon/checksum64.h"
#include "vcommon/log.h"

namespace {

namespace fs = std::filesystem;
using vantorel::vcommon::BinaryFileWriter;
using vantorel::vcommon::Checksum64;
using vantorel::vcommon::DirectoryFileSet;
using vantorel::vcommon::FileSetManifest;
using vantorel::vcommon::ManifestEntry;

constexpr char kManifest[] = "set.manifest";

bool ours(std::string_view name) { return name.ends_with(".bin"); }

std::string contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Values pinned: manifests on disks carry them, so they never change; the
// same whatever the pieces; and a change of any one bit, or of the length,
// changes the checksum.
TEST(Checksum64, StableWhateverThePiecesAndMovedByEveryBit) {
  std::vector<uint8_t> pattern(3000);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + i / 251);
  const std::pair<size_t, uint64_t> pinned[] = {
      {0, 0xcedb01b1e72fbe3b}, {64, 0x3aaecfb1825a6532}, {1000, 0x5a30c9ee57510124}, {3000, 0x82961c4e455d4f49}};
  for (const auto& [size, value] : pinned) EXPECT_EQ(Checksum64::of(pattern.data(), size), value) << size;
  EXPECT_EQ(Checksum64::of("abc", 3), 0xcf9f54388f8cafe9u);

  std::mt19937 random(7);
  for (int round = 0; round < 100; ++round) {
    const size_t size = random() % pattern.size();
    Checksum64 pieces;
    for (size_t done = 0; done < size;) {
      const size_t n = std::min<size_t>(random() % 150, size - done);
      pieces.update(pattern.data() + done, n);
      done += n;
    }
    EXPECT_EQ(pieces.digest(), Checksum64::of(pattern.data(), size)) << size;
  }

  // The portable path gives what the SSE2 one gives, pieces of every length
  // around a step and a mix included.
  for (const auto& [size, value] : pinned) EXPECT_EQ(checksum64_portable_test::of(pattern.data(), size), value) << size;
  for (size_t size = 0; size <= 2100; size += size < 130 ? 1 : 97) {
    EXPECT_EQ(checksum64_portable_test::of(pattern.data(), size), Checksum64::of(pattern.data(), size)) << size;
  }

  // Around the ends of a step (64 bytes) and of a mix of the lanes (1 KiB).
  for (const size_t size : {1, 63, 64, 65, 1023, 1024, 1025, 2100}) {
    const std::vector<uint8_t> zeros(size + 1, 0);
    const uint64_t whole = Checksum64::of(zeros.data(), size);
    EXPECT_NE(whole, Checksum64::of(zeros.data(), size + 1)) << size;
    std::vector<uint8_t> changed(zeros.begin(), zeros.end() - 1);
    for (size_t bit = 0; bit < 8 * size; bit += 1 + bit / 64) {
      changed[bit / 8] ^= static_cast<uint8_t>(1 << bit % 8);
      EXPECT_NE(Checksum64::of(changed.data(), size), whole) << size << " bit " << bit;
      changed[bit / 8] ^= static_cast<uint8_t>(1 << bit % 8);
    }
  }
}

// A manifest reads back as written; one damaged anywhere is refused with
// what is wrong.
TEST(FileSetManifest, ReadsWhatItWritesAndRefusesDamage) {
  const std::vector<ManifestEntry> entries = {{"a.bin", 4096, 0x0123456789abcdef}, {"b.bin", 0, 0xfedcba9876543210}};
  const std::string text = FileSetManifest::format(entries);
  std::vector<ManifestEntry> back;
  std::string reason;
  ASSERT_TRUE(FileSetManifest::parse(text, back, reason)) << reason;
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].name, "a.bin");
  EXPECT_EQ(back[0].size, 4096u);
  EXPECT_EQ(back[0].checksum, 0x0123456789abcdefu);
  EXPECT_EQ(back[1].name, "b.bin");
  EXPECT_EQ(text.substr(0, text.find("end ")),
            "nqruntime file set 1\na.bin 4096 0123456789abcdef\nb.bin 0 fedcba9876543210\n");

  // Lines with a true end line of their own, or `text` with one change.
  const auto sealed = [](const std::string& lines) {
    const std::string body = "nqruntime file set 1\n" + lines;
    char end[32];
    std::snprintf(end, sizeof(end), "end %016llx\n",
                  static_cast<unsigned long long>(Checksum64::of(body.data(), body.size())));
    return body + end;
  };
  const auto changed = [&](const std::string& from, const std::string& to) {
    std::string damaged = text;
    damaged.replace(damaged.find(from), from.size(), to);
    return damaged;
  };
  const struct {
    const char* what;
    std::string text;
    std::string reason;
  } damaged[] = {
      {"empty", "", "no manifest of a file set, or of another version"},
      {"another version", changed("set 1", "set 2"), "no manifest of a file set, or of another version"},
      {"a changed size", changed("4096", "4097"), "its checksum does not match its lines"},
      {"cut short", text.substr(0, text.size() - 1), "no end line"},
      {"cut before the end line", text.substr(0, text.find("end ")), "no end line"},
      {"bytes after the end line", text + "x", "line 4 is no end line"},
      {"an end line of 15 digits", sealed("").substr(0, 36) + "\n", "line 2 is no end line"},
      {"a missing field", sealed("a.bin 12\n"), "line 2 is no entry"},
      {"a field too many", sealed("a.bin 12 0123456789abcdef x\n"), "line 2 is no entry"},
      {"upper-case digits", sealed("a.bin 12 0123456789ABCDEF\n"), "line 2 is no entry"},
      {"a signed size", sealed("a.bin +12 0123456789abcdef\n"), "line 2 is no entry"},
      {"a size past 64 bits", sealed("a.bin 18446744073709551616 0123456789abcdef\n"), "line 2 is no entry"},
      {"a path", sealed("x/a.bin 12 0123456789abcdef\n"), "line 2 is no entry"},
      {"the parent", sealed(".. 12 0123456789abcdef\n"), "line 2 is no entry"},
      {"a name twice", sealed("a.bin 12 0123456789abcdef\nb.bin 1 0123456789abcdef\na.bin 12 0123456789abcdef\n"),
       "it lists a.bin twice"},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.what);
    back = {{"left", 1, 1}};
    EXPECT_FALSE(FileSetManifest::parse(c.text, back, reason));
    EXPECT_EQ(reason, c.reason);
  }
  EXPECT_TRUE(FileSetManifest::parse(sealed("a.bin 18446744073709551615 0123456789abcdef\n"), back, reason));
}

class DirectorySet : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "file_set_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Writes the files, name and bytes, as one set into `directory`.
  static bool writeSet(const fs::path& directory, const std::vector<std::pair<std::string, std::string>>& files) {
    DirectoryFileSet set;
    if (!set.begin(directory.string(), kManifest, ours)) return false;
    for (const auto& [name, bytes] : files) {
      BinaryFileWriter* file = set.open(name);
      if (file == nullptr || !file->write(bytes.data(), bytes.size())) return false;
    }
    return set.commit();
  }

  static std::optional<std::vector<ManifestEntry>> manifestOf(const fs::path& directory) {
    FileSetManifest manifest;
    std::string reason;
    if (manifest.read((directory / kManifest).string(), reason) != FileSetManifest::State::Read) return std::nullopt;
    return manifest.entries();
  }

  fs::path root_;
};

bool listed(const std::vector<ManifestEntry>& entries, const std::string& name, const std::string& bytes) {
  return std::any_of(entries.begin(), entries.end(), [&](const ManifestEntry& e) {
    return e.name == name && e.size == bytes.size() && e.checksum == Checksum64::of(bytes.data(), bytes.size());
  });
}

// The manifest lists every file of the set and keeps listing the files of
// other sets in the directory, those it replaces no more.
TEST_F(DirectorySet, ListsItsFilesAndThoseOfOtherSets) {
  ASSERT_TRUE(writeSet(root_, {{"a.bin", "first a"}, {"other.bin", "other"}}));
  ASSERT_TRUE(writeSet(root_, {{"a.bin", "second a"}, {"b.bin", ""}}));
  EXPECT_EQ(nq_test::directoryListing(root_), (std::vector<std::string>{"a.bin", "b.bin", "other.bin", kManifest}));
  const std::optional<std::vector<ManifestEntry>> entries = manifestOf(root_);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 3u);
  EXPECT_TRUE(listed(*entries, "a.bin", "second a"));
  EXPECT_TRUE(listed(*entries, "b.bin", ""));
  EXPECT_TRUE(listed(*entries, "other.bin", "other"));
  EXPECT_EQ(contents(root_ / "a.bin"), "second a");

  // A name that is no file of the directory, or the manifest's, is refused.
  DirectoryFileSet set;
  ASSERT_TRUE(set.begin(root_.string(), kManifest, ours));
  nq_test::LogCapture log;
  for (const char* name : {"", "..", "x/a.bin", "a b.bin", kManifest}) EXPECT_EQ(set.open(name), nullptr) << name;
  ASSERT_NE(set.open("c.bin"), nullptr);
  EXPECT_EQ(set.open("c.bin"), nullptr);
  EXPECT_EQ(log.errors(), 6u);
}

// Temporary files that match a set's names, and only those, are removed: a
// writer that died left them, since no live one writes there now.
TEST_F(DirectorySet, RemovesTheTemporaryFilesOfDeadWriters) {
  const std::vector<std::string> dead = {"a.bin.AbCd1234.tmp", "x.bin.00000000.tmp", "set.manifest.zzzzZZZZ.tmp"};
  const std::vector<std::string> kept = {"notes.AbCd1234.tmp",  "a.bin.tmp",          "a.bin.AbCd123.tmp",
                                         "a.bin.AbCd1234.tmpx", "a.bin.AbCd-234.tmp", "a.bin_AbCd1234.tmp"};
  for (const std::string& name : dead) std::ofstream(root_ / name) << "left";
  for (const std::string& name : kept) std::ofstream(root_ / name) << "kept";
  ASSERT_TRUE(writeSet(root_, {{"a.bin", "a"}}));
  std::vector<std::string> expected = kept;
  expected.push_back("a.bin");
  expected.push_back(kManifest);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(nq_test::directoryListing(root_), expected);
}

// A second set in the same directory waits for the first.
TEST_F(DirectorySet, OneSetAtATimeInADirectory) {
  DirectoryFileSet first;
  ASSERT_TRUE(first.begin(root_.string(), kManifest, ours));
  BinaryFileWriter* a = first.open("a.bin");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->write("first", 5));
  std::atomic<bool> begun{false};
  std::thread second([&] {
    DirectoryFileSet set;
    ASSERT_TRUE(set.begin(root_.string(), kManifest, ours));
    begun = true;
    BinaryFileWriter* file = set.open("a.bin");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->write("second", 6));
    EXPECT_TRUE(set.commit());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(begun);
  EXPECT_TRUE(first.commit());
  second.join();
  EXPECT_EQ(contents(root_ / "a.bin"), "second");
  const std::optional<std::vector<ManifestEntry>> entries = manifestOf(root_);
  ASSERT_TRUE(entries.has_value());
  EXPECT_TRUE(listed(*entries, "a.bin", "second"));
}

// A child forked while the lock is held does not keep it: once the writer
// is killed, the next set begins while the child lives on.
TEST_F(DirectorySet, AForkedChildDoesNotKeepTheLock) {
  int release[2], alive[2];
  ASSERT_EQ(::pipe(release), 0);
  ASSERT_EQ(::pipe(alive), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    DirectoryFileSet set;
    if (!set.begin(root_.string(), kManifest, ours) || set.open("a.bin") == nullptr) ::_exit(2);
    if (::fork() == 0) {
      // Past the fork, then alive until the test lets it go.
      ::close(release[1]);
      if (::write(alive[1], "!", 1) != 1) ::_exit(2);
      char c;
      while (::read(release[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::kill(::getpid(), SIGKILL);
  }
  ::close(release[0]);
  ::close(alive[1]);
  char c = 0;
  ASSERT_EQ(::read(alive[0], &c, 1), 1);
  ::close(alive[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the child holds the lock";
  ::close(fd);
  ::close(release[1]);
  EXPECT_EQ(nq_test::directoryListing(root_), std::vector<std::string>{}) << "a file without a name left one";
}

// Memory that runs out anywhere in a set's life, and stays out: no exception
// leaves it, and it commits whole, manifest and all, or leaves the directory
// as it was.
TEST_F(DirectorySet, UnderMemoryThatRunsOut) {
  ASSERT_TRUE(writeSet(root_, {{"a.bin", "old a"}}));
  const std::string manifestBefore = contents(root_ / kManifest);
  // Made before the wall: the test's own allocations are not the set's, nor
  // is the making of the logger on the process's first line.
  vantorel::vcommon::defaultLogger();
  const std::string directory = root_.string();
  const std::string names[] = {"a.bin", "b.bin"};
  const std::string bytes[] = {"new a", "new b"};
  const auto newSet = [&] {
    DirectoryFileSet set;
    if (!set.begin(directory, kManifest, ours)) return false;
    for (int i = 0; i < 2; ++i) {
      BinaryFileWriter* file = set.open(names[i]);
      if (file == nullptr || !file->write(bytes[i].data(), bytes[i].size())) return false;
    }
    return set.commit();
  };
  bool reached = true, committed = false;
  for (size_t passed = 0; reached; ++passed) {
    SCOPED_TRACE(passed);
    committed = false;
    {
      nq_test::AllocationWall wall(passed);
      bool threw = false;
      try {
        committed = newSet();
      } catch (...) {
        threw = true;
      }
      reached = wall.reached();
      wall.lift();
      EXPECT_FALSE(threw);
    }
    if (committed) {
      EXPECT_EQ(nq_test::directoryListing(root_), (std::vector<std::string>{"a.bin", "b.bin", kManifest}));
      EXPECT_EQ(contents(root_ / "a.bin"), "new a");
      const std::optional<std::vector<ManifestEntry>> entries = manifestOf(root_);
      ASSERT_TRUE(entries.has_value());
      EXPECT_TRUE(listed(*entries, "b.bin", "new b"));
      break;
    }
    EXPECT_EQ(nq_test::directoryListing(root_), (std::vector<std::string>{"a.bin", kManifest}));
    EXPECT_EQ(contents(root_ / "a.bin"), "old a");
    EXPECT_EQ(contents(root_ / kManifest), manifestBefore);
  }
  EXPECT_TRUE(committed) << "past the last allocation";
}

}  // namespace
