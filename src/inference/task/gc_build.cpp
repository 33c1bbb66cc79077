// One request's bundles as GlobalCore scenarios: every RMEM row of every
// bundle becomes a run of the bundle's INITSTART image with the row's values,
// placed on a GC or one of its local cores by the bundle's core mode, and
// the builder links one scenario per GC.

#include <algorithm>
#include <cstdlib>
#include <new>

#include "accelerator/acc_impl.h"
#include "core/trace.h"
#include "inference/task/gc_run.h"
#include "inference/task/gc_scenario/scenario.h"
#include "model/internal_utils.h"
#include "model/model_impl.h"
#include "model/npu_instructions.h"
#include "vcommon/fs_utils.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// RMEM id types that buildGCRmemMap fills from the request's activation slot instead of from a
// row: kRmemSlotInput and kRmemProgramOffset get the slot's input offset, kRmemOutputOffset its
// output offset.
constexpr uint8_t kRmemSlotInput = 13;
constexpr uint8_t kRmemProgramOffset = 16;
constexpr uint8_t kRmemOutputOffset = 17;

// A row's value at `position`, unsigned; 0 when absent or past the row.
uint32_t keyAt(const std::vector<int32_t>& row, std::optional<size_t> position) {
  if (!position || *position >= row.size()) return 0;
  return static_cast<uint32_t>(row[*position]);
}

// Only the first id of a type is used as a sort key; a later id of the same type plays no part in
// the order.
std::optional<size_t> firstOfType(const std::vector<zft::RmemId>& ids, uint8_t type) {
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i].type == type) return i;
  }
  return std::nullopt;
}

const hwprof::CoreDescription* findCore(const hwprof::HardwareDescription& hardware, CoreId id) {
  const auto& clusters = hardware.getClusters();
  const auto cluster = clusters.find(static_cast<int>(id.cluster));
  if (cluster == clusters.end()) return nullptr;
  const auto core = cluster->second.cores.find(static_cast<int>(id.core));
  return core == cluster->second.cores.end() ? nullptr : &core->second;
}

}  // namespace

// Returns a permutation of row indices, not the rows. Rows are ordered by sequence length, longest
// first, and then by cache size, largest first. The sort is stable, so rows with equal keys keep
// their input order. For example, rows with lengths {4, 9, 4} give the order {1, 0, 2}.
std::vector<uint32_t> orderScenarioEntries(const std::vector<zft::RmemId>& rmemIds,
                                           const std::vector<std::vector<int32_t>>& rows) {
  std::vector<uint32_t> order(rows.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const std::optional<size_t> length = firstOfType(rmemIds, rmem_type::kSequenceLength);
  const std::optional<size_t> cache = firstOfType(rmemIds, rmem_type::kCacheSize);
  // With neither key type among the ids, the identity order {0, 1, ..., n-1} is returned
  // unchanged.
  if (!length && !cache) return order;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const uint32_t la = keyAt(rows[a], length), lb = keyAt(rows[b], length);
    if (la != lb) return la > lb;
    return keyAt(rows[a], cache) > keyAt(rows[b], cache);
  });
  return order;
}

// Yields one GlobalCore per cluster that both has a GlobalCore in the hardware description and
// holds at least one of the model's target cores, in the order getClusters iterates. Empty when
// there is no hardware description.
std::vector<CoreId> ModelImpl::getGlobalCoreTargets() const {
  std::vector<CoreId> cores;
  if (!mHwDesc) return cores;
  for (const auto& [clusterId, cluster] : mHwDesc->getClusters()) {
    if (cluster.cores.count(static_cast<int>(Core::GlobalCore)) == 0) continue;
    const Cluster id = static_cast<Cluster>(clusterId);
    const bool used = std::any_of(mTargetCoreIds.begin(), mTargetCoreIds.end(),
                                  [&](const CoreId& target) { return target.cluster == id; });
    if (used) cores.push_back({id, Core::GlobalCore});
  }
  return cores;
}

// Lists the target cores of each GC's cluster, except the GC itself, and then interleaves those
// lists round-robin. For example, GC0 with locals 1 and 2 and GC1 with local 1 give GC0/1, GC1/1,
// GC0/2. Consecutive rows in Single mode therefore alternate between GCs. A local's index is its
// Core value minus one.
std::vector<GCLocalCore> ModelImpl::collectGCLocalCores(const std::vector<CoreId>& gcCores) const {
  std::vector<std::vector<GCLocalCore>> perGc(gcCores.size());
  for (uint32_t i = 0; i < gcCores.size(); ++i) {
    for (const CoreId& target : mTargetCoreIds) {
      if (target.cluster != gcCores[i].cluster || target.core == Core::GlobalCore) continue;
      perGc[i].push_back({i, static_cast<uint32_t>(target.core) - 1, target});
    }
  }
  std::vector<GCLocalCore> cores;
  // Ends on the first position that no list reaches; with no local cores at all it returns an
  // empty list at once.
  for (size_t position = 0;; ++position) {
    bool any = false;
    for (const std::vector<GCLocalCore>& list : perGc) {
      if (position < list.size()) {
        cores.push_back(list[position]);
        any = true;
      }
    }
    if (!any) return cores;
  }
}

// Clears `rmem`, then maps each RMEM id of the bundle to a 32-bit value. Row types take the value
// at the id's own position in the row, the slot types take activation offsets, and the skipped
// types are left out. Any other type ends the build with Model_InvalidRmemType and a partly filled
// map. When two entries share an id, the later one wins.
StatusCode ModelImpl::buildGCRmemMap(int32_t bundle, const std::vector<int32_t>& row, int32_t slot,
                                     std::map<uint32_t, uint32_t>& rmem) const {
  rmem.clear();
  const std::vector<zft::RmemId>& ids = mZFT.getBundles()[static_cast<size_t>(bundle)].getRmemIds();
  for (size_t m = 0; m < ids.size(); ++m) {
    const uint8_t type = ids[m].type;
    switch (type) {
      case rmem_type::kSequenceLength:
      case rmem_type::kCacheSize:
      case rmem_type::kWindowedCacheSize:
      case rmem_type::kCacheId:
      case rmem_type::kBatchCount:
      case rmem_type::kTotalLength:
      case rmem_type::kSequenceStart:
      case rmem_type::kBatchStart:
        // The row is parallel to the bundle's RMEM ids: entry m of the row belongs to id m. A row
        // shorter than the ids writes 0 for the ids past its end.
        rmem[ids[m].id] = m < row.size() ? static_cast<uint32_t>(row[m]) : 0;
        break;
      // The host moved the request's I/O by its slot's offsets: the programs
      // must look there too.
      case kRmemSlotInput:
      case kRmemProgramOffset:
        rmem[ids[m].id] = static_cast<uint32_t>(mActivationManager.getActivationOffset(bundle, slot, true));
        break;
      case kRmemOutputOffset:
        rmem[ids[m].id] = static_cast<uint32_t>(mActivationManager.getActivationOffset(bundle, slot, false));
        break;
      default:
        // These types add nothing to the map and cause no error.
        if (type == 0 || (type >= 3 && type <= 10) || type == 14) break;
        SPDLOG_ERROR("Failed to write RMEM: Invalid RmemType, 0x{:x}", type);
        return StatusCode::Model_InvalidRmemType;
    }
  }
  return StatusCode::OK;
}

// Picks the bundle's core image whose load address equals the target core's IMEM address, copies
// it into `image`, and patches the RMEM values into its instructions for the accelerator's chip. A
// core missing from the hardware description is looked up at address 0.
StatusCode ModelImpl::buildGCInitstart(int32_t bundle, CoreId core, const std::map<uint32_t, uint32_t>& rmem,
                                       std::vector<uint8_t>& image) const {
  const hwprof::CoreDescription* description = findCore(*mHwDesc, core);
  const uint64_t imem = description != nullptr ? description->getRegionAddress(hwprof::IMEM) : 0;
  const std::vector<CoreImage>& images = mNPUBinBuffers[static_cast<size_t>(bundle)].coreImages;
  const auto found =
      std::find_if(images.begin(), images.end(), [&](const CoreImage& candidate) { return candidate.address == imem; });
  if (found == images.end()) {
    SPDLOG_ERROR("Bundle {} has no INITSTART binary at 0x{:x}, the IMEM of core 0x{:x}.", bundle, imem,
                 coreWord(core));
    // Lists every image the bundle does have, so the log shows which cores and addresses it was
    // built for.
    for (const CoreImage& candidate : images) {
      SPDLOG_ERROR("  the bundle has a binary for core 0x{:x} at 0x{:x}.", coreWord(candidate.core), candidate.address);
    }
    return StatusCode::Model_NoTargetCores;
  }
  image.assign(found->buffer.data, found->buffer.data + found->buffer.size);
  // Any nonzero rc counts as a failure; `image` then still holds the copied but unpatched binary.
  const int rc = patchInstructionValues(image.data(), image.size(), rmem, std::string(mAccelerator->config.chipName));
  if (rc != 0) {
    SPDLOG_ERROR("[{:x}] Failed to update RMEM into initstart (rc={})", coreWord(core), rc);
    return StatusCode::Driver_FailedToWriteMemoryBuffer;
  }
  return StatusCode::OK;
}

// Writes scenario i to "<dir>/gc<i>.bin", so the file numbers follow the GC order of gcCores.
void ModelImpl::dumpGCScenario(const std::vector<gc_scenario::ScenarioBlob>& scenarios) const {
  const char* directory = std::getenv("NQRUNTIME_DEV_DUMP_GC_SCENARIO");
  // Empty means unset: it would write to the root directory.
  if (directory == nullptr || *directory == '\0') return;
  for (size_t i = 0; i < scenarios.size(); ++i) {
    const std::string path = std::string(directory) + "/gc" + std::to_string(i) + ".bin";
    vcommon::writeBinaryFile(path, scenarios[i].bytes.data(), scenarios[i].bytes.size());
  }
}

// Turns each work entry into steps on the builder's per-GC lists, with the entry's rows taken in
// orderScenarioEntries order. Global8 puts one ClusterRun on every GC for each row. Global4 puts
// row k on GC k mod the GC count: three rows on two GCs go to GC0, GC1, GC0. Single puts row k on
// local k mod the local count, within that local's GC.
StatusCode ModelImpl::buildGCScenarios(const std::vector<GCWorkEntry>& work, const std::vector<CoreId>& gcCores,
                                       int32_t slot, std::vector<gc_scenario::ScenarioBlob>& scenarios) const {
  TraceScope span(traceEventRecorder(), TraceCategory{}, "build gc scenario");
  if (!mGCExecutor.has_value() || mGCExecutor->abi == nullptr) {
    SPDLOG_ERROR("The ZFT has no GC executor to run the model with.");
    return StatusCode::Model_NotSupported;
  }
  if (gcCores.empty()) {
    SPDLOG_ERROR("No GlobalCore is available to run the model by the GC executor.");
    return StatusCode::Model_NoTargetCores;
  }
  const std::vector<GCLocalCore> locals = collectGCLocalCores(gcCores);
  if (locals.empty()) {
    SPDLOG_ERROR("No local core is available to run the model by the GC executor.");
    return StatusCode::Model_NoTargetCores;
  }
  // The builder throws on a fault of the ABI or of a step: the request ends
  // with a status instead.
  try {
    // The builder is sized to gcCores, so GC index g addresses gcCores[g]'s list.
    gc_scenario::ScenarioBuilder builder(*mGCExecutor->abi, static_cast<uint32_t>(gcCores.size()));
    // An index past the builder's lists throws, and the catch below turns that into
    // Model_BrokenZFT.
    const auto append = [&](uint32_t gc, gc_scenario::Step step) {
      if (gc >= builder.gc_steps.size()) throw gc_scenario::LinkError("gc index out of range");
      builder.gc_steps[gc].push_back(std::move(step));
    };
    // Reused across rows; buildGCRmemMap clears it before each fill.
    std::map<uint32_t, uint32_t> rmem;
    for (const GCWorkEntry& entry : work) {
      const int32_t b = entry.bundle;
      const CoreMode mode = mBundleConfigs[static_cast<size_t>(b)].coreMode;
      const std::vector<std::vector<int32_t>>& rows = entry.info->rmemValues;
      const std::vector<uint32_t> order =
          orderScenarioEntries(mZFT.getBundles()[static_cast<size_t>(b)].getRmemIds(), rows);
      for (size_t k = 0; k < order.size(); ++k) {
        if (const StatusCode sc = buildGCRmemMap(b, rows[order[k]], slot, rmem); sc != StatusCode::OK) return sc;
        gc_scenario::Step step;
        switch (mode) {
          case CoreMode::Global8:
            // The same step object is appended once per GC; each pass replaces its payload with
            // that GC's own patched image before the copy.
            for (uint32_t g = 0; g < gcCores.size(); ++g) {
              step.type = gc_scenario::StepType::ClusterRun;
              if (const StatusCode sc = buildGCInitstart(b, gcCores[g], rmem, step.payload); sc != StatusCode::OK) {
                return sc;
              }
              append(g, step);
            }
            break;
          case CoreMode::Global4: {
            const uint32_t g = static_cast<uint32_t>(k % gcCores.size());
            step.type = gc_scenario::StepType::RunGlobal;
            if (const StatusCode sc = buildGCInitstart(b, gcCores[g], rmem, step.payload); sc != StatusCode::OK) {
              return sc;
            }
            append(g, std::move(step));
            break;
          }
          case CoreMode::Single: {
            const GCLocalCore& local = locals[k % locals.size()];
            step.type = gc_scenario::StepType::RunLocalOnCore;
            step.core = local.localIndex;
            if (const StatusCode sc = buildGCInitstart(b, local.core, rmem, step.payload); sc != StatusCode::OK) {
              return sc;
            }
            append(local.gcIndex, std::move(step));
            break;
          }
          default:
            SPDLOG_ERROR("Core mode 0x{:x} of bundle {} is not supported by the GC executor.",
                         static_cast<int>(mode), b);
            return StatusCode::NotImplemented;
        }
      }
      // After all rows of a Single bundle, every GC's list gets one Sync step, so the next
      // bundle's steps follow it on each GC.
      if (mode == CoreMode::Single) {
        gc_scenario::Step sync;
        sync.type = gc_scenario::StepType::Sync;
        for (uint32_t g = 0; g < gcCores.size(); ++g) append(g, sync);
      }
    }
    std::vector<gc_scenario::ScenarioBlob> built = builder.BuildScenarios();
    scenarios = std::move(built);
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Failed to build the GC scenarios: out of memory");
    return StatusCode::BadAlloc;
  } catch (const std::exception& error) {
    SPDLOG_ERROR("Failed to build the GC scenarios: {}", error.what());
    return StatusCode::Model_BrokenZFT;
  }
  // Later code pairs scenario i with gcCores[i] for upload and start, so the counts must match.
  if (scenarios.size() != gcCores.size()) {
    SPDLOG_ERROR("The GC executor built {} scenarios, but {} GCs are in use.", scenarios.size(), gcCores.size());
    return StatusCode::InternalError;
  }
  dumpGCScenario(scenarios);
  return StatusCode::OK;
}

}  // namespace vantorel
