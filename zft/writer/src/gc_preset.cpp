// A batched language model for the GlobalCore executor: two Single bundles
// run from INITSTART images, and the executor with its ABI.

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>
#include <vector>

#include "zft/writer/model_desc_doc.h"
#include "zft/writer/presets.h"

namespace vantorel::zft::writer {

// gcModel parses this text as JSON and re-encodes it as MessagePack for the executor's ABI; a text
// that does not parse makes gcModel throw.
const char* const kGcAbiText =
    R"({"abi_version":"1.0","draminfo":{"addr_shift":4},"lc_start_info":{"offsets":{"core0_imem_addr":1,)"
    R"("core1_imem_addr":2,"core2_imem_addr":3,"core3_imem_addr":4,"imem_dma_size":0},"words":8},"ops":[)"
    R"({"fields":[{"bit":0,"name":"op","value":0,"width":8},{"bit":8,"name":"size","width":24}],)"
    R"("name":"SET_IMEM_DMA_SIZE","words":1},)"
    R"({"fields":[{"bit":0,"name":"op","value":1,"width":8},{"bit":8,"name":"count","width":24}],)"
    R"("name":"SET_BATCH_COUNT","words":1},)"
    R"({"fields":[{"bit":0,"name":"op","value":2,"width":8},{"bit":8,"name":"start_info_idx","width":24},)"
    R"({"bit":32,"name":"dram_offset","width":32}],"name":"RUN_LOCAL","words":2},)"
    R"({"fields":[{"bit":0,"name":"op","value":3,"width":8},{"bit":8,"name":"core","width":8},)"
    R"({"bit":32,"name":"dram_offset","width":32}],"name":"RUN_LOCAL_ON_CORE","words":2},)"
    R"({"fields":[{"bit":0,"name":"op","value":4,"width":8}],"name":"WAIT_LOCAL","words":1},)"
    R"({"fields":[{"bit":0,"name":"op","value":5,"width":8}],"name":"SYNC_CLUSTER","words":1},)"
    R"({"fields":[{"bit":0,"name":"op","value":6,"width":8},{"bit":32,"name":"dram_offset","width":32}],)"
    R"("name":"RUN_GLOBAL","words":2},)"
    R"({"fields":[{"bit":0,"name":"op","value":7,"width":8},{"bit":32,"name":"dram_offset","width":32}],)"
    R"("name":"RUN_CLUSTER","words":2},)"
    R"({"fields":[{"bit":0,"name":"op","value":8,"width":8}],"name":"NOP","words":1},)"
    R"({"fields":[{"bit":0,"name":"op","value":9,"width":8}],"name":"HALT","words":1},)"
    R"({"fields":[{"bit":0,"name":"op","value":10,"width":8},{"bit":32,"name":"src","width":32},)"
    R"({"bit":64,"name":"dst","width":32},{"bit":96,"name":"size","width":32}],"name":"COPY_DATA","words":4}],)"
    R"("rmem":{"imem_dram_info":12,"mode":0,"scenario_chunk":6,"scenario_dram_info":8,"total_words":4096}})";

namespace {

// Each word kind sits at bit 58 and above, clear of the field values in the lower bits.
constexpr uint64_t kStartMarker = 27ull << 58, kEndMarker = 26ull << 58;
constexpr uint64_t kValueWord = 8ull << 58, kIdWord = 29ull << 58;
constexpr uint64_t kCommandField = 6;

// An INITSTART stream whose value words the runtime patches with the
// request's RMEM values, one per RMEM word.
std::vector<uint8_t> initStartImage(const std::vector<RmemId>& ids) {
  // Each RMEM id adds a value word and an id word between the two markers, so n ids give 2n + 2
  // words: the four default ids make 10 words, or 80 bytes.
  std::vector<uint64_t> words = {kStartMarker};
  for (const RmemId& id : ids) {
    words.push_back(kValueWord | (kCommandField << 32));
    // The id word carries the RMEM word number in its low bits and the command field at bit 38,
    // while the value word carries the command field at bit 32.
    words.push_back(kIdWord | (kCommandField << 38) | id.id);
  }
  words.push_back(kEndMarker);
  std::vector<uint8_t> bytes;
  for (const uint64_t word : words) {
    // Each word is stored little-endian, lowest byte first.
    for (int shift = 0; shift < 64; shift += 8) bytes.push_back(static_cast<uint8_t>(word >> shift));
  }
  return bytes;
}

}  // namespace

ModelSpec gcModel(uint32_t version, const GcOptions& options) {
  // Any other version, or a cluster count other than one or two, throws before any spec is built.
  if (version != 0x70001) throw std::invalid_argument("gcModel: version 0x70001 only");
  if (options.clusters != 1 && options.clusters != 2) throw std::invalid_argument("gcModel: 1 or 2 clusters");
  ModelSpec d = multicoreModel(version);
  // A copy of the multicore model's first bundle is reshaped here and then serves as both bundles.
  BundleSpec b = d.bundles.at(0);
  b.index = 0;
  // Cluster1's cores leave every list when only Cluster0 is asked for.
  const auto onCluster0 = [](const Placement& p) { return p.core_config.core_id.cluster == Cluster::Cluster0; };
  if (options.clusters == 1) {
    std::erase_if(b.cores, [](const CoreConfig& c) { return c.core_id.cluster != Cluster::Cluster0; });
    std::erase_if(b.inputs[0].placements, [&](const Placement& p) { return !onCluster0(p); });
    std::erase_if(b.outputs[0].placements, [&](const Placement& p) { return !onCluster0(p); });
    for (SectionBinarySpec& s : b.section_binaries) {
      std::erase_if(s.record.placements, [&](const Placement& p) { return !onCluster0(p); });
    }
  }
  // Four RMEM words of types 15, 18, 20 and 21 take ids 0 to 3. This leaves word at 4, the id an
  // extra slot word gets.
  b.rmem_ids.clear();
  uint32_t word = 0;
  for (const uint8_t type : {15, 18, 20, 21}) {
    RmemId id;
    id.type = type;
    id.id = word++;
    b.rmem_ids.push_back(id);
  }
  if (options.slotOffset) {
    RmemId id;
    id.type = 13;
    id.id = word;
    b.rmem_ids.push_back(id);
    // The second slot's areas of both bundles lie from 0x3000 to 0x6400 above
    // each core's DDR base: the DDR section (type 8) moves above them, or
    // below them when asked.
    const uint64_t at = options.sectionBelowSlots ? 0x2800 : 0x7000;
    // Every placement of the third section binary moves by at minus 0x5000: up by 0x2000 by
    // default, or down by 0x2800 with sectionBelowSlots.
    for (Placement& p : b.section_binaries.at(2).record.placements) p.address = p.address - 0x5000 + at;
  }
  // The INITSTART image is built only after the RMEM list is final, so the optional slot word gets
  // its own pair of words (12 words, 96 bytes) and the record size follows the payload.
  SectionBinarySpec& program = b.section_binaries.at(0);
  program.record.type = 5;
  program.payload = initStartImage(b.rmem_ids);
  program.record.size = program.payload.size();

  // The tensor between the bundles stays in device memory (I/O type 5).
  BundleSpec second = b;
  second.inputs[0].name = "mid_in";
  second.inputs[0].io_type = 5;
  second.outputs[0].name = "scores";
  b.outputs[0].name = "mid";
  b.outputs[0].io_type = 5;
  b.inputs[0].name = "image";
  d.bundles = {b, second};

  ModelDescDoc doc;
  doc.inputs = {"image"};
  doc.outputs = {"scores"};
  doc.shapes = {{"image", {1, 4, 4, 3}}, {"mid", {1, 4, 4, 3}}, {"scores", {1, 4, 4, 3}}};
  doc.supportBatchLLM = true;
  doc.addInputLayer("image");
  // Bundle indexes 0 and 1 match the positions of b and second in d.bundles.
  doc.addNPULayer("npu_0", {"image"}, {"mid"}, 0);
  doc.addNPULayer("npu_1", {"mid"}, {"scores"}, 1);
  d.metadata = {metadatumOf(doc)};

  d.gc_executor.properties_word = 1;
  // The executor is a 256-byte fixture payload.
  d.gc_executor.executor = fixturePayload("GC EXECUTOR ", 256);
  d.gc_executor.abi = nlohmann::json::to_msgpack(nlohmann::json::parse(kGcAbiText));
  return d;
}

}  // namespace vantorel::zft::writer
