// A dump into a directory killed at any instant: at each of its file-system
// steps in turn, and at random moments of large dumps. A later load gives the
// earlier dump or the new one byte for byte, or refuses with one line naming
// the directory; a later dump succeeds and leaves no temporary file.
//
// Every dump and load runs in a forked child of its own, which makes its
// card, accelerator and model: this process stays single-threaded, so its
// forks are sound in every tree.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../model/model_fixture.h"
#include "model/cache_record.h"
#include "nq_test/directory_listing.h"
#include "nq_test/log_capture.h"
#include "nq_test/process_threads.h"
#include "nqruntime/nqruntime.h"
#include "platform/emulated/emulated_pcie.h"
#include "vcommon/checksum64.h"
#include "vcommon/fs_utils.h"

namespace {

using namespace vantorel;
namespace fs = std::filesystem;
namespace writer = zft::writer;

constexpr char kManifest[] = "cache_manifest.txt";

// The kill of the hook's child: before step `g_killAt`, counted from 1. Each
// step is told on `g_reportFd` first, so the parent knows where it died.
int g_killAt = 0;
int g_steps = 0;
int g_reportFd = -1;

const char* stepName(vcommon::FileStep step) {
  switch (step) {
    case vcommon::FileStep::Create:
      return "create";
    case vcommon::FileStep::Write:
      return "write";
    case vcommon::FileStep::Sync:
      return "sync";
    case vcommon::FileStep::Link:
      return "link";
    case vcommon::FileStep::Rename:
      return "rename";
    case vcommon::FileStep::Unlink:
      return "unlink";
  }
  return "?";
}

void killAtStep(vcommon::FileStep step, const char* path) {
  char line[1024];
  const int n = std::snprintf(line, sizeof(line), "step %s %s\n", stepName(step), path);
  if (::write(g_reportFd, line, static_cast<size_t>(std::min<int>(n, sizeof(line) - 1))) < 0) ::_exit(3);
  if (++g_steps == g_killAt) ::kill(::getpid(), SIGKILL);
}

// Bytes that tell caches and states apart: a block of a prime length,
// repeated (quick to make, also in an unoptimised build).
std::vector<uint8_t> stateBytes(uint64_t size, int state, size_t cache) {
  constexpr uint64_t kBlock = 4093;
  std::vector<uint8_t> bytes(size);
  const uint32_t seed = static_cast<uint32_t>(state * 131 + cache * 17 + 1);
  for (uint64_t i = 0; i < std::min(size, kBlock); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 253 * seed);
  for (uint64_t at = kBlock; at < size; at += kBlock)
    std::memcpy(&bytes[at], bytes.data(), std::min(kBlock, size - at));
  return bytes;
}

std::string hex(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
  return text;
}


// How a child ended and what it said.
struct Child {
  bool killed = false;  // by SIGKILL
  int exitCode = -1;    // when it exited
  std::vector<std::string> lines;
};

// Runs `body` in a forked child that reports on the descriptor it is given;
// `whileRunning`, if any, runs in this process meanwhile, given the child's pid.
Child runChild(const std::function<void(int)>& body, const std::function<void(pid_t, int)>& whileRunning = {}) {
  Child result;
  EXPECT_EQ(nq_test::threadsWithoutParked(), 1u) << "a fork of a process with threads";
  int report[2];
  if (::pipe(report) != 0) {
    ADD_FAILURE() << "pipe";
    return result;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    body(report[1]);
    ::_exit(0);
  }
  ::close(report[1]);
  if (whileRunning) whileRunning(pid, report[0]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(report[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) result.lines.push_back(line);
  return result;
}

void say(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) < 0) ::_exit(3);
}

// A launched model on a card of the child's own; the child ends on failure.
struct ChildModel {
  platform::PluggedCard card = platform::plug(0);
  std::unique_ptr<Accelerator> accelerator;
  std::unique_ptr<Model> model;

  ChildModel(const std::string& path, int fd) {
    StatusCode status = StatusCode::InternalError;
    accelerator = Accelerator::create("auto", status);
    if (status == StatusCode::OK) model = Model::create(path, status);
    if (status == StatusCode::OK) status = model->launch(*accelerator);
    if (status != StatusCode::OK) {
      say(fd, "setup " + statusCodeToString(status));
      ::_exit(2);
    }
  }

  // Slot 0 of every cache holds the bytes of `state`.
  void fill(int state, int fd) {
    std::vector<std::vector<int8_t>> buffers;
    for (size_t i = 0; i < model->getCacheInfos().size(); ++i) {
      const std::vector<uint8_t> bytes = stateBytes(model->getCacheInfos()[i].size, state, i);
      buffers.emplace_back(bytes.begin(), bytes.end());
    }
    if (model->loadCacheMemory(buffers, 0) != StatusCode::OK) {
      say(fd, "fill failed");
      ::_exit(2);
    }
  }
};

// The report of a load: "load <status>", its error lines, and when it
// succeeded "caches" and the checksum of what each cache then holds.
void loadAndReport(ChildModel& child, const std::string& directory, int fd) {
  child.fill(-1, fd);
  nq_test::LogCapture log;
  const StatusCode status = child.model->loadCacheMemory(directory, 0);
  say(fd, "load " + statusCodeToString(status));
  for (const std::string& line : log.messages(spdlog::level::err)) say(fd, "error " + line);
  if (status != StatusCode::OK) return;
  StatusCode dumped = StatusCode::InternalError;
  std::string caches = "caches";
  for (const std::vector<int8_t>& cache : child.model->dumpCacheMemory(0, dumped)) {
    caches += " " + hex(vcommon::Checksum64::of(cache.data(), cache.size()));
  }
  say(fd, caches);
}

std::vector<std::string> linesStarting(const Child& child, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : child.lines) {
    if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

std::vector<uint8_t> fileBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class CacheKillTest : public model_test::ModelTest {
 protected:
  // The kvcache preset with a first cache of `mainBytes` and, when `three`,
  // a third cache between the slots of the second.
  static writer::ModelSpec spec(uint64_t mainBytes, bool three) {
    writer::KvCacheOptions options;
    options.mainCacheBytes = mainBytes;
    writer::ModelSpec model = writer::kvCacheModel(0x70000, options);
    std::vector<zft::CacheDesignation>& caches = model.bundles[0].cache_designations;
    if (three) {
      zft::CacheDesignation extra = caches[1];
      extra.name = "kv_extra";
      extra.size = 512;
      for (zft::CacheBatch& batch : extra.batches) batch.placements[0].address += 0x800;
      caches.push_back(extra);
    }
    return model;
  }

  void useModel(const writer::ModelSpec& model) {
    path_ = write(model);
    files_.clear();
    sizes_.clear();
    for (const zft::CacheDesignation& cache : model.bundles[0].cache_designations) {
      files_.push_back("cache_" + makeLayerHash(cache.name) + ".bin");
      sizes_.push_back(cache.size);
    }
  }

  // The checksums of every cache holding `state`, as a load's report gives them.
  std::string checksums(int state) const {
    std::string line;
    for (size_t i = 0; i < sizes_.size(); ++i) {
      const std::vector<uint8_t> bytes = stateBytes(sizes_[i], state, i);
      line += (i == 0 ? "" : " ") + hex(vcommon::Checksum64::of(bytes.data(), bytes.size()));
    }
    return line;
  }

  // A dump of `state` into `directory` by a child killed before step
  // `killAt` (never with 0), with `whileRunning` as runChild takes it.
  Child dump(const fs::path& directory, int state, int killAt,
             const std::function<void(pid_t, int)>& whileRunning = {}) {
    return runChild(
        [&](int fd) {
          ChildModel child(path_, fd);
          child.fill(state, fd);
          g_reportFd = fd;
          g_killAt = killAt;
          g_steps = 0;
          say(fd, "dumping");
          vcommon::setFileStepHook(killAtStep);
          const StatusCode status = child.model->dumpCacheMemory(directory.string(), 0);
          vcommon::setFileStepHook(nullptr);
          say(fd, "dump " + statusCodeToString(status));
          // Without disposing: what a child leaves goes with it.
          ::_exit(0);
        },
        whileRunning);
  }

  // A load of `directory` by a child.
  Child load(const fs::path& directory) {
    return runChild([&](int fd) {
      ChildModel child(path_, fd);
      loadAndReport(child, directory.string(), fd);
      ::_exit(0);
    });
  }

  // A load of `directory` by a child, then a dump of `nextState` into it.
  Child loadThenDump(const fs::path& directory, int nextState) {
    return runChild([&](int fd) {
      ChildModel child(path_, fd);
      loadAndReport(child, directory.string(), fd);
      child.fill(nextState, fd);
      say(fd, "dump " + statusCodeToString(child.model->dumpCacheMemory(directory.string(), 0)));
      ::_exit(0);
    });
  }

  // What the load in `child` gave: the state it restored whole, or nullopt
  // for a refusal. Fails the test for anything else: a refusal must come
  // with Model_FailedToOpenCacheFile and one line that names the directory.
  std::optional<int> loaded(const Child& child, const fs::path& directory, const std::vector<int>& states) {
    const std::vector<std::string> status = linesStarting(child, "load ");
    const std::vector<std::string> errors = linesStarting(child, "error ");
    if (status.size() != 1) {
      ADD_FAILURE() << "no load: " << testing::PrintToString(child.lines);
      return std::nullopt;
    }
    if (status[0] != "OK") {
      EXPECT_EQ(status[0], "Model_FailedToOpenCacheFile");
      EXPECT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
      if (!errors.empty()) {
        EXPECT_NE(errors[0].find(directory.string()), std::string::npos) << errors[0];
      }
      return std::nullopt;
    }
    EXPECT_TRUE(errors.empty()) << testing::PrintToString(errors);
    const std::vector<std::string> caches = linesStarting(child, "caches ");
    for (const int state : states) {
      if (caches.size() == 1 && caches[0] == checksums(state)) return state;
    }
    ADD_FAILURE() << "the load mixed dumps: " << testing::PrintToString(caches);
    return std::nullopt;
  }

  // The directory after a whole dump of `state`: the set's files holding
  // it, the manifest, and nothing else.
  void expectOnlyTheSet(const fs::path& directory, int state) {
    std::vector<std::string> expected = files_;
    expected.push_back(kManifest);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(nq_test::directoryListing(directory), expected);
    for (size_t i = 0; i < files_.size(); ++i) {
      EXPECT_TRUE(fileBytes(directory / files_[i]) == stateBytes(sizes_[i], state, i)) << files_[i];
    }
  }

  std::string path_;
  std::vector<std::string> files_;
  std::vector<uint64_t> sizes_;
};

// Before each step of a dump, and after its last: a dump into a directory
// that held nothing, one that held an earlier dump, and one that held the
// files of a dump with no manifest (as written before there were any).
TEST_F(CacheKillTest, ADumpKilledAtEachStep) {
  enum class Before { Nothing, Dump, DumpWithoutManifest };
  struct Case {
    const char* what;
    bool three;
    Before before;
  };
  const Case cases[] = {
      {"two caches into an empty directory", false, Before::Nothing},
      {"two caches over a dump", false, Before::Dump},
      {"two caches over a dump without manifest", false, Before::DumpWithoutManifest},
      {"three caches into an empty directory", true, Before::Nothing},
      {"three caches over a dump", true, Before::Dump},
      {"three caches over a dump without manifest", true, Before::DumpWithoutManifest},
  };
  constexpr int kOld = 1, kNew = 2, kLater = 3;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A first cache of two write pieces.
    useModel(spec((uint64_t{1} << 20) + 5, c.three));
    const fs::path before = dir_ / ("before" + std::to_string(n++));
    fs::create_directory(before);
    if (c.before != Before::Nothing) {
      const Child first = dump(before, kOld, 0);
      ASSERT_EQ(linesStarting(first, "dump "), std::vector<std::string>{"OK"});
      if (c.before == Before::DumpWithoutManifest) fs::remove(before / kManifest);
    }
    const fs::path directory = dir_ / "caches";
    const auto fresh = [&] {
      fs::remove_all(directory);
      fs::copy(before, directory);
    };
    // The whole dump, which tells the steps, and what follows it.
    fresh();
    const Child whole = dump(directory, kNew, 0);
    ASSERT_FALSE(whole.killed);
    EXPECT_EQ(linesStarting(whole, "dump "), std::vector<std::string>{"OK"});
    std::vector<std::string> steps;
    for (const std::string& step : linesStarting(whole, "step ")) steps.push_back(step.substr(0, step.find(' ')));
    const auto first = [&](const char* kind) {
      return static_cast<size_t>(std::find(steps.begin(), steps.end(), kind) - steps.begin());
    };
    const size_t firstRename = first("rename"), firstLink = first("link");
    const size_t lastRename = steps.size() - 1 - (std::find(steps.rbegin(), steps.rend(), "rename") - steps.rbegin());
    ASSERT_LT(firstRename, steps.size());
    {
      const Child later = loadThenDump(directory, kLater);
      EXPECT_EQ(loaded(later, directory, {kOld, kNew}), kNew);
      EXPECT_EQ(linesStarting(later, "dump "), std::vector<std::string>{"OK"});
      expectOnlyTheSet(directory, kLater);
    }
    for (size_t done = 0; done < steps.size(); ++done) {
      SCOPED_TRACE("killed before " + steps[done] + ", step " + std::to_string(done + 1));
      fresh();
      const Child killed = dump(directory, kNew, static_cast<int>(done + 1));
      ASSERT_TRUE(killed.killed) << testing::PrintToString(killed.lines);
      ASSERT_EQ(linesStarting(killed, "step ").size(), done + 1);
      // While it wrote, its files had no names.
      if (done <= firstLink) {
        EXPECT_EQ(nq_test::directoryListing(directory), nq_test::directoryListing(before));
      }
      const Child later = loadThenDump(directory, kLater);
      const std::optional<int> state = loaded(later, directory, {kOld, kNew});
      if (done <= firstRename) {
        // No name has changed: the earlier dump loads, or nothing does.
        EXPECT_EQ(state, c.before == Before::Nothing ? std::nullopt : std::optional<int>(kOld));
      } else if (done > lastRename) {
        EXPECT_EQ(state, kNew);
      } else {
        EXPECT_NE(state, kOld) << "the manifest's rename is the first";
      }
      EXPECT_EQ(linesStarting(later, "dump "), std::vector<std::string>{"OK"});
      expectOnlyTheSet(directory, kLater);
    }
    EXPECT_GT(steps.size(), 10u);
  }
}

// Reads the child's report up to the line `line`, for at most two minutes;
// false when it ends or stays silent before.
bool awaitLine(int fd, const std::string& line) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!text.ends_with(line + "\n")) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd waiting{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) <= 0) return false;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return false;
    text += c;
  }
  return true;
}

uint64_t directoryBytes(const fs::path& directory) {
  uint64_t bytes = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) bytes += entry.file_size();
  return bytes;
}

// Dumps of 64 MiB + 1 KiB killed at random moments, one after another into
// one directory: after each a load gives the last whole dump or the killed
// one, or refuses; the directory never holds much more than two dumps, and
// after a whole dump exactly one and its manifest.
TEST_F(CacheKillTest, LargeDumpsKilledAtRandomMoments) {
  constexpr int kKills = 16;
  useModel(spec((uint64_t{64} << 20) + 1024, false));
  uint64_t setBytes = 0;
  for (const uint64_t size : sizes_) setBytes += size;
  const fs::path directory = dir_ / "large";
  fs::create_directory(directory);
  const uint32_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  // A whole dump first, to learn how long one takes.
  double dumpSeconds = 0;
  const Child first = dump(directory, 0, 0, [&](pid_t, int fd) {
    ASSERT_TRUE(awaitLine(fd, "dumping"));
    const auto start = std::chrono::steady_clock::now();
    char buffer[4096];
    while (::read(fd, buffer, sizeof(buffer)) > 0) {
    }
    dumpSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  ASSERT_FALSE(first.killed);
  std::optional<int> whole = 0;
  int refused = 0, restored = 0, replaced = 0;
  for (int kill = 1; kill <= kKills; ++kill) {
    const double delay = std::uniform_real_distribution<double>(0, 1.2 * dumpSeconds)(random);
    SCOPED_TRACE("kill " + std::to_string(kill) + " after " + std::to_string(delay) + " s");
    const Child killed = dump(directory, kill, 0, [&](pid_t pid, int fd) {
      if (!awaitLine(fd, "dumping")) return;
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      ::kill(pid, SIGKILL);
    });
    std::vector<int> states = {kill};
    if (whole) states.push_back(*whole);
    whole = loaded(load(directory), directory, states);
    if (!killed.killed) {
      EXPECT_EQ(whole, kill) << "the dump finished";
    }
    ++(whole == kill ? replaced : whole ? restored : refused);
    EXPECT_LE(directoryBytes(directory), 2 * setBytes + 65536) << testing::PrintToString(nq_test::directoryListing(directory));
  }
  std::printf("%d kills: %d left the dump before, %d the new one, %d a refusal\n", kKills, restored, replaced, refused);
  const Child last = dump(directory, kKills + 1, 0);
  EXPECT_EQ(linesStarting(last, "dump "), std::vector<std::string>{"OK"});
  expectOnlyTheSet(directory, kKills + 1);
  EXPECT_EQ(directoryBytes(directory), setBytes + fs::file_size(directory / kManifest));
}

}  // namespace
