#pragma once

// Shared fixtures of the NPU op description tests: the minimal bundle changed
// per case, the embedded hardware descriptions, and a description built with
// its error lines captured.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hwprof/hardware_description.h"
#include "model/npu_op_desc.h"
#include "nq_test/log_capture.h"
#include "nq_test/make_bundle.h"
#include "zft/writer/model_writer.h"
#include "zft/writer/presets.h"

namespace opdesc_test {

using namespace vantorel;
namespace writer = zft::writer;

// One hardware description per name, built once.
inline const hwprof::HardwareDescription& hardware(const std::string& name = "orvix-rb") {
  static std::map<std::string, std::unique_ptr<hwprof::HardwareDescription>> cache;
  auto& entry = cache[name];
  if (!entry) entry = std::make_unique<hwprof::HardwareDescription>(name);
  return *entry;
}

// The minimal preset's bundle: one core (Cluster0, Core0) in Single mode, input
// and output (4, 4, 3) original and reshaped with 64 NPU channels, absolute
// placements at 0x800000000 and 0x800001000.
inline writer::BundleSpec minimalSpec() { return writer::minimalModel(0x70000).bundles.at(0); }

// A description built from a bundle, which it points into, with its log.
struct Built {
  std::unique_ptr<zft::Bundle> bundle;
  std::unique_ptr<NPUOpDesc> desc;
  StatusCode status = StatusCode::OK;
  std::vector<std::string> errors;
};

inline Built build(const zft::Bundle& bundle, const std::string& hwName = "orvix-rb") {
  const hwprof::HardwareDescription& hw = hardware(hwName);
  Built built;
  built.bundle = std::make_unique<zft::Bundle>(bundle);
  nq_test::LogCapture log;
  built.desc = std::make_unique<NPUOpDesc>(*built.bundle, hw, built.status);
  built.errors = log.messages(spdlog::level::err);
  return built;
}

inline Built build(const writer::BundleSpec& spec, const std::string& hwName = "orvix-rb") {
  return build(nq_test::makeBundle(spec), hwName);
}

// A placement on (Cluster0, core) in Single mode.
inline zft::Placement placementOn(Core core, uint64_t address, bool absolute) {
  zft::Placement placement;
  placement.core_config.core_id = CoreId{Cluster::Cluster0, core};
  placement.core_config.core_mode = 0;
  placement.core_config.cores = {static_cast<uint32_t>(core)};
  placement.core_config.clusters = {0x10000};
  placement.address = address;
  placement.flag = absolute ? 1 : 0;
  placement.index = 0;
  return placement;
}

inline zft::SequenceLengthAxis axisOf(uint8_t axis, float scale = 1.0f, float bias = 0.0f, uint8_t kind = 0) {
  zft::SequenceLengthAxis a;
  a.source = kind;
  a.axis = axis;
  a.factor = scale;
  a.offset = bias;
  return a;
}

}  // namespace opdesc_test
