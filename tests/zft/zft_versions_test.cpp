// Formats 2, 5, 6 and 7: version-2 extraction, "@GCX", validate() and the
// minimal model that model creation needs.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "nq_test/log_capture.h"
#include "nq_test/random_model.h"
#include "zft/writer/model_writer.h"
#include "zft/writer/presets.h"
#include "zft_test_util.h"

namespace {

using namespace vantorel;
namespace writer = zft::writer;

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

writer::MetadatumSpec metadatum(const std::string& payload) {
  writer::MetadatumSpec m;
  m.payload = text(payload);
  // The record's size must equal the payload length, since expectMetadata compares it with the
  // loaded size and reads that many bytes back.
  m.record.size = static_cast<uint32_t>(m.payload.size());
  return m;
}

// Offset of the n-th occurrence of a 32-bit word in the file.
size_t findWord(const std::vector<uint8_t>& bytes, uint32_t word, int n = 0) {
  // Every byte offset is tried, not just multiples of four, and words are read in host byte order;
  // n-- runs only on a match, so n = 1 returns the second occurrence.
  for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + i, 4);
    if (v == word && n-- == 0) return i;
  }
  return std::string::npos;
}

// Gives two bundles their own metadata texts; in version 2 the file-level list must copy bundle
// 0's, while bundle 1's payloads land in their own subdirectory when extracted.
TEST(ZftVersion2, EachBundlesMetadataKeepsItsOwnBytes) {
  writer::ModelSpec d = nq_test::randomModel(5, 0x20002);
  // resize copies bundle 0, so the two bundles differ only in the metadata set below.
  d.bundles.resize(2, d.bundles[0]);
  d.bundles[0].metadata = {metadatum("bundle zero, first"), metadatum("bundle zero, second")};
  d.bundles[1].metadata = {metadatum("bundle one, first"), metadatum("bundle one, second!")};
  zft_test::ScratchDir dir;
  const std::string path = dir.write("model.zft", writer::ModelWriter().write(d).bytes);
  for (bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "extracted");
    zft::ZFT zft;
    ASSERT_TRUE(zft.load(path, in_place));
    zft_test::expectMatches(zft, d, in_place, path);
    if (!in_place) {
      EXPECT_EQ(zft_test::listDirectory(zft.getTempDirectory() / "bundle1"),
                (std::vector<std::string>{"meta0.bin", "meta1.bin"}));
    }
    // The file-level copy is a copy: changing it leaves the bundle's list alone.
    zft.getMetadata()[0].size = 12345;
    EXPECT_NE(zft.getBundles()[0].getMetadata()[0].size, 12345u);
  }
}

TEST(ZftVersion2, NoBundlesLeaveTheFileMetadataEmpty) {
  writer::ModelSpec d;
  d.version = 0x20001;
  zft_test::ScratchDir dir;
  zft::ZFT zft;
  // Extracted loading is used here, so even with no payload to write the load must succeed, and
  // the file-level copy of the absent first bundle stays empty.
  ASSERT_TRUE(zft.load(dir.write("model.zft", writer::ModelWriter().write(d).bytes), false));
  EXPECT_TRUE(zft.getBundles().empty());
  EXPECT_TRUE(zft.getMetadata().empty());
}

TEST(ZftVersion2, OnlyOneBoundaryByteOrderAndTheBundleEnd) {
  const std::vector<uint8_t> good = writer::ModelWriter().write(writer::allFieldsModel(0x20002)).bytes;
  struct Case {
    const char* name;
    uint32_t word;
    int occurrence;
    uint32_t replacement;
    const char* error;
  };
  const Case cases[] = {
      {"core boundary swapped", 0x12345678, 0, 0x78563412, "Organizing core : Boundary has been compromised."},
      {"bundle end", 0xDEADBEEF, 0, 0x12345678, "Organizing ZFT bundle : Boundary has been compromised."},
  };
  zft_test::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    const size_t at = findWord(bytes, c.word, c.occurrence);
    ASSERT_NE(at, std::string::npos);
    // The first case writes the same word with its bytes reversed, the second overwrites the
    // bundle-end word; each expects only the one boundary error named in the case.
    std::memcpy(bytes.data() + at, &c.replacement, 4);
    // The checksum is recomputed so it agrees with the altered bytes.
    writer::writeChecksum(bytes);
    nq_test::LogCapture log;
    zft::ZFT zft;
    EXPECT_FALSE(zft.load(dir.write("model.zft", bytes), true));
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{c.error});
  }
}

struct GcxCase {
  const char* name;
  uint32_t properties_word;
  size_t executor, abi;
  bool loads;
};

TEST(ZftGcExecutor, PresenceAndSizes) {
  // Presence is the low bit of properties_word, so 0xF1 counts as present and 2 as absent. The
  // cases expect a load to fail when a present executor has no payload at all or an absent one has
  // either payload.
  const GcxCase cases[] = {
      {"absent", 0, 0, 0, true},
      {"present with both", 1, 40, 12, true},
      {"present with executor only", 0xF1, 8, 0, true},
      {"present without payload", 1, 0, 0, false},
      {"absent with an ABI", 0, 0, 12, false},
      {"absent with an executor", 2, 5, 0, false},
  };
  zft_test::ScratchDir dir;
  for (const GcxCase& c : cases) {
    SCOPED_TRACE(c.name);
    writer::ModelSpec d = writer::minimalModel(0x70001);
    d.gc_executor.properties_word = c.properties_word;
    d.gc_executor.executor = writer::fixturePayload("FIXTURE gcx ", c.executor);
    d.gc_executor.abi = writer::fixturePayload("FIXTURE abi ", c.abi);
    const writer::FileImage image = writer::ModelWriter().write(d);
    const std::string path = dir.write("model.zft", image.bytes);
    for (bool in_place : {true, false}) {
      nq_test::LogCapture log;
      zft::ZFT zft;
      // Both loading modes must agree on success or failure.
      ASSERT_EQ(zft.load(path, in_place), c.loads);
      if (!c.loads) {
        EXPECT_EQ(log.messages(spdlog::level::err),
                  std::vector<std::string>{fmt::format(
                      "GC Executor Property (is_present={}) does not match its payload (executor {} bytes, ABI {} "
                      "bytes).",
                      (c.properties_word & 1) != 0, c.executor, c.abi)});
        continue;
      }
      zft_test::expectMatches(zft, d, in_place, path);
      const zft::GcExecutor& g = zft.getGcExecutor();
      if (in_place) {
        const auto field = std::find_if(image.size_fields.begin(), image.size_fields.end(),
                                        [](const writer::SizeField& f) { return f.label == "gc executor size"; });
        ASSERT_NE(field, image.size_fields.end());
        if (c.executor != 0) {
          // In place, the executor bytes must start right after the 4-byte size word the writer
          // recorded under "gc executor size"; an empty executor's offset is left to
          // expectMatches, which requires 0.
          EXPECT_EQ(g.executor_offset, field->offset + 4) << "the byte after the size word";
        }
      } else {
        // Extraction writes one file per non-empty payload; the minimal model's single section
        // binary is always there, and the list is sorted to match listDirectory.
        std::vector<std::string> files = {"bundle0_binary0.bin"};
        if (c.abi != 0) files.push_back("abi.bin");
        if (c.executor != 0) files.push_back("gc_executor.bin");
        std::sort(files.begin(), files.end());
        EXPECT_EQ(zft_test::listDirectory(zft.getTempDirectory()), files);
      }
    }
  }
}

TEST(ZftGcExecutor, TruncatedExecutorFails) {
  writer::ModelSpec d = writer::minimalModel(0x70001);
  d.gc_executor.properties_word = 1;
  d.gc_executor.executor = writer::fixturePayload("FIXTURE gcx ", 64);
  std::vector<uint8_t> bytes = writer::ModelWriter().write(d).bytes;
  const size_t gcx = findWord(bytes, 0x58434740);  // "@GCX"
  ASSERT_NE(gcx, std::string::npos);
  // The checksum is rewritten after truncation, and the only error expected is that the payload
  // does not fit; a failed load must also leave the GC executor at its default.
  bytes.resize(gcx + 12 + 30);  // tag, properties word, size word and 30 of the 64 bytes
  writer::writeChecksum(bytes);
  zft_test::ScratchDir dir;
  const std::string path = dir.write("model.zft", bytes);
  for (bool in_place : {true, false}) {
    nq_test::LogCapture log;
    zft::ZFT zft;
    EXPECT_FALSE(zft.load(path, in_place));
    const auto errors = log.messages(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("ZFT payload of 64 bytes does not fit")) << errors[0];
    EXPECT_EQ(zft.getGcExecutor(), zft::GcExecutor{});
  }
}

// validate() over a loaded seven-format model with one field broken at a time.
struct ValidateCase {
  const char* name;
  // damage is a plain function pointer, so the cases use captureless lambdas; "valid" changes
  // nothing.
  void (*damage)(writer::BundleSpec&);
  // An empty error string marks a case validate() must accept without logging.
  const char* error;
};

// Builds a model validate() accepts: two rmem ids, so rmem indexes must lie in [0, 2); one
// sequence length, so each sequence index must be -1 or 0; one input and one output, which the
// sequence's maps reference by key 0.
writer::ModelSpec validatable() {
  writer::ModelSpec d = writer::minimalModel(0x70000);
  writer::BundleSpec& b = d.bundles[0];
  b.rmem_ids = {zft::RmemId{1, 7, 1.0f, 0.0f}, zft::RmemId{2, 8, 1.0f, 0.0f}};
  zft::SequenceLength q;
  q.type = 0;
  q.max_sequence_length = 4;
  q.inputs = {{0, {zft::SequenceLengthAxis{0, 0, 1.0f, 0.0f}}}};
  q.outputs = {{0, {zft::SequenceLengthAxis{0, 0, 1.0f, 0.0f}}}};
  q.sequence_rmem_indexes = {0};
  q.cache_rmem_indexes = {1};
  b.sequence_lengths = {q};
  b.inputs[0].sequence_index_height = 0;
  b.outputs[0].sequence_index_height = 0;
  zft::RelocationInfo r;
  r.blocks[0x800000000] = zft::RelocationBlock{0x800000000, 0x2000, 1};
  // 0xFFFFFFFFFFFFF000 + 0xFFF = 0xFFFFFFFFFFFFFFFF, the last address, so this block fits; the
  // "block wraps" case grows it to 0x1000, whose end would pass 2^64.
  r.blocks[0xFFFFFFFFFFFFF000] = zft::RelocationBlock{0xFFFFFFFFFFFFF000, 0xFFF, 3};  // ends at the last byte
  r.core_mode = 0;
  r.group = 0;
  b.relocation_info = {r};
  return d;
}

const ValidateCase kValidateCases[] = {
    {"valid", [](writer::BundleSpec&) {}, ""},
    {"sequence index -2", [](writer::BundleSpec& b) { b.inputs[0].sequence_index_width = -2; },
     "Bundle 0 input 0: sequence_index_width -2 is neither -1 nor below the 1 sequence length(s)."},
    {"sequence index n", [](writer::BundleSpec& b) { b.outputs[0].sequence_index_channel = 1; },
     "Bundle 0 output 0: sequence_index_channel 1 is neither -1 nor below the 1 sequence length(s)."},
    {"input key equal to the input count",
     [](writer::BundleSpec& b) { b.sequence_lengths[0].inputs[1] = {zft::SequenceLengthAxis{}}; },
     "Bundle 0 sequence length 0: inputs key 1 is outside [0, 1)."},
    {"negative output key", [](writer::BundleSpec& b) { b.sequence_lengths[0].outputs[-1] = {}; },
     "Bundle 0 sequence length 0: outputs key -1 is outside [0, 1)."},
    {"rmem index equal to the rmem-id count",
     [](writer::BundleSpec& b) { b.sequence_lengths[0].sequence_rmem_indexes.push_back(2); },
     "Bundle 0 sequence length 0: sequence_rmem_indexes value 2 is outside [0, 2)."},
    {"negative cache rmem index", [](writer::BundleSpec& b) { b.sequence_lengths[0].cache_rmem_indexes = {-1}; },
     "Bundle 0 sequence length 0: cache_rmem_indexes value -1 is outside [0, 2)."},
    {"block wraps",
     [](writer::BundleSpec& b) {
       b.relocation_info[0].blocks[0xFFFFFFFFFFFFF000] = zft::RelocationBlock{0xFFFFFFFFFFFFF000, 0x1000, 3};
     },
     "Bundle 0 relocation record 0: block at 0xfffffffffffff000 of size 0x1000 wraps around the address space."},
};

class ZftValidate : public testing::TestWithParam<ValidateCase> {};

TEST_P(ZftValidate, OneErrorLinePerViolation) {
  const ValidateCase& c = GetParam();
  writer::ModelSpec d = validatable();
  c.damage(d.bundles[0]);
  zft_test::ScratchDir dir;
  zft::ZFT zft;
  ASSERT_TRUE(zft.load(dir.write("model.zft", writer::ModelWriter().write(d).bytes), true))
      << "load keeps the values as read";
  nq_test::LogCapture log;
  // validate() must return true exactly when the case expects no error, and each violation must
  // produce exactly one error line.
  EXPECT_EQ(zft::validate(zft), *c.error == '\0');
  const std::vector<std::string> expected =
      *c.error == '\0' ? std::vector<std::string>{} : std::vector<std::string>{c.error};
  EXPECT_EQ(log.messages(spdlog::level::err), expected);
}

// Test names may hold only letters, digits and underscores, so every other character becomes '_':
// "sequence index -2" becomes "sequence_index__2".
INSTANTIATE_TEST_SUITE_P(Cases, ZftValidate, testing::ValuesIn(kValidateCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

// Bundle 0 stays valid while bundle 1 gets two unrelated violations; both must be reported, input
// before sequence length, so validate() must not stop at the first.
TEST(ZftValidateAll, ViolationsAreCountedNotStoppedAtTheFirst) {
  writer::ModelSpec d = validatable();
  d.bundles.push_back(d.bundles[0]);
  d.bundles[1].inputs[0].sequence_index_height = -5;
  d.bundles[1].sequence_lengths[0].cache_rmem_indexes = {9};
  zft_test::ScratchDir dir;
  zft::ZFT zft;
  ASSERT_TRUE(zft.load(dir.write("model.zft", writer::ModelWriter().write(d).bytes), true));
  nq_test::LogCapture log;
  EXPECT_FALSE(zft::validate(zft));
  const auto errors = log.messages(spdlog::level::err);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("Bundle 1 input 0")) << errors[0];
  EXPECT_TRUE(errors[1].starts_with("Bundle 1 sequence length 0")) << errors[1];
}

TEST(ZftMinimalModel, LoadsInPlaceAtEachFormat) {
  zft_test::ScratchDir dir;
  // The minimal model is loaded only in place at 0x60000, 0x70000 and 0x70001, and must also pass
  // validate().
  for (uint32_t version : {0x60000u, 0x70000u, 0x70001u}) {
    SCOPED_TRACE(fmt::format("0x{:x}", version));
    const writer::ModelSpec d = writer::minimalModel(version);
    const std::string path = dir.write("minimal.zft", writer::ModelWriter().write(d).bytes);
    zft::ZFT zft;
    ASSERT_TRUE(zft.load(path, true));
    zft_test::expectMatches(zft, d, true, path);
    EXPECT_TRUE(zft::validate(zft));
    // Target device 3 and empty property and metadata lists are what minimalModel is expected to
    // produce.
    EXPECT_EQ(zft.getTargetDevice(), 3u);
    EXPECT_TRUE(zft.getProperties().empty());
    EXPECT_TRUE(zft.getMetadata().empty());

    // What model creation asks of it: one bundle with an input, an output and a
    // section binary, and every Single-mode placement on core word 0x10001.
    ASSERT_EQ(zft.getBundles().size(), 1u);
    const zft::Bundle& b = zft.getBundles()[0];
    ASSERT_EQ(b.getInputs().size(), 1u);
    ASSERT_EQ(b.getOutputs().size(), 1u);
    ASSERT_EQ(b.getSectionBinaryList().size(), 1u);
    EXPECT_EQ(b.getIndex(), 0u);
    ASSERT_EQ(b.getCores().size(), 1u);
    EXPECT_EQ(b.getCores()[0].core_mode, 0u);
    EXPECT_EQ(b.getCores()[0].cores, std::vector<uint32_t>{1});
    EXPECT_EQ(b.getCores()[0].clusters, std::vector<uint32_t>{0x10000});
    std::vector<const zft::Placement*> placements;
    for (const auto& p : b.getInputs()[0].placements) placements.push_back(&p);
    for (const auto& p : b.getOutputs()[0].placements) placements.push_back(&p);
    for (const auto& p : b.getSectionBinaryList()[0].placements) placements.push_back(&p);
    for (const zft::Placement* p : placements) {
      EXPECT_EQ(p->core_config.core_mode, 0u);
      // The cluster and core fields are OR-ed, so cluster 0x10000 and core 1, matching the
      // bundle's core list, give 0x10001.
      EXPECT_EQ(
          static_cast<uint32_t>(p->core_config.core_id.cluster) | static_cast<uint32_t>(p->core_config.core_id.core),
          0x10001u);
      EXPECT_EQ(p->flag, 1);
    }
    EXPECT_EQ(b.getInputs()[0].name, "input_0");
    EXPECT_EQ(b.getOutputs()[0].name, "output_0");
    EXPECT_EQ(b.getInputs()[0].placements[0].address, 0x800000000u);
    EXPECT_EQ(b.getOutputs()[0].placements[0].address, 0x800001000u);
    EXPECT_EQ(b.getInputs()[0].byte_list, (std::vector<uint8_t>{0, 2}));
    EXPECT_EQ(b.getInputs()[0].npu_data_type, 2);
    // One NPU layout for both, a channel block of 64 (loop-back runs rely on it).
    const auto expectShapes = [](const auto& io) {
      // The NPU shape has 64 channels where the original and reshaped shapes have 3.
      EXPECT_EQ(std::tie(io.height, io.width, io.channel), std::tuple(4u, 4u, 64u)) << io.name;
      EXPECT_EQ(std::tie(io.original_height, io.original_width, io.original_channel), std::tuple(4u, 4u, 3u))
          << io.name;
      EXPECT_EQ(std::tie(io.reshaped_height, io.reshaped_width, io.reshaped_channel), std::tuple(4u, 4u, 3u))
          << io.name;
    };
    expectShapes(b.getInputs()[0]);
    expectShapes(b.getOutputs()[0]);
    const zft::SectionBinary& s = b.getSectionBinaryList()[0];
    EXPECT_EQ(s.placements[0].address, 0x100800000u);
    // The section binary is read back through its record's path, offset and size and must equal
    // the 256-byte fixture payload.
    EXPECT_EQ(zft_test::readRange(s.path, s.offset, s.size), writer::fixturePayload("FIXTURE b0 s0 ", 256));
  }
}

}  // namespace
