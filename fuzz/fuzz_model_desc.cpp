// Feeds arbitrary bytes to ModelDesc::init as a model-description document,
// over the NPU op description of the minimal model's bundle, with the graph
// dump on for some inputs. Every input must end in a status: an exception
// leaving init is a finding.
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hwprof/hardware_description.h"
#include "model/model_desc.h"
#include "model/npu_op_desc.h"
#include "zft/writer/model_writer.h"
#include "zft/writer/presets.h"
#include "zft/zft.h"

namespace {

using namespace vantorel;

struct Fixture {
  zft::ZFT file;
  std::unique_ptr<hwprof::HardwareDescription> hardware;
  std::vector<NPUOpDesc> descriptions;
  std::string documentPath;
  std::string graphPath;
};

// Never destroyed, so the exit handler can still read its paths.
Fixture* gFixture = nullptr;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

Fixture* makeFixture() {
  auto* fixture = new Fixture;
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::string stem = "fuzz_model_desc_" + std::to_string(::getpid());
  const std::string modelPath = (dir / (stem + ".zft")).string();
  fixture->documentPath = (dir / (stem + ".bin")).string();
  const zft::writer::FileImage image = zft::writer::ModelWriter().write(zft::writer::minimalModel(0x60000));
  std::ofstream(modelPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
  check(fixture->file.load(modelPath, true));
  std::filesystem::remove(modelPath);
  fixture->hardware = std::make_unique<hwprof::HardwareDescription>("orvix-rb");
  StatusCode status = StatusCode::OK;
  fixture->descriptions.emplace_back(fixture->file.getBundles()[0], *fixture->hardware, status);
  check(status == StatusCode::OK);
  fixture->graphPath = (dir / (stem + ".dot")).string();
  // The replaying test runs in a temporary directory that must be left empty.
  gFixture = fixture;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove(gFixture->documentPath, ignored);
    std::filesystem::remove(gFixture->graphPath, ignored);
  });
  return fixture;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = makeFixture();
  std::ofstream(fixture->documentPath, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // The graph dump costs two file operations: one input in eight, chosen by
  // its bytes so that a finding replays alike.
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  if (hash % 8 == 0) {
    ::setenv("NQRUNTIME_DEV_DUMP_GRAPH", fixture->graphPath.c_str(), 1);
  } else {
    ::unsetenv("NQRUNTIME_DEV_DUMP_GRAPH");
  }
  std::vector<NPUOpDesc> descriptions = fixture->descriptions;
  ModelDesc desc;
  const StatusCode status = desc.init(fixture->documentPath, descriptions, 0, size);
  if (status == StatusCode::OK) {
    // What the run paths rely on after a successful init.
    check(!desc.mOpDescs.empty());
    check(desc.getFirstNPUOpDesc() != nullptr && desc.getLastNPUOpDesc() != nullptr);
    const int32_t index = desc.getLastNPUOpDesc()->bundleIndex;
    check(index >= 0 && static_cast<size_t>(index) < descriptions.size());
    check(desc.getLastNPUOpDesc()->outputSrcShapes.size() <= descriptions[index].mOutputDesignations.size());
    check(desc.mOutputShapes.size() == desc.mModelOutputNames.size());
  }
  return 0;
}
