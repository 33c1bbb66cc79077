// Round trips through the writer, the derived sequence lengths and the plain
// behaviour of the in-memory model.

#include <gtest/gtest.h>

#include "hwprof/hardware_description.h"
#include "nq_test/log_capture.h"
#include "nq_test/random_model.h"
#include "zft/writer/model_writer.h"
#include "zft_test_util.h"

namespace {

using namespace vantorel;
namespace writer = zft::writer;

TEST(ZftRoundTrip, SeedsVersionsAndPayloadKeeping) {
  zft_test::ScratchDir dir;
  for (uint32_t version : writer::kFormatVersions) {
    for (uint32_t seed = 1; seed <= 16; ++seed) {
      SCOPED_TRACE(fmt::format("version 0x{:x} seed {}", version, seed));
      const writer::ModelSpec description = nq_test::randomModel(seed, version);
      // The first option repeats the seed in each byte, seed 2 giving 0x02020202, and seed % 3
      // cycles the boundary-word choice through 0, 1 and 2 so each occurs for every version.
      const writer::WriteOptions options{seed * 0x01010101u, static_cast<writer::BoundaryWords>(seed % 3)};
      const std::string path = dir.write("model.zft", writer::ModelWriter(options).write(description).bytes);
      // In place, payload records are expected to point into the model file; extracted, at files
      // in a temporary directory, as expectMatches checks.
      for (bool in_place : {true, false}) {
        SCOPED_TRACE(in_place ? "in place" : "extracted");
        zft::ZFT zft;
        ASSERT_TRUE(zft.load(path, in_place));
        zft_test::expectMatches(zft, description, in_place, path);
        EXPECT_TRUE(zft::validate(zft));
      }
    }
  }
}

struct Maxima {
  uint32_t height, width, channel, cache;
};

struct SequenceCase {
  const char* name;
  uint32_t version;
  std::vector<Maxima> inputs;
  std::vector<Maxima> outputs;
  // Per sequence length: max length, max cache size, its input (position, axis), its outputs (position, axis).
  struct Expected {
    uint32_t max_length, max_cache;
    int input;
    uint8_t input_axis;
    std::map<int, uint8_t> outputs;
  };
  std::vector<Expected> sequences;
  std::vector<std::array<int32_t, 3>> input_indexes;
  std::vector<std::array<int32_t, 3>> output_indexes;
};

// The cases expect each input with a nonzero maximum to open one sequence on its first nonzero
// axis (0 height, 1 width, 2 channel), with that maximum as length and its cache size as
// max_cache; an output joins the first sequence on its own axis. In OutputJoinsFirstOfTwo the
// height-5 output joins sequence 0, and in OutputWithoutMatchRecordsNothing a width output finds
// no width sequence and keeps -1.
const SequenceCase kSequenceCases[] = {
    {"FirstNonzeroAxisOnly", 0x30000, {{0, 128, 64, 0}}, {}, {{128, 0, 0, 1, {}}}, {{-1, 0, -1}}, {}},
    {"NoMaximaNoSequence", 0x40000, {{0, 0, 0, 0}}, {{0, 0, 0, 0}}, {}, {{-1, -1, -1}}, {{-1, -1, -1}}},
    {"OutputJoinsFirstOfTwo",
     0x40000,
     {{10, 0, 0, 0}, {20, 0, 0, 0}},
     {{5, 0, 0, 0}},
     {{10, 0, 0, 0, {{0, 0}}}, {20, 0, 1, 0, {}}},
     {{0, -1, -1}, {1, -1, -1}},
     {{0, -1, -1}}},
    {"OutputOfSecondSequenceGetsItsPosition",
     0x40000,
     {{10, 0, 0, 0}, {0, 0, 30, 0}},
     {{0, 0, 7, 0}},
     {{10, 0, 0, 0, {}}, {30, 0, 1, 2, {{0, 2}}}},
     {{0, -1, -1}, {-1, -1, 1}},
     {{-1, -1, 1}}},
    {"OutputOfSecondSequenceGetsItsPositionV3",
     0x30000,
     {{0, 8, 0, 0}, {0, 0, 9, 0}},
     {{0, 0, 0, 0}, {0, 0, 3, 0}},
     {{8, 0, 0, 1, {}}, {9, 0, 1, 2, {{1, 2}}}},
     {{-1, 0, -1}, {-1, -1, 1}},
     {{-1, -1, -1}, {-1, -1, 1}}},
    {"CachedSequence", 0x40000, {{0, 64, 0, 256}}, {}, {{64, 256, 0, 1, {}}}, {{-1, 0, -1}}, {}},
    {"OutputWithoutMatchRecordsNothing",
     0x40000,
     {{10, 0, 0, 0}},
     {{0, 4, 0, 0}},
     {{10, 0, 0, 0, {}}},
     {{0, -1, -1}},
     {{-1, -1, -1}}},
};

class SequenceDerivation : public testing::TestWithParam<SequenceCase> {};

template <typename D>
void setMaxima(D& d, const Maxima& m) {
  d.max_sequence_height = m.height;
  d.max_sequence_width = m.width;
  d.max_sequence_channel = m.channel;
  // Only the three maxima vary between cases; the caller sets the cache size, and only for inputs.
  d.data_type = 0;
}

template <typename D>
std::array<int32_t, 3> indexes(const D& d) {
  return {d.sequence_index_height, d.sequence_index_width, d.sequence_index_channel};
}

// Loads the written bundle in place and expects each derived sequence length to have type 0, to be
// cached exactly when its cache size is nonzero, and to hold one axis entry per input or output
// built from the fixed values 0, axis, 1.0 and 0.0.
TEST_P(SequenceDerivation, FromTheDescriptions) {
  const SequenceCase& c = GetParam();
  writer::ModelSpec d;
  d.version = c.version;
  writer::BundleSpec bundle;
  for (const Maxima& m : c.inputs) {
    zft::Input input;
    setMaxima(input, m);
    input.max_cache_size = m.cache;
    bundle.inputs.push_back(input);
  }
  for (const Maxima& m : c.outputs) {
    zft::Output output;
    setMaxima(output, m);
    bundle.outputs.push_back(output);
  }
  d.bundles = {bundle};
  zft_test::ScratchDir dir;
  zft::ZFT zft;
  ASSERT_TRUE(zft.load(dir.write("model.zft", writer::ModelWriter().write(d).bytes), true));
  const zft::Bundle& got = zft.getBundles().at(0);

  ASSERT_EQ(got.getSequenceLengths().size(), c.sequences.size());
  for (size_t k = 0; k < c.sequences.size(); ++k) {
    const zft::SequenceLength& s = got.getSequenceLengths()[k];
    const SequenceCase::Expected& e = c.sequences[k];
    EXPECT_EQ(s.type, 0);
    EXPECT_EQ(s.max_sequence_length, e.max_length) << k;
    EXPECT_EQ(s.max_cache_size, e.max_cache) << k;
    EXPECT_EQ(s.cached, e.max_cache != 0) << k;
    const std::map<int, std::vector<zft::SequenceLengthAxis>> inputs{
        {e.input, {zft::SequenceLengthAxis{0, e.input_axis, 1.0f, 0.0f}}}};
    EXPECT_EQ(s.inputs, inputs) << k;
    std::map<int, std::vector<zft::SequenceLengthAxis>> outputs;
    for (const auto& [position, axis] : e.outputs) outputs[position] = {zft::SequenceLengthAxis{0, axis, 1.0f, 0.0f}};
    EXPECT_EQ(s.outputs, outputs) << k;
  }
  // Only as many inputs and outputs are checked as the case lists indexes for.
  for (size_t i = 0; i < c.input_indexes.size(); ++i) EXPECT_EQ(indexes(got.getInputs()[i]), c.input_indexes[i]);
  for (size_t i = 0; i < c.output_indexes.size(); ++i) EXPECT_EQ(indexes(got.getOutputs()[i]), c.output_indexes[i]);
}

INSTANTIATE_TEST_SUITE_P(Cases, SequenceDerivation, testing::ValuesIn(kSequenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZftModel, IsSupportedHardware) {
  const hwprof::HardwareDescription orvix_rb("orvix-rb");
  const uint32_t id = orvix_rb.getDeviceId();
  EXPECT_EQ(id, 3u) << "the fixtures target orvix-rb by its code";
  struct Case {
    uint32_t format_version, target_device;
    bool supported;
  };
  // The three 0x2000x versions and 0x6fff0000 are expected to pass with a device word of id plus
  // 4, while 0x40000 passes only with the id itself; no case may log an error.
  const Case cases[] = {
      {0x20000, id + 4, true}, {0x20001, id + 4, true},  {0x20002, id + 4, true}, {0x6fff0000, id + 4, true},
      {0x40000, id, true},     {0x40000, id + 1, false}, {0x30000, id, true},     {0x70001, id, true},
  };
  for (const Case& c : cases) {
    zft::ZFT zft;
    zft.setHeader(c.format_version, 0, c.target_device);
    nq_test::LogCapture log;
    EXPECT_EQ(zft.isSupportedHardware(orvix_rb), c.supported) << std::hex << c.format_version;
    EXPECT_EQ(log.errors(), 0u);
  }
  nq_test::LogCapture log;
  // A default object still holds the 0x7fffffff format version checked below, which is refused
  // with exactly one error line.
  EXPECT_FALSE(zft::ZFT().isSupportedHardware(orvix_rb));
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"ZFT contains invalid format version"});
}

TEST(ZftModel, DefaultsAndSetters) {
  zft::ZFT zft;
  // A fresh object reports 0x7fffffff for the three words setHeader sets, 0 for the fourth, and
  // has no bundles or temporary directory.
  EXPECT_EQ(zft.getFormatVersion(), 0x7fffffffu);
  EXPECT_EQ(zft.getHeaderWord3(), 0x7fffffffu);
  EXPECT_EQ(zft.getTargetDevice(), 0x7fffffffu);
  EXPECT_EQ(zft.getHeaderWord4(), 0u);
  EXPECT_TRUE(zft.getBundles().empty());
  EXPECT_TRUE(zft.getTempDirectory().empty());

  zft.setHeader(0x30000, 7, 9);
  EXPECT_EQ(zft.getFormatVersion(), 0x30000u);
  EXPECT_EQ(zft.getHeaderWord3(), 7u);
  EXPECT_EQ(zft.getTargetDevice(), 9u);

  zft::Metadatum m;
  m.size = 3;
  m.path = "x";
  zft.setMetadata({m, m});
  // Handing the getter's own list back to the setter must leave both entries in place.
  zft.setMetadata(zft.getMetadata());
  EXPECT_EQ(zft.getMetadata(), (std::vector<zft::Metadatum>{m, m}));

  zft::Bundle bundle;
  EXPECT_EQ(bundle.getIndex(), 0x7fffffffu);
  const zft::Input input;
  // -1 is the no-sequence index that the sequence cases above expect for unmatched axes.
  EXPECT_EQ(input.sequence_index_height, -1);
  EXPECT_EQ(input.io_type, 255);
  EXPECT_EQ(zft::RmemId{}.factor, 1.0f);
}

}  // namespace
