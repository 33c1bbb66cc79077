// The request checks of NPUOpDesc: one request against one bundle becomes an
// InferInfo with its sequence factors and the RMEM values of every batch.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "model/internal_utils.h"
#include "model/npu_op_desc.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// Written into memoryFormat of the empty InferInfo returned for a duplicated cache id, in place of
// a CHW or HWC value.
constexpr uint8_t kDuplicatedCacheIdFormat = 0x7F;
// A bundle whose index equals this runs every request as one batch.
constexpr uint32_t kSingleBatchBundleKind = 4;

// Every request value that cannot be converted or does not fit in int32 ends here as
// Model_ShapeMismatched.
StatusCode requestOutOfRange(double value) {
  SPDLOG_ERROR("Request value out of range: {}", value);
  return StatusCode::Model_ShapeMismatched;
}

// The sequence length that axis value v stands for: round((v - bias) / scale).
StatusCode lengthOf(int64_t value, const zft::SequenceLengthAxis& axis, int64_t& length) {
  // Example: value 10 with offset 2 and factor 4 gives (10 - 2) / 4 = 2. A result that cannot be
  // rounded to int32 is refused.
  const float exact = (static_cast<float>(value) - axis.offset) / axis.factor;
  int32_t rounded = 0;
  if (!roundToInt32(exact, rounded)) return requestOutOfRange(exact);
  length = rounded;
  return StatusCode::OK;
}

// The axis value of sequence length s: round(s x scale + bias).
StatusCode axisValueOf(int64_t length, float scale, float bias, int32_t& value) {
  // Example: length 3 with scale 4 and bias 2 gives 14.
  const float exact = static_cast<float>(length) * scale + bias;
  if (!roundToInt32(exact, value)) return requestOutOfRange(exact);
  return StatusCode::OK;
}

// Common start of both forms: output factors 1, RMEM rows of zeros and the input factors.
StatusCode startInferInfo(const NPUOpDesc& desc, const std::vector<std::vector<int64_t>>& shapes, bool isCHW,
                          size_t rmemRows, InferInfo& info) {
  // Callers check mBundle for null before calling. Output factors start at 1 and are overwritten
  // only for the outputs that a sequence-length record names.
  const zft::Bundle& bundle = *desc.mBundle;
  info.outputSeqlens.assign(bundle.getOutputs().size(), {1, 1, 1});
  info.memoryFormat = static_cast<uint8_t>(isCHW ? MemoryFormat::CHW : MemoryFormat::HWC);
  info.rmemValues.assign(rmemRows, std::vector<int32_t>(bundle.getRmemIds().size(), 0));
  const std::vector<zft::Input>& inputs = bundle.getInputs();
  if (shapes.size() != inputs.size()) {
    SPDLOG_ERROR("The request has {} input shapes for {} inputs.", shapes.size(), inputs.size());
    return StatusCode::Model_ShapeMismatched;
  }
  info.inputSeqlens.reserve(inputs.size());
  for (size_t i = 0; i < shapes.size(); ++i) {
    const std::vector<int64_t>& shape = shapes[i];
    if (shape.size() < 3) {
      SPDLOG_ERROR("Shape of inputs[{}] has {} dimensions, fewer than three.", i, shape.size());
      return StatusCode::Model_ShapeMismatched;
    }
    // A rank-3 shape is read whole; a longer one has its first dimension skipped, and dimensions
    // after the fourth are not read.
    const size_t first = shape.size() == 3 ? 0 : 1;
    const int64_t d[3] = {shape[first], shape[first + 1], shape[first + 2]};
    // Reorders to height, width, channel: a CHW shape {3, 224, 224} gives extents {224, 224, 3}.
    const int64_t extents[3] = {isCHW ? d[1] : d[0], isCHW ? d[2] : d[1], isCHW ? d[0] : d[2]};
    const uint32_t originals[3] = {inputs[i].original_height, inputs[i].original_width, inputs[i].original_channel};
    std::vector<int32_t> factors(3);
    for (size_t axis = 0; axis < 3; ++axis) {
      // Originals are positive: the constructor refuses 0.
      const int64_t original = originals[axis];
      // Example: extent 448 over original 224 gives factor 2. An extent below the original gives
      // 0, refused later by validateInferInfoSeqlens.
      const int64_t factor = extents[axis] / original;
      if (!fitsInt32(factor)) return requestOutOfRange(static_cast<double>(extents[axis]));
      // A factor below 1 is left to the positivity check at the end.
      if (factor >= 1 && extents[axis] % original != 0) {
        SPDLOG_ERROR("Shape of inputs[{}] has extent {} on axis {}, not a multiple of the model's {}.", i,
                     extents[axis], axis, original);
        return StatusCode::Model_ShapeMismatched;
      }
      factors[axis] = static_cast<int32_t>(factor);
    }
    info.inputSeqlens.push_back(std::move(factors));
  }
  return StatusCode::OK;
}

// The RMEM values of one sequence-length record for one batch: S the sequence
// length, C the cache size.
StatusCode fillRmemValues(const zft::Bundle& bundle, const zft::SequenceLength& record, int64_t S, float C,
                          int64_t cacheSize, uint32_t block, std::vector<int32_t>& row) {
  // Request-length entries get the rounded axis value of S. Cache entries get S x factor + offset
  // + C, truncated toward zero. A cache-size entry of a cached record may not exceed
  // max_cache_size. The first failure ends the call with the row partly written.
  const std::vector<zft::RmemId>& rmemIds = bundle.getRmemIds();
  for (const int m : record.sequence_rmem_indexes) {
    const zft::RmemId& entry = rmemIds[m];
    if (entry.type != rmem_type::kSequenceLength) {
      SPDLOG_ERROR("RmemId[{}] is not a SequenceLength", m);
      return StatusCode::Model_BrokenZFT;
    }
    const StatusCode status = axisValueOf(S, entry.factor, entry.offset, row[m]);
    if (status != StatusCode::OK) return status;
  }
  for (const int m : record.cache_rmem_indexes) {
    const zft::RmemId& entry = rmemIds[m];
    if (!rmem_type::isCacheRelated(entry.type)) {
      SPDLOG_ERROR("RmemId[{}] is not related to cache", m);
      return StatusCode::Model_BrokenZFT;
    }
    // Cache values are truncated, not rounded.
    const float exact = static_cast<float>(S) * entry.factor + entry.offset + C;
    int32_t value = 0;
    if (!truncateToInt32(exact, value)) return requestOutOfRange(exact);
    if (entry.type == rmem_type::kCacheSize && record.cached != 0 &&
        static_cast<uint32_t>(value) > record.max_cache_size) {
      SPDLOG_ERROR("Sum of sequence length and cache size exceeds max cache size ({} > {})", value,
                   record.max_cache_size);
      return StatusCode::Model_CacheOverflow;
    }
    if (entry.type == rmem_type::kWindowedCacheSize) {
      // The part of the cache beyond the window, in whole channel blocks, is not counted.
      const int64_t beyond = (cacheSize - int64_t{record.fourth_value} + 1) / block * block;
      if (beyond > 0) {
        if (!fitsInt32(value - beyond)) return requestOutOfRange(static_cast<double>(value - beyond));
        value = static_cast<int32_t>(value - beyond);
      }
    }
    row[m] = value;
  }
  return StatusCode::OK;
}

// The position of the first entry whose cache id an earlier entry has, or the
// entry count when all differ.
size_t firstRepeatedCacheId(const std::vector<BatchParam>& params) {
  const size_t n = params.size();
  // Requests carry a handful of batches: compare pairwise without allocating.
  constexpr size_t kPairwiseLimit = 64;
  if (n <= kPairwiseLimit) {
    for (size_t i = 1; i < n; ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (params[j].cache_id == params[i].cache_id) return i;
      }
    }
    return n;
  }
  // Equal ids sort by position, so each run starts with its earliest entry.
  std::vector<std::pair<int32_t, size_t>> sorted(n);
  for (size_t i = 0; i < n; ++i) sorted[i] = {params[i].cache_id, i};
  std::sort(sorted.begin(), sorted.end());
  size_t first = n;
  for (size_t i = 1; i < n; ++i) {
    // The second entry of each run of one id is the first repeat of that id.
    if (sorted[i].first == sorted[i - 1].first && (i < 2 || sorted[i - 2].first != sorted[i].first)) {
      first = std::min(first, sorted[i].second);
    }
  }
  return first;
}

// The channel block used for the windowed-cache deduction: the first input designation's block, or
// mInputChannelBlock when there are none.
uint32_t roundingBlock(const NPUOpDesc& desc) {
  return desc.mInputDesignations.empty() ? desc.mInputChannelBlock : desc.mInputDesignations.front().channelBlock;
}

StatusCode noBundle() {
  SPDLOG_ERROR("The NPU op description has no bundle.");
  return StatusCode::InternalError;
}

}  // namespace

// Checks inputs first, then outputs, and logs only the first list position holding a factor below
// 1.
StatusCode validateInferInfoSeqlens(const InferInfo& info) {
  const auto check = [](const std::vector<std::vector<int32_t>>& lists, bool isInput) {
    for (size_t i = 0; i < lists.size(); ++i) {
      for (const int32_t factor : lists[i]) {
        if (factor < 1) {
          SPDLOG_ERROR("Sequence length of {}[{}] must be positive", tensorListName(isInput), i);
          return StatusCode::Model_ShapeMismatched;
        }
      }
    }
    return StatusCode::OK;
  };
  const StatusCode status = check(info.inputSeqlens, true);
  if (status != StatusCode::OK) return status;
  return check(info.outputSeqlens, false);
}

// The checks run in this order: no bundle, duplicated cache ids, an empty request where a row is
// needed, input shapes, the int32 total, then each sequence-length record, and last the positional
// RMEM values. On any failure, status is set and the partly filled info is returned.
InferInfo NPUOpDesc::acquireInferInfo(const std::vector<std::vector<int64_t>>& shapes, bool isCHW,
                                      const std::vector<BatchParam>& batchParams, StatusCode& status) const {
  InferInfo info;
  if (mBundle == nullptr) {
    status = noBundle();
    return info;
  }
  const zft::Bundle& bundle = *mBundle;
  const size_t n = batchParams.size();
  const bool single = bundle.getIndex() == kSingleBatchBundleKind;
  // One RMEM row per BatchParam, except for a single-batch bundle.
  const size_t rows = single ? 1 : n;
  int64_t total = 0;
  // Summed in int64, so an int32 overflow of the total is caught below instead of wrapping.
  for (const BatchParam& param : batchParams) total += param.sequence_length;

  // Duplicated cache ids are refused before any shape is looked at.
  const size_t repeated = firstRepeatedCacheId(batchParams);
  if (repeated < n) {
    SPDLOG_ERROR(
        "Duplicated `cache_id` is detected (`cache_id` = {}). Please ensure that no duplicate `cache_id` exist "
        "across batches.",
        batchParams[repeated].cache_id);
    status = StatusCode::Model_InvalidBatchParam;
    // Returned fresh, not the partly built info.
    InferInfo empty;
    empty.memoryFormat = kDuplicatedCacheIdFormat;
    return empty;
  }
  // A single-batch bundle runs the request as one batch whose values come
  // from the first entry; any other bundle takes one row of RMEM values per
  // entry, and without a row its request-valued RMEM entries have no value.
  const std::vector<zft::RmemId>& rmemIds = bundle.getRmemIds();
  const bool needsRow = single || std::any_of(rmemIds.begin(), rmemIds.end(), [](const zft::RmemId& id) {
                          return rmem_type::takesRequestValue(id.type);
                        });
  // A single-batch bundle reads batchParams[0] below, so an empty request must stop here. Without
  // that need, zero BatchParams give zero rows.
  if (n == 0 && needsRow) {
    SPDLOG_ERROR("A batch request on this bundle needs at least one BatchParam.");
    status = StatusCode::Model_InvalidBatchParam;
    return info;
  }
  status = startInferInfo(*this, shapes, isCHW, rows, info);
  if (status != StatusCode::OK) return info;
  if (!fitsInt32(total)) {
    status = requestOutOfRange(static_cast<double>(total));
    return info;
  }

  const uint32_t block = roundingBlock(*this);
  bool batchSeen = false;
  const std::vector<zft::SequenceLength>& records = bundle.getSequenceLengths();
  for (size_t k = 0; k < records.size(); ++k) {
    const zft::SequenceLength& s = records[k];
    int64_t L = 0;
    // A batch record's length is the number of batches.
    if (s.type == seqlen_type::kBatch) {
      L = static_cast<int64_t>(n);
      batchSeen = true;
    } else if (s.type == seqlen_type::kFromShape) {
      // The first axis of the first input decides L, and it must equal the summed BatchParam
      // lengths. Example: factor 12 with offset 0 and factor 1 gives L = 12, which matches lengths
      // 5 and 7.
      const auto& [t, axes] = *s.inputs.begin();
      const zft::SequenceLengthAxis& a = axes.front();
      status = lengthOf(info.inputSeqlens[t][a.axis], a, L);
      if (status != StatusCode::OK) return info;
      if (L != total) {
        SPDLOG_ERROR("Sequence Length is mismatched between input and `BatchParam` (expected: {}, actual: {})", L,
                     total);
        status = StatusCode::Model_InvalidBatchParam;
        return info;
      }
      for (const BatchParam& param : batchParams) {
        // A negative length turns large in the unsigned cast and is refused.
        if (static_cast<uint32_t>(param.sequence_length) > s.max_sequence_length) {
          SPDLOG_ERROR("Sequence length of exceeds maximum value ({} > {})", param.sequence_length,
                       s.max_sequence_length);
          status = StatusCode::Model_ShapeMismatched;
          return info;
        }
      }
      if (s.cached != 0) {
        if (n > s.max_batch_size) {
          SPDLOG_ERROR("Batch size exceeds maximum value ({} > {})", n, s.max_batch_size);
          status = StatusCode::Model_InvalidBatchParam;
          return info;
        }
        for (const BatchParam& param : batchParams) {
          // A negative cache id turns large in the unsigned cast and is refused.
          if (static_cast<uint32_t>(param.cache_id) >= s.max_batch_size) {
            SPDLOG_ERROR("Cache Id exceeds maximum value ({} > {})", param.cache_id,
                         static_cast<int64_t>(s.max_batch_size) - 1);
            status = StatusCode::Model_InvalidBatchParam;
            return info;
          }
        }
      }
    } else {
      SPDLOG_ERROR("SequenceLengths[{}] has type {}, which a batch request cannot use.", k, s.type);
      status = StatusCode::Model_BrokenZFT;
      return info;
    }

    // Every listed input axis must give the same L and stay within its input's sequence_limit; for
    // a batch record L is the batch count.
    for (const auto& [t, axes] : s.inputs) {
      for (const zft::SequenceLengthAxis& a : axes) {
        const int32_t factor = info.inputSeqlens[t][a.axis];
        int64_t K = 0;
        status = lengthOf(factor, a, K);
        if (status != StatusCode::OK) return info;
        const uint32_t limit = bundle.getInputs()[t].sequence_limit;
        if (static_cast<uint32_t>(K) > limit) {
          SPDLOG_ERROR("Sequence length of inputs[{}] exceeds maximum value ({} > {})", t, K, limit);
          status = StatusCode::Model_ShapeMismatched;
          return info;
        }
        if (K != L) {
          SPDLOG_ERROR("Sequence length of inputs[{}] violates the dependency ({}*{}+{} != {})", t, L, a.factor,
                       a.offset, factor);
          status = StatusCode::Model_ShapeMismatched;
          return info;
        }
      }
    }
    // Output factors follow from L through each output axis.
    for (const auto& [t, axes] : s.outputs) {
      for (const zft::SequenceLengthAxis& a : axes) {
        status = axisValueOf(L, a.factor, a.offset, info.outputSeqlens[t][a.axis]);
        if (status != StatusCode::OK) return info;
      }
    }
    for (size_t b = 0; b < rows; ++b) {
      // A single-batch bundle uses the whole L and the first BatchParam's cache size; other
      // bundles use each batch's own length.
      const int64_t S = single ? L : batchParams[b].sequence_length;
      const int32_t C = batchParams[b].cache_size;
      status = fillRmemValues(bundle, s, S, static_cast<float>(C), C, block, info.rmemValues[b]);
      if (status != StatusCode::OK) return info;
    }
  }

  // Runs after every record, so these positional types end with these values. Example: lengths 5
  // and 7 give sequence starts 0 and 5. Batch starts are the same unless a batch record was seen,
  // in which case they are 0 and 1.
  int64_t sequenceStart = 0;
  int64_t batchStart = 0;
  for (size_t b = 0; b < rows; ++b) {
    const BatchParam& param = batchParams[b];
    for (size_t l = 0; l < rmemIds.size(); ++l) {
      int32_t& value = info.rmemValues[b][l];
      switch (rmemIds[l].type) {
        case rmem_type::kCacheId:
          value = param.cache_id;
          break;
        case rmem_type::kBatchCount:
          value = static_cast<int32_t>(n);
          break;
        case rmem_type::kTotalLength:
          value = static_cast<int32_t>(batchSeen ? static_cast<int64_t>(n) : total);
          break;
        case rmem_type::kSequenceStart:
          value = static_cast<int32_t>(sequenceStart);
          sequenceStart += param.sequence_length;
          break;
        case rmem_type::kBatchStart:
          value = static_cast<int32_t>(batchStart);
          batchStart += batchSeen ? 1 : param.sequence_length;
          break;
        default:
          break;
      }
    }
  }
  // The final check decides status; the info is returned either way.
  status = validateInferInfoSeqlens(info);
  return info;
}

// A single RMEM row. L comes from the shape for kFromShape, from max_sequence_length for kFixed,
// and from a product over axes for kProduct; any other type is refused. Only kFromShape records
// check their inputs and set output factors.
InferInfo NPUOpDesc::acquireInferInfo(const std::vector<std::vector<int64_t>>& shapes, bool isCHW, uint32_t cacheSize,
                                      StatusCode& status) const {
  InferInfo info;
  if (mBundle == nullptr) {
    status = noBundle();
    return info;
  }
  const zft::Bundle& bundle = *mBundle;
  status = startInferInfo(*this, shapes, isCHW, 1, info);
  if (status != StatusCode::OK) return info;

  const uint32_t block = roundingBlock(*this);
  const int64_t cache = cacheSize;
  const std::vector<zft::SequenceLength>& records = bundle.getSequenceLengths();
  for (size_t k = 0; k < records.size(); ++k) {
    const zft::SequenceLength& s = records[k];
    int64_t L = 0;
    // The type decides first: a batch record may have no input axes at all.
    if (s.type == seqlen_type::kFromShape) {
      const auto& [t, axes] = *s.inputs.begin();
      const zft::SequenceLengthAxis& a = axes.front();
      status = lengthOf(info.inputSeqlens[t][a.axis], a, L);
      if (status != StatusCode::OK) return info;
      // Example: factor 20 on an axis that includes the cache, with cacheSize 12, gives L = 8.
      if (a.source == axis_kind::kIncludesCache) L -= cache;
    } else if (s.type == seqlen_type::kFixed) {
      L = s.max_sequence_length;
    } else if (s.type == seqlen_type::kProduct) {
      const auto& [t, axes] = *s.inputs.begin();
      const std::vector<int32_t> ids = sequenceIds(bundle.getInputs()[t]);
      L = 1;
      for (const zft::SequenceLengthAxis& x : axes) {
        const int axis = toAxisIndex(x.axis);
        if (axis < 0) {
          SPDLOG_ERROR("SequenceLengths[{}] has an axis outside height, width and channel.", k);
          status = StatusCode::Model_BrokenZFT;
          return info;
        }
        // Example: a height with a fixed record of 8 and a width factor of 3 from the request give
        // L = 24.
        const int32_t id = ids[axis];
        // An axis without a sequence length of its own contributes the request's factor.
        const int64_t term = id >= 0 && records[id].type == seqlen_type::kFixed ? int64_t{records[id].max_sequence_length}
                                                                               : int64_t{info.inputSeqlens[t][axis]};
        if (__builtin_mul_overflow(L, term, &L) || !fitsInt32(L)) {
          status = requestOutOfRange(static_cast<double>(L));
          return info;
        }
      }
    } else {
      SPDLOG_ERROR("SequenceLengths[{}] has type {}, which a cache-size request cannot use.", k, s.type);
      status = StatusCode::Model_BrokenZFT;
      return info;
    }
    if (!fitsInt32(L)) {
      status = requestOutOfRange(static_cast<double>(L));
      return info;
    }

    if (s.type == seqlen_type::kFromShape) {
      for (const auto& [t, axes] : s.inputs) {
        for (const zft::SequenceLengthAxis& b : axes) {
          const int32_t factor = info.inputSeqlens[t][b.axis];
          int64_t Q = 0;
          status = lengthOf(factor, b, Q);
          if (status != StatusCode::OK) return info;
          const bool includesCache = b.source == axis_kind::kIncludesCache;
          // An axis that includes the cache is bounded by max_cache_size; other axes by
          // max_sequence_length.
          const uint32_t limit = includesCache ? s.max_cache_size : s.max_sequence_length;
          if (static_cast<uint32_t>(Q) > limit) {
            SPDLOG_ERROR("Sequence length of inputs[{}] exceeds maximum value ({} > {})", t, Q, limit);
            status = StatusCode::Model_ShapeMismatched;
            return info;
          }
          const int64_t R = includesCache ? cache : 0;
          // Only the request's own part, Q minus the cache when included, must equal L.
          if (Q - R != L) {
            SPDLOG_ERROR("Sequence length of inputs[{}] violates the dependency (({}+{})*{}+{} != {})", t, L, R,
                         b.factor, b.offset, factor);
            status = StatusCode::Model_ShapeMismatched;
            return info;
          }
        }
      }
      for (const auto& [t, axes] : s.outputs) {
        for (const zft::SequenceLengthAxis& b : axes) {
          // An output axis that includes the cache gets L plus the cache size.
          const int64_t length = b.source == axis_kind::kIncludesCache ? L + cache : L;
          status = axisValueOf(length, b.factor, b.offset, info.outputSeqlens[t][b.axis]);
          if (status != StatusCode::OK) return info;
        }
      }
    }
    // The cache size goes in both as the float added to cache values and as the integer for the
    // windowed deduction.
    status = fillRmemValues(bundle, s, L, static_cast<float>(cacheSize), cache, block, info.rmemValues[0]);
    if (status != StatusCode::OK) return info;
  }
  status = validateInferInfoSeqlens(info);
  return info;
}

InferInfo NPUOpDesc::acquireInferInfo(const std::vector<tessar::Tensor>& inputs, bool isCHW,
                                      const std::vector<BatchParam>& batchParams, StatusCode& status) const {
  // Only the shapes are taken from the tensors, then the shape form runs.
  std::vector<std::vector<int64_t>> shapes;
  shapes.reserve(inputs.size());
  for (const tessar::Tensor& input : inputs) shapes.push_back(input.shape);
  return acquireInferInfo(shapes, isCHW, batchParams, status);
}

InferInfo NPUOpDesc::acquireInferInfo(const std::vector<tessar::Tensor>& inputs, bool isCHW, uint32_t cacheSize,
                                      StatusCode& status) const {
  std::vector<std::vector<int64_t>> shapes;
  shapes.reserve(inputs.size());
  for (const tessar::Tensor& input : inputs) shapes.push_back(input.shape);
  return acquireInferInfo(shapes, isCHW, cacheSize, status);
}

}  // namespace vantorel
