// The tail edits: the argument words they send, the guards before anything
// runs, and the cache as the NPU leaves it, on the card's stand-in program.
#include "kv_cache_fixture.h"
#include "nq_test/log_capture.h"

namespace kv_test {
namespace {

// Fixture that adds one launch helper to KvCacheTest; the tests read rearrangements_ from the base
// to count how many rearrangements ran.
class CacheTailTest : public KvCacheTest {
 protected:
  // Installs the rearranger only when the launch gave a model. A null result is returned as is, so
  // each test's ASSERT_NE stops the test before anything uses it.
  std::unique_ptr<Model> launchedWithRearranger(const writer::ModelSpec& model) {
    std::unique_ptr<Model> m = launched(model);
    if (m != nullptr) installRearranger(*m);
    return m;
  }
};

TEST_F(CacheTailTest, FilterSendsItsWordsAndKeepsTheMaskedPositions) {
  std::unique_ptr<Model> m = launchedWithRearranger(spec());
  ASSERT_NE(m, nullptr);
  // Main memory as fillSlots(1) leaves it; the expected image after the filter is computed from
  // this copy.
  const std::vector<uint8_t> before = fillSlots(1)[0];
  StatusCode status = StatusCode::InternalError;
  // One of the four tail positions is masked out, so the cache shrinks from 100 to 99.
  EXPECT_EQ(m->filterCacheTail(100, 4, {true, false, true, true}, status), 99);
  EXPECT_EQ(status, StatusCode::OK);
  // Worked: the first word is the tail size 4. The second is where the tail starts, 100 − 4 = 96.
  // The third is the mask as bits with positions 0, 2 and 3 set, 1 + 4 + 8 = 13. The other five
  // words stay zero.
  EXPECT_EQ(argumentWords(*m), (std::vector<uint32_t>{4, 96, 13, 0, 0, 0, 0, 0}));
  EXPECT_EQ(peek(kMain0, kMainSize), filtered(before, 4, 96, 13));
  // Exactly one rearrangement was counted for this call.
  EXPECT_EQ(rearrangements_, 1);
}

TEST_F(CacheTailTest, MoveSendsItsWordsAndMovesTheTail) {
  std::unique_ptr<Model> m = launchedWithRearranger(spec());
  ASSERT_NE(m, nullptr);
  const std::vector<uint8_t> before = fillSlots(2)[0];
  StatusCode status = StatusCode::InternalError;
  // Granule 64 (the input's channel block): dst 0, src 64, end 128.
  EXPECT_EQ(m->moveCacheTail(0, 40, 128, status), 64);
  EXPECT_EQ(status, StatusCode::OK);
  // In these numbers words 3 to 7 are src 64, dst 0, end − src 64, dst + (end − src) 64 and src −
  // dst 64; the same pattern holds for the large values in MoveNearTheTopOfTheRange.
  EXPECT_EQ(argumentWords(*m), (std::vector<uint32_t>{0, 0, 0, 64, 0, 64, 64, 64}));
  // The expected image is built from the snapshot with the same src, dst and length.
  EXPECT_EQ(peek(kMain0, kMainSize), moved(before, 64, 0, 64));
  EXPECT_EQ(rearrangements_, 1);

  // Afterwards the core runs the model again: IMEM holds its program and an echo comes back.
  EXPECT_EQ(peek(kImem, 14), std::vector<uint8_t>({'F', 'I', 'X', 'T', 'U', 'R', 'E', ' ', 'b', '0', ' ', 's', '0', ' '}));
  std::vector<float> values = facade_test::ramp(48);
  std::vector<int64_t> shape = {1, 4, 4, 3};
  NDArray<float> input(values.data(), shape);
  StatusCode sc = StatusCode::InternalError;
  // The rearrangement must leave the model runnable: every value comes back as the echo of its
  // input.
  std::vector<NDArray<float>> outputs = m->infer({input}, 4u, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  ASSERT_EQ(outputs.size(), 1u);
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(outputs[0].data()[i], facade_test::echoed(values[i])) << i;
}

// Near 2^31 the sum and the roundings need more than 32 signed bits; the
// words still fit their 32 unsigned bits.
TEST_F(CacheTailTest, MoveNearTheTopOfTheRange) {
  writer::ModelSpec model = spec();
  // Raising the maximum keeps the overflow guard out of the way, so the sum guard and the rounding
  // are what get exercised.
  model.bundles[0].sequence_lengths[0].max_cache_size = 0xffffffffu;
  std::unique_ptr<Model> m = launchedWithRearranger(model);
  ASSERT_NE(m, nullptr);
  StatusCode status = StatusCode::InternalError;
  nq_test::LogCapture log;
  // 0x40000000 + 0x40000000 is 2^31, one past 0x7fffffff, so the sum guard refuses and the call
  // returns cache_size unchanged. The logged line shows the sum's operands and the cache size as
  // plain positive numbers.
  EXPECT_EQ(m->moveCacheTail(0x40000000, 0x40000000, 0x7fffffff, status), 0x7fffffff);
  EXPECT_EQ(status, StatusCode::Model_InvalidSupplementary);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{
                "Failed to move cache tail - `num_head` + `num_tail` > `cache_size` (1073741824 + 1073741824 > 2147483647)"});
  // The refusal comes before any rearrangement is counted.
  EXPECT_EQ(rearrangements_, 0);

  // dst 64, src 2147483584, end 2147483648.
  EXPECT_EQ(m->moveCacheTail(16, 15, 0x7fffffff, status), 127);
  EXPECT_EQ(status, StatusCode::OK);
  // Same word layout as the small move: the last word is 2147483584 − 64 = 2147483520, and 64 + 64
  // = 128 is the end of the moved block.
  EXPECT_EQ(argumentWords(*m), (std::vector<uint32_t>{0, 0, 0, 2147483584u, 64, 64, 128, 2147483520u}));
  EXPECT_EQ(rearrangements_, 1);
}

TEST_F(CacheTailTest, GuardsRefuseBeforeAnythingRuns) {
  std::unique_ptr<Model> m = launchedWithRearranger(spec());
  ASSERT_NE(m, nullptr);
  // One guard case: the call to make, the return value and status it must give, and the single
  // error line it must log.
  struct Case {
    const char* what;
    std::function<int(Model&, StatusCode&)> call;
    int result;
    StatusCode status;
    std::string line;  // empty: none
  };
  // The factories copy their arguments into the stored call, so each case replays exactly the
  // values written in its row.
  const auto filter = [](int cache, int tail, std::vector<bool> mask) {
    return [=](Model& model, StatusCode& s) { return model.filterCacheTail(cache, tail, mask, s); };
  };
  const auto move = [](int head, int tail, int cache) {
    return [=](Model& model, StatusCode& s) { return model.moveCacheTail(head, tail, cache, s); };
  };
  // Every refused call returns the cache_size it was passed. Worked for move(20, 10, 33): dst 20
  // rounds up to 64, src 33 − 10 = 23 rounds down to 0, and 64 > 0 is refused. The last two rows
  // succeed with nothing to do. In the first, head and tail fill the whole cache. In move(64, 10,
  // 100), src 90 rounds down to 64, the same as dst.
  const Case cases[] = {
      {"filter, negative", filter(-1, 0, {}), -1, StatusCode::Model_InvalidSupplementary,
       "Failed to filter cache tail - negative arguments (`cache_size`: -1, `tail_size`: 0)"},
      {"filter, over the maximum", filter(129, 1, {true}), 129, StatusCode::Model_CacheOverflow,
       "Failed to filter cache tail - `cache_size` (129) exceeds `max_cache_size` (128)."},
      {"filter, tail of 33", filter(100, 33, std::vector<bool>(33, true)), 100, StatusCode::Model_InvalidSupplementary,
       "Failed to filter cache tail - `tail_size` (33) is larger than 32 or `cache_size` (100)."},
      {"filter, tail past the cache", filter(3, 4, std::vector<bool>(4, true)), 3,
       StatusCode::Model_InvalidSupplementary,
       "Failed to filter cache tail - `tail_size` (4) is larger than 32 or `cache_size` (3)."},
      {"filter, mask of another length", filter(100, 4, {true}), 100, StatusCode::Model_InvalidSupplementary,
       "Failed to filter cache tail - `tail_size` (4) and `mask.size()` (1) are mismatched."},
      {"move, negative", move(0, -1, 10), 10, StatusCode::Model_InvalidSupplementary,
       "Failed to move cache tail - negative arguments (`num_head`: 0, `num_tail`: -1, `cache_size`: 10)"},
      {"move, over the maximum", move(1, 1, 200), 200, StatusCode::Model_CacheOverflow,
       "Failed to move cache tail - `cache_size` (200) exceeds maxinum cache size (128)"},
      {"move, head and tail past the cache", move(60, 50, 100), 100, StatusCode::Model_InvalidSupplementary,
       "Failed to move cache tail - `num_head` + `num_tail` > `cache_size` (60 + 50 > 100)"},
      {"move, destination after source", move(20, 10, 33), 33, StatusCode::Model_InvalidSupplementary,
       "Failed to move cache tail - `r_move_dst` (64) > `r_move_src` (0)."},
      {"move, head and tail are the cache", move(60, 40, 100), 100, StatusCode::OK, ""},
      {"move, destination is the source", move(64, 10, 100), 100, StatusCode::OK, ""},
  };
  // One snapshot serves all cases, since none of them may change main memory.
  const std::vector<uint8_t> before = fillSlots(3)[0];
  for (const Case& c : cases) {
    // Names the case in any failure from the loop body.
    SCOPED_TRACE(c.what);
    // Preset to a value no case expects, so a call that never writes the status fails the check.
    StatusCode status = StatusCode::InternalError;
    // A fresh capture per case keeps each case's error lines apart.
    nq_test::LogCapture log;
    EXPECT_EQ(c.call(*m, status), c.result);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(log.messages(spdlog::level::err),
              c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
  // Neither the refusals nor the two successful no-op moves ran a rearrangement.
  EXPECT_EQ(rearrangements_, 0);
  EXPECT_EQ(peek(kMain0, kMainSize), before);
}

TEST_F(CacheTailTest, ModelsThatCannotRearrange) {
  // No section of type 7: no rearrangement program.
  writer::ModelSpec model = spec();
  // Erasing the second section binary leaves a model that still launches, as the ASSERT below
  // shows, so the refusal comes from the filter itself.
  model.bundles[0].section_binaries.erase(model.bundles[0].section_binaries.begin() + 1);
  std::unique_ptr<Model> m = launchedWithRearranger(model);
  ASSERT_NE(m, nullptr);
  StatusCode status = StatusCode::InternalError;
  {
    nq_test::LogCapture log;
    // The arguments match ones accepted elsewhere, so the refusal comes from the missing program,
    // and the cache size comes back unchanged.
    EXPECT_EQ(m->filterCacheTail(100, 4, {true, true, true, true}, status), 100);
    EXPECT_EQ(status, StatusCode::Model_InvalidSupplementary);
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{"Failed to rearrange cache memory - bundle_0 doesn't support cache rearrangement"});
  }
  // Three bundles: the tail edits need exactly one.
  std::unique_ptr<Model> variants = launched(facade_test::apart(writer::variantsModel(0x70000), 1));
  ASSERT_NE(variants, nullptr);
  nq_test::LogCapture log;
  // All-zero arguments pass every argument guard shown in GuardsRefuseBeforeAnythingRuns, so the
  // refusal here comes from the bundle count alone.
  EXPECT_EQ(variants->filterCacheTail(0, 0, {}, status), 0);
  EXPECT_EQ(status, StatusCode::Model_InvalidSupplementary);
  EXPECT_EQ(variants->moveCacheTail(0, 0, 0, status), 0);
  EXPECT_EQ(status, StatusCode::Model_InvalidSupplementary);
  // Both calls logged one line each into the same capture, in call order.
  EXPECT_EQ(log.messages(spdlog::level::err),
            (std::vector<std::string>{"`filterCacheTail` is not available for a a model with CPU-offload.",
                                      "`moveCacheTail` is not available for a a model with CPU-offload."}));
  // Neither model reached the rearranger.
  EXPECT_EQ(rearrangements_, 0);
}

}  // namespace
}  // namespace kv_test
