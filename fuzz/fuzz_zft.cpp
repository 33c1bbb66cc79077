// Feeds arbitrary bytes to the model-file reader. The checksum is fixed first,
// so mutations reach the sections instead of stopping at the checksum test.
// A load that succeeds must reference only bytes inside the input, validate()
// must run, and the writer's re-write of what was loaded must load again to
// the same model. Each loaded bundle then becomes an NPU op description and,
// when that succeeds, answers a request of one to three batches: any status,
// never a crash.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "hwprof/hardware_description.h"
#include "model/npu_op_desc.h"
#include "model_file_input.h"
#include "zft/writer/describe_loaded.h"
#include "zft/writer/model_writer.h"
#include "zft/zft.h"

namespace {

using fuzz_support::MemoryFile;
using vantorel::zft::ZFT;
namespace writer = vantorel::zft::writer;

void checkRange(uint64_t offset, uint64_t size, uint64_t file_size) {
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, size, &end) || end > file_size) __builtin_trap();
}

// Every payload kept in place lies inside the input.
void checkInPlaceRanges(const ZFT& zft, uint64_t file_size) {
  const auto metadata = [&](const std::vector<vantorel::zft::Metadatum>& list) {
    for (const auto& m : list) {
      if (!m.bit4) checkRange(m.offset, m.size, file_size);
    }
  };
  metadata(zft.getMetadata());
  const auto& g = zft.getGcExecutor();
  if (g.executor_size != 0) checkRange(g.executor_offset, g.executor_size, file_size);
  if (g.abi_size != 0) checkRange(g.abi_offset, g.abi_size, file_size);
  for (const auto& bundle : zft.getBundles()) {
    metadata(bundle.getMetadata());
    for (const auto& s : bundle.getSectionBinaryList()) {
      if (!s.bit0) checkRange(s.offset, s.size, file_size);
    }
  }
}

// The writer's bytes for a loaded model: equal bytes mean equal models, with
// payloads compared by content and floats bit for bit.
std::vector<uint8_t> rewrite(const ZFT& zft) {
  writer::ModelSpec model;
  if (!writer::describeLoaded(zft, model)) __builtin_trap();
  return writer::ModelWriter().write(model).bytes;
}

// Tensors past this many elements would spend the run on building index tables.
constexpr uint64_t kMaxTensorElements = uint64_t{1} << 20;

bool smallEnough(uint64_t h, uint64_t w, uint64_t c) {
  uint64_t count = 0;
  return !__builtin_mul_overflow(h * w, c, &count) && count <= kMaxTensorElements;  // h * w < 2^64
}

template <typename Designations>
bool tensorsSmallEnough(const Designations& list) {
  for (const auto& io : list) {
    for (const auto& [h, w, c] : {std::tuple(io.original_height, io.original_width, io.original_channel),
                                  std::tuple(io.height, io.width, io.channel),
                                  std::tuple(io.reshaped_height, io.reshaped_width, io.reshaped_channel),
                                  std::tuple(io.max_sequence_height, io.max_sequence_width, io.max_sequence_channel)}) {
      if (!smallEnough(h, w, c)) return false;
    }
  }
  return true;
}

// The file's target device code picks one of the embedded descriptions; code 3,
// the sample files' orvix-rb, picks that one.
const vantorel::hwprof::HardwareDescription& hardwareFor(uint32_t targetDevice) {
  static const char* const kNames[] = {"quendal-ra", "quendal-rb", "quendal-rc",
                                       "orvix-rb",   "orvix-rc",   "quendal-rb-usb"};
  static std::unique_ptr<vantorel::hwprof::HardwareDescription> descriptions[std::size(kNames)];
  const size_t pick = targetDevice % std::size(kNames);
  if (!descriptions[pick]) descriptions[pick] = std::make_unique<vantorel::hwprof::HardwareDescription>(kNames[pick]);
  return *descriptions[pick];
}

// Each bundle through the op description and, on OK, one request in both
// forms. `salt` varies the request from input to input.
void describeBundles(const ZFT& zft, uint32_t salt) {
  const vantorel::hwprof::HardwareDescription& hardware = hardwareFor(zft.getTargetDevice());
  for (const vantorel::zft::Bundle& bundle : zft.getBundles()) {
    if (!tensorsSmallEnough(bundle.getInputs()) || !tensorsSmallEnough(bundle.getOutputs())) continue;
    vantorel::StatusCode status = vantorel::StatusCode::InternalError;
    const vantorel::NPUOpDesc desc(bundle, hardware, status);
    if (status != vantorel::StatusCode::OK) continue;
    const int32_t batches = 1 + static_cast<int32_t>(salt % 3);
    const bool isCHW = (salt & 4) != 0;
    std::vector<std::vector<int64_t>> shapes;
    for (const auto& input : bundle.getInputs()) {
      const int64_t h = input.original_height, w = input.original_width, c = input.original_channel;
      shapes.push_back(isCHW ? std::vector<int64_t>{batches, c, h, w} : std::vector<int64_t>{batches, h, w, c});
    }
    std::vector<vantorel::BatchParam> params;
    for (int32_t i = 0; i < batches; ++i) {
      params.push_back(vantorel::BatchParam{static_cast<int32_t>((salt >> 3) % 9), static_cast<int32_t>(salt >> 8) % 5, i});
    }
    desc.acquireInferInfo(shapes, isCHW, params, status);
    desc.acquireInferInfo(shapes, isCHW, (salt >> 12) % 70, status);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::initModelFileFuzzing("fuzz_zft");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned long inputs = 0;
  const std::optional<std::vector<uint8_t>> input = fuzz_support::modelFileBytes(data, size, 1u << 20);
  if (!input) return 0;
  const std::vector<uint8_t>& bytes = *input;
  const MemoryFile file(bytes);
  ZFT zft;
  const bool loaded = zft.load(file.path(), true);
  std::vector<uint8_t> image;
  if (loaded) {
    checkInPlaceRanges(zft, bytes.size());
    vantorel::zft::validate(zft);
    uint32_t salt = 0;
    std::memcpy(&salt, data + size - 4, 4);
    describeBundles(zft, salt);
    image = rewrite(zft);
    const MemoryFile again(image);
    ZFT reloaded;
    if (!reloaded.load(again.path(), true)) __builtin_trap();
    if (rewrite(reloaded) != image) __builtin_trap();
  }
  if (++inputs % 64 == 0) {
    ZFT extracted;
    const bool extracted_ok = extracted.load(file.path(), false);
    if (extracted_ok != loaded) __builtin_trap();
    if (extracted_ok && rewrite(extracted) != image) __builtin_trap();
  }
  return 0;
}
