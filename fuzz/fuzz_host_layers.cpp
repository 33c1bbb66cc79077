// Models of host layers built from the input's bytes (host_layer_input.h):
// the echo model's NPU layer, then layers of any host type with attributes,
// ranks, shapes, axes lists and values the bytes choose, inputs named many
// times and several outputs. Each is written as a model file, created,
// launched on the emulated PCIe card the process plugs once, given one
// request and disposed. Any status is fine; what must not happen is a
// crash, a sanitizer's report, an exception leaving the exported API, or a
// request that runs for seconds or takes gigabytes: the target's manifest
// line gives libFuzzer a time-out and a memory limit for those (see
// CMakeLists.txt).
//
// The host layers of a request are held to 2^22 units of work, hundreds of
// times below the runtime's default: the slowest loop the meter charges
// (suppression's pairs) then ends within about a second of a core's time in
// this unoptimised, instrumented build, so a request that outlives the time-out
// did work the meter does not see, or sees at a tenth of its cost or less.
// They may hold 2^29 bytes, a tensor as many: a bounded request and the
// sanitizers' own memory stay near 1 GB. Memory the meter does not see
// shows at 3 GB when it grows with what the bounds leave free (ranks, list
// lengths, inputs and outputs named), but only from some 700 bytes a unit
// when it grows with the work.
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "cpuops/host_work.h"
#include "cpuops/op_dispatch.h"
#include "host_layer_input.h"
#include "model_file_input.h"
#include "nqruntime/nqruntime.h"
#include "zft/writer/model_writer.h"
#include "zft/writer/presets.h"

namespace {

using namespace vantorel;
namespace writer = zft::writer;

constexpr int64_t kWork = int64_t{1} << 22;
// The replaying test runs in CI's sanitizer tree, which caps an allocation
// at 256 MiB: there a request holds half of that.
#ifdef NQ_HOST_LAYERS_FUZZING
constexpr int64_t kHeldBytes = int64_t{1} << 29;
#else
constexpr int64_t kHeldBytes = int64_t{1} << 27;
#endif

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// The accelerator of the process's emulated card, opened by the first input
// and never closed: models of later inputs launch on it.
Accelerator& accelerator() {
  static Accelerator& opened = *[] {
    const fuzz_support::QuietStdout quiet;
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<Accelerator> created = Accelerator::create("auto", status);
    check(created != nullptr && status == StatusCode::OK);
    return created.release();
  }();
  return opened;
}

// The model input's values: small integers the echo bundle hands back as they are.
std::vector<float> imageValues() {
  std::vector<float> values(48);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(static_cast<int>(i * 7) % 41 - 20);
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::initModelFileFuzzing("fuzz_host_layers");
  // Read once, at the first use of the device layer.
  ::setenv("NQRUNTIME_DEV_EMULATED_PCIE", "1", 1);
  ::unsetenv("NQRUNTIME_DEV_GLOBAL_CORE_SCHEDULING");
  HostRequestBounds bounds = hostRequestBounds();
  bounds.work = kWork;
  bounds.heldBytes = kHeldBytes;
  setHostRequestBounds(bounds);
  setHostLayerByteLimit(kHeldBytes);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const host_layer_input::Model layers = host_layer_input::decode(data, size);
  writer::ModelSpec spec = writer::echoModel(0x70000);
  spec.metadata = {writer::metadatumOf(host_layer_input::describe(layers))};
  const fuzz_support::MemoryFile file(writer::ModelWriter().write(spec).bytes);

  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<Model> model = Model::create(file.path(), status);
  if (model == nullptr) return 0;
  if (model->launch(accelerator()) == StatusCode::OK) {
    std::vector<float> image = imageValues();
    StatusCode inferred = StatusCode::InternalError;
    const std::vector<NDArray<float>> outputs = model->infer({NDArray<float>(image.data(), {1, 4, 4, 3})}, inferred);
    // A request that succeeds gives one output per output of its variant.
    if (inferred == StatusCode::OK) {
      const std::unique_ptr<ModelVariantHandle> variant = model->getModelVariantHandle(0, status);
      check(variant != nullptr && outputs.size() == variant->getModelOutputShape().size());
    }
  }
  model->dispose();
  return 0;
}
