// The Model entry points on NPUData and on pinned buffers: each fixes the
// layout and hands the request to the model.

#include "api/model_access.h"
#include "model/model_impl.h"
#include "nqruntime/model.h"

namespace vantorel {

std::vector<NPUData> Model::infer(std::vector<NPUData>& inputs, StatusCode& sc, unsigned int cache_size) {
  ModelImpl* impl = alive(*this, "infer");
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return {};
  }
  return impl->inferNPUData(inputs, cache_size, false, sc);
}

std::vector<NPUData> Model::inferCHW(std::vector<NPUData>& inputs, StatusCode& sc, unsigned int cache_size) {
  ModelImpl* impl = alive(*this, "inferCHW");
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return {};
  }
  return impl->inferNPUData(inputs, cache_size, true, sc);
}

StatusCode Model::infer(std::vector<NPUData>& inputs, std::vector<NPUData>& outputs, unsigned int cache_size) {
  ModelImpl* impl = alive(*this, "infer");
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  return impl->inferNPUData(inputs, outputs, cache_size, false);
}

StatusCode Model::inferCHW(std::vector<NPUData>& inputs, std::vector<NPUData>& outputs, unsigned int cache_size) {
  ModelImpl* impl = alive(*this, "inferCHW");
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  return impl->inferNPUData(inputs, outputs, cache_size, true);
}

template <typename T>
std::vector<PinnedMemory<float>> Model::inferPinnedMemory(const std::vector<PinnedMemory<T>>& inputs,
                                                          unsigned int cache_size, StatusCode& sc) {
  ModelImpl* impl = alive(*this, "inferPinnedMemory");
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return {};
  }
  return impl->inferPinnedMemory(inputs, cache_size, sc);
}

template <typename T>
StatusCode Model::inferPinnedMemory(const std::vector<PinnedMemory<T>>& inputs,
                                    std::vector<PinnedMemory<float>>& outputs, unsigned int cache_size) {
  ModelImpl* impl = alive(*this, "inferPinnedMemory");
  if (impl == nullptr) return StatusCode::Model_NotAlive;
  return impl->inferPinnedMemory(inputs, outputs, cache_size);
}

template NQ_API std::vector<PinnedMemory<float>> Model::inferPinnedMemory<uint8_t>(
    const std::vector<PinnedMemory<uint8_t>>&, unsigned int, StatusCode&);
template NQ_API std::vector<PinnedMemory<float>> Model::inferPinnedMemory<float>(const std::vector<PinnedMemory<float>>&,
                                                                                 unsigned int, StatusCode&);
template NQ_API StatusCode Model::inferPinnedMemory<uint8_t>(const std::vector<PinnedMemory<uint8_t>>&,
                                                             std::vector<PinnedMemory<float>>&, unsigned int);
template NQ_API StatusCode Model::inferPinnedMemory<float>(const std::vector<PinnedMemory<float>>&,
                                                           std::vector<PinnedMemory<float>>&, unsigned int);

}  // namespace vantorel
