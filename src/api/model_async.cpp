// The asynchronous inference entry points of Model: each fixes the layout
// and the element type of the future and hands the request to the front-end.

#include "api/model_access.h"
#include "model/model_impl.h"
#include "nqruntime/model.h"

namespace vantorel {

namespace {

// Out comes first so callers name the result element type while In is deduced from inputs. A
// refused Model gets Model_NotAlive and a default-constructed Future.
template <typename Out, typename In>
Future<Out> submit(Model& model, const char* member, const std::vector<NDArray<In>>& inputs, MemoryFormat format,
                   StatusCode& sc) {
  ModelImpl* impl = alive(model, member);
  if (impl == nullptr) {
    sc = StatusCode::Model_NotAlive;
    return {};
  }
  return impl->inferAsync<Out>(inputs, format, sc);
}

}  // namespace

// int8 in, int8 out; only the ToFloat forms below turn int8 inputs into a float future.
Future<int8_t> Model::inferAsync(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  return submit<int8_t>(*this, "inferAsync", inputs, MemoryFormat::HWC, sc);
}
// uint8 inputs always give a float future.
Future<float> Model::inferAsync(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc) {
  return submit<float>(*this, "inferAsync", inputs, MemoryFormat::HWC, sc);
}
Future<float> Model::inferAsync(const std::vector<NDArray<float>>& inputs, StatusCode& sc) {
  return submit<float>(*this, "inferAsync", inputs, MemoryFormat::HWC, sc);
}
// The CHW forms differ from the HWC ones above only in the MemoryFormat passed and the member name
// logged.
Future<int8_t> Model::inferAsyncCHW(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  return submit<int8_t>(*this, "inferAsyncCHW", inputs, MemoryFormat::CHW, sc);
}
Future<float> Model::inferAsyncCHW(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc) {
  return submit<float>(*this, "inferAsyncCHW", inputs, MemoryFormat::CHW, sc);
}
Future<float> Model::inferAsyncCHW(const std::vector<NDArray<float>>& inputs, StatusCode& sc) {
  return submit<float>(*this, "inferAsyncCHW", inputs, MemoryFormat::CHW, sc);
}
// Same HWC layout as inferAsync on int8, but Out is float.
Future<float> Model::inferAsyncToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  return submit<float>(*this, "inferAsyncToFloat", inputs, MemoryFormat::HWC, sc);
}
// CHW counterpart of inferAsyncToFloat, logged under its own member name.
Future<float> Model::inferAsyncCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  return submit<float>(*this, "inferAsyncCHWToFloat", inputs, MemoryFormat::CHW, sc);
}

}  // namespace vantorel
