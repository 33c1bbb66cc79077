#pragma once

// Checks and message texts that every request path shares: element types
// against what an input or output accepts, the layout of a first input, and
// the texts of shapes. They keep no state.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "model/cache_record.h"
#include "model/npu_op_desc.h"
#include "nqruntime/status_code.h"
#include "nqruntime/types.h"
#include "tessar/tensor.h"

namespace vantorel {

// The DataType of a tensor element type: uint8, int8 and float32 have one,
// every other type gives Error.
DataType toDataType(tessar::DType dtype);

// True when `requested` is among the accepted types; otherwise one error line
// naming the label ("input" or "output"), the index, the requested type and
// the accepted ones, and false.
bool isDataTypeSupported(const std::set<DataType>& supported, DataType requested, const std::string& label,
                         int index);

// The tensor element type of a DataType; anything but Float32, Int8 and Uint8
// is logged and gives float32.
tessar::DType getScalarType(DataType type);

// Whether a four-dimensional first input (batch first) is laid out
// channel-height-width (true) or height-width-channel (false) against the
// extents of the bundle's input designation 0. An axis with a sequence length
// (a nonzero maximum) accepts any whole multiple of its extent. A shape that
// fits neither, another rank, or a zero extent gives Model_ShapeMismatched.
bool guessMemoryFormat(const tessar::Tensor& input, const Designation& designation, const std::string& name,
                       StatusCode& status);

// The BatchParam list of a request whose variant uses it, before anything of
// the request runs: a negative sequence_length or cache_size, or a cache_id
// outside the model's cache batches, gives Model_InvalidBatchParam with one
// error line. A model with a cached sequence length has its cache ids checked
// against that record's batch maximum by acquireInferInfo; any other model's
// cache batches are the fewest batches of its KV caches, or, without a KV
// cache, the request's own batches.
StatusCode checkBatchParams(const std::vector<BatchParam>& params, const std::vector<NPUOpDesc>& bundles,
                            const std::vector<CacheRecord>& caches);

// "(1, 224, 224, 3)"; "()" for an empty shape.
std::string shapeToString(const std::vector<int64_t>& shape);
// "[(1, 3), (2)]"; "[]" for an empty list.
std::string shapesToString(const std::vector<std::vector<int64_t>>& shapes);

}  // namespace vantorel
