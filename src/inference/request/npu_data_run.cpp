// NPUData for a model's inputs and outputs, and requests on them: all in host
// memory, which runs as an ordinary request over their host data, or all on
// the model's accelerator, which runs as one task on the calling thread with
// the inputs and outputs read and written in place in device memory.

#include <algorithm>
#include <cstdint>
#include <future>
#include <vector>

#include "inference/request/npu_data_run.h"

#include "accelerator/acc_impl.h"
#include "accelerator/npu_data_impl.h"
#include "core/trace.h"
#include "core/type.h"
#include "device/held_core.h"
#include "inference/request/front_end_checks.h"
#include "inference/task/npu_task.h"
#include "inference/task/npu_watchdog.h"
#include "inference/task/request_checks.h"
#include "inference/task/request_exit_guard.h"
#include "model/model_impl.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

using internal::NPUDataAccess;

// Counts both Float16 and BInt16; acquireNPUData refuses such data outright, and the host path of
// inferNPUData refuses it again for data that reached it.
bool is16BitFloat(DataType type) { return type == DataType::Float16 || type == DataType::BInt16; }

// The claims of one request: from before its checks until it ends, none of
// its data changes residency or gives its device memory back.
class Claims {
 public:
  Claims() = default;
  // Copying is deleted because each copy's destructor would release the same claims a second time.
  Claims(const Claims&) = delete;
  Claims& operator=(const Claims&) = delete;
  // Runs on every return from the request lambda, since the Claims object lives in its scope, and
  // gives back each recorded claim exactly once.
  ~Claims() {
    for (NPUDataImpl* data : claimed_) data->unclaim();
  }
  // False for an empty handle or unusable data.
  bool add(const NPUData& handle) {
    NPUDataImpl* data = NPUDataAccess::impl(handle).get();
    if (data == nullptr) return false;
    // Recorded before it is claimed: no claim is left without its release.
    claimed_.push_back(data);
    if (data->claim()) return true;
    // A refused claim is removed again, so the destructor never unclaims data it did not claim.
    claimed_.pop_back();
    return false;
  }

 private:
  // Each pointer here stands for one successful claim() that is still held.
  std::vector<NPUDataImpl*> claimed_;
};

// Precondition: the handle's impl is non-null. inferNPUData calls this only after Claims::add has
// accepted the same handle.
NPUDataImpl& implOf(const NPUData& handle) { return *NPUDataAccess::impl(handle); }

// The cores a watchdog serves in the task's mode: local cores in Single mode, GlobalCores in the others.
std::vector<CoreId> lockableCores(const std::vector<CoreId>& candidates, CoreMode mode) {
  std::vector<CoreId> cores;
  for (const CoreId& id : candidates) {
    // A core is kept when being a GlobalCore differs from the mode being Single. Example:
    // candidates {local A, GlobalCore G} give {A} in Single mode and {G} in any other mode.
    if ((id.core == Core::GlobalCore) != (mode == CoreMode::Single)) cores.push_back(id);
  }
  // When filtering keeps nothing, every candidate is passed through unchanged rather than an empty
  // list.
  return cores.empty() ? candidates : cores;
}

// Whether a plain shape (height, width, channel in the request's layout) is
// the data's, which may lead with a batch of 1.
bool sameShape(const std::vector<int64_t>& data, const std::vector<int64_t>& plain) {
  // Example: data {1,4,5,3} and plain {4,5,3} compare equal after the leading 1 is skipped, while
  // data {2,4,5,3} falls through to the whole-vector test and fails.
  if (data.size() == plain.size() + 1 && data.front() == 1) {
    return std::equal(plain.begin(), plain.end(), data.begin() + 1);
  }
  return data == plain;
}

}  // namespace

bool allNPUDataOnAccelerator(const std::vector<NPUDataImpl*>& data, int devNo, const std::string& deviceName) {
  return std::all_of(data.begin(), data.end(), [&](NPUDataImpl* d) { return d->livesOn(devNo, deviceName); });
}

bool anyNPUDataIs16BitFloat(const std::vector<NPUDataImpl*>& data) {
  return std::any_of(data.begin(), data.end(), [](NPUDataImpl* d) { return is16BitFloat(d->dataType()); });
}

// Inputs take the first NPU layer's bundle and outputs the last one's. After checking the index
// and the type, this creates the data in host memory, or on the model's accelerator when upload is
// set. Status is set on every path, and any failure returns the empty handle.
NPUData ModelImpl::acquireNPUData(int variantIndex, const std::vector<int64_t>& shape, bool isInput, int index,
                                  bool upload, DataType type, StatusCode& status) const {
  const NPUData empty(nullptr);
  // The variant index is checked before mModelDescs is indexed with it.
  if ((status = checkVariantIndex(variantIndex)) != StatusCode::OK) return empty;
  const ModelDesc& variant = mModelDescs[static_cast<size_t>(variantIndex)];
  const OpDesc* layer = isInput ? variant.getFirstNPUOpDesc() : variant.getLastNPUOpDesc();
  // The bundle index must lie within mNPUOpDescs before the lookup on the next line.
  if (layer == nullptr || layer->bundleIndex < 0 || static_cast<size_t>(layer->bundleIndex) >= mNPUOpDescs.size()) {
    SPDLOG_ERROR("Variant {} has no NPU layer to take NPUData for.", variantIndex);
    status = StatusCode::Model_NotSupported;
    return empty;
  }
  const NPUOpDesc& desc = mNPUOpDescs[static_cast<size_t>(layer->bundleIndex)];
  const auto& designations = isInput ? desc.mInputDesignations : desc.mOutputDesignations;
  const auto& accepted = isInput ? desc.mInputDataTypes : desc.mOutputDataTypes;
  const char* side = isInput ? "input" : "output";
  // Using the shorter of the two lists keeps both designations[index] and accepted[index] in
  // range.
  const size_t count = std::min(designations.size(), accepted.size());
  if (index < 0 || static_cast<size_t>(index) >= count) {
    SPDLOG_ERROR("Invalid {} index {} for NPUData: variant {} has {} {}(s).", side, index, variantIndex, count, side);
    status = StatusCode::Model_ShapeMismatched;
    return empty;
  }
  if (!isDataTypeSupported(accepted[static_cast<size_t>(index)], type, side, index)) {
    status = StatusCode::Model_DtypeMismatched;
    return empty;
  }
  // This check comes after the layer's type check, so a 16-bit type the layer accepts is still
  // refused here.
  if (is16BitFloat(type)) {
    SPDLOG_ERROR("NPUData does not support 16-bit float data type ({}).", toString(static_cast<zft::DataType>(type)));
    status = StatusCode::Model_NotSupported;
    return empty;
  }
  // Held while the data is placed, so that dispose cannot take the accelerator away meanwhile.
  const GatePass pass = passRequestGate();
  // Host-resident data needs neither a pass nor an accelerator; only uploaded data needs both.
  if (upload && (!pass || mAccelerator == nullptr)) {
    SPDLOG_ERROR("Cannot acquire an NPU-resident NPUData before the model is launched.");
    status = StatusCode::Model_NotLaunched;
    return empty;
  }
  std::shared_ptr<NPUDataImpl> data;
  status = statusOnBadAlloc("ModelImpl::acquireNPUData", [&] {
    StatusCode made = StatusCode::InternalError;
    data = NPUDataImpl::create(shape, designations[static_cast<size_t>(index)], isInput, type,
                               upload ? mAccelerator : nullptr, made);
    return made;
  });
  if (status != StatusCode::OK) return empty;
  return NPUDataAccess::wrap(std::move(data));
}

NPUData ModelImpl::acquireInputNPUData(int variantIndex, const std::vector<int64_t>& shape, int index, bool upload,
                                       DataType type, StatusCode& status) const {
  return acquireNPUData(variantIndex, shape, true, index, upload, type, status);
}

NPUData ModelImpl::acquireOutputNPUData(int variantIndex, const std::vector<int64_t>& shape, int index, bool upload,
                                        DataType type, StatusCode& status) const {
  return acquireNPUData(variantIndex, shape, false, index, upload, type, status);
}

// The first input's residency decides whether the outputs are made on the device. Int8 inputs get
// Int8 outputs; other inputs get the variant's output type. All the shared checks and the run
// itself happen in the other overload.
std::vector<NPUData> ModelImpl::inferNPUData(const std::vector<NPUData>& inputs, uint32_t cacheSize, bool chw,
                                             StatusCode& status) {
  std::vector<NPUData> outputs;
  status = statusOnBadAlloc("ModelImpl::inferNPUData", [&] {
    if (inputs.empty()) return StatusCode::Model_ShapeMismatched;
    const NPUDataImpl* first = NPUDataAccess::impl(inputs.front()).get();
    // A null impl maps to kInvalid, so an empty first handle takes the InternalError path.
    const uint8_t residency = first != nullptr ? first->residency() : NPUDataImpl::kInvalid;
    if (residency != NPUDataImpl::kHost && residency != NPUDataImpl::kDevice) {
      SPDLOG_ERROR("NPUData has an invalid status.");
      return StatusCode::InternalError;
    }
    const MemoryFormat format = chw ? MemoryFormat::CHW : MemoryFormat::HWC;
    std::vector<std::vector<int64_t>> shapes;
    for (const NPUData& input : inputs) shapes.push_back(input.shape());
    StatusCode sc = StatusCode::OK;
    const int32_t variant = checkInputShapesAndfindMatchingVariantIndex(shapes, format, sc);
    if (sc != StatusCode::OK) return sc;
    const ModelDesc& desc = mModelDescs[static_cast<size_t>(variant)];
    // Example: Int8 inputs give Int8 outputs even when the variant's configured output type is
    // something else.
    const DataType type = first->dataType() == DataType::Int8 ? DataType::Int8
                                                              : mOutputDataTypes[static_cast<size_t>(variant)];
    for (size_t i = 0; i < desc.mOutputShapes.size(); ++i) {
      std::vector<int64_t> shape = desc.mOutputShapes[i];
      if (chw) {
        if (shape.size() < 3) {
          SPDLOG_ERROR("Output[{}] shape has {} dimensions; CHW inference needs 3.", i, shape.size());
          return StatusCode::Model_ShapeMismatched;
        }
        // The last three extents move from (H, W, C) to (C, H, W). Example: {1,4,5,3} becomes
        // {1,3,4,5}.
        std::rotate(shape.end() - 3, shape.end() - 1, shape.end());
      }
      NPUData output = acquireNPUData(variant, shape, false, static_cast<int>(i), residency == NPUDataImpl::kDevice,
                                      type, sc);
      if (sc != StatusCode::OK) return sc;
      outputs.push_back(std::move(output));
    }
    // The inputs are copied because the other overload takes non-const references.
    std::vector<NPUData> in(inputs);
    return inferNPUData(in, outputs, cacheSize, chw);
  });
  // On failure no output is returned, even when some were already acquired.
  if (status != StatusCode::OK) outputs.clear();
  return outputs;
}

// Order matters here: every handle is claimed before any check reads residency, shape or type.
// Then residency, accelerator, format, variant, types and output shapes are checked. Host data
// runs as an ordinary NPU-only request; device data runs as one task on this thread.
StatusCode ModelImpl::inferNPUData(std::vector<NPUData>& inputs, std::vector<NPUData>& outputs, uint32_t cacheSize,
                                   bool chw) {
  return statusOnBadAlloc("ModelImpl::inferNPUData", [&] {
    TraceScope scope(traceEventRecorder(), TraceCategory{}, "infer");
    // Dispose waits for a run that drives a watchdog on this thread.
    const GatePass pass = passRequestGate();
    if (!pass) return StatusCode::Model_NotLaunched;
    if (!mRelocatable) {
      logNotRelocatable("inferNPUData", mZFT, mBundleConfigs);
      return StatusCode::Model_NotSupported;
    }
    if (inputs.empty() || outputs.empty()) return StatusCode::Model_ShapeMismatched;

    // Claimed before the checks so that nothing checked can change before the run. The claims are
    // released when the lambda returns.
    Claims claims;
    std::vector<NPUDataImpl*> in, out;
    // The inputs are claimed first, then the outputs. `in` and `out` keep the same order as the
    // caller's lists.
    for (const std::vector<NPUData>* list : {&inputs, &outputs}) {
      for (const NPUData& handle : *list) {
        if (!claims.add(handle)) {
          SPDLOG_ERROR("NPUData has an invalid status.");
          return StatusCode::InternalError;
        }
        (list == &inputs ? in : out).push_back(&implOf(handle));
      }
    }
    // `in` cannot be empty here because empty inputs were refused above.
    const uint8_t residency = in.front()->residency();
    if (residency != NPUDataImpl::kHost && residency != NPUDataImpl::kDevice) {
      SPDLOG_ERROR("NPUData has an invalid status.");
      return StatusCode::InternalError;
    }
    const auto differs = [&](NPUDataImpl* d) { return d->residency() != residency; };
    if (std::any_of(in.begin(), in.end(), differs) || std::any_of(out.begin(), out.end(), differs)) {
      SPDLOG_ERROR("All input/output NPUData must share the same status (all InCPU or all InNPU).");
      return StatusCode::InternalError;
    }
    const bool resident = residency == NPUDataImpl::kDevice;
    const std::string deviceName(mAccelerator->config.name);
    const auto elsewhere = [&](NPUDataImpl* d) { return !d->livesOn(*mAccelerator); };
    // Device data must match the model's accelerator both by number and device name and by
    // livesOn.
    if (resident && (!allNPUDataOnAccelerator(in, mAccelerator->devNo, deviceName) ||
                     !allNPUDataOnAccelerator(out, mAccelerator->devNo, deviceName) ||
                     std::any_of(in.begin(), in.end(), elsewhere) || std::any_of(out.begin(), out.end(), elsewhere))) {
      SPDLOG_ERROR("All input/output NPUData must reside on the same accelerator as the model (\"{}\" device #{}).",
                   deviceName, mAccelerator->devNo);
      return StatusCode::InternalError;
    }
    const MemoryFormat format = chw ? MemoryFormat::CHW : MemoryFormat::HWC;
    const auto otherFormat = [&](NPUDataImpl* d) { return d->memoryFormat() != format; };
    if (std::any_of(in.begin(), in.end(), otherFormat) || std::any_of(out.begin(), out.end(), otherFormat)) {
      SPDLOG_ERROR("All input/output NPUData must be same memory format");
      return StatusCode::Model_ShapeMismatched;
    }

    std::vector<std::vector<int64_t>> shapes;
    for (NPUDataImpl* d : in) shapes.push_back(d->shape());
    StatusCode status = StatusCode::OK;
    const int32_t variant = checkInputShapesAndfindMatchingVariantIndex(shapes, format, status);
    if (status != StatusCode::OK) return status;
    const ModelDesc& desc = mModelDescs[static_cast<size_t>(variant)];
    // Only a variant whose whole work is on the NPU can run here, since a single bundle carries
    // the request.
    if (!desc.mNPUOnly) {
      SPDLOG_ERROR("inferNPUData is not supported for a model with CPU-offload.");
      return StatusCode::Model_NotSupported;
    }
    const OpDesc& layer = *desc.getFirstNPUOpDesc();
    const int32_t bundle = layer.bundleIndex;
    const NPUOpDesc& npu = mNPUOpDescs[static_cast<size_t>(bundle)];
    // The lists must match the bundle's designation counts exactly, because addresses and types
    // are paired by position.
    if (in.size() != npu.mInputDesignations.size() || out.size() != npu.mOutputDesignations.size()) {
      return StatusCode::Model_ShapeMismatched;
    }
    for (size_t i = 0; i < in.size(); ++i) {
      if (!isDataTypeSupported(npu.mInputDataTypes[i], in[i]->dataType(), "input", static_cast<int>(i))) {
        return StatusCode::Model_DtypeMismatched;
      }
    }
    for (size_t i = 0; i < out.size(); ++i) {
      if (!isDataTypeSupported(npu.mOutputDataTypes[i], out[i]->dataType(), "output", static_cast<int>(i))) {
        return StatusCode::Model_DtypeMismatched;
      }
    }

    // The id is used up even if a later check fails.
    const uint64_t id = mNextInferId++;
    InferInfo info = npu.acquireInferInfo(shapes, chw, cacheSize, status);
    if (status != StatusCode::OK) return status;
    // The outputs must be what the request produces: the device would write past
    // a smaller one, and the host run would convert into too little memory.
    std::vector<std::vector<int64_t>> plain, batched;
    // Computed for batch 1; only the plain shapes are compared, and the batched ones go unused.
    status = npu.calcUserOutputShapes(1, format, info.outputSeqlens, plain, batched);
    if (status != StatusCode::OK) return status;
    for (size_t i = 0; i < out.size(); ++i) {
      // `i >= plain.size()` catches more outputs than the request produces.
      if (i >= plain.size() || !sameShape(out[i]->shape(), plain[i])) {
        SPDLOG_ERROR("NPUData output[{}] has shape {}; the request produces {}.", i, shapeToString(out[i]->shape()),
                     shapeToString(i < plain.size() ? plain[i] : std::vector<int64_t>{}));
        return StatusCode::Model_ShapeMismatched;
      }
    }

    if (!resident) {
      if (mConfig.getActivationSlots() == 0) {
        SPDLOG_ERROR(
            "A model created with ModelConfig::setActivationSlots(0) (empty I/O) requires NPU-resident NPUData; "
            "acquire them with upload = true.");
        return StatusCode::Model_NotSupported;
      }
      if (anyNPUDataIs16BitFloat(in) || anyNPUDataIs16BitFloat(out)) {
        SPDLOG_ERROR("Host-resident inferNPUData does not support 16-bit float I/O.");
        return StatusCode::Model_NotSupported;
      }
      const auto view = [](NPUDataImpl* d) {
        std::vector<int64_t> shape = d->shape();
        // A three-dimensional shape gains a leading batch of 1. Example: {4,5,3} becomes
        // {1,4,5,3}.
        if (shape.size() == 3) shape.insert(shape.begin(), 1);
        return tessar::Tensor(d->hostData(), shape, getScalarType(d->dataType()));
      };
      std::vector<tessar::Tensor> inputTensors, outputTensors;
      for (NPUDataImpl* d : in) inputTensors.push_back(view(d));
      for (NPUDataImpl* d : out) outputTensors.push_back(view(d));
      // The bundle is passed as both the first and the last bundle of the run.
      return runNPUOnlyVariant(inputTensors, outputTensors, bundle, static_cast<uint8_t>(format), info, bundle, id,
                               layer);
    }

    // Every input and output records this model as a user before their device addresses are read.
    for (NPUDataImpl* d : in) d->registerUser(this);
    for (NPUDataImpl* d : out) d->registerUser(this);
    info.ioInDevice = 1;
    info.deviceAddresses.clear();
    // Addresses go in with inputs first, then outputs, in designation order, which is the order
    // the checks above matched.
    for (NPUDataImpl* d : in) info.deviceAddresses.push_back(d->deviceAddress());
    for (NPUDataImpl* d : out) info.deviceAddresses.push_back(d->deviceAddress());

    // The task keeps a pointer to `info`, so `info` must outlive the task's use of it.
    NPUTask task = deviceIoTask(bundle, id, info);
    std::future<bool> done = task.done.get_future();

    Driver& driver = *mAccelerator->driver;
    CoreId core{Cluster::Error, Core::Error};
    uint64_t previousStamp = 0, stamp = 0;
    // Only the cores returned by lockableCores are offered. On success, `core` names the locked
    // core and the two stamps are filled in.
    status = driver.lockCore(lockableCores(task.candidateCores, task.coreMode), &core, task.coreMode, &previousStamp,
                             &stamp);
    if (status != StatusCode::OK) {
      failNPUTask(task);
      return status;
    }
    // Until handOver, the HeldCore gives the core back on any early return, for example when no
    // watchdog entry exists.
    HeldCore held(driver, core, task.coreMode);
    NPUWatchdog* watchdog = mAccelerator->findModelCoreEntry(this, core, task.coreMode);
    if (watchdog == nullptr) {
      failNPUTask(task);
      return StatusCode::Model_NoTargetCores;
    }
    // The watchdog gives the core back on every way out of the run.
    held.handOver();
    // runTask drives the task on this thread with the watchdog; it must succeed before the future
    // is read.
    status = watchdog->runTask(task, 0, previousStamp, stamp);
    if (status != StatusCode::OK) return status;
    if (!done.valid()) return StatusCode::InternalError;
    bool ran = false;
    try {
      ran = done.get();
    } catch (const std::future_error&) {
      return StatusCode::InternalError;
    }
    // A task that ended without running reports Model_NotAlive, and the outputs stay unmarked.
    if (!ran) return StatusCode::Model_NotAlive;
    // Only after a successful run is each output marked as newer on the device than on the host.
    for (NPUDataImpl* d : out) d->markDeviceNewer();
    return StatusCode::OK;
  });
}

// This builds a single-bundle task, with the first and last bundle the same. It takes only the
// first rmem entry and copies the bundle's Type5 flags into a fresh sync group. The task stores
// the address of `info`, so the caller must keep `info` alive.
NPUTask ModelImpl::deviceIoTask(int32_t bundle, uint64_t requestId, const InferInfo& info) const {
  const size_t b = static_cast<size_t>(bundle);
  NPUTask task;
  task.requestId = requestId;
  task.bundleIndex = bundle;
  task.lastBundleIndex = bundle;
  if (!info.rmemValues.empty()) task.rmemValues = info.rmemValues.front();
  task.coreMode = mBundleConfigs[b].coreMode;
  task.candidateCores = getBundleTargetCores(bundle);
  task.group = std::make_shared<DmaSyncManager>();
  task.group->inputsUploaded = mBundleAllInputsType5[b];
  task.group->outputsRetrieved = mBundleAllOutputsType5[b];
  task.inferInfo = &info;
  return task;
}

}  // namespace vantorel
