#pragma once

// Designations filled by hand for the conversion tests and benchmarks: the
// extents, layout kind, NPU element type, channel block, row pitch, scale and
// run table of one model input or output, as the NPU op description would
// build them from a model file.

#include <cstdint>
#include <vector>

#include "model/npu_op_desc.h"

namespace nq_test {

class DesignationBuilder {
 public:
  // One (h, w, c) tensor, laid out as is (layout kind 5) in Float32.
  DesignationBuilder(uint32_t h, uint32_t w, uint32_t c);

  DesignationBuilder& reshaped(uint32_t h, uint32_t w, uint32_t c);
  DesignationBuilder& npu(uint32_t h, uint32_t w, uint32_t c);
  // The largest channel extent with sequence factors; non-zero rounds the NPU depth to the channel block.
  DesignationBuilder& maxChannel(uint32_t c);
  DesignationBuilder& kind(uint8_t layoutKind);
  DesignationBuilder& type(vantorel::DataType npuType);
  DesignationBuilder& channelBlock(uint32_t a);
  DesignationBuilder& rowPitch(uint32_t p);
  DesignationBuilder& scale(float s);
  DesignationBuilder& scales(std::vector<float> perChannel);
  DesignationBuilder& zeroPoint(int8_t z);
  // A run table of the input direction (user offsets to NPU offsets).
  DesignationBuilder& runs(std::vector<int32_t> src, std::vector<int32_t> lengths, std::vector<int32_t> dst);

  // An input designation. Layout kind 0 gets its index and run tables from
  // the table builders; every kind has its run-table extents measured.
  vantorel::Designation input() const;
  // The output with the same NPU layout: the input's run table read backwards.
  vantorel::Designation output() const;

 private:
  vantorel::Designation d_;
};

}  // namespace nq_test
