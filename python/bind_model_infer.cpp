// Synchronous inference on lists of numpy arrays. Every argument is
// noconvert, so the arrays' element type picks the row; the request runs
// without the interpreter lock on views built while it was held.

#include <pybind11/stl.h>

#include <cstring>
#include <vector>

#include "array_view.h"
#include "model_bindings.h"
#include "new_object.h"
#include "runtime_error.h"

namespace vantorel::python {

namespace {

// After an in-place request the runtime may have replaced an output instead
// of writing the caller's array (a shape other than the model's, a missing
// array, a variant that always replaces). A replacement of the array's own
// shape is copied back; any other leaves the caller without the result, so
// the request fails.
template <typename Out>
void settleOutputs(const std::vector<NDArray<Out>>& results, const std::vector<NDArray<Out>>& given) {
  if (results.size() > given.size()) throw NqRuntimeError(StatusCode::Model_ShapeMismatched);
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].data() == given[i].data()) continue;
    if (results[i].shape() != given[i].shape() || results[i].size() != given[i].size()) {
      throw NqRuntimeError(StatusCode::Model_ShapeMismatched);
    }
    std::memcpy(given[i].data(), results[i].data(), static_cast<size_t>(results[i].size()) * sizeof(Out));
  }
}

template <typename In, typename Out, typename Extra, typename Call>
void inferInPlace(Model& model, const ArrayList<In>& in, const ArrayList<Out>& out, const Extra& extra, Call call) {
  const std::vector<NDArray<In>> inputs = viewsOf(in, "in");
  const std::vector<NDArray<Out>> given = viewsOf(out, "out");
  std::vector<NDArray<Out>> outputs = given;
  throwIfFailed(withoutGil([&] { return call(model, inputs, outputs, extra); }));
  settleOutputs(outputs, given);
}

template <typename Result, typename In, typename Extra, typename Call>
MadeList<NDArray<Result>> inferReturning(Model& model, const ArrayList<In>& arr, const Extra& extra, Call call) {
  const std::vector<NDArray<In>> inputs = viewsOf(arr, "arr");
  StatusCode sc = StatusCode::OK;
  std::vector<NDArray<Result>> results = withoutGil([&] { return call(model, inputs, extra, sc); });
  throwIfFailed(sc);
  return newObjects(std::move(results));
}

template <typename T>
using Views = std::vector<NDArray<T>>;
using Params = std::vector<BatchParam>;

// One in-place row and one returning row over the member pointers of one
// element type and layout, with a cache size.
template <typename In, typename Out>
void addInPlaceRow(ModelClass& cls, const char* name,
                   StatusCode (Model::*member)(const Views<In>&, Views<Out>&, unsigned int)) {
  cls.def(
      name,
      [member](Model& model, const ArrayList<In>& in, const ArrayList<Out>& out, unsigned int cacheSize) {
        inferInPlace(model, in, out, cacheSize, [member](Model& m, const Views<In>& i, Views<Out>& o, unsigned int c) {
          return (m.*member)(i, o, c);
        });
      },
      py::arg("in").noconvert(), py::arg("out").noconvert(), py::arg("cache_size").noconvert() = 0u);
}

template <typename Result, typename In>
void addReturningRow(ModelClass& cls, const char* name,
                     Views<Result> (Model::*member)(const Views<In>&, unsigned int, StatusCode&)) {
  cls.def(
      name,
      [member](Model& model, const ArrayList<In>& arr, unsigned int cacheSize) {
        return inferReturning<Result>(
            model, arr, cacheSize,
            [member](Model& m, const Views<In>& i, unsigned int c, StatusCode& sc) { return (m.*member)(i, c, sc); });
      },
      py::arg("arr").noconvert(), py::arg("cache_size").noconvert() = 0u);
}

}  // namespace

void addFloatAndInt8InferRows(ModelClass& cls) {
  using F = float;
  addInPlaceRow<F, F>(cls, "infer", &Model::infer);
  addInPlaceRow<F, F>(cls, "infer_chw", &Model::inferCHW);
  addReturningRow<F, F>(cls, "infer", &Model::infer);
  addReturningRow<F, F>(cls, "infer_chw", &Model::inferCHW);
  cls.def(
      "infer",
      [](Model& model, const ArrayList<F>& in, const ArrayList<F>& out, const Params& param) {
        inferInPlace(model, in, out, param,
                     [](Model& m, const Views<F>& i, Views<F>& o, const Params& p) { return m.infer(i, o, p); });
      },
      py::arg("in").noconvert(), py::arg("out").noconvert(), py::arg("param").noconvert());
  cls.def(
      "infer",
      [](Model& model, const ArrayList<F>& arr, const Params& param) {
        return inferReturning<F>(model, arr, param, [](Model& m, const Views<F>& i, const Params& p, StatusCode& sc) {
          return m.infer(i, p, sc);
        });
      },
      py::arg("arr").noconvert(), py::arg("param").noconvert());
  addInPlaceRow<int8_t, int8_t>(cls, "infer", &Model::infer);
  addInPlaceRow<int8_t, int8_t>(cls, "infer_chw", &Model::inferCHW);
  addReturningRow<int8_t, int8_t>(cls, "infer", &Model::infer);
  addReturningRow<int8_t, int8_t>(cls, "infer_chw", &Model::inferCHW);
  addReturningRow<F, int8_t>(cls, "infer_to_float", &Model::inferToFloat);
  addReturningRow<F, int8_t>(cls, "infer_chw_to_float", &Model::inferCHWToFloat);
}

void addUint8InferRows(ModelClass& cls) {
  addInPlaceRow<uint8_t, float>(cls, "infer", &Model::infer);
  addInPlaceRow<uint8_t, float>(cls, "infer_chw", &Model::inferCHW);
  addReturningRow<float, uint8_t>(cls, "infer", &Model::infer);
  addReturningRow<float, uint8_t>(cls, "infer_chw", &Model::inferCHW);
}

}  // namespace vantorel::python
