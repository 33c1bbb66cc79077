#include "zft/writer/presets.h"

#include <algorithm>
#include <stdexcept>

#include "zft/writer/model_desc_doc.h"
#include "zft/writer/model_generator.h"

namespace vantorel::zft::writer {
namespace {

// Where the minimal model's DDR section lies above its input: past the output.
constexpr uint64_t kDdrSectionOffset = 0x2000;

// The same for a bundle of the variants preset, whose output lies 0x8000
// above its input and takes at most 8 x 16 x 64 bytes.
constexpr uint64_t kVariantOutputOffset = 0x8000, kVariantDdrSectionOffset = 0xA000;

// The QUENDAL codes (quendal-ra 0 and 2, quendal-rb 4, quendal-rc 5,
// quendal-rb-usb 7): those devices place a fixed-address model's memory area
// where they have room and move the model with it. The area runs from the
// input up to the end of the sections above it, so their files need one.
// ORVIX devices keep the file's addresses and need no section there: the
// area of an ORVIX file holds its input and output alone.
bool movesFixedAddressArea(uint32_t target_device) {
  return target_device == 0 || target_device == 2 || target_device == 4 || target_device == 5 ||
         target_device == 7;
}

// Each word one step past the last, each list as long as allowed up to two.
class CountingChoices : public ModelChoices {
 public:
  uint32_t word() override { return 0xA0000000u + ++counter_ * 0x00010101u; }
  uint32_t upTo(uint32_t n) override { return std::min(n, 2u); }

 private:
  uint32_t counter_ = 0;
};

}  // namespace

ModelSpec allFieldsModel(uint32_t version, uint32_t target_device) {
  if (!isWritableVersion(version)) throw std::invalid_argument("allFieldsModel: unsupported version");
  CountingChoices choices;
  ModelSpec d = generateModel(version, choices);
  d.target_device = target_device;
  return d;
}

ModelSpec minimalModel(uint32_t version, uint32_t target_device) {
  if (version != 0x60000 && version != 0x70000 && version != 0x70001) {
    throw std::invalid_argument("minimalModel: versions 0x60000, 0x70000 and 0x70001 only");
  }
  ModelSpec d;
  d.version = version;
  d.target_device = target_device;
  BundleSpec b;
  b.index = 0;
  CoreConfig core;  // core word 0x10001, configuration word 0x820: Single on Core0 of Cluster0
  core.core_id = CoreId{Cluster::Cluster0, Core::Core0};
  core.core_mode = 0;
  core.cores = {1};
  core.clusters = {0x10000};
  b.cores = {core};
  const auto placement = [&](uint64_t address) {
    Placement p;
    p.core_config = core;
    p.flag = 1;  // placement word 1: absolute
    p.index = 0;
    p.address = address;
    return p;
  };
  const auto fill = [&](auto& io, const char* name, uint64_t address) {
    io.name = name;
    io.placements = {placement(address)};
    io.data_type = 0;  // flag word A 0
    io.io_type = 0;
    io.byte_list = {0, 2};  // flag word B 0x10005: accepts Float32 and Int8, NPU type Int8
    io.npu_data_type = 2;
    io.original_height = io.height = io.reshaped_height = 4;
    io.original_width = io.width = io.reshaped_width = 4;
    // The NPU side holds one channel block of 64: a channel count of 3 would
    // leave the output's positions outside its piece, and input and output
    // share one layout so that loop-back runs need no conversion between them.
    io.original_channel = io.reshaped_channel = 3;
    io.channel = 64;
    io.scales = {1.0f};
    io.zero_points = {0};
  };
  Input input;
  fill(input, "input_0", 0x800000000);
  Output output;
  fill(output, "output_0", 0x800001000);
  b.inputs = {input};
  b.outputs = {output};
  const auto section = [&](uint32_t type, uint64_t address, const char* tag) {
    SectionBinarySpec binary;
    binary.record.type = type;
    binary.record.flags_high = 0;
    binary.record.placements = {placement(address)};
    binary.payload = fixturePayload(tag, 256);
    binary.record.size = binary.payload.size();
    return binary;
  };
  b.section_binaries = {section(0, 0x100800000, "FIXTURE b0 s0 ")};  // core 1's IMEM
  if (movesFixedAddressArea(target_device)) {
    b.section_binaries.push_back(section(8, 0x800000000 + kDdrSectionOffset, "FIXTURE b0 s1 "));
  }
  d.bundles = {b};
  return d;
}

ModelSpec describedModel(uint32_t version, uint32_t target_device) {
  ModelSpec d = minimalModel(version, target_device);
  d.bundles[0].inputs[0].name = "image";
  d.bundles[0].outputs[0].name = "scores";
  ModelDescDoc doc;
  doc.inputs = {"image"};
  doc.outputs = {"scores"};
  doc.shapes = {{"image", {1, 4, 4, 3}}, {"scores", {1, 4, 4, 3}}};
  doc.addInputLayer("image");
  doc.addNPULayer("npu_0", {"image"}, {"scores"});
  d.metadata = {metadatumOf(doc)};
  return d;
}

ModelSpec echoModel(uint32_t version, uint32_t target_device) {
  ModelSpec d = minimalModel(version, target_device);
  BundleSpec& b = d.bundles.at(0);
  // The minimal model's input and output share every field but name and address.
  b.outputs.at(0).placements = b.inputs.at(0).placements;
  return d;
}

ModelSpec echoUint8Model(uint32_t version, uint32_t target_device) {
  ModelSpec d = echoModel(version, target_device);
  d.bundles.at(0).inputs.at(0).byte_list = {3};  // flag word B: accepts Uint8, NPU type Int8
  return d;
}

ModelSpec variantsModel(uint32_t version, uint32_t target_device) {
  struct Variant {
    std::vector<int64_t> inputShape;
    uint32_t height;
    uint32_t width;
    float inputScale;
    float outputScale;
  };
  const Variant variants[] = {
      {{1, 4, 4, 3}, 4, 4, 1.0f, 2.0f},
      {{1, -1, 8, 3}, 4, 8, 0.5f, 4.0f},
      {{8, 16, 3}, 8, 16, 0.25f, 8.0f},
  };
  ModelSpec d = minimalModel(version, target_device);
  const BundleSpec pattern = d.bundles.at(0);
  d.bundles.clear();
  for (uint32_t i = 0; i < 3; ++i) {
    const Variant& v = variants[i];
    BundleSpec b = pattern;
    b.index = i;
    const uint64_t input = 0x800000000 + uint64_t{i} * 0x10000;
    const auto shape = [&](auto& io, const char* name, uint64_t address, float scale) {
      io.name = name;
      io.placements.at(0).address = address;
      io.original_height = io.height = io.reshaped_height = v.height;
      io.original_width = io.width = io.reshaped_width = v.width;
      io.scales = {scale};
    };
    shape(b.inputs.at(0), "image", input, v.inputScale);
    shape(b.outputs.at(0), "scores", input + kVariantOutputOffset, v.outputScale);
    if (b.section_binaries.size() > 1) {
      b.section_binaries[1].record.placements.at(0).address = input + kVariantDdrSectionOffset;
    }
    d.bundles.push_back(b);

    ModelDescDoc doc;
    doc.inputs = {"image"};
    doc.outputs = {"scores"};
    std::vector<int64_t> outputShape = v.inputShape;
    if (outputShape.size() == 4) outputShape[1] = v.height;
    doc.shapes = {{"image", v.inputShape}, {"scores", outputShape}};
    doc.addInputLayer("image");
    doc.addNPULayer("npu_" + std::to_string(i), {"image"}, {"scores"}, static_cast<int>(i));
    d.metadata.push_back(metadatumOf(doc));
  }
  return d;
}

namespace {

// Start marker, one empty word, end marker: the shortest program image the
// runtime's instruction-stream functions accept.
std::vector<uint8_t> programImage() {
  const uint64_t words[] = {27ull << 58, 0, 26ull << 58};
  std::vector<uint8_t> bytes;
  for (const uint64_t word : words) {
    for (int shift = 0; shift < 64; shift += 8) bytes.push_back(static_cast<uint8_t>(word >> shift));
  }
  return bytes;
}

}  // namespace

ModelSpec relocatableModel(uint32_t version, uint32_t target_device) {
  if (version != 0x70000 && version != 0x70001) {
    throw std::invalid_argument("relocatableModel: versions 0x70000 and 0x70001 only");
  }
  ModelSpec d = minimalModel(version, target_device);
  BundleSpec& b = d.bundles.at(0);
  const Placement imemPlacement = b.section_binaries.at(0).record.placements.at(0);
  const auto section = [&](uint32_t type, uint64_t address, std::vector<uint8_t> payload) {
    SectionBinarySpec s;
    s.record.type = type;
    s.record.flags_high = 0;
    s.record.placements = {imemPlacement};
    s.record.placements[0].address = address;
    s.payload = std::move(payload);
    s.record.size = s.payload.size();
    return s;
  };
  constexpr uint64_t kInput = 0x800000000, kOutput = 0x800001000, kProgram = 0x800002000, kWeights = 0x800003000;
  constexpr uint64_t kImem = 0x100800000;
  b.section_binaries = {section(0, kImem, programImage()), section(16, kProgram, programImage()),
                        section(17, kWeights, fixturePayload("FIXTURE b0 s2 ", 256))};
  RmemId inputSlot;
  inputSlot.type = 16;
  inputSlot.id = 0;
  RmemId outputSlot;
  outputSlot.type = 17;
  outputSlot.id = 1;
  b.rmem_ids = {inputSlot, outputSlot};

  // Both records name every block and one address in each; word 1 of an image
  // is the word that holds the address.
  const auto record = [&](uint8_t scope, uint64_t image) {
    RelocationInfo r;
    r.blocks = {{kInput, {kInput, 0x1000, 1}},
                {kOutput, {kOutput, 0x1000, 2}},
                {kProgram, {kProgram, 0x1000, 0}},
                {kWeights, {kWeights, 0x1000, 5}}};
    RelocationAddress words;
    words.refs0 = {1};
    for (const uint64_t address : {kInput, kOutput, kProgram + 0x100, kWeights}) r.addresses[address] = words;
    r.extra_addresses = {image};
    r.core_mode = 0;
    r.group = scope;
    return r;
  };
  b.relocation_info = {record(0, kProgram), record(1, kImem)};
  return d;
}

ModelSpec residentModel(uint32_t version, uint32_t target_device, const ResidentOptions& options) {
  if (version != 0x70000 && version != 0x70001) {
    throw std::invalid_argument("residentModel: versions 0x70000 and 0x70001 only");
  }
  if (options.height == 0 || options.width == 0 || options.channel == 0) {
    throw std::invalid_argument("residentModel: every extent must be at least 1");
  }
  ModelSpec d = minimalModel(version, target_device);
  BundleSpec& b = d.bundles.at(0);
  const Placement imemPlacement = b.section_binaries.at(0).record.placements.at(0);
  const uint64_t elements = uint64_t{options.height} * options.width * options.channel;
  const auto pageRound = [](uint64_t bytes) { return (bytes + 0xfff) / 0x1000 * 0x1000; };
  const uint64_t inputBytes = pageRound(elements * (options.floatInput ? 4 : 1));
  const uint64_t outputBytes = pageRound(elements * 4);
  const uint64_t kInput = 0x800000000, kOutput = kInput + inputBytes, kProgram = kOutput + outputBytes;
  const uint64_t kImem = imemPlacement.address;

  const auto shape = [&](auto& io, uint8_t npuType) {
    io.data_type = 5;  // laid out as is
    io.byte_list = {npuType};
    io.npu_data_type = npuType;
    io.original_height = io.height = io.reshaped_height = options.height;
    io.original_width = io.width = io.reshaped_width = options.width;
    io.original_channel = io.channel = io.reshaped_channel = options.channel;
  };
  shape(b.inputs.at(0), options.floatInput ? 0 : 3);
  shape(b.outputs.at(0), 0);
  b.inputs.at(0).placements.at(0).address = kInput;
  b.outputs.at(0).placements.at(0).address = kOutput;

  // Start marker, two words per address, end marker.
  const auto stream = [](size_t addresses) {
    std::vector<uint64_t> words(2 + 2 * addresses, 0);
    words.front() = 27ull << 58;
    words.back() = 26ull << 58;
    std::vector<uint8_t> bytes;
    for (const uint64_t word : words) {
      for (int shift = 0; shift < 64; shift += 8) bytes.push_back(static_cast<uint8_t>(word >> shift));
    }
    return bytes;
  };
  const auto section = [&](uint32_t type, uint64_t address, std::vector<uint8_t> payload) {
    SectionBinarySpec s;
    s.record.type = type;
    s.record.flags_high = 0;
    s.record.placements = {imemPlacement};
    s.record.placements[0].address = address;
    s.payload = std::move(payload);
    s.record.size = s.payload.size();
    return s;
  };
  b.section_binaries = {section(5, kImem, stream(1)), section(16, kProgram, stream(2))};
  b.rmem_ids.clear();

  const auto words = [](uint32_t low) {
    RelocationAddress r;
    r.refs0 = {low};
    r.refs2 = {low + 1};
    return r;
  };
  RelocationInfo program;
  program.blocks = {{kInput, {kInput, inputBytes, 1}},
                    {kOutput, {kOutput, outputBytes, 2}},
                    {kProgram, {kProgram, 0x1000, 0}}};
  program.addresses = {{kInput, words(1)}, {kOutput, words(3)}};
  program.extra_addresses = {kProgram};
  program.core_mode = 0;
  program.group = 0;
  RelocationInfo initStart;
  initStart.blocks = {{kProgram, {kProgram, 0x1000, 0}}};
  initStart.addresses = {{kProgram, words(1)}};
  initStart.extra_addresses = {kImem};
  initStart.core_mode = 0;
  initStart.group = 1;
  b.relocation_info = {program, initStart};
  return d;
}

std::vector<uint8_t> fixturePayload(const std::string& tag, size_t length) {
  std::vector<uint8_t> out(length);
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(tag[i % tag.size()]);
  return out;
}

}  // namespace vantorel::zft::writer
