#pragma once

// Fixtures of the NPU task-path tests: a multicore model created from a file
// in a fresh directory, an accelerator over a SmallDevice that runs the test
// program, tasks with their buffers, and the watchdog of one core.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accelerator/acc_impl.h"
#include "device/device_kinds.h"
#include "inference/task/npu_task.h"
#include "inference/task/npu_watchdog.h"
#include "model/internal_utils.h"
#include "model/model_impl.h"
#include "nq_test/log_capture.h"
#include "nq_test/scoped_env.h"
#include "nq_test/small_device.h"
#include "nq_test/test_program.h"
#include "zft/writer/model_writer.h"
#include "zft/writer/presets.h"

namespace sched_test {

using namespace vantorel;
namespace writer = zft::writer;

// Bytes of one NPU buffer of the multicore model: 4 x 4 x 64 int8.
constexpr uint64_t kSampleBytes = 1024;

inline CoreId core(Cluster cluster, Core c) { return CoreId{cluster, c}; }

// Every local core of orvix-rb, Cluster0 first.
inline std::vector<CoreId> localCores() {
  std::vector<CoreId> cores;
  for (const Cluster cluster : {Cluster::Cluster0, Cluster::Cluster1}) {
    for (const Core c : {Core::Core0, Core::Core1, Core::Core2, Core::Core3}) cores.push_back({cluster, c});
  }
  return cores;
}

// A directory of its own for each fixture (also TMPDIR, where payloads are extracted).
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nq_sched_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    tmpdir_.emplace("TMPDIR", path_.string());
  }
  ~ScratchDirectory() {
    tmpdir_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

  std::string write(const writer::ModelSpec& spec, const std::string& name = "model.zft") const {
    const std::string file = (path_ / name).string();
    const writer::FileImage image = writer::ModelWriter().write(spec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
    return file;
  }

 private:
  std::filesystem::path path_;
  std::optional<nq_test::ScopedEnv> tmpdir_;
};

// A multicore model created on the row of `kind` over a SmallDevice that runs
// the test program. Nothing is launched: loadPrograms() stands in for the
// program images that launch prepares.
class SmallDeviceModel {
 public:
  explicit SmallDeviceModel(const writer::MulticoreOptions& options = {}, ModelConfig config = ModelConfig(),
                            DeviceKind kind = DeviceKind::OrvixRb)
      : SmallDeviceModel(writer::multicoreModel(0x70000, options), std::move(config), kind) {}

  SmallDeviceModel(const writer::ModelSpec& spec, ModelConfig config, DeviceKind kind) {
    StatusCode status = StatusCode::InternalError;
    model_ = ModelImpl::create(dir_.write(spec), config, status);
    if (status != StatusCode::OK || !model_) throw std::runtime_error("the multicore model does not create");
    const DeviceConfig row = resolveDeviceConfig(std::string(kind == DeviceKind::OrvixRb ? "orvix-rb" : "quendal-rb"),
                                                 status);
    const hwprof::HardwareDescription hardware{std::string(row.hwName)};
    auto owned = std::make_unique<nq_test::SmallDevice>(hardware);
    device_ = owned.get();
    program_ = nq_test::TestProgram::multicore(hardware, kSampleBytes);
    device_->setRunHook(program_.smallDeviceHook());
    accelerator_ = AcceleratorImpl::createWith(row, std::move(owned), 0, status);
    if (status != StatusCode::OK || !accelerator_) throw std::runtime_error("the accelerator does not open");
  }

  ~SmallDeviceModel() {
    for (const Buffer& buffer : owned_) std::free(buffer.data);
  }

  // For every bundle: kind `kind`, one image per placement of its first
  // section on a target core (a copy of the section's payload).
  void loadPrograms(uint8_t kind = 1) {
    model_->mNPUBinBuffers.assign(model_->mZFT.getBundles().size(), NPUBinBufferSet{});
    model_->mSectionBuffers.assign(model_->mZFT.getBundles().size(), SectionBufferSet{});
    for (size_t b = 0; b < model_->mZFT.getBundles().size(); ++b) {
      const zft::Bundle& bundle = model_->mZFT.getBundles()[b];
      NPUBinBufferSet& set = model_->mNPUBinBuffers[b];
      set.kind = kind;
      const zft::SectionBinary& section = bundle.getSectionBinaryList().front();
      for (const zft::Placement& placement : section.placements) {
        set.coreImages.push_back(CoreImage{hostCopy(imagePayload(section.size, placement)),
                                           placement.core_config.core_id, placement.address});
      }
      // The bundle's own IMEM images, rewritten after a supplementary program ran.
      model_->mSectionBuffers[b].coreImages = set.coreImages;
    }
  }

  // A payload that names its core: the first byte is c(core), the rest a pattern.
  static std::vector<uint8_t> imagePayload(uint64_t size, const zft::Placement& placement) {
    std::vector<uint8_t> bytes(size, 0x5a);
    bytes[0] = nq_test::TestProgram::coreConstant(placement.core_config.core_id);
    return bytes;
  }

  // A host copy of the bytes that lives as long as the fixture.
  Buffer hostCopy(const std::vector<uint8_t>& bytes) {
    auto* data = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(data, bytes.data(), bytes.size());
    owned_.push_back(Buffer{data, bytes.size()});
    return owned_.back();
  }

  ModelImpl& model() { return *model_; }
  AcceleratorImpl& accelerator() { return *accelerator_; }
  nq_test::SmallDevice& device() { return *device_; }
  const nq_test::TestProgram& program() const { return program_; }

 private:
  ScratchDirectory dir_;
  std::unique_ptr<ModelImpl> model_;
  std::unique_ptr<AcceleratorImpl> accelerator_;
  nq_test::SmallDevice* device_ = nullptr;
  nq_test::TestProgram program_;
  std::vector<Buffer> owned_;
};

// Buffers of one task whose memory the test owns.
class TaskBuffers {
 public:
  // One input and one output list of `samples` buffers of `bytes`; input
  // sample s holds the byte pattern first + s, first + s + 1, ... and is ready.
  TrackedBufferList inputs(size_t samples, uint64_t bytes, uint8_t first, bool ready = true) {
    TrackedBufferList lists(1);
    for (size_t s = 0; s < samples; ++s) {
      std::vector<uint8_t>& memory = memory_.emplace_back(bytes);
      for (uint64_t i = 0; i < bytes; ++i) memory[i] = static_cast<uint8_t>(first + s + i);
      auto status = std::make_shared<BufferStatus>();
      if (ready) status->complete(true);
      lists[0].push_back(TrackedBuffer{memory.data(), bytes, std::move(status)});
    }
    return lists;
  }
  TrackedBufferList outputs(size_t samples, uint64_t bytes) {
    TrackedBufferList lists(1);
    for (size_t s = 0; s < samples; ++s) {
      std::vector<uint8_t>& memory = memory_.emplace_back(bytes, 0);
      lists[0].push_back(TrackedBuffer{memory.data(), bytes, std::make_shared<BufferStatus>()});
    }
    return lists;
  }

 private:
  std::vector<std::vector<uint8_t>> memory_;
};

// A task of bundle 0 with one sample; the future is kept in `done`.
inline NPUTask makeTask(TaskBuffers& buffers, CoreMode mode, uint8_t first, std::future<bool>& done,
                        std::shared_ptr<DmaSyncManager> group = nullptr, int32_t runCount = 1) {
  NPUTask task;
  task.requestId = first;
  task.inputs = buffers.inputs(1, kSampleBytes * static_cast<uint64_t>(runCount), first);
  task.outputs = buffers.outputs(1, kSampleBytes);
  task.coreMode = mode;
  task.runCount = runCount;
  task.rmemValues = {0};
  task.group = group ? std::move(group) : std::make_shared<DmaSyncManager>();
  done = task.done.get_future();
  return task;
}

// Locks `core` on the device as the scheduler would and runs the task, in
// `ioSlot` when given.
inline StatusCode lockAndRun(NPUWatchdog& watchdog, nq_test::SmallDevice& device, NPUTask& task, int32_t slot = -1,
                             const IoSlot* ioSlot = nullptr) {
  CoreId locked;
  uint64_t previous = 0, stamp = 0;
  const StatusCode status = device.lockCore({watchdog.coreId()}, &locked, watchdog.coreMode(), &previous, &stamp);
  if (status != StatusCode::OK) return status;
  return watchdog.runTask(task, slot, previous, stamp, ioSlot);
}

// The bytes the test program writes for `input` on `core`.
inline std::vector<uint8_t> expectedOutput(const std::vector<uint8_t>& input, CoreId on) {
  std::vector<uint8_t> out(input);
  for (uint8_t& byte : out) byte = static_cast<uint8_t>(byte + nq_test::TestProgram::coreConstant(on));
  return out;
}

inline std::vector<uint8_t> bytesOf(const TrackedBuffer& buffer) {
  return std::vector<uint8_t>(buffer.data, buffer.data + buffer.size);
}

}  // namespace sched_test
