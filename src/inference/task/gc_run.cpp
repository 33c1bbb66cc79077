// One request run by the GC executors: the bundles' inputs go to device
// memory layer by layer, the scenarios are linked, uploaded and run while
// the request holds every core of the device, and the last bundle's outputs
// come back. Also the executor's RMEM layout and the start record.

#include <algorithm>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>

#include "accelerator/acc_impl.h"
#include "convert/buffer_tensor_conversion.h"
#include "core/env_var.h"
#include "core/trace.h"
#include "device/bounce_buffer.h"
#include "device/held_core.h"
#include "device/quendal_device.h"
#include "inference/task/cpu_offload_run.h"
#include "inference/task/gc_run.h"
#include "inference/task/gc_scenario/scenario.h"
#include "inference/task/npu_watchdog.h"
#include "inference/task/request_exit_guard.h"
#include "inference/task/request_checks.h"
#include "model/internal_utils.h"
#include "model/io_buffers.h"
#include "model/model_impl.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// io_type of inputs and outputs that have no host buffer: their pool buffers are marked complete
// and never copied to or from the device.
constexpr uint8_t kNoHostBuffer = 5;
// Largest value a 32-bit RMEM word or start-record field can take.
constexpr uint64_t kMaxU32 = 0xFFFFFFFFull;

// Widens each input's int32 sequence-length factors to int, keeping the inner and outer order.
std::vector<std::vector<int>> factorsOf(const std::vector<std::vector<int32_t>>& seqlens) {
  std::vector<std::vector<int>> factors;
  for (const auto& f : seqlens) factors.emplace_back(f.begin(), f.end());
  return factors;
}

// Device addresses of one input (output) per placement, moved by the slot's offset.
StatusCode ioAddresses(const NPUOpDesc& desc, const std::vector<zft::Placement>& placements, uint64_t offset,
                       std::vector<uint64_t>& addresses) {
  // Addresses follow the placements' order, so address m belongs to sample m. The first placement
  // without an address ends the call with `addresses` partly filled.
  addresses.clear();
  for (const zft::Placement& placement : placements) {
    uint64_t address = 0;
    if (!effectiveAddress(placement, desc.mCoreRegisters, address)) {
      SPDLOG_ERROR("A placement of the bundle has no address on core 0x{:x}.", coreWord(effectiveCoreId(placement)));
      return StatusCode::Model_BrokenZFT;
    }
    addresses.push_back(address + offset);
  }
  return StatusCode::OK;
}

// Converts and writes one NPU layer's inputs; the buffers go back on every path.
StatusCode uploadInputs(ModelImpl& model, int32_t bundle, const std::vector<tessar::Tensor>& inputs,
                        bool channelMajor, const InferInfo& info, int32_t slot) {
  // Works in two passes. First every input is converted into pool buffers, then each converted
  // buffer is written to its placement's device address plus the slot's input offset. All
  // conversion thus finishes before any device write.
  const NPUOpDesc& desc = model.mNPUOpDescs[static_cast<size_t>(bundle)];
  const std::vector<zft::Input>& records = desc.mBundle->getInputs();
  // Fixed at 1, since runModelByGC rejects every other batch size.
  const int batch = 1;
  const std::vector<std::vector<int>> factors = factorsOf(info.inputSeqlens);
  StatusCode status = StatusCode::OK;
  auto buffers = acquireBufferss<BufferWithStatus>(model.mMemoryPool, desc, batch, factors, true, status);
  if (status != StatusCode::OK) return status;
  RequestExitGuard release(&model.mMemoryPool);
  release.own(buffers);

  for (size_t i = 0; i < buffers.size(); ++i) {
    for (int m = 0; m < static_cast<int>(buffers[i].size()); ++m) {
      // A buffer that gets no data is still completed, so anything waiting on its status does not
      // block.
      if (records[i].io_type == kNoHostBuffer) {
        buffers[i][static_cast<size_t>(m)].status->complete(true);
        continue;
      }
      // Converted in the order the input was recognised in.
      status = tensorToBuffer(buffers[i][static_cast<size_t>(m)], inputs[i], records[i].name,
                              desc.mInputDesignations[i], channelMajor, m, factors[i]);
      if (status != StatusCode::OK) return status;
    }
  }
  const uint64_t offset = model.mActivationManager.getActivationOffset(bundle, slot, true);
  Driver& driver = *model.mAccelerator->driver;
  for (size_t i = 0; i < buffers.size(); ++i) {
    if (records[i].io_type == kNoHostBuffer) continue;
    std::vector<uint64_t> addresses;
    if ((status = ioAddresses(desc, records[i].placements, offset, addresses)) != StatusCode::OK) return status;
    for (size_t m = 0; m < buffers[i].size(); ++m) {
      if (m >= addresses.size()) {
        SPDLOG_ERROR("Input {} of bundle {} has no placement for sample {}.", i, bundle, m);
        return StatusCode::Model_BrokenZFT;
      }
      const BufferWithStatus& buffer = buffers[i][m];
      // Waits for that buffer's conversion to report done. A failed conversion is reported as a
      // write failure.
      if (!buffer.status->wait()) return StatusCode::Driver_FailedToWriteMemoryBuffer;
      TraceScope span(traceEventRecorder(), TraceCategory{}, "copy to npu");
      // A short write counts as a failure, like an error return.
      if (driver.writeMemoryBuffer(addresses[m], 0, buffer.size, buffer.data) < buffer.size) {
        return StatusCode::Driver_FailedToWriteMemoryBuffer;
      }
    }
  }
  return StatusCode::OK;
}

// Reads the last bundle's outputs back into `outputs`; OK or the first failure.
StatusCode downloadOutputs(ModelImpl& model, int32_t bundle, const InferInfo& info, int32_t slot,
                           const std::vector<tessar::Tensor>& outputs) {
  // Reads every output buffer from the device first and converts them into `outputs` afterwards.
  // Each buffer's status is completed with true on success or false on a failed or missing read,
  // so no waiter is left hanging.
  const NPUOpDesc& desc = model.mNPUOpDescs[static_cast<size_t>(bundle)];
  const std::vector<zft::Output>& records = desc.mBundle->getOutputs();
  const std::vector<std::vector<int>> factors = factorsOf(info.outputSeqlens);
  StatusCode status = StatusCode::OK;
  auto buffers = acquireBufferss<BufferWithStatus>(model.mMemoryPool, desc, 1, factors, false, status);
  if (status != StatusCode::OK) return status;
  RequestExitGuard release(&model.mMemoryPool);
  release.own(buffers);

  const uint64_t offset = model.mActivationManager.getActivationOffset(bundle, slot, false);
  Driver& driver = *model.mAccelerator->driver;
  for (size_t i = 0; i < buffers.size(); ++i) {
    if (records[i].io_type == kNoHostBuffer) {
      for (const BufferWithStatus& buffer : buffers[i]) buffer.status->complete(true);
      continue;
    }
    std::vector<uint64_t> addresses;
    if ((status = ioAddresses(desc, records[i].placements, offset, addresses)) != StatusCode::OK) return status;
    for (size_t l = 0; l < buffers[i].size(); ++l) {
      const BufferWithStatus& buffer = buffers[i][l];
      TraceScope span(traceEventRecorder(), TraceCategory{}, "copy from npu");
      // A sample beyond the placements is treated as a failed read.
      if (l >= addresses.size() || driver.readMemoryBuffer(addresses[l], 0, buffer.size, buffer.data) < buffer.size) {
        buffer.status->complete(false);
        return StatusCode::Driver_FailedToReadMemoryBuffer;
      }
      buffer.status->complete(true);
    }
  }
  // Bounded by both counts: records past `outputs` are not converted, and tensors past the records
  // are left untouched.
  for (size_t i = 0; i < buffers.size() && i < outputs.size(); ++i) {
    if (records[i].io_type == kNoHostBuffer) continue;
    for (size_t m = 0; m < buffers[i].size(); ++m) {
      status = bufferToTensor(outputs[i], buffers[i][m], records[i].name, desc.mOutputDesignations[i], false,
                              static_cast<int>(m), factors[i]);
      if (status != StatusCode::OK) return status;
    }
  }
  return StatusCode::OK;
}

// Model memory of the uploaded scenarios, freed on every path.
struct UploadedScenarios {
  // Frees each recorded device address when the holder goes out of scope, whichever way
  // runGCScenarios returns.
  AcceleratorImpl& accelerator;
  std::vector<uint64_t> addresses;
  ~UploadedScenarios() {
    for (const uint64_t address : addresses) accelerator.freeModelMemory(address);
  }
};

}  // namespace

// Each of the three keys must hold an integer in 0..4294967295. A signed value such as -1 and a
// value of 4294967296 are both rejected. The first bad key returns false; words filled before it
// stay written in `layout`.
bool parseGCExecutorRmemLayout(const nlohmann::json& abi, GcRmemLayout& layout) {
  if (!abi.is_object() || !abi.contains("rmem")) {
    SPDLOG_ERROR("The GC executor ABI has no \"rmem\" section.");
    return false;
  }
  const nlohmann::json& rmem = abi.at("rmem");
  const std::pair<const char*, uint32_t*> words[] = {
      {"scenario_dram_info", &layout.scenario_dram_info}, {"imem_dram_info", &layout.imem_dram_info},
      {"mode", &layout.mode}};
  for (const auto& [key, word] : words) {
    const nlohmann::json* value = rmem.is_object() && rmem.contains(key) ? &rmem.at(key) : nullptr;
    bool valid = false;
    if (value != nullptr && value->is_number_unsigned()) {
      valid = value->get<uint64_t>() <= kMaxU32;
    } else if (value != nullptr && value->is_number_integer()) {
      valid = value->get<int64_t>() >= 0 && value->get<int64_t>() <= static_cast<int64_t>(kMaxU32);
    }
    if (!valid) {
      SPDLOG_ERROR("The GC executor ABI has no valid \"rmem.{}\" entry.", key);
      return false;
    }
    *word = static_cast<uint32_t>(value->get<uint64_t>());
  }
  return true;
}

// The start record stores an address shifted right by addrShift in 32 bits, so the low addrShift
// bits must be zero and the shifted value must fit. With addrShift 4, 0x1230 passes as 0x123,
// while 0x1234 fails.
bool startRecordHolds(uint64_t address, uint32_t addrShift, CoreId core) {
  const uint64_t mask = (uint64_t{1} << addrShift) - 1;
  if ((address & mask) == 0 && (address >> addrShift) <= kMaxU32) return true;
  SPDLOG_ERROR("[{:x}] The GC start record cannot hold address 0x{:x} with addr_shift {}.", coreWord(core), address,
               addrShift);
  return false;
}

// Takes the NQRUNTIME_NPU_TIMEOUT_MS value in milliseconds when it is set, parses and stays within
// the watchdog's maximum; otherwise it uses the watchdog default. For example, 2000 ms gives
// 2,000,000,000 ns.
uint64_t gcWaitTimeoutNs() {
  uint64_t ms = NPUWatchdog::kDefaultTimeoutMs;
  if (getEnvUInt64("NQRUNTIME_NPU_TIMEOUT_MS", ms) && ms <= NPUWatchdog::kMaxTimeoutMs) return ms * 1'000'000;
  return NPUWatchdog::kDefaultTimeoutNs;
}

// Checks the model and the request, then takes an activation slot for the whole call. It walks the
// variant's layers in order: it looks up and uploads each NPU layer's inputs, records the layer's
// infer info, and stores placeholder output tensors under the layer's output names. After the walk
// it builds and runs the GC scenarios, downloads the last bundle's outputs, and returns the model
// outputs as float32.
std::vector<tessar::Tensor> ModelImpl::runModelByGC(const std::vector<tessar::Tensor>& inputs,
                                                    const std::vector<BatchParam>& batchParams, int variantIndex,
                                                    StatusCode& status) {
  if (!mGCExecutor.has_value()) {
    SPDLOG_ERROR("The ZFT has no GC executor to run the model with.");
    status = StatusCode::Model_NotSupported;
    return {};
  }
  if (!mSupportBatchLLM) {
    SPDLOG_ERROR("The ZFT has no scenario to run global core scheduling");
    status = StatusCode::Model_NotSupported;
    return {};
  }
  // The batch is the first input's first dimension. No inputs, or a first input of rank 0, gives
  // 0, which is rejected.
  const int64_t batch = !inputs.empty() && inputs[0].dim() >= 1 ? inputs[0].shape[0] : 0;
  if (batch != 1) {
    SPDLOG_ERROR("The GC executor supports batch_size == 1 only. (got {})", batch);
    status = StatusCode::NotImplemented;
    return {};
  }
  // Without a row no bundle runs, and the outputs would be what device memory held.
  if (batchParams.empty()) {
    SPDLOG_ERROR("The GC executor needs at least one BatchParam.");
    status = StatusCode::Model_InvalidBatchParam;
    return {};
  }
  const ModelDesc& variant = mModelDescs[static_cast<size_t>(variantIndex)];
  // The guard holds the slot until the return. A negative slot means none was given.
  const ActivationSlotGuard slotGuard = mActivationManager.acquireSlot();
  const int32_t slot = slotGuard.slot();
  if (slot < 0) {
    SPDLOG_ERROR("The model was disposed while the request waited for an activation slot.");
    status = StatusCode::Model_NotLaunched;
    return {};
  }

  std::vector<InferInfo> infos;
  std::vector<int32_t> bundles;
  std::vector<tessar::Tensor> results;
  TensorMap tensors;
  {
    TraceScope span(traceEventRecorder(), TraceCategory{}, "calculate shape");
    for (size_t i = 0; i < inputs.size() && i < variant.mModelInputNames.size(); ++i) {
      tensors.insert_or_assign(variant.mModelInputNames[i], inputs[i]);
    }
    infos.reserve(variant.mOpDescs.size());
    int32_t nextBundle = 0;
    for (const OpDesc& layer : variant.mOpDescs) {
      if (layer.isUnsupported) {
        SPDLOG_ERROR("BatchLLM model should not include CPU Operators");
        status = StatusCode::NotImplemented;
        return {};
      }
      std::vector<tessar::Tensor> layerInputs;
      if ((status = lookUpInputs(layer, tensors, layerInputs)) != StatusCode::OK) return {};
      for (tessar::Tensor& input : layerInputs) input = input.contiguous();
      // A negative bundleIndex means the bundle after the previous layer's, with 0 for the first
      // layer. Layers with -1, 3, -1 run bundles 0, 3, 4.
      const int32_t bundle = layer.bundleIndex >= 0 ? layer.bundleIndex : nextBundle;
      if (bundle < 0 || static_cast<size_t>(bundle) >= mNPUOpDescs.size() || layerInputs.empty() ||
          mNPUOpDescs[static_cast<size_t>(bundle)].mInputDesignations.empty()) {
        SPDLOG_ERROR("Layer {} cannot run NPU bundle {}.", layer.layerName, bundle);
        status = StatusCode::Model_BrokenZFT;
        return {};
      }
      const NPUOpDesc& npu = mNPUOpDescs[static_cast<size_t>(bundle)];
      // Only the first input decides the memory format; every input of the layer is then converted
      // with it.
      const bool channelMajor =
          guessMemoryFormat(layerInputs[0], npu.mInputDesignations[0], layer.inputList[0], status);
      if (status != StatusCode::OK) return {};
      for (size_t i = 0; i < layerInputs.size(); ++i) {
        const DataType type = toDataType(layerInputs[i].dtype.value_or(tessar::DType::kUndefined));
        if (i >= npu.mInputDataTypes.size() ||
            !isDataTypeSupported(npu.mInputDataTypes[i], type, "input", static_cast<int>(i))) {
          status = StatusCode::Model_DtypeMismatched;
          return {};
        }
      }
      InferInfo info = npu.acquireInferInfo(layerInputs, channelMajor, batchParams, status);
      if (status != StatusCode::OK) return {};
      if ((status = uploadInputs(*this, bundle, layerInputs, channelMajor, info, slot)) != StatusCode::OK) return {};
      const std::vector<tessar::Tensor> outputs = npu.createOutputTensors(
          layer.outputSrcShapes, 1, info.outputSeqlens, tessar::DType::kF32, MemoryFormat::HWC);
      if (outputs.size() != layer.outputList.size()) {
        SPDLOG_ERROR("Layer {} names {} outputs, but {} were made.", layer.layerName, layer.outputList.size(),
                     outputs.size());
        status = StatusCode::Model_BrokenZFT;
        return {};
      }
      infos.push_back(std::move(info));
      bundles.push_back(bundle);
      nextBundle = bundle + 1;
      // A later layer that reuses a name replaces its entry, and names on removeActList are
      // dropped once this layer is done.
      for (size_t i = 0; i < outputs.size(); ++i) tensors.insert_or_assign(layer.outputList[i], outputs[i]);
      for (const std::string& name : layer.removeActList) tensors.erase(name);
    }
    if (infos.empty()) {
      SPDLOG_ERROR("The model has no NPU bundle to run.");
      status = StatusCode::Model_BrokenZFT;
      return {};
    }
  }

  // The last NPU layer's outputs, filled from device memory below.
  const OpDesc& last = *variant.getLastNPUOpDesc();
  std::vector<tessar::Tensor> lastOutputs;
  for (const std::string& name : last.outputList) {
    const auto found = tensors.find(name);
    if (found == tensors.end()) {
      SPDLOG_ERROR("Tensor \"{}\" of layer {} does not exist.", name, last.layerName);
      status = StatusCode::Model_BrokenZFT;
      return {};
    }
    lastOutputs.push_back(found->second);
  }
  std::vector<GCWorkEntry> work;
  // Entries point into `infos`, which is not changed again, so the pointers stay valid through the
  // build.
  for (size_t i = 0; i < infos.size(); ++i) work.push_back({&infos[i], bundles[i]});
  const std::vector<CoreId> gcCores = getGlobalCoreTargets();
  std::vector<gc_scenario::ScenarioBlob> scenarios;
  if ((status = buildGCScenarios(work, gcCores, slot, scenarios)) != StatusCode::OK) return {};
  if ((status = runGCScenarios(scenarios, gcCores)) != StatusCode::OK) return {};
  status = downloadOutputs(*this, bundles.back(), infos.back(), slot, lastOutputs);

  for (const std::string& name : variant.mModelOutputNames) {
    const auto found = tensors.find(name);
    if (found == tensors.end()) {
      SPDLOG_ERROR("Model output \"{}\" does not exist after the last layer.", name);
      status = StatusCode::Model_BrokenZFT;
      return {};
    }
    // Each model output is converted to float32 before it is returned.
    results.push_back(found->second.to(tessar::DType::kF32));
  }
  return results;
}

StatusCode ModelImpl::runGCScenarios(const std::vector<gc_scenario::ScenarioBlob>& scenarios,
                                     const std::vector<CoreId>& gcCores) {
  Driver& driver = *mAccelerator->driver;
  // The holder frees every scenario block it records when runGCScenarios returns.
  UploadedScenarios uploaded{*mAccelerator, {}};
  // Room for every address first: a block allocated is recorded at once.
  uploaded.addresses.reserve(scenarios.size());
  for (size_t i = 0; i < scenarios.size(); ++i) {
    const std::vector<uint8_t>& bytes = scenarios[i].bytes;
    uint64_t address = 0;
    if (const StatusCode sc = mAccelerator->allocateModelMemory(bytes.size(), &address, 0); sc != StatusCode::OK) {
      return sc;
    }
    uploaded.addresses.push_back(address);
    // Each scenario is staged in its own host bounce buffer before the device write.
    BounceBuffer host(driver);
    if (const StatusCode sc = host.allocate(bytes.size()); sc != StatusCode::OK) return sc;
    std::memcpy(host.data(), bytes.data(), bytes.size());
    if (driver.writeMemoryBuffer(address, 0, bytes.size(), host.data()) < bytes.size()) {
      return StatusCode::Driver_FailedToWriteMemoryBuffer;
    }
    // Refused before any core is locked: a start record cut to 32 bits would send the executor elsewhere.
    if (i < gcCores.size() && !startRecordHolds(address, mGCExecutor->abi->addr_shift, gcCores[i])) {
      return StatusCode::InternalError;
    }
  }
  std::vector<CoreId> every;
  // Lists all ten cores: five per cluster across two clusters, GlobalCore included. The lock
  // therefore covers the whole device.
  for (const Cluster cluster : {Cluster::Cluster0, Cluster::Cluster1}) {
    for (const Core core : {Core::Core0, Core::Core1, Core::Core2, Core::Core3, Core::GlobalCore}) {
      every.push_back({cluster, core});
    }
  }
  // Marked as an error until lockCore reports which core it locked.
  CoreId locked{Cluster::Error, Core::Error};
  uint64_t previous = 0, sequence = 0;
  if (const StatusCode sc = driver.lockCore(every, &locked, CoreMode::Global8, &previous, &sequence);
      sc != StatusCode::OK) {
    return sc;
  }
  // Given back on every way out: nothing throws once the executors started,
  // so a run it started has always been waited for by then.
  HeldCore held(driver, locked, CoreMode::Global8);
  const StatusCode ran = startAndWaitGCExecutor(gcCores, uploaded.addresses);
  const StatusCode unlocked = held.unlock();
  // A run failure is reported ahead of an unlock failure; the unlock status shows only when the
  // run succeeded.
  return ran != StatusCode::OK ? ran : unlocked;
}

// Pairs gcCores[i] with scenario address i. For each pair it writes the executor binary to the
// GC's IMEM and a 12-byte start record to its RMEM. The record holds the scenario address and the
// executor's device address, both shifted right by addr_shift, followed by 0. Then it starts all
// GCs in one post and waits on each GC's status register.
StatusCode ModelImpl::startAndWaitGCExecutor(const std::vector<CoreId>& gcCores,
                                             const std::vector<uint64_t>& addresses) {
  Driver& driver = *mAccelerator->driver;
  const GCExecutorState& executor = *mGCExecutor;
  const uint32_t shift = executor.abi->addr_shift;
  for (size_t i = 0; i < gcCores.size() && i < addresses.size(); ++i) {
    const hwprof::CoreDescription& core =
        mHwDesc->getCluster(static_cast<int>(gcCores[i].cluster)).getCore(static_cast<int>(gcCores[i].core));
    const uint64_t imem = core.getRegionAddress(hwprof::IMEM);
    if (driver.writeMemoryBuffer(imem, 0, executor.hostBuffer.size, executor.hostBuffer.data) <
        executor.hostBuffer.size) {
      return StatusCode::Driver_FailedToWriteMemoryBuffer;
    }
    BounceBuffer host(driver);
    if (const StatusCode sc = host.allocate(12); sc != StatusCode::OK) {
      SPDLOG_ERROR("Failed to allocate host memory for rmem upload");
      return sc;
    }
    const uint32_t record[3] = {static_cast<uint32_t>(addresses[i] >> shift),
                                static_cast<uint32_t>(executor.deviceAddress >> shift), 0};
    std::memcpy(host.data(), record, sizeof(record));
    const uint64_t rmem = core.getRegionAddress(hwprof::RMEM);
    // The layout counts 32-bit words, so the byte offset is four times the index:
    // scenario_dram_info 6 writes at byte 24 of RMEM.
    if (driver.writeMemoryBuffer(rmem, 4 * uint64_t{executor.rmemLayout.scenario_dram_info}, sizeof(record),
                                 host.data()) < sizeof(record)) {
      return StatusCode::Driver_FailedToWriteMemoryBuffer;
    }
  }
  // What the waits need is read before the start: from the start on nothing throws.
  const uint64_t timeout = gcWaitTimeoutNs();
  std::vector<uint64_t> statusRegisters;
  statusRegisters.reserve(gcCores.size());
  for (const CoreId& gc : gcCores) {
    statusRegisters.push_back(mHwDesc->getCluster(static_cast<int>(gc.cluster))
                                  .getCore(static_cast<int>(gc.core))
                                  .getRegionAddress(hwprof::StatusRegister));
  }
  {
    TraceScope span(traceEventRecorder(), TraceCategory{}, "run npu");
    if (const StatusCode sc = driver.postInferWithStart(gcCores, 0); sc != StatusCode::OK) return sc;
  }
  bool timedOut = false;
  // Every GC is waited for even after one has timed out; any timeout makes the whole run
  // Acc_NPUTimeout.
  for (size_t i = 0; i < gcCores.size(); ++i) {
    const CoreId& gc = gcCores[i];
    if (!driver.waitCore(gc, timeout, statusRegisters[i])) {
      // A device whose service has gone said so itself, and nothing was waited for.
      if (!serviceGone(driver)) SPDLOG_ERROR("[{:x}] Timeout occurred while running the GC executor.", coreWord(gc));
      timedOut = true;
    }
  }
  return timedOut ? StatusCode::Acc_NPUTimeout : StatusCode::OK;
}

}  // namespace vantorel
