/*
 * Implements the shared state behind a pinned buffer and the typed PinnedMemory<T> handles that
 * read it. Three factories build the state with a deleter that skips a forked child's copy; an
 * application-owned or unusable buffer returns from the destructor without reaching an
 * accelerator, while an allocated one goes back through its owner's cell. A claim is taken by
 * tryAcquire and ended by release, and waitIdleAndInvalidate waits for the claim to end before
 * marking the buffer unusable for good. From then on data, shape and size report nothing. Every
 * handle accessor first goes through usablePinned, which enters the runtime and treats a null or
 * inherited state as a released buffer.
 */
#include "accelerator/pinned_memory.h"

#include "accelerator/acc_impl.h"
#include "core/runtime_thread.h"
#include "core/type.h"

namespace vantorel {

namespace {

// The product of the extents: shape {2, 3, 4} gives 24, an empty shape gives 1 and any zero extent
// gives 0.
uint64_t elementCount(const std::vector<int64_t>& shape) {
  uint64_t count = 1;
  for (int64_t extent : shape) count *= static_cast<uint64_t>(extent);
  return count;
}

// The buffer behind a handle; null for none, and for a forked child's copy
// (with its line), which holds the parent's buffer: it answers as a released one.
PinnedMemoryImpl* usablePinned(const std::shared_ptr<PinnedMemoryImpl>& impl, const char* member) {
  enterRuntime();
  if (impl == nullptr) return nullptr;
  if (impl->inherited()) {
    platform::logInheritedUse(member, "PinnedMemory");
    return nullptr;
  }
  return impl.get();
}

}  // namespace

PinnedMemoryImpl::PinnedMemoryImpl(std::shared_ptr<AcceleratorCell> owner, std::vector<int64_t> shape,
                                   uint64_t deviceAddress, uint64_t size, DataType type, void* host, uint32_t state,
                                   bool applicationOwned)
    : owner_(std::move(owner)),
      shape_(std::move(shape)),
      device_address_(deviceAddress),
      size_(size),
      data_type_(type),
      host_(host),
      state_(state),
      application_owned_(applicationOwned) {}

std::shared_ptr<PinnedMemoryImpl> PinnedMemoryImpl::applicationOwned(std::vector<int64_t> shape,
                                                                     uint64_t deviceAddress, void* host,
                                                                     DataType type) {
  // The element count times the element size, so shape {2, 3} of a 4-byte type gives 24 bytes.
  const uint64_t size = elementCount(shape) * dataTypeSize(type);
  // No owner and application_owned_ set, so the destructor returns at once and the host memory is
  // never freed here.
  return std::shared_ptr<PinnedMemoryImpl>(
      new PinnedMemoryImpl(nullptr, std::move(shape), deviceAddress, size, type, host, kFree, true),
      platform::DeleteUnlessInherited());
}

std::shared_ptr<PinnedMemoryImpl> PinnedMemoryImpl::allocated(std::shared_ptr<AcceleratorCell> owner,
                                                              std::vector<int64_t> shape, uint64_t deviceAddress,
                                                              uint64_t size, DataType type, void* host) {
  // The owner is kept so the destructor can hand the buffer back to the accelerator that allocated
  // it.
  return std::shared_ptr<PinnedMemoryImpl>(
      new PinnedMemoryImpl(std::move(owner), std::move(shape), deviceAddress, size, type, host, kFree, false),
      platform::DeleteUnlessInherited());
}

std::shared_ptr<PinnedMemoryImpl> PinnedMemoryImpl::unusable(std::vector<int64_t> shape) {
  // Zero address and size, no host pointer and kUnusable from the start: tryAcquire always refuses
  // it, and the destructor returns because there is no owner.
  return std::shared_ptr<PinnedMemoryImpl>(
      new PinnedMemoryImpl(nullptr, std::move(shape), 0, 0, DataType::Error, nullptr, kUnusable, false),
      platform::DeleteUnlessInherited());
}

PinnedMemoryImpl::~PinnedMemoryImpl() {
  if (application_owned_ || owner_ == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    // The state is checked under the mutex, but the hand-back below runs without it; a buffer
    // already made unusable is not handed back.
    if (state_ == kUnusable) return;
  }
  // An accelerator already being destroyed is skipped: it frees this buffer itself.
  owner_->withAccelerator([this](AcceleratorImpl& accelerator) { accelerator.releasePinnedMemory(this); });
}

std::pair<PinnedMemoryImpl*, bool> PinnedMemoryImpl::tryAcquire() {
  std::lock_guard lock(mutex_);
  // Claims are exclusive: a kInUse buffer refuses a second one, so the count only moves between 0
  // and 1.
  if (state_ != kFree) return {nullptr, false};
  state_ = kInUse;
  ++users_;
  return {this, true};
}

bool PinnedMemoryImpl::release() {
  std::lock_guard lock(mutex_);
  // A release without a claim would wrap the count and leave the buffer claimed for ever.
  if (users_ == 0) return false;
  // At zero the buffer is free again and waitIdleAndInvalidate's waiter is woken.
  if (--users_ == 0) {
    state_ = kFree;
    idle_.notify_all();
  }
  return true;
}

void PinnedMemoryImpl::waitIdleAndInvalidate() {
  std::unique_lock lock(mutex_);
  // A free or already unusable buffer passes at once; after this, tryAcquire fails for good.
  idle_.wait(lock, [this] { return state_ != kInUse; });
  state_ = kUnusable;
}

bool PinnedMemoryImpl::isAvailable() {
  std::lock_guard lock(mutex_);
  return state_ != kUnusable;
}

void* PinnedMemoryImpl::data() {
  std::lock_guard lock(mutex_);
  return state_ != kUnusable ? host_ : nullptr;
}

const std::vector<int64_t>* PinnedMemoryImpl::shape() {
  std::lock_guard lock(mutex_);
  return state_ != kUnusable ? &shape_ : nullptr;
}

uint64_t PinnedMemoryImpl::size() {
  std::lock_guard lock(mutex_);
  return state_ != kUnusable ? size_ : 0;
}

uint32_t PinnedMemoryImpl::state() {
  std::lock_guard lock(mutex_);
  return state_;
}

uint32_t PinnedMemoryImpl::users() {
  std::lock_guard lock(mutex_);
  return users_;
}

// The comma expression enters the runtime before the state is built.
template <typename T>
PinnedMemory<T>::PinnedMemory(const std::vector<int64_t>& shape, uint64_t device_address, void* host_pointer)
    : impl_((enterRuntime(), PinnedMemoryImpl::applicationOwned(shape, device_address, host_pointer,
                                                                 pinnedDataType<T>()))) {}

template <typename T>
PinnedMemory<T>::PinnedMemory(std::shared_ptr<PinnedMemoryImpl> impl) : impl_(std::move(impl)) {}

template <typename T>
T* PinnedMemory<T>::data() const {
  // Null for a missing or inherited state, and also once the buffer is unusable.
  PinnedMemoryImpl* impl = usablePinned(impl_, "PinnedMemory::data");
  return impl != nullptr ? static_cast<T*>(impl->data()) : nullptr;
}

template <typename T>
bool PinnedMemory<T>::isAvailable() const {
  PinnedMemoryImpl* impl = usablePinned(impl_, "PinnedMemory::isAvailable");
  return impl != nullptr && impl->isAvailable();
}

template <typename T>
const std::vector<int64_t>& PinnedMemory<T>::shape() const {
  // A heap vector that is never destroyed, so the empty shape returned for a missing or unusable
  // buffer stays valid even during static destruction.
  static const auto& kNoShape = *new std::vector<int64_t>;
  PinnedMemoryImpl* impl = usablePinned(impl_, "PinnedMemory::shape");
  const std::vector<int64_t>* shape = impl != nullptr ? impl->shape() : nullptr;
  return shape != nullptr ? *shape : kNoShape;
}

template <typename T>
size_t PinnedMemory<T>::size() const {
  PinnedMemoryImpl* impl = usablePinned(impl_, "PinnedMemory::size");
  return impl != nullptr ? static_cast<size_t>(impl->size()) : 0;
}

// Only float and uint8_t handles exist, matching the two pinnedDataType specializations.
template class PinnedMemory<float>;
template class PinnedMemory<uint8_t>;

}  // namespace vantorel
