// An application of the runtime as users build one: the installed headers and
// libnqruntime.so found through the package configuration, nothing else on
// the include or library path. Every exported function and member is taken
// by a pointer of its exact signature, so a changed signature or a missing
// export fails here, at compile or link time.
#include <cstdio>
#include <string>
#include <vector>

#include "nqruntime/nqruntime.h"

namespace {

using namespace vantorel;

template <typename... Pointers>
bool allTaken(Pointers... pointers) {
  return ((pointers != nullptr) && ...);
}

template <typename T>
bool pinnedMembersTaken() {
  using P = PinnedMemory<T>;
  return allTaken(static_cast<T* (P::*)() const>(&P::data), static_cast<bool (P::*)() const>(&P::isAvailable),
                  static_cast<const std::vector<int64_t>& (P::*)() const>(&P::shape),
                  static_cast<size_t (P::*)() const>(&P::size), static_cast<P& (P::*)(const P&)>(&P::operator=),
                  static_cast<P& (P::*)(P&&) noexcept>(&P::operator=),
                  static_cast<P (Accelerator::*)(const std::vector<int64_t>&, StatusCode&)>(
                      &Accelerator::allocatePinnedMemory<T>));
}

template <typename T>
bool arrayMembersTaken() {
  using A = NDArray<T>;
  return allTaken(static_cast<T* (A::*)() const>(&A::data), static_cast<int64_t (A::*)() const>(&A::size),
                  static_cast<const std::vector<int64_t>& (A::*)() const>(&A::shape));
}

bool everythingTaken() {
  using D = internal::NDArrayData;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const bool accelerator = allTaken(
      static_cast<std::unique_ptr<Accelerator> (*)(StatusCode&)>(&Accelerator::create),
      static_cast<std::unique_ptr<Accelerator> (*)(const std::string&, StatusCode&)>(&Accelerator::create),
      static_cast<std::unique_ptr<Accelerator> (*)(const std::string&, int, StatusCode&)>(&Accelerator::create),
      static_cast<std::unique_ptr<Accelerator> (*)(int, StatusCode&)>(&Accelerator::create),
      static_cast<std::unique_ptr<Accelerator> (*)(int, bool, StatusCode&)>(&Accelerator::create),
      static_cast<Accelerator& (Accelerator::*)(Accelerator&&) noexcept>(&Accelerator::operator=),
      static_cast<std::string (Accelerator::*)() const>(&Accelerator::getDeviceName));
#pragma GCC diagnostic pop
  const bool functions = allTaken(
      static_cast<std::vector<std::string> (*)()>(&getAvailableDevices),
      static_cast<std::vector<int> (*)(const std::string&)>(&getAvailableDeviceNumbers),
      static_cast<std::vector<int> (*)()>(&getAvailableDeviceNumbers),
      static_cast<std::string (*)()>(&getNqRuntimeVersion), static_cast<std::string (*)()>(&getNqRuntimeGitVersion),
      static_cast<std::string (*)()>(&getNqRuntimeVendor), static_cast<std::string (*)()>(&getNqRuntimeProduct),
      static_cast<void (*)(LogLevel)>(&setLogLevel), static_cast<bool (*)(const char*)>(&startTracingEvents),
      static_cast<void (*)()>(&stopTracingEvents),
      static_cast<const std::string (*)(StatusCode)>(&statusCodeToString));
  using C = ModelConfig;
  const bool config = allTaken(
      static_cast<bool (C::*)()>(&C::setAutoCoreMode),
      static_cast<bool (C::*)(std::vector<CoreId>)>(&C::setSingleCoreMode),
      static_cast<bool (C::*)(int)>(&C::setSingleCoreMode),
      static_cast<bool (C::*)(std::vector<Cluster>)>(&C::setMultiCoreMode),
      static_cast<bool (C::*)(std::vector<Cluster>)>(&C::setGlobalCoreMode),
      static_cast<bool (C::*)(std::vector<Cluster>)>(&C::setGlobal4CoreMode),
      static_cast<bool (C::*)()>(&C::setGlobal8CoreMode), static_cast<bool (C::*)(int)>(&C::forceSingleNPUBundle),
      static_cast<void (C::*)(bool)>(&C::setAsyncPipelineEnabled),
      static_cast<void (C::*)(int)>(&C::setActivationSlots), static_cast<CoreMode (C::*)()>(&C::getCoreMode),
      static_cast<CoreAllocationPolicy (C::*)()>(&C::getCoreAllocationPolicy),
      static_cast<const std::vector<Cluster>& (C::*)() const>(&C::getClusters),
      static_cast<const std::vector<CoreId>& (C::*)() const>(&C::getCoreIds),
      static_cast<int (C::*)() const>(&C::getNumCores), static_cast<int (C::*)() const>(&C::getForcedNPUBundleIndex),
      static_cast<bool (C::*)() const>(&C::getAsyncPipelineEnabled),
      static_cast<int (C::*)() const>(&C::getActivationSlots));
  const bool arrays = allTaken(static_cast<void* (D::*)() const>(&D::data),
                               static_cast<D& (D::*)(const D&)>(&D::operator=),
                               static_cast<D& (D::*)(D&&) noexcept>(&D::operator=)) &&
                      arrayMembersTaken<float>() && arrayMembersTaken<int8_t>() && arrayMembersTaken<uint8_t>();
  using H = ModelVariantHandle;
  using Shapes = std::vector<std::vector<int64_t>>;
  const bool handle = allTaken(static_cast<int (H::*)() const>(&H::getVariantIdx),
                               static_cast<const Shapes& (H::*)() const>(&H::getModelInputShape),
                               static_cast<const Shapes& (H::*)() const>(&H::getModelOutputShape),
                               static_cast<const std::vector<BufferInfo>& (H::*)() const>(&H::getInputBufferInfo),
                               static_cast<const std::vector<BufferInfo>& (H::*)() const>(&H::getOutputBufferInfo),
                               static_cast<DataType (H::*)() const>(&H::getModelInputDataType),
                               static_cast<DataType (H::*)() const>(&H::getModelOutputDataType),
                               static_cast<std::vector<Scale> (H::*)() const>(&H::getInputScale),
                               static_cast<std::vector<Scale> (H::*)() const>(&H::getOutputScale));
  return accelerator && functions && config && arrays && handle && pinnedMembersTaken<float>() &&
         pinnedMembersTaken<uint8_t>();
}

}  // namespace

int main() {
  setLogLevel(LogLevel::Off);
  if (!everythingTaken()) return 1;
  ModelConfig config;
  if (!config.setSingleCoreMode(1)) return 1;
  const std::string version = getNqRuntimeVersion();
  const std::string ok = statusCodeToString(StatusCode::OK);
  if (version != "v1.5.0" || ok != "OK") return 1;

  StatusCode status = StatusCode::InternalError;
  NDArray<float> array({1, 4, 4, 3}, status);
  if (status != StatusCode::OK || array.size() != 48 || array.data() == nullptr) return 1;
  array.data()[47] = 1.0f;
  NDArray<float> refused({-1, 4}, status);
  if (status != StatusCode::BadAlloc || refused.size() != 0 || refused.data() != nullptr) return 1;
  std::printf("nqruntime %s: %s\n", version.c_str(), ok.c_str());
  return 0;
}
