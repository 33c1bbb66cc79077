// KV caches on the card: copies in every form, files in directories and
// their faults, the reset, and the tail edits that run on the NPU.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "kv_cache_fixture.h"
#include "model/cache_record.h"
#include "nq_test/allocation_failure.h"
#include "nq_test/directory_listing.h"
#include "nq_test/log_capture.h"
#include "vcommon/checksum64.h"
#include "vcommon/file_set_manifest.h"
#include "vcommon/log.h"

namespace kv_test {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> fileBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> unsignedBytes(const std::vector<int8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

fs::path cacheFile(const fs::path& directory, const char* name) {
  return directory / ("cache_" + makeLayerHash(name) + ".bin");
}

using CacheCardTest = KvCacheTest;

// Every copy form, on absolute and on core-relative designations: what lies
// at the slot's address comes out, and what goes in lands there.
TEST_F(CacheCardTest, EveryFormCopiesTheSlotAtItsAddress) {
  for (const bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative" : "absolute");
    writer::ModelSpec model = spec();
    if (relative) {
      for (zft::CacheDesignation& cache : model.bundles[0].cache_designations) {
        for (zft::CacheBatch& batch : cache.batches) {
          batch.placements[0].flag = 0;
          batch.placements[0].address -= 0x800000000;
        }
      }
    }
    std::unique_ptr<Model> m = launched(model);
    ASSERT_NE(m, nullptr);
    nq_test::LogCapture log;
    for (const int id : {0, 1}) {
      const std::vector<std::vector<uint8_t>> slots = fillSlots(static_cast<uint8_t>(id + 1));
      const std::vector<uint8_t>& main = slots[id];
      const std::vector<uint8_t>& tail = slots[2 + id];
      StatusCode status = StatusCode::InternalError;
      std::vector<std::vector<int8_t>> all = m->dumpCacheMemory(id, status);
      ASSERT_EQ(status, StatusCode::OK);
      ASSERT_EQ(all.size(), 2u);
      EXPECT_EQ(unsignedBytes(all[0]), main);
      EXPECT_EQ(unsignedBytes(all[1]), tail);
      EXPECT_EQ(unsignedBytes(m->dumpCacheMemoryByName("kv_tail", status, id)), tail);
      EXPECT_EQ(unsignedBytes(m->dumpCacheMemoryByLayerHash(makeLayerHash("kv_main"), status, id)), main);
      std::vector<int8_t> buffer(kTailSize);
      EXPECT_EQ(m->dumpCacheMemoryByName(buffer, "kv_tail", id), StatusCode::OK);
      EXPECT_EQ(unsignedBytes(buffer), tail);

      const std::vector<uint8_t> newMain = pattern(kMainSize, 77), newTail = pattern(kTailSize, 78);
      EXPECT_EQ(m->loadCacheMemory({signedBytes(newMain), signedBytes(newTail)}, id), StatusCode::OK);
      EXPECT_EQ(peek(kSlots[id].address, kMainSize), newMain);
      EXPECT_EQ(peek(kSlots[2 + id].address, kTailSize), newTail);
      EXPECT_EQ(m->loadCacheMemoryByName(signedBytes(main), "kv_main", id), StatusCode::OK);
      EXPECT_EQ(m->loadCacheMemoryByLayerHash(signedBytes(tail), makeLayerHash("kv_tail"), id), StatusCode::OK);
      EXPECT_EQ(peek(kSlots[id].address, kMainSize), main);
      EXPECT_EQ(peek(kSlots[2 + id].address, kTailSize), tail);
      // The other slot is never touched.
      EXPECT_EQ(peek(kSlots[1 - id].address, kMainSize), slots[1 - id]);
    }
    EXPECT_EQ(log.errors(), 0u);
  }
}

// Files named "cache_" + 16 hex digits + ".bin" of the cache's size, and
// the manifest that lists them; a trailing "/" adds no separator; loading
// them back restores the slot, also after a relaunch.
TEST_F(CacheCardTest, DirectoriesRoundTripEveryCache) {
  std::unique_ptr<Model> m = launched(spec());
  ASSERT_NE(m, nullptr);
  const std::vector<std::vector<uint8_t>> slots = fillSlots(3);
  const fs::path directory = dir_ / "caches";
  ASSERT_EQ(m->dumpCacheMemory((directory.string() + "/"), 1), StatusCode::OK);
  const std::vector<std::string> names = nq_test::directoryListing(directory);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("cache_[0-9a-f]{16}\\.bin")));
  EXPECT_TRUE(std::regex_match(names[1], std::regex("cache_[0-9a-f]{16}\\.bin")));
  EXPECT_EQ(names[2], "cache_manifest.txt");
  EXPECT_EQ(fileBytes(cacheFile(directory, "kv_main")), slots[1]);
  EXPECT_EQ(fileBytes(cacheFile(directory, "kv_tail")), slots[3]);
  const auto listed = [&](const char* cache, const std::vector<uint8_t>& bytes) {
    return "cache_" + makeLayerHash(cache) + ".bin " + std::to_string(bytes.size()) + " " +
           fmt::format("{:016x}", vcommon::Checksum64::of(bytes.data(), bytes.size())) + "\n";
  };
  const std::vector<uint8_t> manifest = fileBytes(directory / "cache_manifest.txt");
  const std::string text(manifest.begin(), manifest.end());
  EXPECT_TRUE(text.starts_with("nqruntime file set 1\n" + listed("kv_main", slots[1]) + listed("kv_tail", slots[3])))
      << text;

  ASSERT_EQ(m->dispose(), StatusCode::OK);
  ASSERT_EQ(m->launch(*accelerator_), StatusCode::OK);
  fillSlots(4);
  ASSERT_EQ(m->loadCacheMemory(directory.string(), 0), StatusCode::OK);
  EXPECT_EQ(peek(kMain0, kMainSize), slots[1]);
  EXPECT_EQ(peek(kTail0, kTailSize), slots[3]);
}

// A cache of several host pieces and a part: files and the card agree byte for byte.
TEST_F(CacheCardTest, ALargeCacheRoundTripsThroughItsFile) {
  writer::KvCacheOptions options;
  options.mainCacheBytes = (uint64_t{3} << 20) + 5;
  std::unique_ptr<Model> m = launched(writer::kvCacheModel(0x70000, options));
  ASSERT_NE(m, nullptr);
  const uint64_t address = impl(*m).mCacheInfos[0].batches[0].placements[0].address;
  const std::vector<uint8_t> bytes = pattern(options.mainCacheBytes, 9);
  poke(address, bytes);
  const fs::path directory = dir_ / "large";
  ASSERT_EQ(m->dumpCacheMemory(directory.string(), 0), StatusCode::OK);
  EXPECT_EQ(fileBytes(cacheFile(directory, "kv_main")), bytes);
  poke(address, std::vector<uint8_t>(bytes.size(), 0));
  ASSERT_EQ(m->loadCacheMemory(directory.string(), 0), StatusCode::OK);
  EXPECT_EQ(peek(address, bytes.size()), bytes);
}

TEST_F(CacheCardTest, ResetZeroesOnlyTheFixedTailSlot) {
  std::unique_ptr<Model> m = launched(spec());
  ASSERT_NE(m, nullptr);
  const std::vector<std::vector<uint8_t>> slots = fillSlots(5);
  ASSERT_EQ(m->resetFixedTailCacheMemory(1), StatusCode::OK);
  EXPECT_EQ(peek(kMain0, kMainSize), slots[0]);
  EXPECT_EQ(peek(kMain1, kMainSize), slots[1]);
  EXPECT_EQ(peek(kTail0, kTailSize), slots[2]);
  EXPECT_EQ(peek(kTail1, kTailSize), std::vector<uint8_t>(kTailSize, 0));
}

// Caches of one name share one file: both directory forms refuse the model
// before touching a file or the card.
TEST_F(CacheCardTest, CachesThatShareAFileAreRefusedByTheDirectoryForms) {
  writer::ModelSpec model = spec();
  model.bundles[0].cache_designations[1].name = "kv_main";
  std::unique_ptr<Model> m = launched(model);
  ASSERT_NE(m, nullptr);
  const fs::path directory = dir_ / "shared";
  const std::string line = "caches 0 and 1 share the file cache_" + makeLayerHash("kv_main") + ".bin; use the list form";
  {
    nq_test::LogCapture log;
    EXPECT_EQ(m->dumpCacheMemory(directory.string(), 0), StatusCode::Model_NotSupported);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"Failed to dump cache memory - " + line});
    EXPECT_FALSE(fs::exists(directory));
  }
  fs::create_directory(directory);
  std::ofstream(cacheFile(directory, "kv_main"), std::ios::binary) << std::string(kMainSize, 'x');
  const std::vector<uint8_t> before = cacheBytes();
  nq_test::LogCapture log;
  EXPECT_EQ(m->loadCacheMemory(directory.string(), 0), StatusCode::Model_NotSupported);
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"Failed to load cache memory - " + line});
  EXPECT_EQ(cacheBytes(), before);
}

TEST_F(CacheCardTest, DumpDirectoryFaults) {
  std::unique_ptr<Model> m = launched(spec());
  ASSERT_NE(m, nullptr);
  fillSlots(6);
  // A directory where the second file should go: the first file is not
  // left either, since a dump's files go in together or not at all.
  const fs::path directory = dir_ / "blocked";
  fs::create_directories(cacheFile(directory, "kv_tail"));
  {
    nq_test::LogCapture log;
    EXPECT_EQ(m->dumpCacheMemory(directory.string(), 0), StatusCode::Model_FailedToOpenCacheFile);
    ASSERT_EQ(log.errors(), 1u);
    EXPECT_TRUE(log.contains("Failed to open file \"" + cacheFile(directory, "kv_tail").string() + "\""));
  }
  std::vector<fs::path> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{cacheFile(directory, "kv_tail")});
  // The directory cannot be made: the file system's exception leaves.
  EXPECT_THROW(m->dumpCacheMemory((dir_ / "missing" / "child").string(), 0), fs::filesystem_error);
  std::ofstream(dir_ / "plain") << "x";
  EXPECT_THROW(m->dumpCacheMemory((dir_ / "plain").string(), 0), fs::filesystem_error);
}

// A dump file's name that holds something other than a regular file is
// refused with one line: a link is not followed (its target, or the file it
// would create, stays as it was) and a FIFO is not waited on. The file before
// it is not left either; a regular file of that name is replaced whole.
TEST_F(CacheCardTest, DumpFileNamesThatAreNoRegularFiles) {
  std::unique_ptr<Model> m = launched(spec());
  ASSERT_NE(m, nullptr);
  const std::vector<std::vector<uint8_t>> slots = fillSlots(9);
  const fs::path target = dir_ / "target";
  const fs::path nothing = dir_ / "nothing";
  const std::string refused = "Too many levels of symbolic links";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> place;  // at the tail cache's file name
    StatusCode status;
    std::string reason;  // of the open-failure line
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, StatusCode::OK, ""},
      {"a longer regular file",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary) << std::string(3 * kTailSize, 'x'); },
       StatusCode::OK, ""},
      {"a link to a regular file", [&](const fs::path& p) { fs::create_symlink(target, p); },
       StatusCode::Model_FailedToOpenCacheFile, refused},
      {"a link to nothing", [&](const fs::path& p) { fs::create_symlink(nothing, p); },
       StatusCode::Model_FailedToOpenCacheFile, refused},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       StatusCode::Model_FailedToOpenCacheFile, "No such device or address"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path directory = dir_ / ("dump" + std::to_string(n++));
    fs::create_directory(directory);
    const fs::path tail = cacheFile(directory, "kv_tail");
    c.place(tail);
    std::ofstream(target, std::ios::binary) << "target";
    // A dump that waits on the FIFO is let go after two seconds, so that it fails instead of hanging.
    std::atomic<bool> returned{false};
    std::thread reader([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!returned && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (returned || fs::symlink_status(tail).type() != fs::file_type::fifo) return;
      const int fd = ::open(tail.c_str(), O_RDONLY | O_NONBLOCK);
      char drain[4096];
      while (!returned) {
        if (fd >= 0 && ::read(fd, drain, sizeof(drain)) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (fd >= 0) ::close(fd);
    });
    nq_test::LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    const StatusCode status = m->dumpCacheMemory(directory.string(), 1);
    const auto took = std::chrono::steady_clock::now() - started;
    returned = true;
    reader.join();
    EXPECT_EQ(status, c.status);
    EXPECT_LT(took, std::chrono::seconds(1));
    if (c.status == StatusCode::OK) {
      EXPECT_EQ(log.errors(), 0u);
      EXPECT_EQ(fileBytes(cacheFile(directory, "kv_main")), slots[1]);
      EXPECT_EQ(fileBytes(tail), slots[3]);
    } else {
      EXPECT_FALSE(fs::exists(cacheFile(directory, "kv_main")));
      EXPECT_EQ(log.messages(spdlog::level::err),
                std::vector<std::string>{"Failed to open file \"" + tail.string() + "\": " + c.reason});
    }
    EXPECT_EQ(fileBytes(target), std::vector<uint8_t>({'t', 'a', 'r', 'g', 'e', 't'}));
    EXPECT_FALSE(fs::exists(nothing));
  }
}

// A dump onto a full file system, in a child of its own (a death test that
// runs this test again up to it): the limits it sets and the mounts it makes
// go with it.
class FullDiskTest : public KvCacheTest {
 protected:
  struct Case {
    const char* name;
    uint64_t mainBytes;
    // Whether a whole dump lies in the directory first.
    bool dumpedBefore;
    // What fills the file system then; false when it cannot.
    std::function<bool(const fs::path&)> fill;
    // And what makes it usable again.
    std::function<void()> restore;
    std::string reason;
    // The cache whose file fails: 0 for the first, 1 for the second.
    int failing;
  };

  // A dump onto the file system `fill` makes full: the one line saying that
  // writing the failing file failed and why; every file as it was before,
  // also one written whole before the failure; no partial or temporary file;
  // and a load from the directory that restores the earlier dump, or is
  // refused when there was none. What is wrong, one line each.
  std::string dumpOntoAFullDisk(const fs::path& directory, const Case& c) {
    std::string wrong;
    const auto check = [&](bool ok, const std::string& what) {
      if (!ok) wrong += what + "\n";
    };
    writer::KvCacheOptions options;
    options.mainCacheBytes = c.mainBytes;
    std::unique_ptr<Model> m = launched(writer::kvCacheModel(0x70000, options));
    if (m == nullptr) return "no model";
    std::vector<uint64_t> addresses, sizes;
    for (const CacheRecord& record : impl(*m).mCacheInfos) {
      addresses.push_back(record.batches[0].placements[0].address);
      sizes.push_back(record.size);
    }
    const fs::path files[] = {cacheFile(directory, "kv_main"), cacheFile(directory, "kv_tail"),
                              directory / "cache_manifest.txt"};
    std::optional<std::vector<uint8_t>> expected[3];
    if (c.dumpedBefore) {
      for (size_t i = 0; i < 2; ++i) poke(addresses[i], pattern(sizes[i], static_cast<uint8_t>(i + 1)));
      check(m->dumpCacheMemory(directory.string(), 0) == StatusCode::OK, "the first dump failed");
      for (size_t i = 0; i < 3; ++i) expected[i] = fileBytes(files[i]);
    }
    for (size_t i = 0; i < 2; ++i) poke(addresses[i], pattern(sizes[i], static_cast<uint8_t>(i + 11)));
    if (!c.fill(directory)) return "the file system could not be filled";
    nq_test::LogCapture log;
    const StatusCode status = m->dumpCacheMemory(directory.string(), 0);
    const std::vector<std::string> lines = log.messages(spdlog::level::err);
    c.restore();
    check(status == StatusCode::Model_FailedToOpenCacheFile, "status " + statusCodeToString(status));
    const fs::path failed = files[c.failing];
    const std::string line = "Failed to write file \"" + failed.string() + "\": " + c.reason;
    check(lines == std::vector<std::string>{line},
          "lines: " + (lines.empty() ? std::string("none") : lines.front()) + " (" + std::to_string(lines.size()) +
              ")");
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
      const std::string name = entry.path().filename().string();
      check(std::find(std::begin(files), std::end(files), entry.path()) != std::end(files) || name == "filler",
            "left behind: " + name);
    }
    for (size_t i = 0; i < 3; ++i) {
      const std::string what = files[i].filename().string();
      if (expected[i]) {
        check(fileBytes(files[i]) == *expected[i], what + " is not the whole file it should be");
      } else {
        check(!fs::exists(files[i]), what + " is there");
      }
    }
    for (size_t i = 0; i < 2; ++i) poke(addresses[i], std::vector<uint8_t>(sizes[i], 0));
    const StatusCode loaded = m->loadCacheMemory(directory.string(), 0);
    if (expected[0] && expected[1]) {
      check(loaded == StatusCode::OK, "the load failed");
      check(peek(addresses[0], sizes[0]) == *expected[0] && peek(addresses[1], sizes[1]) == *expected[1],
            "the load did not restore the files");
    } else {
      check(loaded == StatusCode::Model_FailedToOpenCacheFile, "the load gave " + statusCodeToString(loaded));
    }
    return wrong;
  }

  // Runs the case in a child; `prepare` readies the directory there first.
  void runInChild(const Case& c, const std::function<bool(const fs::path&)>& prepare) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [&] {
      const fs::path directory = dir_ / "caches";
      fs::create_directory(directory);
      const std::string wrong = prepare(directory) ? dumpOntoAFullDisk(directory, c) : "no file system to fill";
      std::fprintf(stderr, "%s", wrong.c_str());
      std::fflush(stderr);
      ::umount2(directory.c_str(), MNT_DETACH);
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
      std::_Exit(wrong.empty() ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
  }
};

// Files larger than the process may write: the dump's writes fail as on a
// full disk (SIGXFSZ ignored, as a program that handles the failure does),
// in the first file or, past a small first one, in the second, which leaves
// the first one's old file as it was too.
TEST_F(FullDiskTest, ADumpPastTheFileSizeLimitLeavesTheOldDump) {
  const auto limitTo = [](rlim_t bytes) {
    return [bytes](const fs::path&) {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{};
      if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
      limit.rlim_cur = bytes;
      return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    };
  };
  const auto unlimited = [] {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  };
  const Case cases[] = {
      {"the first file", 4096, true, limitTo(1024), unlimited, "File too large", 0},
      {"the second file", 512, true, limitTo(768), unlimited, "File too large", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runInChild(c, [](const fs::path&) { return true; });
  }
}

// The directory is a small tmpfs that a filler file makes full, mounted in a
// mount namespace of the child's own. Mounting takes a privilege.
bool mountSmallTmpfs(const fs::path& directory) {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=64k") == 0;
}

// With no dump before, the directory is left empty (a file begun there would
// be refused by a later load). With one before, the new files find no room
// beside the old ones, which stay; so do both when only the first new file
// finds room.
TEST_F(FullDiskTest, ADumpOntoAFullTmpfsLeavesWhatWasThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path probe = dir_ / "probe";
  fs::create_directory(probe);
  const pid_t child = ::fork();
  if (child == 0) _exit(mountSmallTmpfs(probe) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "mounting a tmpfs is refused here";
  // Fills the file system, then gives back `room` pages.
  const auto fillLeaving = [](off_t room) {
    return [room](const fs::path& directory) {
      const int fd = ::open((directory / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return false;
      const std::vector<char> page(4096, 'f');
      off_t size = 0;
      ssize_t n = 0;
      while ((n = ::write(fd, page.data(), page.size())) > 0) size += n;
      const bool full = n < 0 && errno == ENOSPC && size >= room * 4096 && ::ftruncate(fd, size - room * 4096) == 0;
      ::close(fd);
      return full;
    };
  };
  // The first cache takes one page, the second one more.
  const Case cases[] = {
      {"no dump before", 4096, false, fillLeaving(0), [] {}, "No space left on device", 0},
      {"a dump before", 4096, true, fillLeaving(0), [] {}, "No space left on device", 0},
      {"room for the first file", 4096, true, fillLeaving(1), [] {}, "No space left on device", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runInChild(c, mountSmallTmpfs);
  }
}

TEST_F(CacheCardTest, LoadDirectoryFaults) {
  std::unique_ptr<Model> m = launched(spec());
  ASSERT_NE(m, nullptr);
  const fs::path good = dir_ / "good";
  fillSlots(7);
  ASSERT_EQ(m->dumpCacheMemory(good.string(), 0), StatusCode::OK);
  std::ofstream(dir_ / "plain") << "x";
  fs::create_directory_symlink(good, dir_ / "link");

  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;  // applied to a copy of the good directory
    StatusCode status;
    bool mainLoaded;
  };
  const auto tail = [](const fs::path& d) { return cacheFile(d, "kv_tail"); };
  const Case cases[] = {
      {"missing tail file", [&](const fs::path& d) { fs::remove(tail(d)); }, StatusCode::Model_FailedToOpenCacheFile,
       true},
      {"tail file a FIFO",
       [&](const fs::path& d) {
         fs::remove(tail(d));
         ASSERT_EQ(::mkfifo(tail(d).c_str(), 0600), 0);
       },
       StatusCode::Model_FailedToOpenCacheFile, true},
      {"tail file a directory",
       [&](const fs::path& d) {
         fs::remove(tail(d));
         fs::create_directory(tail(d));
       },
       StatusCode::Model_FailedToOpenCacheFile, true},
      {"tail file one byte long", [&](const fs::path& d) { fs::resize_file(tail(d), 1); },
       StatusCode::Model_BufferSizeMismatched, true},
      // Judged by its length before anything is allocated for it.
      {"tail file a 4 GiB sparse file", [&](const fs::path& d) { fs::resize_file(tail(d), uint64_t{4} << 30); },
       StatusCode::Model_BufferSizeMismatched, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path copy = dir_ / ("copy" + std::to_string(n++));
    fs::copy(good, copy);
    c.damage(copy);
    fillSlots(8);
    const std::vector<uint8_t> tailBefore = peek(kTail0, kTailSize);
    nq_test::LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(m->loadCacheMemory(copy.string(), 0), c.status);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(log.errors(), 1u);
    EXPECT_EQ(peek(kMain0, kMainSize) == fileBytes(cacheFile(good, "kv_main")), c.mainLoaded);
    EXPECT_EQ(peek(kTail0, kTailSize), tailBefore);
  }
  for (const fs::path& path : {dir_ / "absent", dir_ / "plain", dir_ / "link"}) {
    nq_test::LogCapture log;
    EXPECT_EQ(m->loadCacheMemory(path.string(), 0), StatusCode::Model_FailedToFindDirectory);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{path.string() + " is not directory."});
  }
}

// Memory that runs out from any allocation of a dump into a directory or a
// load from it on, and stays out: no exception leaves either; the dump leaves
// the earlier dump or the new one whole, with its manifest and no temporary
// file; the load restores a whole dump or fails.
TEST_F(CacheCardTest, DirectoryFormsUnderMemoryThatRunsOut) {
  std::unique_ptr<Model> m = launched(spec());
  ASSERT_NE(m, nullptr);
  const std::string directory = (dir_ / "wall").string();
  const fs::path files[] = {cacheFile(directory, "kv_main"), cacheFile(directory, "kv_tail")};
  const std::vector<std::vector<uint8_t>> older = fillSlots(1);
  ASSERT_EQ(m->dumpCacheMemory(directory, 0), StatusCode::OK);
  const std::vector<uint8_t> olderManifest = fileBytes(fs::path(directory) / "cache_manifest.txt");
  const std::vector<std::vector<uint8_t>> newer = fillSlots(2);
  vcommon::defaultLogger();  // made on the process's first line, which is not the dump's
  bool reached = true;
  for (size_t passed = 0; reached; ++passed) {
    SCOPED_TRACE(passed);
    StatusCode status = StatusCode::InternalError;
    bool threw = false;
    {
      nq_test::AllocationWall wall(passed);
      try {
        status = m->dumpCacheMemory(directory, 0);
      } catch (...) {
        threw = true;
      }
      reached = wall.reached();
    }
    EXPECT_FALSE(threw);
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names.size(), 3u) << testing::PrintToString(names);
    const bool isNew = fileBytes(files[0]) == newer[0] && fileBytes(files[1]) == newer[2];
    EXPECT_TRUE(isNew || (fileBytes(files[0]) == older[0] && fileBytes(files[1]) == older[2] &&
                          fileBytes(fs::path(directory) / "cache_manifest.txt") == olderManifest));
    EXPECT_EQ(isNew, status == StatusCode::OK) << statusCodeToString(status);

    fillSlots(3);
    StatusCode loaded = StatusCode::InternalError;
    {
      nq_test::AllocationWall wall(passed);
      try {
        loaded = m->loadCacheMemory(directory, 0);
      } catch (...) {
        threw = true;
      }
    }
    EXPECT_FALSE(threw);
    if (loaded == StatusCode::OK) {
      EXPECT_EQ(peek(kMain0, kMainSize), fileBytes(files[0]));
      EXPECT_EQ(peek(kTail0, kTailSize), fileBytes(files[1]));
    }
    // The earlier dump again, for the next round; and the slots of the newer.
    if (isNew) {
      for (size_t i = 0; i < std::size(kSlots); ++i) poke(kSlots[i].address, older[i]);
      ASSERT_EQ(m->dumpCacheMemory(directory, 0), StatusCode::OK);
    }
    for (size_t i = 0; i < std::size(kSlots); ++i) poke(kSlots[i].address, newer[i]);
  }
}

// A load checks each file that the directory's manifest lists against it,
// and refuses the directory with one line when one differs or the manifest
// is damaged; files it does not list, and those of a directory without a
// manifest (dumped before manifests were written), load as they are.
TEST_F(CacheCardTest, TheManifestDecidesWhatLoads) {
  std::unique_ptr<Model> m = launched(spec());
  ASSERT_NE(m, nullptr);
  const fs::path good = dir_ / "good", other = dir_ / "other";
  const std::vector<std::vector<uint8_t>> slots = fillSlots(7);
  ASSERT_EQ(m->dumpCacheMemory(good.string(), 0), StatusCode::OK);
  fillSlots(8);
  ASSERT_EQ(m->dumpCacheMemory(other.string(), 0), StatusCode::OK);
  const auto manifest = [](const fs::path& d) { return d / "cache_manifest.txt"; };
  const std::string tailName = cacheFile(good, "kv_tail").filename().string();
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;  // of a copy of the good directory
    // The refusal's line after "Failed to load cache memory - <directory>: ", or none for a load.
    std::string line;
  };
  const Case cases[] = {
      {"as dumped", [](const fs::path&) {}, ""},
      {"without its manifest", [&](const fs::path& d) { fs::remove(manifest(d)); }, ""},
      {"with a manifest of other files",
       [&](const fs::path& d) {
         std::ofstream(manifest(d), std::ios::binary | std::ios::trunc)
             << vcommon::FileSetManifest::format({{"cache_0000000000000000.bin", 1, 2}});
       },
       ""},
      {"with the tail file of another dump",
       [&](const fs::path& d) {
         fs::copy_file(cacheFile(other, "kv_tail"), cacheFile(d, "kv_tail"), fs::copy_options::overwrite_existing);
       },
       tailName + " is not the file that cache_manifest.txt lists; the directory holds no whole dump"},
      {"with the manifest of another dump",
       [&](const fs::path& d) { fs::copy_file(manifest(other), manifest(d), fs::copy_options::overwrite_existing); },
       cacheFile(good, "kv_main").filename().string() +
           " is not the file that cache_manifest.txt lists; the directory holds no whole dump"},
      {"with a damaged manifest",
       [&](const fs::path& d) { std::ofstream(manifest(d), std::ios::binary | std::ios::app) << "x"; },
       "cache_manifest.txt is damaged (line 4 is no end line)"},
      {"with a directory for a manifest",
       [&](const fs::path& d) {
         fs::remove(manifest(d));
         fs::create_directory(manifest(d));
       },
       "cache_manifest.txt cannot be read: Is a directory"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path copy = dir_ / ("copy" + std::to_string(n++));
    fs::copy(good, copy);
    c.change(copy);
    fillSlots(9);
    nq_test::LogCapture log;
    const StatusCode status = m->loadCacheMemory(copy.string(), 0);
    if (c.line.empty()) {
      EXPECT_EQ(status, StatusCode::OK);
      EXPECT_EQ(log.errors(), 0u);
      EXPECT_EQ(peek(kMain0, kMainSize), slots[0]);
      EXPECT_EQ(peek(kTail0, kTailSize), slots[2]);
    } else {
      EXPECT_EQ(status, StatusCode::Model_FailedToOpenCacheFile);
      EXPECT_EQ(log.messages(spdlog::level::err),
                std::vector<std::string>{"Failed to load cache memory - " + copy.string() + ": " + c.line});
    }
  }
}

// A cache size from the file that no memory can hold is refused, not thrown.
TEST_F(CacheCardTest, AnImpossibleCacheSizeIsABadAlloc) {
  writer::ModelSpec model = spec();
  model.bundles[0].cache_designations[0].size = uint64_t{1} << 60;
  std::unique_ptr<Model> m = launched(model);
  ASSERT_NE(m, nullptr);
  const std::string line = "Failed to allocate 1152921504606846976 bytes for KV-cache kv_main";
  const std::function<StatusCode()> calls[] = {
      [&] {
        std::vector<std::vector<int8_t>> bufs;
        return m->dumpCacheMemory(bufs, 0);
      },
      [&] {
        std::vector<int8_t> buf;
        return m->dumpCacheMemoryByName(buf, "kv_main", 0);
      },
      [&] { return m->dumpCacheMemory((dir_ / "huge").string(), 0); },
  };
  for (const auto& call : calls) {
    nq_test::LogCapture log;
    EXPECT_EQ(call(), StatusCode::BadAlloc);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{line});
  }
}

// Dispose on another thread while dumps run: each dump finishes or is refused.
TEST_F(CacheCardTest, DisposeDuringDumps) {
  for (int round = 0; round < 5; ++round) {
    std::unique_ptr<Model> m = launched(spec());
    ASSERT_NE(m, nullptr);
    std::atomic<bool> stop{false};
    std::vector<StatusCode> seen;
    std::thread dumper([&] {
      while (!stop) {
        StatusCode status = StatusCode::InternalError;
        m->dumpCacheMemory(0, status);
        seen.push_back(status);
        if (status == StatusCode::Model_NotLaunched) break;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(m->dispose(), StatusCode::OK);
    stop = true;
    dumper.join();
    for (const StatusCode status : seen) {
      EXPECT_TRUE(status == StatusCode::OK || status == StatusCode::Model_NotLaunched) << static_cast<int>(status);
    }
  }
}

}  // namespace
}  // namespace kv_test
