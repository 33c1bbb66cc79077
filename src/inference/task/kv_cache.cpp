// KV caches of a launched model: copies of one batch slot between NPU memory
// and byte vectors or files, clearing the fixed-tail caches, and the two edits
// of the cache tail that a bundle's supplementary program makes on the NPU.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "accelerator/acc_impl.h"
#include "core/trace.h"
#include "model/internal_utils.h"
#include "model/model_impl.h"
#include "vcommon/file_set_manifest.h"
#include "vcommon/fs_utils.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

constexpr uint64_t kMaxTailSize = 32;
// The piece of a cache that the directory forms hold in host memory at a time.
constexpr uint64_t kFilePiece = uint64_t{1} << 20;

enum class Located : uint8_t { Found, NoTargetCore, Broken };

// The slot's area: the first placement of the slot whose file core is one of
// the model's target cores. Only that copy is read, written or cleared.
Located locate(const ModelImpl& model, const CacheRecord& record, uint64_t cacheId, uint64_t& address) {
  if (cacheId >= record.batches.size()) return Located::NoTargetCore;
  for (const zft::Placement& placement : record.batches[cacheId].placements) {
    if (!model.isTarget(placement.core_config.core_id)) continue;
    std::map<CoreId, CoreRegisters> registers;
    if (placement.flag == 0) {
      CoreRegisters read;
      const CoreId core = effectiveCoreId(placement);
      if (!model.mHwDesc || readCoreRegisters(core, *model.mHwDesc, read) != StatusCode::OK) return Located::Broken;
      registers[core] = read;
    }
    if (!effectiveAddress(placement, registers, address)) {
      SPDLOG_ERROR("KV-cache {}: the address 0x{:x} of slot {} passes the address space.", record.name,
                   placement.address, cacheId);
      return Located::Broken;
    }
    return Located::Found;
  }
  return Located::NoTargetCore;
}

// Whether `size` bytes of host memory can be had, probed without throwing:
// some allocators end the process instead of throwing when the memory is not
// there. False with one line.
bool allocatable(uint64_t size, const std::string& name) {
  void* probe = size <= std::vector<int8_t>().max_size() ? ::operator new(static_cast<size_t>(size), std::nothrow)
                                                         : nullptr;
  if (probe == nullptr && size != 0) {
    SPDLOG_ERROR("Failed to allocate {} bytes for KV-cache {}", size, name);
    return false;
  }
  ::operator delete(probe);
  return true;
}

// A buffer of `size` zero bytes; false with one line when the memory is not there.
bool allocate(std::vector<int8_t>& buffer, uint64_t size, const std::string& name) {
  if (!allocatable(size, name)) return false;
  try {
    buffer.assign(static_cast<size_t>(size), 0);
    return true;
  } catch (const std::exception&) {
    SPDLOG_ERROR("Failed to allocate {} bytes for KV-cache {}", size, name);
    return false;
  }
}

// Host bytes for one file's round trip, not cleared: the NPU or the file fills
// them. Null with one line when the memory is not there.
std::unique_ptr<uint8_t[]> allocateUncleared(uint64_t size, const std::string& name) {
  uint8_t* bytes = size <= std::numeric_limits<size_t>::max() ? new (std::nothrow) uint8_t[size] : nullptr;
  if (bytes == nullptr) SPDLOG_ERROR("Failed to allocate {} bytes for KV-cache {}", size, name);
  return std::unique_ptr<uint8_t[]>(bytes);
}

// `cacheId` compared unsigned: a negative one never names a slot. False with
// one line naming the operation.
bool slotExists(const CacheRecord& record, int cacheId, const char* operation) {
  if (static_cast<uint64_t>(static_cast<uint32_t>(cacheId)) < record.num_batches) return true;
  SPDLOG_ERROR("Failed to {} cache memory - `cache_id` ({}) exceeds maximum batch size ({})", operation, cacheId,
               record.num_batches);
  return false;
}

// True with one line when the model has no cache.
bool noCaches(const std::vector<CacheRecord>& records) {
  if (!records.empty()) return false;
  SPDLOG_ERROR("Model doesn't have KV-cache");
  return true;
}

std::string cacheFileName(const CacheRecord& record) { return "cache_" + record.layer_hash + ".bin"; }

// Beside the files of a dump into a directory: each file's size and checksum,
// so that a load tells a whole dump from files of two dumps.
constexpr char kManifestName[] = "cache_manifest.txt";

// The names of cache files, whose temporary files a dump removes when their writers died.
bool isCacheFileName(std::string_view name) { return name.starts_with("cache_") && name.ends_with(".bin"); }

std::string joinPath(const std::string& directory, const std::string& fileName) {
  if (!directory.empty() && directory.back() == '/') return directory + fileName;
  return directory + "/" + fileName;
}

// Caches of one layer hash would share one file: the later one would
// overwrite the earlier on a dump and both would load its bytes.
StatusCode refuseSharedFiles(const std::vector<CacheRecord>& records, const char* operation) {
  for (size_t i = 0; i < records.size(); ++i) {
    for (size_t j = i + 1; j < records.size(); ++j) {
      if (records[i].layer_hash != records[j].layer_hash) continue;
      SPDLOG_ERROR("Failed to {} cache memory - caches {} and {} share the file cache_{}.bin; use the list form",
                   operation, i, j, records[i].layer_hash);
      return StatusCode::Model_NotSupported;
    }
  }
  return StatusCode::OK;
}

// The largest maximum cache size among the cached sequence lengths of the bundle.
uint32_t largestCacheSize(const NPUOpDesc& desc) {
  uint32_t largest = 0;
  if (desc.mBundle == nullptr) return largest;
  for (const zft::SequenceLength& record : desc.mBundle->getSequenceLengths()) {
    if (record.cached != 0) largest = std::max(largest, record.max_cache_size);
  }
  return largest;
}

int64_t ceilTo(int64_t value, int64_t step) { return (value + step - 1) / step * step; }
int64_t floorTo(int64_t value, int64_t step) { return value / step * step; }

}  // namespace

StatusCode ModelImpl::findCacheInfo(const std::string& key, bool isLayerHash, const CacheRecord*& record) const {
  record = nullptr;
  if (!isLaunched()) return StatusCode::Model_NotLaunched;
  if (noCaches(mCacheInfos)) return StatusCode::Model_NoCache;
  const char* field = isLayerHash ? "layer_hash" : "name";
  for (const CacheRecord& candidate : mCacheInfos) {
    if ((isLayerHash ? candidate.layer_hash : candidate.name) != key) continue;
    if (record == nullptr) {
      record = &candidate;
    } else {
      SPDLOG_WARN("Found more than one KV-cache whose {} is `{}` - the first one will be used", field, key);
      break;
    }
  }
  if (record != nullptr) return StatusCode::OK;
  SPDLOG_ERROR("Failed to find KV-cache whose {} is `{}`", field, key);
  return StatusCode::Model_CacheNotFound;
}

StatusCode ModelImpl::dumpSingleCacheMemory(std::vector<int8_t>& buffer, const CacheRecord& record, int cacheId) {
  if (buffer.empty()) {
    if (!allocate(buffer, record.size, record.name)) return StatusCode::BadAlloc;
  } else if (buffer.size() != record.size) {
    SPDLOG_ERROR("Failed to dump cache memory - {}: Wrong buffer size (expected: {}, actual: {})", record.name,
                 record.size, buffer.size());
    return StatusCode::Model_BufferSizeMismatched;
  }
  if (!slotExists(record, cacheId, "dump")) return StatusCode::Model_NumCacheMismatched;
  uint64_t address = 0;
  switch (locate(*this, record, static_cast<uint32_t>(cacheId), address)) {
    case Located::Found:
      return mAccelerator->dumpFromNPU(reinterpret_cast<uint8_t*>(buffer.data()), address, 0, record.size);
    case Located::Broken:
      return StatusCode::Model_BrokenZFT;
    case Located::NoTargetCore:
      break;
  }
  SPDLOG_ERROR("Failed to dump cache memory - {}: No target core found", record.name);
  return StatusCode::Model_CacheNotFound;
}

StatusCode ModelImpl::loadSingleCacheMemory(const std::vector<int8_t>& buffer, const CacheRecord& record,
                                            int cacheId) {
  if (buffer.size() != record.size) {
    SPDLOG_ERROR("Failed to load cache memory - {}: Wrong buffer size (expected: {}, actual: {})", record.name,
                 record.size, buffer.size());
    return StatusCode::Model_BufferSizeMismatched;
  }
  if (!slotExists(record, cacheId, "load")) return StatusCode::Model_NumCacheMismatched;
  uint64_t address = 0;
  switch (locate(*this, record, static_cast<uint32_t>(cacheId), address)) {
    case Located::Found:
      return mAccelerator->loadToNPU(reinterpret_cast<const uint8_t*>(buffer.data()), address, 0, record.size);
    case Located::Broken:
      return StatusCode::Model_BrokenZFT;
    case Located::NoTargetCore:
      break;
  }
  SPDLOG_ERROR("Failed to load cache memory - {}: No target core found", record.name);
  return StatusCode::Model_CacheNotFound;
}

StatusCode ModelImpl::dumpCacheMemoryByName(std::vector<int8_t>& buffer, const std::string& name, int cacheId) {
  const GatePass pass = passRequestGate();
  if (!pass) return StatusCode::Model_NotLaunched;
  TraceScope span(traceEventRecorder(), TraceCategory{}, "dump cache memory");
  const CacheRecord* record = nullptr;
  const StatusCode status = findCacheInfo(name, false, record);
  return status != StatusCode::OK ? status : dumpSingleCacheMemory(buffer, *record, cacheId);
}

std::vector<int8_t> ModelImpl::dumpCacheMemoryByName(const std::string& name, StatusCode& status, int cacheId) {
  std::vector<int8_t> buffer;
  status = dumpCacheMemoryByName(buffer, name, cacheId);
  return buffer;
}

StatusCode ModelImpl::dumpCacheMemoryByLayerHash(std::vector<int8_t>& buffer, const std::string& layerHash,
                                                 int cacheId) {
  const GatePass pass = passRequestGate();
  if (!pass) return StatusCode::Model_NotLaunched;
  TraceScope span(traceEventRecorder(), TraceCategory{}, "dump cache memory");
  const CacheRecord* record = nullptr;
  const StatusCode status = findCacheInfo(layerHash, true, record);
  return status != StatusCode::OK ? status : dumpSingleCacheMemory(buffer, *record, cacheId);
}

std::vector<int8_t> ModelImpl::dumpCacheMemoryByLayerHash(const std::string& layerHash, StatusCode& status,
                                                          int cacheId) {
  std::vector<int8_t> buffer;
  status = dumpCacheMemoryByLayerHash(buffer, layerHash, cacheId);
  return buffer;
}

StatusCode ModelImpl::loadCacheMemoryByName(const std::vector<int8_t>& buffer, const std::string& name, int cacheId) {
  const GatePass pass = passRequestGate();
  if (!pass) return StatusCode::Model_NotLaunched;
  TraceScope span(traceEventRecorder(), TraceCategory{}, "load cache memory");
  const CacheRecord* record = nullptr;
  const StatusCode status = findCacheInfo(name, false, record);
  return status != StatusCode::OK ? status : loadSingleCacheMemory(buffer, *record, cacheId);
}

StatusCode ModelImpl::loadCacheMemoryByLayerHash(const std::vector<int8_t>& buffer, const std::string& layerHash,
                                                 int cacheId) {
  const GatePass pass = passRequestGate();
  if (!pass) return StatusCode::Model_NotLaunched;
  TraceScope span(traceEventRecorder(), TraceCategory{}, "load cache memory");
  const CacheRecord* record = nullptr;
  const StatusCode status = findCacheInfo(layerHash, true, record);
  return status != StatusCode::OK ? status : loadSingleCacheMemory(buffer, *record, cacheId);
}

StatusCode ModelImpl::dumpCacheMemory(std::vector<std::vector<int8_t>>& buffers, int cacheId) {
  const GatePass pass = passRequestGate();
  if (!pass) return StatusCode::Model_NotLaunched;
  TraceScope span(traceEventRecorder(), TraceCategory{}, "dump cache memory");
  if (noCaches(mCacheInfos)) return StatusCode::Model_NoCache;
  if (buffers.empty()) {
    // Made aside: memory that runs out part of the way leaves the caller's list empty.
    std::vector<std::vector<int8_t>> made(mCacheInfos.size());
    for (size_t i = 0; i < mCacheInfos.size(); ++i) {
      if (!allocate(made[i], mCacheInfos[i].size, mCacheInfos[i].name)) return StatusCode::BadAlloc;
    }
    buffers.swap(made);
  } else if (buffers.size() != mCacheInfos.size()) {
    SPDLOG_ERROR("Failed to dump cache memory - The number of cache is mismatched (expected: {}, actual: {})",
                 mCacheInfos.size(), buffers.size());
    return StatusCode::Model_NumCacheMismatched;
  }
  for (size_t i = 0; i < mCacheInfos.size(); ++i) {
    const CacheRecord& record = mCacheInfos[i];
    if (buffers[i].size() != record.size) {
      SPDLOG_ERROR("Failed to dump cache memory - {}(Index: {}): Wrong buffer size (expected: {}, actual: {})",
                   record.name, i, record.size, buffers[i].size());
      return StatusCode::Model_BufferSizeMismatched;
    }
    if (!slotExists(record, cacheId, "dump")) return StatusCode::Model_NumCacheMismatched;
    uint64_t address = 0;
    const Located located = locate(*this, record, static_cast<uint32_t>(cacheId), address);
    if (located == Located::Broken) return StatusCode::Model_BrokenZFT;
    if (located == Located::NoTargetCore) continue;
    const StatusCode status =
        mAccelerator->dumpFromNPU(reinterpret_cast<uint8_t*>(buffers[i].data()), address, 0, record.size);
    if (status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

std::vector<std::vector<int8_t>> ModelImpl::dumpCacheMemory(int cacheId, StatusCode& status) {
  std::vector<std::vector<int8_t>> buffers;
  status = dumpCacheMemory(buffers, cacheId);
  return buffers;
}

StatusCode ModelImpl::loadCacheMemory(const std::vector<std::vector<int8_t>>& buffers, int cacheId) {
  const GatePass pass = passRequestGate();
  if (!pass) return StatusCode::Model_NotLaunched;
  TraceScope span(traceEventRecorder(), TraceCategory{}, "load cache memory");
  if (noCaches(mCacheInfos)) return StatusCode::Model_NoCache;
  if (buffers.size() != mCacheInfos.size()) {
    SPDLOG_ERROR("Failed to load cache memory - The number of cache is mismatched (expected: {}, actual: {})",
                 mCacheInfos.size(), buffers.size());
    return StatusCode::Model_NumCacheMismatched;
  }
  for (size_t i = 0; i < mCacheInfos.size(); ++i) {
    const CacheRecord& record = mCacheInfos[i];
    if (buffers[i].size() != record.size) {
      SPDLOG_ERROR("Failed to load cache memory - {}(Index: {}): Wrong buffer size (expected: {}, actual: {})",
                   record.name, i, record.size, buffers[i].size());
      return StatusCode::Model_BufferSizeMismatched;
    }
    if (!slotExists(record, cacheId, "load")) return StatusCode::Model_NumCacheMismatched;
    uint64_t address = 0;
    const Located located = locate(*this, record, static_cast<uint32_t>(cacheId), address);
    if (located == Located::Broken) return StatusCode::Model_BrokenZFT;
    if (located == Located::NoTargetCore) continue;
    const StatusCode status =
        mAccelerator->loadToNPU(reinterpret_cast<const uint8_t*>(buffers[i].data()), address, 0, record.size);
    if (status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

StatusCode ModelImpl::dumpCacheMemory(const std::string& directory, int cacheId) {
  const GatePass pass = passRequestGate();
  if (!pass) return StatusCode::Model_NotLaunched;
  // Memory that runs out on the way fails the dump; nothing of it leaves as an exception.
  const auto dump = [&]() -> StatusCode {
    if (noCaches(mCacheInfos)) return StatusCode::Model_NoCache;
    if (const StatusCode shared = refuseSharedFiles(mCacheInfos, "dump"); shared != StatusCode::OK) return shared;
    const std::filesystem::path path(directory);
    // An existing directory is taken as it is; a file of that name is no directory.
    if (!std::filesystem::create_directory(path) && !std::filesystem::is_directory(path)) {
      throw std::filesystem::filesystem_error("create_directory", path, std::make_error_code(std::errc::file_exists));
    }
    // Through one piece of host memory: a cache of any size costs no more.
    const std::unique_ptr<uint8_t[]> piece = allocateUncleared(kFilePiece, "files");
    if (piece == nullptr) return StatusCode::BadAlloc;
    // The files of one dump replace those of an earlier one together, once all
    // are on the disk, after the manifest that lists them: a dump that fails
    // anywhere leaves the earlier set whole, and one killed while it puts the
    // files in place leaves files that the manifest refuses, never a set that
    // mixes two dumps and loads as if it were one.
    vcommon::DirectoryFileSet files;
    const auto failed = [&] {
      return files.ranOutOfMemory() ? StatusCode::BadAlloc : StatusCode::Model_FailedToOpenCacheFile;
    };
    if (!files.begin(directory, kManifestName, isCacheFileName)) return failed();
    for (const CacheRecord& record : mCacheInfos) {
      if (!slotExists(record, cacheId, "dump")) return StatusCode::Model_NumCacheMismatched;
      uint64_t address = 0;
      const Located located = locate(*this, record, static_cast<uint32_t>(cacheId), address);
      if (located == Located::Broken) return StatusCode::Model_BrokenZFT;
      // A size no host memory holds is refused as the list forms refuse it,
      // before a file of that size is begun.
      if (!allocatable(record.size, record.name)) return StatusCode::BadAlloc;
      vcommon::BinaryFileWriter* file = files.open(cacheFileName(record));
      if (file == nullptr) return failed();
      // A slot on no target core is written as zeros.
      if (located != Located::Found) std::memset(piece.get(), 0, kFilePiece);
      for (uint64_t done = 0; done < record.size; done += kFilePiece) {
        const uint64_t n = std::min(record.size - done, kFilePiece);
        if (located == Located::Found) {
          const StatusCode status = mAccelerator->dumpFromNPU(piece.get(), address + done, 0, n);
          if (status != StatusCode::OK) return status;
        }
        if (!file->write(piece.get(), n)) return StatusCode::Model_FailedToOpenCacheFile;
      }
      // On the disk now, so that a full disk fails the dump before any name changes.
      if (!file->flush()) return StatusCode::Model_FailedToOpenCacheFile;
    }
    return files.commit() ? StatusCode::OK : failed();
  };
  try {
    TraceScope span(traceEventRecorder(), TraceCategory{}, "dump cache memory");
    return dump();
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Failed to dump cache memory - {}: Cannot allocate memory", directory);
    return StatusCode::BadAlloc;
  }
}

StatusCode ModelImpl::loadCacheMemory(const std::string& directory, int cacheId) {
  const GatePass pass = passRequestGate();
  if (!pass) return StatusCode::Model_NotLaunched;
  // Memory that runs out on the way fails the load; nothing of it leaves as an exception.
  const auto load = [&]() -> StatusCode {
    if (noCaches(mCacheInfos)) return StatusCode::Model_NoCache;
    if (const StatusCode shared = refuseSharedFiles(mCacheInfos, "load"); shared != StatusCode::OK) return shared;
    // Not followed: a link is not taken for the directory it names.
    if (std::filesystem::symlink_status(std::filesystem::path(directory)).type() !=
        std::filesystem::file_type::directory) {
      SPDLOG_ERROR("{} is not directory.", directory);
      return StatusCode::Model_FailedToFindDirectory;
    }
    const std::unique_ptr<uint8_t[]> piece = allocateUncleared(kFilePiece, "files");
    if (piece == nullptr) return StatusCode::BadAlloc;
    // A directory without a manifest holds files of a dump before manifests
    // were written, or put there by hand: they load unchecked, as they did.
    vcommon::FileSetManifest manifest;
    std::string reason;
    if (manifest.read(joinPath(directory, kManifestName), reason) == vcommon::FileSetManifest::State::Unusable) {
      if (reason.empty()) {
        SPDLOG_ERROR("Failed to load cache memory - {}: {} cannot be read: Cannot allocate memory", directory,
                     kManifestName);
        return StatusCode::BadAlloc;
      }
      SPDLOG_ERROR("Failed to load cache memory - {}: {}", directory, reason);
      return StatusCode::Model_FailedToOpenCacheFile;
    }
    for (const CacheRecord& record : mCacheInfos) {
      const std::string name = cacheFileName(record);
      // A file the manifest does not list is of another dump, as above.
      const vcommon::ManifestEntry* listed = manifest.find(name);
      const auto mismatched = [&] {
        SPDLOG_ERROR(
            "Failed to load cache memory - {}: {} is not the file that {} lists; the directory holds no "
            "whole dump",
            directory, name, kManifestName);
        return StatusCode::Model_FailedToOpenCacheFile;
      };
      vcommon::BinaryFileReader file;
      if (!file.open(joinPath(directory, name))) return StatusCode::Model_FailedToOpenCacheFile;
      // Judged before anything of the file's size is allocated.
      if (file.length() != record.size) {
        SPDLOG_ERROR("Failed to load cache memory - {}: Wrong buffer size (expected: {}, actual: {})", record.name,
                     record.size, file.length());
        return StatusCode::Model_BufferSizeMismatched;
      }
      if (listed != nullptr && listed->size != file.length()) return mismatched();
      if (!slotExists(record, cacheId, "load")) return StatusCode::Model_NumCacheMismatched;
      uint64_t address = 0;
      const Located located = locate(*this, record, static_cast<uint32_t>(cacheId), address);
      if (located == Located::Broken) return StatusCode::Model_BrokenZFT;
      if (located == Located::NoTargetCore) continue;
      for (uint64_t done = 0; done < record.size; done += kFilePiece) {
        const uint64_t n = std::min(record.size - done, kFilePiece);
        if (!file.read(piece.get(), n)) return StatusCode::Model_FailedToOpenCacheFile;
        const StatusCode status = mAccelerator->loadToNPU(piece.get(), address + done, 0, n);
        if (status != StatusCode::OK) return status;
      }
      // Known only once the file is read: the slot then holds its bytes.
      if (listed != nullptr && listed->checksum != file.checksum()) return mismatched();
    }
    return StatusCode::OK;
  };
  try {
    TraceScope span(traceEventRecorder(), TraceCategory{}, "load cache memory");
    return load();
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Failed to load cache memory - {}: Cannot allocate memory", directory);
    return StatusCode::BadAlloc;
  }
}

StatusCode ModelImpl::resetFixedTailCacheMemory(int cacheId) {
  const GatePass pass = passRequestGate();
  if (!pass) return StatusCode::Model_NotLaunched;
  TraceScope span(traceEventRecorder(), TraceCategory{}, "reset fixed tail cache memory");
  if (std::none_of(mCacheInfos.begin(), mCacheInfos.end(),
                   [](const CacheRecord& r) { return r.cache_type == CacheType::FixedTailCache; })) {
    SPDLOG_ERROR("Model doesn't have KV-cache whose type is `CacheType::FixedTailCache`");
    return StatusCode::Model_NoCache;
  }
  for (const CacheRecord& record : mCacheInfos) {
    if (record.cache_type != CacheType::FixedTailCache) continue;
    if (!slotExists(record, cacheId, "reset")) return StatusCode::Model_NumCacheMismatched;
    uint64_t address = 0;
    const Located located = locate(*this, record, static_cast<uint32_t>(cacheId), address);
    if (located == Located::Broken) return StatusCode::Model_BrokenZFT;
    if (located == Located::NoTargetCore) {
      SPDLOG_ERROR("Failed to reset cache memory - {}: No target core found", record.name);
      return StatusCode::Model_CacheNotFound;
    }
    const StatusCode status = mAccelerator->resetNPUMemory(address, 0, record.size);
    if (status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

int ModelImpl::filterCacheTail(int cacheSize, int tailSize, const std::vector<bool>& mask, StatusCode& status) {
  const GatePass pass = passRequestGate();
  if (!pass) {
    status = StatusCode::Model_NotLaunched;
    return cacheSize;
  }
  TraceScope span(traceEventRecorder(), TraceCategory{}, "filter cache tail");
  const auto fail = [&](StatusCode code) {
    status = code;
    return cacheSize;
  };
  if (mNPUOpDescs.size() != 1) {
    SPDLOG_ERROR("`filterCacheTail` is not available for a a model with CPU-offload.");
    return fail(StatusCode::Model_InvalidSupplementary);
  }
  if (cacheSize < 0 || tailSize < 0) {
    SPDLOG_ERROR("Failed to filter cache tail - negative arguments (`cache_size`: {}, `tail_size`: {})", cacheSize,
                 tailSize);
    return fail(StatusCode::Model_InvalidSupplementary);
  }
  const uint32_t limit = largestCacheSize(mNPUOpDescs.front());
  if (static_cast<uint32_t>(cacheSize) > limit) {
    SPDLOG_ERROR("Failed to filter cache tail - `cache_size` ({}) exceeds `max_cache_size` ({}).", cacheSize, limit);
    return fail(StatusCode::Model_CacheOverflow);
  }
  if (static_cast<uint64_t>(tailSize) > kMaxTailSize || cacheSize < tailSize) {
    SPDLOG_ERROR("Failed to filter cache tail - `tail_size` ({}) is larger than 32 or `cache_size` ({}).", tailSize,
                 cacheSize);
    return fail(StatusCode::Model_InvalidSupplementary);
  }
  if (mask.size() != static_cast<size_t>(tailSize)) {
    SPDLOG_ERROR("Failed to filter cache tail - `tail_size` ({}) and `mask.size()` ({}) are mismatched.", tailSize,
                 mask.size());
    return fail(StatusCode::Model_InvalidSupplementary);
  }
  uint32_t word = 0;
  int kept = 0;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (!mask[i]) continue;
    word |= uint32_t{1} << i;
    ++kept;
  }
  const std::vector<uint32_t> words = {static_cast<uint32_t>(tailSize), static_cast<uint32_t>(cacheSize - tailSize),
                                       word, 0, 0, 0, 0, 0};
  status = rearrangeCacheMemory(0, words);
  return status == StatusCode::OK ? cacheSize - tailSize + kept : cacheSize;
}

int ModelImpl::moveCacheTail(int numHead, int numTail, int cacheSize, StatusCode& status) {
  const GatePass pass = passRequestGate();
  if (!pass) {
    status = StatusCode::Model_NotLaunched;
    return cacheSize;
  }
  TraceScope span(traceEventRecorder(), TraceCategory{}, "move cache tail");
  const auto fail = [&](StatusCode code) {
    status = code;
    return cacheSize;
  };
  if (mNPUOpDescs.size() != 1) {
    SPDLOG_ERROR("`moveCacheTail` is not available for a a model with CPU-offload.");
    return fail(StatusCode::Model_InvalidSupplementary);
  }
  if (numHead < 0 || numTail < 0 || cacheSize < 0) {
    SPDLOG_ERROR("Failed to move cache tail - negative arguments (`num_head`: {}, `num_tail`: {}, `cache_size`: {})",
                 numHead, numTail, cacheSize);
    return fail(StatusCode::Model_InvalidSupplementary);
  }
  const uint32_t limit = largestCacheSize(mNPUOpDescs.front());
  if (static_cast<uint32_t>(cacheSize) > limit) {
    SPDLOG_ERROR("Failed to move cache tail - `cache_size` ({}) exceeds maxinum cache size ({})", cacheSize, limit);
    return fail(StatusCode::Model_CacheOverflow);
  }
  // 64 bits: the sum and the roundings pass 2^31 near the top of the range.
  const int64_t head = numHead, tail = numTail, size = cacheSize;
  if (head + tail > size) {
    SPDLOG_ERROR("Failed to move cache tail - `num_head` + `num_tail` > `cache_size` ({} + {} > {})", numHead,
                 numTail, cacheSize);
    return fail(StatusCode::Model_InvalidSupplementary);
  }
  if (head + tail == size) {
    status = StatusCode::OK;
    return cacheSize;
  }
  const NPUOpDesc& desc = mNPUOpDescs.front();
  const int64_t granule =
      desc.mInputDesignations.empty() ? desc.mInputChannelBlock : desc.mInputDesignations.front().channelBlock;
  if (granule <= 0) {
    SPDLOG_ERROR("Failed to move cache tail - the cache granule of bundle 0 is {}.", granule);
    return fail(StatusCode::Model_InvalidSupplementary);
  }
  const int64_t dst = ceilTo(head, granule);
  const int64_t src = floorTo(size - tail, granule);
  const int64_t end = ceilTo(size, granule);
  if (dst > src) {
    SPDLOG_ERROR("Failed to move cache tail - `r_move_dst` ({}) > `r_move_src` ({}).", dst, src);
    return fail(StatusCode::Model_InvalidSupplementary);
  }
  if (dst == src) {
    status = StatusCode::OK;
    return cacheSize;
  }
  // Every word lies in [0, end], and end < 2^32.
  const std::vector<uint32_t> words = {0,
                                       0,
                                       0,
                                       static_cast<uint32_t>(src),
                                       static_cast<uint32_t>(dst),
                                       static_cast<uint32_t>(end - src),
                                       static_cast<uint32_t>(dst + end - src),
                                       static_cast<uint32_t>(src - dst)};
  status = rearrangeCacheMemory(0, words);
  return status == StatusCode::OK ? static_cast<int>(size - (src - dst)) : cacheSize;
}

StatusCode ModelImpl::rearrangeCacheMemory(int bundleIndex, const std::vector<uint32_t>& words) {
  const size_t bundle = static_cast<size_t>(bundleIndex);
  if (bundle < mSectionBuffers.size()) {
    const std::vector<SupplementaryProgram>& programs = mSectionBuffers[bundle].supplementaryPrograms;
    for (size_t p = 0; p < programs.size(); ++p) {
      if (programs[p].kind == 0) return runSupplementaryInfer(bundleIndex, static_cast<int>(p), words);
    }
  }
  SPDLOG_ERROR("Failed to rearrange cache memory - bundle_{} doesn't support cache rearrangement", bundleIndex);
  return StatusCode::Model_InvalidSupplementary;
}

}  // namespace vantorel
