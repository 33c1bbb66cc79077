#pragma once

// The object behind every Model: one model file opened for one ModelConfig,
// with everything the later life of the model needs. create() either returns
// a complete object or none.

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/memory_pool.h"
#include "hwprof/hardware_description.h"
#include "model/activation_manager.h"
#include "model/cache_record.h"
#include "model/model_checks.h"
#include "model/model_desc.h"
#include "model/npu_instructions.h"
#include "model/npu_op_desc.h"
#include "model/request_gate.h"
#include "nqruntime/future.h"
#include "nqruntime/model.h"
#include "nqruntime/model_config.h"
#include "nqruntime/ndarray.h"
#include "nqruntime/pinned_memory.h"
#include "nqruntime/status_code.h"
#include "nqruntime/types.h"
#include "platform/process_fork.h"
#include "zft/zft.h"

namespace gc_scenario {
struct Abi;
struct ScenarioBlob;
}  // namespace gc_scenario

namespace vantorel {

class AcceleratorImpl;
class AsyncPipeline;
class NPUDataImpl;
class NPUTaskQueue;
struct NPUTask;
struct TrackedBuffer;

class ModelImpl;

// How data that ran on a model reach it again when they go: the data hold it
// shared and the model's destructor cuts it under its mutex, so a datum that
// leaves the model at that moment is done before the model goes, and one
// leaving later finds no model.
struct ModelLink {
  std::mutex mutex;
  ModelImpl* model = nullptr;
};

// The relocation data of one program image: which words of the image encode
// each relocation address, and the blocks those addresses lie in.
struct RelocationTableBlock {
  std::string name;
  uint64_t start = 0;
  uint64_t size = 0;
  uint32_t type = 0;

  friend bool operator==(const RelocationTableBlock&, const RelocationTableBlock&) = default;
};
struct RelocationTable {
  std::map<uint64_t, WordIndexSets> addresses;
  std::map<uint64_t, RelocationTableBlock> blocks;

  friend bool operator==(const RelocationTable&, const RelocationTable&) = default;
};
// One bundle's tables by image address.
using BundleRelocationTables = std::map<uint64_t, RelocationTable>;

// One host image of a bundle for one target core, placed at `address`.
struct CoreImage {
  Buffer buffer;
  CoreId core;
  uint64_t address = 0;
};

// The NPU program images of one bundle, read from the model file at launch.
struct NPUBinBufferSet {
  // 1: neither IMEM INIT nor IMEM INITSTART sections (types 0 to 3 are used);
  // 2: IMEM INIT (type 4); 3: IMEM INITSTART (type 5).
  uint8_t kind = 1;
  // Every pool buffer of the bundle's images, in reading order.
  std::vector<Buffer> buffers;
  // One per placement on a target core. The placements of a payload that is
  // not relocated share one buffer; a relocated image has a buffer of its own.
  std::vector<CoreImage> coreImages;
  // RMEM command words were appended to the images.
  bool commandsAppended = false;
};

// A program assembled from a bundle's sections of type 7.
struct SupplementaryProgram {
  uint8_t kind = 0;
  std::vector<Buffer> buffers;
  std::vector<CoreImage> coreImages;
  // The RMEM slot of each argument word of a supplementary run.
  std::vector<uint8_t> argumentSlots;
};

// The other section payloads of one bundle (types 0, 4, 5 and 7), one buffer per record.
struct SectionBufferSet {
  std::vector<SupplementaryProgram> supplementaryPrograms;
  std::vector<Buffer> buffers;
  std::vector<CoreImage> coreImages;
};

// What a pinned-memory or NPU-resident run prepared for the device addresses
// of its data: pool buffers and model memory, freed together.
struct RelocationSet {
  uint64_t id = 0;
  std::vector<uint64_t> dataAddresses;
  std::map<uint64_t, Buffer> hostBuffers;
  std::vector<uint64_t> modelMemory;
};

// The relocatable model's images for runs on pinned memory, for one core of one bundle.
struct PinnedInferencePrep {
  // Relocated images by placement address: IMEM INITSTART (type 5) and type 16.
  std::map<uint64_t, std::vector<uint8_t>> initStartImages;
  std::map<uint64_t, std::vector<uint8_t>> sectionImages;
  // Per type-16 placement address, the block addresses inside that section.
  std::map<uint64_t, std::vector<uint64_t>> sectionBlocks;
  // Per input, then per output: the block addresses that hold it.
  std::vector<std::vector<uint64_t>> ioBlocks;
  // Filled by the pinned-memory runs; released at dispose.
  std::vector<RelocationSet> relocationSets;
};

// Words of the GC executor's RMEM named by its ABI's "rmem" section: the
// start record goes to word `scenario_dram_info` of a GlobalCore's RMEM.
struct GcRmemLayout {
  uint32_t scenario_dram_info = 0;
  uint32_t imem_dram_info = 0;
  uint32_t mode = 0;
};

// The GC executor of a model launched with GlobalCore scheduling.
struct GCExecutorState {
  uint64_t deviceAddress = 0;
  Buffer hostBuffer;
  uint64_t executorSize = 0;
  std::shared_ptr<const gc_scenario::Abi> abi;
  GcRmemLayout rmemLayout;
};

// One NPU bundle of a request run by the GC executor, in execution order.
struct GCWorkEntry {
  const InferInfo* info = nullptr;
  int32_t bundle = 0;
};

// A local core a GC runs bundles on: the GC's position in the GC core list
// and the core's index within its cluster (0 to 3).
struct GCLocalCore {
  uint32_t gcIndex = 0;
  uint32_t localIndex = 0;
  CoreId core;
};

// A forked child's copy is inherited(): it is never used or destroyed there.
class ModelImpl : public platform::ProcessBound {
 public:
  // The model, or null with the status of the first refusal (its cause logged).
  // The JSON library's errors while a description document is decoded leave
  // as its exceptions; the half-built model is destroyed either way.
  static std::unique_ptr<ModelImpl> create(const std::string& path, ModelConfig config, StatusCode& status);

  ModelImpl(const std::string& path, const ModelConfig& config);
  ~ModelImpl();
  ModelImpl(const ModelImpl&) = delete;
  ModelImpl& operator=(const ModelImpl&) = delete;

  // Binds the model to `accelerator`: placement, program images, section
  // payloads and pinned preparations. A failure leaves the model as it was
  // before, with nothing of it on the accelerator.
  StatusCode launch(AcceleratorImpl& accelerator);
  // Detaches the NPUData objects that used the model; a launched model also
  // leaves its accelerator and gives back everything launch made.
  StatusCode dispose();
  bool isLaunched() const { return mLaunched.load(std::memory_order_acquire); }
  // Held by every request and buffer call for its whole run: dispose waits
  // for the calls holding one before it frees the launch state.
  GatePass passRequestGate() const { return GatePass(mRequestGate, mLaunched); }

  // Launch steps.
  StatusCode initializeNPUBinBuffers();
  StatusCode initPinnedInferBundlePrepManager();
  StatusCode loadSectionBinaries();
  StatusCode initializeGCExecutorManager();

  // Move the model to the memory the accelerator gave it: a relocatable
  // model block by block ({old block start: new start}), any other model as
  // one region ({old window start: new start}).
  bool relocateModel(const std::map<uint64_t, uint64_t>& blockMapping);
  bool relocateOldModel(const std::map<uint64_t, uint64_t>& blockMapping);

  // Give back what launch and the pinned-memory runs drew.
  void releaseNPUBinBuffers();
  void releaseSectionBuffers();
  void releaseRelocationSets();
  // Only the relocation sets built for that device address.
  void releaseRelocationSetsFor(uint64_t deviceAddress);

  // One synchronous request on a variant whose only layer is bundle
  // `bundleIndex`: `outputs` are allocated by the caller, `layout` is a
  // MemoryFormat value, `layer` is the running variant's NPU layer, whose
  // tensor names the error lines give. On the quendal-ra and quendal-rb
  // devices bundles of kinds 0, 3 and 4 run on the device's mapped memory instead.
  StatusCode runNPUOnlyVariant(const std::vector<tessar::Tensor>& inputs, const std::vector<tessar::Tensor>& outputs,
                               int32_t bundleIndex, uint8_t layout, InferInfo& inferInfo, int32_t lastBundleIndex,
                               uint64_t requestId, const OpDesc& layer);
  StatusCode runNPUOnlyVariantMapped(const std::vector<tessar::Tensor>& inputs,
                                     const std::vector<tessar::Tensor>& outputs, int32_t bundleIndex,
                                     InferInfo& inferInfo, int32_t lastBundleIndex, uint64_t requestId);
  // One request on a variant with host layers, its layers in order: the
  // model outputs as float32 tensors, empty with the status of the first
  // layer that fails. Ends the request's activation-slot share on every exit.
  std::vector<tessar::Tensor> runModel(const std::vector<tessar::Tensor>& inputs, uint32_t cacheSize,
                                       const std::vector<BatchParam>& batchParams, int variantIndex,
                                       uint64_t requestId, StatusCode& status);
  // GlobalCore scheduling (inference/task/gc_build.cpp, gc_run.cpp): the
  // request's bundles become one linked scenario per GlobalCore, which the
  // GC executors run while the request holds every core of the device. The
  // scenarios of activation slot `slot`; the builder's exceptions leave.
  std::vector<tessar::Tensor> runModelByGC(const std::vector<tessar::Tensor>& inputs,
                                           const std::vector<BatchParam>& batchParams, int variantIndex,
                                           StatusCode& status);
  std::vector<CoreId> getGlobalCoreTargets() const;
  StatusCode buildGCScenarios(const std::vector<GCWorkEntry>& work, const std::vector<CoreId>& gcCores, int32_t slot,
                              std::vector<gc_scenario::ScenarioBlob>& scenarios) const;
  std::vector<GCLocalCore> collectGCLocalCores(const std::vector<CoreId>& gcCores) const;
  StatusCode buildGCRmemMap(int32_t bundle, const std::vector<int32_t>& row, int32_t slot,
                            std::map<uint32_t, uint32_t>& rmem) const;
  StatusCode buildGCInitstart(int32_t bundle, CoreId core, const std::map<uint32_t, uint32_t>& rmem,
                              std::vector<uint8_t>& image) const;
  void dumpGCScenario(const std::vector<gc_scenario::ScenarioBlob>& scenarios) const;
  StatusCode runGCScenarios(const std::vector<gc_scenario::ScenarioBlob>& scenarios,
                            const std::vector<CoreId>& gcCores);
  StatusCode startAndWaitGCExecutor(const std::vector<CoreId>& gcCores, const std::vector<uint64_t>& addresses);

  // Cuts the request into tasks and queues them; one future per task queued,
  // in push order. Model_NotLaunched when the queue refuses a task.
  StatusCode submitNPUTasks(const std::vector<std::vector<TrackedBuffer>>& inputBuffers,
                            const std::vector<std::vector<TrackedBuffer>>& outputBuffers, int32_t bundleIndex,
                            const InferInfo& inferInfo, int32_t lastBundleIndex, uint64_t requestId,
                            std::vector<std::future<bool>>& futures);
  // The bundle's own target cores when launch set them, else the model's.
  std::vector<CoreId> getBundleTargetCores(int32_t bundleIndex) const;

  // The distinct core modes of the bundle configurations, ascending.
  std::vector<CoreMode> getDistinctCoreModes() const;

  // Per bundle, the target cores that serve it (launch calls it).
  StatusCode buildBundleTargetCoreIds();
  // Automatic core allocation replaces the target cores; refused for manual allocation.
  bool setTargetCoreIds(const std::vector<CoreId>& coreIds);
  bool isTarget(CoreId coreId) const;

  // Expands a relocatable model over its target cores and activation slots.
  bool expandModel();

  // Lay the caller's arrays (height-width-channel order) into the NPU-layout
  // buffers of the variant's first NPU bundle, [input][request]; `seqlens` is
  // empty or three factors per input. The bundle must take the element type.
  StatusCode repositionInputs(int variant, const std::vector<float*>& inputs,
                              const std::vector<std::vector<Buffer>>& input_bufss,
                              const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionInputs(int variant, const std::vector<uint8_t*>& inputs,
                              const std::vector<std::vector<Buffer>>& input_bufss,
                              const std::vector<std::vector<int>>& seqlens) const;
  // Read the buffers of the variant's last NPU bundle back as floats. The
  // vector form sizes the list to the variant's outputs and each vector to
  // every request of its output.
  StatusCode repositionOutputs(int variant, const std::vector<std::vector<Buffer>>& output_bufss,
                               const std::vector<float*>& outputs, const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionOutputs(int variant, const std::vector<std::vector<Buffer>>& output_bufss,
                               std::vector<std::vector<float>>& outputs,
                               const std::vector<std::vector<int>>& seqlens) const;

  // OK, or Model_InvalidVariantIdx with one error line for an index outside the variants.
  StatusCode checkVariantIndex(int variantIndex) const;
  // A handle of one variant, or null with the status of checkVariantIndex.
  std::unique_ptr<ModelVariantHandle> getModelVariantHandle(int variantIndex, StatusCode& status) const;
  // The scales of the inputs of the variant's first NPU bundle and of the
  // outputs of its last; empty (one error line) for an index outside the variants.
  std::vector<Scale> getInputScale(int variantIndex) const;
  std::vector<Scale> getOutputScale(int variantIndex) const;
  // One entry per KV cache, in the model's order; also before launch.
  std::vector<CacheInfo> getCacheInfos() const;

  // KV caches of a launched model: one batch slot (`cacheId`) of every cache,
  // or of the one found by name or layer hash, copied between NPU memory and
  // byte vectors or files "cache_<layer hash>.bin" of a directory; the
  // fixed-tail caches cleared; the tail of the cache filtered or moved on the
  // NPU. Each call holds the request gate (Model_NotLaunched, no line, when
  // refused); a directory that cannot be made leaves as the file system's
  // exception. Defined in inference/task/kv_cache.cpp.
  StatusCode findCacheInfo(const std::string& key, bool isLayerHash, const CacheRecord*& record) const;
  StatusCode dumpCacheMemory(std::vector<std::vector<int8_t>>& buffers, int cacheId);
  std::vector<std::vector<int8_t>> dumpCacheMemory(int cacheId, StatusCode& status);
  StatusCode dumpCacheMemory(const std::string& directory, int cacheId);
  StatusCode dumpCacheMemoryByName(std::vector<int8_t>& buffer, const std::string& name, int cacheId);
  std::vector<int8_t> dumpCacheMemoryByName(const std::string& name, StatusCode& status, int cacheId);
  StatusCode dumpCacheMemoryByLayerHash(std::vector<int8_t>& buffer, const std::string& layerHash, int cacheId);
  std::vector<int8_t> dumpCacheMemoryByLayerHash(const std::string& layerHash, StatusCode& status, int cacheId);
  StatusCode dumpSingleCacheMemory(std::vector<int8_t>& buffer, const CacheRecord& record, int cacheId);
  StatusCode loadCacheMemory(const std::vector<std::vector<int8_t>>& buffers, int cacheId);
  StatusCode loadCacheMemory(const std::string& directory, int cacheId);
  StatusCode loadCacheMemoryByName(const std::vector<int8_t>& buffer, const std::string& name, int cacheId);
  StatusCode loadCacheMemoryByLayerHash(const std::vector<int8_t>& buffer, const std::string& layerHash, int cacheId);
  StatusCode loadSingleCacheMemory(const std::vector<int8_t>& buffer, const CacheRecord& record, int cacheId);
  StatusCode resetFixedTailCacheMemory(int cacheId);
  // The new cache size, or `cacheSize` unchanged with the failure in `status`.
  int filterCacheTail(int cacheSize, int tailSize, const std::vector<bool>& mask, StatusCode& status);
  int moveCacheTail(int numHead, int numTail, int cacheSize, StatusCode& status);
  // Runs the bundle's first supplementary program of kind 0 with eight argument words.
  StatusCode rearrangeCacheMemory(int bundleIndex, const std::vector<uint32_t>& words);
  // Runs supplementary program `supplementaryIndex` of bundle `npuOpIndex`
  // once through the task queue, one argument word per RMEM type it lists,
  // and waits for it (inference/task/supplementary_run.cpp).
  StatusCode runSupplementaryInfer(int npuOpIndex, int supplementaryIndex, const std::vector<uint32_t>& rmemArgs);

  // The shapes of raw-pointer requests that give none: variant 0's input
  // shapes as [batch, height, width, channel], or [batch, channel, height,
  // width] for CHW. A model shape of fewer than three entries gives
  // Model_ShapeMismatched (one error line).
  StatusCode inputShapesFromModel(int64_t batch, MemoryFormat format,
                                  std::vector<std::vector<int64_t>>& shapes) const;

  // The first variant that accepts the request's shapes (one per input), or
  // -1 with Model_ShapeMismatched and one error line: no shapes, a dimension
  // outside [0, 2^31 - 1], batches that differ, or no variant that fits.
  int32_t checkInputShapesAndfindMatchingVariantIndex(const std::vector<std::vector<int64_t>>& shapes,
                                                      MemoryFormat format, StatusCode& status) const;
  // The same over the arrays' shapes (T = int8_t, uint8_t, float). An array
  // without data, or whose count differs from its shape's, is refused first.
  template <typename T>
  int32_t findVariantForNDArrays(const std::vector<NDArray<T>>& inputs, MemoryFormat format,
                                 StatusCode& status) const;
  // The same over the pinned buffers' shapes (T = uint8_t, float).
  template <typename T>
  int32_t findVariantForPinnedMemory(const std::vector<PinnedMemory<T>>& inputs, MemoryFormat format,
                                     StatusCode& status) const;

  // Synchronous requests on host tensors, raw pointers with one shape each or
  // arrays, in the caller's layout. Each call takes one infer id first, also
  // when it is refused; output containers are sized, or reused when they
  // already have the request's shapes. The BatchParam list of the float forms
  // concerns CPU-offload variants only.
  StatusCode infer(const std::vector<int8_t*>& inputs, const std::vector<std::vector<int64_t>>& shapes,
                   std::vector<std::vector<int8_t>>& outputs, MemoryFormat format, uint32_t cacheSize);
  StatusCode infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs,
                   MemoryFormat format, uint32_t cacheSize);
  StatusCode infer(const std::vector<int8_t*>& inputs, const std::vector<std::vector<int64_t>>& shapes,
                   std::vector<std::vector<float>>& outputs, MemoryFormat format, uint32_t cacheSize);
  StatusCode infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<float>>& outputs,
                   MemoryFormat format, uint32_t cacheSize);
  StatusCode infer(const std::vector<uint8_t*>& inputs, const std::vector<std::vector<int64_t>>& shapes,
                   std::vector<std::vector<float>>& outputs, MemoryFormat format, uint32_t cacheSize);
  StatusCode infer(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs,
                   MemoryFormat format, uint32_t cacheSize);
  StatusCode infer(const std::vector<float*>& inputs, const std::vector<std::vector<int64_t>>& shapes,
                   std::vector<std::vector<float>>& outputs, MemoryFormat format, uint32_t cacheSize,
                   const std::vector<BatchParam>& batchParams);
  StatusCode infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                   MemoryFormat format, uint32_t cacheSize, const std::vector<BatchParam>& batchParams);

  // One asynchronous request on a model created with the pipeline enabled:
  // In = int8_t, uint8_t or float inputs, Out = int8_t (int8 inputs only) or
  // float outputs. A valid future once the request is queued; an invalid one
  // with the refusal in `status`. The inputs' memory must stay as it is until
  // the future has delivered or given up.
  template <typename Out, typename In>
  Future<Out> inferAsync(const std::vector<NDArray<In>>& inputs, MemoryFormat format, StatusCode& status);

  // Requests on NPU-layout buffers, [input][request] and [output][request].
  // Every list is checked against the bundle before a task is queued, and the
  // call returns only once every queued task has ended, so the caller's
  // buffers are free again whatever the status. Empty `inputShapes` take
  // variant 0 with its own input shapes.
  StatusCode inferBuffer(const std::vector<std::vector<Buffer>>& inputs, std::vector<std::vector<Buffer>>& outputs,
                         const std::vector<std::vector<int64_t>>& inputShapes, uint32_t cacheSize);
  // Variant 0 once on what device memory holds; `outputs` (one per output, or
  // none) receive its outputs.
  StatusCode inferBufferNoInput(std::vector<Buffer>& outputs);
  // As inferBuffer, with the outputs dequantised into the caller's float
  // containers; the batch is the number of buffers of input 0.
  StatusCode inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs, std::vector<NDArray<float>>& outputs,
                                const std::vector<std::vector<int64_t>>& inputShapes, uint32_t cacheSize);
  StatusCode inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs,
                                std::vector<std::vector<float>>& outputs,
                                const std::vector<std::vector<int64_t>>& inputShapes, uint32_t cacheSize);
  // One run of the variant's NPU part without inputs or outputs.
  StatusCode inferSpeedrun(int variantIndex);
  // One task of the variant's first NPU bundle, nothing uploaded; an index
  // outside the variants gives Model_InvalidVariantIdx.
  StatusCode runNPUModelTest(int variantIndex, std::vector<Buffer>& outputs);

  // NPU-layout buffers from the model's pool for the inputs of the variant's
  // first NPU bundle (zero-filled) or the outputs of its last (not cleared):
  // one per input/output, or `count` each, [input][request]. Empty on any
  // failure (logged where it happens), also before launch.
  std::vector<Buffer> acquireInputBuffer(int variantIndex, const std::vector<std::vector<int>>& seqlens) const;
  std::vector<std::vector<Buffer>> acquireInputBuffers(int variantIndex, int count,
                                                       const std::vector<std::vector<int>>& seqlens) const;
  std::vector<Buffer> acquireOutputBuffer(int variantIndex, const std::vector<std::vector<int>>& seqlens) const;
  std::vector<std::vector<Buffer>> acquireOutputBuffers(int variantIndex, int count,
                                                        const std::vector<std::vector<int>>& seqlens) const;
  // Give buffers back to the pool and empty the caller's list; Model_NotLaunched
  // (the list untouched) when the model is not launched.
  StatusCode releaseBuffer(std::vector<Buffer>& buffers) const;
  StatusCode releaseBuffers(std::vector<std::vector<Buffer>>& buffers) const;

  // Data for input (output) `index` of the variant's first (last) NPU bundle
  // in `shape`, in host memory, or on the model's accelerator with `upload`.
  // Empty with the status of the first refusal (logged where it has a line).
  NPUData acquireNPUData(int variantIndex, const std::vector<int64_t>& shape, bool isInput, int index, bool upload,
                         DataType type, StatusCode& status) const;
  NPUData acquireInputNPUData(int variantIndex, const std::vector<int64_t>& shape, int index, bool upload,
                              DataType type, StatusCode& status) const;
  NPUData acquireOutputNPUData(int variantIndex, const std::vector<int64_t>& shape, int index, bool upload,
                               DataType type, StatusCode& status) const;
  // Requests on NPUData, all in host memory or all on the model's
  // accelerator; the first form makes the outputs (none on failure).
  std::vector<NPUData> inferNPUData(const std::vector<NPUData>& inputs, uint32_t cacheSize, bool chw,
                                    StatusCode& status);
  StatusCode inferNPUData(std::vector<NPUData>& inputs, std::vector<NPUData>& outputs, uint32_t cacheSize, bool chw);
  // One run of the bundle on I/O already in device memory (NPUData or
  // pinned buffers), with its request's first RMEM row and a fresh group.
  NPUTask deviceIoTask(int32_t bundle, uint64_t requestId, const InferInfo& info) const;
  // The model's registry of the data it ran on in device memory.
  void registerNPUData(const std::shared_ptr<NPUDataImpl>& data);
  void unregisterNPUData(NPUDataImpl* data);
  // Requests on pinned buffers (T = uint8_t, float) of quendal-ra and
  // quendal-rb: the device reads and writes them in place. An empty output
  // list gets one new buffer per output; the second form returns them.
  template <typename T>
  StatusCode inferPinnedMemory(const std::vector<PinnedMemory<T>>& inputs, std::vector<PinnedMemory<float>>& outputs,
                               uint32_t cacheSize);
  template <typename T>
  std::vector<PinnedMemory<float>> inferPinnedMemory(const std::vector<PinnedMemory<T>>& inputs, uint32_t cacheSize,
                                                     StatusCode& status);

  std::atomic<uint64_t> mNextInferId{0};
  // Launch and dispose, one at a time: two threads launching (or one
  // launching while another disposes) would both build or tear down the
  // launch state.
  std::mutex mLifecycleMutex;
  std::mutex mMutex;
  // The device-resident data this model ran on: weak, so that dispose reaches
  // only data that still lives.
  std::map<NPUDataImpl*, std::weak_ptr<NPUDataImpl>> mNPUDataRegistry;
  std::mutex mNPUDataMutex;
  const std::shared_ptr<ModelLink> mLink = std::make_shared<ModelLink>();
  uint32_t mModelId = 0;
  std::string mModelPath;
  zft::ZFT mZFT;
  std::optional<hwprof::HardwareDescription> mHwDesc;
  ModelConfig mConfig;
  std::vector<BundleConfig> mBundleConfigs;
  std::vector<CoreId> mTargetCoreIds;
  std::vector<std::vector<CoreId>> mBundleTargetCoreIds;
  NPUTaskQueue* mTaskQueue = nullptr;
  std::vector<ModelDesc> mModelDescs;
  std::vector<NPUOpDesc> mNPUOpDescs;
  std::vector<std::vector<BufferInfo>> mInputBufferInfos;
  std::vector<std::vector<BufferInfo>> mOutputBufferInfos;
  std::vector<NPUBinBufferSet> mNPUBinBuffers;
  std::vector<SectionBufferSet> mSectionBuffers;
  bool mRelocatable = false;
  // Per bundle: the tables of the DDR images, of the local images, and the
  // activation tables derived from the first at launch.
  std::vector<BundleRelocationTables> mRelocAddressMaps;
  std::vector<BundleRelocationTables> mRelocBlockMaps;
  std::vector<BundleRelocationTables> mRelocDerivedMaps;
  std::vector<std::map<CoreId, PinnedInferencePrep>> mPinnedPrepMaps;
  AcceleratorImpl* mAccelerator = nullptr;
  // Guards itself: the const buffer acquisitions and releases draw from it.
  mutable MemoryPool<AcceleratorImpl> mMemoryPool;
  // Read by request threads while dispose clears it.
  std::atomic<bool> mLaunched{false};
  mutable RequestGate mRequestGate;
  ActivationManager mActivationManager;
  std::vector<CacheRecord> mCacheInfos;
  std::unique_ptr<AsyncPipeline> mAsyncPipeline;
  std::vector<DataType> mInputDataTypes;
  std::vector<DataType> mOutputDataTypes;
  int32_t mOldModelRegionOffset = 0;
  std::vector<bool> mBundleAllInputsType5;
  std::vector<bool> mBundleAllOutputsType5;
  // Per bundle, set at launch: an input lies in a target core's on-chip
  // memory. Such inputs go up only while their core is held (any model on the
  // core may write there) and never through a device's mapped DDR.
  std::vector<bool> mBundleInputsOnChip;
  bool mSupportBatchLLM = false;
  uint8_t mUseGCScheduling = 0;
  std::optional<GCExecutorState> mGCExecutor;

 private:
  // Dispose's releases after the accelerator's dispose, shared with the
  // roll-back of a failed launch.
  void releaseLaunchState();
  void releaseRelocationSet(RelocationSet& set);

  // The steps of create after the file is loaded, on this object.
  StatusCode build();
  StatusCode resolveBundles();
  StatusCode describeVariants();
};

}  // namespace vantorel
