// Scenario linking against blobs written by hand (golden/*.hex), and one row
// per refusal of the builder.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "inference/task/gc_scenario/scenario.h"
#include "zft/writer/presets.h"

namespace {

using namespace gc_scenario;

// Bytes of an annotated hex file: '#' starts a comment; a token is hex bytes
// in the order written, or "xx*N" for N copies of one byte.
std::vector<uint8_t> golden(const std::string& name) {
  // The golden directory comes from the NQ_GC_GOLDEN_DIR macro. A missing file is reported but
  // parsing continues with no bytes, so the comparison fails too.
  std::ifstream file(std::string(NQ_GC_GOLDEN_DIR) + "/" + name);
  EXPECT_TRUE(file) << name;
  std::vector<uint8_t> bytes;
  std::string line;
  while (std::getline(file, line)) {
    // Everything from '#' to the end of the line is dropped before tokenising.
    std::istringstream tokens(line.substr(0, line.find('#')));
    std::string token;
    while (tokens >> token) {
      const size_t star = token.find('*');
      if (star != std::string::npos) {
        // The count after '*' is decimal and the byte before it is hex, so "00*16" appends sixteen
        // zero bytes.
        bytes.insert(bytes.end(), std::stoul(token.substr(star + 1)),
                     static_cast<uint8_t>(std::stoul(token.substr(0, star), nullptr, 16)));
        continue;
      }
      // Pairs of hex digits are read in order. A trailing odd digit is ignored because i + 1 must
      // stay below the size.
      for (size_t i = 0; i + 1 < token.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(token.substr(i, 2), nullptr, 16)));
      }
    }
  }
  return bytes;
}

Abi presetAbi() { return ParseAbiJson(vantorel::zft::writer::kGcAbiText); }

// A step whose payload is bytes copies of fill, assigned to the given core.
Step run(StepType type, size_t bytes, uint8_t fill, uint32_t core = 0) {
  Step step;
  step.type = type;
  step.payload.assign(bytes, fill);
  step.core = core;
  return step;
}

Step runLocal(size_t bytes, uint8_t fill, uint32_t imemDmaSize) {
  Step step = run(StepType::RunLocal, bytes, fill);
  step.imem_dma_size = imemDmaSize;
  // One IMEM address per local core, four in all, as the start-info block expects.
  step.core_imem_addr = {0x100800000, 0x101800000, 0x102800000, 0x103800000};
  return step;
}

Step sync() {
  Step step;
  step.type = StepType::Sync;
  return step;
}

Step copy(uint64_t src, uint64_t dst, uint32_t size) {
  Step step;
  step.type = StepType::CopyData;
  step.src = src;
  step.dst = dst;
  step.size = size;
  return step;
}

// num_gc is the number of lists, and each list holds one GC's steps. The builder returns one blob
// per GC.
std::vector<ScenarioBlob> build(const Abi& abi, std::vector<std::vector<Step>> lists) {
  ScenarioBuilder builder(abi, static_cast<uint32_t>(lists.size()));
  builder.gc_steps = std::move(lists);
  return builder.BuildScenarios();
}

TEST(GcLink, GoldenBlobs) {
  {
    // Two per-core runs and a Sync encode to seven words in this blob.
    const auto blobs = build(presetAbi(), {{run(StepType::RunLocalOnCore, 100, 0x11, 0),
                                            run(StepType::RunLocalOnCore, 120, 0x22, 1), sync()}});
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(blobs[0].bytes, golden("run_local_on_core.hex"));
    EXPECT_EQ(blobs[0].words.size(), 7u);
  }
  EXPECT_EQ(build(presetAbi(), {{runLocal(64, 0xa1, 64), runLocal(64, 0xa2, 128), runLocal(32, 0xa3, 192)}})[0].bytes,
            golden("run_local_batches.hex"));
  {
    const auto synced = build(presetAbi(), {{run(StepType::ClusterRun, 8, 0xc1), sync()},
                                            {run(StepType::ClusterRun, 8, 0xc2), sync()}});
    ASSERT_EQ(synced.size(), 2u);
    EXPECT_EQ(synced[0].bytes, golden("cluster_run.hex"));
    std::vector<uint8_t> second = golden("cluster_run.hex");
    // The second cluster's blob differs only in bytes 64–71, where its 8-byte payload sits, filled
    // with 0xc2 instead of 0xc1.
    std::fill(second.begin() + 64, second.begin() + 72, 0xc2);
    EXPECT_EQ(synced[1].bytes, second);
    // Without the closing Sync both get a final SYNC_CLUSTER: the same blobs.
    const auto closed =
        build(presetAbi(), {{run(StepType::ClusterRun, 8, 0xc1)}, {run(StepType::ClusterRun, 8, 0xc2)}});
    EXPECT_EQ(closed[0].bytes, synced[0].bytes);
    EXPECT_EQ(closed[1].bytes, synced[1].bytes);
  }
  {
    Abi abi = presetAbi();
    // A two-word chunk and a four-word COPY_DATA force the long-command layout the golden file
    // records. The second copy has size 0.
    abi.scenario_chunk = 2;
    abi.ops.at("COPY_DATA").words = 4;
    const auto blobs = build(abi, {{copy(0x10, 0x20, 0x30), copy(0x40, 0x50, 0)}});
    EXPECT_EQ(blobs[0].bytes, golden("long_command.hex"));
  }
}

// Slot sizes, SET_IMEM_DMA_SIZE only on a change, and the padding rule shared
// by counting and encoding.
TEST(GcLink, SlotsAndPadding) {
  const auto empty = build(presetAbi(), {{run(StepType::RunGlobal, 0, 0), run(StepType::RunGlobal, 64, 1),
                                          run(StepType::RunGlobal, 65, 2)}});
  // SET(64) RUN_GLOBAL RUN_GLOBAL SET(128) | RUN_GLOBAL HALT: A = 64, slots 64 + 64 + 128.
  EXPECT_EQ(empty[0].words.size(), 9u);
  EXPECT_EQ(empty[0].words[5], 0x8000u);
  EXPECT_EQ(empty[0].words[6], 6u);
  // The bytes are the 64-byte area A followed by the three slots. The 0-byte payload still takes
  // 64 bytes, and the 65-byte one rounds up to 128.
  EXPECT_EQ(empty[0].bytes.size(), 64u + 256u);

  Abi abi = presetAbi();
  abi.scenario_chunk = 4;
  abi.ops.at("COPY_DATA").words = 3;
  // Dropping COPY_DATA's last field leaves three words, so only src and dst follow the first word
  // when encoded.
  abi.ops.at("COPY_DATA").fields.pop_back();
  Command three;
  three.op = Op::COPY_DATA;
  three.params[0] = {"src", 1};
  three.params[1] = {"dst", 2};
  three.params[2] = {"size", 3};
  three.param_count = 3;
  Command halt;
  halt.op = Op::HALT;
  ScenarioBuilder builder(abi, 1);
  const std::vector<Command> commands = {three, three, halt};
  // With four-word chunks, the second three-word command starts on the next chunk after one pad
  // word, and HALT takes the last word: 3 + 1 + 3 + 1 = 8. Counting and encoding must agree on
  // this.
  EXPECT_EQ(CountScenarioWords(abi, commands), 8u);
  EXPECT_EQ(builder.EncodeCommandArea(commands),
            (std::vector<uint32_t>{10, 1, 2, 8, 10, 1, 2, 9}));
}

TEST(GcLink, Refusals) {
  // Returns a callable that parses the preset, applies one change and builds, so the exception
  // surfaces inside the row loop.
  const auto withAbi = [](std::function<void(Abi&)> change, std::vector<std::vector<Step>> lists) {
    return [change, lists] {
      Abi abi = ParseAbiJson(vantorel::zft::writer::kGcAbiText);
      change(abi);
      build(abi, lists);
    };
  };
  const auto keep = [](Abi&) {};
  Step unaligned = runLocal(64, 1, 64);
  // Core 2's address is offset by 8, which the preset's shift does not allow.
  unaligned.core_imem_addr[2] = 0x100800008;
  Step high = runLocal(64, 1, 64);
  // 2^36 shifted by the preset's address shift still exceeds 32 bits.
  high.core_imem_addr[3] = uint64_t{1} << 36;
  struct Row {
    const char* name;
    std::function<void()> call;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"no GC", [] { ScenarioBuilder(Abi(), 0); }, "num_gc must be 1 or 2"},
      {"three GCs", [] { ScenarioBuilder(Abi(), 3); }, "num_gc must be 1 or 2"},
      {"Sync counts", withAbi(keep, {{sync()}, {}}),
       "dual GC: the two GCs have mismatched Sync counts, causing handshake deadlock"},
      {"ClusterRun counts", withAbi(keep, {{run(StepType::ClusterRun, 4, 1)}, {}}),
       "dual GC: the two GCs have mismatched ClusterRun counts, causing handshake deadlock"},
      {"order", withAbi(keep, {{sync(), run(StepType::ClusterRun, 4, 1)}, {run(StepType::ClusterRun, 4, 1), sync()}}),
       "dual GC: the two GCs' cross-cluster ops are in a different order (Sync vs ClusterRun at the same "
       "rendezvous), causing handshake deadlock"},
      {"missing entry", withAbi([](Abi& a) { a.lc_offsets.erase("core2_imem_addr"); }, {{}}),
       "ABI lc_start_info is missing entry 'core2_imem_addr'"},
      {"entry outside", withAbi([](Abi& a) { a.lc_offsets["core3_imem_addr"] = 8; }, {{}}),
       "ABI lc_start_info offset 'core3_imem_addr' is outside the block (>= words)"},
      {"six entries", withAbi([](Abi& a) { a.lc_offsets["extra"] = 5; }, {{}}),
       "ABI lc_start_info has entries the builder does not know how to fill"},
      {"overlap", withAbi([](Abi& a) { a.lc_offsets["core1_imem_addr"] = 1; }, {{}}),
       "ABI lc_start_info offsets overlap"},
      {"ClusterRun on one GC", withAbi(keep, {{run(StepType::ClusterRun, 4, 1)}}),
       "ClusterRun is only available in dual GC"},
      {"copy shift 0", withAbi([](Abi& a) { a.addr_shift = 0; }, {{copy(0, 0, 16)}}),
       "draminfo addr_shift must be in 1..31"},
      {"copy unaligned", withAbi(keep, {{copy(0x1008, 0, 16)}}),
       "CopyData src/dst/size must be aligned to 1<<addr_shift"},
      {"copy size unaligned", withAbi(keep, {{copy(0, 0, 8)}}),
       "CopyData src/dst/size must be aligned to 1<<addr_shift"},
      {"copy too high", withAbi(keep, {{copy(0, uint64_t{1} << 36, 16)}}),
       "CopyData src/dst too high to pack (addr >> addr_shift exceeds 32 bits)"},
      {"run payload", withAbi(keep, {{run(StepType::RunLocalOnCore, 65473, 1)}}),
       "run payload too large: align64 size exceeds the 65472-byte SET_IMEM_DMA_SIZE limit"},
      {"no start-info block", withAbi([](Abi& a) { a.lc_words = 0; a.lc_offsets.clear(); }, {{runLocal(64, 1, 64)}}),
       "RunLocal requires the ABI's lc_start_info section (start-info block layout) \xE2\x80\x94 this ABI has none"},
      {"run local shift 0", withAbi([](Abi& a) { a.addr_shift = 0; }, {{runLocal(64, 1, 64)}}),
       "draminfo addr_shift must be in 1..31"},
      {"run local odd size", withAbi(keep, {{runLocal(62, 1, 64)}}),
       "RunLocal payload byte size must be a multiple of 4 (rmem words)"},
      {"run local rmem", withAbi([](Abi& a) { a.total_words = 23; }, {{runLocal(64, 1, 64)}}),
       "RunLocal payload exceeds the local core's rmem (idx + lc_start_info.words > rmem.total_words)"},
      {"run local 32-bit slot", withAbi([](Abi& a) { a.lc_words = 0x3FFFFFF0; a.total_words = 0; }, {{runLocal(64, 1, 64)}}),
       "RunLocal payload too large: slot exceeds 32-bit offsets"},
      {"imem_dma_size 0", withAbi(keep, {{runLocal(64, 1, 0)}}),
       "RunLocal imem_dma_size must be a non-zero multiple of 64, at most 65472"},
      {"imem_dma_size 65536", withAbi(keep, {{runLocal(64, 1, 65536)}}),
       "RunLocal imem_dma_size must be a non-zero multiple of 64, at most 65472"},
      {"imem_dma_size 100", withAbi(keep, {{runLocal(64, 1, 100)}}),
       "RunLocal imem_dma_size must be a non-zero multiple of 64, at most 65472"},
      {"imem unaligned", withAbi(keep, {{unaligned}}), "RunLocal core_imem_addr must be aligned to 1<<addr_shift"},
      {"imem too high", withAbi(keep, {{high}}),
       "RunLocal core_imem_addr too high to pack (addr >> addr_shift exceeds 32 bits)"},
      {"chunk 0", withAbi([](Abi& a) { a.scenario_chunk = 0; }, {{}}), "scenario_chunk cannot be 0"},
      {"op missing", withAbi([](Abi& a) { a.ops.erase("HALT"); }, {{}}), "op not in ABI: HALT"},
      {"NOP of no words", withAbi([](Abi& a) { a.ops.at("NOP").words = 0; a.ops.at("NOP").fields.clear(); }, {{}}),
       "NOP has no words to pad with"},
      {"unknown op",
       [] {
         Command c;
         // 11 is not a known Op value, and counting refuses it.
         c.op = static_cast<Op>(11);
         CountScenarioWords(ParseAbiJson(vantorel::zft::writer::kGcAbiText), {c});
       },
       "unknown Op value"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.call();
      // Reached only when a row fails to throw.
      ADD_FAILURE() << "built";
    } catch (const LinkError& error) {
      EXPECT_EQ(error.what(), row.error);
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), row.error);
      EXPECT_EQ(row.error.rfind("op not in ABI", 0), 0u) << "only the ABI look-up throws another type";
    }
  }
}

}  // namespace
