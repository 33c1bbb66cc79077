#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nqruntime/accelerator.h"
#include "nqruntime/export.h"
#include "nqruntime/future.h"
#include "nqruntime/model_config.h"
#include "nqruntime/ndarray.h"
#include "nqruntime/npu_data.h"
#include "nqruntime/pinned_memory.h"
#include "nqruntime/status_code.h"
#include "nqruntime/types.h"

namespace vantorel {

class ModelImpl;
struct ModelAccess;

// One variant of a model, chosen by index: the questions a model answers for
// its first variant, answered for this one, and the same buffer and
// device-data work. A handle refers to its model without owning it: it stays
// valid across moves of the Model, not after the Model is destroyed or
// assigned over, and nothing detects such a use. The model makes handles
// after checking the index.
class NQ_API ModelVariantHandle {
 public:
  ModelVariantHandle(const ModelVariantHandle&) = delete;
  ModelVariantHandle& operator=(const ModelVariantHandle&) = delete;
  ~ModelVariantHandle();

  int getVariantIdx() const;
  const std::vector<std::vector<int64_t>>& getModelInputShape() const;
  const std::vector<std::vector<int64_t>>& getModelOutputShape() const;
  // Of the variant's first NPU bundle's inputs and its last NPU bundle's outputs.
  const std::vector<BufferInfo>& getInputBufferInfo() const;
  const std::vector<BufferInfo>& getOutputBufferInfo() const;
  DataType getModelInputDataType() const;
  DataType getModelOutputDataType() const;
  std::vector<Scale> getInputScale() const;
  std::vector<Scale> getOutputScale() const;

  // The buffer, repositioning and device-data members of Model, for this
  // variant: buffers of its first NPU bundle's inputs and its last NPU
  // bundle's outputs. Buffers go back to the model's one pool, through any
  // handle or the Model alike.
  std::vector<Buffer> acquireInputBuffer(const std::vector<std::vector<int>>& seqlens) const;
  std::vector<std::vector<Buffer>> acquireInputBuffers(int count, const std::vector<std::vector<int>>& seqlens) const;
  std::vector<Buffer> acquireOutputBuffer(const std::vector<std::vector<int>>& seqlens) const;
  std::vector<std::vector<Buffer>> acquireOutputBuffers(int count, const std::vector<std::vector<int>>& seqlens) const;
  NPUData acquireInputNPUData(const std::vector<int64_t>& shape, int idx, bool upload, DataType dtype,
                              StatusCode& sc) const;
  NPUData acquireOutputNPUData(const std::vector<int64_t>& shape, int idx, bool upload, DataType dtype,
                               StatusCode& sc) const;
  StatusCode releaseBuffer(std::vector<Buffer>& buffers) const;
  StatusCode releaseBuffers(std::vector<std::vector<Buffer>>& buffers) const;
  // The arrays' sizes are not checked: each holds what the variant's input
  // (or output) needs, for every request of its buffer list.
  StatusCode repositionInputs(const std::vector<uint8_t*>& inputs, std::vector<Buffer>& input_bufs,
                              const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionInputs(const std::vector<uint8_t*>& inputs, std::vector<std::vector<Buffer>>& input_bufss,
                              const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionInputs(const std::vector<float*>& inputs, std::vector<Buffer>& input_bufs,
                              const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionInputs(const std::vector<float*>& inputs, std::vector<std::vector<Buffer>>& input_bufss,
                              const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionOutputs(const std::vector<Buffer>& output_bufs, std::vector<float*>& outputs,
                               const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionOutputs(const std::vector<Buffer>& output_bufs, std::vector<std::vector<float>>& outputs,
                               const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionOutputs(const std::vector<std::vector<Buffer>>& output_bufss, std::vector<float*>& outputs,
                               const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionOutputs(const std::vector<std::vector<Buffer>>& output_bufss,
                               std::vector<std::vector<float>>& outputs,
                               const std::vector<std::vector<int>>& seqlens) const;

 private:
  friend class ModelImpl;
  ModelVariantHandle(int variant_idx, const ModelImpl& model);

  int variant_idx_;
  const ModelImpl& model_;
};

// One compiled model, created from a model file and run on an Accelerator.
// Questions about inputs and outputs are answered for the model's first
// variant; a ModelVariantHandle asks them of another. A Model that was moved
// from holds nothing: every member then fails with Model_NotAlive (or an empty
// result) and one error line.
class NQ_API Model {
 public:
  // Null on failure, with the cause in `sc`.
  static std::unique_ptr<Model> create(const std::string& path, StatusCode& sc);
  static std::unique_ptr<Model> create(const std::string& path, const ModelConfig& config, StatusCode& sc);

  Model(Model&& other) noexcept;
  Model& operator=(Model&& other) noexcept;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  // Disposes a launched model first.
  ~Model();

  // The model must not outlive `acc`.
  StatusCode launch(Accelerator& acc);
  // OK also for a model that is not launched; a disposed model can be launched again.
  StatusCode dispose();

  CoreMode getCoreMode() const;
  // The device kinds that can run the model file.
  std::vector<std::string> getDeviceNames() const;
  // Numbers models in the order the process created them, from 1.
  unsigned int getIdentifier() const;
  std::string getModelPath() const;
  int getNumModelVariants() const;
  // References into the model, valid while it lives (also across moves).
  const std::vector<std::vector<int64_t>>& getModelInputShape() const;
  const std::vector<std::vector<int64_t>>& getModelOutputShape() const;
  const std::vector<BufferInfo>& getInputBufferInfo() const;
  const std::vector<BufferInfo>& getOutputBufferInfo() const;
  DataType getModelInputDataType() const;
  DataType getModelOutputDataType() const;
  std::vector<Scale> getInputScale() const;
  std::vector<Scale> getOutputScale() const;
  std::vector<CoreId> getTargetCores() const;
  bool isTarget(CoreId core) const;
  std::vector<CacheInfo> getCacheInfos() const;
  // Null with Model_InvalidVariantIdx for an index outside the variants.
  std::unique_ptr<ModelVariantHandle> getModelVariantHandle(int idx, StatusCode& sc) const;

  // Device-layout host buffers from the model's pool, for a launched model:
  // one per input (or output), or [input][request] for `count` requests.
  // `seqlens` is empty or three factors (height, width, channel) per input (or
  // output). Input buffers are zero-filled. Empty on failure.
  std::vector<Buffer> acquireInputBuffer(const std::vector<std::vector<int>>& seqlens) const;
  std::vector<std::vector<Buffer>> acquireInputBuffers(int count, const std::vector<std::vector<int>>& seqlens) const;
  std::vector<Buffer> acquireOutputBuffer(const std::vector<std::vector<int>>& seqlens) const;
  std::vector<std::vector<Buffer>> acquireOutputBuffers(int count, const std::vector<std::vector<int>>& seqlens) const;
  // Give buffers back to the pool before dispose; the list is emptied.
  StatusCode releaseBuffer(std::vector<Buffer>& buffers) const;
  StatusCode releaseBuffers(std::vector<std::vector<Buffer>>& buffers) const;

  // Lay height-width-channel arrays into device-layout buffers (one per input,
  // or [input][request]) and read output buffers back as floats.
  StatusCode repositionInputs(const std::vector<uint8_t*>& inputs, std::vector<Buffer>& input_bufs,
                              const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionInputs(const std::vector<uint8_t*>& inputs, std::vector<std::vector<Buffer>>& input_bufss,
                              const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionInputs(const std::vector<float*>& inputs, std::vector<Buffer>& input_bufs,
                              const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionInputs(const std::vector<float*>& inputs, std::vector<std::vector<Buffer>>& input_bufss,
                              const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionOutputs(const std::vector<Buffer>& output_bufs, std::vector<float*>& outputs,
                               const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionOutputs(const std::vector<Buffer>& output_bufs, std::vector<std::vector<float>>& outputs,
                               const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionOutputs(const std::vector<std::vector<Buffer>>& output_bufss, std::vector<float*>& outputs,
                               const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionOutputs(const std::vector<std::vector<Buffer>>& output_bufss,
                               std::vector<std::vector<float>>& outputs,
                               const std::vector<std::vector<int>>& seqlens) const;

  // Data for input (output) `idx` in `shape`: in host memory, or with
  // `upload` on the accelerator the model is launched on. Without `dtype` the
  // model's input (output) data type. Empty on failure, with the cause in `sc`.
  NPUData acquireInputNPUData(const std::vector<int64_t>& shape, int idx, bool upload, StatusCode& sc);
  NPUData acquireInputNPUData(const std::vector<int64_t>& shape, int idx, bool upload, DataType dtype, StatusCode& sc);
  NPUData acquireOutputNPUData(const std::vector<int64_t>& shape, int idx, bool upload, StatusCode& sc);
  NPUData acquireOutputNPUData(const std::vector<int64_t>& shape, int idx, bool upload, DataType dtype, StatusCode& sc);

  // Synchronous inference. The names with CHW take channel-height-width
  // inputs (and give outputs so), the others height-width-channel. int8 in
  // gives int8 out, uint8 and float give float; the ToFloat names dequantise
  // int8 to float. The model must be launched (else Model_NotLaunched). The
  // batch-parameter list is used by float requests only.

  // Host arrays, results returned; `sc` tells whether they may be used.
  std::vector<NDArray<int8_t>> infer(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);
  std::vector<NDArray<float>> infer(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc);
  std::vector<NDArray<float>> infer(const std::vector<NDArray<float>>& inputs, StatusCode& sc);
  std::vector<NDArray<int8_t>> inferCHW(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);
  std::vector<NDArray<float>> inferCHW(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc);
  std::vector<NDArray<float>> inferCHW(const std::vector<NDArray<float>>& inputs, StatusCode& sc);
  std::vector<NDArray<int8_t>> infer(const std::vector<NDArray<int8_t>>& inputs,
                                     const std::vector<BatchParam>& batch_params, StatusCode& sc);
  std::vector<NDArray<float>> infer(const std::vector<NDArray<uint8_t>>& inputs,
                                    const std::vector<BatchParam>& batch_params, StatusCode& sc);
  std::vector<NDArray<float>> infer(const std::vector<NDArray<float>>& inputs,
                                    const std::vector<BatchParam>& batch_params, StatusCode& sc);
  std::vector<NDArray<int8_t>> infer(const std::vector<NDArray<int8_t>>& inputs, unsigned int cache_size,
                                     StatusCode& sc);
  std::vector<NDArray<float>> infer(const std::vector<NDArray<uint8_t>>& inputs, unsigned int cache_size,
                                    StatusCode& sc);
  std::vector<NDArray<float>> infer(const std::vector<NDArray<float>>& inputs, unsigned int cache_size, StatusCode& sc);
  std::vector<NDArray<int8_t>> inferCHW(const std::vector<NDArray<int8_t>>& inputs, unsigned int cache_size,
                                        StatusCode& sc);
  std::vector<NDArray<float>> inferCHW(const std::vector<NDArray<uint8_t>>& inputs, unsigned int cache_size,
                                       StatusCode& sc);
  std::vector<NDArray<float>> inferCHW(const std::vector<NDArray<float>>& inputs, unsigned int cache_size,
                                       StatusCode& sc);
  std::vector<NDArray<float>> inferToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);
  std::vector<NDArray<float>> inferCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);
  std::vector<NDArray<float>> inferToFloat(const std::vector<NDArray<int8_t>>& inputs, unsigned int cache_size,
                                           StatusCode& sc);
  std::vector<NDArray<float>> inferCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, unsigned int cache_size,
                                              StatusCode& sc);

  // Host arrays into the caller's arrays: a right-shaped output array keeps
  // its memory, any other is replaced.
  StatusCode infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs);
  StatusCode infer(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs);
  StatusCode infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs);
  StatusCode inferCHW(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs);
  StatusCode inferCHW(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs);
  StatusCode inferCHW(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs);
  StatusCode infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs,
                   const std::vector<BatchParam>& batch_params);
  StatusCode infer(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs,
                   const std::vector<BatchParam>& batch_params);
  StatusCode infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                   const std::vector<BatchParam>& batch_params);
  StatusCode infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs,
                   unsigned int cache_size);
  StatusCode infer(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs,
                   unsigned int cache_size);
  StatusCode infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                   unsigned int cache_size);
  StatusCode inferCHW(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs,
                      unsigned int cache_size);
  StatusCode inferCHW(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs,
                      unsigned int cache_size);
  StatusCode inferCHW(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                      unsigned int cache_size);

  // Raw pointers, results returned. Without `input_shapes` every input has the
  // model's shape with a leading 1 (or `batch`).
  std::vector<std::vector<int8_t>> infer(const std::vector<int8_t*>& inputs, StatusCode& sc);
  std::vector<std::vector<float>> infer(const std::vector<uint8_t*>& inputs, StatusCode& sc);
  std::vector<std::vector<float>> infer(const std::vector<float*>& inputs, StatusCode& sc);
  std::vector<std::vector<int8_t>> inferCHW(const std::vector<int8_t*>& inputs, StatusCode& sc);
  std::vector<std::vector<float>> inferCHW(const std::vector<uint8_t*>& inputs, StatusCode& sc);
  std::vector<std::vector<float>> inferCHW(const std::vector<float*>& inputs, StatusCode& sc);
  std::vector<std::vector<float>> inferToFloat(const std::vector<int8_t*>& inputs, StatusCode& sc);
  std::vector<std::vector<float>> inferCHWToFloat(const std::vector<int8_t*>& inputs, StatusCode& sc);
  std::vector<std::vector<float>> infer(const std::vector<float*>& inputs, int batch, StatusCode& sc);
  std::vector<std::vector<int8_t>> infer(const std::vector<int8_t*>& inputs,
                                         const std::vector<std::vector<int64_t>>& input_shapes, StatusCode& sc);
  std::vector<std::vector<float>> infer(const std::vector<uint8_t*>& inputs,
                                        const std::vector<std::vector<int64_t>>& input_shapes, StatusCode& sc);
  std::vector<std::vector<float>> infer(const std::vector<float*>& inputs,
                                        const std::vector<std::vector<int64_t>>& input_shapes, StatusCode& sc);
  std::vector<std::vector<int8_t>> inferCHW(const std::vector<int8_t*>& inputs,
                                            const std::vector<std::vector<int64_t>>& input_shapes, StatusCode& sc);
  std::vector<std::vector<float>> inferCHW(const std::vector<uint8_t*>& inputs,
                                           const std::vector<std::vector<int64_t>>& input_shapes, StatusCode& sc);
  std::vector<std::vector<float>> inferCHW(const std::vector<float*>& inputs,
                                           const std::vector<std::vector<int64_t>>& input_shapes, StatusCode& sc);
  std::vector<std::vector<float>> inferToFloat(const std::vector<int8_t*>& inputs,
                                               const std::vector<std::vector<int64_t>>& input_shapes, StatusCode& sc);
  std::vector<std::vector<float>> inferCHWToFloat(const std::vector<int8_t*>& inputs,
                                                  const std::vector<std::vector<int64_t>>& input_shapes,
                                                  StatusCode& sc);
  std::vector<std::vector<int8_t>> infer(const std::vector<int8_t*>& inputs,
                                         const std::vector<std::vector<int64_t>>& input_shapes,
                                         const std::vector<BatchParam>& batch_params, StatusCode& sc);
  std::vector<std::vector<float>> infer(const std::vector<uint8_t*>& inputs,
                                        const std::vector<std::vector<int64_t>>& input_shapes,
                                        const std::vector<BatchParam>& batch_params, StatusCode& sc);
  std::vector<std::vector<float>> infer(const std::vector<float*>& inputs,
                                        const std::vector<std::vector<int64_t>>& input_shapes,
                                        const std::vector<BatchParam>& batch_params, StatusCode& sc);
  std::vector<std::vector<int8_t>> infer(const std::vector<int8_t*>& inputs,
                                         const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size,
                                         StatusCode& sc);
  std::vector<std::vector<float>> infer(const std::vector<uint8_t*>& inputs,
                                        const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size,
                                        StatusCode& sc);
  std::vector<std::vector<float>> infer(const std::vector<float*>& inputs,
                                        const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size,
                                        StatusCode& sc);
  std::vector<std::vector<int8_t>> inferCHW(const std::vector<int8_t*>& inputs,
                                            const std::vector<std::vector<int64_t>>& input_shapes,
                                            unsigned int cache_size, StatusCode& sc);
  std::vector<std::vector<float>> inferCHW(const std::vector<uint8_t*>& inputs,
                                           const std::vector<std::vector<int64_t>>& input_shapes,
                                           unsigned int cache_size, StatusCode& sc);
  std::vector<std::vector<float>> inferCHW(const std::vector<float*>& inputs,
                                           const std::vector<std::vector<int64_t>>& input_shapes,
                                           unsigned int cache_size, StatusCode& sc);
  std::vector<std::vector<float>> inferToFloat(const std::vector<int8_t*>& inputs,
                                               const std::vector<std::vector<int64_t>>& input_shapes,
                                               unsigned int cache_size, StatusCode& sc);
  std::vector<std::vector<float>> inferCHWToFloat(const std::vector<int8_t*>& inputs,
                                                  const std::vector<std::vector<int64_t>>& input_shapes,
                                                  unsigned int cache_size, StatusCode& sc);

  // Raw pointers into the caller's vectors.
  StatusCode infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs);
  StatusCode infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs);
  StatusCode infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs);
  StatusCode inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs);
  StatusCode inferCHW(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs);
  StatusCode inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs);
  StatusCode infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs, int batch);
  StatusCode infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                   const std::vector<std::vector<int64_t>>& input_shapes);
  StatusCode infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                   const std::vector<std::vector<int64_t>>& input_shapes);
  StatusCode infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                   const std::vector<std::vector<int64_t>>& input_shapes);
  StatusCode inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                      const std::vector<std::vector<int64_t>>& input_shapes);
  StatusCode inferCHW(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                      const std::vector<std::vector<int64_t>>& input_shapes);
  StatusCode inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                      const std::vector<std::vector<int64_t>>& input_shapes);
  StatusCode infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                   const std::vector<std::vector<int64_t>>& input_shapes, const std::vector<BatchParam>& batch_params);
  StatusCode infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                   const std::vector<std::vector<int64_t>>& input_shapes, const std::vector<BatchParam>& batch_params);
  StatusCode infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                   const std::vector<std::vector<int64_t>>& input_shapes, const std::vector<BatchParam>& batch_params);
  StatusCode infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                   const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size);
  StatusCode infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                   const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size);
  StatusCode infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                   const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size);
  StatusCode inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                      const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size);
  StatusCode inferCHW(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                      const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size);
  StatusCode inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                      const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size);

  // Asynchronous inference on a launched model created with the asynchronous
  // pipeline enabled: returns a valid future once the request is queued
  // (blocking while the pipeline is full), else an invalid one with the
  // cause in `sc`. One item per request. The inputs' memory must stay valid
  // and unchanged until the future has delivered (or gave up).
  Future<int8_t> inferAsync(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);
  Future<float> inferAsync(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc);
  Future<float> inferAsync(const std::vector<NDArray<float>>& inputs, StatusCode& sc);
  Future<int8_t> inferAsyncCHW(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);
  Future<float> inferAsyncCHW(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc);
  Future<float> inferAsyncCHW(const std::vector<NDArray<float>>& inputs, StatusCode& sc);
  Future<float> inferAsyncToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);
  Future<float> inferAsyncCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);

  // Requests on device-layout buffers (one per input, or [input][request]).
  // An empty input list runs the model on what its memory holds.
  StatusCode inferBuffer(const std::vector<Buffer>& inputs, std::vector<Buffer>& outputs,
                         const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size);
  StatusCode inferBuffer(const std::vector<std::vector<Buffer>>& inputs, std::vector<std::vector<Buffer>>& outputs,
                         const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size);
  StatusCode inferBufferToFloat(const std::vector<Buffer>& inputs, std::vector<NDArray<float>>& outputs,
                                const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size);
  StatusCode inferBufferToFloat(const std::vector<Buffer>& inputs, std::vector<std::vector<float>>& outputs,
                                const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size);
  StatusCode inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs, std::vector<NDArray<float>>& outputs,
                                const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size);
  StatusCode inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs,
                                std::vector<std::vector<float>>& outputs,
                                const std::vector<std::vector<int64_t>>& input_shapes, unsigned int cache_size);
  // Runs variant `variant` once on what the model's memory holds: no upload, no outputs.
  StatusCode inferSpeedrun(int variant);

  // Requests on NPUData, all in host memory or all on the model's
  // accelerator (read and written in place there). The forms that return
  // the outputs make them; none on failure.
  std::vector<NPUData> infer(std::vector<NPUData>& inputs, StatusCode& sc, unsigned int cache_size);
  std::vector<NPUData> inferCHW(std::vector<NPUData>& inputs, StatusCode& sc, unsigned int cache_size);
  StatusCode infer(std::vector<NPUData>& inputs, std::vector<NPUData>& outputs, unsigned int cache_size);
  StatusCode inferCHW(std::vector<NPUData>& inputs, std::vector<NPUData>& outputs, unsigned int cache_size);

  // Requests on pinned buffers (T = uint8_t or float) of the device kinds
  // that offer them. An empty output list gets one new buffer per output.
  template <typename T>
  std::vector<PinnedMemory<float>> inferPinnedMemory(const std::vector<PinnedMemory<T>>& inputs,
                                                     unsigned int cache_size, StatusCode& sc);
  template <typename T>
  StatusCode inferPinnedMemory(const std::vector<PinnedMemory<T>>& inputs, std::vector<PinnedMemory<float>>& outputs,
                               unsigned int cache_size);

  // KV caches of a launched model (else Model_NotLaunched). `cache_id` picks
  // one batch slot of every cache (0 to the cache's number of batches - 1).
  // The list forms copy every cache into or out of byte vectors in the order
  // of getCacheInfos (an empty list is filled with one vector per cache); the
  // directory forms use one file "cache_<layer hash>.bin" per cache, and a
  // dump throws std::filesystem::filesystem_error when the directory cannot be
  // made. The ByName and ByLayerHash forms handle the first cache of that key.
  std::vector<std::vector<int8_t>> dumpCacheMemory(StatusCode& sc);
  std::vector<std::vector<int8_t>> dumpCacheMemory(int cache_id, StatusCode& sc);
  StatusCode dumpCacheMemory(std::vector<std::vector<int8_t>>& bufs, int cache_id);
  StatusCode dumpCacheMemory(const std::string& directory, int cache_id);
  std::vector<int8_t> dumpCacheMemoryByLayerHash(const std::string& layer_hash, StatusCode& sc, int cache_id);
  StatusCode dumpCacheMemoryByLayerHash(std::vector<int8_t>& buf, const std::string& layer_hash, int cache_id);
  std::vector<int8_t> dumpCacheMemoryByName(const std::string& name, StatusCode& sc, int cache_id);
  StatusCode dumpCacheMemoryByName(std::vector<int8_t>& buf, const std::string& name, int cache_id);
  StatusCode loadCacheMemory(const std::string& directory, int cache_id);
  StatusCode loadCacheMemory(const std::vector<std::vector<int8_t>>& bufs, int cache_id);
  StatusCode loadCacheMemoryByLayerHash(const std::vector<int8_t>& buf, const std::string& layer_hash, int cache_id);
  StatusCode loadCacheMemoryByName(const std::vector<int8_t>& buf, const std::string& name, int cache_id);
  // The cache's tail edited on the NPU: of the last `tail_size` positions only
  // those whose mask element is true are kept, or the last `num_tail`
  // positions move to follow the first `num_head`. The new cache size, or
  // `cache_size` unchanged on failure.
  int filterCacheTail(int cache_size, int tail_size, const std::vector<bool>& mask, StatusCode& sc);
  int moveCacheTail(int num_head, int num_tail, int cache_size, StatusCode& sc);
  // Zeroes slot `cache_id` of every FixedTailCache cache.
  StatusCode resetFixedTailCacheMemory(int cache_id);

 private:
  friend struct ModelAccess;
  Model();

  std::unique_ptr<ModelImpl> impl_;
};

extern template NQ_API std::vector<PinnedMemory<float>> Model::inferPinnedMemory<uint8_t>(
    const std::vector<PinnedMemory<uint8_t>>&, unsigned int, StatusCode&);
extern template NQ_API std::vector<PinnedMemory<float>> Model::inferPinnedMemory<float>(
    const std::vector<PinnedMemory<float>>&, unsigned int, StatusCode&);
extern template NQ_API StatusCode Model::inferPinnedMemory<uint8_t>(const std::vector<PinnedMemory<uint8_t>>&,
                                                                    std::vector<PinnedMemory<float>>&, unsigned int);
extern template NQ_API StatusCode Model::inferPinnedMemory<float>(const std::vector<PinnedMemory<float>>&,
                                                                  std::vector<PinnedMemory<float>>&, unsigned int);

}  // namespace vantorel
