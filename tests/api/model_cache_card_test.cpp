// KV caches on the card: copies in every form, files in directories and
// their faults, the reset, and the tail edits that run on the NPU.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "kv_cache_fixture.h"
#include "model/cache_record.h"
#include "nq_test/log_capture.h"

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

// Files named "cache_" + 16 hex digits + ".bin" of the cache's size; a
// trailing "/" adds none; loading them back restores the slot, also after a relaunch.
TEST_F(CacheCardTest, DirectoriesRoundTripEveryCache) {
  std::unique_ptr<Model> m = launched(spec());
  ASSERT_NE(m, nullptr);
  const std::vector<std::vector<uint8_t>> slots = fillSlots(3);
  const fs::path directory = dir_ / "caches";
  ASSERT_EQ(m->dumpCacheMemory((directory.string() + "/"), 1), StatusCode::OK);
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
    EXPECT_TRUE(std::regex_match(names.back(), std::regex("cache_[0-9a-f]{16}\\.bin")));
  }
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(fileBytes(cacheFile(directory, "kv_main")), slots[1]);
  EXPECT_EQ(fileBytes(cacheFile(directory, "kv_tail")), slots[3]);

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
  const std::vector<std::vector<uint8_t>> slots = fillSlots(6);
  // A directory where the second file should go: the first file stays written.
  const fs::path directory = dir_ / "blocked";
  fs::create_directories(cacheFile(directory, "kv_tail"));
  {
    nq_test::LogCapture log;
    EXPECT_EQ(m->dumpCacheMemory(directory.string(), 0), StatusCode::Model_FailedToOpenCacheFile);
    ASSERT_EQ(log.errors(), 1u);
    EXPECT_TRUE(log.contains("Failed to open file \"" + cacheFile(directory, "kv_tail").string() + "\""));
  }
  EXPECT_EQ(fileBytes(cacheFile(directory, "kv_main")), slots[0]);
  // The directory cannot be made: the file system's exception leaves.
  EXPECT_THROW(m->dumpCacheMemory((dir_ / "missing" / "child").string(), 0), fs::filesystem_error);
  std::ofstream(dir_ / "plain") << "x";
  EXPECT_THROW(m->dumpCacheMemory((dir_ / "plain").string(), 0), fs::filesystem_error);
}

// A dump file's name that holds something other than a regular file is
// refused with one line: a link is not followed (its target, or the file it
// would create, stays as it was) and a FIFO is not waited on. The file before
// it stays written; a regular file of that name is replaced whole.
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
    EXPECT_EQ(fileBytes(cacheFile(directory, "kv_main")), slots[1]);
    if (c.status == StatusCode::OK) {
      EXPECT_EQ(log.errors(), 0u);
      EXPECT_EQ(fileBytes(tail), slots[3]);
    } else {
      EXPECT_EQ(log.messages(spdlog::level::err),
                std::vector<std::string>{"Failed to open file \"" + tail.string() + "\": " + c.reason});
    }
    EXPECT_EQ(fileBytes(target), std::vector<uint8_t>({'t', 'a', 'r', 'g', 'e', 't'}));
    EXPECT_FALSE(fs::exists(nothing));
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
