// What every KV-cache member of Model answers in each state that refuses it,
// with its log lines and whether the card's cache memory changed.
#include <functional>

#include "kv_cache_fixture.h"
#include "model/cache_record.h"
#include "nq_test/log_capture.h"

namespace kv_test {
namespace {

using Call = std::function<StatusCode(Model&)>;

// One member of Model's KV-cache API, as a label for traces and a call that returns its status.
// The no-cache test matches on the label to skip the tail edits and to pick the reset's own
// message.
struct Member {
  const char* name;
  Call call;
};

// A failed tail edit must hand back the cache size it was given.
StatusCode tailEdit(int result, int given, StatusCode status) {
  // Worked example: filterCacheTail(100, ...) that refuses but returns 60 becomes InternalError,
  // so the row fails. One that refuses and returns 100 keeps its own status. Any OK status passes
  // through whatever the result.
  return status != StatusCode::OK && result != given ? StatusCode::InternalError : status;
}

// Each value selects the model make() builds. KvCache is the preset, launched. NoCache is an echo
// model with no caches. NotLaunched is created only. MovedFrom is the husk left by a move.
// SameName gives the second cache the first's name. TailSlot0OnCore1 puts the tail's slot-0
// placement on Core1.
enum class State { KvCache, NoCache, NotLaunched, MovedFrom, SameName, TailSlot0OnCore1 };

// One expected outcome in RefusalsOfALaunchedModel: the state to build, the call, and the status,
// error line, warning count and card-memory change it must give.
struct Row {
  const char* what;
  State setup;
  Call call;
  StatusCode status;
  std::string error;  // the only error line; empty for none
  // How many warnings the call logs, compared against LogCapture::warnings().
  size_t warnings;
  // Whether the bytes cacheBytes() reads differ after the call from before it.
  bool cardChanges;
};

// Builds one fresh model per case through make() and offers the member list that the three tests
// run against each state.
class CacheStatusTest : public KvCacheTest {
 protected:
  void SetUp() override {
    KvCacheTest::SetUp();
    // The layer hash of kv_main, for the by-hash members; the tests never change this cache's
    // name, so it stays valid.
    mainHash_ = makeLayerHash("kv_main");
    // A directory that no refused member may create; the tests check that it still does not exist
    // after each call.
    files_ = (dir_ / "files").string();
  }

  // The fifteen members with arguments that are right for the kvcache preset.
  std::vector<Member> members() {
    // Makes new buffers sized for the main and tail caches on each call, so every load gets its
    // own list.
    const auto buffers = [] {
      return std::vector<std::vector<int8_t>>{std::vector<int8_t>(kMainSize, 1), std::vector<int8_t>(kTailSize, 2)};
    };
    return {
        {"dumpCacheMemory(sc)",
         [](Model& m) {
           // The status starts as InternalError, so a member that never sets it cannot pass for
           // OK.
           StatusCode sc = StatusCode::InternalError;
           m.dumpCacheMemory(sc);
           return sc;
         }},
        {"dumpCacheMemory(id, sc)",
         [](Model& m) {
           StatusCode sc = StatusCode::InternalError;
           m.dumpCacheMemory(0, sc);
           return sc;
         }},
        {"dumpCacheMemory(bufs, id)",
         [](Model& m) {
           // An empty list is handed over; only the status matters here, not what the member puts
           // in it.
           std::vector<std::vector<int8_t>> bufs;
           return m.dumpCacheMemory(bufs, 0);
         }},
        {"dumpCacheMemory(dir, id)", [this](Model& m) { return m.dumpCacheMemory(files_, 0); }},
        {"dumpCacheMemoryByLayerHash(hash, sc, id)",
         [this](Model& m) {
           StatusCode sc = StatusCode::InternalError;
           m.dumpCacheMemoryByLayerHash(mainHash_, sc, 0);
           return sc;
         }},
        {"dumpCacheMemoryByLayerHash(buf, hash, id)",
         [this](Model& m) {
           std::vector<int8_t> buf;
           return m.dumpCacheMemoryByLayerHash(buf, mainHash_, 0);
         }},
        {"dumpCacheMemoryByName(name, sc, id)",
         [](Model& m) {
           StatusCode sc = StatusCode::InternalError;
           m.dumpCacheMemoryByName("kv_main", sc, 0);
           return sc;
         }},
        {"dumpCacheMemoryByName(buf, name, id)",
         [](Model& m) {
           std::vector<int8_t> buf;
           return m.dumpCacheMemoryByName(buf, "kv_main", 0);
         }},
        {"loadCacheMemory(dir, id)", [this](Model& m) { return m.loadCacheMemory(files_, 0); }},
        {"loadCacheMemory(bufs, id)", [buffers](Model& m) { return m.loadCacheMemory(buffers(), 0); }},
        {"loadCacheMemoryByLayerHash",
         [this](Model& m) { return m.loadCacheMemoryByLayerHash(std::vector<int8_t>(kMainSize, 3), mainHash_, 0); }},
        {"loadCacheMemoryByName",
         [](Model& m) { return m.loadCacheMemoryByName(std::vector<int8_t>(kMainSize, 3), "kv_main", 0); }},
        {"resetFixedTailCacheMemory", [](Model& m) { return m.resetFixedTailCacheMemory(0); }},
        {"filterCacheTail",
         [](Model& m) {
           StatusCode sc = StatusCode::InternalError;
           // The returned size is checked against the 100 passed in, through tailEdit, as well as
           // the status.
           const int result = m.filterCacheTail(100, 4, {true, false, true, true}, sc);
           return tailEdit(result, 100, sc);
         }},
        {"moveCacheTail",
         [](Model& m) {
           StatusCode sc = StatusCode::InternalError;
           // Here too 100 is the cache size given, and tailEdit holds the result to it.
           const int result = m.moveCacheTail(20, 10, 100, sc);
           return tailEdit(result, 100, sc);
         }},
    };
  }

  // Most states edit the preset's spec and fall through to launch it. NoCache, NotLaunched and
  // MovedFrom return early with models of their own.
  std::unique_ptr<Model> make(State setup) {
    writer::ModelSpec model = spec();
    writer::BundleSpec& bundle = model.bundles[0];
    switch (setup) {
      case State::NoCache:
        return launched(writer::echoModel(0x70000));
      case State::NotLaunched:
        return created(model);
      case State::MovedFrom: {
        // The returned source is the moved-from model. The target keeps what was launched until it
        // is disposed just below.
        std::unique_ptr<Model> source = launched(model);
        auto target = std::make_unique<Model>(std::move(*source));
        // The next model takes the same card memory.
        EXPECT_EQ(target->dispose(), StatusCode::OK);
        // The disposed target is kept until the fixture ends, so it outlives the moved-from source
        // the test calls into.
        moved_.push_back(std::move(target));
        return source;
      }
      case State::SameName:
        // Two caches now share the name kv_main. Its row expects the by-name load to warn once and
        // still succeed.
        bundle.cache_designations[1].name = "kv_main";
        break;
      case State::TailSlot0OnCore1:
        // Only slot 0 of the tail cache moves off the target cores. The list load skips it, while
        // the by-name dump and the reset refuse it.
        bundle.cache_designations[1].batches[0].placements[0].core_config.core_id = {Cluster::Cluster0, Core::Core1};
        break;
      case State::KvCache:
        break;
    }
    return launched(model);
  }

  std::string mainHash_;
  std::string files_;
  // The move targets of MovedFrom, held until the fixture is destroyed.
  std::vector<std::unique_ptr<Model>> moved_;
};

// The error lines must equal the row's one line exactly, or be absent when it has none. On
// failure, errors.front() is streamed only when the list is non-empty, so it never reads an empty
// vector.
void expectRow(const Row& row, StatusCode status, const nq_test::LogCapture& log, bool changed) {
  EXPECT_EQ(status, row.status);
  const std::vector<std::string> errors = log.messages(spdlog::level::err);
  if (row.error.empty()) {
    EXPECT_TRUE(errors.empty()) << errors.front();
  } else {
    EXPECT_EQ(errors, std::vector<std::string>{row.error});
  }
  EXPECT_EQ(log.warnings(), row.warnings);
  EXPECT_EQ(changed, row.cardChanges);
}

// Before launch and after a move every member refuses: without a line, or
// with the one line of a Model that holds nothing.
TEST_F(CacheStatusTest, EveryMemberRefusesAModelThatIsNotLaunchedOrMovedFrom) {
  // Every member gets a fresh model per state, so no call sees what an earlier one left.
  for (const State setup : {State::NotLaunched, State::MovedFrom}) {
    for (const Member& member : members()) {
      SCOPED_TRACE(member.name);
      std::unique_ptr<Model> model = make(setup);
      ASSERT_NE(model, nullptr);
      // The card's cache bytes are read before and after the call; a refused member must leave
      // them unchanged.
      const std::vector<uint8_t> before = cacheBytes();
      nq_test::LogCapture log;
      const StatusCode status = member.call(*model);
      const std::vector<uint8_t> after = cacheBytes();
      // A model that is not launched refuses silently, with no log line at all. A moved-from model
      // logs exactly one error naming the move.
      if (setup == State::NotLaunched) {
        EXPECT_EQ(status, StatusCode::Model_NotLaunched);
        EXPECT_EQ(log.total(), 0u);
      } else {
        EXPECT_EQ(status, StatusCode::Model_NotAlive);
        ASSERT_EQ(log.errors(), 1u);
        EXPECT_TRUE(log.contains("called on a Model that was moved from")) << member.name;
      }
      EXPECT_EQ(before, after);
      // Even the directory dump must not create its directory when it refuses.
      EXPECT_FALSE(std::filesystem::exists(files_));
    }
  }
}

// Without a cache every copy and the reset refuse with one line.
TEST_F(CacheStatusTest, AModelWithoutCachesRefusesEveryCopyAndTheReset) {
  for (const Member& member : members()) {
    const std::string name = member.name;
    // The tail edits are left out here; the tests in this file never call them on a model without
    // caches.
    if (name == "filterCacheTail" || name == "moveCacheTail") continue;
    SCOPED_TRACE(name);
    std::unique_ptr<Model> model = make(State::NoCache);
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(model->getCacheInfos().empty());
    nq_test::LogCapture log;
    EXPECT_EQ(member.call(*model), StatusCode::Model_NoCache);
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{name == "resetFixedTailCacheMemory"
                                           ? "Model doesn't have KV-cache whose type is `CacheType::FixedTailCache`"
                                           : "Model doesn't have KV-cache"});
    EXPECT_FALSE(std::filesystem::exists(files_));
  }
}

TEST_F(CacheStatusTest, RefusalsOfALaunchedModel) {
  // Adapts a call that reports through a StatusCode& into a Call, starting the status at
  // InternalError.
  const auto sc = [](auto call) {
    return [call](Model& m) {
      StatusCode status = StatusCode::InternalError;
      call(m, status);
      return status;
    };
  };
  // The expected line for a cache_id outside the two slots of the preset: 2 is one past the end
  // and -1 is below it.
  const auto exceeds = [](const char* op, int id) {
    return fmt::format("Failed to {} cache memory - `cache_id` ({}) exceeds maximum batch size (2)", op, id);
  };
  const std::string hash = mainHash_;
  std::vector<Row> rows;
  // Nine rows for each of the two ids, eighteen in all. Each expects Model_NumCacheMismatched, the
  // one exceeds line for its operation, no warning, and no card change.
  for (const int id : {2, -1}) {
    const std::string dump = exceeds("dump", id), load = exceeds("load", id), reset = exceeds("reset", id);
    const auto row = [&](const char* what, Call call, const std::string& line) {
      rows.push_back({what, State::KvCache, std::move(call), StatusCode::Model_NumCacheMismatched,
                      line, 0, false});
    };
    row("dump list", sc([id](Model& m, StatusCode& s) { m.dumpCacheMemory(id, s); }), dump);
    row("dump dir", [this, id](Model& m) { return m.dumpCacheMemory(files_, id); }, dump);
    row("load dir", [this, id](Model& m) { return m.loadCacheMemory(files_, id); }, load);
    row("dump by hash", sc([id, hash](Model& m, StatusCode& s) { m.dumpCacheMemoryByLayerHash(hash, s, id); }), dump);
    row("dump by name", sc([id](Model& m, StatusCode& s) { m.dumpCacheMemoryByName("kv_tail", s, id); }), dump);
    row("load list",
        [id](Model& m) {
          return m.loadCacheMemory({std::vector<int8_t>(kMainSize), std::vector<int8_t>(kTailSize)}, id);
        },
        load);
    row("load by name", [id](Model& m) { return m.loadCacheMemoryByName(std::vector<int8_t>(kMainSize), "kv_main", id); },
        load);
    row("load by hash",
        [id, hash](Model& m) { return m.loadCacheMemoryByLayerHash(std::vector<int8_t>(kMainSize), hash, id); }, load);
    row("reset", [id](Model& m) { return m.resetFixedTailCacheMemory(id); }, reset);
  }
  // The list form checks the buffer count first: one buffer where the model has two caches.
  rows.push_back({"dump list of one buffer", State::KvCache,
                  [](Model& m) {
                    std::vector<std::vector<int8_t>> bufs(1);
                    return m.dumpCacheMemory(bufs, 0);
                  },
                  StatusCode::Model_NumCacheMismatched,
                  "Failed to dump cache memory - The number of cache is mismatched (expected: 2, actual: 1)", 0, false});
  rows.push_back({"load of no buffer", State::KvCache, [](Model& m) { return m.loadCacheMemory(std::vector<std::vector<int8_t>>{}, 0); },
                  StatusCode::Model_NumCacheMismatched,
                  "Failed to load cache memory - The number of cache is mismatched (expected: 2, actual: 0)", 0, false});
  // The second buffer is 10 bytes against the tail's 1024. The dump is refused before it reads
  // anything into the list.
  rows.push_back({"dump list, second buffer short", State::KvCache,
                  [](Model& m) {
                    std::vector<std::vector<int8_t>> bufs = {std::vector<int8_t>(kMainSize), std::vector<int8_t>(10)};
                    return m.dumpCacheMemory(bufs, 0);
                  },
                  StatusCode::Model_BufferSizeMismatched,
                  "Failed to dump cache memory - kv_tail(Index: 1): Wrong buffer size (expected: 1024, actual: 10)", 0,
                  false});
  // The first cache is written before the second is refused.
  rows.push_back({"load list, second buffer short", State::KvCache,
                  [](Model& m) {
                    // The main buffer is filled with 5, so the write of the first cache shows as a
                    // change to card memory.
                    return m.loadCacheMemory({std::vector<int8_t>(kMainSize, 5), std::vector<int8_t>(10)}, 0);
                  },
                  StatusCode::Model_BufferSizeMismatched,
                  "Failed to load cache memory - kv_tail(Index: 1): Wrong buffer size (expected: 1024, actual: 10)", 0,
                  true});
  // A 10-byte buffer against kv_main's 4096 is refused by the single-cache form.
  rows.push_back({"dump by name into a short buffer", State::KvCache,
                  [](Model& m) {
                    std::vector<int8_t> buf(10);
                    return m.dumpCacheMemoryByName(buf, "kv_main", 0);
                  },
                  StatusCode::Model_BufferSizeMismatched,
                  "Failed to dump cache memory - kv_main: Wrong buffer size (expected: 4096, actual: 10)", 0, false});
  rows.push_back({"load by name from an empty buffer", State::KvCache,
                  [](Model& m) { return m.loadCacheMemoryByName({}, "kv_main", 0); },
                  StatusCode::Model_BufferSizeMismatched,
                  "Failed to load cache memory - kv_main: Wrong buffer size (expected: 4096, actual: 0)", 0, false});
  rows.push_back({"unknown name", State::KvCache,
                  sc([](Model& m, StatusCode& s) { m.dumpCacheMemoryByName("kv", s, 0); }), StatusCode::Model_CacheNotFound,
                  "Failed to find KV-cache whose name is `kv`", 0, false});
  // A layer hash that names no cache in this model.
  rows.push_back({"unknown layer hash", State::KvCache,
                  [](Model& m) { return m.loadCacheMemoryByLayerHash(std::vector<int8_t>(kMainSize), "cbf29ce484222325", 0); },
                  StatusCode::Model_CacheNotFound, "Failed to find KV-cache whose layer_hash is `cbf29ce484222325`", 0,
                  false});
  // With two caches named kv_main, the load succeeds, warns once and changes the card.
  rows.push_back({"two caches of one name: the first is loaded", State::SameName,
                  [](Model& m) { return m.loadCacheMemoryByName(std::vector<int8_t>(kMainSize, 9), "kv_main", 0); },
                  StatusCode::OK, "", 1, true});
  // The list form loads kv_main and skips the tail's slot that sits off the target cores. It
  // returns OK, and the card changes because of kv_main.
  rows.push_back({"slot off the target cores: the list form skips it", State::TailSlot0OnCore1,
                  [](Model& m) {
                    return m.loadCacheMemory({std::vector<int8_t>(kMainSize, 4), std::vector<int8_t>(kTailSize, 4)}, 0);
                  },
                  StatusCode::OK, "", 0, true});
  rows.push_back({"slot off the target cores: by name", State::TailSlot0OnCore1,
                  sc([](Model& m, StatusCode& s) { m.dumpCacheMemoryByName("kv_tail", s, 0); }),
                  StatusCode::Model_CacheNotFound, "Failed to dump cache memory - kv_tail: No target core found", 0, false});
  rows.push_back({"slot off the target cores: reset", State::TailSlot0OnCore1,
                  [](Model& m) { return m.resetFixedTailCacheMemory(0); }, StatusCode::Model_CacheNotFound,
                  "Failed to reset cache memory - kv_tail: No target core found", 0, false});

  // Each row gets its own fresh model built for its state.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<Model> model = make(row.setup);
    ASSERT_NE(model, nullptr);
    // The rows whose label has "dir" get a whole dump into files_ first, so the directory holds a
    // dump when the refused call runs.
    if (std::string(row.what).find("dir") != std::string::npos) {
      ASSERT_EQ(model->dumpCacheMemory(files_, 0), StatusCode::OK);
    }
    // The slots are filled before the snapshot, so comparing cacheBytes shows whether the call
    // wrote to card memory.
    fillSlots(1);
    const std::vector<uint8_t> before = cacheBytes();
    nq_test::LogCapture log;
    const StatusCode status = row.call(*model);
    expectRow(row, status, log, cacheBytes() != before);
  }
}

}  // namespace
}  // namespace kv_test
