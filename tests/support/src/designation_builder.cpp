/*
 * Builds Designation records for conversion tests from a few shape and format choices; each setter
 * changes one group of fields and returns the builder for chaining. input() finishes the record:
 * for layout kind 0 it derives the index and run tables from the buffer shape, otherwise it keeps
 * the runs given. In both cases it measures the run extents. output() is input() with source and
 * destination offsets exchanged.
 */
#include "nq_test/designation_builder.h"

#include <cstdlib>
#include <utility>

#include "convert/reposition.h"

namespace nq_test {

using vantorel::DataType;
using vantorel::Designation;

// The original, reshaped, NPU and maximum shapes all start at h×w×c, except max_channel, which
// stays 0 until maxChannel() sets it. The other defaults are layout kind 5, Float32, channel block
// 1 and a uniform scale of 1.
DesignationBuilder::DesignationBuilder(uint32_t h, uint32_t w, uint32_t c) {
  vantorel::BufferInfo& b = d_.bufferInfo;
  b.original_height = b.reshaped_height = b.height = b.max_height = h;
  b.original_width = b.reshaped_width = b.width = b.max_width = w;
  b.original_channel = b.reshaped_channel = b.channel = c;
  b.max_channel = 0;
  d_.layoutKind = 5;
  d_.dataType = static_cast<uint8_t>(DataType::Float32);
  d_.channelBlock = 1;
  d_.scale.is_uniform = true;
  d_.scale.scale = 1.0f;
}

DesignationBuilder& DesignationBuilder::reshaped(uint32_t h, uint32_t w, uint32_t c) {
  d_.bufferInfo.reshaped_height = h;
  d_.bufferInfo.reshaped_width = w;
  d_.bufferInfo.reshaped_channel = c;
  return *this;
}

DesignationBuilder& DesignationBuilder::npu(uint32_t h, uint32_t w, uint32_t c) {
  d_.bufferInfo.height = h;
  d_.bufferInfo.width = w;
  d_.bufferInfo.channel = c;
  return *this;
}

DesignationBuilder& DesignationBuilder::maxChannel(uint32_t c) {
  d_.bufferInfo.max_channel = c;
  return *this;
}

DesignationBuilder& DesignationBuilder::kind(uint8_t layoutKind) {
  d_.layoutKind = layoutKind;
  return *this;
}

DesignationBuilder& DesignationBuilder::type(DataType npuType) {
  d_.dataType = static_cast<uint8_t>(npuType);
  return *this;
}

DesignationBuilder& DesignationBuilder::channelBlock(uint32_t a) {
  d_.channelBlock = a;
  return *this;
}

DesignationBuilder& DesignationBuilder::rowPitch(uint32_t p) {
  d_.rowPitch = p;
  return *this;
}

DesignationBuilder& DesignationBuilder::scale(float s) {
  d_.scale.is_uniform = true;
  d_.scale.scale = s;
  return *this;
}

DesignationBuilder& DesignationBuilder::scales(std::vector<float> perChannel) {
  d_.scale.is_uniform = false;
  d_.scale.scale_list = std::move(perChannel);
  return *this;
}

DesignationBuilder& DesignationBuilder::zeroPoint(int8_t z) {
  d_.scale.is_asymmetric = true;
  d_.scale.zero_point = z;
  // One zero point for each original channel, each a copy of z: a 4-channel builder gets {z, z, z,
  // z}.
  d_.scale.zero_points.assign(d_.bufferInfo.original_channel, z);
  return *this;
}

DesignationBuilder& DesignationBuilder::runs(std::vector<int32_t> src, std::vector<int32_t> lengths,
                                             std::vector<int32_t> dst) {
  d_.srcOffsets = std::move(src);
  d_.runLengths = std::move(lengths);
  d_.dstOffsets = std::move(dst);
  return *this;
}

Designation DesignationBuilder::input() const {
  Designation d = d_;
  if (d.layoutKind == 0) {
    // A channel block of 0 is treated as 1 when the tables are built.
    const int64_t block = d.channelBlock == 0 ? 1 : d.channelBlock;
    if (vantorel::buildHWCIndexTable(d.bufferInfo, block, vantorel::MemoryFormat::HWC, true, d.hwcIndexTable) !=
            vantorel::IndexTableStatus::Ok ||
        vantorel::buildHWCIndexTable(d.bufferInfo, block, vantorel::MemoryFormat::CHW, true, d.chwIndexTable) !=
            vantorel::IndexTableStatus::Ok) {
      // The builder has no way to return an error, so a failure in either table aborts the test
      // process.
      std::abort();
    }
    // The runs come from the HWC table and replace any that runs() set.
    vantorel::RunTable runs = vantorel::buildHWCIndexTables(d.hwcIndexTable, true);
    d.srcOffsets = std::move(runs.srcOffsets);
    d.runLengths = std::move(runs.runLengths);
    d.dstOffsets = std::move(runs.dstOffsets);
  }
  d.runExtents = vantorel::measureRunTable(d.srcOffsets, d.runLengths, d.dstOffsets);
  return d;
}

Designation DesignationBuilder::output() const {
  Designation d = input();
  // Swapping makes the same runs copy in the other direction, and the extents are measured again
  // for the swapped order.
  std::swap(d.srcOffsets, d.dstOffsets);
  d.runExtents = vantorel::measureRunTable(d.srcOffsets, d.runLengths, d.dstOffsets);
  return d;
}

}  // namespace nq_test
