/*
 * NPUDataImpl keeps one tensor either in host memory or in an accelerator's memory, and moves it
 * between the two. create detects whether the shape is HWC or CHW against the designation's buffer
 * info and derives per-axis factors and sizes. It then allocates host memory, or device memory
 * registered with the accelerator. launch, cpu and copyFrom convert between the host layout and
 * the NPU buffer layout through a host transfer buffer and check residency_ again once inside. A
 * Moving gives one transfer exclusive use against claims, and every call reaches an accelerator
 * only through its AcceleratorCell, taken before data_mutex_. Models that use the data are tracked
 * as links and left when the data is released.
 */
#include "accelerator/npu_data_impl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "accelerator/acc_impl.h"
#include "convert/buffer_tensor_conversion.h"
#include "core/type.h"
#include "inference/task/request_exit_guard.h"
#include "model/model_impl.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// Host buffers are aligned to this many bytes, and their sizes are rounded up to a multiple of it.
constexpr uint64_t kHostAlignment = 32;
// factors_ holds int, so any factor above this is refused in setUp before it is narrowed.
constexpr int64_t kMaxFactor = std::numeric_limits<int32_t>::max();

// Whether extent x fits an original size o with maximum m.
bool fits(int64_t x, uint32_t o, uint32_t m) {
  // With no maximum the extent must equal the original exactly. Otherwise it must be a positive
  // multiple of the original, no larger than the maximum. Example: original 224 and maximum 448
  // accept 224 and 448, but not 336 (not a multiple) or 672 (too large).
  if (m == 0) return x == static_cast<int64_t>(o);
  return x >= 1 && o != 0 && x % o == 0 && x <= static_cast<int64_t>(m);
}

// The factor of one axis: maximum over original when both are set, else 1.
int64_t maxFactor(uint32_t maximum, uint32_t original) {
  // Integer division: a maximum of 500 over an original of 224 gives 2.
  return maximum != 0 && original != 0 ? maximum / original : 1;
}

// The designation read the other way: host to NPU for an output, NPU to host
// for an input. Scales are reciprocal (the NPU value of an input is the host
// value times its scale, the host value of an output the NPU value times its
// scale), and the run table copies from where it copied to.
Designation reversed(const Designation& own) {
  Designation other = own;
  const auto invert = [](float& s) {
    // A zero scale has no reciprocal and stays zero.
    if (s != 0.0f) s = 1.0f / s;
  };
  if (other.scale.is_uniform) {
    invert(other.scale.scale);
  } else {
    for (float& s : other.scale.scale_list) invert(s);
  }
  if (!other.runLengths.empty()) {
    // Offsets are swapped and the extents measured again, since they depend on the offsets; a
    // designation with no runs is left as it is.
    std::swap(other.srcOffsets, other.dstOffsets);
    other.runExtents = measureRunTable(other.srcOffsets, other.runLengths, other.dstOffsets);
  }
  return other;
}

std::string typeName(DataType type) { return toString(static_cast<zft::DataType>(type)); }

// Sets the device-newer flag again when it goes, unless the transfer that
// cleared it was whole: a transfer that fails or throws midway leaves the
// device copy to be read anew.
class NewerUnlessWhole {
 public:
  // Holds the flag by reference, so it must not outlive the NPUDataImpl that owns it.
  explicit NewerUnlessWhole(std::atomic<bool>& flag) : flag_(flag) {}
  ~NewerUnlessWhole() {
    if (!whole_) flag_.store(true);
  }
  NewerUnlessWhole(const NewerUnlessWhole&) = delete;
  NewerUnlessWhole& operator=(const NewerUnlessWhole&) = delete;
  void whole() { whole_ = true; }

 private:
  std::atomic<bool>& flag_;
  bool whole_ = false;
};

// Residency checks before and after the wait: a refusal needs no wait, and
// another launch may have placed the data meanwhile.
StatusCode refuseLaunch(uint8_t residency) {
  // Only host-resident data may be launched.
  if (residency == NPUDataImpl::kDevice) {
    SPDLOG_ERROR("This NPUData is already on the NPU.");
    return StatusCode::InternalError;
  }
  if (residency == NPUDataImpl::kInvalid) {
    SPDLOG_ERROR("This NPUData is not in a usable state.");
    return StatusCode::InternalError;
  }
  return StatusCode::OK;
}

}  // namespace

// The device memory a launch took, given back (and the accelerator left) when
// it goes, unless the data was placed whole. Lives inside a Moving.
class NPUDataImpl::Placement {
 public:
  Placement(NPUDataImpl& data, AcceleratorImpl& accelerator) : data_(data), accelerator_(accelerator) {}
  ~Placement() {
    // Called inside the Moving that holds this Placement, so it uses releaseMoving rather than
    // taking another Moving.
    if (!placed_) data_.releaseMoving(accelerator_);
  }
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;
  void placed() { placed_ = true; }

 private:
  NPUDataImpl& data_;
  AcceleratorImpl& accelerator_;
  bool placed_ = false;
};

// Only the last three axes are matched; a leading batch axis must be at most 1. HWC is tried
// first, so a shape that fits both layouts counts as HWC: with originals 3, 3, 3 the shape (3, 3,
// 3) is HWC.
uint8_t NPUDataImpl::detectMemoryFormat(const std::vector<int64_t>& shape, const Designation& designation) {
  if (shape.empty()) {
    SPDLOG_ERROR("shape is empty vector.");
    return kFormatError;
  }
  if (shape.size() != 3 && shape.size() != 4) {
    SPDLOG_ERROR("wrong shape. (ndim = {})", shape.size());
    return kFormatError;
  }
  if (shape.size() == 4 && shape[0] > 1) {
    SPDLOG_ERROR("Batch Size > 1 is not supported");
    return kFormatError;
  }
  const size_t n = shape.size();
  const int64_t a = shape[n - 3], b = shape[n - 2], c = shape[n - 1];
  const BufferInfo& info = designation.bufferInfo;
  if (fits(a, info.original_height, info.max_height) && fits(b, info.original_width, info.max_width) &&
      fits(c, info.original_channel, info.max_channel)) {
    return static_cast<uint8_t>(MemoryFormat::HWC);
  }
  if (fits(a, info.original_channel, info.max_channel) && fits(b, info.original_height, info.max_height) &&
      fits(c, info.original_width, info.max_width)) {
    return static_cast<uint8_t>(MemoryFormat::CHW);
  }
  const auto extents = [](uint32_t first, uint32_t second, uint32_t third) {
    return fmt::format("({}, {}, {})", first, second, third);
  };
  // An unset maximum is shown as the original, and the "multiples" hint appears only when some
  // axis can grow.
  const uint32_t mh = info.max_height != 0 ? info.max_height : info.original_height;
  const uint32_t mw = info.max_width != 0 ? info.max_width : info.original_width;
  const uint32_t mc = info.max_channel != 0 ? info.max_channel : info.original_channel;
  const bool grows = mh != info.original_height || mw != info.original_width || mc != info.original_channel;
  SPDLOG_ERROR("Invalid data shape ({}); expected HWC {} or CHW {}{}", fmt::join(shape, ", "),
               extents(info.original_height, info.original_width, info.original_channel),
               extents(info.original_channel, info.original_height, info.original_width),
               grows ? ", or multiples of them up to HWC " + extents(mh, mw, mc) : "");
  return kFormatError;
}

// Both directions are kept, one as given and the other reversed. So toNPU always reads
// input_designation_ and toHost always reads output_designation_, whichever way the data flows.
NPUDataImpl::NPUDataImpl(const std::vector<int64_t>& shape, const Designation& designation, bool isInput,
                         DataType type)
    : shape_(shape),
      input_designation_(isInput ? designation : reversed(designation)),
      output_designation_(isInput ? reversed(designation) : designation),
      data_type_(type),
      is_input_(isInput) {}

std::shared_ptr<NPUDataImpl> NPUDataImpl::create(const std::vector<int64_t>& shape, const Designation& designation,
                                                 bool isInput, DataType type, AcceleratorImpl* accelerator,
                                                 StatusCode& status) {
  try {
    // The last handle may go in a forked child, which must not take the data apart.
    std::shared_ptr<NPUDataImpl> data(new NPUDataImpl(shape, designation, isInput, type),
                                      platform::DeleteUnlessInherited());
    // setUp calls shared_from_this, so it can run only once the shared_ptr owns the object.
    status = data->setUp(accelerator);
    // Dropping the only handle here runs the destructor, whose release gives back what setUp took.
    if (status != StatusCode::OK) return nullptr;
    return data;
  } catch (const std::bad_alloc&) {
    // Data that got as far as device memory gave it back as it went.
    SPDLOG_ERROR("NPUData of shape [{}]: out of memory.", fmt::join(shape, ", "));
    status = StatusCode::BadAlloc;
    return nullptr;
  }
}

StatusCode NPUDataImpl::setUp(AcceleratorImpl* accelerator) {
  // The residency is set before any check; fail turns it to kInvalid so that later claims are
  // refused.
  residency_ = accelerator != nullptr ? kDevice : kHost;
  const auto fail = [this](StatusCode status) {
    residency_ = kInvalid;
    return status;
  };
  memory_format_ = detectMemoryFormat(shape_, input_designation_);
  if (memory_format_ == kFormatError) return fail(StatusCode::InternalError);
  if (data_type_ == DataType::Error) {
    SPDLOG_ERROR("wrong DataType.");
    return fail(StatusCode::InternalError);
  }

  const BufferInfo& info = input_designation_.bufferInfo;
  const size_t n = shape_.size();
  const bool chw = memory_format_ == static_cast<uint8_t>(MemoryFormat::CHW);
  const int64_t height = chw ? shape_[n - 2] : shape_[n - 3];
  const int64_t width = chw ? shape_[n - 1] : shape_[n - 2];
  const int64_t channel = chw ? shape_[n - 3] : shape_[n - 1];
  // Once a format is detected each extent is a whole multiple of its original: a height of 448
  // over 224 gives factor 2.
  const int64_t factors[3] = {height / info.original_height, width / info.original_width,
                              channel / info.original_channel};
  // The factors at the model's largest extents, or 1 on an axis with no maximum.
  const int64_t maxima[3] = {maxFactor(info.max_height, info.original_height),
                             maxFactor(info.max_width, info.original_width),
                             maxFactor(info.max_channel, info.original_channel)};
  for (int i = 0; i < 3; ++i) {
    if (factors[i] > kMaxFactor || maxima[i] > kMaxFactor) {
      SPDLOG_ERROR("NPUData of shape [{}]: a factor over the model's extents exceeds {}.", fmt::join(shape_, ", "),
                   kMaxFactor);
      return fail(StatusCode::InternalError);
    }
    factors_[static_cast<size_t>(i)] = static_cast<int>(factors[i]);
  }
  const uint8_t npuType = input_designation_.dataType;
  // npu_size_ sizes this data's own buffer, and device_size_ sizes the largest the model accepts,
  // which is what the device allocation uses.
  if (computeNpuBufferSize(input_designation_, npuType, factors[0], factors[1], factors[2], npu_size_) !=
          StatusCode::OK ||
      computeNpuBufferSize(input_designation_, npuType, maxima[0], maxima[1], maxima[2], device_size_) !=
          StatusCode::OK) {
    SPDLOG_ERROR("NPUData of shape [{}]: its NPU buffer size exceeds 64 bits.", fmt::join(shape_, ", "));
    return fail(StatusCode::InternalError);
  }
  // A longer data than the device memory would write past it.
  device_size_ = std::max(device_size_, npu_size_);
  // The host size is the element size times every extent. Example: 4-byte elements in shape (1,
  // 224, 224, 3) give 4·1·224·224·3 = 602112 bytes. Negative extents and 64-bit overflow are
  // refused.
  host_size_ = dataTypeSize(data_type_);
  for (const int64_t extent : shape_) {
    if (extent < 0 || __builtin_mul_overflow(host_size_, static_cast<uint64_t>(extent), &host_size_)) {
      SPDLOG_ERROR("NPUData of shape [{}]: its host size exceeds 64 bits.", fmt::join(shape_, ", "));
      return fail(StatusCode::InternalError);
    }
  }

  // Host-resident data gets only host memory; the device buffer and transfer buffer are taken by
  // launchOn.
  if (accelerator == nullptr) return allocateHostData();

  uint64_t address = 0;
  const StatusCode status = accelerator->allocateModelMemory(device_size_, &address, 0);
  if (status != StatusCode::OK) return fail(status);
  {
    // deviceAddress and currentCell read these under the same mutex.
    std::lock_guard lock(data_mutex_);
    memory_->deviceAddress = address;
    cell_ = accelerator->cell();
  }
  // Undone by accelerator.unregisterNPUData in releaseMoving.
  accelerator->registerNPUData(shared_from_this());
  return StatusCode::OK;
}

// Frees device memory through the cell if the accelerator still lives, and always leaves the user
// models.
NPUDataImpl::~NPUDataImpl() { release(); }

StatusCode NPUDataImpl::allocateHostData() {
  // Allocated at most once; launch and cpu call it again without cost.
  if (host_data_) return StatusCode::OK;
  // Rounds up to the alignment: 10 bytes become 32, and 602112 stays 602112. If the rounding wraps
  // past 64 bits, bytes falls below host_size_ and the allocation fails. A size of 0 still
  // allocates 32 bytes.
  const uint64_t bytes = (host_size_ + kHostAlignment - 1) / kHostAlignment * kHostAlignment;
  void* memory = bytes >= host_size_ ? std::aligned_alloc(kHostAlignment, std::max<uint64_t>(bytes, kHostAlignment))
                                     : nullptr;
  if (memory == nullptr) {
    SPDLOG_ERROR("Failed to allocate {} bytes of host memory for NPUData.", host_size_);
    return StatusCode::Driver_FailedToAllocateHostMemory;
  }
  // aligned_alloc memory is given back with free, so free is the deleter.
  host_data_ = std::shared_ptr<void>(memory, std::free);
  return StatusCode::OK;
}

std::shared_ptr<AcceleratorCell> NPUDataImpl::currentCell() {
  std::lock_guard lock(data_mutex_);
  return cell_;
}

uint64_t NPUDataImpl::deviceAddress() {
  std::lock_guard lock(data_mutex_);
  return memory_->deviceAddress;
}

StatusCode NPUDataImpl::ensureTransferBuffer(AcceleratorImpl& accelerator) {
  // One buffer of npu_size_ bytes, allocated through the accelerator, serves every later transfer.
  if (memory_->transferBuffer != nullptr) return StatusCode::OK;
  void* buffer = nullptr;
  const StatusCode status = accelerator.allocateHostMemory(&buffer, npu_size_);
  if (status != StatusCode::OK) return status;
  memory_->transferBuffer = buffer;
  // A new buffer holds no copy of the device memory, so the next download must read it.
  device_newer_.store(true);
  return StatusCode::OK;
}

// The flag is cleared before the bytes move: a run that writes the device
// copy meanwhile sets it again, and its data is read by the next download.
StatusCode NPUDataImpl::download(AcceleratorImpl& accelerator) {
  // Nothing is read while the transfer buffer already matches the device.
  if (!device_newer_.exchange(false)) return StatusCode::OK;
  NewerUnlessWhole newer(device_newer_);
  const uint64_t read =
      accelerator.driver->readMemoryBuffer(memory_->deviceAddress, 0, npu_size_, memory_->transferBuffer);
  // A short read counts as failure, and NewerUnlessWhole sets the flag again.
  if (read != npu_size_) {
    SPDLOG_ERROR("Failed to read NPUData from the device: {} of {} bytes.", read, npu_size_);
    return StatusCode::Driver_FailedToReadMemoryBuffer;
  }
  newer.whole();
  return StatusCode::OK;
}

StatusCode NPUDataImpl::upload(AcceleratorImpl& accelerator) {
  // After a whole write the buffer and the device agree; if the write fails, the guard marks the
  // device copy as newer again.
  device_newer_.store(false);
  NewerUnlessWhole newer(device_newer_);
  const uint64_t written =
      accelerator.driver->writeMemoryBuffer(memory_->deviceAddress, 0, npu_size_, memory_->transferBuffer);
  if (written != npu_size_) {
    SPDLOG_ERROR("Failed to write NPUData to the device: {} of {} bytes.", written, npu_size_);
    return StatusCode::Driver_FailedToWriteMemoryBuffer;
  }
  newer.whole();
  return StatusCode::OK;
}

StatusCode NPUDataImpl::toHost(void* destination, const uint8_t* npu) {
  return bufferToTensor(destination, npu, npu_size_, output_designation_,
                        memory_format_ == static_cast<uint8_t>(MemoryFormat::CHW), factors_, data_type_);
}

StatusCode NPUDataImpl::toNPU(uint8_t* npu, const void* source) {
  return tensorToBuffer(npu, npu_size_, source, input_designation_,
                        memory_format_ == static_cast<uint8_t>(MemoryFormat::CHW), factors_, data_type_);
}

// Runs under data_mutex_. Both the device memory and the transfer buffer are freed even if the
// first free fails, and the first error is the one returned. Both fields are reset, so a second
// call does nothing.
StatusCode NPUDataImpl::freeMemory(AcceleratorImpl& accelerator) {
  StatusCode status = StatusCode::OK;
  if (memory_->deviceAddress != 0) {
    status = accelerator.freeModelMemory(memory_->deviceAddress);
    memory_->deviceAddress = 0;
  }
  if (memory_->transferBuffer != nullptr) {
    const StatusCode freed = accelerator.freeHostMemory(memory_->transferBuffer);
    if (status == StatusCode::OK) status = freed;
    memory_->transferBuffer = nullptr;
  }
  return status;
}

NPUDataImpl::Moving::Moving(NPUDataImpl& data) : data_(data) {
  std::unique_lock lock(data_.data_mutex_);
  // Waits until no claim is held and no other Moving exists. Until it is destroyed, only its owner
  // changes residency or memory.
  data_.idle_.wait(lock, [this] { return data_.claims_ == 0 && !data_.moving_; });
  data_.moving_ = true;
}

NPUDataImpl::Moving::~Moving() {
  {
    std::lock_guard lock(data_.data_mutex_);
    data_.moving_ = false;
  }
  // Wakes both the claims and the moves that wait on idle_.
  data_.idle_.notify_all();
}

// Waits out a move in progress, refuses invalid data and counts the claim. Every true result must
// be paired with unclaim, or later Movings wait forever.
bool NPUDataImpl::claim() {
  std::unique_lock lock(data_mutex_);
  idle_.wait(lock, [this] { return !moving_; });
  if (residency_ == kInvalid) return false;
  ++claims_;
  return true;
}

void NPUDataImpl::unclaim() {
  {
    std::lock_guard lock(data_mutex_);
    // An unclaim without a matching claim leaves the count at zero instead of wrapping it.
    if (claims_ > 0) --claims_;
  }
  idle_.notify_all();
}

void NPUDataImpl::leaveUsers(uint64_t address) {
  std::vector<std::shared_ptr<ModelLink>> links;
  {
    std::lock_guard lock(users_mutex_);
    // The list is taken out under users_mutex_, so models are reached without it held. A second
    // call finds it empty.
    links.swap(users_);
  }
  for (const std::shared_ptr<ModelLink>& link : links) {
    // Held while the model is reached: its destructor waits for it.
    std::lock_guard lock(link->mutex);
    if (link->model == nullptr) continue;
    // What the model prepared for this memory goes before the memory does.
    if (address != 0) link->model->releaseRelocationSetsFor(address);
    link->model->unregisterNPUData(this);
  }
}

StatusCode NPUDataImpl::releaseWith(AcceleratorImpl& accelerator) {
  const Moving moving(*this);
  // The Moving waits until every claim ends before the memory is freed.
  return releaseMoving(accelerator);
}

StatusCode NPUDataImpl::releaseMoving(AcceleratorImpl& accelerator) {
  // The address is read before freeMemory sets it to zero, so the models can release what they
  // prepared for it.
  leaveUsers(deviceAddress());
  StatusCode status = StatusCode::OK;
  {
    std::lock_guard lock(data_mutex_);
    status = freeMemory(accelerator);
    // Afterwards currentCell returns null, so cpu, devNo and deviceName find no accelerator.
    cell_.reset();
  }
  accelerator.unregisterNPUData(this);
  return status;
}

StatusCode NPUDataImpl::release() {
  const std::shared_ptr<AcceleratorCell> cell = currentCell();
  StatusCode status = StatusCode::OK;
  // Without an accelerator (or with one being destroyed, which frees the
  // memory itself) the models that ran on the data are still left.
  if (cell == nullptr ||
      !cell->withAccelerator([&](AcceleratorImpl& accelerator) { status = releaseWith(accelerator); })) {
    // Address 0 asks the models to release no relocation sets, only to unregister this data.
    leaveUsers(0);
  }
  return status;
}

void NPUDataImpl::invalidate(AcceleratorImpl& accelerator) {
  // First: later claims are refused instead of finding freed memory.
  residency_ = kInvalid;
  // The Moving inside waits for claims that were already granted.
  releaseWith(accelerator);
}

StatusCode NPUDataImpl::launch(AcceleratorImpl& accelerator) {
  StatusCode status = refuseLaunch(residency_);
  if (status != StatusCode::OK) return status;
  // Goes through the accelerator's own cell, so a launch during its destruction is refused. An
  // out-of-memory error becomes a status.
  const bool reached = accelerator.cell()->withAccelerator(
      [&](AcceleratorImpl& acc) { status = statusOnBadAlloc("NPUData::launch", [&] { return launchOn(acc); }); });
  if (!reached) {
    SPDLOG_ERROR("NPUData cannot be placed on an accelerator that is being destroyed.");
    return StatusCode::InternalError;
  }
  return status;
}

StatusCode NPUDataImpl::launchOn(AcceleratorImpl& accelerator) {
  const Moving moving(*this);
  StatusCode status = refuseLaunch(residency_);
  if (status != StatusCode::OK) return status;
  {
    std::lock_guard lock(data_mutex_);
    uint64_t address = 0;
    status = accelerator.allocateModelMemory(device_size_, &address, 0);
    if (status != StatusCode::OK) return status;
    memory_->deviceAddress = address;
    cell_ = accelerator.cell();
  }
  // From here on, a launch that does not end on the device gives it all back.
  Placement placement(*this, accelerator);
  // Placement is declared before the lock below, so on failure the lock is released first and
  // releaseMoving can take data_mutex_ again.
  accelerator.registerNPUData(shared_from_this());
  std::lock_guard lock(data_mutex_);
  status = allocateHostData();
  if (status == StatusCode::OK) status = ensureTransferBuffer(accelerator);
  if (status == StatusCode::OK) status = toNPU(static_cast<uint8_t*>(memory_->transferBuffer), host_data_.get());
  if (status == StatusCode::OK) status = upload(accelerator);
  if (status != StatusCode::OK) return status;
  // The residency is set before placed(), so a successful launch keeps its memory.
  residency_ = kDevice;
  placement.placed();
  return StatusCode::OK;
}

StatusCode NPUDataImpl::cpu() {
  if (residency_ == kHost) return StatusCode::OK;
  if (residency_ == kInvalid) return StatusCode::InternalError;
  const std::shared_ptr<AcceleratorCell> cell = currentCell();
  StatusCode status = StatusCode::InternalError;
  if (cell == nullptr) return status;
  // If the accelerator is being destroyed the lambda never runs and status stays InternalError.
  cell->withAccelerator([&](AcceleratorImpl& accelerator) {
    status = statusOnBadAlloc("NPUData::cpu", [&] { return cpuFrom(accelerator); });
  });
  return status;
}

StatusCode NPUDataImpl::cpuFrom(AcceleratorImpl& accelerator) {
  const Moving moving(*this);
  {
    std::lock_guard lock(data_mutex_);
    // Another caller brought it back meanwhile.
    if (residency_ != kDevice) return residency_ == kHost ? StatusCode::OK : StatusCode::InternalError;
    StatusCode status = allocateHostData();
    if (status == StatusCode::OK) status = ensureTransferBuffer(accelerator);
    if (status == StatusCode::OK) status = download(accelerator);
    if (status == StatusCode::OK) {
      status = toHost(host_data_.get(), static_cast<const uint8_t*>(memory_->transferBuffer));
    }
    if (status != StatusCode::OK) return status;
  }
  // No claim got in since the download: what the host now holds is final.
  residency_ = kHost;
  // With residency_ already kHost, the device memory and transfer buffer are freed while the host
  // copy stays.
  const StatusCode status = releaseMoving(accelerator);
  // The host copy is whole, but memory that could not be freed leaves the data unusable.
  if (status != StatusCode::OK) residency_ = kInvalid;
  return status;
}

StatusCode NPUDataImpl::copyFrom(NPUDataImpl& source) {
  if (&source == this) return StatusCode::OK;
  if (source.shape_.size() != shape_.size()) {
    SPDLOG_ERROR("# of dimension is not matched - src: {}, dst: {}", source.shape_.size(), shape_.size());
    return StatusCode::InternalError;
  }
  for (size_t i = 0; i < shape_.size(); ++i) {
    if (source.shape_[i] != shape_[i]) {
      SPDLOG_ERROR("shape[{}] is not matched - src: {}, dst: {}", i, source.shape_[i], shape_[i]);
      return StatusCode::InternalError;
    }
  }
  if (source.data_type_ != data_type_) {
    SPDLOG_ERROR("DataType is not matched - src: {}, dst: {}", typeName(source.data_type_), typeName(data_type_));
    return StatusCode::Model_DtypeMismatched;
  }
  if (source.host_size_ != host_size_) {
    SPDLOG_ERROR("Data Size is not matched - src: {}, dst: {}", source.host_size_, host_size_);
    return StatusCode::InternalError;
  }
  if (source.npu_size_ != npu_size_) {
    SPDLOG_ERROR("NPU buffer size is not matched - src: {}, dst: {}", source.npu_size_, npu_size_);
    return StatusCode::InternalError;
  }

  // Accelerators first, data mutexes inside them: the order every transfer keeps.
  const uint8_t into = residency_, from = source.residency_;
  // Residencies are read here without a lock; copyBetween checks them again under both mutexes.
  if (into == kInvalid || from == kInvalid) return StatusCode::InternalError;
  const std::shared_ptr<AcceleratorCell> intoCell = into == kDevice ? currentCell() : nullptr;
  const std::shared_ptr<AcceleratorCell> fromCell = from == kDevice ? source.currentCell() : nullptr;
  // Device-resident data without a cell has lost its accelerator.
  if ((into == kDevice && intoCell == nullptr) || (from == kDevice && fromCell == nullptr)) {
    return StatusCode::InternalError;
  }
  StatusCode status = StatusCode::InternalError;
  const auto copy = [&](AcceleratorImpl* intoAcc, AcceleratorImpl* fromAcc) {
    status = statusOnBadAlloc("NPUData::copyFrom", [&] { return copyBetween(source, into, from, intoAcc, fromAcc); });
  };
  bool reached = true;
  if (intoCell && fromCell) {
    // The source's accelerator is taken first, then the destination's. reached is false if either
    // is gone, so the copy does not count.
    reached = fromCell->withAccelerator([&](AcceleratorImpl& fromAcc) {
      reached = intoCell->withAccelerator([&](AcceleratorImpl& intoAcc) { copy(&intoAcc, &fromAcc); });
    }) && reached;
  } else if (intoCell) {
    reached = intoCell->withAccelerator([&](AcceleratorImpl& acc) { copy(&acc, nullptr); });
  } else if (fromCell) {
    reached = fromCell->withAccelerator([&](AcceleratorImpl& acc) { copy(nullptr, &acc); });
  } else {
    copy(nullptr, nullptr);
  }
  return reached ? status : StatusCode::InternalError;
}

StatusCode NPUDataImpl::copyBetween(NPUDataImpl& source, uint8_t into, uint8_t from, AcceleratorImpl* intoAcc,
                                    AcceleratorImpl* fromAcc) {
  // scoped_lock takes both mutexes without deadlock, whichever order two concurrent copies name
  // them in.
  std::scoped_lock both(data_mutex_, source.data_mutex_);
  // A move between the reads above and this lock makes the copy fail instead of using stale
  // memory.
  if (residency_ != into || source.residency_ != from) {
    SPDLOG_ERROR("NPUData moved between host and device during copyFrom.");
    return StatusCode::InternalError;
  }
  if (into == kHost && from == kHost) {
    std::memcpy(host_data_.get(), source.host_data_.get(), host_size_);
    return StatusCode::OK;
  }
  StatusCode status = StatusCode::OK;
  if (into == kHost) {
    // Device to host: the source is downloaded and converted with its output designation straight
    // into this host buffer.
    status = source.ensureTransferBuffer(*fromAcc);
    if (status == StatusCode::OK) status = source.download(*fromAcc);
    if (status == StatusCode::OK) status = allocateHostData();
    if (status == StatusCode::OK) {
      status = source.toHost(host_data_.get(), static_cast<const uint8_t*>(source.memory_->transferBuffer));
    }
  } else if (from == kDevice) {
    // Device to device: the NPU bytes pass raw between the two transfer buffers. The sizes were
    // checked equal, so npu_size_ fits both.
    status = source.ensureTransferBuffer(*fromAcc);
    if (status == StatusCode::OK) status = source.download(*fromAcc);
    if (status == StatusCode::OK) status = ensureTransferBuffer(*intoAcc);
    if (status == StatusCode::OK) {
      std::memcpy(memory_->transferBuffer, source.memory_->transferBuffer, npu_size_);
      status = upload(*intoAcc);
    }
  } else {
    // Host to device: the source's host bytes are converted with this data's input designation and
    // uploaded.
    status = ensureTransferBuffer(*intoAcc);
    if (status == StatusCode::OK) {
      status = toNPU(static_cast<uint8_t*>(memory_->transferBuffer), source.host_data_.get());
    }
    if (status == StatusCode::OK) status = upload(*intoAcc);
  }
  return status;
}

// A null model is ignored. A model already linked is not added twice, and the model is told
// outside users_mutex_.
void NPUDataImpl::registerUser(ModelImpl* model) {
  if (model == nullptr) return;
  {
    std::lock_guard lock(users_mutex_);
    if (std::find(users_.begin(), users_.end(), model->mLink) != users_.end()) return;
    users_.push_back(model->mLink);
  }
  model->registerNPUData(shared_from_this());
}

void NPUDataImpl::unregisterUser(ModelImpl* model) {
  std::lock_guard lock(users_mutex_);
  // Removes every entry holding the model's link.
  users_.erase(std::remove(users_.begin(), users_.end(), model->mLink), users_.end());
}

std::vector<ModelImpl*> NPUDataImpl::users() {
  // A snapshot under users_mutex_; each link is then read under its own mutex, skipping models
  // already gone.
  std::vector<std::shared_ptr<ModelLink>> links;
  {
    std::lock_guard lock(users_mutex_);
    links = users_;
  }
  std::vector<ModelImpl*> models;
  for (const std::shared_ptr<ModelLink>& link : links) {
    std::lock_guard linkLock(link->mutex);
    if (link->model != nullptr) models.push_back(link->model);
  }
  return models;
}

int NPUDataImpl::devNo() {
  // Read once, so the log and the result agree even if another thread moves the data.
  const uint8_t residency = residency_;
  if (residency == kInvalid) SPDLOG_ERROR("NPUData is no longer valid.");
  if (residency != kDevice) return -1;
  int number = -1;
  // -1 if the accelerator is gone or being destroyed.
  if (const auto cell = currentCell()) cell->withAccelerator([&](AcceleratorImpl& a) { number = a.devNo; });
  return number;
}

std::string NPUDataImpl::deviceName() {
  const uint8_t residency = residency_;
  if (residency == kInvalid) SPDLOG_ERROR("NPUData is no longer valid.");
  if (residency != kDevice) return {};
  std::string name;
  if (const auto cell = currentCell()) {
    cell->withAccelerator([&](AcceleratorImpl& a) { name = std::string(a.config.name); });
  }
  return name;
}

bool NPUDataImpl::livesOn(int number, const std::string& name) {
  if (residency_ != kDevice) return false;
  bool on = false;
  if (const auto cell = currentCell()) {
    cell->withAccelerator([&](AcceleratorImpl& a) { on = a.devNo == number && std::string(a.config.name) == name; });
  }
  return on;
}

bool NPUDataImpl::livesOn(const AcceleratorImpl& accelerator) {
  if (residency_ != kDevice) return false;
  std::lock_guard lock(data_mutex_);
  // Matches by cell identity, so only the accelerator that placed the data counts.
  return cell_ != nullptr && cell_ == accelerator.cell();
}

}  // namespace vantorel
