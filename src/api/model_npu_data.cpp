// The Model entry points on NPUData and on pinned buffers: each fixes the
// layout and hands the request to the model.

#include <algorithm>
#include <string>

#include "accelerator/npu_data_impl.h"
#include "accelerator/pinned_memory.h"
#include "api/model_access.h"
#include "model/model_impl.h"
#include "nqruntime/model.h"

namespace vantorel {

namespace {

// A handle whose impl pointer is null counts as not inherited, so an empty NPUData passes this
// test and reaches the model unchanged.
bool heldFromParent(const NPUData& handle) {
  const auto& impl = internal::NPUDataAccess::impl(handle);
  return impl != nullptr && impl->inherited();
}

// The same test for pinned buffers of any element type. Both overloads share one name, so the
// generic lambda in anyInherited picks the right one for each list.
template <typename T>
bool heldFromParent(const PinnedMemory<T>& handle) {
  const auto& impl = PinnedMemoryAccess::impl(handle);
  return impl != nullptr && impl->inherited();
}

// Whether a handle of `lists` holds what a forked child inherited: data on
// the parent's device, or the parent's pinned buffer. The line if so.
template <typename... Lists>
bool anyInherited(const char* member, const char* object, const Lists&... lists) {
  // The lambda is generic, so one predicate serves lists of NPUData and lists of PinnedMemory;
  // each call resolves heldFromParent by the element type.
  const auto inherited = [](const auto& handle) { return heldFromParent(handle); };
  // A fold over || across the lists stops at the first list that holds an inherited handle, and an
  // empty list gives false. Example: inputs empty and outputs holding one inherited buffer gives
  // false || true, so the line is logged once and the call is refused.
  if (!(std::any_of(lists.begin(), lists.end(), inherited) || ...)) return false;
  // One line per refused call, not one per handle, named for example Model::infer.
  platform::logInheritedUse(std::string("Model::") + member, object);
  return true;
}

}  // namespace

std::vector<NPUData> Model::infer(std::vector<NPUData>& inputs, StatusCode& sc, unsigned int cache_size) {
  // Liveness is tested before inheritance, so a model that is not alive reports Model_NotAlive
  // even when its inputs are inherited. Either refusal leaves an empty result.
  ModelImpl* impl = alive(*this, "infer");
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return {};
  }
  // Inherited NPUData is refused with InternalError, whereas the pinned entry points below use
  // PinnedMemory_NotAvailable.
  if (anyInherited("infer", "NPUData", inputs)) {
    sc = StatusCode::InternalError;
    return {};
  }
  // The fourth argument fixes the layout: false here and true in inferCHW, which is otherwise the
  // same.
  return impl->inferNPUData(inputs, cache_size, false, sc);
}

std::vector<NPUData> Model::inferCHW(std::vector<NPUData>& inputs, StatusCode& sc, unsigned int cache_size) {
  ModelImpl* impl = alive(*this, "inferCHW");
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return {};
  }
  if (anyInherited("inferCHW", "NPUData", inputs)) {
    sc = StatusCode::InternalError;
    return {};
  }
  return impl->inferNPUData(inputs, cache_size, true, sc);
}

StatusCode Model::infer(std::vector<NPUData>& inputs, std::vector<NPUData>& outputs, unsigned int cache_size) {
  ModelImpl* impl = alive(*this, "infer");
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  // When the caller supplies the outputs, both vectors are checked, since either may hold an
  // inherited handle.
  if (anyInherited("infer", "NPUData", inputs, outputs)) return StatusCode::InternalError;
  return impl->inferNPUData(inputs, outputs, cache_size, false);
}

StatusCode Model::inferCHW(std::vector<NPUData>& inputs, std::vector<NPUData>& outputs, unsigned int cache_size) {
  ModelImpl* impl = alive(*this, "inferCHW");
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  if (anyInherited("inferCHW", "NPUData", inputs, outputs)) return StatusCode::InternalError;
  return impl->inferNPUData(inputs, outputs, cache_size, true);
}

// Outputs are float pinned buffers whatever T is. The instantiations at the end make only uint8_t
// and float inputs available outside this file.
template <typename T>
std::vector<PinnedMemory<float>> Model::inferPinnedMemory(const std::vector<PinnedMemory<T>>& inputs,
                                                          unsigned int cache_size, StatusCode& sc) {
  ModelImpl* impl = alive(*this, "inferPinnedMemory");
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return {};
  }
  if (anyInherited("inferPinnedMemory", "PinnedMemory", inputs)) {
    sc = StatusCode::PinnedMemory_NotAvailable;
    return {};
  }
  return impl->inferPinnedMemory(inputs, cache_size, sc);
}

template <typename T>
StatusCode Model::inferPinnedMemory(const std::vector<PinnedMemory<T>>& inputs,
                                    std::vector<PinnedMemory<float>>& outputs, unsigned int cache_size) {
  ModelImpl* impl = alive(*this, "inferPinnedMemory");
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  if (anyInherited("inferPinnedMemory", "PinnedMemory", inputs, outputs)) return StatusCode::PinnedMemory_NotAvailable;
  return impl->inferPinnedMemory(inputs, outputs, cache_size);
}

// Because the template is defined in this source file, only these four explicitly instantiated and
// exported forms can be linked. A new input element type needs its own pair of lines here.
template NQ_API std::vector<PinnedMemory<float>> Model::inferPinnedMemory<uint8_t>(
    const std::vector<PinnedMemory<uint8_t>>&, unsigned int, StatusCode&);
template NQ_API std::vector<PinnedMemory<float>> Model::inferPinnedMemory<float>(const std::vector<PinnedMemory<float>>&,
                                                                                 unsigned int, StatusCode&);
template NQ_API StatusCode Model::inferPinnedMemory<uint8_t>(const std::vector<PinnedMemory<uint8_t>>&,
                                                             std::vector<PinnedMemory<float>>&, unsigned int);
template NQ_API StatusCode Model::inferPinnedMemory<float>(const std::vector<PinnedMemory<float>>&,
                                                           std::vector<PinnedMemory<float>>&, unsigned int);

}  // namespace vantorel
