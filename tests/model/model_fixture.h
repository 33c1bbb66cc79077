#pragma once

// Shared fixtures of the model-creation tests: model files written by the
// writer into a fresh directory per test, bundles changed per case, and
// creation with its error lines captured.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "opdesc_fixture.h"
#include "model/model_impl.h"
#include "nq_test/log_capture.h"
#include "nq_test/scoped_env.h"
#include "zft/writer/model_desc_doc.h"
#include "zft/writer/model_writer.h"
#include "zft/writer/presets.h"

namespace model_test {

using namespace vantorel;
namespace writer = zft::writer;

// The embedded hardware descriptions, built once.
using opdesc_test::hardware;

inline zft::CoreConfig coreConfig(Cluster cluster, Core core, CoreMode mode) {
  zft::CoreConfig config;
  config.core_id = CoreId{cluster, core};
  config.core_mode = static_cast<uint32_t>(mode);
  if (core != Core::GlobalCore && core != Core::Error) config.cores = {static_cast<uint32_t>(core)};
  if (cluster != Cluster::Error) config.clusters = {static_cast<uint32_t>(cluster)};
  return config;
}

inline zft::Placement placementOn(Cluster cluster, Core core, CoreMode mode, uint64_t address) {
  zft::Placement placement;
  placement.core_config = coreConfig(cluster, core, mode);
  placement.flag = 1;
  placement.index = 0;
  placement.address = address;
  return placement;
}

// The minimal preset: one bundle, Single on (Cluster0, Core0), input "input_0"
// and output "output_0" of (4, 4, 3) with 64 NPU channels, one section binary.
inline writer::ModelSpec minimalSpec(uint32_t version = 0x60000, uint32_t target = 3) {
  return writer::minimalModel(version, target);
}

// Places every input, output and section of `bundle` on the given cores of
// one mode as well: I/O on `ioCores`, sections on `binaryCores`.
inline void addMode(writer::BundleSpec& bundle, CoreMode mode, const std::vector<CoreId>& configs,
                    const std::vector<CoreId>& ioCores, const std::vector<CoreId>& binaryCores) {
  for (const CoreId& id : configs) bundle.cores.push_back(coreConfig(id.cluster, id.core, mode));
  const auto place = [&](auto& records, const std::vector<CoreId>& cores) {
    for (auto& record : records) {
      const uint64_t address = record.placements.front().address;
      for (const CoreId& id : cores) record.placements.push_back(placementOn(id.cluster, id.core, mode, address));
    }
  };
  place(bundle.inputs, ioCores);
  place(bundle.outputs, ioCores);
  for (writer::SectionBinarySpec& section : bundle.section_binaries) {
    const uint64_t address = section.record.placements.front().address;
    for (const CoreId& id : binaryCores) {
      section.record.placements.push_back(placementOn(id.cluster, id.core, mode, address));
    }
  }
}

// A bundle in Single mode on the given cores of Cluster0 only.
inline writer::BundleSpec singleBundle(const std::vector<Core>& cores, uint32_t index = 0) {
  writer::BundleSpec bundle = minimalSpec().bundles[0];
  bundle.index = index;
  bundle.cores.clear();
  bundle.inputs[0].placements.clear();
  bundle.outputs[0].placements.clear();
  bundle.section_binaries[0].record.placements.clear();
  for (const Core core : cores) {
    bundle.cores.push_back(coreConfig(Cluster::Cluster0, core, CoreMode::Single));
    bundle.inputs[0].placements.push_back(placementOn(Cluster::Cluster0, core, CoreMode::Single, 0x800000000));
    bundle.outputs[0].placements.push_back(placementOn(Cluster::Cluster0, core, CoreMode::Single, 0x800001000));
    bundle.section_binaries[0].record.placements.push_back(
        placementOn(Cluster::Cluster0, core, CoreMode::Single, 0x100800000));
  }
  return bundle;
}

// A document of NPU layers chained from "image" to "scores", one per bundle.
inline writer::ModelDescDoc chainDoc(size_t layers) {
  writer::ModelDescDoc doc;
  doc.inputs = {"image"};
  doc.outputs = {"scores"};
  std::string previous = "image";
  doc.shapes[previous] = {1, 4, 4, 3};
  for (size_t i = 0; i < layers; ++i) {
    const std::string next = i + 1 == layers ? "scores" : "t" + std::to_string(i);
    doc.shapes[next] = {1, 4, 4, 3};
    doc.addNPULayer("npu_" + std::to_string(i), {previous}, {next});
    previous = next;
  }
  return doc;
}

// Each test runs in a directory of its own, which is also its TMPDIR.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "nq_model_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    tmpdir_.emplace("TMPDIR", dir_.string());
  }
  void TearDown() override {
    tmpdir_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string write(const writer::ModelSpec& spec, const std::string& name = "model.zft") {
    const std::string path = (dir_ / name).string();
    const writer::FileImage image = writer::ModelWriter().write(spec);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
    return path;
  }

  struct Created {
    std::unique_ptr<ModelImpl> model;
    StatusCode status = StatusCode::InternalError;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
  };

  static Created create(const std::string& path, const ModelConfig& config = ModelConfig()) {
    Created created;
    nq_test::LogCapture log;
    created.model = ModelImpl::create(path, config, created.status);
    created.errors = log.messages(spdlog::level::err);
    created.warnings = log.messages(spdlog::level::warn);
    return created;
  }

  std::filesystem::path dir_;
  std::optional<nq_test::ScopedEnv> tmpdir_;
};

}  // namespace model_test
