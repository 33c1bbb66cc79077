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

// allTaken joins every argument into one && through a unary right fold, so an empty pack yields
// true and the first pointer equal to nullptr stops evaluation. Each argument here is the address
// of a named function or member. Such an address never compares equal to nullptr, so the run-time
// answer is true whenever the file builds. The check that counts is whether each argument compiles
// and links.
template <typename... Pointers>
bool allTaken(Pointers... pointers) {
  // The outer parentheses are required by fold-expression syntax. Comparing with nullptr is well
  // formed for both plain function pointers and pointers to member functions, so one helper serves
  // free functions, static members and non-static members alike.
  return ((pointers != nullptr) && ...);
}

// pinnedMembersTaken is instantiated only for float and uint8_t, at the end of everythingTaken, so
// PinnedMemory of any other element type goes unchecked until an instantiation is added there. It
// also takes Accelerator::allocatePinnedMemory for the same T. The allocator is therefore held to
// exactly the element types the buffer itself is checked for.
template <typename T>
bool pinnedMembersTaken() {
  using P = PinnedMemory<T>;
  // Each static_cast spells out the whole member type: return type, parameters, const and
  // noexcept. Given an overload set, the cast picks the single overload whose type matches
  // exactly, and it fails to compile when none does. No conversion lets a non-const member stand
  // in for a const one, or a member without noexcept stand in for the noexcept move assignment.
  // Taking the address odr-uses the member, so a declared member that the library does not export
  // fails at link time.
  return allTaken(
      static_cast<T* (P::*)() const>(&P::data), static_cast<bool (P::*)() const>(&P::isAvailable),
      static_cast<const std::vector<int64_t>& (P::*)() const>(&P::shape), static_cast<size_t (P::*)() const>(&P::size),
      static_cast<P& (P::*)(const P&)>(&P::operator=), static_cast<P& (P::*)(P &&) noexcept>(&P::operator=),
      static_cast<P (Accelerator::*)(const std::vector<int64_t>&, StatusCode&)>(&Accelerator::allocatePinnedMemory<T>));
}

// The requests on device-resident data and pinned buffers, and the members of NPUData.
bool deviceDataTaken() {
  using M = Model;
  using D = NPUData;
  using Data = std::vector<NPUData>;
  using PinnedOut = std::vector<PinnedMemory<float>>;
  // Value-returning forms report through a StatusCode& and take the unsigned int after the inputs.
  // Status-returning forms take the outputs by reference and the unsigned int last, and each
  // parameter order is its own type. Pinned-memory inference is checked for uint8_t and float
  // inputs, and every form yields PinnedMemory<float>. acquireInputNPUData and
  // acquireOutputNPUData are taken with and without a DataType. On NPUData, copyFrom, cpu, launch,
  // dataType and deviceName are non-const while devNo and shape are const, so making any of them
  // const, or the reverse, breaks its cast.
  return allTaken(
      static_cast<Data (M::*)(Data&, StatusCode&, unsigned int)>(&M::infer),
      static_cast<Data (M::*)(Data&, StatusCode&, unsigned int)>(&M::inferCHW),
      static_cast<StatusCode (M::*)(Data&, Data&, unsigned int)>(&M::infer),
      static_cast<StatusCode (M::*)(Data&, Data&, unsigned int)>(&M::inferCHW),
      static_cast<PinnedOut (M::*)(const std::vector<PinnedMemory<uint8_t>>&, unsigned int, StatusCode&)>(
          &M::inferPinnedMemory<uint8_t>),
      static_cast<PinnedOut (M::*)(const std::vector<PinnedMemory<float>>&, unsigned int, StatusCode&)>(
          &M::inferPinnedMemory<float>),
      static_cast<StatusCode (M::*)(const std::vector<PinnedMemory<uint8_t>>&, PinnedOut&, unsigned int)>(
          &M::inferPinnedMemory<uint8_t>),
      static_cast<StatusCode (M::*)(const std::vector<PinnedMemory<float>>&, PinnedOut&, unsigned int)>(
          &M::inferPinnedMemory<float>),
      static_cast<D (M::*)(const std::vector<int64_t>&, int, bool, StatusCode&)>(&M::acquireInputNPUData),
      static_cast<D (M::*)(const std::vector<int64_t>&, int, bool, DataType, StatusCode&)>(&M::acquireInputNPUData),
      static_cast<D (M::*)(const std::vector<int64_t>&, int, bool, StatusCode&)>(&M::acquireOutputNPUData),
      static_cast<D (M::*)(const std::vector<int64_t>&, int, bool, DataType, StatusCode&)>(&M::acquireOutputNPUData),
      static_cast<StatusCode (D::*)(NPUData&)>(&D::copyFrom), static_cast<StatusCode (D::*)()>(&D::cpu),
      static_cast<StatusCode (D::*)(Accelerator&)>(&D::launch), static_cast<DataType (D::*)()>(&D::dataType),
      static_cast<int (D::*)() const>(&D::devNo), static_cast<std::string (D::*)()>(&D::deviceName),
      static_cast<const std::vector<int64_t>& (D::*)() const>(&D::shape),
      static_cast<D& (D::*)(const D&)>(&D::operator=), static_cast<D& (D::*)(D &&) noexcept>(&D::operator=));
}

// The buffer, repositioning and device-data members of a variant handle.
bool handleDataMembersTaken() {
  using H = ModelVariantHandle;
  using Seqlens = std::vector<std::vector<int>>;
  using Buffers = std::vector<Buffer>;
  using Nested = std::vector<std::vector<Buffer>>;
  using Shape = std::vector<int64_t>;
  // Every handle member checked here is const, and each mirrors the Model member of the same name
  // with the same parameter list. The handle is checked only in the NPU-data forms that take a
  // DataType, whereas Model is also checked without one. Input repositioning covers uint8_t* and
  // float* sources, and output repositioning covers float* and vector<float> destinations. Each is
  // checked for a flat vector of Buffer and for the nested vector.
  return allTaken(
      static_cast<Buffers (H::*)(const Seqlens&) const>(&H::acquireInputBuffer),
      static_cast<Nested (H::*)(int, const Seqlens&) const>(&H::acquireInputBuffers),
      static_cast<Buffers (H::*)(const Seqlens&) const>(&H::acquireOutputBuffer),
      static_cast<Nested (H::*)(int, const Seqlens&) const>(&H::acquireOutputBuffers),
      static_cast<NPUData (H::*)(const Shape&, int, bool, DataType, StatusCode&) const>(&H::acquireInputNPUData),
      static_cast<NPUData (H::*)(const Shape&, int, bool, DataType, StatusCode&) const>(&H::acquireOutputNPUData),
      static_cast<StatusCode (H::*)(Buffers&) const>(&H::releaseBuffer),
      static_cast<StatusCode (H::*)(Nested&) const>(&H::releaseBuffers),
      static_cast<StatusCode (H::*)(const std::vector<uint8_t*>&, Buffers&, const Seqlens&) const>(
          &H::repositionInputs),
      static_cast<StatusCode (H::*)(const std::vector<uint8_t*>&, Nested&, const Seqlens&) const>(&H::repositionInputs),
      static_cast<StatusCode (H::*)(const std::vector<float*>&, Buffers&, const Seqlens&) const>(&H::repositionInputs),
      static_cast<StatusCode (H::*)(const std::vector<float*>&, Nested&, const Seqlens&) const>(&H::repositionInputs),
      static_cast<StatusCode (H::*)(const Buffers&, std::vector<float*>&, const Seqlens&) const>(&H::repositionOutputs),
      static_cast<StatusCode (H::*)(const Buffers&, std::vector<std::vector<float>>&, const Seqlens&) const>(
          &H::repositionOutputs),
      static_cast<StatusCode (H::*)(const Nested&, std::vector<float*>&, const Seqlens&) const>(&H::repositionOutputs),
      static_cast<StatusCode (H::*)(const Nested&, std::vector<std::vector<float>>&, const Seqlens&) const>(
          &H::repositionOutputs));
}

// arrayMembersTaken runs for float, int8_t and uint8_t in everythingTaken. NDArray::size is
// checked as returning int64_t while PinnedMemory::size is checked as size_t. The two size types
// differ, and each is held to its own.
template <typename T>
bool arrayMembersTaken() {
  using A = NDArray<T>;
  // data is checked as a const member that returns a non-const T*. Changing it to return const T*,
  // or dropping the const on the member, breaks this cast. main also writes through the pointer it
  // returns.
  return allTaken(static_cast<T* (A::*)() const>(&A::data), static_cast<int64_t (A::*)() const>(&A::size),
                  static_cast<const std::vector<int64_t>& (A::*)() const>(&A::shape));
}

// Every member of Model, the 91 synchronous inference entry points among them.
bool modelMembersTaken() {
  using M = Model;
  // create is static, so it is taken as a plain function pointer rather than a pointer to member.
  // Both overloads, with and without a ModelConfig, return unique_ptr<Model> and report through
  // StatusCode&. Model is checked only for move assignment, declared noexcept. The inference
  // overloads follow a grid. infer and inferCHW map int8_t to int8_t, and uint8_t or float to
  // float, while the ToFloat variants take int8_t and give float. Each comes both as a
  // value-returning form with a StatusCode& and as a StatusCode-returning form writing into a
  // caller's vector.
  return allTaken(
      static_cast<std::unique_ptr<Model> (*)(const std::string&, StatusCode&)>(&M::create),
      static_cast<std::unique_ptr<Model> (*)(const std::string&, const ModelConfig&, StatusCode&)>(&M::create),
      static_cast<Model& (M::*)(Model &&) noexcept>(&M::operator=),
      static_cast<StatusCode (M::*)(Accelerator&)>(&M::launch), static_cast<StatusCode (M::*)()>(&M::dispose),
      static_cast<CoreMode (M::*)() const>(&M::getCoreMode),
      static_cast<std::vector<std::string> (M::*)() const>(&M::getDeviceNames),
      static_cast<unsigned int (M::*)() const>(&M::getIdentifier),
      static_cast<std::string (M::*)() const>(&M::getModelPath),
      static_cast<int (M::*)() const>(&M::getNumModelVariants),
      static_cast<const std::vector<std::vector<int64_t>>& (M::*)() const>(&M::getModelInputShape),
      static_cast<const std::vector<std::vector<int64_t>>& (M::*)() const>(&M::getModelOutputShape),
      static_cast<const std::vector<BufferInfo>& (M::*)() const>(&M::getInputBufferInfo),
      static_cast<const std::vector<BufferInfo>& (M::*)() const>(&M::getOutputBufferInfo),
      static_cast<DataType (M::*)() const>(&M::getModelInputDataType),
      static_cast<DataType (M::*)() const>(&M::getModelOutputDataType),
      static_cast<std::vector<Scale> (M::*)() const>(&M::getInputScale),
      static_cast<std::vector<Scale> (M::*)() const>(&M::getOutputScale),
      static_cast<std::vector<CoreId> (M::*)() const>(&M::getTargetCores),
      static_cast<bool (M::*)(CoreId) const>(&M::isTarget),
      static_cast<std::vector<CacheInfo> (M::*)() const>(&M::getCacheInfos),
      static_cast<std::unique_ptr<ModelVariantHandle> (M::*)(int, StatusCode&) const>(&M::getModelVariantHandle),
      static_cast<std::vector<Buffer> (M::*)(const std::vector<std::vector<int>>&) const>(&M::acquireInputBuffer),
      static_cast<std::vector<std::vector<Buffer>> (M::*)(int, const std::vector<std::vector<int>>&) const>(
          &M::acquireInputBuffers),
      static_cast<std::vector<Buffer> (M::*)(const std::vector<std::vector<int>>&) const>(&M::acquireOutputBuffer),
      static_cast<std::vector<std::vector<Buffer>> (M::*)(int, const std::vector<std::vector<int>>&) const>(
          &M::acquireOutputBuffers),
      static_cast<StatusCode (M::*)(std::vector<Buffer>&) const>(&M::releaseBuffer),
      static_cast<StatusCode (M::*)(std::vector<std::vector<Buffer>>&) const>(&M::releaseBuffers),
      static_cast<StatusCode (M::*)(const std::vector<uint8_t*>&, std::vector<Buffer>&,
                                    const std::vector<std::vector<int>>&) const>(&M::repositionInputs),
      static_cast<StatusCode (M::*)(const std::vector<uint8_t*>&, std::vector<std::vector<Buffer>>&,
                                    const std::vector<std::vector<int>>&) const>(&M::repositionInputs),
      static_cast<StatusCode (M::*)(const std::vector<float*>&, std::vector<Buffer>&,
                                    const std::vector<std::vector<int>>&) const>(&M::repositionInputs),
      static_cast<StatusCode (M::*)(const std::vector<float*>&, std::vector<std::vector<Buffer>>&,
                                    const std::vector<std::vector<int>>&) const>(&M::repositionInputs),
      static_cast<StatusCode (M::*)(const std::vector<Buffer>&, std::vector<float*>&,
                                    const std::vector<std::vector<int>>&) const>(&M::repositionOutputs),
      static_cast<StatusCode (M::*)(const std::vector<Buffer>&, std::vector<std::vector<float>>&,
                                    const std::vector<std::vector<int>>&) const>(&M::repositionOutputs),
      static_cast<StatusCode (M::*)(const std::vector<std::vector<Buffer>>&, std::vector<float*>&,
                                    const std::vector<std::vector<int>>&) const>(&M::repositionOutputs),
      static_cast<StatusCode (M::*)(const std::vector<std::vector<Buffer>>&, std::vector<std::vector<float>>&,
                                    const std::vector<std::vector<int>>&) const>(&M::repositionOutputs),
      static_cast<std::vector<NDArray<int8_t>> (M::*)(const std::vector<NDArray<int8_t>>&, StatusCode&)>(&M::infer),
      static_cast<std::vector<NDArray<float>> (M::*)(const std::vector<NDArray<uint8_t>>&, StatusCode&)>(&M::infer),
      static_cast<std::vector<NDArray<float>> (M::*)(const std::vector<NDArray<float>>&, StatusCode&)>(&M::infer),
      static_cast<std::vector<NDArray<int8_t>> (M::*)(const std::vector<NDArray<int8_t>>&, StatusCode&)>(&M::inferCHW),
      static_cast<std::vector<NDArray<float>> (M::*)(const std::vector<NDArray<uint8_t>>&, StatusCode&)>(&M::inferCHW),
      static_cast<std::vector<NDArray<float>> (M::*)(const std::vector<NDArray<float>>&, StatusCode&)>(&M::inferCHW),
      static_cast<std::vector<NDArray<int8_t>> (M::*)(const std::vector<NDArray<int8_t>>&,
                                                      const std::vector<BatchParam>&, StatusCode&)>(&M::infer),
      static_cast<std::vector<NDArray<float>> (M::*)(const std::vector<NDArray<uint8_t>>&,
                                                     const std::vector<BatchParam>&, StatusCode&)>(&M::infer),
      static_cast<std::vector<NDArray<float>> (M::*)(const std::vector<NDArray<float>>&, const std::vector<BatchParam>&,
                                                     StatusCode&)>(&M::infer),
      static_cast<std::vector<NDArray<int8_t>> (M::*)(const std::vector<NDArray<int8_t>>&, unsigned int, StatusCode&)>(
          &M::infer),
      static_cast<std::vector<NDArray<float>> (M::*)(const std::vector<NDArray<uint8_t>>&, unsigned int, StatusCode&)>(
          &M::infer),
      static_cast<std::vector<NDArray<float>> (M::*)(const std::vector<NDArray<float>>&, unsigned int, StatusCode&)>(
          &M::infer),
      static_cast<std::vector<NDArray<int8_t>> (M::*)(const std::vector<NDArray<int8_t>>&, unsigned int, StatusCode&)>(
          &M::inferCHW),
      static_cast<std::vector<NDArray<float>> (M::*)(const std::vector<NDArray<uint8_t>>&, unsigned int, StatusCode&)>(
          &M::inferCHW),
      static_cast<std::vector<NDArray<float>> (M::*)(const std::vector<NDArray<float>>&, unsigned int, StatusCode&)>(
          &M::inferCHW),
      static_cast<std::vector<NDArray<float>> (M::*)(const std::vector<NDArray<int8_t>>&, StatusCode&)>(
          &M::inferToFloat),
      static_cast<std::vector<NDArray<float>> (M::*)(const std::vector<NDArray<int8_t>>&, StatusCode&)>(
          &M::inferCHWToFloat),
      static_cast<std::vector<NDArray<float>> (M::*)(const std::vector<NDArray<int8_t>>&, unsigned int, StatusCode&)>(
          &M::inferToFloat),
      static_cast<std::vector<NDArray<float>> (M::*)(const std::vector<NDArray<int8_t>>&, unsigned int, StatusCode&)>(
          &M::inferCHWToFloat),
      static_cast<StatusCode (M::*)(const std::vector<NDArray<int8_t>>&, std::vector<NDArray<int8_t>>&)>(&M::infer),
      static_cast<StatusCode (M::*)(const std::vector<NDArray<uint8_t>>&, std::vector<NDArray<float>>&)>(&M::infer),
      static_cast<StatusCode (M::*)(const std::vector<NDArray<float>>&, std::vector<NDArray<float>>&)>(&M::infer),
      static_cast<StatusCode (M::*)(const std::vector<NDArray<int8_t>>&, std::vector<NDArray<int8_t>>&)>(&M::inferCHW),
      static_cast<StatusCode (M::*)(const std::vector<NDArray<uint8_t>>&, std::vector<NDArray<float>>&)>(&M::inferCHW),
      static_cast<StatusCode (M::*)(const std::vector<NDArray<float>>&, std::vector<NDArray<float>>&)>(&M::inferCHW),
      static_cast<StatusCode (M::*)(const std::vector<NDArray<int8_t>>&, std::vector<NDArray<int8_t>>&,
                                    const std::vector<BatchParam>&)>(&M::infer),
      static_cast<StatusCode (M::*)(const std::vector<NDArray<uint8_t>>&, std::vector<NDArray<float>>&,
                                    const std::vector<BatchParam>&)>(&M::infer),
      static_cast<StatusCode (M::*)(const std::vector<NDArray<float>>&, std::vector<NDArray<float>>&,
                                    const std::vector<BatchParam>&)>(&M::infer),
      static_cast<StatusCode (M::*)(const std::vector<NDArray<int8_t>>&, std::vector<NDArray<int8_t>>&, unsigned int)>(
          &M::infer),
      static_cast<StatusCode (M::*)(const std::vector<NDArray<uint8_t>>&, std::vector<NDArray<float>>&, unsigned int)>(
          &M::infer),
      static_cast<StatusCode (M::*)(const std::vector<NDArray<float>>&, std::vector<NDArray<float>>&, unsigned int)>(
          &M::infer),
      static_cast<StatusCode (M::*)(const std::vector<NDArray<int8_t>>&, std::vector<NDArray<int8_t>>&, unsigned int)>(
          &M::inferCHW),
      static_cast<StatusCode (M::*)(const std::vector<NDArray<uint8_t>>&, std::vector<NDArray<float>>&, unsigned int)>(
          &M::inferCHW),
      static_cast<StatusCode (M::*)(const std::vector<NDArray<float>>&, std::vector<NDArray<float>>&, unsigned int)>(
          &M::inferCHW),
      static_cast<std::vector<std::vector<int8_t>> (M::*)(const std::vector<int8_t*>&, StatusCode&)>(&M::infer),
      static_cast<std::vector<std::vector<float>> (M::*)(const std::vector<uint8_t*>&, StatusCode&)>(&M::infer),
      static_cast<std::vector<std::vector<float>> (M::*)(const std::vector<float*>&, StatusCode&)>(&M::infer),
      static_cast<std::vector<std::vector<int8_t>> (M::*)(const std::vector<int8_t*>&, StatusCode&)>(&M::inferCHW),
      static_cast<std::vector<std::vector<float>> (M::*)(const std::vector<uint8_t*>&, StatusCode&)>(&M::inferCHW),
      static_cast<std::vector<std::vector<float>> (M::*)(const std::vector<float*>&, StatusCode&)>(&M::inferCHW),
      static_cast<std::vector<std::vector<float>> (M::*)(const std::vector<int8_t*>&, StatusCode&)>(&M::inferToFloat),
      static_cast<std::vector<std::vector<float>> (M::*)(const std::vector<int8_t*>&, StatusCode&)>(
          &M::inferCHWToFloat),
      static_cast<std::vector<std::vector<float>> (M::*)(const std::vector<float*>&, int, StatusCode&)>(&M::infer),
      static_cast<std::vector<std::vector<int8_t>> (M::*)(
          const std::vector<int8_t*>&, const std::vector<std::vector<int64_t>>&, StatusCode&)>(&M::infer),
      static_cast<std::vector<std::vector<float>> (M::*)(
          const std::vector<uint8_t*>&, const std::vector<std::vector<int64_t>>&, StatusCode&)>(&M::infer),
      static_cast<std::vector<std::vector<float>> (M::*)(
          const std::vector<float*>&, const std::vector<std::vector<int64_t>>&, StatusCode&)>(&M::infer),
      static_cast<std::vector<std::vector<int8_t>> (M::*)(
          const std::vector<int8_t*>&, const std::vector<std::vector<int64_t>>&, StatusCode&)>(&M::inferCHW),
      static_cast<std::vector<std::vector<float>> (M::*)(
          const std::vector<uint8_t*>&, const std::vector<std::vector<int64_t>>&, StatusCode&)>(&M::inferCHW),
      static_cast<std::vector<std::vector<float>> (M::*)(
          const std::vector<float*>&, const std::vector<std::vector<int64_t>>&, StatusCode&)>(&M::inferCHW),
      static_cast<std::vector<std::vector<float>> (M::*)(
          const std::vector<int8_t*>&, const std::vector<std::vector<int64_t>>&, StatusCode&)>(&M::inferToFloat),
      static_cast<std::vector<std::vector<float>> (M::*)(
          const std::vector<int8_t*>&, const std::vector<std::vector<int64_t>>&, StatusCode&)>(&M::inferCHWToFloat),
      static_cast<std::vector<std::vector<int8_t>> (M::*)(const std::vector<int8_t*>&,
                                                          const std::vector<std::vector<int64_t>>&,
                                                          const std::vector<BatchParam>&, StatusCode&)>(&M::infer),
      static_cast<std::vector<std::vector<float>> (M::*)(const std::vector<uint8_t*>&,
                                                         const std::vector<std::vector<int64_t>>&,
                                                         const std::vector<BatchParam>&, StatusCode&)>(&M::infer),
      static_cast<std::vector<std::vector<float>> (M::*)(const std::vector<float*>&,
                                                         const std::vector<std::vector<int64_t>>&,
                                                         const std::vector<BatchParam>&, StatusCode&)>(&M::infer),
      static_cast<std::vector<std::vector<int8_t>> (M::*)(
          const std::vector<int8_t*>&, const std::vector<std::vector<int64_t>>&, unsigned int, StatusCode&)>(&M::infer),
      static_cast<std::vector<std::vector<float>> (M::*)(
          const std::vector<uint8_t*>&, const std::vector<std::vector<int64_t>>&, unsigned int, StatusCode&)>(
          &M::infer),
      static_cast<std::vector<std::vector<float>> (M::*)(
          const std::vector<float*>&, const std::vector<std::vector<int64_t>>&, unsigned int, StatusCode&)>(&M::infer),
      static_cast<std::vector<std::vector<int8_t>> (M::*)(
          const std::vector<int8_t*>&, const std::vector<std::vector<int64_t>>&, unsigned int, StatusCode&)>(
          &M::inferCHW),
      static_cast<std::vector<std::vector<float>> (M::*)(
          const std::vector<uint8_t*>&, const std::vector<std::vector<int64_t>>&, unsigned int, StatusCode&)>(
          &M::inferCHW),
      static_cast<std::vector<std::vector<float>> (M::*)(
          const std::vector<float*>&, const std::vector<std::vector<int64_t>>&, unsigned int, StatusCode&)>(
          &M::inferCHW),
      static_cast<std::vector<std::vector<float>> (M::*)(
          const std::vector<int8_t*>&, const std::vector<std::vector<int64_t>>&, unsigned int, StatusCode&)>(
          &M::inferToFloat),
      static_cast<std::vector<std::vector<float>> (M::*)(
          const std::vector<int8_t*>&, const std::vector<std::vector<int64_t>>&, unsigned int, StatusCode&)>(
          &M::inferCHWToFloat),
      static_cast<StatusCode (M::*)(const std::vector<int8_t*>&, std::vector<std::vector<int8_t>>&)>(&M::infer),
      static_cast<StatusCode (M::*)(const std::vector<uint8_t*>&, std::vector<std::vector<float>>&)>(&M::infer),
      static_cast<StatusCode (M::*)(const std::vector<float*>&, std::vector<std::vector<float>>&)>(&M::infer),
      static_cast<StatusCode (M::*)(const std::vector<int8_t*>&, std::vector<std::vector<int8_t>>&)>(&M::inferCHW),
      static_cast<StatusCode (M::*)(const std::vector<uint8_t*>&, std::vector<std::vector<float>>&)>(&M::inferCHW),
      static_cast<StatusCode (M::*)(const std::vector<float*>&, std::vector<std::vector<float>>&)>(&M::inferCHW),
      static_cast<StatusCode (M::*)(const std::vector<float*>&, std::vector<std::vector<float>>&, int)>(&M::infer),
      static_cast<StatusCode (M::*)(const std::vector<int8_t*>&, std::vector<std::vector<int8_t>>&,
                                    const std::vector<std::vector<int64_t>>&)>(&M::infer),
      static_cast<StatusCode (M::*)(const std::vector<uint8_t*>&, std::vector<std::vector<float>>&,
                                    const std::vector<std::vector<int64_t>>&)>(&M::infer),
      static_cast<StatusCode (M::*)(const std::vector<float*>&, std::vector<std::vector<float>>&,
                                    const std::vector<std::vector<int64_t>>&)>(&M::infer),
      static_cast<StatusCode (M::*)(const std::vector<int8_t*>&, std::vector<std::vector<int8_t>>&,
                                    const std::vector<std::vector<int64_t>>&)>(&M::inferCHW),
      static_cast<StatusCode (M::*)(const std::vector<uint8_t*>&, std::vector<std::vector<float>>&,
                                    const std::vector<std::vector<int64_t>>&)>(&M::inferCHW),
      static_cast<StatusCode (M::*)(const std::vector<float*>&, std::vector<std::vector<float>>&,
                                    const std::vector<std::vector<int64_t>>&)>(&M::inferCHW),
      static_cast<StatusCode (M::*)(const std::vector<int8_t*>&, std::vector<std::vector<int8_t>>&,
                                    const std::vector<std::vector<int64_t>>&, const std::vector<BatchParam>&)>(
          &M::infer),
      static_cast<StatusCode (M::*)(const std::vector<uint8_t*>&, std::vector<std::vector<float>>&,
                                    const std::vector<std::vector<int64_t>>&, const std::vector<BatchParam>&)>(
          &M::infer),
      static_cast<StatusCode (M::*)(const std::vector<float*>&, std::vector<std::vector<float>>&,
                                    const std::vector<std::vector<int64_t>>&, const std::vector<BatchParam>&)>(
          &M::infer),
      static_cast<StatusCode (M::*)(const std::vector<int8_t*>&, std::vector<std::vector<int8_t>>&,
                                    const std::vector<std::vector<int64_t>>&, unsigned int)>(&M::infer),
      static_cast<StatusCode (M::*)(const std::vector<uint8_t*>&, std::vector<std::vector<float>>&,
                                    const std::vector<std::vector<int64_t>>&, unsigned int)>(&M::infer),
      static_cast<StatusCode (M::*)(const std::vector<float*>&, std::vector<std::vector<float>>&,
                                    const std::vector<std::vector<int64_t>>&, unsigned int)>(&M::infer),
      static_cast<StatusCode (M::*)(const std::vector<int8_t*>&, std::vector<std::vector<int8_t>>&,
                                    const std::vector<std::vector<int64_t>>&, unsigned int)>(&M::inferCHW),
      static_cast<StatusCode (M::*)(const std::vector<uint8_t*>&, std::vector<std::vector<float>>&,
                                    const std::vector<std::vector<int64_t>>&, unsigned int)>(&M::inferCHW),
      static_cast<StatusCode (M::*)(const std::vector<float*>&, std::vector<std::vector<float>>&,
                                    const std::vector<std::vector<int64_t>>&, unsigned int)>(&M::inferCHW),
      static_cast<StatusCode (M::*)(const std::vector<Buffer>&, std::vector<Buffer>&,
                                    const std::vector<std::vector<int64_t>>&, unsigned int)>(&M::inferBuffer),
      static_cast<StatusCode (M::*)(const std::vector<std::vector<Buffer>>&, std::vector<std::vector<Buffer>>&,
                                    const std::vector<std::vector<int64_t>>&, unsigned int)>(&M::inferBuffer),
      static_cast<StatusCode (M::*)(const std::vector<Buffer>&, std::vector<NDArray<float>>&,
                                    const std::vector<std::vector<int64_t>>&, unsigned int)>(&M::inferBufferToFloat),
      static_cast<StatusCode (M::*)(const std::vector<Buffer>&, std::vector<std::vector<float>>&,
                                    const std::vector<std::vector<int64_t>>&, unsigned int)>(&M::inferBufferToFloat),
      static_cast<StatusCode (M::*)(const std::vector<std::vector<Buffer>>&, std::vector<NDArray<float>>&,
                                    const std::vector<std::vector<int64_t>>&, unsigned int)>(&M::inferBufferToFloat),
      static_cast<StatusCode (M::*)(const std::vector<std::vector<Buffer>>&, std::vector<std::vector<float>>&,
                                    const std::vector<std::vector<int64_t>>&, unsigned int)>(&M::inferBufferToFloat),
      static_cast<StatusCode (M::*)(int)>(&M::inferSpeedrun),
      static_cast<std::vector<std::vector<int8_t>> (M::*)(StatusCode&)>(&M::dumpCacheMemory),
      static_cast<std::vector<std::vector<int8_t>> (M::*)(int, StatusCode&)>(&M::dumpCacheMemory),
      static_cast<StatusCode (M::*)(std::vector<std::vector<int8_t>>&, int)>(&M::dumpCacheMemory),
      static_cast<StatusCode (M::*)(const std::string&, int)>(&M::dumpCacheMemory),
      static_cast<std::vector<int8_t> (M::*)(const std::string&, StatusCode&, int)>(&M::dumpCacheMemoryByLayerHash),
      static_cast<StatusCode (M::*)(std::vector<int8_t>&, const std::string&, int)>(&M::dumpCacheMemoryByLayerHash),
      static_cast<std::vector<int8_t> (M::*)(const std::string&, StatusCode&, int)>(&M::dumpCacheMemoryByName),
      static_cast<StatusCode (M::*)(std::vector<int8_t>&, const std::string&, int)>(&M::dumpCacheMemoryByName),
      static_cast<StatusCode (M::*)(const std::string&, int)>(&M::loadCacheMemory),
      static_cast<StatusCode (M::*)(const std::vector<std::vector<int8_t>>&, int)>(&M::loadCacheMemory),
      static_cast<StatusCode (M::*)(const std::vector<int8_t>&, const std::string&, int)>(
          &M::loadCacheMemoryByLayerHash),
      static_cast<StatusCode (M::*)(const std::vector<int8_t>&, const std::string&, int)>(&M::loadCacheMemoryByName),
      static_cast<int (M::*)(int, int, const std::vector<bool>&, StatusCode&)>(&M::filterCacheTail),
      static_cast<int (M::*)(int, int, int, StatusCode&)>(&M::moveCacheTail),
      static_cast<StatusCode (M::*)(int)>(&M::resetFixedTailCacheMemory));
}

// The asynchronous entry points of Model and the members of its futures.
template <typename T>
bool futureMembersTaken() {
  using F = Future<T>;
  // Future is checked for get, which returns a vector of NDArray<T> and reports through
  // StatusCode&, and for waitFor taking an int64_t. Both are non-const members. Move assignment is
  // checked as noexcept. The helper is instantiated for float and int8_t only, the two Future
  // types that the asynchronous inference overloads below return.
  return allTaken(static_cast<std::vector<NDArray<T>> (F::*)(StatusCode&)>(&F::get),
                  static_cast<bool (F::*)(int64_t)>(&F::waitFor),
                  static_cast<F& (F::*)(F &&) noexcept>(&F::operator=));
}

// inferAsync and inferAsyncCHW return Future<int8_t> for int8_t input and Future<float> for
// uint8_t or float input. The ToFloat variants take int8_t and return Future<float>. Every one
// takes a vector of NDArray and a StatusCode&, with no status-returning form.
bool asyncMembersTaken() {
  using M = Model;
  // The && short-circuits only at run time. Every cast on both sides is still compiled and every
  // address odr-used, so the build-time check covers the whole expression whatever the futures'
  // part evaluates to.
  return futureMembersTaken<float>() && futureMembersTaken<int8_t>() &&
         allTaken(
             static_cast<Future<int8_t> (M::*)(const std::vector<NDArray<int8_t>>&, StatusCode&)>(&M::inferAsync),
             static_cast<Future<float> (M::*)(const std::vector<NDArray<uint8_t>>&, StatusCode&)>(&M::inferAsync),
             static_cast<Future<float> (M::*)(const std::vector<NDArray<float>>&, StatusCode&)>(&M::inferAsync),
             static_cast<Future<int8_t> (M::*)(const std::vector<NDArray<int8_t>>&, StatusCode&)>(&M::inferAsyncCHW),
             static_cast<Future<float> (M::*)(const std::vector<NDArray<uint8_t>>&, StatusCode&)>(&M::inferAsyncCHW),
             static_cast<Future<float> (M::*)(const std::vector<NDArray<float>>&, StatusCode&)>(&M::inferAsyncCHW),
             static_cast<Future<float> (M::*)(const std::vector<NDArray<int8_t>>&, StatusCode&)>(&M::inferAsyncToFloat),
             static_cast<Future<float> (M::*)(const std::vector<NDArray<int8_t>>&, StatusCode&)>(
                 &M::inferAsyncCHWToFloat));
}

// everythingTaken gathers every check into one bool, and main tests it before making any array or
// model. Each group lands in its own named constant, and the final return joins them with the
// per-type helpers above. D names internal::NDArrayData and is used only by the arrays group.
bool everythingTaken() {
  using D = internal::NDArrayData;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The push and pop bracket only the accelerator group. Any deprecation warning from taking these
  // overloads is silenced there, while the rest of the file still reports deprecated declarations.
  // Accelerator::create is checked in five overloads: with nothing, a string, a string and an int,
  // an int, or an int and a bool before the StatusCode&. getDeviceName is const and returns the
  // string by value.
  const bool accelerator = allTaken(
      static_cast<std::unique_ptr<Accelerator> (*)(StatusCode&)>(&Accelerator::create),
      static_cast<std::unique_ptr<Accelerator> (*)(const std::string&, StatusCode&)>(&Accelerator::create),
      static_cast<std::unique_ptr<Accelerator> (*)(const std::string&, int, StatusCode&)>(&Accelerator::create),
      static_cast<std::unique_ptr<Accelerator> (*)(int, StatusCode&)>(&Accelerator::create),
      static_cast<std::unique_ptr<Accelerator> (*)(int, bool, StatusCode&)>(&Accelerator::create),
      static_cast<Accelerator& (Accelerator::*)(Accelerator &&) noexcept>(&Accelerator::operator=),
      static_cast<std::string (Accelerator::*)() const>(&Accelerator::getDeviceName));
#pragma GCC diagnostic pop
  // Free functions are taken as plain function pointers. statusCodeToString is checked as
  // returning const std::string. A cv-qualified class return type is part of the function type, so
  // dropping that const breaks the cast. getAvailableDeviceNumbers is checked both with a
  // device-name string and with no argument.
  const bool functions = allTaken(
      static_cast<std::vector<std::string> (*)()>(&getAvailableDevices),
      static_cast<std::vector<int> (*)(const std::string&)>(&getAvailableDeviceNumbers),
      static_cast<std::vector<int> (*)()>(&getAvailableDeviceNumbers),
      static_cast<std::string (*)(const std::string&)>(&getModelSummary),
      static_cast<std::string (*)()>(&getNqRuntimeVersion), static_cast<std::string (*)()>(&getNqRuntimeGitVersion),
      static_cast<std::string (*)()>(&getNqRuntimeVendor), static_cast<std::string (*)()>(&getNqRuntimeProduct),
      static_cast<void (*)(LogLevel)>(&setLogLevel), static_cast<bool (*)(const char*)>(&startTracingEvents),
      static_cast<void (*)()>(&stopTracingEvents), static_cast<const std::string (*)(StatusCode)>(&statusCodeToString));
  using C = ModelConfig;
  // Most ModelConfig setters return bool, but setAsyncPipelineEnabled and setActivationSlots
  // return void. getCoreMode and getCoreAllocationPolicy are checked as non-const, while the
  // remaining getters are const, and getClusters and getCoreIds return const references.
  // setSingleCoreMode is checked in two overloads, a vector of CoreId and an int, and main calls
  // the int form.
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
  // NDArrayData is checked for a const data member returning void* and for copy and move
  // assignment. The typed NDArray members are then checked per element type by arrayMembersTaken.
  const bool arrays =
      allTaken(static_cast<void* (D::*)() const>(&D::data), static_cast<D& (D::*)(const D&)>(&D::operator=),
               static_cast<D& (D::*)(D &&) noexcept>(&D::operator=)) &&
      arrayMembersTaken<float>() && arrayMembersTaken<int8_t>() && arrayMembersTaken<uint8_t>();
  using H = ModelVariantHandle;
  using Shapes = std::vector<std::vector<int64_t>>;
  // The handle getters are all const and return the same types as the Model getters of the same
  // names, including const references to the shape and buffer-info vectors. The result is then
  // joined with the handle's buffer and device-data members.
  const bool handle = allTaken(static_cast<int (H::*)() const>(&H::getVariantIdx),
                               static_cast<const Shapes& (H::*)() const>(&H::getModelInputShape),
                               static_cast<const Shapes& (H::*)() const>(&H::getModelOutputShape),
                               static_cast<const std::vector<BufferInfo>& (H::*)() const>(&H::getInputBufferInfo),
                               static_cast<const std::vector<BufferInfo>& (H::*)() const>(&H::getOutputBufferInfo),
                               static_cast<DataType (H::*)() const>(&H::getModelInputDataType),
                               static_cast<DataType (H::*)() const>(&H::getModelOutputDataType),
                               static_cast<std::vector<Scale> (H::*)() const>(&H::getInputScale),
                               static_cast<std::vector<Scale> (H::*)() const>(&H::getOutputScale)) &&
                      handleDataMembersTaken();
  // Joins every group. Because each part is true once the file links, the value main tests is
  // fixed by the build, and a false part would make main return 1.
  return accelerator && functions && config && arrays && handle && modelMembersTaken() && pinnedMembersTaken<float>() &&
         pinnedMembersTaken<uint8_t>() && deviceDataTaken() &&
         asyncMembersTaken();
}

}  // namespace

// A created model that is not launched refuses requests and gives no buffers.
bool unlaunchedModelRefuses(const std::string& path) {
  // status starts at InternalError, so a create that left status unwritten would still fail the OK
  // check instead of passing on a default value.
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<Model> model = Model::create(path, status);
  // Either a non-OK status or a null model returns false, so a path the runtime cannot load makes
  // main return 1. The argument has to name a model file that create accepts.
  if (status != StatusCode::OK || model == nullptr) return false;
  // 48 values is 1*4*4*3, the element count of the shape used on the next line, each set to 1.0f.
  std::vector<float> values(48, 1.0f);
  const std::vector<NDArray<float>> arrays{NDArray<float>(values.data(), {1, 4, 4, 3})};
  // With the model never launched, the value-returning infer must set status to Model_NotLaunched
  // and return an empty vector. A non-empty result or any other status fails the check.
  const std::vector<NDArray<float>> returned = model->infer(arrays, status);
  if (status != StatusCode::Model_NotLaunched || !returned.empty()) return false;
  std::vector<std::vector<float>> outputs;
  // The status-returning pointer form of inferCHW must give the same Model_NotLaunched. This
  // covers a path that reports through its return value instead of a StatusCode& argument.
  if (model->inferCHW(std::vector<float*>{values.data()}, outputs) != StatusCode::Model_NotLaunched) return false;
  // acquireInputBuffer with an empty list must return no buffers. releaseBuffer on that empty list
  // must still report Model_NotLaunched, not OK. If buffers came back non-empty, the || returns
  // false before releaseBuffer runs.
  std::vector<Buffer> buffers = model->acquireInputBuffer({});
  if (!buffers.empty() || model->releaseBuffer(buffers) != StatusCode::Model_NotLaunched) return false;
  // inferSpeedrun must refuse in the same way, here with 0 as its argument.
  if (model->inferSpeedrun(0) != StatusCode::Model_NotLaunched) return false;
  // inferAsync must set status to Model_NotLaunched, and waitFor(0) on the returned future must be
  // false. A refused asynchronous request has to give a future that does not report ready.
  Future<float> future = model->inferAsync(arrays, status);
  if (status != StatusCode::Model_NotLaunched || future.waitFor(0)) return false;
  // An unlaunched model must still report exactly one variant, so the file passed in needs a
  // single variant. dispose must return OK even though launch never ran.
  return model->getNumModelVariants() == 1 && model->dispose() == StatusCode::OK;
}

// Optional argument: a model file for the calls on a model that is not launched.
int main(int argc, char** argv) {
  // Logging is switched off first, so runtime log output does not reach the output, which ends
  // with the single printf line on success.
  setLogLevel(LogLevel::Off);
  // everythingTaken is called from main, so every cast in it is part of the linked program. A
  // false result returns 1.
  if (!everythingTaken()) return 1;
  ModelConfig config;
  // setSingleCoreMode(1) on a default ModelConfig must return true. The config is not used
  // afterwards, so only the call's answer is checked.
  if (!config.setSingleCoreMode(1)) return 1;
  const std::string version = getNqRuntimeVersion();
  const std::string ok = statusCodeToString(StatusCode::OK);
  // The version must equal "v1.5.0" exactly, and statusCodeToString(OK) must be "OK". A library
  // reporting any other version string fails here, so this literal has to follow the library's
  // version.
  if (version != "v1.5.0" || ok != "OK") return 1;

  // Starting again at InternalError means the constructor below must itself write OK for the check
  // to pass.
  StatusCode status = StatusCode::InternalError;
  // The shape {1, 4, 4, 3} gives 1*4*4*3 = 48 elements. size must report 48 and data must be
  // non-null.
  NDArray<float> array({1, 4, 4, 3}, status);
  if (status != StatusCode::OK || array.size() != 48 || array.data() == nullptr) return 1;
  // Writing the last element, index 47 of 48, uses the allocation right up to its end.
  array.data()[47] = 1.0f;
  // A shape containing -1 must be refused. This constructor overwrites the same status, which must
  // become BadAlloc, with size 0 and a null data pointer. Leaving status at OK from the previous
  // array fails the check.
  NDArray<float> refused({-1, 4}, status);
  if (status != StatusCode::BadAlloc || refused.size() != 0 || refused.data() != nullptr) return 1;
  // The model checks run only when an argument is given, and argv[1] is passed on as the model
  // path. Without one, the run covers only the export checks and the arrays.
  if (argc > 1 && !unlaunchedModelRefuses(argv[1])) return 1;
  // On success this prints the version and the OK string, for example "nqruntime v1.5.0: OK".
  std::printf("nqruntime %s: %s\n", version.c_str(), ok.c_str());
  // 0 is returned only after every check above has passed. Each failing check returns 1 without a
  // message.
  return 0;
}
