/*
 * Sizes every buffer of one side (inputs or outputs) of a bundle before any memory is drawn, and
 * hands out process-wide allocation ids. planBuffers picks the designations and the bundle's
 * records for that side, and planRecords pairs them by index. It then checks the optional
 * per-designation height, width and channel factors and sizes each buffer through
 * computeNpuBufferSize. Any failure leaves the plan list empty, so a caller never acts on a
 * partial plan.
 */
#include "model/io_buffers.h"

#include <atomic>

#include "vcommon/log.h"

namespace vantorel {

namespace {

// Records of this I/O type are planned as entries without memory; their size is still computed.
constexpr uint8_t kIoTypeWithoutMemory = 5;

// Constant-initialised, so a call during static initialisation still sees 1 first.
constinit std::atomic<uint64_t> g_next_allocation_id{1};

template <typename Record>
StatusCode planRecords(const std::vector<Record>& records, const std::vector<Designation>& designations,
                       const std::vector<std::vector<int>>& seqlens_hwc, std::vector<BufferPlan>& plans) {
  // Records are read as records[i] for each designation i, so more records than designations is
  // accepted and the extra records are ignored.
  if (records.size() < designations.size()) {
    SPDLOG_ERROR("Failed to acquire a Buffer - the bundle has {} records for {} designations.", records.size(),
                 designations.size());
    return StatusCode::InternalError;
  }
  // An empty factor list means factors 1, 1, 1 for every buffer; otherwise there must be exactly
  // one factor triple per designation.
  if (!seqlens_hwc.empty() && seqlens_hwc.size() != designations.size()) {
    SPDLOG_ERROR("Failed to acquire a Buffer - seqlens_hwc.size() != {} (actual: {}).", designations.size(),
                 seqlens_hwc.size());
    return StatusCode::Model_ShapeMismatched;
  }
  for (size_t i = 0; i < designations.size(); ++i) {
    // Widened to int64 before they reach the size computation; each stays 1 when no factors are
    // given.
    int64_t fh = 1, fw = 1, fc = 1;
    if (!seqlens_hwc.empty()) {
      const std::vector<int>& factors = seqlens_hwc[i];
      if (factors.size() != 3) {
        SPDLOG_ERROR("Failed to acquire a Buffer - seqlens_hwc[{}].size() != 3 (actual: {}).", i, factors.size());
        return StatusCode::Model_ShapeMismatched;
      }
      fh = factors[0];
      fw = factors[1];
      fc = factors[2];
    }
    BufferPlan plan;
    // A size failure stops the whole plan, whatever plans were already pushed.
    if (computeNpuBufferSize(designations[i], records[i].npu_data_type, fh, fw, fc, plan.size) != StatusCode::OK) {
      SPDLOG_ERROR("Failed to acquire a Buffer - no valid size for buffer {} with factors ({}, {}, {}).", i, fh, fw,
                   fc);
      return StatusCode::Model_ShapeMismatched;
    }
    plan.withoutMemory = records[i].io_type == kIoTypeWithoutMemory;
    plans.push_back(plan);
  }
  return StatusCode::OK;
}

}  // namespace

StatusCode planBuffers(const NPUOpDesc& desc, int count, const std::vector<std::vector<int>>& seqlens_hwc, bool isInput,
                       std::vector<BufferPlan>& plans) {
  // Cleared first so that plans from an earlier call never mix with this one.
  plans.clear();
  // `count` plays no part in sizing; it is only checked here for a negative value.
  if (count < 0) {
    SPDLOG_ERROR("Failed to acquire a Buffer - negative count ({}).", count);
    return StatusCode::InternalError;
  }
  const std::vector<Designation>& designations = isInput ? desc.mInputDesignations : desc.mOutputDesignations;
  if (desc.mBundle == nullptr) {
    SPDLOG_ERROR("Failed to acquire a Buffer - the description has no bundle.");
    return StatusCode::InternalError;
  }
  const StatusCode sc = isInput ? planRecords(desc.mBundle->getInputs(), designations, seqlens_hwc, plans)
                                : planRecords(desc.mBundle->getOutputs(), designations, seqlens_hwc, plans);
  // planRecords may have pushed some plans before it failed; clearing keeps the result
  // all-or-nothing.
  if (sc != StatusCode::OK) plans.clear();
  return sc;
}

// fetch_add returns the value before the increment, so ids run 1, 2, 3 and every call gets a
// distinct one; the relaxed order is enough because only the counter itself is shared.
uint64_t nextAllocationId() { return g_next_allocation_id.fetch_add(1, std::memory_order_relaxed); }

}  // namespace vantorel
